"""The command line: python3 -m vannorel {analyze,plot,bands,batch,demo}."""

from __future__ import annotations

import argparse
import math
import os
import sys
import typing
from pathlib import Path
from typing import List, Optional

import numpy as np
import soundfile

from .batch import (collect_recordings, engine_options, run_batch, summarise_recording,
                    summarise_recording_bands, write_summary)
from .cue_outputs import is_hdf5_name, load_cues
from .errors import VannorelError
from .file_analysis import analyze_file, kept_count
from .interrupt import Interrupted, catch_ending_signals
from .params import hop_samples, lag_range
from .plotting import PICTURE_SIZE, plot_cues
from .recording_checks import recording_warnings
from .runner import ENGINES
from .safe_paths import (OutputError, check_writable, display_name, outputs_together, reading,
                         refuse_same_files)
from .params import MAX_ILD_DB
from .selection import (BAND_IC_THRESHOLD, IC_THRESHOLD, MIN_COHERENT_MS, SelectionRule,
                        WARMUP_TIME_CONSTANTS)
from .summary import StreamedStatistics, describe_statistics


def _positive(text: str) -> int:
    value = int(text)
    if value < 1:
        raise argparse.ArgumentTypeError(f"must be 1 or more, not {value}")
    return value


def _finite(text: str, positive: bool) -> float:
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number: {text!r}") from None
    if not math.isfinite(value):
        raise argparse.ArgumentTypeError(f"must be a finite number, not {text}")
    if value < 0 or (positive and value == 0):
        raise argparse.ArgumentTypeError(
            f"must be {'more than 0' if positive else '0 or more'}, not {text}")
    return value


def _time_ms(text: str) -> float:
    """A time in ms: finite, 0 or more (an infinite time constant would
    never let the estimates move from their start)."""
    return _finite(text, positive=False)


def _level_db(text: str) -> float:
    """An ILD range in dB: finite and more than 0."""
    return _finite(text, positive=True)


def _analysis_options(parser: argparse.ArgumentParser) -> None:
    group = parser.add_argument_group("analysis (times in ms, levels in dB)")
    group.add_argument("--max-itd-ms", type=_time_ms, default=1.0, metavar="MS",
                       help="largest ITD searched, rounded to whole samples (default 1.0)")
    group.add_argument("--max-ild-db", type=_level_db, default=MAX_ILD_DB, metavar="DB",
                       help=f"ILDs are clipped to +-DB (default {MAX_ILD_DB:g})")
    for cue, smoothed in (("ic", "IC"), ("ild", "ILD and power"), ("itd", "ITD")):
        group.add_argument(f"--tau-{cue}-ms", type=_time_ms, default=10.0, metavar="MS",
                           help=f"time constant of the {smoothed} smoothing (default 10)")
    group.add_argument("--engine", choices=ENGINES, default="auto",
                       help="extension: in-process; program: run the vannorel program; "
                            "auto (default): the program if --program names one, else the "
                            "extension if it is found, else the program")
    group.add_argument("--program", metavar="PATH",
                       help="the vannorel program (default: $VANNOREL_PROGRAM, the build "
                            "tree, then PATH)")


def _selection_options(parser: argparse.ArgumentParser, with_bands: bool = False) -> None:
    group = parser.add_argument_group(
        "coherent values (the first "
        f"{WARMUP_TIME_CONSTANTS:g} time constants, the warm-up, never count)")
    bands = f", with --bands {BAND_IC_THRESHOLD:g}" if with_bands else ""
    group.add_argument("--ic-threshold", type=float, default=None, metavar="IC",
                       help=f"values with IC above this count as coherent "
                            f"(default {IC_THRESHOLD:g}{bands})")
    group.add_argument("--rising", action="store_true",
                       help="count a value only if its IC also exceeds the one before")
    group.add_argument("--min-coherent-ms", type=float, default=MIN_COHERENT_MS,
                       metavar="MS",
                       help=f"no medians from coherent values spanning less than this "
                            f"(default {MIN_COHERENT_MS:g})")


