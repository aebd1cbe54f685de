"""Per-band binaural cues: a gammatone filterbank on the ERB-number scale,
every band analysed by the program's own cue analysis in parallel threads
(the C++ extension vannorel._bands), maps of time x band and per-band
statistics over every sample.

    import vannorel
    maps = vannorel.analyze_bands_file("scene.wav")   # maps.cf, maps.time, maps.itd[band, time]

Band b's cue values are those of the command-line program run on that
band's signal (rounded to single precision), bit for bit; the maps keep
every ``hop``-th of them, and the statistics count all of them.
"""

from __future__ import annotations

import math
import os
from dataclasses import dataclass, field
from pathlib import Path
from typing import Dict, Optional, Sequence

import numpy as np

from .._errors import RecordingError
from .extension import load_extension
from ..files.formats import PathLike, atomic_write
from .._option_checks import check_jobs, check_options
from ..files._safe_paths import write_npz
from ..statistics.selection import WARMUP_TIME_CONSTANTS
from ._band_limits import refuse_too_many_bands
from .parameters import lag_range, smoothing_constant
from ._band_statistics import (band_maps, band_sources, cue_statistics,
                               integer_statistics)

#: Defaults of the filterbank and of the per-band analysis.
LOW_HZ, HIGH_HZ, BANDS_PER_ERB = 80.0, 8000.0, 1.0
HOP_MS = 10.0
#: Head shadow reaches some 30 dB at high frequencies: a wider clip than
#: the broadband analysis.
MAX_ILD_DB = 40.0
ENVELOPE_CUTOFF_HZ = 1000.0
# The selection follows the broadband one (vannorel.statistics.selection): a value
# counts when IC exceeds the threshold (and, with ``rising``, the IC of the
# value before it), past the warm-up; no medians from too few values.
# The statistics skip WARMUP_TIME_CONSTANTS of a band's longest time
# constant, as the broadband selection does: the smoothers start empty, and
# IC is near 1 only because of that.
#: Medians and IQRs need coherent values spanning at least this long.
MIN_COHERENT_MS = 50.0
#: ILD statistics: even bins over the open clip range (0.001 dB at +-40
#: dB), the values exactly at the clip in bins of their own; the picture
#: shows them merged into ILD_SHOWN_BINS.
ILD_FINE_BINS = 80_000
ILD_SHOWN_BINS = 320
#: Through KEMAR, the band cue of a clean source passes it (0.85 in envelope
#: bands) in 96.6 % of the cells of 31 bands and 72 directions, the
#: whole-lag cues in 76.8 % (docs/band-cues.md).
IC_THRESHOLD = 0.98

ENVELOPE_MODES = ("none", "all", "above")
#: Where a band's cue comes from: "auto" (fine structure below CUE_SPLIT_HZ,
#: with the envelope beside it where the band's period is shorter than twice
#: the head's largest ITD; the Hilbert envelope from CUE_SPLIT_HZ up), one
#: source for every band, or "integer": the program's cues at whole lags.
CUE_MODES = ("auto", "fine", "envelope", "both", "integer")
CUE_SPLIT_HZ = 1500.0
#: The IC threshold of bands whose cue is the envelope (without its mean):
#: a clean source through a measured head gives 0.88 to 0.99 in most of them.
ENVELOPE_IC_THRESHOLD = 0.85
#: The largest ITD of a human head, ms: ITDs beyond it are marked.
HEAD_ITD_MS = 0.9
#: The band cue's ITD histograms have this many bins per lag.
ITD_BINS_PER_LAG = 32
#: Maps of the band cue besides ild, itd, ic and power (BandCues.extra).
EXTRA_MAPS = ("itd_integer", "ic_integer", "fine_itd", "fine_ic", "envelope_itd",
              "envelope_ic", "ambiguous")

#: Blocks of this many samples per channel go from a file to the analysis.
FILE_BLOCK = 1 << 18


def _extension():
    """The extension vannorel._core (see `load_extension`)."""
    return load_extension()


