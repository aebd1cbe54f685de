"""Where the sources of a binaural recording are: its per-band cues
compared with a measured head's table, pooled over time into a
histogram over the full circle of azimuth whose peaks are the sources
(the steps are described in `vannorel.heads._localization_method`).

    found = vannorel.localize_file("scene.wav", head="kemar.sofa")
    found.sources["azimuth_deg"], found.sources["weight"]   # strongest first
"""

from __future__ import annotations

import math
import os
from dataclasses import dataclass, field
from pathlib import Path
from typing import Callable, Dict, List, Optional

import numpy as np

from .._errors import RecordingError
from ..files.formats import PathLike, atomic_write
from ..statistics.selection import WARMUP_TIME_CONSTANTS
from ._localization_method import (
    COHERENT_SHARE, HOP_MS, IC_THRESHOLD, MAX_SOURCES, MIN_SEPARATION_DEG, MIN_WEIGHT, RISING,
    RULE, RULES, SILENT_POWER, azimuth_histogram, band_values, circular_distance,
    circular_mean_and_spread, coherent_mask, histogram_peaks, moment_likelihoods,
    refined_azimuths,
)
from .localization_table import analysis_options, head_cues, horizontal_table

#: The columns of the sources, in the order of the CSV.
SOURCE_COLUMNS = ("azimuth_deg", "weight", "moments", "spread_deg", "itd_ms", "ild_db")


@dataclass
class Localization:
    """What `localize` found. ``sources`` holds columns, one row per
    source, strongest first: ``azimuth_deg``, ``weight`` (its share of
    the histogram), ``moments``, ``spread_deg`` (circular standard
    deviation of its moments' azimuths), ``itd_ms`` (median of its
    moments' fine-structure ITDs below `ENVELOPE_ABOVE_HZ`) and
    ``ild_db`` (median of its moments' ILDs). The map: ``time`` [moment]
    (s), ``azimuth_deg`` (NaN where a moment had no kept value),
    ``weight``, ``source`` (row of its source, -1 none); ``bins_deg``
    with ``histogram`` and ``smoothed``. ``message`` says why no source
    was given; ``notes`` what else to know."""

    sources: Dict[str, np.ndarray]
    time: np.ndarray
    azimuth_deg: np.ndarray
    weight: np.ndarray
    source: np.ndarray
    bins_deg: np.ndarray
    histogram: np.ndarray
    smoothed: np.ndarray
    message: Optional[str] = None
    notes: List[str] = field(default_factory=list)
    params: Dict[str, object] = field(default_factory=dict)

    def arrays(self) -> Dict[str, np.ndarray]:
        """The map, the histogram, the sources and the parameters under
        flat names, as saved."""
        out = dict(time=self.time, azimuth_deg=self.azimuth_deg, weight=self.weight,
                   source=self.source, bins_deg=self.bins_deg, histogram=self.histogram,
                   smoothed=self.smoothed)
        out.update({f"source_{k}": v for k, v in self.sources.items()})
        out.update({f"param_{k}": np.asarray(v) for k, v in self.params.items()})
        out["message"] = np.asarray(self.message or "")
        return out


    def save_map(self, path: PathLike) -> None:
        """Writes the map as ``.npz`` or MATLAB ``.mat`` (by the suffix),
        replacing the file only once it is complete."""
        suffix = Path(path).suffix.lower()
        arrays = self.arrays()
        if suffix == ".npz":
            atomic_write(path, lambda stream: np.savez(stream, **arrays))
        elif suffix == ".mat":
            from scipy.io import savemat

            atomic_write(path, lambda stream: savemat(stream, arrays, do_compression=False,
                                                      oned_as="column"))
        else:
            raise ValueError(f"{path}: the map is written as .npz or .mat, not {suffix!r}")


