"""python3 -m vannorel batch: many recordings summarised into a CSV, here,
on Dask or on Slurm."""

from __future__ import annotations

import argparse
import os
import sys
from pathlib import Path
from typing import List

from ..batch.summaries import (collect_recordings, engine_options, run_batch, summarize_recording,
                               summarize_recording_bands, write_summary)
from ..files._safe_paths import SameFileError, check_writable, display_name, refuse_same_files
from ..files._recording_checks import failure_text
from ._options import (add_band_options, analysis_keywords, analysis_options, band_options,
                       positive_count, job_count, selection, selection_options, warn)
from ._progress_bar import terminal_bar


def _report_rows(rows: List[dict], output: str, bands: bool = False) -> int:
    failed = [row for row in rows if row["status"] != "ok"]
    for row in rows:
        warn(row["file"], row.get("warnings") or [])  # type: ignore[arg-type]
    for row in failed:
        print(f"vannorel: {failure_text(row)}", file=sys.stderr)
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
        return band_options(arguments)
    return dict(analysis_keywords(arguments), **selection(arguments))


def _waits(sbatch_options: List[str]) -> bool:
    return any(option in ("--wait", "-W") for option in sbatch_options)


def _refuse_output_in_run(output: object, run_folder: Path) -> None:
    """An -o inside the run folder would replace the run's own files (its
    run.json, job.sh, rows or logs): refused before any work."""
    folder = os.path.realpath(run_folder)
    real = os.path.realpath(os.fspath(output))  # type: ignore[arg-type]
    if os.path.commonpath([folder, real]) == folder:
        raise SameFileError(f"{display_name(output)}: lies in the run folder {run_folder}, "
                            f"whose files the run needs; write the summary elsewhere "
                            f"(nothing was done)")


def _collect(arguments: argparse.Namespace, run_folder: Path, resubmit=None) -> int:
    from ..batch.on_slurm import collect, read_run, refuse_foreign_run, sbatch

    if arguments.output is None:
        raise ValueError("--collect needs -o SUMMARY.csv")
    run = read_run(run_folder)
    _refuse_output_in_run(arguments.output, run_folder)
    refuse_same_files([("a recording of the run", name) for name in run["files"]],
                      [("-o", arguments.output)])
    check_writable([arguments.output])
    if resubmit is not None:
        refuse_foreign_run(run_folder)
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
    from ..batch.summaries import BAND_COLUMNS, COLUMNS
    from ..batch.on_slurm import is_band_run

    bands = is_band_run(run_folder)
    write_summary(arguments.output, rows, BAND_COLUMNS if bands else COLUMNS)
    status = _report_rows(rows, arguments.output, bands)
    return 1 if failed or missing else status


def _submit_slurm(arguments: argparse.Namespace) -> int:
    from ..batch.on_slurm import discard_run, prepare_run, sbatch, task_count

    recordings = collect_recordings(arguments.paths)
    run_folder = Path(arguments.run_folder or Path(arguments.output).with_suffix(".slurm"))
    _refuse_output_in_run(arguments.output, run_folder)
    refuse_same_files([("a recording", path) for path in recordings], [("-o", arguments.output)])
    check_writable([arguments.output])
    options = _batch_options(arguments)
    if not arguments.bands:
        options = engine_options(options)
        if options.get("program") is not None:
            options["program"] = os.fspath(options["program"])
    made_folder = not run_folder.exists()
    run = prepare_run(run_folder, recordings, options, arguments.files_per_task,
                      arguments.bands)
    tasks = task_count(run)
    try:
        job = sbatch(run_folder, range(tasks), arguments.slurm)
    except BaseException:
        discard_run(run_folder, made_folder)  # never submitted: no run to block a retry
        raise
    print(f"submitted job {job}: {tasks} tasks over {len(recordings)} files, "
          f"run folder {run_folder}")
    if _waits(arguments.slurm):
        return _collect(arguments, run_folder)
    print(f"when it has ended: python3 -m vannorel batch --collect {run_folder} "
          f"-o {arguments.output}")
    return 0