def centre_frequencies(low_hz: float = LOW_HZ, high_hz: float = HIGH_HZ,
                       bands_per_erb: float = BANDS_PER_ERB) -> np.ndarray:
    """Centre frequencies in Hz from ``low_hz`` up to ``high_hz`` in steps
    of 1/``bands_per_erb`` on the ERB-number scale."""
    cf = _extension().erb_spaced_frequencies(float(low_hz), float(high_hz), float(bands_per_erb))
    if not cf:
        raise ValueError(f"no bands from {low_hz} Hz to {high_hz} Hz at {bands_per_erb} per ERB "
                         "(need 0 < low <= high and a positive density)")
    return np.asarray(cf, dtype=np.float64)


def band_storage_bytes(bands: int, maxitds: int) -> int:
    """The memory the analysis of ``bands`` bands holds besides its maps:
    each band's ILD and ITD counts (in the extension and again in the
    statistics handed out) and its stream's lag state."""
    counts = 3 * 8 * (ILD_FINE_BINS + 2) + 3 * 8 * (2 * maxitds + 1)
    return bands * (counts + 64 * (2 * maxitds + 1) + 65536)


def available_cpus() -> int:
    """The CPUs this process may run on."""
    return int(_extension().available_cpus())


def quantiles_of_counts(values: np.ndarray, counts: np.ndarray,
                        qs: Sequence[float] = (0.25, 0.5, 0.75)) -> np.ndarray:
    """Quantiles as numpy's default (linear between ranks) gives them, of
    the data in which ``values[i]`` (ascending) occurs ``counts[i]`` times;
    NaN when there is none."""
    cumulative = np.cumsum(counts)
    n = int(cumulative[-1]) if cumulative.size else 0
    if n == 0:
        return np.full(len(qs), np.nan)
    position = np.asarray(qs, dtype=np.float64) * (n - 1)
    below = np.floor(position)
    low = values[np.searchsorted(cumulative, below, side="right")].astype(np.float64)
    high = values[np.searchsorted(cumulative, np.minimum(below + 1, n - 1),
                                  side="right")].astype(np.float64)
    t = position - below
    return np.where(t >= 0.5, high - (high - low) * (1 - t), low + (high - low) * t)


def band_summary(coherent: int, itd_counts: np.ndarray, itd_values: np.ndarray,
                 ild_counts: np.ndarray, ild_values: np.ndarray,
                 min_coherent: int) -> Dict[str, float]:
    """Median and interquartile range of one band's coherent ITDs (exact:
    they take one value per lag) and ILDs (from the fine bins: within half
    a bin); NaN when fewer than ``min_coherent`` values were coherent."""
    if coherent < max(1, min_coherent) or itd_counts.sum() == 0 or ild_counts.sum() == 0:
        return dict(itd_median_ms=math.nan, itd_iqr_ms=math.nan,
                    ild_median_db=math.nan, ild_iqr_db=math.nan)
    itd = quantiles_of_counts(itd_values, itd_counts)
    ild = quantiles_of_counts(ild_values, ild_counts)
    return dict(itd_median_ms=float(itd[1]), itd_iqr_ms=float(itd[2] - itd[0]),
                ild_median_db=float(ild[1]), ild_iqr_db=float(ild[2] - ild[0]))


