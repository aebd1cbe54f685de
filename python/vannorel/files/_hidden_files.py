"""The hidden files beside a user's file while it is written, and what
the file that replaces it keeps.

A hidden file is named ``.NAME.HOST.PID.N.part``: the user's file name,
this machine's name, this process's id and a number counting the hidden
files this process made. A run ended by SIGKILL (or a crash) cannot
remove its own; the next one that writes the same file on this machine
removes those whose process no longer exists. One that cannot tell (a
process of another user, a name from another machine) leaves them.

The new file gets the mode of the file it replaces without the
set-user-ID, set-group-ID and sticky bits (a replaced program must not
gain or keep privileges by a write), and its owner and group where the
system allows (as root; the group for a member of it).
"""

from __future__ import annotations

import contextlib
import itertools
import os
import socket
import stat
from typing import List, Tuple


def folder_of(path: str) -> str:
    return os.path.dirname(os.path.abspath(path)) or os.sep


def new_file_mode(target: str) -> int:
    """The mode of the file that replaces ``target``: that of ``target``
    without its set-user-ID, set-group-ID and sticky bits (a replaced
    program must not gain or keep privileges by a write), else that of
    any new file."""
    try:
        return os.stat(target).st_mode & 0o777
    except FileNotFoundError:
        umask = os.umask(0)
        os.umask(umask)
        return 0o666 & ~umask


def _host() -> str:
    """This machine's name as it goes into hidden names: letters, digits,
    '-' and '_' (others become '_'), never empty."""
    name = socket.gethostname() or "host"
    return "".join(c if c.isalnum() and c.isascii() or c in "-_" else "_" for c in name)


_hidden_numbers = itertools.count()


def _hidden_name(folder: str, target: str) -> str:
    """A new hidden name beside ``target``: ``.NAME.HOST.PID.N.part``, by
    this machine's name, this process's id and a number counting the
    hidden files this process made."""
    return os.path.join(folder, f".{os.path.basename(target)}.{_host()}.{os.getpid()}."
                                f"{next(_hidden_numbers)}.part")


def _process_exists(pid: int) -> bool:
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except OSError:  # another user's process, or no way to tell: it may exist
        return True
    return True


def stale_hidden_files(target: object) -> List[str]:
    """The hidden files beside ``target`` left by runs on this machine whose
    process no longer exists (ended by SIGKILL or a crash, say): those
    named ``.NAME.HOST.PID.N.part`` with this machine's name and the id of
    no running process."""
    path = os.fspath(target)  # type: ignore[arg-type]
    folder, base = folder_of(path), os.path.basename(path)
    prefix, suffix = f".{base}.{_host()}.", ".part"
    try:
        names = os.listdir(folder)
    except OSError:
        return []
    stale = []
    for entry in names:
        if not (entry.startswith(prefix) and entry.endswith(suffix)):
            continue
        pid, dot, number = entry[len(prefix):-len(suffix)].partition(".")
        if not (dot and pid.isdigit() and number.isdigit()):
            continue
        if int(pid) != os.getpid() and not _process_exists(int(pid)):
            stale.append(os.path.join(folder, entry))
    return stale


def remove_stale_hidden_files(target: str) -> None:
    for stale in stale_hidden_files(target):
        with contextlib.suppress(OSError):
            if stat.S_ISREG(os.lstat(stale).st_mode):
                os.unlink(stale)


def create_hidden(target: str) -> Tuple[int, str]:
    """A new empty hidden file beside ``target`` (after removing the stale
    ones of earlier runs), with the mode, owner and group that ``target``
    has where it exists; returns (descriptor, name)."""
    folder = folder_of(target)
    remove_stale_hidden_files(target)
    while True:
        temporary = _hidden_name(folder, target)
        try:
            handle = os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_EXCL |
                             getattr(os, "O_CLOEXEC", 0), 0o600)
            break
        except FileExistsError:
            continue
    try:
        _keep_owner(handle, target)
        os.chmod(temporary, new_file_mode(target))
    except BaseException:
        os.close(handle)
        with contextlib.suppress(OSError):
            os.unlink(temporary)
        raise
    return handle, temporary


def _keep_owner(handle: int, target: str) -> None:
    """Give the new file ``target``'s owner and group where the system
    allows (as root; the group for a member of it); else it stays this
    user's, as any file this user writes."""
    try:
        st = os.stat(target)
    except FileNotFoundError:
        return
    if not hasattr(os, "fchown") or (st.st_uid, st.st_gid) == (os.geteuid(), os.getegid()):
        return
    for owner in (st.st_uid, -1):
        try:
            os.fchown(handle, owner, st.st_gid)
            return
        except OSError:
            continue
