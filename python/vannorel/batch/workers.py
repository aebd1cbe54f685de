"""Running one task per file in worker processes, and how many at once.

Each file gets a process of its own, so a worker that dies (killed by
the out-of-memory killer, say) fails its own file's row only, and the
others carry on. The workers' temporary files lie in one folder that
the scheduler removes in the end, whatever became of them; a worker
dies with the scheduler (`end_with_parent`), and on an ending signal
the scheduler ends every worker before it lets the signal through.

`default_jobs` is how many workers run at once unless the user says: as
many as the CPUs this process may use (its affinity), but no more than
the memory available holds (MemAvailable of /proc/meminfo divided by
`memory_per_file` of the largest file), and at least one.
"""

from __future__ import annotations

import contextlib
import multiprocessing
import multiprocessing.connection
import os
import shutil
import signal
import sys
import tempfile
from typing import Callable, Dict, Iterable, List, Optional, Sequence

from .._interrupt import Interrupted, end_with_parent

Row = Dict[str, object]

#: Bytes of memory a worker needs per frame (two-channel sample) of a
#: recording: the decoded channels and their copies, the sample and cue
#: files (a temporary folder may be in memory), and the cues read back.
BYTES_PER_FRAME = 64
#: Bytes of memory a worker needs whatever the file: the interpreter and
#: its libraries.
BYTES_PER_WORKER = 120 * 2**20
#: A file whose frames cannot be counted from its header is taken to
#: decode to this many bytes of samples per byte of file (a compressed
#: recording).
DECODED_PER_FILE_BYTE = 12


def usable_cpus() -> int:
    """The CPUs this process may run on (its affinity where the system
    has one), at least 1."""
    try:
        return max(1, len(os.sched_getaffinity(0)))
    except (AttributeError, OSError):
        return max(1, os.cpu_count() or 1)


def available_memory() -> Optional[int]:
    """MemAvailable of /proc/meminfo in bytes; None where unknown."""
    try:
        with open("/proc/meminfo", "rb") as meminfo:
            for line in meminfo:
                if line.startswith(b"MemAvailable:"):
                    return int(line.split()[1]) * 1024
    except (OSError, ValueError, IndexError):
        pass
    return None


def memory_per_file(path: object) -> int:
    """The memory one worker needs for the recording at ``path``:
    `BYTES_PER_WORKER` + `BYTES_PER_FRAME` per frame, the frames read
    from the file's header, else estimated from its size."""
    import soundfile

    try:
        frames = int(soundfile.info(os.fsencode(os.fspath(path))).frames)  # type: ignore[arg-type]
    except Exception:
        try:
            frames = os.stat(os.fspath(path)).st_size * DECODED_PER_FILE_BYTE // 8  # type: ignore[arg-type]
        except OSError:
            frames = 0
    return BYTES_PER_WORKER + BYTES_PER_FRAME * max(0, frames)


def default_jobs(paths: Sequence[object]) -> int:
    """How many workers to run at once for ``paths`` (see the module's
    notes)."""
    jobs = usable_cpus()
    memory = available_memory()
    if memory is not None and paths:
        largest = max(memory_per_file(path) for path in paths)
        jobs = min(jobs, memory // largest)
    return max(1, min(jobs, len(paths) or 1))


def _signal_text(status: int) -> str:
    try:
        name = signal.Signals(-status).name
    except ValueError:
        name = f"signal {-status}"
    hint = " (out of memory?)" if name == "SIGKILL" else ""
    return f"the analysis process was ended by {name}{hint}"


def _worker(task: Callable[..., Row], argument: object, connection, parent: int,
            temporary: str) -> None:
    try:
        end_with_parent(signal.SIGTERM, parent)
        tempfile.tempdir = temporary
        try:
            result: object = task(argument)
        except Interrupted:
            raise
        except BaseException as error:  # reported in the file's row, not as a traceback
            result = str(error) or type(error).__name__
        connection.send(result)
        connection.close()
    except Interrupted as interruption:
        if os.getppid() != parent:
            # the scheduler was killed: the last worker out removes the
            # (by now empty) folder it would have removed
            with contextlib.suppress(OSError):
                os.rmdir(temporary)
        sys.exit(interruption.status)


class _Running:
    def __init__(self, index: int, process, connection) -> None:
        self.index, self.process, self.connection = index, process, connection
        self.row: Optional[object] = None  # the row, or why the task failed
        self.ended = False  # its end of the pipe is closed


def _end(running: Iterable[_Running]) -> None:
    """Ask every worker to end (SIGTERM: it removes its files and ends
    its program run), then make sure it has."""
    running = list(running)
    for worker in running:
        if worker.process.is_alive():
            worker.process.terminate()
    for worker in running:
        worker.process.join(5)
        if worker.process.is_alive():
            worker.process.kill()
            worker.process.join()


def _receive(worker: _Running) -> None:
    try:
        worker.row = worker.connection.recv()
    except (EOFError, OSError):
        worker.ended = True


def _finish(worker: _Running, argument: object, failed: Callable[[object, str], Row]) -> Row:
    worker.process.join()
    worker.connection.close()
    if isinstance(worker.row, str):  # the task raised
        return failed(argument, worker.row)
    if worker.row is not None:
        return worker.row  # type: ignore[return-value]
    status = worker.process.exitcode or 0
    why = (_signal_text(status) if status < 0 else
           f"the analysis process ended with status {status} and no result")
    return failed(argument, why)


def run_each(task: Callable[[object], Row], arguments: Sequence[object], jobs: int,
             failed: Callable[[object, str], Row],
             finished: Callable[[Row], None] = lambda row: None) -> List[Row]:
    """``task(argument)`` for every argument, each in a process of its
    own, ``jobs`` at a time; returns the rows in the order of
    ``arguments``. A process that dies without a row gets
    ``failed(argument, why)``. ``finished`` is called with each row as
    it comes."""
    context = multiprocessing.get_context("fork" if sys.platform != "win32" else "spawn")
    rows: List[Optional[Row]] = [None] * len(arguments)
    temporary = tempfile.mkdtemp(prefix="vannorel-batch-")
    running: List[_Running] = []
    waiting = list(range(len(arguments)))
    waiting.reverse()
    try:
        while waiting or running:
            while waiting and len(running) < jobs:
                index = waiting.pop()
                receiver, sender = context.Pipe(duplex=False)
                process = context.Process(
                    target=_worker, daemon=True,
                    args=(task, arguments[index], sender, os.getpid(), temporary))
                process.start()
                sender.close()
                running.append(_Running(index, process, receiver))
            handles = {}
            for worker in running:
                handles[worker.process.sentinel] = worker
                if worker.row is None and not worker.ended:
                    handles[worker.connection] = worker
            for handle in multiprocessing.connection.wait(list(handles)):
                worker = handles[handle]
                if worker.row is None and not worker.ended and worker.connection.poll():
                    _receive(worker)
                if handle is worker.process.sentinel:
                    running.remove(worker)
                    rows[worker.index] = _finish(worker, arguments[worker.index], failed)
                    finished(rows[worker.index])  # type: ignore[arg-type]
    finally:
        _end(running)
        shutil.rmtree(temporary, ignore_errors=True)
    return [row for row in rows if row is not None]