@dataclass
class BandCues:
    """Per-band cue maps of one recording. ``ild``, ``itd``, ``ic`` and
    ``power`` are float32 arrays [band, time]; value [b, j] belongs to
    ``time[j]`` s = (j hop + maxitds) / fs. ``statistics`` holds arrays per
    band over every value after the warm-up (not only the hop's):
    ``values``, ``coherent``, ``itd_median_ms``, ``itd_iqr_ms``,
    ``ild_median_db``, ``ild_iqr_db`` [band], ``itd_hist`` [band, lag]
    over ``itd_values`` (ms), and ``ild_hist`` [band, bin] in
    `ILD_SHOWN_BINS` even bins over ``ild_edges`` (dB; the values at the
    clip in the outer bins). ``params`` holds every parameter of the run.

    Unless the run's ``cues`` was "integer", ``itd`` and ``ic`` are the
    band's cue, refined between whole lags (NaN where the ITD is ambiguous:
    a possible period alias or beyond the head's largest ITD), and ``extra``
    holds the maps of `EXTRA_MAPS`: the program's whole-lag ``itd_integer``
    and ``ic_integer``, the refined ``fine_itd``/``fine_ic`` and
    ``envelope_itd``/``envelope_ic`` of each source (NaN where a band lacks
    it; ms and IC), and ``ambiguous`` (1 where the ITD is ambiguous). The
    statistics then count the band cue: ``ambiguous`` [band] coherent
    values with an ambiguous ITD (in no ITD bin), ITD bins of 1/32 lag, and
    the modes of each histogram (`vannorel.analysis.band_modes.mode_arrays`)."""

    cf: np.ndarray
    time: np.ndarray
    ild: np.ndarray
    itd: np.ndarray
    ic: np.ndarray
    power: np.ndarray
    fs: int
    params: Dict[str, object] = field(default_factory=dict)
    statistics: Dict[str, np.ndarray] = field(default_factory=dict)
    extra: Dict[str, np.ndarray] = field(default_factory=dict)

    def arrays(self) -> Dict[str, object]:
        """Every array and parameter under flat names, as saved."""
        out: Dict[str, object] = dict(cf=self.cf, time=self.time, ild=self.ild, itd=self.itd,
                                      ic=self.ic, power=self.power, fs=np.int32(self.fs))
        out.update({f"map_{k}": v for k, v in self.extra.items()})
        out.update({f"param_{k}": np.asarray(v) for k, v in self.params.items()})
        out.update({f"stat_{k}": np.asarray(v) for k, v in self.statistics.items()})
        return out

    def save(self, path: PathLike) -> None:
        """Writes ``.npz`` or MATLAB ``.mat`` (by the suffix), replacing
        the file only once it is complete."""
        suffix = Path(path).suffix.lower()
        arrays = self.arrays()
        if suffix == ".npz":
            atomic_write(path, lambda stream: write_npz(stream, arrays))
        elif suffix == ".mat":
            from scipy.io import savemat

            from ..files.mat_files import unit_variables

            arrays.update(unit_variables())  # unit_ild, unit_itd, ..., unit_time
            atomic_write(path, lambda stream: savemat(stream, arrays, do_compression=False,
                                                      oned_as="column"))
        else:
            raise ValueError(f"{path}: the maps are written as .npz or .mat, not {suffix!r}")

    @classmethod
    def load(cls, path: PathLike) -> "BandCues":
        """Reads what `save` wrote (``.npz`` or ``.mat``)."""
        suffix = Path(path).suffix.lower()
        if suffix == ".mat":
            from scipy.io import loadmat

            raw = {k: v for k, v in loadmat(path).items() if not k.startswith("__")}
            flat = {k: (np.ravel(v) if k in ("cf", "time") or k.startswith(("param_", "stat_"))
                        and np.asarray(v).shape[-1:] == (1,) else v) for k, v in raw.items()}
        else:
            with np.load(path) as data:
                flat = {k: data[k] for k in data.files}
        params = {k[6:]: flat[k] for k in flat if k.startswith("param_")}
        statistics = {k[5:]: flat[k] for k in flat if k.startswith("stat_")}
        extra = {k[4:]: flat[k] for k in flat if k.startswith("map_")}
        return cls(cf=np.ravel(flat["cf"]), time=np.ravel(flat["time"]), ild=flat["ild"],
                   itd=flat["itd"], ic=flat["ic"], power=flat["power"],
                   fs=int(np.ravel(flat["fs"])[0]), params=params, statistics=statistics,
                   extra=extra)


def _available_memory() -> Optional[int]:
    """Bytes of memory the system can still give (Linux), or None."""
    try:
        with open("/proc/meminfo") as info:
            for line in info:
                if line.startswith("MemAvailable:"):
                    return int(line.split()[1]) * 1024
    except (OSError, ValueError, IndexError):
        pass
    return None


