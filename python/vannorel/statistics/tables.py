"""Statistics for people: one line that says what they hold, and a pandas
table of them."""

from __future__ import annotations

import math

import numpy as np

#: The columns of `frame`, in order.
COLUMNS = ("frames", "warmup_frames", "coherent_frames", "coherent_fraction", "itd_median_ms",
           "itd_iqr_ms", "ild_median_db", "ild_iqr_db", "note")


def _shown(value: object, unit: str) -> str:
    number = float(value)  # type: ignore[arg-type]
    return "n/a" if math.isnan(number) else f"{number:+.4g} {unit}"


def describe(statistics) -> str:
    """One line for a `CueStatistics`: counts, rule, medians."""
    s = statistics
    frames = np.asarray(s.frames)
    if frames.ndim:
        return (f"CueStatistics({frames.size} bands, {int(frames.sum()):,} values; "
                f"{s.rule.describe()})")
    fraction = float(s.coherent_fraction)
    share = "n/a" if math.isnan(fraction) else f"{fraction:.1%}"
    return (f"CueStatistics({int(s.frames):,} values, {int(s.coherent_frames):,} coherent "
            f"({share}; {s.rule.describe()}), ITD median {_shown(s.itd_median_ms, 'ms')} "
            f"(IQR {float(s.itd_iqr_ms):.4g}), ILD median {_shown(s.ild_median_db, 'dB')} "
            f"(IQR {float(s.ild_iqr_db):.4g}))")


def frame(statistics):
    """A `CueStatistics` as a ``pandas.DataFrame`` (see `COLUMNS`)."""
    import pandas

    columns = {name: np.atleast_1d(np.asarray(getattr(statistics, name))) for name in COLUMNS}
    size = max(column.size for column in columns.values())
    table = pandas.DataFrame({name: np.broadcast_to(column, (size,))
                              for name, column in columns.items()})
    table.attrs["selection"] = statistics.rule.describe()
    return table
