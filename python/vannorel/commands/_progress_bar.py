"""A progress bar on standard error while a command works, when standard
error is a terminal (nothing otherwise: a log or a pipe gets no bar)."""

from __future__ import annotations

import contextlib
import os
import sys
from typing import Callable, Iterator, Optional

import soundfile

#: Recordings shorter than this many seconds go by without a bar.
LONG_RECORDING_S = 60.0

Progress = Callable[[int, int], None]


def recording_seconds(path: object) -> float:
    """The length of a recording in seconds, 0 where it cannot be read
    (the analysis then names the problem)."""
    try:
        info = soundfile.info(os.fsencode(os.fspath(path)))  # type: ignore[arg-type]
        return float(info.frames) / float(info.samplerate)
    except Exception:
        return 0.0


@contextlib.contextmanager
def terminal_bar(what: str, unit: str, shown: bool = True) -> Iterator[Optional[Progress]]:
    """A callback ``progress(done, total)`` that draws a bar labelled
    ``what`` counting ``unit`` on standard error, or None when standard
    error is not a terminal, tqdm is missing, or not ``shown``. The bar
    goes when the block ends."""
    if not shown or not sys.stderr.isatty():
        yield None
        return
    try:
        from tqdm import tqdm
    except ImportError:
        yield None
        return
    bar = None

    def advance(done: int, total: int) -> None:
        nonlocal bar
        if bar is None:
            bar = tqdm(total=total, desc=what, unit=f" {unit}", unit_scale=unit == "frames",
                       file=sys.stderr, leave=False, dynamic_ncols=True)
        bar.update(done - bar.n)
        if done >= total:
            bar.refresh()  # the end is shown, however soon it came

    try:
        yield advance
    finally:
        if bar is not None:
            bar.close()
