"""The command line: python3 -m vannorel {analyze,plot,bands,batch,demo}."""

from __future__ import annotations

import argparse
import math
import sys
from pathlib import Path
from typing import List, Optional

import numpy as np
import soundfile

from .batch import run_batch
from .cue_outputs import load_cues
from .errors import VannorelError
from .file_analysis import analyze_file, kept_count
from .formats import Cues
from .params import hop_samples, lag_range
from .plotting import PICTURE_SIZE, plot_cues
from .runner import ENGINES
from .summary import IC_THRESHOLD, coherent_summary


def _positive(text: str) -> int:
    value = int(text)
    if value < 1:
        raise argparse.ArgumentTypeError(f"must be 1 or more, not {value}")
    return value


def _analysis_options(parser: argparse.ArgumentParser) -> None:
    group = parser.add_argument_group("analysis (times in ms, levels in dB)")
    group.add_argument("--max-itd-ms", type=float, default=1.0, metavar="MS",
                       help="largest ITD searched, rounded to whole samples (default 1.0)")
    group.add_argument("--max-ild-db", type=float, default=20.0, metavar="DB",
                       help="ILDs are clipped to +-DB (default 20)")
    for cue, smoothed in (("ic", "IC"), ("ild", "ILD and power"), ("itd", "ITD")):
        group.add_argument(f"--tau-{cue}-ms", type=float, default=10.0, metavar="MS",
                           help=f"time constant of the {smoothed} smoothing (default 10)")
    group.add_argument("--engine", choices=ENGINES, default="auto",
                       help="extension: in-process; program: run the vannorel program; "
                            "auto (default): the program if --program names one, else the "
                            "extension if it is found, else the program")
    group.add_argument("--program", metavar="PATH",
                       help="the vannorel program (default: $VANNOREL_PROGRAM, the build "
                            "tree, then PATH)")


