"""What IC the values have where too few pass the threshold: their median
and a threshold that keeps a tenth of them, from IC bins gathered past the
warm-up."""

from __future__ import annotations

import numpy as np

#: IC bins (each value within IC_BIN above its bin's lower edge) and the
#: share of values whose threshold the note names.
IC_BIN = 1e-4
IC_BINS = 20002
IC_HINT_SHARE = 0.1


def new_ic_counts(bands: int) -> np.ndarray:
    """Empty IC bins for ``bands`` series."""
    return np.zeros((bands, IC_BINS), np.int64)


def count_ic(counts: np.ndarray, ic: np.ndarray, skip: np.ndarray) -> None:
    """Adds ic[band, skip[band]:] (NaN in none) to ``counts``."""
    for band in range(counts.shape[0]):
        values = ic[band, skip[band]:]
        values = values[np.isfinite(values)].astype(np.float64)
        index = np.clip(np.floor((values + 1.0) / IC_BIN), 0, IC_BINS - 1).astype(np.intp)
        counts[band] += np.bincount(index, minlength=IC_BINS)


def ic_hint(counts: np.ndarray) -> str:
    """The median IC of one series' bins and a threshold that keeps at
    least IC_HINT_SHARE of its values, with the share it keeps ('' for no
    values)."""
    total = int(counts.sum())
    if total == 0:
        return ""
    lower = -1.0 + np.arange(IC_BINS) * IC_BIN
    cumulative = np.cumsum(counts)
    median = lower[np.searchsorted(cumulative, 0.5 * total)]
    bin_ = int(np.searchsorted(cumulative, (1.0 - IC_HINT_SHARE) * total))
    kept = 1.0 - (cumulative[bin_ - 1] if bin_ > 0 else 0) / total
    # Printed a little below the edge, so that every value of the bin passes.
    threshold = np.floor(lower[bin_] * 10000.0 - 1e-6) / 10000.0
    return (f"median IC {median:.4f}; IC > {threshold:.4f} keeps {kept:.1%} of the "
            "values (--ic-threshold)")