def _checked_options(rule: str, coherent_share: float, ic_threshold: float, max_sources: int,
                     min_weight: float, min_separation_deg: float) -> None:
    if rule not in RULES:
        raise ValueError(f"the rule must be one of {', '.join(RULES)}, not {rule!r}")
    if not 0 < coherent_share <= 1:
        raise ValueError(f"the coherent share must lie in (0, 1], not {coherent_share}")
    if not math.isfinite(ic_threshold):
        raise ValueError(f"the IC threshold must be a number, not {ic_threshold}")
    if int(max_sources) != max_sources or max_sources < 1:
        raise ValueError(f"the number of sources must be 1 or more, not {max_sources}")
    if not 0 <= min_weight <= 1:
        raise ValueError(f"the minimum weight must lie in [0, 1], not {min_weight}")
    if not 0 < min_separation_deg <= 180:
        raise ValueError(f"the minimum separation must lie in (0, 180] degrees, "
                         f"not {min_separation_deg}")


def _empty_sources() -> Dict[str, np.ndarray]:
    return {name: np.zeros(0, np.int64 if name == "moments" else np.float64)
            for name in SOURCE_COLUMNS}


def _nothing(time: np.ndarray, message: str, params: Dict[str, object],
             azimuth: Optional[np.ndarray] = None,
             weight: Optional[np.ndarray] = None) -> Localization:
    """A result without sources, saying why."""
    azimuth = np.full(time.size, np.nan) if azimuth is None else azimuth
    weight = np.zeros(time.size) if weight is None else weight
    bins, histogram, smoothed = azimuth_histogram(azimuth[np.isfinite(azimuth)],
                                                  weight[np.isfinite(azimuth)])
    return Localization(_empty_sources(), time, azimuth, weight, np.full(time.size, -1),
                        bins, histogram, smoothed, message=message, params=params)


#: The options of the per-band analysis a table was made with (kept under
#: this name for the benchmarks).
_analysis_options = analysis_options


def _source_rows(peaks: List[int], bins: np.ndarray, azimuth: np.ndarray,
                 weight: np.ndarray, values, keep: np.ndarray, cf: np.ndarray,
                 separation: float, max_itd_ms: float):
    """The sources' columns (strongest first) and each moment's source."""
    finite = np.isfinite(azimuth)
    distance = np.stack([np.where(finite, circular_distance(azimuth, bins[p]), np.inf)
                         for p in peaks])
    nearest = np.argmin(distance, axis=0)
    owner = np.where(distance[nearest, np.arange(azimuth.size)] <= 0.5 * separation,
                     nearest, -1)
    total = weight[finite].sum()
    unambiguous = cf <= 1000.0 / (2.0 * max_itd_ms)
    rows = []
    for s in range(len(peaks)):
        mine = owner == s
        centre, spread = circular_mean_and_spread(azimuth[mine], weight[mine])
        kept = keep & mine[None, :]
        itd = values["fine_itd"][unambiguous[:, None] & kept].astype(np.float64)
        itd = itd[np.isfinite(itd)]
        ild = values["ild"][kept].astype(np.float64)
        rows.append(dict(azimuth_deg=centre, weight=float(weight[mine].sum() / total),
                         moments=int(mine.sum()), spread_deg=spread,
                         itd_ms=float(np.median(itd)) if itd.size else math.nan,
                         ild_db=float(np.median(ild)) if ild.size else math.nan))
    order = sorted(range(len(rows)), key=lambda r: (-rows[r]["weight"], r))
    renumber = np.full(len(rows) + 1, -1)
    renumber[order] = np.arange(len(rows))
    columns = {name: np.array([rows[r][name] for r in order]) for name in SOURCE_COLUMNS}
    return columns, np.where(owner >= 0, renumber[owner], -1)


