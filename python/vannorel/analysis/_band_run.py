"""One run of the extension's per-band analysis (`_Bands`): the
parameters of every band checked and set up, samples in blocks, then the
maps and statistics as `BandCues`."""

from __future__ import annotations

import math
from typing import Dict, Optional

import numpy as np

from .._errors import RecordingError
from .._option_checks import check_jobs, check_options
from ._band_limits import refuse_too_many_bands
from ._band_settings import (CUE_MODES, ENVELOPE_MODES, EXTRA_MAPS, ILD_FINE_BINS,
                             ILD_SHOWN_BINS, ITD_BINS_PER_LAG, _extension, band_storage_bytes,
                             band_summary, center_frequencies)
from ._band_statistics import (band_guides, band_maps, band_sources, cue_statistics,
                               integer_statistics)
from .band_cues import BandCues
from .parameters import lag_range, smoothing_constant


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
        self.cf = center_frequencies(low_hz, high_hz, bands_per_erb)
        if not self.cf[-1] < self.fs / 2:
            raise ValueError(f"the highest center frequency, {self.cf[-1]:.0f} Hz, must lie "
                             f"below half the sampling frequency ({self.fs / 2:g} Hz): "
                             "lower high_hz (--high-hz)")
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
        guided = band_guides(self.cf, sources, cues, head_itd_ms, cue_split_hz)
        self.analysis = ext.BandAnalysis(
            self.fs, self.cf.tolist(), float(maxild), self.maxitds,
            alphas["ic"].tolist(), alphas["ild"].tolist(), alphas["itd"].tolist(),
            use_envelope.tolist(), float(envelope_cutoff_hz), warmup.tolist(), self.hop,
            self.jobs, float(ic_threshold), bool(rising), ILD_FINE_BINS, cues=sources,
            head_itd_ms=float(head_itd_ms), itd_bins_per_lag=ITD_BINS_PER_LAG,
            envelope_ic_threshold=float(envelope_ic_threshold), guided=guided)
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
            band_guided=np.array(guided, dtype=np.uint8),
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
