"""The checks of the analysis options, one set for the command line and
for the functions of the package, so that both refuse the same values.

`option_problem` says what is wrong with a value ("must be more than 0,
not -3"), or None; `check_option` raises ValueError naming the keyword
("max_ild_db must be more than 0, not -3"); `option_type` makes an
argparse type of the same check ("argument --max-ild-db: must be more
than 0, not -3").
"""

from __future__ import annotations

import argparse
import math
from typing import Callable, Dict, Optional, Tuple

#: The largest ILD range: beyond this a dB value is no longer a finite
#: single-precision number, which the analysis holds it as.
LARGEST_SINGLE = 3.4028234663852886e38
#: Threads of one run, at most.
MAX_JOBS = 4096
#: The longest hop (ms): about three years, longer than any recording.
MAX_HOP_MS = 1e11

# name: (lowest, lowest allowed itself, highest, highest allowed itself)
_RANGES: Dict[str, Tuple[float, bool, float, bool]] = {
    "max_itd_ms": (0.0, True, math.inf, False),
    "max_ild_db": (0.0, False, LARGEST_SINGLE, True),
    "tau_ic_ms": (0.0, True, math.inf, False),
    "tau_ild_ms": (0.0, True, math.inf, False),
    "tau_itd_ms": (0.0, True, math.inf, False),
    "tau_cycles": (0.0, False, math.inf, False),
    "hop": (0.0, False, MAX_HOP_MS, True),
    "hop_ms": (0.0, True, MAX_HOP_MS, True),
    "ic_threshold": (-1.0, True, 1.0, False),
    "min_coherent_ms": (0.0, True, math.inf, False),
    "warmup_time_constants": (0.0, True, math.inf, False),
    "low_hz": (0.0, False, math.inf, False),
    "high_hz": (0.0, False, math.inf, False),
    "bands_per_erb": (0.0, False, math.inf, False),
    "envelope_above_hz": (0.0, True, math.inf, False),
    "envelope_cutoff_hz": (0.0, False, math.inf, False),
    "seconds": (0.0, False, math.inf, False),
}


def _text(value: object) -> str:
    return value if isinstance(value, str) else repr(value)


def option_problem(name: str, value: object) -> Optional[str]:
    """What is wrong with ``value`` for the option ``name``, or None."""
    if isinstance(value, bool):
        return f"must be a number, not {value!r}"
    try:
        number = float(value)  # type: ignore[arg-type]
    except (TypeError, ValueError, OverflowError):
        return f"not a number: {_text(value)!r}" if isinstance(value, str) else \
            f"must be a number, not {value!r}"
    shown = value if isinstance(value, str) else f"{number:g}"
    if not math.isfinite(number):
        return f"must be a finite number, not {shown}"
    low, low_allowed, high, high_allowed = _RANGES[name]
    if number < low or (number == low and not low_allowed):
        return f"must be {f'{low:g} or more' if low_allowed else f'more than {low:g}'}, not {shown}"
    if number > high or (number == high and not high_allowed):
        return f"must be {f'at most {high:g}' if high_allowed else f'below {high:g}'}, not {shown}"
    return None


def check_option(name: str, value: object) -> float:
    """``value`` as a float; raises ValueError naming ``name`` unless it
    is in the option's range."""
    problem = option_problem(name, value)
    if problem is not None:
        raise ValueError(f"{name} {problem}")
    return float(value)  # type: ignore[arg-type]


def check_options(**values: object) -> None:
    """`check_option` for every keyword given (None is left alone)."""
    for name, value in values.items():
        if value is not None:
            check_option(name, value)


def option_type(name: str) -> Callable[[str], float]:
    """An argparse ``type`` that refuses what `check_option` refuses."""

    def parse(text: str) -> float:
        problem = option_problem(name, text)
        if problem is not None:
            raise argparse.ArgumentTypeError(problem)
        return float(text)

    parse.__name__ = name  # argparse names the type in some messages
    return parse


def check_jobs(jobs: object) -> Optional[int]:
    """``jobs`` (threads or processes) as an int, or None for the default;
    raises ValueError unless it is a whole number from 1 to `MAX_JOBS`."""
    if jobs is None:
        return None
    if isinstance(jobs, bool) or not isinstance(jobs, (int, float)) or \
            (isinstance(jobs, float) and not jobs.is_integer()):
        try:
            import numpy as np
            if isinstance(jobs, np.integer):
                return check_jobs(int(jobs))
        except ImportError:  # pragma: no cover
            pass
        raise ValueError(f"jobs must be a whole number, not {jobs!r}")
    if not 1 <= jobs <= MAX_JOBS:
        raise ValueError(f"jobs must be from 1 to {MAX_JOBS}, not {jobs!r}")
    return int(jobs)