def _run(arguments: argparse.Namespace) -> int:
    if arguments.slurm_task is not None:
        from ..batch.on_slurm import run_task

        return run_task(arguments.slurm_task, int(os.environ["SLURM_ARRAY_TASK_ID"]),
                        summarize_recording, summarize_recording_bands)
    if arguments.collect is not None:
        return _collect(arguments, Path(arguments.collect), arguments.resubmit)
    if not arguments.paths or arguments.output is None:
        raise ValueError("batch needs the recordings and -o SUMMARY.csv")
    if arguments.slurm is not None:
        return _submit_slurm(arguments)
    client = None
    if arguments.dask is not None:
        from ..batch.on_dask import connect

        client = connect(arguments.dask)
    options = _batch_options(arguments)
    threshold = options.pop("ic_threshold")
    options.pop("jobs", None)
    try:
        with terminal_bar("batch", "files", arguments.progress is None) as bar:
            rows = run_batch(arguments.paths, arguments.output, jobs=arguments.jobs,
                             ic_threshold=threshold,
                             progress=arguments.progress if bar is None else bar,
                             client=client, bands=arguments.bands, **options)
    finally:
        if client is not None:
            client.close()
    return _report_rows(rows, arguments.output, arguments.bands)


def add_command(commands) -> None:
    """Register batch on the subparsers ``commands``."""
    batch = commands.add_parser(
        "batch", help="summarize many recordings into a CSV",
        description="One CSV row per recording: median and interquartile range of ITD "
                    "and ILD over the coherent values, their number and fraction, the "
                    "warm-up left out, and a note when there are too few for medians. "
                    "A file that fails is reported in its row; the status is then 1.")
    batch.add_argument("paths", nargs="*", metavar="PATH",
                       help="folders (their recordings, by extension) or files")
    batch.add_argument("-o", "--output", metavar="SUMMARY.csv")
    batch.add_argument("--jobs", type=job_count, metavar="N",
                       help="parallel processes (default: the CPUs this process may use, "
                            "fewer when the memory available holds fewer files)")
    batch.add_argument("--progress", action=argparse.BooleanOptionalAction, default=None,
                       help="count finished files on standard error (default: a progress "
                            "bar when it is a terminal)")
    cluster = batch.add_argument_group(
        "clusters (the recordings must be on a file system that every node shares)")
    cluster.add_argument("--dask", metavar="tcp://HOST:PORT",
                         help="summarize on the workers of this running Dask scheduler, "
                              "one task per file")
    cluster.add_argument("--slurm", nargs=argparse.REMAINDER, metavar="SBATCH-OPTION",
                         help="submit a Slurm job array instead; every argument after "
                              "--slurm goes to sbatch (with --wait, collect at the end)")
    cluster.add_argument("--run-folder", metavar="RUN",
                         help="the Slurm run's folder (default: SUMMARY with .slurm)")
    cluster.add_argument("--files-per-task", type=positive_count, metavar="N",
                         help="files per array task (default: 1, or enough for at most "
                              "100 tasks)")
    cluster.add_argument("--collect", metavar="RUN",
                         help="merge the rows of a Slurm run into -o SUMMARY.csv, naming "
                              "the tasks that failed or never ran")
    cluster.add_argument("--resubmit", nargs=argparse.REMAINDER, metavar="SBATCH-OPTION",
                         help="with --collect: submit those tasks again")
    cluster.add_argument("--slurm-task", metavar="RUN", help=argparse.SUPPRESS)
    selection_options(batch, with_bands=True)
    analysis_options(batch)
    batch.add_argument("--bands", action="store_true",
                       help="per-band summary: one row per recording and band (the options "
                            "below; --max-ild-db then defaults to 40), files one after the "
                            "other, each in --jobs threads")
    add_band_options(batch, shared=False)
    # None: the default of the analysis asked for (broadband or bands, both 40 dB).
    batch.set_defaults(run=_run, max_ild_db=None)
