"""Ending a run cleanly on SIGINT, SIGTERM and SIGHUP.

`catch_ending_signals` turns the first of these signals into the
exception `Interrupted`. It unwinds the run like any error: temporary
files and folders are removed by the code that made them, a program
child is killed by `subprocess.run`, and batch workers are ended by their
scheduler. Further signals are then ignored, so that the cleanup runs to
its end. The command line reports one line and exits with status
128 + the signal's number (130 for Ctrl-C, 143 for SIGTERM), as a shell
reports a command that a signal ended.

`end_with_parent` asks Linux to signal a child process when the process
that started it dies, even by SIGKILL, so that no worker or program run
outlives its parent.
"""

from __future__ import annotations

import ctypes
import ctypes.util
import os
import signal
import sys
from typing import Optional

#: The signals that end a run.
ENDING_SIGNALS = tuple(
    getattr(signal, name) for name in ("SIGINT", "SIGTERM", "SIGHUP") if hasattr(signal, name)
)

_PR_SET_PDEATHSIG = 1


class Interrupted(BaseException):
    """A run ended by the signal ``signum``. A BaseException, so that the
    handlers that keep one failing file from stopping a batch let it
    through."""

    def __init__(self, signum: int) -> None:
        super().__init__(signum)
        self.signum = signum

    @property
    def name(self) -> str:
        return signal.Signals(self.signum).name

    @property
    def status(self) -> int:
        """The exit status that reports it: 128 + the signal's number."""
        return 128 + self.signum


def _let_cleanup_run(signum: int, frame: object) -> None:
    """Handles the signals after the first. (Setting SIG_IGN instead would
    make a signal that had already arrived raise OSError.)"""


def _raise_interrupted(signum: int, frame: object) -> None:
    for number in ENDING_SIGNALS:
        signal.signal(number, _let_cleanup_run)
    raise Interrupted(signum)


def catch_ending_signals() -> None:
    """Raise `Interrupted` on the first ending signal (see the module's
    notes). A signal that this process was started ignoring (as a
    shell's background job ignores SIGINT) stays ignored."""
    for number in ENDING_SIGNALS:
        if signal.getsignal(number) is not signal.SIG_IGN:
            signal.signal(number, _raise_interrupted)


def _libc() -> Optional[ctypes.CDLL]:
    if not sys.platform.startswith("linux"):
        return None
    try:
        return ctypes.CDLL(ctypes.util.find_library("c") or "libc.so.6", use_errno=True)
    except OSError:
        return None


_LIBC = _libc()


def end_with_parent(signum: int = signal.SIGKILL if hasattr(signal, "SIGKILL") else 9,
                    parent: Optional[int] = None) -> None:
    """In a child process: be sent ``signum`` when the parent dies (Linux;
    elsewhere nothing). ``parent`` is the pid the child was started by;
    if that process is already gone, the child exits at once."""
    if _LIBC is None:
        return
    _LIBC.prctl(_PR_SET_PDEATHSIG, int(signum), 0, 0, 0)
    if parent is not None and os.getppid() != parent:
        os._exit(128 + int(signum))


def kill_with_parent() -> None:
    """`subprocess` ``preexec_fn``: the program run dies with the process
    that started it."""
    end_with_parent(signal.SIGKILL)
