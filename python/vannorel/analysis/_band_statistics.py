"""The band cue of the per-band analysis: which source each band takes
its cue from, its maps, and its statistics with their modes."""

from __future__ import annotations

from typing import Callable, Dict, List

import numpy as np

from .band_modes import (ENVELOPE_KERNEL_MS, ENVELOPE_SEPARATION_MS, ILD_KERNEL_DB,
                         ILD_SEPARATION_DB, ITD_KERNEL_LAGS, ITD_SEPARATION_LAGS, mode_arrays,
                         modes_on_axis)


def band_sources(cf: np.ndarray, cues: str, head_itd_ms: float, split_hz: float) -> List[str]:
    """The source of each band's cue: "fine", "envelope" or "both" (empty
    for "integer", whose bands keep the program's cues alone)."""
    if cues == "integer":
        return ["fine"] * cf.size
    if cues != "auto":
        return [cues] * cf.size
    period_ms = 1000.0 / cf
    return ["envelope" if f >= split_hz else "both" if p < 2 * head_itd_ms else "fine"
            for f, p in zip(cf, period_ms)]


def band_guides(cf: np.ndarray, sources: List[str], cues: str, head_itd_ms: float,
                split_hz: float) -> List[bool]:
    """Which bands have their fine structure's period aliases resolved by
    the cue of the band below: those below ``split_hz`` whose period is
    shorter than twice the head's largest ITD (the ambiguous ones), where
    both they and the band below have the fine structure. Above the split
    a head's interaural phase delay changes from band to band by as much as
    half a period (KEMAR: up to 0.19 ms at 4 to 8 kHz), so the band below
    would choose the wrong alias."""
    if cues == "integer":
        return [False] * cf.size
    fine = [s in ("fine", "both") for s in sources]
    return [bool(b > 0 and fine[b] and fine[b - 1] and f < split_hz
                 and 1000.0 / f < 2 * head_itd_ms)
            for b, f in enumerate(cf)]


def band_maps(series: Dict[str, np.ndarray], cues: str) -> Dict[str, np.ndarray]:
    """The maps of one band from the core's series: the program's cues for
    "integer", otherwise the band cue (its ITD NaN where ambiguous) and the
    extra maps."""
    if cues == "integer":
        return series
    ambiguous = series["ambiguous"]
    out = dict(ild=series["ild"], power=series["power"],
               itd=np.where(ambiguous == 0, series["cue_itd"], np.float32(np.nan)),
               ic=series["cue_ic"], itd_integer=series["itd"], ic_integer=series["ic"],
               ambiguous=ambiguous)
    for key in ("fine_itd", "fine_ic", "envelope_itd", "envelope_ic"):
        out[key] = series[key]
    return out


