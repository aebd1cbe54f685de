"""Writing the user's files safely.

- `refuse_same_files`: two of a command's inputs and outputs that are one
  file (the same path once links are resolved, or the same inode through
  a hard link) are refused before any work, since writing one would
  destroy the other.
- `check_writable`: an output whose folder cannot take a new file, or
  that names a file this user may not write, is refused before any work
  (a regular file is never written in place, where a failure would leave
  it cut short).
- `write_output`: a regular file is written under a hidden name beside
  it (``.NAME.HOST.PID.N.part``), flushed to disk and renamed onto the name
  only once whole; a symbolic link keeps pointing where it did, and the
  file it names is the one replaced; a device or FIFO is written
  directly. Every failure names the user's file, never the hidden one,
  and says when its disk is full. A replaced file keeps its owner and
  group where the system allows, and its permissions without the
  set-user-ID, set-group-ID and sticky bits; hidden files of earlier runs
  on this machine whose process has ended are removed.
- `display_name`: a file name for messages; names that are not valid
  UTF-8 (POSIX names are bytes) keep their original bytes.
"""

from __future__ import annotations

import contextlib
import errno
import os
import stat
from typing import BinaryIO, Callable, Iterable, Iterator, List, Optional, Sequence, Tuple

from .._errors import VannorelError
from ._hidden_files import create_hidden

#: errno values that mean a disk (or quota) is full.
DISK_FULL = frozenset({errno.ENOSPC, getattr(errno, "EDQUOT", errno.ENOSPC)})


class OutputError(VannorelError, OSError):
    """An output file that cannot be written; the message names it, and
    ``errno`` is the cause's (ENOSPC for a full disk)."""

    def __init__(self, message: str, code: Optional[int] = None) -> None:
        super().__init__(message)
        self.errno = code  # type: ignore[misc]


class SameFileError(VannorelError, ValueError):
    """Two of a command's inputs and outputs are one file."""


def display_name(path: object) -> str:
    """``path`` as text for a message. Bytes that are not UTF-8 stay as
    the surrogates of `os.fsdecode`, which the command line writes back
    out as the original bytes."""
    return os.fsdecode(os.fspath(path))  # type: ignore[arg-type]


def _identity(path: object) -> Tuple[str, Optional[Tuple[int, int]]]:
    real = os.path.realpath(os.fspath(path))  # type: ignore[arg-type]
    try:
        st = os.stat(os.fspath(path))  # type: ignore[arg-type]
    except OSError:
        return real, None
    return real, (st.st_dev, st.st_ino)


def _is_character_device(path: object) -> bool:
    try:
        return stat.S_ISCHR(os.stat(os.fspath(path)).st_mode)  # type: ignore[arg-type]
    except OSError:
        return False


def refuse_same_files(inputs: Sequence[Tuple[str, object]],
                      outputs: Sequence[Tuple[str, object]]) -> None:
    """Raise `SameFileError` when an output is the same file as an input
    or as another output. Each entry is ``(role, path)``, the role as the
    user knows it ("the recording", "-o"). Several outputs may share a
    character device such as a null device: nothing is lost there."""
    seen: list = []
    for kind, entries in (("input", inputs), ("output", outputs)):
        for role, path in entries:
            if path is None:
                continue
            real, inode = _identity(path)
            for other_kind, other_role, other_real, other_inode in seen:
                if kind == "input" and other_kind == "input":
                    continue
                if real == other_real or (inode is not None and inode == other_inode):
                    if kind == "output" and other_kind == "output" and _is_character_device(path):
                        continue
                    raise SameFileError(
                        f"{display_name(path)}: {other_role} and {role} are the same file; "
                        f"writing one would destroy the other (nothing was done)")
            seen.append((kind, role, real, inode))


def _writes_in_place(path: str) -> bool:
    """Whether ``path`` is something other than a regular file (a device,
    a FIFO, a socket, a link that cannot be resolved to a name, such as
    those below /proc/self/fd), to be written directly."""
    try:
        st = os.stat(path)
    except (FileNotFoundError, NotADirectoryError):
        return False
    if not stat.S_ISREG(st.st_mode):
        return True
    try:
        real = os.stat(os.path.realpath(path))
    except OSError:
        return True
    return (real.st_dev, real.st_ino) != (st.st_dev, st.st_ino)


def _target(path: str) -> str:
    """The file that is replaced when ``path`` is written: the one that a
    symbolic link names, else ``path`` itself."""
    return os.path.realpath(path) if os.path.islink(path) else path


def _folder(path: str) -> str:
    return os.path.dirname(os.path.abspath(path)) or os.sep


