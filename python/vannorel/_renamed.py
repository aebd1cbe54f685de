"""Names that changed: the old ones still work, and warn once per process.

The package spells its names the American way (``analyze``,
``summarize_recording``, ``center_frequencies``) and carries the unit in
every name of a time (``hop_ms``). An old name goes on working as an
alias, with a `FutureWarning` the first time it is used.
"""

from __future__ import annotations

import functools
import warnings
from typing import Callable, Optional, Set, TypeVar

#: The old names already warned about in this process.
warned: Set[str] = set()

T = TypeVar("T")


def warn_renamed(old: str, new: str, *, stacklevel: int = 3) -> None:
    """Warn, once per process, that ``old`` is now called ``new``."""
    if old in warned:
        return
    warned.add(old)
    warnings.warn(f"{old} is renamed {new}; the old name will go in a later release",
                  FutureWarning, stacklevel=stacklevel)


def renamed_function(function: Callable[..., T], old: str) -> Callable[..., T]:
    """``function`` under its ``old`` name: the same, warning once."""

    @functools.wraps(function)
    def alias(*arguments: object, **keywords: object) -> T:
        warn_renamed(f"{old}()", f"{function.__name__}()")
        return function(*arguments, **keywords)

    alias.__name__ = alias.__qualname__ = old
    alias.__doc__ = (f"Old name of `{function.__name__}` (warns once): use that instead.")
    return alias


def renamed_keyword(old_value: Optional[T], new_value: Optional[T], old: str,
                    new: str, *, function: str) -> Optional[T]:
    """The value of keyword ``new``, or that of its old name ``old``
    (warning once); both at once is a TypeError."""
    if old_value is None:
        return new_value
    if new_value is not None:
        raise TypeError(f"{function}() got both {new} and its old name {old}: give {new} only")
    warn_renamed(f"{function}({old}=...)", f"{function}({new}=...)", stacklevel=4)
    return old_value
