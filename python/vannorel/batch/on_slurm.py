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
import stat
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
    except RecursionError:
        raise SlurmError(f"{path}: cannot be read: its values are nested too deeply") from None
    except (OSError, ValueError) as error:
        raise SlurmError(f"{path}: cannot be read: {error}") from None


def read_run(folder: PathLike) -> Dict[str, object]:
    """The run of ``folder`` (its run.json), checked: a list of file names,
    a whole number of files per task from 1 on, per-band or not, options
    by name. Raises `SlurmError` naming run.json and what is wrong."""
    path = Path(folder) / "run.json"
    if not path.exists():
        raise SlurmError(f"{folder}: not a run folder of a batch (it has no run.json)")
    run = _read_json(path)
    problem = _run_problem(run)
    if problem:
        raise SlurmError(f"{path}: not a run of a batch: {problem}")
    return run  # type: ignore[return-value]


def _run_problem(run: object) -> str:
    if not isinstance(run, dict):
        return f"it holds a {type(run).__name__}, not an object"
    files = run.get("files")
    if not isinstance(files, list) or not files or \
            not all(isinstance(name, str) for name in files):
        return "files must be a list of one or more file names"
    size = run.get("files_per_task")
    if isinstance(size, bool) or not isinstance(size, int) or size < 1:
        return f"files_per_task must be a whole number from 1 on, not {size!r}"
    if not isinstance(run.get("bands", False), bool):
        return "bands must be true or false"
    if not isinstance(run.get("options", {}), dict):
        return "options must be an object"
    return ""


def _task_files(run: Dict[str, object], task: int) -> List[str]:
    files: List[str] = run["files"]  # type: ignore[assignment]
    size = int(run["files_per_task"])  # type: ignore[arg-type]
    return files[task * size:(task + 1) * size]