def localize_bands(bands, table, *, rule: str = RULE, coherent_share: float = COHERENT_SHARE,
                   ic_threshold: float = IC_THRESHOLD, rising: bool = RISING,
                   max_sources: int = MAX_SOURCES, min_weight: float = MIN_WEIGHT,
                   min_separation_deg: float = MIN_SEPARATION_DEG,
                   name: str = "the recording") -> Localization:
    """The sources in a per-band analysis ``bands`` (as `analyze_bands`
    gives it, with the table's analysis options) against a head's
    ``table`` (see `localize` for the options)."""
    _checked_options(rule, coherent_share, ic_threshold, max_sources, min_weight,
                     min_separation_deg)
    options = _analysis_options(table)
    ordered = horizontal_table(table)
    params: Dict[str, object] = dict(
        rule=rule, coherent_share=coherent_share, ic_threshold=ic_threshold,
        rising=int(bool(rising)), max_sources=int(max_sources), min_weight=min_weight,
        min_separation_deg=min_separation_deg, fs=int(bands.fs),
        hop_ms=float(np.asarray(bands.params.get("hop_ms", math.nan))),
        head_file=str(getattr(table, "head_file", "")))
    cf = np.asarray(table.cf_hz, np.float64)
    if cf.shape != np.shape(bands.cf) or not np.allclose(cf, bands.cf, rtol=1e-9):
        raise ValueError(f"{params['head_file']}: the table's bands differ from the analysis'")
    time = np.asarray(bands.time, np.float64)
    warmup_s = WARMUP_TIME_CONSTANTS * max(options["tau_ic_ms"], options["tau_ild_ms"],
                                           options["tau_itd_ms"]) / 1000.0
    past = time >= warmup_s
    values = band_values(bands)
    if not past.any():
        return _nothing(time, f"{name}: shorter than the warm-up of {1000 * warmup_s:g} ms "
                              "(the smoothers start empty): no cue value to localise", params)
    signal = past[None, :] & (values["power"] > SILENT_POWER)
    if not signal.any():
        return _nothing(time, f"{name}: silent: no source to localise", params)
    if _channels_equal(values, signal):
        return _nothing(time, f"{name}: the two channels are equal (ITD 0 and ILD 0 in every "
                              "band), which fits the front and the back alike: ambiguous, "
                              "no source given", params)
    keep = coherent_mask(values["ic"], values["power"], past, rule=rule,
                         coherent_share=coherent_share, ic_threshold=ic_threshold,
                         rising=bool(rising))
    if not keep.any():
        median_ic = float(np.nanmedian(values["ic"][signal]))
        return _nothing(time, f"{name}: no coherent value (median IC {median_ic:.3f}, rule "
                              f"{_rule_words(rule, coherent_share, ic_threshold, rising)}): "
                              "no source to localise", params)
    scores = moment_likelihoods(values, keep, ordered)
    active = keep.any(axis=0)
    azimuth = np.full(time.size, np.nan)
    azimuth[active] = refined_azimuths(scores, ordered.azimuth_deg)
    weight = np.sum(np.where(keep, values["ic"], 0.0), axis=0)
    bins, histogram, smoothed = azimuth_histogram(azimuth[active], weight[active])
    peaks = histogram_peaks(bins, histogram, smoothed, max_sources=int(max_sources),
                            min_weight=min_weight, min_separation_deg=min_separation_deg)
    if not peaks:
        return _nothing(time, f"{name}: no direction holds {100 * min_weight:g} % of the "
                              "coherent values: no source given", params, azimuth, weight)
    sources, owner = _source_rows(peaks, bins, azimuth, weight, values, keep, cf,
                                  min_separation_deg, float(options["max_itd_ms"]))
    return Localization(sources, time, azimuth, weight, owner, bins, histogram, smoothed,
                        params=params)


def _channels_equal(values, signal: np.ndarray) -> bool:
    """Whether every value with a signal has ITD 0 (where it has one) and ILD 0."""
    for name, tolerance in (("fine_itd", 1e-9), ("envelope_itd", 1e-9), ("ild", 1e-6)):
        if values[name] is not None and (np.abs(values[name][signal]) > tolerance).any():
            return False  # NaN (no ITD in that band or moment) compares as not above
    return True


def _rule_words(rule: str, share: float, threshold: float, rising: bool) -> str:
    words = (f"the most coherent {100 * share:g} % per band" if rule == "relative"
             else f"IC > {threshold:g}")
    return words + (" and rising" if rising else "")