def _selection(arguments: argparse.Namespace) -> dict:
    """The selection options by name, refused now if they are wrong."""
    threshold = IC_THRESHOLD if arguments.ic_threshold is None else arguments.ic_threshold
    chosen = dict(ic_threshold=threshold, rising=arguments.rising,
                  min_coherent_ms=arguments.min_coherent_ms)
    SelectionRule(**chosen)
    return chosen


def _rule(arguments: argparse.Namespace) -> SelectionRule:
    return SelectionRule(**_selection(arguments))


def _options(arguments: argparse.Namespace) -> dict:
    max_ild_db = MAX_ILD_DB if arguments.max_ild_db is None else arguments.max_ild_db
    return dict(max_itd_ms=arguments.max_itd_ms, max_ild_db=max_ild_db,
                tau_ic_ms=arguments.tau_ic_ms, tau_ild_ms=arguments.tau_ild_ms,
                tau_itd_ms=arguments.tau_itd_ms, program=arguments.program,
                engine=arguments.engine)


#: Above this many bytes of cue values, the default output is an HDF5
#: archive written as it goes instead of an .npz built in memory.
IN_MEMORY_LIMIT = 256 * 2**20


def _hop_ms(text: str) -> float:
    """A hop in ms: finite and more than 0."""
    return _finite(text, positive=True)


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


def _warn(path: object, warnings: List[str]) -> None:
    for warning in warnings:
        print(f"vannorel: warning: {display_name(path)}: {warning}", file=sys.stderr)


def _analyze(arguments: argparse.Namespace) -> int:
    rule = _rule(arguments)
    recording = Path(arguments.recording)
    if arguments.output:
        output, role = Path(arguments.output), "-o"
    else:
        output = default_output(recording, arguments.hop, arguments.max_itd_ms)
        role = f"-o (the recording's name with {output.suffix})"
    outputs = [(role, output), ("--cue-file", arguments.cue_file), ("--plot", arguments.plot)]
    refuse_same_files([("the recording", recording)], outputs)
    check_writable(path for _, path in outputs)
    _warn(recording, recording_warnings(recording))
    # The summary, gathered as the values come, over every value (as the
    # per-band one), not only those the hop keeps.
    collected = StreamedStatistics(rule)
    # An archive written as the values come is not read back unless the
    # picture needs it: it may be larger than the address space.
    streamed = is_hdf5_name(output) and not arguments.plot
    with outputs_together():
        cues = analyze_file(recording, hop=arguments.hop, output=output,
                            cue_file=arguments.cue_file, map_result=not streamed,
                            on_values=collected.add,
                            **_options(arguments))
        written = [output]
        if arguments.cue_file:
            written.append(Path(arguments.cue_file))
        if arguments.plot:
            plot_cues(cues, arguments.plot, title=recording.name, rule=rule)
            written.append(Path(arguments.plot))
    print(f"{recording}: {describe_statistics(collected.result())}")
    print("wrote " + ", ".join(map(str, written)))
    return 0


def _plot(arguments: argparse.Namespace) -> int:
    rule = _rule(arguments)
    refuse_same_files([("the cue archive", arguments.cues)], [("-o", arguments.output)])
    check_writable([arguments.output])
    kind = ".h5" if is_hdf5_name(arguments.cues) else ".npz"
    with reading(arguments.cues, f"a cue archive ({kind})"):
        cues = load_cues(arguments.cues)
    plot_cues(cues, arguments.output, title=arguments.title or Path(arguments.cues).name,
              rule=rule)
    print(f"wrote {arguments.output}")
    return 0


def _report_rows(rows: List[dict], output: str, bands: bool = False) -> int:
    failed = [row for row in rows if row["status"] != "ok"]
    for row in rows:
        _warn(row["file"], row.get("warnings") or [])  # type: ignore[arg-type]
    for row in failed:
        print(f"vannorel: {row['file']}: {row['error']}", file=sys.stderr)
    if bands:
        files = len({row["file"] for row in rows})
        print(f"wrote {output}: {files} file{'s' if files != 1 else ''}, "
              f"{len(rows) - len(failed)} band rows, {len(failed)} failed")
    else:
        files = "file" if len(rows) == 1 else "files"
        print(f"wrote {output}: {len(rows)} {files}, {len(failed)} failed")
    return 1 if failed else 0