def task_count(run: Dict[str, object]) -> int:
    """How many array tasks the run's files make."""
    size = int(run["files_per_task"])  # type: ignore[arg-type]
    return -(-len(run["files"]) // size)  # type: ignore[arg-type]


def _rows_path(folder: Path, task: int) -> Path:
    return folder / "rows" / f"task-{task}.json"


def _log_path(folder: Path, task: int) -> Path:
    return folder / "logs" / f"task-{task}.out"


def _job_script() -> str:
    """Runs this package, from where it lies now, with this interpreter
    (the nodes see both on the shared file system), on the run folder
    that `sbatch` names as its argument: the folder where it lies at each
    submission, so that a run folder moved or copied works where it is."""
    python = shlex.quote(sys.executable)
    package = shlex.quote(os.fspath(_PACKAGE_PARENT))
    return (
        "#!/bin/sh\n"
        "# One task of a vannorel batch; SLURM_ARRAY_TASK_ID picks its files,\n"
        "# the first argument is the run folder.\n"
        f"PYTHONPATH={package}${{PYTHONPATH:+:$PYTHONPATH}} exec {python} "
        f"-m vannorel batch --slurm-task \"$1\"\n"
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
    script = _job_script()
    atomic_write(folder / "job.sh", lambda stream: stream.write(os.fsencode(script)))
    os.chmod(folder / "job.sh", 0o755)
    _write_json(folder / "run.json", run)
    return run


def discard_run(folder: PathLike, made_folder: bool) -> None:
    """Remove what `prepare_run` made in ``folder`` (and the folder itself
    when ``made_folder`` and nothing else is in it), for a run that was
    never submitted: it must not block the next try."""
    folder = Path(folder)
    for name in ("run.json", "job.sh"):
        try:
            (folder / name).unlink()
        except FileNotFoundError:
            pass
    for part in ("rows", "logs") + (("",) if made_folder else ()):
        try:
            (folder / part).rmdir()
        except OSError:  # not empty, or gone
            pass


def refuse_foreign_run(folder: PathLike) -> None:
    """Raise `SlurmError` unless the run folder, its run.json and its
    job.sh belong to this user and no other user may write them: a task
    runs job.sh and the options of run.json as the user who submits it."""
    if not hasattr(os, "geteuid"):
        return
    me = os.geteuid()
    for path in (Path(folder), Path(folder) / "run.json", Path(folder) / "job.sh"):
        try:
            st = path.lstat()
        except OSError as error:
            raise SlurmError(f"{path}: cannot be checked: {error.strerror}") from None
        if st.st_uid != me or stat.S_ISLNK(st.st_mode):
            owner = _user_name(st.st_uid)
            raise SlurmError(f"{path}: belongs to {owner}, not to you ({_user_name(me)}); a "
                             f"resubmission would run it as you: resubmit as {owner}, or make "
                             f"a new run (nothing was submitted)")
        if st.st_mode & stat.S_IWOTH:
            raise SlurmError(f"{path}: every user may change it; a resubmission would run it "
                             f"as you: make a new run (nothing was submitted)")


def _user_name(uid: int) -> str:
    try:
        import pwd

        return pwd.getpwuid(uid).pw_name
    except (ImportError, KeyError):
        return f"user {uid}"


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
               os.fspath(folder / "job.sh"), os.fspath(folder)]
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
    run = read_run(folder)
    options = dict(run.get("options", {}))  # type: ignore[arg-type]
    rows: List[Dict[str, object]] = []
    for name in _task_files(run, task):  # type: ignore[arg-type]
        if run.get("bands"):  # type: ignore[union-attr]
            rows.extend(summarise_bands(Path(name), **options))
        else:
            rows.append(summarise(Path(name), **options))
    _write_json(_rows_path(folder, task), rows)
    return 0


def is_band_run(folder: PathLike) -> bool:
    return bool(read_run(folder).get("bands"))


def collect(folder: PathLike) -> Tuple[List[Dict[str, object]], List[int], List[int]]:
    """The rows of every file in order, and the tasks that failed
    (they printed, but left no rows that fit their files) and that never
    ran. The files of such tasks get error rows: every file of the run
    gets exactly its rows, once."""
    folder = Path(folder)
    run = read_run(folder)
    bands = bool(run.get("bands"))
    rows: List[Dict[str, object]] = []
    failed: List[int] = []
    missing: List[int] = []
    for task in range(task_count(run)):
        files = _task_files(run, task)
        path = _rows_path(folder, task)
        if path.exists() or path.is_symlink():
            found, problem = _task_rows(path, files, bands)
            if not problem:
                rows.extend(found)
                continue
            failed.append(task)
            why = f"Slurm task {task} left rows that do not fit its files: {problem}"
        else:
            ran = _log_path(folder, task).exists()
            (failed if ran else missing).append(task)
            why = (f"Slurm task {task} left no rows: it failed or is still running "
                   f"(see {_log_path(folder, task)})" if ran
                   else f"Slurm task {task} has not run")
        rows.extend({"file": name, "status": "error", "error": why} for name in files)
    return rows, failed, missing


def _task_rows(path: Path, files: List[str],
               bands: bool) -> Tuple[List[Dict[str, object]], str]:
    """The rows of a task's file in the order of its ``files``, and ""; or
    no rows and what is wrong: not a regular file of its own, not a list
    of rows, rows of other files, a file without its rows, a broadband
    file with more than one."""
    if path.is_symlink() or not path.is_file():
        return [], f"{path} is not a regular file"
    try:
        found = _read_json(path)
    except SlurmError as error:
        return [], str(error)
    if not isinstance(found, list) or not all(
            isinstance(row, dict) and isinstance(row.get("file"), str)
            and row.get("status") in ("ok", "error") for row in found):
        return [], f"{path} is not a list of rows, each with its file and status"
    by_file: Dict[str, List[Dict[str, object]]] = {name: [] for name in files}
    for row in found:
        if row["file"] not in by_file:
            return [], f"{path} has rows of {row['file']}, which is not one of its files"
        by_file[row["file"]].append(row)
    for name in by_file:
        wanted = files.count(name)
        have = len(by_file[name])
        if have < wanted or (not bands and have != wanted):
            return [], f"{path} has {have} rows of {name}, not {wanted if not bands else 'some'}"
    ordered: List[Dict[str, object]] = []
    for name in dict.fromkeys(files):
        ordered.extend(by_file[name])
    return ordered, ""