def _threshold_option(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("--ic-threshold", type=float, default=IC_THRESHOLD, metavar="IC",
                        help=f"frames with IC above this count as coherent "
                             f"(default {IC_THRESHOLD:g})")


def _options(arguments: argparse.Namespace) -> dict:
    max_ild_db = 20.0 if arguments.max_ild_db is None else arguments.max_ild_db
    return dict(max_itd_ms=arguments.max_itd_ms, max_ild_db=max_ild_db,
                tau_ic_ms=arguments.tau_ic_ms, tau_ild_ms=arguments.tau_ild_ms,
                tau_itd_ms=arguments.tau_itd_ms, program=arguments.program,
                engine=arguments.engine)


#: Above this many bytes of cue values, the default output is an HDF5
#: archive written as it goes instead of an .npz built in memory.
IN_MEMORY_LIMIT = 256 * 2**20


def _positive_ms(text: str) -> float:
    value = float(text)
    if not value > 0:
        raise argparse.ArgumentTypeError(f"must be above 0, not {text}")
    return value


def default_output(recording: Path, hop_ms: Optional[float], max_itd_ms: float) -> Path:
    """RECORDING with .npz, or with .h5 when its cues would take more
    than `IN_MEMORY_LIMIT` bytes."""
    try:
        info = soundfile.info(str(recording))
        fs, frames = int(info.samplerate), int(info.frames)
        values = frames - 2 * lag_range(max_itd_ms, fs)
        count = kept_count(values, 1 if hop_ms is None else hop_samples(hop_ms, fs))
    except (RuntimeError, ValueError, soundfile.SoundFileError):
        count = 0  # the analysis names the problem
    return recording.with_suffix(".h5" if 16 * count > IN_MEMORY_LIMIT else ".npz")


def _number(value: float, unit: str) -> str:
    return "n/a" if math.isnan(value) else f"{value:+.3f} {unit}"


def _describe(cues: Cues, threshold: float) -> str:
    s = coherent_summary(cues, threshold)
    if not s["frames"]:
        return "no frames (the recording is not longer than twice the largest ITD)"
    return (f"{s['frames']} frames; IC > {threshold:g} in {s['coherent_fraction']:.1%}: "
            f"ITD median {_number(s['itd_median_ms'], 'ms')} (IQR {s['itd_iqr_ms']:.3f}), "
            f"ILD median {_number(s['ild_median_db'], 'dB')} (IQR {s['ild_iqr_db']:.3f})")


def _analyze(arguments: argparse.Namespace) -> int:
    recording = Path(arguments.recording)
    output = (Path(arguments.output) if arguments.output
              else default_output(recording, arguments.hop, arguments.max_itd_ms))
    cues = analyze_file(recording, hop=arguments.hop, output=output,
                        cue_file=arguments.cue_file, **_options(arguments))
    written = [output]
    if arguments.cue_file:
        written.append(Path(arguments.cue_file))
    if arguments.plot:
        plot_cues(cues, arguments.plot, arguments.ic_threshold, title=recording.name)
        written.append(Path(arguments.plot))
    print(f"{recording}: {_describe(cues, arguments.ic_threshold)}")
    print("wrote " + ", ".join(map(str, written)))
    return 0


def _plot(arguments: argparse.Namespace) -> int:
    cues = load_cues(arguments.cues)
    plot_cues(cues, arguments.output, arguments.ic_threshold,
              title=arguments.title or Path(arguments.cues).name)
    print(f"wrote {arguments.output}")
    return 0


def _batch(arguments: argparse.Namespace) -> int:
    if arguments.bands:
        options = _band_options(arguments)
        for name in ("jobs", "ic_threshold"):
            del options[name]
        rows = run_batch(arguments.paths, arguments.output, jobs=arguments.jobs,
                         ic_threshold=arguments.ic_threshold, progress=arguments.progress,
                         bands=True, **options)
        failed = [row for row in rows if row["status"] != "ok"]
        for row in failed:
            print(f"vannorel: {row['file']}: {row['error']}", file=sys.stderr)
        files = len({row["file"] for row in rows})
        print(f"wrote {arguments.output}: {files} file{'s' if files != 1 else ''}, "
              f"{len(rows) - len(failed)} band rows, {len(failed)} failed")
        return 1 if failed else 0
    rows = run_batch(arguments.paths, arguments.output, jobs=arguments.jobs,
                     ic_threshold=arguments.ic_threshold, progress=arguments.progress,
                     **_options(arguments))
    failed = [row for row in rows if row["status"] != "ok"]
    for row in failed:
        print(f"vannorel: {row['file']}: {row['error']}", file=sys.stderr)
    files = "file" if len(rows) == 1 else "files"
    print(f"wrote {arguments.output}: {len(rows)} {files}, {len(failed)} failed")
    return 1 if failed else 0


def _band_options(arguments: argparse.Namespace) -> dict:
    from .bands import MAX_ILD_DB

    max_ild_db = MAX_ILD_DB if arguments.max_ild_db is None else arguments.max_ild_db
    return dict(low_hz=arguments.low_hz, high_hz=arguments.high_hz,
                bands_per_erb=arguments.bands_per_erb, envelope=arguments.envelope,
                envelope_above_hz=arguments.envelope_above_hz, hop_ms=arguments.hop_ms,
                tau_ic_ms=arguments.tau_ic_ms, tau_ild_ms=arguments.tau_ild_ms,
                tau_itd_ms=arguments.tau_itd_ms, tau_cycles=arguments.tau_cycles,
                max_itd_ms=arguments.max_itd_ms, max_ild_db=max_ild_db,
                ic_threshold=arguments.ic_threshold, rising=arguments.rising,
                min_coherent_ms=arguments.min_coherent_ms, jobs=arguments.jobs)


def _describe_bands(maps) -> str:
    s = maps.statistics
    lines = [f"{maps.cf.size} bands, {maps.time.size} hops of "
             f"{float(maps.params['hop_ms']):.3g} ms; per band over every value after the "
             f"warm-up (IC > {float(maps.params['ic_threshold']):g}):",
             "   cf [Hz]  coherent   ITD median [ms]   ILD median [dB]"]
    for b, f in enumerate(maps.cf):
        fraction = s["coherent"][b] / max(1, s["values"][b])
        if np.isfinite(s["itd_median_ms"][b]):
            cues = f"{s['itd_median_ms'][b]:+15.3f}   {s['ild_median_db'][b]:+15.2f}"
        else:
            cues = (f"   too few coherent values for medians (< "
                    f"{float(maps.params['min_coherent_ms']):g} ms)")
        lines.append(f"{f:10.0f}  {fraction:8.1%}   {cues}")
    return "\n".join(lines)


def _bands(arguments: argparse.Namespace) -> int:
    from .band_plotting import picture_png
    from .bands import analyze_bands_file
    from .formats import atomic_write

    recording = Path(arguments.recording)
    output = Path(arguments.output) if arguments.output else recording.with_suffix(".npz")
    if output.suffix.lower() not in (".npz", ".mat"):
        raise ValueError(f"{output}: the maps are written as .npz or .mat")
    maps = analyze_bands_file(recording, **_band_options(arguments))
    # Everything is made before anything is written; a picture that cannot
    # be written takes the maps with it, so a failed run leaves no file.
    png = picture_png(maps, title=recording.name) if arguments.plot else None
    existed = output.exists()
    maps.save(output)
    written = [output]
    if png is not None:
        try:
            atomic_write(arguments.plot, lambda stream: stream.write(png))
        except BaseException:
            if not existed:
                output.unlink()
            raise
        written.append(Path(arguments.plot))
    print(f"{recording}: {_describe_bands(maps)}")
    print("wrote " + ", ".join(map(str, written)))
    return 0


def _add_band_options(parser: argparse.ArgumentParser, shared: bool = True) -> None:
    """The per-band options; without ``shared`` only those that the
    broadband analysis does not have too."""
    from . import bands as b

    group = parser.add_argument_group("filterbank and per-band analysis")
    group.add_argument("--low-hz", type=float, default=b.LOW_HZ, metavar="HZ",
                       help=f"lowest centre frequency (default {b.LOW_HZ:g})")
    group.add_argument("--high-hz", type=float, default=b.HIGH_HZ, metavar="HZ",
                       help=f"highest centre frequency (default {b.HIGH_HZ:g})")
    group.add_argument("--bands-per-erb", type=float, default=b.BANDS_PER_ERB, metavar="N",
                       help="density on the ERB-number scale (default 1)")
    group.add_argument("--envelope", choices=b.ENVELOPE_MODES, default="none",
                       help="take the cues from the bands' envelopes: none, all bands, or "
                            "those above --envelope-above-hz (default none)")
    group.add_argument("--envelope-above-hz", type=float, default=1500.0, metavar="HZ",
                       help="with --envelope above: from this centre frequency (default 1500)")
    group.add_argument("--hop-ms", type=float, default=b.HOP_MS, metavar="MS",
                       help="keep one value per hop in the maps, 0 for every value "
                            f"(default {b.HOP_MS:g}); the statistics see every value")
    group.add_argument("--tau-cycles", type=float, metavar="N",
                       help="instead of --tau-*-ms: all three time constants N periods of "
                            "each band's centre frequency")
    group.add_argument("--rising", action="store_true",
                       help="count a value only when IC is also above the previous one")
    group.add_argument("--min-coherent-ms", type=float, default=b.MIN_COHERENT_MS, metavar="MS",
                       help="no medians from coherent values spanning less than this "
                            f"(default {b.MIN_COHERENT_MS:g})")
    if not shared:
        return
    group.add_argument("--max-itd-ms", type=float, default=1.0, metavar="MS",
                       help="largest ITD searched, rounded to whole samples (default 1.0)")
    group.add_argument("--max-ild-db", type=float, default=b.MAX_ILD_DB, metavar="DB",
                       help=f"ILDs are clipped to +-DB (default {b.MAX_ILD_DB:g})")
    for cue, smoothed in (("ic", "IC"), ("ild", "ILD and power"), ("itd", "ITD")):
        group.add_argument(f"--tau-{cue}-ms", type=float, default=10.0, metavar="MS",
                           help=f"time constant of the {smoothed} smoothing (default 10)")
    group.add_argument("--ic-threshold", type=float, default=b.IC_THRESHOLD, metavar="IC",
                       help=f"values with IC above this count as coherent "
                            f"(default {b.IC_THRESHOLD:g})")
    group.add_argument("--jobs", type=_positive, metavar="N",
                       help="threads (default: the CPUs this process may use)")


def _demo(arguments: argparse.Namespace) -> int:
    from .demo import run_demo

    return run_demo(arguments.folder, seconds=arguments.seconds, program=arguments.program)


def build_parser() -> argparse.ArgumentParser:
    """The argument parser of ``python3 -m vannorel``."""
    parser = argparse.ArgumentParser(
        prog="python3 -m vannorel",
        description="Binaural cues (ILD, ITD, IC, power) of two-channel recordings.",
    )
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")

    analyze = commands.add_parser("analyze", help="cues of one recording, as .npz",
                                  description="Cues of one two-channel recording in any "
                                              "format libsndfile reads, at its own rate.")
    analyze.add_argument("recording", metavar="RECORDING")
    analyze.add_argument("-o", "--output", metavar="CUES.npz|CUES.h5",
                         help="where to write the cues: .npz (built in memory) or .h5 "
                              "(written as they come); default: RECORDING with .npz, or "
                              f"with .h5 above {IN_MEMORY_LIMIT // 2**20} MiB of cues")
    analyze.add_argument("--hop", type=_positive_ms, metavar="MS",
                         help="keep the values every MS milliseconds only (for example 10); "
                              "default: every sample's")
    analyze.add_argument("--plot", metavar="PICTURE.png", help="also draw the picture")
    analyze.add_argument("--cue-file", metavar="PATH", help="also write the raw cue file")
    _threshold_option(analyze)
    _analysis_options(analyze)
    analyze.set_defaults(run=_analyze)

    plot = commands.add_parser(
        "plot", help="draw cues from .npz as PNG",
        description=f"Draw the four series over time and the ITD and ILD histograms of "
                    f"the coherent frames, as a {PICTURE_SIZE[0]}x{PICTURE_SIZE[1]} PNG.")
    plot.add_argument("cues", metavar="CUES.npz|CUES.h5")
    plot.add_argument("-o", "--output", required=True, metavar="PICTURE.png")
    plot.add_argument("--title", help="heading of the picture (default: the file name)")
    _threshold_option(plot)
    plot.set_defaults(run=_plot)

    bands = commands.add_parser(
        "bands", help="per-band cue maps of one recording, as .npz or .mat",
        description="Gammatone filterbank on the ERB-number scale; every band's cues by the "
                    "program's own analysis, in parallel threads. Writes maps over time x "
                    "band, the centre frequencies, the time axis, every parameter and "
                    "per-band statistics over every value.")
    bands.add_argument("recording", metavar="RECORDING")
    bands.add_argument("-o", "--output", metavar="MAP.npz|MAP.mat",
                       help="where to write the maps (default: RECORDING with .npz)")
    bands.add_argument("--plot", metavar="PICTURE.png", help="also draw the maps")
    _add_band_options(bands)
    bands.set_defaults(run=_bands)

    batch = commands.add_parser(
        "batch", help="summarise many recordings into a CSV",
        description="One CSV row per recording: median and interquartile range of ITD "
                    "and ILD over the coherent frames, and their fraction. A file that "
                    "fails is reported in its row; the status is then 1.")
    batch.add_argument("paths", nargs="+", metavar="PATH",
                       help="folders (their recordings, by extension) or files")
    batch.add_argument("-o", "--output", required=True, metavar="SUMMARY.csv")
    batch.add_argument("--jobs", type=_positive, metavar="N",
                       help="parallel processes (default: one per processor)")
    batch.add_argument("--progress", action=argparse.BooleanOptionalAction, default=None,
                       help="count finished files on standard error "
                            "(default: when it is a terminal)")
    _threshold_option(batch)
    _analysis_options(batch)
    batch.add_argument("--bands", action="store_true",
                       help="per-band summary: one row per recording and band (the options "
                            "below; --max-ild-db then defaults to 40), files one after the "
                            "other, each in --jobs threads")
    _add_band_options(batch, shared=False)
    # None: the default of the analysis asked for (broadband 20 dB, bands 40 dB).
    batch.set_defaults(run=_batch, max_ild_db=None)

    demo = commands.add_parser(
        "demo", help="synthesise, analyse and draw an example scene",
        description="Synthesise a binaural scene (a noise source moving from left to "
                    "right over diffuse noise), write FOLDER/scene.wav, analyse it into "
                    "scene.npz and draw scene.png.")
    demo.add_argument("folder", metavar="FOLDER")
    demo.add_argument("--seconds", type=float, default=4.0, help="length (default 4)")
    demo.add_argument("--program", metavar="PATH", help="the vannorel program")
    demo.set_defaults(run=_demo)

    from .head_commands import add_head_commands

    add_head_commands(commands)
    return parser


def main(argv: Optional[List[str]] = None) -> int:
    """Run the command line; returns the exit status (1 on any error)."""
    arguments = build_parser().parse_args(argv)
    try:
        return arguments.run(arguments)
    except (VannorelError, OSError, ValueError) as error:
        print(f"vannorel: error: {error}", file=sys.stderr)
        return 1
