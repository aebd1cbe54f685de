"""Batch summaries as a Slurm job array.

``submit`` writes a run folder and submits one array task per group of
recordings; each task (``batch --slurm-task RUN``) summarises its files
with the same per-file summary as a local batch and writes its rows
whole to ``RUN/rows/task-N.json`` (a temporary name, then a rename).
``collect`` merges the rows in the order of the files into the CSV of a
local batch and names the tasks that failed or never ran; ``resubmit``
submits just those again.

Run folder::

    RUN/run.json          files (in order), files per task, analysis options
    RUN/job.sh            the array job's script
    RUN/rows/task-N.json  the rows of task N, once it has finished
    RUN/logs/task-N.out   what task N printed (Slurm's output file)
"""

from __future__ import annotations

import json
import os
import shlex
import shutil
import subprocess
import sys
from pathlib import Path
from typing import Callable, Dict, List, Optional, Sequence, Tuple

from .._errors import VannorelError
from ..files.formats import PathLike, atomic_write

#: Unless told otherwise, the files are grouped into at most this many
#: array tasks: every task starts an interpreter and waits for the
#: scheduler, which costs seconds on a busy cluster (Slurm's own limit,
#: MaxArraySize, is 1001 by default).
DEFAULT_TASKS = 100

_PACKAGE_PARENT = Path(__file__).resolve().parents[2]  # batch/, vannorel/


class SlurmError(VannorelError):
    """A job that cannot be submitted, or a run folder that cannot be read."""


def _write_json(path: Path, value: object) -> None:
    text = json.dumps(value, indent=1)  # lone surrogates of byte names stay escaped
    atomic_write(path, lambda stream: stream.write(text.encode("ascii")))


def _read_json(path: Path) -> object:
    try:
        return json.loads(path.read_text(encoding="ascii"))
    except (OSError, ValueError) as error:
        raise SlurmError(f"{path}: cannot be read: {error}") from error


def _task_files(run: Dict[str, object], task: int) -> List[str]:
    files: List[str] = run["files"]  # type: ignore[assignment]
    size = int(run["files_per_task"])  # type: ignore[arg-type]
    return files[task * size:(task + 1) * size]


def task_count(run: Dict[str, object]) -> int:
    size = int(run["files_per_task"])  # type: ignore[arg-type]
    return -(-len(run["files"]) // size)  # type: ignore[arg-type]


def _rows_path(folder: Path, task: int) -> Path:
    return folder / "rows" / f"task-{task}.json"


def _log_path(folder: Path, task: int) -> Path:
    return folder / "logs" / f"task-{task}.out"


def _job_script(folder: Path) -> str:
    """Runs this package, from where it lies now, with this interpreter:
    the nodes see both on the shared file system."""
    python = shlex.quote(sys.executable)
    package = shlex.quote(os.fspath(_PACKAGE_PARENT))
    run = shlex.quote(os.fspath(folder.resolve()))
    return (
        "#!/bin/sh\n"
        "# One task of a vannorel batch; SLURM_ARRAY_TASK_ID picks its files.\n"
        f"PYTHONPATH={package}${{PYTHONPATH:+:$PYTHONPATH}} exec {python} "
        f"-m vannorel batch --slurm-task {run}\n"
    )


def prepare_run(folder: PathLike, recordings: Sequence[Path], options: Dict[str, object],
                files_per_task: Optional[int] = None, bands: bool = False) -> Dict[str, object]:
    """Writes the run folder for ``recordings`` (``bands``: per-band rows);
    fails when it exists and holds another run, so that no earlier result
    is overwritten."""
    folder = Path(folder)
    if (folder / "run.json").exists():
        raise SlurmError(f"{folder}: already holds a run; collect it or choose another "
                         f"--run-folder")
    if not recordings:
        raise SlurmError("no recordings to submit")
    size = files_per_task or max(1, -(-len(recordings) // DEFAULT_TASKS))
    run = {"files": [os.fspath(path) for path in recordings], "files_per_task": size,
           "bands": bands, "options": options}
    for part in ("rows", "logs"):
        (folder / part).mkdir(parents=True, exist_ok=True)
    script = _job_script(folder)
    atomic_write(folder / "job.sh", lambda stream: stream.write(os.fsencode(script)))
    os.chmod(folder / "job.sh", 0o755)
    _write_json(folder / "run.json", run)
    return run


def sbatch(folder: PathLike, tasks: Sequence[int], sbatch_options: Sequence[str]) -> str:
    """Submits ``tasks`` of the run in ``folder`` as one job array;
    returns the job id. With ``--wait`` among the options it returns
    once every task has ended."""
    folder = Path(folder).resolve()
    if shutil.which("sbatch") is None:
        raise SlurmError("--slurm needs Slurm's sbatch on PATH")
    array = ",".join(map(str, tasks))
    command = ["sbatch", "--parsable", f"--array={array}", "--job-name=vannorel-batch",
               f"--output={folder}/logs/task-%a.out", *sbatch_options,
               os.fspath(folder / "job.sh")]
    done = subprocess.run(command, stdin=subprocess.DEVNULL, capture_output=True, text=True)
    if done.returncode != 0 and not done.stdout.strip():
        why = done.stderr.strip().splitlines()[-1:] or [f"status {done.returncode}"]
        raise SlurmError(f"sbatch failed: {why[0]}")
    return done.stdout.strip().split(";")[0]


def run_task(folder: PathLike, task: int, summarise: Callable[..., Dict[str, object]],
             summarise_bands: Callable[..., List[Dict[str, object]]]) -> int:
    """The work of array task ``task``: its files' rows (per band, where
    the run is per band), written whole."""
    folder = Path(folder)
    run = _read_json(folder / "run.json")
    options = dict(run["options"])  # type: ignore[index]
    rows: List[Dict[str, object]] = []
    for name in _task_files(run, task):  # type: ignore[arg-type]
        if run.get("bands"):  # type: ignore[union-attr]
            rows.extend(summarise_bands(Path(name), **options))
        else:
            rows.append(summarise(Path(name), **options))
    _write_json(_rows_path(folder, task), rows)
    return 0


def is_band_run(folder: PathLike) -> bool:
    return bool(_read_json(Path(folder) / "run.json").get("bands"))  # type: ignore[union-attr]


def collect(folder: PathLike) -> Tuple[List[Dict[str, object]], List[int], List[int]]:
    """The rows of every file in order, and the tasks that failed
    (they printed, but left no rows) and that never ran. The files of
    such tasks get error rows."""
    folder = Path(folder)
    run = _read_json(folder / "run.json")
    rows: List[Dict[str, object]] = []
    failed: List[int] = []
    missing: List[int] = []
    for task in range(task_count(run)):  # type: ignore[arg-type]
        files = _task_files(run, task)  # type: ignore[arg-type]
        path = _rows_path(folder, task)
        if path.exists():
            rows.extend(_read_json(path))  # type: ignore[arg-type]
            continue
        ran = _log_path(folder, task).exists()
        (failed if ran else missing).append(task)
        why = (f"Slurm task {task} left no rows: it failed or is still running "
               f"(see {_log_path(folder, task)})" if ran
               else f"Slurm task {task} has not run")
        rows.extend({"file": name, "status": "error", "error": why} for name in files)
    return rows, failed, missing