def describe_os_error(error: OSError, name: str, folder: Optional[str] = None) -> str:
    """One line about ``error`` while writing ``name``."""
    cause = error.strerror or str(error)
    if error.errno in DISK_FULL:
        return (f"{name}: cannot write: {cause} (the disk holding "
                f"{display_name(folder or _folder(name))} is full)")
    return f"{name}: cannot write: {cause}"


def check_writable(outputs: Iterable[object]) -> None:
    """Raise `OutputError` unless each output can be written: a device or
    FIFO that may be opened for writing, or a folder that exists and
    takes a new file (tried for real, then removed)."""
    for output in outputs:
        if output is None:
            continue
        path = os.fspath(output)  # type: ignore[arg-type]
        name = display_name(path)
        if os.path.isdir(path):
            raise OutputError(f"{name}: is a folder; give a file name")
        if _writes_in_place(path):
            if not os.access(path, os.W_OK):
                raise OutputError(f"{name}: cannot write: permission denied")
            continue
        target = _target(path)
        folder = _folder(target)
        if not os.path.isdir(folder):
            problem = "is not a folder" if os.path.exists(folder) else "does not exist"
            raise OutputError(f"{name}: cannot write: {display_name(folder)} {problem}")
        refuse_unwritable(path)
        try:
            handle, probe = create_hidden(target)
        except OSError as error:
            raise OutputError(describe_os_error(error, name, folder), error.errno) from None
        os.close(handle)
        os.unlink(probe)


def refuse_unwritable(path: object) -> None:
    """Raise `OutputError` naming ``path`` when it names a file that exists
    and that this user may not write (opening it for writing fails, as the
    program's own check does: root may write any file), or another user's
    file in a folder that lets only its owners replace their files (the
    sticky bit of /tmp)."""
    name_path = os.fspath(path)  # type: ignore[arg-type]
    target = _target(name_path)
    try:
        st = os.stat(target)
    except OSError:
        return
    if not stat.S_ISREG(st.st_mode):
        return
    name = display_name(name_path)
    try:
        handle = os.open(target, os.O_WRONLY | getattr(os, "O_NONBLOCK", 0) |
                         getattr(os, "O_NOCTTY", 0) | getattr(os, "O_CLOEXEC", 0))
    except OSError as error:
        raise OutputError(f"{name}: cannot write: {error.strerror or error} (the file is "
                          f"protected; nothing was written)", error.errno) from None
    os.close(handle)
    if _sticky_refuses(target, st):
        raise OutputError(f"{name}: cannot write: it belongs to another user and its folder "
                          f"lets only a file's owner replace it (sticky); nothing was written",
                          errno.EPERM)


def _sticky_refuses(target: str, st: os.stat_result) -> bool:
    """Whether the folder of ``target`` refuses to let this user replace
    it: a sticky folder, a file and a folder of other users, and no root."""
    if not hasattr(os, "geteuid") or os.geteuid() == 0:
        return False
    try:
        folder = os.stat(_folder(target))
    except OSError:
        return False
    uid = os.geteuid()
    return bool(folder.st_mode & stat.S_ISVTX) and st.st_uid != uid and folder.st_uid != uid


def _write_directly(path: str, write: Callable[[BinaryIO], object]) -> None:
    with open(path, "wb") as stream:
        write(stream)


# While `outputs_together` runs: the (hidden, final) names of the files
# written so far, renamed only when all of them are whole.
_staged: List[List[Tuple[str, str]]] = []


@contextlib.contextmanager
def outputs_together() -> Iterator[None]:
    """The files written inside this block by `write_output` appear all at
    once when it ends without an error, and none of them otherwise (a
    device or FIFO, being written directly, excepted)."""
    _staged.append([])
    try:
        yield
        staged = _staged[-1]
        while staged:
            temporary, target = staged[0]
            _rename_onto(temporary, target)
            staged.pop(0)
    finally:
        for temporary, _ in _staged.pop():
            with contextlib.suppress(FileNotFoundError):
                os.unlink(temporary)


def _write_beside(target: str, write: Callable[[BinaryIO], object]) -> None:
    handle, temporary = create_hidden(target)
    try:
        with os.fdopen(handle, "wb") as stream:
            write(stream)
            stream.flush()
            os.fsync(stream.fileno())
        place_output(temporary, target)
    except BaseException:
        with contextlib.suppress(FileNotFoundError):
            os.unlink(temporary)
        raise


def write_output(path: object, write: Callable[[BinaryIO], object]) -> None:
    """Call ``write(stream)`` to make the file ``path``, so that it exists
    only whole (see the module's notes). Raises `OutputError` naming
    ``path`` when it cannot be written."""
    name_path = os.fspath(path)  # type: ignore[arg-type]
    name = display_name(name_path)
    try:
        if _writes_in_place(name_path) or _folder(name_path) in _scratch:
            _write_directly(name_path, write)
            return
        refuse_unwritable(name_path)
        _write_beside(_target(name_path), write)
    except OSError as error:
        if isinstance(error, VannorelError):
            raise
        raise OutputError(describe_os_error(error, name, _folder(_target(name_path))),
                          error.errno) from None