def cue_statistics(run, integer: Dict[str, np.ndarray], shown_bins: int,
                   band_summary: Callable[..., Dict[str, float]]) -> Dict[str, np.ndarray]:
    """The statistics of the band cue (run: the band run of
    vannorel.analysis.bands, integer: its statistics of the program's cues,
    kept as integer_*; shown_bins ILD bins shown; band_summary the medians
    of one band's histograms)."""
    ILD_SHOWN_BINS = shown_bins

    rows = [run.analysis.statistics(b) for b in range(run.cf.size)]
    per_lag = int(rows[0]["itd_bins_per_lag"])
    bins = rows[0]["cue_itd_counts"].size
    lags = (np.arange(bins) - (bins - 1) // 2) / per_lag
    itd_values = lags * 1000.0 / run.fs
    limit, width = rows[0]["ild_limit"], rows[0]["ild_bin_width"]
    fine = rows[0]["ild_counts"].size - 2
    ild_values = np.concatenate([[-limit], -limit + (np.arange(fine) + 0.5) * width, [limit]])
    summaries = [band_summary(r["cue_coherent"], r["cue_itd_counts"], itd_values,
                              r["cue_ild_counts"], ild_values, run.min_coherent) for r in rows]
    ild_hist = np.stack([r["cue_ild_counts"] for r in rows])
    shown = ild_hist[:, 1:-1].reshape(len(rows), ILD_SHOWN_BINS, -1).sum(axis=2)
    shown[:, 0] += ild_hist[:, 0]
    shown[:, -1] += ild_hist[:, -1]
    step_ms = 1000.0 / run.fs / per_lag
    enough = [r["cue_coherent"] >= run.min_coherent for r in rows]
    lag_ms = 1000.0 / run.fs
    envelope = np.asarray(run.params["band_cues"]).astype(str) == "envelope"
    itd_modes = [modes_on_axis(r["cue_itd_counts"], itd_values[0], step_ms,
                               kernel=ENVELOPE_KERNEL_MS if env else ITD_KERNEL_LAGS * lag_ms,
                               separation=(ENVELOPE_SEPARATION_MS if env
                                           else ITD_SEPARATION_LAGS * lag_ms)) if ok else []
                 for r, ok, env in zip(rows, enough, envelope)]
    ild_step = 2 * limit / ILD_SHOWN_BINS
    ild_modes = [modes_on_axis(h, -limit + ild_step / 2, ild_step, kernel=ILD_KERNEL_DB,
                               separation=ILD_SEPARATION_DB) if ok else []
                 for h, ok in zip(shown, enough)]
    stats: Dict[str, np.ndarray] = {f"integer_{k}": v for k, v in integer.items()}
    stats.update(
        values=integer["values"],
        coherent=np.array([r["cue_coherent"] for r in rows], np.int64),
        ambiguous=np.array([r["cue_ambiguous"] for r in rows], np.int64),
        itd_hist=np.stack([r["cue_itd_counts"] for r in rows]), ild_hist=shown,
        itd_values=itd_values.astype(np.float64),
        ild_edges=np.linspace(-limit, limit, ILD_SHOWN_BINS + 1))
    for key in summaries[0]:
        stats[key] = np.array([s[key] for s in summaries], np.float64)
    stats.update(mode_arrays(itd_modes, "itd"))
    stats.update(mode_arrays(ild_modes, "ild"))
    return stats


def integer_statistics(run, shown_bins: int,
                       band_summary: Callable[..., Dict[str, float]]) -> Dict[str, np.ndarray]:
    """The statistics of the program's cues per band, at whole lags (run,
    shown_bins and band_summary as for `cue_statistics`)."""
    D = run.maxitds
    lags = np.arange(-D, D + 1, dtype=np.int64).astype(np.float32) / np.float32(run.fs)
    itd_values = (lags.astype(np.float64) * 1000.0).astype(np.float32)  # as the program
    rows = [run.analysis.statistics(b) for b in range(run.cf.size)]
    limit, width = rows[0]["ild_limit"], rows[0]["ild_bin_width"]
    fine = rows[0]["ild_counts"].size - 2
    centres = -limit + (np.arange(fine) + 0.5) * width
    ild_values = np.concatenate([[-limit], centres, [limit]])
    summaries = [band_summary(r["coherent"], r["itd_counts"], itd_values,
                              r["ild_counts"], ild_values, run.min_coherent) for r in rows]
    ild_hist = np.stack([r["ild_counts"] for r in rows])
    shown = ild_hist[:, 1:-1].reshape(len(rows), shown_bins, -1).sum(axis=2)
    shown[:, 0] += ild_hist[:, 0]
    shown[:, -1] += ild_hist[:, -1]
    stats: Dict[str, np.ndarray] = dict(
        values=np.array([r["values"] for r in rows], np.int64),
        coherent=np.array([r["coherent"] for r in rows], np.int64),
        itd_hist=np.stack([r["itd_counts"] for r in rows]), ild_hist=shown,
        itd_values=itd_values, ild_edges=np.linspace(-limit, limit, shown_bins + 1))
    for key in summaries[0]:
        stats[key] = np.array([s[key] for s in summaries], np.float64)
    return stats
