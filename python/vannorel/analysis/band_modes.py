"""Modes of cue histograms, by the fixed rule of the C++ core
(``histogram_modes``): peaks of the histogram smoothed by a triangular
kernel, kept when apart and separated by a valley, each with its share of
the values; several modes of a fair share mean several sources."""

from __future__ import annotations

from typing import Dict, List

import numpy as np

from .extension import load_extension

#: Modes kept per histogram in the arrays of the statistics.
MAX_MODES = 4
#: A mode carries at least this share of the values.
MIN_MODE_SHARE = 0.15
#: The valley between two modes falls to at most this share of the lower peak.
VALLEY_RATIO = 0.5
#: ITD histograms: kernel half-width and least separation, in lags.
ITD_KERNEL_LAGS = 0.5
ITD_SEPARATION_LAGS = 2.0
#: Envelope ITDs spread wider (some 0.1 ms for one source): in bands whose
#: cue is the envelope, modes lie at least this far apart (ms), and the
#: kernel is this wide (ms).
ENVELOPE_SEPARATION_MS = 0.25
ENVELOPE_KERNEL_MS = 0.05
#: ILD histograms: the same in dB.
ILD_KERNEL_DB = 0.5
ILD_SEPARATION_DB = 2.0


def histogram_modes(counts: np.ndarray, *, half_width: int, min_separation: int,
                    valley_ratio: float = VALLEY_RATIO,
                    min_share: float = MIN_MODE_SHARE) -> List[Dict[str, float]]:
    """The modes of one histogram: dicts of ``centre`` and ``spread``
    (bins), ``weight`` (share of the counts) and ``peak`` (bin), in
    ascending order of bin; empty without counts."""
    return list(load_extension().histogram_modes(
        np.ascontiguousarray(counts, np.int64), int(half_width), int(min_separation),
        float(valley_ratio), float(min_share)))


def modes_on_axis(counts: np.ndarray, first: float, step: float, *, kernel: float,
                  separation: float) -> List[Dict[str, float]]:
    """Modes of a histogram whose bin i is centred on ``first + i step``,
    with centre and spread in the axis' unit; kernel and separation in it."""
    modes = histogram_modes(counts, half_width=max(1, int(round(kernel / step))),
                            min_separation=max(1, int(round(separation / step))))
    return [dict(centre=first + m["centre"] * step, weight=m["weight"],
                 spread=m["spread"] * step) for m in modes]


def mode_arrays(rows: List[List[Dict[str, float]]], prefix: str) -> Dict[str, np.ndarray]:
    """Per-row modes as arrays [row, MAX_MODES] (NaN-padded, heaviest
    first kept) named ``{prefix}_mode``, ``{prefix}_mode_weight``,
    ``{prefix}_mode_spread``, and ``{prefix}_modes`` [row], their count."""
    centre = np.full((len(rows), MAX_MODES), np.nan)
    weight = np.full_like(centre, np.nan)
    spread = np.full_like(centre, np.nan)
    for r, modes in enumerate(rows):
        heaviest = sorted(modes, key=lambda m: -m["weight"])[:MAX_MODES]
        for i, m in enumerate(sorted(heaviest, key=lambda m: m["centre"])):
            centre[r, i], weight[r, i], spread[r, i] = m["centre"], m["weight"], m["spread"]
    return {f"{prefix}_mode": centre, f"{prefix}_mode_weight": weight,
            f"{prefix}_mode_spread": spread,
            f"{prefix}_modes": np.array([len(m) for m in rows], np.int64)}


def several_sources_warning(label: str, modes: List[Dict[str, float]], unit: str) -> str:
    """The warning for a histogram of two or more modes ('' for fewer)."""
    if len(modes) < 2:
        return ""
    listed = ", ".join(f"{m['centre']:+.3f} {unit} ({100 * m['weight']:.0f} %)" for m in modes)
    return (f"warning: {label} has {len(modes)} modes ({listed}): the data holds several "
            "sources, and one median describes none of them")


def describe_band_modes(statistics: Dict[str, np.ndarray], band: int) -> str:
    """One band's modes of ITD and ILD, for the per-band summary."""
    def listed(prefix: str, unit: str, digits: int) -> str:
        centre = statistics[f"{prefix}_mode"][band]
        weight = statistics[f"{prefix}_mode_weight"][band]
        shown = [f"{c:+.{digits}f} ({100 * w:.0f} %)" for c, w in zip(centre, weight)
                 if np.isfinite(c)]
        return f"{prefix.upper()} {unit} " + ", ".join(shown)
    return "   modes: " + listed("itd", "ms", 3) + "; " + listed("ild", "dB", 1)


def with_modes(statistics, fs: object = None):
    """The `CueStatistics` of the selection with the modes of its ITD and
    ILD histograms filled in (none where there are too few coherent values
    for medians): ``itd_modes`` and ``ild_modes``, a list of mode dicts for
    one series, a list of them per band otherwise."""
    import dataclasses

    s = statistics
    single = np.ndim(s.itd_counts) == 1
    itd_counts = np.atleast_2d(s.itd_counts)
    ild_counts = np.atleast_2d(s.ild_counts)
    medians = np.atleast_1d(np.asarray(s.itd_median_ms, np.float64))
    itd_values = np.asarray(s.itd_values_ms, np.float64)
    ild_edges = np.asarray(s.ild_edges_db, np.float64)
    lag_ms = 1000.0 / float(fs) if fs else None
    itd_step = float(itd_values[1] - itd_values[0]) if itd_values.size > 1 else 1.0
    ild_step = float(ild_edges[1] - ild_edges[0])
    itd_modes, ild_modes = [], []
    for b in range(itd_counts.shape[0]):
        if not np.isfinite(medians[b]):
            itd_modes.append([])
            ild_modes.append([])
            continue
        # The ITD kernel spans at least one bin: at whole lags, of one lag.
        kernel = max(itd_step, ITD_KERNEL_LAGS * lag_ms) if lag_ms else itd_step
        separation = ITD_SEPARATION_LAGS * (lag_ms or itd_step)
        itd_modes.append(modes_on_axis(itd_counts[b], float(itd_values[0]), itd_step,
                                       kernel=kernel, separation=separation))
        ild_modes.append(modes_on_axis(ild_counts[b], float(ild_edges[0]) + ild_step / 2,
                                       ild_step, kernel=ILD_KERNEL_DB,
                                       separation=ILD_SEPARATION_DB))
    return dataclasses.replace(s, itd_modes=itd_modes[0] if single else itd_modes,
                               ild_modes=ild_modes[0] if single else ild_modes)
