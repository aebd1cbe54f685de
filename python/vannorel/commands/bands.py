"""python3 -m vannorel bands: the per-band cue maps of one recording, as
.npz, .mat or .nc."""

from __future__ import annotations

import argparse
from pathlib import Path

import numpy as np

from .._errors import SuffixError
from ..files._safe_paths import check_writable, display_name, outputs_together, refuse_same_files
from ._options import add_band_options, band_options
from ._progress_bar import LONG_RECORDING_S, recording_seconds, terminal_bar

#: The files the maps are written as, by the name's extension.
MAP_SUFFIXES = (".npz", ".mat", ".nc")


def _describe_bands(maps) -> str:
    from ..analysis.band_modes import describe_band_modes

    s = maps.statistics
    lines = [f"{maps.cf.size} bands, {maps.time.size} hops of "
             f"{float(maps.params['hop_ms']):.3g} ms; per band over every value after the "
             f"warm-up (IC > {float(maps.params['ic_threshold']):g}):",
             "   cf [Hz]  coherent   ITD median [ms]   ILD median [dB]"]
    several = "itd_modes" in s
    for b, f in enumerate(maps.cf):
        fraction = s["coherent"][b] / max(1, s["values"][b])
        if several and (s["itd_modes"][b] >= 2 or s["ild_modes"][b] >= 2):
            cues = describe_band_modes(s, b)
        elif np.isfinite(s["itd_median_ms"][b]):
            cues = f"{s['itd_median_ms'][b]:+15.3f}   {s['ild_median_db'][b]:+15.2f}"
        elif several and s["coherent"][b] > 0 and s["ambiguous"][b] == s["coherent"][b]:
            cues = "   every coherent ITD ambiguous (a possible period alias)"
        else:
            cues = (f"   too few coherent values for medians (< "
                    f"{float(maps.params['min_coherent_ms']):g} ms)")
        if several and s["ambiguous"][b] > 0:
            cues += f"   [{s['ambiguous'][b] / max(1, s['coherent'][b]):.0%} ambiguous]"
        lines.append(f"{f:10.0f}  {fraction:8.1%}   {cues}")
    if several:
        multiple = [f"{f:.0f}" for b, f in enumerate(maps.cf)
                    if s["itd_modes"][b] >= 2 or s["ild_modes"][b] >= 2]
        if multiple:
            lines.append(f"warning: {len(multiple)} band(s) ({', '.join(multiple)} Hz) have "
                         "several modes: the recording holds several sources, and one median "
                         "describes none of them")
    return "\n".join(lines)


def _run(arguments: argparse.Namespace) -> int:
    from ..plots.band_pictures import picture_png
    from ..analysis.bands import analyze_bands_file
    from ..files.formats import atomic_write

    recording = Path(arguments.recording)
    output = Path(arguments.output) if arguments.output else recording.with_suffix(".npz")
    if output.suffix.lower() not in MAP_SUFFIXES:
        raise SuffixError(f"{display_name(output)}: unknown map format; -o takes "
                          f"{', '.join(MAP_SUFFIXES[:-1])} or {MAP_SUFFIXES[-1]}")
    outputs = [("-o" if arguments.output else "-o (the recording's name with .npz)", output),
               ("--plot", arguments.plot)]
    refuse_same_files([("the recording", recording)], outputs)
    check_writable(path for _, path in outputs)
    long = recording_seconds(recording) >= LONG_RECORDING_S
    with terminal_bar("bands", "frames", long) as progress:
        maps = analyze_bands_file(recording, progress=progress, **band_options(arguments))
    png = picture_png(maps, title=recording.name) if arguments.plot else None
    # the maps and the picture appear together, or neither does
    with outputs_together():
        maps.save(output)
        written = [output]
        if png is not None:
            atomic_write(arguments.plot, lambda stream: stream.write(png))
            written.append(Path(arguments.plot))
    print(f"{recording}: {_describe_bands(maps)}")
    print("wrote " + ", ".join(map(str, written)))
    return 0


def add_command(commands) -> None:
    """Register bands on the subparsers ``commands``."""
    bands = commands.add_parser(
        "bands", help="per-band cue maps of one recording, as .npz, .mat or .nc",
        description="Gammatone filterbank on the ERB-number scale; every band's cues by the "
                    "program's own analysis, in parallel threads. Writes maps over time x "
                    "band, the centre frequencies, the time axis, every parameter and "
                    "per-band statistics over every value.")
    bands.add_argument("recording", metavar="RECORDING")
    bands.add_argument("-o", "--output", metavar="MAP.npz|MAP.mat|MAP.nc",
                       help="where to write the maps: .npz, .mat (MATLAB) or .nc (netCDF); "
                            "default: RECORDING with .npz")
    bands.add_argument("--plot", metavar="PICTURE.png", help="also draw the maps")
    add_band_options(bands)
    bands.set_defaults(run=_run)
