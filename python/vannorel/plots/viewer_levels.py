"""The decimated levels of the HTML viewer: maps and series of any
length reduced to a few thousand columns per level, so that a page for
hours of values stays small and fast.

Level 0 has at most `COARSEST` columns; each next level has `STEP` times
as many, up to the `finest` columns asked for, or every value when there
are fewer. A map's column is the mean of the values it covers (NaN
where they are all NaN), coded in one byte over a colour range; a
series' column is the least and the largest value it covers, so that no
extreme is lost at any zoom.
"""

from __future__ import annotations

import base64
from typing import Dict, List, Optional, Tuple

import numpy as np

#: Columns of the coarsest level.
COARSEST = 2048
#: Growth of the column count from one level to the next.
STEP = 4
#: Default columns of the finest level (a minute of 2 hours is about 270).
FINEST = 32768
#: The byte of a map cell with no value.
NO_VALUE = 255


def column_counts(values: int, finest: int = FINEST) -> List[int]:
    """The column count of every level for ``values`` values: COARSEST,
    STEP times more each, the last one ``finest`` or ``values`` (when
    fewer), never more columns than values."""
    if values < 1:
        return [0]
    if finest < 1:
        raise ValueError(f"the finest level needs 1 column or more, not {finest}")
    counts = []
    count = min(COARSEST, finest, values)
    while True:
        counts.append(count)
        if count >= min(finest, values):
            return counts
        count = min(count * STEP, finest, values)


def column_edges(values: int, columns: int) -> np.ndarray:
    """Where each of ``columns`` even columns over ``values`` values
    starts (and the last one ends): columns + 1 indices."""
    return (np.arange(columns + 1, dtype=np.int64) * values) // columns


def column_means(rows: np.ndarray, columns: int) -> np.ndarray:
    """The mean of every row over each of ``columns`` even columns,
    leaving out NaN (NaN where a column holds no number)."""
    rows = np.asarray(rows, np.float64)
    edges = column_edges(rows.shape[1], columns)
    finite = np.isfinite(rows)
    sums = np.add.reduceat(np.where(finite, rows, 0.0), edges[:-1], axis=1)
    counts = np.add.reduceat(finite.astype(np.int64), edges[:-1], axis=1)
    with np.errstate(invalid="ignore", divide="ignore"):
        return np.where(counts > 0, sums / np.maximum(counts, 1), np.nan)


def column_extremes(series: np.ndarray, columns: int) -> Tuple[np.ndarray, np.ndarray]:
    """The least and the largest value of each of ``columns`` even
    columns of ``series``, leaving out NaN (NaN where there is none)."""
    series = np.asarray(series, np.float32)
    edges = column_edges(series.size, columns)
    finite = np.isfinite(series)
    low = np.minimum.reduceat(np.where(finite, series, np.inf), edges[:-1])
    high = np.maximum.reduceat(np.where(finite, series, -np.inf), edges[:-1])
    empty = np.add.reduceat(finite.astype(np.int64), edges[:-1]) == 0
    low[empty] = np.nan
    high[empty] = np.nan
    return low, high


def column_times(time: np.ndarray, columns: int) -> np.ndarray:
    """The time of each column's middle: the mean of its first and last
    value's time."""
    edges = column_edges(time.size, columns)
    return (time[edges[:-1]] + time[edges[1:] - 1]) / 2.0


def code_bytes(values: np.ndarray, low: float, high: float) -> np.ndarray:
    """``values`` coded as bytes 0..254 over low..high (clipped), NaN as
    `NO_VALUE`."""
    scaled = (np.asarray(values, np.float64) - low) / (high - low) * 254.0
    coded = np.clip(np.round(np.nan_to_num(scaled, nan=0.0)), 0, 254).astype(np.uint8)
    coded[~np.isfinite(values)] = NO_VALUE
    return coded


def encoded(array: np.ndarray) -> str:
    return base64.b64encode(np.ascontiguousarray(array).tobytes()).decode("ascii")


def map_levels(rows: np.ndarray, time: np.ndarray, low: float, high: float,
               finest: int = FINEST) -> List[Dict[str, object]]:
    """Every level of one map [band, time]: its times (float64) and its
    coded cells, band after band (base64)."""
    levels = []
    for columns in column_counts(rows.shape[1], finest):
        if columns == 0:
            levels.append(dict(columns=0, time="", cells=""))
            continue
        means = rows if columns == rows.shape[1] else column_means(rows, columns)
        levels.append(dict(columns=columns, time=encoded(column_times(time, columns)),
                           cells=encoded(code_bytes(means, low, high))))
    return levels


def series_levels(series: np.ndarray, time: np.ndarray,
                  finest: int = FINEST) -> List[Dict[str, object]]:
    """Every level of one series: its times (float64), the least and the
    largest value of each column (float32, base64)."""
    levels = []
    for columns in column_counts(series.size, finest):
        if columns == 0:
            levels.append(dict(columns=0, time="", low="", high=""))
            continue
        low, high = column_extremes(series, columns)
        levels.append(dict(columns=columns, time=encoded(column_times(time, columns)),
                           low=encoded(low), high=encoded(high)))
    return levels


def colour_range(values: np.ndarray, limit: Optional[float] = None,
                 symmetric: bool = True) -> Tuple[float, float]:
    """The colour range of a map: +-``limit`` when given, else the
    largest magnitude (symmetric) or the least and largest value."""
    if limit is not None and limit > 0:
        return (-limit, limit) if symmetric else (0.0, limit)
    finite = np.asarray(values, np.float64)
    finite = finite[np.isfinite(finite)]
    if finite.size == 0:
        return (-1.0, 1.0)
    if symmetric:
        top = float(np.max(np.abs(finite))) or 1.0
        return (-top, top)
    low, high = float(finite.min()), float(finite.max())
    return (low, high) if high > low else (low - 0.5, low + 0.5)