def localize(left: np.ndarray, right: np.ndarray, fs: int, *, head: object,
             rule: str = RULE, coherent_share: float = COHERENT_SHARE,
             ic_threshold: float = IC_THRESHOLD, rising: bool = RISING,
             max_sources: int = MAX_SOURCES, min_weight: float = MIN_WEIGHT,
             min_separation_deg: float = MIN_SEPARATION_DEG, hop_ms: float = HOP_MS,
             jobs: Optional[int] = None) -> Localization:
    """The sources of a binaural signal, over the full circle.

    Parameters
    ----------
    left, right : array_like
        The two channels, one-dimensional, of equal length.
    fs : int
        Sampling rate in Hz.
    head : str, path, HrirSet or table
        The head heard through: a SOFA file (its table, as
        `make_head_table` makes it at ``fs``, is made once per process),
        its `HrirSet`, or a head's table (a `HeadBandTable`, or its
        ``.npz`` file as ``hrtf --table`` writes it: the same table).
    rule : {"relative", "fixed"}
        Which values count: per band the most coherent ``coherent_share``,
        or those with IC above ``ic_threshold``.
    rising : bool
        Also require IC above the band's value one hop before (onsets).
    max_sources, min_weight, min_separation_deg
        The peak rule: at most this many sources, each with this share of
        the weight within half the separation, this far apart.
    hop_ms : float
        One moment every ``hop_ms``.
    jobs : int, optional
        Threads of the per-band analysis.

    Returns
    -------
    Localization
        The sources (strongest first), the map of azimuth over time and
        the histogram; ``message`` says why no source was given.
    """
    from ..analysis.bands import analyze_bands

    left, right = np.asarray(left), np.asarray(right)
    if left.ndim != 1 or left.shape != right.shape:
        raise RecordingError("left and right must be one-dimensional and of equal length")
    _checked_options(rule, coherent_share, ic_threshold, max_sources, min_weight,
                     min_separation_deg)
    table = head_cues(head, int(fs), jobs=jobs)
    bands = analyze_bands(left, right, fs, hop_ms=hop_ms, jobs=jobs, **_analysis_options(table))
    return localize_bands(bands, table, rule=rule, coherent_share=coherent_share,
                          ic_threshold=ic_threshold, rising=rising, max_sources=max_sources,
                          min_weight=min_weight, min_separation_deg=min_separation_deg,
                          name="the signal")


def localize_file(path: PathLike, *, head: object, rule: str = RULE,
                  coherent_share: float = COHERENT_SHARE, ic_threshold: float = IC_THRESHOLD,
                  rising: bool = RISING, max_sources: int = MAX_SOURCES,
                  min_weight: float = MIN_WEIGHT, min_separation_deg: float = MIN_SEPARATION_DEG,
                  hop_ms: float = HOP_MS, jobs: Optional[int] = None,
                  progress: Optional[Callable[[int, int], object]] = None) -> Localization:
    """The sources of a two-channel recording in any format libsndfile
    reads, analysed in blocks.

    Parameters
    ----------
    path : str or path
        The recording.
    head, rule, coherent_share, ic_threshold, rising, max_sources, min_weight, \
min_separation_deg, hop_ms, jobs
        As for `localize`.
    progress : callable, optional
        Called as ``progress(done, total)`` with the frames analysed so
        far and the recording's frames, after each block.

    Returns
    -------
    Localization
        As `localize` returns it.
    """
    import soundfile

    from ..analysis.bands import analyze_bands_file

    name = os.fspath(path)
    try:
        fs = int(soundfile.info(name).samplerate)
    except Exception as error:
        raise RecordingError(f"{name}: cannot read the recording ({error})") from None
    _checked_options(rule, coherent_share, ic_threshold, max_sources, min_weight,
                     min_separation_deg)
    table = head_cues(head, fs, jobs=jobs)
    bands = analyze_bands_file(name, hop_ms=hop_ms, jobs=jobs, progress=progress,
                               **_analysis_options(table))
    return localize_bands(bands, table, rule=rule, coherent_share=coherent_share,
                          ic_threshold=ic_threshold, rising=rising, max_sources=max_sources,
                          min_weight=min_weight, min_separation_deg=min_separation_deg,
                          name=name)
