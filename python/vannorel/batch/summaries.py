"""Cue summaries of many recordings, one CSV row per file, in parallel
processes."""

from __future__ import annotations

import csv
import functools
import io
import math
import os
import sys
from pathlib import Path
from typing import Callable, Dict, Iterable, List, Optional, Union

import numpy as np

from .._renamed import renamed_function
from ..analysis.parameters import MAX_ILD_DB
from ..files.audio import open_recording
from .._errors import RecordingError
from ..analysis.file_analysis import analyze_file
from ..files.formats import PathLike, atomic_write
from ..files._recording_checks import recording_warnings, row_error
from ..analysis.runner import find_program, resolve_engine
from ..files._safe_paths import check_writable, refuse_same_files
from ..statistics.selection import (BAND_IC_THRESHOLD, IC_THRESHOLD, MIN_COHERENT_MS,
                                    SelectionRule)
from ..statistics.summary import StreamedStatistics
from .workers import default_jobs, run_each

#: File name extensions taken as recordings when a folder is given.
RECORDING_SUFFIXES = frozenset(
    ".wav .wave .flac .aiff .aif .aifc .ogg .oga .opus .mp3 .au .snd .caf .w64 .rf64".split()
)

#: The columns of the summary, in order. ``coherent_frames`` and
#: ``coherent_fraction`` count the values past the warm-up (``warmup_s``)
#: only; the medians are empty when there were too few coherent values,
#: and ``note`` then says so.
COLUMNS = (
    "file", "status", "error", "fs", "duration_s", "frames", "coherent_frames",
    "coherent_fraction", "itd_median_ms", "itd_iqr_ms", "ild_median_db", "ild_iqr_db",
    "warmup_s", "selection", "note",
)


#: The columns of the per-band summary: one row per recording and band.
BAND_COLUMNS = (
    "file", "status", "error", "fs", "duration_s", "band", "cf_hz", "values", "coherent",
    "coherent_fraction", "itd_median_ms", "itd_iqr_ms", "ild_median_db", "ild_iqr_db",
    # The band cue's ambiguous ITDs and the modes of its histograms (the
    # two heaviest; NaN where there are fewer), and whether several sources.
    "ambiguous", "itd_modes", "itd_mode_1_ms", "itd_mode_1_weight", "itd_mode_2_ms",
    "itd_mode_2_weight", "ild_modes", "ild_mode_1_db", "ild_mode_1_weight", "ild_mode_2_db",
    "ild_mode_2_weight", "several_sources",
)


def collect_recordings(paths: Iterable[PathLike]) -> List[Path]:
    """The recordings to summarise: every file with a recording's
    extension in each folder (not its subfolders), by name, and every
    file named directly, whatever its extension."""
    found: List[Path] = []
    for path in map(Path, paths):
        if path.is_dir():
            found.extend(
                sorted(p for p in path.iterdir()
                       if p.is_file() and p.suffix.lower() in RECORDING_SUFFIXES)
            )
        else:
            found.append(path)
    return found


def summarize_recording(path: PathLike, ic_threshold: float = IC_THRESHOLD, *,
                        rising: bool = False, min_coherent_ms: float = MIN_COHERENT_MS,
                        max_itd_ms: float = 1.0, tau_ic_ms: float = 10.0,
                        tau_ild_ms: float = 10.0, tau_itd_ms: float = 10.0,
                        max_ild_db: float = MAX_ILD_DB, engine: str = "auto",
                        program: Optional[PathLike] = None) -> Dict[str, object]:
    """One summary row for the recording at ``path``.

    Parameters
    ----------
    path : path
        The recording.
    ic_threshold, rising, min_coherent_ms
        Which values count as coherent (`SelectionRule`).
    max_itd_ms, tau_ic_ms, tau_ild_ms, tau_itd_ms, max_ild_db, engine, program
        The analysis' options, as for `analyze`.

    Returns
    -------
    dict
        Status "ok" and the statistics of the coherent values (`COLUMNS`),
        or status "error" and why.
    """
    options = dict(max_itd_ms=max_itd_ms, tau_ic_ms=tau_ic_ms, tau_ild_ms=tau_ild_ms,
                   tau_itd_ms=tau_itd_ms, max_ild_db=max_ild_db, engine=engine,
                   program=program)
    rule = SelectionRule(ic_threshold, rising, min_coherent_ms)
    row: Dict[str, object] = {"file": os.fspath(path), "status": "ok", "error": ""}
    collected = StreamedStatistics(rule)
    try:
        row["warnings"] = recording_warnings(path)
        with open_recording(path) as recording:
            fs, duration_s = recording.fs, recording.frames / recording.fs
        # the values go by block by block: only their statistics are kept
        analyze_file(path, map_result=False, on_block=collected.add,
                     **options)  # type: ignore[arg-type]
    except MemoryError:
        row.update(status="error", error="out of memory")
        return row
    except Exception as error:  # one bad file must not stop the others
        row.update(status="error", error=row_error(path, error))
        return row
    row.update(fs=fs, duration_s=duration_s)
    row.update(collected.result().row(), selection=rule.describe())
    return row