def _batch_options(arguments: argparse.Namespace) -> dict:
    """The analysis options of a batch, per band or broadband, with the
    IC threshold (and, per band, the thread count) among them."""
    if arguments.bands:
        return _band_options(arguments)
    return dict(_options(arguments), **_selection(arguments))


def _waits(sbatch_options: List[str]) -> bool:
    return any(option in ("--wait", "-W") for option in sbatch_options)


def _collect(arguments: argparse.Namespace, run_folder: Path, resubmit=None) -> int:
    from .cluster_slurm import collect, sbatch

    if arguments.output is None:
        raise ValueError("--collect needs -o SUMMARY.csv")
    rows, failed, missing = collect(run_folder)
    for what, tasks in (("failed", failed), ("never ran", missing)):
        if tasks:
            print(f"vannorel: Slurm tasks that {what}: {' '.join(map(str, tasks))}",
                  file=sys.stderr)
    if resubmit is not None and (failed or missing):
        job = sbatch(run_folder, failed + missing, resubmit)
        print(f"resubmitted {len(failed + missing)} tasks as job {job}")
        if _waits(resubmit):
            return _collect(arguments, run_folder)
        print(f"when it has ended: python3 -m vannorel batch --collect {run_folder} "
              f"-o {arguments.output}")
        return 1
    from .batch import BAND_COLUMNS, COLUMNS
    from .cluster_slurm import is_band_run

    bands = is_band_run(run_folder)
    write_summary(arguments.output, rows, BAND_COLUMNS if bands else COLUMNS)
    status = _report_rows(rows, arguments.output, bands)
    return 1 if failed or missing else status


def _submit_slurm(arguments: argparse.Namespace) -> int:
    from .cluster_slurm import prepare_run, sbatch, task_count

    recordings = collect_recordings(arguments.paths)
    refuse_same_files([("a recording", path) for path in recordings], [("-o", arguments.output)])
    check_writable([arguments.output])
    run_folder = Path(arguments.run_folder or Path(arguments.output).with_suffix(".slurm"))
    options = _batch_options(arguments)
    if not arguments.bands:
        options = engine_options(options)
        if options.get("program") is not None:
            options["program"] = os.fspath(options["program"])
    run = prepare_run(run_folder, recordings, options, arguments.files_per_task,
                      arguments.bands)
    tasks = task_count(run)
    job = sbatch(run_folder, range(tasks), arguments.slurm)
    print(f"submitted job {job}: {tasks} tasks over {len(recordings)} files, "
          f"run folder {run_folder}")
    if _waits(arguments.slurm):
        return _collect(arguments, run_folder)
    print(f"when it has ended: python3 -m vannorel batch --collect {run_folder} "
          f"-o {arguments.output}")
    return 0


def _batch(arguments: argparse.Namespace) -> int:
    if arguments.slurm_task is not None:
        from .cluster_slurm import run_task

        return run_task(arguments.slurm_task, int(os.environ["SLURM_ARRAY_TASK_ID"]),
                        summarise_recording, summarise_recording_bands)
    if arguments.collect is not None:
        return _collect(arguments, Path(arguments.collect), arguments.resubmit)
    if not arguments.paths or arguments.output is None:
        raise ValueError("batch needs the recordings and -o SUMMARY.csv")
    if arguments.slurm is not None:
        return _submit_slurm(arguments)
    client = None
    if arguments.dask is not None:
        from .cluster_dask import connect

        client = connect(arguments.dask)
    options = _batch_options(arguments)
    threshold = options.pop("ic_threshold")
    options.pop("jobs", None)
    try:
        rows = run_batch(arguments.paths, arguments.output, jobs=arguments.jobs,
                         ic_threshold=threshold, progress=arguments.progress,
                         client=client, bands=arguments.bands, **options)
    finally:
        if client is not None:
            client.close()
    return _report_rows(rows, arguments.output, arguments.bands)


