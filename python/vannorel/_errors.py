"""Exceptions raised by the vannorel package."""

from __future__ import annotations


class VannorelError(Exception):
    """Base class of every error this package raises on purpose."""


class FormatError(VannorelError, ValueError):
    """A raw sample or cue file whose length does not fit its format."""


class RecordingError(VannorelError, ValueError):
    """An audio recording that cannot be read or is not two-channel."""


class ProgramNotFoundError(VannorelError, FileNotFoundError):
    """The vannorel program could not be found."""


class ProgramError(VannorelError, RuntimeError):
    """The vannorel program reported a failure.

    ``message`` is the text the program printed (for example
    "Could not open input file!"), ``status`` its exit status (negative
    when a signal ended it).
    """

    def __init__(self, message: str, status: int) -> None:
        super().__init__(message)
        self.message = message
        self.status = status


class ExtensionNotFoundError(VannorelError, ImportError):
    """The compiled extension vannorel._core could not be found or loaded."""


class SuffixError(FormatError):
    """A file name whose suffix names no format it can be written or read
    as; the message names the file."""