summarise_recording = renamed_function(summarize_recording, "summarise_recording")


def summarize_recording_bands(path: PathLike, **options: object) -> List[Dict[str, object]]:
    """Per-band summary rows for the recording at ``path`` (one per band,
    from `analyze_bands_file` with ``options``), or one row with status
    "error" and why."""
    from ..analysis.bands import analyze_bands_file

    name = os.fspath(path)
    try:
        if not os.path.isfile(name):
            raise RecordingError(f"{name}: no such file" if not os.path.exists(name)
                                 else f"{name}: is a folder, not a recording")
        maps = analyze_bands_file(path, **options)
    except Exception as error:  # one bad file must not stop the others
        return [{"file": name, "status": "error", "error": row_error(path, error)}]
    s = maps.statistics
    duration = int(maps.params["samples"]) / maps.fs
    rows = []
    for b, cf in enumerate(maps.cf):
        values = int(s["values"][b])
        rows.append({
            "file": name, "status": "ok", "error": "", "fs": maps.fs,
            "duration_s": duration, "band": b, "cf_hz": float(cf), "values": values,
            "coherent": int(s["coherent"][b]),
            "coherent_fraction": s["coherent"][b] / values if values else math.nan,
            "itd_median_ms": float(s["itd_median_ms"][b]), "itd_iqr_ms": float(s["itd_iqr_ms"][b]),
            "ild_median_db": float(s["ild_median_db"][b]), "ild_iqr_db": float(s["ild_iqr_db"][b]),
            **_band_mode_cells(s, b),
        })
    return rows


def _band_mode_cells(s: Dict[str, object], b: int) -> Dict[str, object]:
    """The mode columns of band b (empty cells for the program's cues)."""
    if "itd_modes" not in s:
        return {}
    cells: Dict[str, object] = {"ambiguous": int(s["ambiguous"][b])}
    for prefix, unit in (("itd", "ms"), ("ild", "db")):
        modes, centre, weight = (s[f"{prefix}_modes"][b], s[f"{prefix}_mode"][b],
                                 s[f"{prefix}_mode_weight"][b])
        heaviest = sorted(np.flatnonzero(np.isfinite(weight)), key=lambda i: -weight[i])[:2]
        heaviest = sorted(heaviest, key=lambda i: centre[i])
        cells[f"{prefix}_modes"] = int(modes)
        for n in (1, 2):
            i = heaviest[n - 1] if n <= len(heaviest) else None
            cells[f"{prefix}_mode_{n}_{unit}"] = float(centre[i]) if i is not None else math.nan
            cells[f"{prefix}_mode_{n}_weight"] = float(weight[i]) if i is not None else math.nan
    cells["several_sources"] = int(cells["itd_modes"] >= 2 or cells["ild_modes"] >= 2)
    return cells


def _cell(value: object) -> str:
    if value is None:
        return ""
    if isinstance(value, float):
        return "" if math.isnan(value) else format(value, ".6g")
    return str(value)


def summary_csv(rows: Iterable[Dict[str, object]], columns: Iterable[str] = COLUMNS) -> str:
    """The rows as CSV text with a header line."""
    columns = tuple(columns)
    text = io.StringIO()
    writer = csv.writer(text, lineterminator="\n")
    writer.writerow(columns)
    for row in rows:
        writer.writerow([_cell(row.get(column)) for column in columns])
    return text.getvalue()