def _band_options(arguments: argparse.Namespace) -> dict:
    from .bands import HEAD_ITD_MS, IC_THRESHOLD as BAND_DEFAULT_THRESHOLD, MAX_ILD_DB

    max_ild_db = MAX_ILD_DB if arguments.max_ild_db is None else arguments.max_ild_db
    return dict(low_hz=arguments.low_hz, high_hz=arguments.high_hz,
                bands_per_erb=arguments.bands_per_erb, envelope=arguments.envelope,
                envelope_above_hz=arguments.envelope_above_hz, hop_ms=arguments.hop_ms,
                tau_ic_ms=arguments.tau_ic_ms, tau_ild_ms=arguments.tau_ild_ms,
                tau_itd_ms=arguments.tau_itd_ms, tau_cycles=arguments.tau_cycles,
                max_itd_ms=arguments.max_itd_ms, max_ild_db=max_ild_db,
                ic_threshold=(BAND_DEFAULT_THRESHOLD if arguments.ic_threshold is None
                              else arguments.ic_threshold), rising=arguments.rising,
                min_coherent_ms=arguments.min_coherent_ms, jobs=arguments.jobs,
                cues=getattr(arguments, "cues", "auto"),
                head_itd_ms=getattr(arguments, "head_itd_ms", HEAD_ITD_MS))


def _describe_bands(maps) -> str:
    from .band_modes import describe_band_modes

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


def _bands(arguments: argparse.Namespace) -> int:
    from .band_plotting import picture_png
    from .bands import analyze_bands_file
    from .formats import atomic_write

    recording = Path(arguments.recording)
    output = Path(arguments.output) if arguments.output else recording.with_suffix(".npz")
    if output.suffix.lower() not in (".npz", ".mat"):
        raise ValueError(f"{output}: the maps are written as .npz or .mat")
    outputs = [("-o" if arguments.output else "-o (the recording's name with .npz)", output),
               ("--plot", arguments.plot)]
    refuse_same_files([("the recording", recording)], outputs)
    check_writable(path for _, path in outputs)
    maps = analyze_bands_file(recording, **_band_options(arguments))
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
    if not shared:
        return  # batch has these and the selection options of its own
    group.add_argument("--rising", action="store_true",
                       help="count a value only when IC is also above the previous one")
    group.add_argument("--cues", choices=b.CUE_MODES, default="auto",
                       help="where each band's cue comes from: auto (fine structure below "
                            f"{b.CUE_SPLIT_HZ:g} Hz, the envelope beside it where aliases are "
                            "possible, the Hilbert envelope above), fine, envelope, both, or "
                            "integer (the program's cues at whole lags; default auto)")
    group.add_argument("--head-itd-ms", type=float, default=b.HEAD_ITD_MS, metavar="MS",
                       help="the head's largest ITD: ITDs beyond it, and possible period "
                            f"aliases within it, are marked ambiguous (default {b.HEAD_ITD_MS:g})")
    group.add_argument("--min-coherent-ms", type=float, default=b.MIN_COHERENT_MS, metavar="MS",
                       help="no medians from coherent values spanning less than this "
                            f"(default {b.MIN_COHERENT_MS:g})")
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


class _Parser(argparse.ArgumentParser):
    """Reports a wrong command line as every other failure: one line and
    status 1."""

    def error(self, message: str) -> "typing.NoReturn":  # type: ignore[override]
        self.exit(1, f"vannorel: error: {message} (see {self.prog} --help)\n")