class _Bands:
    """One run of the extension's analysis: the parameters of every band,
    samples in blocks, then the maps."""

    def __init__(self, fs: int, *, low_hz: float, high_hz: float, bands_per_erb: float,
                 envelope: str, envelope_above_hz: float, envelope_cutoff_hz: float,
                 hop_ms: float, tau_ic_ms: float, tau_ild_ms: float, tau_itd_ms: float,
                 tau_cycles: Optional[float], max_itd_ms: float, max_ild_db: float,
                 ic_threshold: float, rising: bool, warmup_time_constants: float,
                 min_coherent_ms: float, jobs: Optional[int], cues: str, head_itd_ms: float,
                 cue_split_hz: float, envelope_ic_threshold: float) -> None:
        if cues not in CUE_MODES:
            raise ValueError(f"cues must be one of {', '.join(CUE_MODES)}, not {cues!r}")
        if not head_itd_ms > 0:
            raise ValueError(f"the head's largest ITD must be positive, not {head_itd_ms} ms")
        if envelope not in ENVELOPE_MODES:
            raise ValueError(f"envelope must be one of {', '.join(ENVELOPE_MODES)}, "
                             f"not {envelope!r}")
        if not fs > 0 or int(fs) != fs:
            raise ValueError(f"the sampling frequency must be a positive integer, not {fs}")
        check_options(low_hz=low_hz, high_hz=high_hz, bands_per_erb=bands_per_erb,
                      envelope_above_hz=envelope_above_hz, envelope_cutoff_hz=envelope_cutoff_hz,
                      hop_ms=hop_ms, tau_ic_ms=tau_ic_ms, tau_ild_ms=tau_ild_ms,
                      tau_itd_ms=tau_itd_ms, tau_cycles=tau_cycles, max_itd_ms=max_itd_ms,
                      max_ild_db=max_ild_db, ic_threshold=ic_threshold,
                      warmup_time_constants=warmup_time_constants,
                      min_coherent_ms=min_coherent_ms)
        jobs = check_jobs(jobs)
        self.fs = int(fs)
        if not envelope_cutoff_hz < self.fs / 2:
            raise ValueError(f"envelope_cutoff_hz must lie below half the sampling frequency "
                             f"({self.fs / 2:g} Hz), not {envelope_cutoff_hz:g}")
        ext = _extension()
        refuse_too_many_bands(low_hz, high_hz, bands_per_erb)
        self.cf = centre_frequencies(low_hz, high_hz, bands_per_erb)
        if not self.cf[-1] < self.fs / 2:
            raise ValueError(f"the highest centre frequency, {self.cf[-1]:.0f} Hz, must lie below "
                             f"half the sampling frequency ({self.fs / 2:g} Hz): lower high_hz")
        if tau_cycles is None:
            taus = {cue: np.full(self.cf.size, float(t))
                    for cue, t in (("ic", tau_ic_ms), ("ild", tau_ild_ms), ("itd", tau_itd_ms))}
        else:  # a number of periods of each band's centre frequency
            per_band = 1000.0 * tau_cycles / self.cf
            taus = {cue: per_band for cue in ("ic", "ild", "itd")}
        alphas = {cue: np.array([smoothing_constant(t, self.fs) for t in taus[cue]],
                                dtype=np.float32) for cue in taus}
        longest = np.maximum(np.maximum(taus["ic"], taus["ild"]), taus["itd"])
        warmup = np.round(warmup_time_constants * longest * self.fs / 1000.0).astype(np.int64)
        if envelope == "none":
            use_envelope = np.zeros(self.cf.size, bool)
        elif envelope == "all":
            use_envelope = np.ones(self.cf.size, bool)
        else:
            use_envelope = self.cf >= envelope_above_hz
        self.maxitds = lag_range(max_itd_ms, self.fs)
        self.hop = max(1, int(math.floor(hop_ms * self.fs / 1000.0 + 0.5)))
        self.jobs = int(jobs) if jobs else int(ext.available_cpus())
        self._refuse_storage_beyond_memory()
        self.min_coherent = max(1, int(math.ceil(min_coherent_ms * self.fs / 1000.0)))
        maxild = np.float32(max_ild_db)
        self.cues = cues
        sources = band_sources(self.cf, cues, head_itd_ms, cue_split_hz)
        self.analysis = ext.BandAnalysis(
            self.fs, self.cf.tolist(), float(maxild), self.maxitds,
            alphas["ic"].tolist(), alphas["ild"].tolist(), alphas["itd"].tolist(),
            use_envelope.tolist(), float(envelope_cutoff_hz), warmup.tolist(), self.hop,
            self.jobs, float(ic_threshold), bool(rising), ILD_FINE_BINS, cues=sources,
            head_itd_ms=float(head_itd_ms), itd_bins_per_lag=ITD_BINS_PER_LAG,
            envelope_ic_threshold=float(envelope_ic_threshold))
        self.params: Dict[str, object] = dict(
            fs=self.fs, maxild=maxild, maxitds=self.maxitds, a=alphas["ic"],
            a1=alphas["ild"], a2=alphas["itd"], tau_ic_ms=taus["ic"], tau_ild_ms=taus["ild"],
            tau_itd_ms=taus["itd"], envelope=use_envelope.astype(np.uint8),
            envelope_mode=envelope, envelope_above_hz=float(envelope_above_hz),
            envelope_cutoff_hz=float(envelope_cutoff_hz), low_hz=float(low_hz),
            high_hz=float(high_hz), bands_per_erb=float(bands_per_erb), hop=self.hop,
            hop_ms=1000.0 * self.hop / self.fs, ic_threshold=float(ic_threshold),
            rising=int(bool(rising)), warmup=warmup,
            warmup_time_constants=float(warmup_time_constants),
            min_coherent_ms=float(min_coherent_ms), min_coherent=self.min_coherent,
            jobs=self.jobs, samples=0, cues=cues, band_cues=np.array(sources),
            head_itd_ms=float(head_itd_ms), cue_split_hz=float(cue_split_hz),
            envelope_ic_threshold=float(envelope_ic_threshold))

    def _refuse_storage_beyond_memory(self) -> None:
        needed = band_storage_bytes(self.cf.size, self.maxitds)
        available = _available_memory()
        if available is not None and needed > available:
            raise ValueError(
                f"{self.cf.size} bands with a lag range of {self.maxitds} samples need "
                f"{needed / 1e9:.1f} GB, more than the {available / 1e9:.1f} GB available: "
                f"choose fewer bands per ERB")

    def expect(self, samples: int, source: str) -> None:
        """Reserves the maps of a recording of ``samples`` per channel;
        refuses maps larger than the memory the system has available."""
        values = -(-max(0, samples - 2 * self.maxitds) // self.hop)
        per_value = 16 if self.cues == "integer" else 45  # single maps, one byte mark
        needed = per_value * self.cf.size * values
        needed += band_storage_bytes(self.cf.size, self.maxitds)
        available = _available_memory()
        if available is not None and needed > available:
            raise RecordingError(
                f"{source}: its maps at a hop of {self.hop} samples need "
                f"{needed / 1e9:.1f} GB, more than the {available / 1e9:.1f} GB available: "
                "choose a longer hop")
        self.analysis.expect_samples(samples)

    def push(self, left: np.ndarray, right: np.ndarray, source: str) -> None:
        # One NaN or infinity would stay in a band's recursive filter for the
        # rest of the recording: such samples are refused, not analysed.
        for name, channel in (("left", left), ("right", right)):
            if not np.isfinite(channel).all():
                at = int(self.params["samples"]) + int(np.flatnonzero(~np.isfinite(channel))[0])
                raise RecordingError(f"{source}: the {name} channel holds a non-finite "
                                     f"sample (NaN or infinity) at sample {at}")
        self.params["samples"] = int(self.params["samples"]) + int(np.size(left))
        self.analysis.push(np.ascontiguousarray(left, np.float32),
                           np.ascontiguousarray(right, np.float32))

    def finish(self, source: str) -> BandCues:
        if not self.analysis.finish():
            raise RecordingError(
                f"{source}: too short for a largest ITD of {self.maxitds} samples "
                f"(needs at least {2 * self.maxitds} samples per channel)")
        bands = self.cf.size
        count = None
        maps: Dict[str, np.ndarray] = {}
        extra: Dict[str, np.ndarray] = {}
        for b in range(bands):  # band by band, each freed once copied
            series = band_maps(self.analysis.take_series(b), self.cues)
            if count is None:
                count = series["ic"].size
                maps = {k: np.empty((bands, count), np.float32)
                        for k in ("ild", "itd", "ic", "power")}
                extra = {k: np.empty((bands, count), series[k].dtype)
                         for k in EXTRA_MAPS if k in series}
            for k in maps:
                maps[k][b] = series[k]
            for k in extra:
                extra[k][b] = series[k]
        D = self.maxitds
        time = (np.arange(count or 0, dtype=np.float64) * self.hop + D) / self.fs
        statistics = integer_statistics(self, ILD_SHOWN_BINS, band_summary)
        if self.cues != "integer":
            statistics = cue_statistics(self, statistics, ILD_SHOWN_BINS, band_summary)
        return BandCues(cf=self.cf, time=time, fs=self.fs, params=self.params,
                        statistics=statistics, extra=extra, **maps)


def _bands_options(options: Dict[str, object]) -> Dict[str, object]:
    defaults = dict(low_hz=LOW_HZ, high_hz=HIGH_HZ, bands_per_erb=BANDS_PER_ERB,
                    envelope="none", envelope_above_hz=1500.0,
                    envelope_cutoff_hz=ENVELOPE_CUTOFF_HZ, hop_ms=HOP_MS, tau_ic_ms=10.0,
                    tau_ild_ms=10.0, tau_itd_ms=10.0, tau_cycles=None, max_itd_ms=1.0,
                    max_ild_db=MAX_ILD_DB, ic_threshold=IC_THRESHOLD, rising=False,
                    warmup_time_constants=WARMUP_TIME_CONSTANTS, min_coherent_ms=MIN_COHERENT_MS,
                    jobs=None, cues="auto", head_itd_ms=HEAD_ITD_MS, cue_split_hz=CUE_SPLIT_HZ,
                    envelope_ic_threshold=ENVELOPE_IC_THRESHOLD)
    unknown = set(options) - set(defaults)
    if unknown:
        raise TypeError(f"unknown option(s): {', '.join(sorted(unknown))}")
    defaults.update(options)
    return defaults


def analyze_bands(left: np.ndarray, right: np.ndarray, fs: int, **options: object) -> BandCues:
    """Per-band cues of two channels (any float arrays of equal length).

    Options (defaults): ``low_hz`` 80, ``high_hz`` 8000, ``bands_per_erb``
    1; ``envelope`` "none", "all" or "above" (bands from
    ``envelope_above_hz`` 1500 up take their cues from the envelope:
    half-wave rectified, low-passed at ``envelope_cutoff_hz`` 1000);
    ``hop_ms`` 10 (0: every value); ``tau_ic_ms``, ``tau_ild_ms``,
    ``tau_itd_ms`` 10, or ``tau_cycles`` periods of each band's centre
    frequency for all three; ``max_itd_ms`` 1; ``max_ild_db`` 40;
    statistics: ``ic_threshold`` 0.98, ``rising`` False (also require IC
    above the previous value), ``warmup_time_constants`` 5 (of the band's
    longest time constant), ``min_coherent_ms`` 50 (no medians from fewer
    coherent values); ``jobs`` threads (default: the CPUs this
    process may use); ``cues`` "auto" (see `CUE_MODES`), ``head_itd_ms``
    0.9 (ITDs beyond it, or possible aliases within it, are marked
    ambiguous), ``cue_split_hz`` 1500 (fine structure below, envelope
    from it up, with "auto"), ``envelope_ic_threshold`` 0.85 (the selection
    in bands whose cue is the envelope, and where the envelope resolves the
    fine structure's aliases)."""
    left = np.asarray(left)
    right = np.asarray(right)
    if left.ndim != 1 or left.shape != right.shape:
        raise RecordingError("left and right must be one-dimensional and of equal length")
    run = _Bands(fs, **_bands_options(options))  # type: ignore[arg-type]
    run.expect(left.size, "the signal")
    for start in range(0, left.size, FILE_BLOCK):
        run.push(left[start:start + FILE_BLOCK], right[start:start + FILE_BLOCK], "the signal")
    return run.finish("the signal")


def analyze_bands_file(path: PathLike, **options: object) -> BandCues:
    """Per-band cues of a two-channel recording in any format libsndfile
    reads, read in blocks (memory does not grow with the recording beyond
    the maps). Options as for `analyze_bands`."""
    import soundfile

    try:
        handle = soundfile.SoundFile(os.fspath(path))
    except Exception as error:
        raise RecordingError(f"{path}: cannot read the recording ({error})") from None
    with handle:
        if handle.channels != 2:
            raise RecordingError(f"{path}: has {handle.channels} channel(s), needs 2")
        run = _Bands(handle.samplerate, **_bands_options(options))  # type: ignore[arg-type]
        if handle.frames > 0:
            run.expect(handle.frames, os.fspath(path))
        while True:
            block = handle.read(FILE_BLOCK, dtype="float32", always_2d=True)
            if block.shape[0] == 0:
                break
            run.push(block[:, 0], block[:, 1], os.fspath(path))
    return run.finish(os.fspath(path))