# Temporary folders of runs (see `temporary_space`): files in them are
# written directly, with no hidden name and no flush to disk, since nobody
# but the run reads them and they go with it.
_scratch: List[str] = []


class TemporarySpaceError(VannorelError, OSError):
    """The temporary folder's disk is too full for a run's files."""


@contextlib.contextmanager
def temporary_space(folder: str, needed: int) -> Iterator[None]:
    """Report a full disk under the temporary ``folder`` as such (not as
    the user's output): a write there that fails for lack of space, or
    a program run that could not write its cues while the disk has less
    room than ``needed`` bytes. Files in ``folder`` are written directly
    meanwhile."""
    from .._errors import ProgramError

    def full() -> TemporarySpaceError:
        parent = display_name(os.path.dirname(os.path.abspath(folder)))
        return TemporarySpaceError(
            f"the disk of the temporary folder {parent} is full (a run needs about "
            f"{needed / 2**20:.1f} MiB there); set TMPDIR to a folder on a disk with room")

    _scratch.append(os.path.abspath(folder))
    try:
        yield
    except OSError as error:
        if error.errno in DISK_FULL:
            raise full() from None
        raise
    except ProgramError as error:
        try:
            disk = os.statvfs(folder)
            present = sum(entry.stat().st_size for entry in os.scandir(folder))
        except OSError:
            raise error from None
        if "write" in error.message and disk.f_bavail * disk.f_frsize < needed - present:
            raise full() from None
        raise
    finally:
        _scratch.remove(os.path.abspath(folder))


@contextlib.contextmanager
def reading(path: object, what: str) -> Iterator[None]:
    """Turn any failure to read ``path`` as ``what`` (for example "a cue
    archive (.npz)") into one `VannorelError` line naming the file."""
    name = display_name(path)
    try:
        yield
    except VannorelError:
        raise
    except FileNotFoundError:
        raise VannorelError(f"{name}: no such file") from None
    except IsADirectoryError:
        raise VannorelError(f"{name}: is a folder, not {what}") from None
    except OSError as error:
        raise VannorelError(f"{name}: cannot read: {error.strerror or error}") from None
    except MemoryError:
        raise
    except Exception as error:  # a damaged or foreign file
        cause = str(error) or type(error).__name__
        raise VannorelError(f"{name}: not {what} ({cause})") from None


def hidden_file_beside(path: object) -> Tuple[str, str]:
    """For an output written in pieces (a stream's archive or cue file):
    a new empty hidden file beside the file that writing ``path``
    replaces, with that file's mode; returns (hidden name, that file).
    Raises `OutputError` naming ``path``."""
    name_path = os.fspath(path)  # type: ignore[arg-type]
    target = _target(name_path)
    folder = _folder(target)
    try:
        refuse_unwritable(name_path)
        handle, temporary = create_hidden(target)
        os.close(handle)
    except OSError as error:
        if isinstance(error, VannorelError):
            raise
        raise OutputError(describe_os_error(error, display_name(name_path), folder),
                          error.errno) from None
    return temporary, target


def place_output(temporary: str, target: str) -> None:
    """Rename a whole hidden file made by `hidden_file_beside` onto its
    target: at once, or inside `outputs_together` with the others."""
    if _staged:
        _staged[-1].append((temporary, target))
    else:
        _rename_onto(temporary, target)


def _rename_onto(temporary: str, target: str) -> None:
    """Move a whole hidden file onto ``target``; a refusal is an
    `OutputError` naming ``target``, never the hidden name."""
    try:
        os.replace(temporary, target)
    except OSError as error:
        raise OutputError(f"{display_name(target)}: cannot replace it: "
                          f"{error.strerror or error}; nothing was written", error.errno) from None


def writes_in_place(path: object) -> bool:
    """Whether `write_output` writes ``path`` directly (a device, a FIFO,
    a link to an open file) instead of beside it: such an output takes
    its bytes in order only."""
    return _writes_in_place(os.fspath(path))  # type: ignore[arg-type]


def make_output_folder(folder: object) -> None:
    """Make ``folder`` (and its parents) for a command's files, or raise
    `OutputError` in one line naming it: it is a file, or cannot be made."""
    path = os.fspath(folder)  # type: ignore[arg-type]
    name = display_name(path)
    if os.path.exists(path) and not os.path.isdir(path):
        raise OutputError(f"{name}: is a file, not a folder; give a folder for the files")
    try:
        os.makedirs(path, exist_ok=True)
    except OSError as error:
        raise OutputError(f"{name}: cannot make the folder: {error.strerror or error}",
                          error.errno) from None