def build_parser() -> argparse.ArgumentParser:
    """The argument parser of ``python3 -m vannorel``."""
    parser = _Parser(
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
    analyze.add_argument("--hop", type=_hop_ms, metavar="MS",
                         help="keep the values every MS milliseconds only (for example 10); "
                              "default: every sample's")
    analyze.add_argument("--plot", metavar="PICTURE.png", help="also draw the picture")
    analyze.add_argument("--cue-file", metavar="PATH", help="also write the raw cue file")
    _selection_options(analyze)
    _analysis_options(analyze)
    analyze.set_defaults(run=_analyze)

    plot = commands.add_parser(
        "plot", help="draw cues from .npz as PNG",
        description=f"Draw the four series over time and the ITD and ILD histograms of "
                    f"the coherent values, as a {PICTURE_SIZE[0]}x{PICTURE_SIZE[1]} PNG.")
    plot.add_argument("cues", metavar="CUES.npz|CUES.h5")
    plot.add_argument("-o", "--output", required=True, metavar="PICTURE.png")
    plot.add_argument("--title", help="heading of the picture (default: the file name)")
    _selection_options(plot)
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
                    "and ILD over the coherent values, their number and fraction, the "
                    "warm-up left out, and a note when there are too few for medians. "
                    "A file that fails is reported in its row; the status is then 1.")
    batch.add_argument("paths", nargs="*", metavar="PATH",
                       help="folders (their recordings, by extension) or files")
    batch.add_argument("-o", "--output", metavar="SUMMARY.csv")
    batch.add_argument("--jobs", type=_positive, metavar="N",
                       help="parallel processes (default: the CPUs this process may use, "
                            "fewer when the memory available holds fewer files)")
    batch.add_argument("--progress", action=argparse.BooleanOptionalAction, default=None,
                       help="count finished files on standard error "
                            "(default: when it is a terminal)")
    cluster = batch.add_argument_group(
        "clusters (the recordings must be on a file system that every node shares)")
    cluster.add_argument("--dask", metavar="tcp://HOST:PORT",
                         help="summarise on the workers of this running Dask scheduler, "
                              "one task per file")
    cluster.add_argument("--slurm", nargs=argparse.REMAINDER, metavar="SBATCH-OPTION",
                         help="submit a Slurm job array instead; every argument after "
                              "--slurm goes to sbatch (with --wait, collect at the end)")
    cluster.add_argument("--run-folder", metavar="RUN",
                         help="the Slurm run's folder (default: SUMMARY with .slurm)")
    cluster.add_argument("--files-per-task", type=_positive, metavar="N",
                         help="files per array task (default: 1, or enough for at most "
                              "100 tasks)")
    cluster.add_argument("--collect", metavar="RUN",
                         help="merge the rows of a Slurm run into -o SUMMARY.csv, naming "
                              "the tasks that failed or never ran")
    cluster.add_argument("--resubmit", nargs=argparse.REMAINDER, metavar="SBATCH-OPTION",
                         help="with --collect: submit those tasks again")
    cluster.add_argument("--slurm-task", metavar="RUN", help=argparse.SUPPRESS)
    _selection_options(batch, with_bands=True)
    _analysis_options(batch)
    batch.add_argument("--bands", action="store_true",
                       help="per-band summary: one row per recording and band (the options "
                            "below; --max-ild-db then defaults to 40), files one after the "
                            "other, each in --jobs threads")
    _add_band_options(batch, shared=False)
    # None: the default of the analysis asked for (broadband or bands, both 40 dB).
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


def _subject(arguments: argparse.Namespace) -> Optional[str]:
    """The user's file a failure is about, unless its message says."""
    for name in ("recording", "cues"):
        if getattr(arguments, name, None) is not None:
            return display_name(getattr(arguments, name))
    return None


def _failure(error: BaseException, subject: Optional[str]) -> str:
    if isinstance(error, MemoryError):
        text = "out of memory" + (f" ({error})" if str(error) else "")
    elif isinstance(error, (VannorelError, OSError, ValueError)):
        text = str(error) or type(error).__name__
    else:
        text = f"internal error: {type(error).__name__}: {error}"
    text = " ".join(text.split())  # one line
    if subject and subject not in text and not isinstance(error, OutputError):
        text = f"{subject}: {text}"
    return text


def _names_as_bytes() -> None:
    """Print file names that are not UTF-8 as the bytes they are."""
    for stream in (sys.stdout, sys.stderr):
        if hasattr(stream, "reconfigure"):
            stream.reconfigure(errors="surrogateescape")


def main(argv: Optional[List[str]] = None) -> int:
    """Run the command line; returns the exit status (1 on any error,
    128 + the signal's number when SIGINT, SIGTERM or SIGHUP ended it)."""
    catch_ending_signals()
    _names_as_bytes()
    try:
        arguments = build_parser().parse_args(argv)
        try:
            return arguments.run(arguments)
        except Interrupted:
            raise
        except Exception as error:
            print(f"vannorel: error: {_failure(error, _subject(arguments))}", file=sys.stderr)
            return 1
    except Interrupted as interruption:
        print(f"vannorel: interrupted by {interruption.name}; no file was left half "
              f"written", file=sys.stderr)
        return interruption.status
