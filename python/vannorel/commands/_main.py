"""python3 -m vannorel and the vannorel-py script: runs a command line and
reports any failure as one line with status 1."""

from __future__ import annotations

import argparse
import sys
from typing import List, Optional

from .._errors import SuffixError, VannorelError
from .._interrupt import Interrupted, catch_ending_signals
from ..files._safe_paths import OutputError, display_name
from ._parser import build_parser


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
    if subject and subject not in text and not isinstance(error, (OutputError, SuffixError)):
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
