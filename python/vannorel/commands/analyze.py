"""python3 -m vannorel analyze: the cues of one recording, as .npz, .h5 or .nc."""

from __future__ import annotations

import argparse
import os
from pathlib import Path
from typing import Optional

import soundfile

from ..analysis.band_modes import with_modes
from ..analysis.file_analysis import analyze_file, kept_count
from ..analysis.parameters import hop_samples, lag_range
from ..files._recording_checks import recording_warnings
from ..files._safe_paths import check_writable, outputs_together, refuse_same_files
from ..files.cue_outputs import check_cue_name, is_hdf5_name
from ..plots.cue_pictures import plot_cues
from ..statistics.summary import StreamedStatistics, describe_statistics
from ._options import (analysis_keywords, analysis_options, hop_time_ms, renamed_option,
                       selection_options, selection_rule, warn)
from ._progress_bar import LONG_RECORDING_S, recording_seconds, terminal_bar

#: Above this many bytes of cue values, the default output is an HDF5
#: archive written as it goes instead of an .npz built in memory.
IN_MEMORY_LIMIT = 256 * 2**20


def default_output(recording: Path, hop_ms: Optional[float], max_itd_ms: float) -> Path:
    """RECORDING with .npz, or with .h5 when its cues would take more
    than `IN_MEMORY_LIMIT` bytes."""
    try:
        info = soundfile.info(os.fsencode(recording))
        fs, frames = int(info.samplerate), int(info.frames)
        values = frames - 2 * lag_range(max_itd_ms, fs)
        count = kept_count(values, 1 if hop_ms is None else hop_samples(hop_ms, fs))
    except (RuntimeError, ValueError, soundfile.SoundFileError):
        count = 0  # the analysis names the problem
    return recording.with_suffix(".h5" if 16 * count > IN_MEMORY_LIMIT else ".npz")


def _run(arguments: argparse.Namespace) -> int:
    rule = selection_rule(arguments)
    recording = Path(arguments.recording)
    if arguments.output:
        output, role = Path(arguments.output), "-o"
    else:
        output = default_output(recording, arguments.hop_ms, arguments.max_itd_ms)
        role = f"-o (the recording's name with {output.suffix})"
    outputs = [(role, output), ("--cue-file", arguments.cue_file), ("--plot", arguments.plot)]
    refuse_same_files([("the recording", recording)], outputs)
    check_cue_name(output)
    check_writable(path for _, path in outputs)
    warn(recording, recording_warnings(recording))
    # The summary, gathered as the values come, over every value (as the
    # per-band one), not only those the hop keeps.
    collected = StreamedStatistics(rule)
    rates = []  # the recording's sampling frequency, from its first values

    def take(block) -> None:
        if not rates:
            rates.append(block.fs)
        collected.add(block)
    # An archive written as the values come is not read back unless the
    # picture needs it: it may be larger than the address space.
    streamed = is_hdf5_name(output) and not arguments.plot
    long = recording_seconds(recording) >= LONG_RECORDING_S
    with outputs_together(), terminal_bar("analyze", "frames", long) as progress:
        cues = analyze_file(recording, hop_ms=arguments.hop_ms, output=output,
                            cue_file=arguments.cue_file, map_result=not streamed,
                            on_values=take, progress=progress,
                            **analysis_keywords(arguments))
        written = [output]
        if arguments.cue_file:
            written.append(Path(arguments.cue_file))
        if arguments.plot:
            plot_cues(cues, arguments.plot, title=recording.name, rule=rule)
            written.append(Path(arguments.plot))
    summary = with_modes(collected.result(), rates[0] if rates else None)
    print(f"{recording}: {describe_statistics(summary)}")
    print("wrote " + ", ".join(map(str, written)))
    return 0


def add_command(commands) -> None:
    """Register analyze on the subparsers ``commands``."""
    analyze = commands.add_parser("analyze",
                                  help="cues of one recording, as .npz, .h5, .mat or .nc",
                                  description="Cues of one two-channel recording in any "
                                              "format libsndfile reads, at its own rate.")
    analyze.add_argument("recording", metavar="RECORDING")
    analyze.add_argument("-o", "--output", metavar="CUES.npz|CUES.h5|CUES.mat|CUES.nc",
                         help="where to write the cues: .npz, .mat (a MATLAB file) or .nc "
                              "(netCDF), built in memory, or .h5 (written as they come; "
                              "Octave's load reads it too); default: RECORDING with .npz, or "
                              f"with .h5 above {IN_MEMORY_LIMIT // 2**20} MiB of cues")
    analyze.add_argument("--hop-ms", type=hop_time_ms, metavar="MS",
                         help="keep the values every MS milliseconds only (for example 10); "
                              "default: every sample's")
    renamed_option(analyze, "--hop", "--hop-ms", "hop_ms", type=hop_time_ms)
    analyze.add_argument("--plot", metavar="PICTURE.png", help="also draw the picture")
    analyze.add_argument("--cue-file", metavar="PATH", help="also write the raw cue file")
    selection_options(analyze)
    analysis_options(analyze)
    analyze.set_defaults(run=_run)