class _Progress:
    """A one-line count of finished files on standard error."""

    def __init__(self, total: int, enabled: object) -> None:
        self.total, self.enabled, self.done, self.failed = total, enabled, 0, 0

    def advance(self, row: Dict[str, object]) -> None:
        self.done += 1
        self.failed += row["status"] != "ok"
        if callable(self.enabled):
            self.enabled(self.done, self.total)
        elif self.enabled:
            failed = f", {self.failed} failed" if self.failed else ""
            sys.stderr.write(f"\rvannorel: {self.done}/{self.total} files{failed}")
            if self.done == self.total:
                sys.stderr.write("\n")
            sys.stderr.flush()


def write_summary(output: PathLike, rows: Iterable[Dict[str, object]],
                  columns: Iterable[str] = COLUMNS) -> None:
    """The CSV of ``rows``, written whole to ``output``."""
    text = summary_csv(rows, columns)
    # names that are not UTF-8 go back out as the bytes they are on disk
    atomic_write(output, lambda stream: stream.write(text.encode("utf-8", "surrogateescape")))


def run_batch(
    paths: Iterable[PathLike], output: PathLike, *, jobs: Optional[int] = None,
    ic_threshold: Optional[float] = None, rising: bool = False,
    min_coherent_ms: float = MIN_COHERENT_MS,
    progress: Union[None, bool, Callable[[int, int], object]] = None,
    client: object = None, bands: bool = False,
    max_itd_ms: float = 1.0, tau_ic_ms: float = 10.0, tau_ild_ms: float = 10.0,
    tau_itd_ms: float = 10.0, max_ild_db: float = MAX_ILD_DB, engine: str = "auto",
    program: Optional[PathLike] = None, low_hz: Optional[float] = None,
    high_hz: Optional[float] = None, bands_per_erb: Optional[float] = None,
    envelope: Optional[str] = None, envelope_above_hz: Optional[float] = None,
    envelope_cutoff_hz: Optional[float] = None, hop_ms: Optional[float] = None,
    tau_cycles: Optional[float] = None, warmup_time_constants: Optional[float] = None,
    cues: Optional[str] = None, head_itd_ms: Optional[float] = None,
    cue_split_hz: Optional[float] = None, envelope_ic_threshold: Optional[float] = None,
) -> List[Dict[str, object]]:
    """Summarize every recording of ``paths`` into a CSV.

    The recordings (`collect_recordings`) are summarized in up to
    ``jobs`` processes, one for each file (default:
    `vannorel.batch.workers.default_jobs`); with ``bands``, one row per
    recording and band (`BAND_COLUMNS`), the files one after the other,
    each analyzed in ``jobs`` threads.

    With a ``distributed.Client`` as ``client`` the files are summarized
    by the workers of its Dask cluster instead, one task per file; they
    read the files from the same paths, which must therefore be on a
    file system that every worker shares. The rows are those of a local
    batch.

    Parameters
    ----------
    paths : paths
        Folders (their recordings, by extension) and files.
    output : path
        The CSV.
    jobs : int, optional
        Processes (threads with ``bands``).
    ic_threshold : float, optional
        Values with IC above this count as coherent: by default 0.6
        broadband and 0.98 per band (where one source stays coherent
        from every direction).
    rising, min_coherent_ms
        The rest of the selection (`SelectionRule`).
    progress : bool or callable, optional
        A callable is called as ``progress(done, total)`` with the files
        finished so far and all of them; True counts them on standard
        error, False says nothing; default: the count when standard
        error is a terminal.
    client : distributed.Client, optional
        Summarize on this Dask cluster.
    bands : bool
        Per-band rows (`analyze_bands_file`).
    max_itd_ms, tau_ic_ms, tau_ild_ms, tau_itd_ms, max_ild_db
        The analysis' options, as for `analyze` and `analyze_bands`.
    engine, program
        How the broadband analysis runs, as for `analyze`.
    low_hz, high_hz, bands_per_erb, envelope, envelope_above_hz, envelope_cutoff_hz
        With ``bands``: the filterbank's options, as for `analyze_bands`
        (None: its defaults).
    hop_ms, tau_cycles, warmup_time_constants
        With ``bands``: the filterbank's options, as for `analyze_bands`
        (None: its defaults).
    cues, head_itd_ms, cue_split_hz, envelope_ic_threshold
        With ``bands``: where each band's cue comes from and how aliases
        are marked, as for `analyze_bands` (None: its defaults).

    Returns
    -------
    list of dict
        The rows, in the order of the files.
    """
    if ic_threshold is None:
        ic_threshold = BAND_IC_THRESHOLD if bands else IC_THRESHOLD
    options: Dict[str, object] = dict(max_itd_ms=max_itd_ms, tau_ic_ms=tau_ic_ms,
                                      tau_ild_ms=tau_ild_ms, tau_itd_ms=tau_itd_ms,
                                      max_ild_db=max_ild_db)
    band_only = dict(low_hz=low_hz, high_hz=high_hz, bands_per_erb=bands_per_erb,
                     envelope=envelope, envelope_above_hz=envelope_above_hz,
                     envelope_cutoff_hz=envelope_cutoff_hz, hop_ms=hop_ms,
                     tau_cycles=tau_cycles, warmup_time_constants=warmup_time_constants,
                     cues=cues, head_itd_ms=head_itd_ms, cue_split_hz=cue_split_hz,
                     envelope_ic_threshold=envelope_ic_threshold)
    if bands:
        options.update({name: value for name, value in band_only.items()
                        if value is not None or name == "tau_cycles"})
    else:
        given = sorted(name for name, value in band_only.items() if value is not None)
        if given:
            raise TypeError(f"run_batch(): {', '.join(given)} need bands=True")
        options.update(engine=engine, program=program)
    selection = dict(ic_threshold=ic_threshold, rising=rising,
                     min_coherent_ms=min_coherent_ms)
    SelectionRule(**selection)  # refused here, before any work
    recordings = collect_recordings(paths)
    refuse_same_files([("a recording", path) for path in recordings], [("-o", output)])
    check_writable([output])
    if bands:
        options.update(rising=rising, min_coherent_ms=min_coherent_ms)
    if bands and client is None:
        return _run_band_batch(recordings, output, jobs, ic_threshold, progress, options)
    if bands:
        options["jobs"] = jobs
    else:
        options = engine_options(options)
    if progress is None:
        progress = sys.stderr.isatty()
    meter = _Progress(len(recordings), progress)
    if client is not None:
        from .on_dask import summarize_on_dask

        summarise = summarize_recording_bands if bands else summarize_recording
        chosen = dict(ic_threshold=ic_threshold) if bands else selection  # bands: in options
        finished = summarize_on_dask(client, recordings, summarise, meter.advance,
                                     **chosen, **options)
        write_summary(output, finished, BAND_COLUMNS if bands else COLUMNS)
        return finished
    workers = max(1, min(jobs or default_jobs(recordings), len(recordings) or 1))

    summarise = functools.partial(summarize_recording, **selection, **options)

    def failed(path: object, why: str) -> Dict[str, object]:
        return {"file": os.fspath(path), "status": "error", "error": why}  # type: ignore[arg-type]

    finished = run_each(summarise, recordings, workers, failed, meter.advance)
    write_summary(output, finished)
    return finished


def engine_options(options: Dict[str, object]) -> Dict[str, object]:
    """``options`` with the engine that runs the analysis decided (and
    the program found, where it is the program), so that every worker
    runs the same."""
    options = dict(options)
    engine = resolve_engine(options.get("engine", "auto"), options.get("program"))  # type: ignore[arg-type]
    options["engine"] = engine
    if engine == "program":
        options["program"] = find_program(options.get("program"))  # type: ignore[arg-type]
    return options


def _run_band_batch(recordings: List[Path], output: PathLike, jobs: Optional[int],
                    ic_threshold: float, progress: object,
                    options: Dict[str, object]) -> List[Dict[str, object]]:
    # The band threads of one file already keep every CPU busy, so the
    # files go one after the other rather than in parallel processes.
    if progress is None:
        progress = sys.stderr.isatty()
    meter = _Progress(len(recordings), progress)
    rows: List[Dict[str, object]] = []
    for path in recordings:
        file_rows = summarize_recording_bands(path, jobs=jobs, ic_threshold=ic_threshold,
                                              **options)
        rows.extend(file_rows)
        meter.advance(file_rows[0])
    write_summary(output, rows, BAND_COLUMNS)
    return rows
