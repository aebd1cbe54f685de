"""The cues of a measured head: the HRIRs' own ITD and ILD, computed
from the responses themselves, and the cues that the program finds in
noise rendered through them, for every horizontal direction.

Signs, here and in every table and picture: positive ITD and ILD mean
a source on the left. ITD > 0 when the right ear lags (hears the
sound later), ILD > 0 when the left ear is louder. Azimuth is SOFA's:
counter-clockwise seen from above, +90 degrees is the left. With
``flip_sign`` every ITD and ILD is negated (positive then means a
source on the right), for users of tools with the opposite sign;
nothing else changes.

The HRIRs' own values:

- ITD from the interaural cross-correlation: the lag (whole samples,
  within +-``max_itd_ms``) at which sum_t left[t] * right[t + lag] is
  largest, broadband and for both ears low-passed below 1.5 kHz
  (the cross-spectrum weighted by a 4th-order Butterworth magnitude
  response squared, so the same filter acts on both ears).
- ITD from the onsets: the first sample of each ear at which the
  magnitude reaches ``ONSET_THRESHOLD_DB`` below that ear's peak;
  right onset minus left onset.
- ILD broadband: 10 log10 of the left energy over the right energy
  (white noise through the responses has this power ratio).
- ITD per band: the lag of the cross-correlation of the responses
  through the band's gammatone magnitude response (below) whose peak
  lies nearest the broadband ITD (a band's correlation peaks once per
  period: the largest peak may be an alias).
- ILD per band: the same ratio of band energies, each ear's power
  spectrum weighted by a 4th-order gammatone magnitude response
  (bandwidth 1.019 ERB) at centre frequencies one ERB apart.
"""

from __future__ import annotations

import csv
import io
import math
from dataclasses import dataclass, field
from typing import Dict, List, Optional

import numpy as np

from .._renamed import renamed_function
from .._errors import VannorelError
from .rendering import noise
from .response_cues import nearest_peak
from ..analysis.runner import analyze
from .sofa import HrirSet, wrapped_azimuth

#: Cut-off of the low-frequency cross-correlation ITD.
LOW_PASS_HZ = 1500.0
#: Onset threshold, dB below each ear's peak magnitude.
ONSET_THRESHOLD_DB = 10.0
#: Default band range and density of the per-band ILD.
LOWEST_HZ, HIGHEST_HZ, BANDS_PER_ERB = 80.0, 8000.0, 1.0


def erb_number(f: object) -> np.ndarray:
    """ERB-number (Glasberg and Moore) of frequencies in Hz."""
    return 21.4 * np.log10(1.0 + 0.00437 * np.asarray(f, dtype=np.float64))


def erb_hz(f: object) -> np.ndarray:
    """Equivalent rectangular bandwidth in Hz at frequencies in Hz."""
    return 24.7 * (1.0 + 0.00437 * np.asarray(f, dtype=np.float64))


def center_frequencies(lowest: float = LOWEST_HZ, highest: float = HIGHEST_HZ,
                       per_erb: float = BANDS_PER_ERB) -> np.ndarray:
    """Center frequencies from ``lowest`` on, ``per_erb`` bands per ERB,
    up to ``highest`` (included when it falls on the grid)."""
    start, stop = erb_number(lowest), erb_number(highest)
    numbers = start + np.arange(int(math.floor((stop - start) * per_erb + 1e-9)) + 1) / per_erb
    return (10.0 ** (numbers / 21.4) - 1.0) / 0.00437


centre_frequencies = renamed_function(center_frequencies, "centre_frequencies")


def gammatone_power(f: np.ndarray, cf: float, order: int = 4) -> np.ndarray:
    """Squared magnitude response of a gammatone filter of ``order`` at
    centre ``cf`` (bandwidth 1.019 ERB), 1 at the centre."""
    b = 1.019 * erb_hz(cf)
    return (1.0 + ((f - cf) / b) ** 2) ** (-float(order))


def _spectra(hrirs: HrirSet, n_fft: int):
    return np.fft.rfft(hrirs.left, n_fft, axis=1), np.fft.rfft(hrirs.right, n_fft, axis=1)


def _fft_size(taps: int, max_lag: int) -> int:
    return 1 << int(math.ceil(math.log2(2 * taps + 2 * max_lag + 1)))


def cross_correlation_lag(left: np.ndarray, right: np.ndarray, max_lag: int,
                          weight: Optional[np.ndarray] = None,
                          n_fft: Optional[int] = None,
                          near: Optional[np.ndarray] = None) -> np.ndarray:
    """Per row, the lag in -max_lag..max_lag at which
    sum_t left[t] * right[t + lag] is largest (the first of equal
    ones); with ``weight`` (one value per rfft bin) the cross-spectrum
    is weighted first; with ``near`` (one lag per row) the lag of the
    correlation's peak nearest that lag (`nearest_peak`) instead."""
    taps = left.shape[-1]
    n_fft = n_fft or _fft_size(taps, max_lag)
    spectrum = np.conj(np.fft.rfft(left, n_fft, axis=-1)) * np.fft.rfft(right, n_fft, axis=-1)
    if weight is not None:
        spectrum = spectrum * weight
    correlation = np.fft.irfft(spectrum, n_fft, axis=-1)
    lags = np.arange(-max_lag, max_lag + 1)
    window = correlation[..., lags % n_fft]
    if near is not None:
        return lags[nearest_peak(window, np.asarray(near) + max_lag)]
    return lags[np.argmax(window, axis=-1)]


def onset_samples(ir: np.ndarray, threshold_db: float = ONSET_THRESHOLD_DB) -> np.ndarray:
    """Per row, the first sample whose magnitude reaches
    ``threshold_db`` below that row's peak magnitude."""
    magnitude = np.abs(ir)
    level = magnitude.max(axis=-1, keepdims=True) * 10.0 ** (-threshold_db / 20.0)
    return np.argmax(magnitude >= level, axis=-1)


@dataclass
class HrirCues:
    """The HRIRs' own cues, one entry per direction (ms, dB; positive:
    source on the left unless flipped). ``band_ild_db`` and
    ``band_itd_ms`` are [direction, band] at the centre frequencies
    ``cf`` (Hz)."""

    itd_xcorr_ms: np.ndarray
    itd_xcorr_low_ms: np.ndarray
    itd_onset_ms: np.ndarray
    ild_db: np.ndarray
    cf: np.ndarray
    band_ild_db: np.ndarray
    band_itd_ms: np.ndarray


def hrir_cues(hrirs: HrirSet, max_itd_ms: float = 1.0, cf: Optional[np.ndarray] = None,
              onset_threshold_db: float = ONSET_THRESHOLD_DB) -> HrirCues:
    """The cues of every direction of ``hrirs``, computed from the
    responses alone (see the module's description). The per-band ITD
    is the lag of the band-weighted cross-correlation's peak nearest the
    broadband ITD: a band's correlation peaks once per period, and the
    largest of those peaks within +-``max_itd_ms`` may be an alias."""
    fs = hrirs.fs
    max_lag = int(math.floor(max_itd_ms * fs / 1000.0 + 1e-9))
    cf = center_frequencies() if cf is None else np.asarray(cf, dtype=np.float64)
    cf = cf[cf < fs / 2]
    n_fft = _fft_size(hrirs.taps, max_lag)
    f = np.fft.rfftfreq(n_fft, 1.0 / fs)
    low_pass = 1.0 / (1.0 + (f / LOW_PASS_HZ) ** 8)  # 4th-order Butterworth, squared
    ms = 1000.0 / fs
    left_spectrum, right_spectrum = _spectra(hrirs, n_fft)
    left_power, right_power = np.abs(left_spectrum) ** 2, np.abs(right_spectrum) ** 2
    with np.errstate(divide="ignore", invalid="ignore"):
        ild = 10.0 * np.log10(np.sum(hrirs.left ** 2, axis=1) / np.sum(hrirs.right ** 2, axis=1))
        band_ild = np.empty((len(hrirs), cf.size))
        band_itd = np.empty((len(hrirs), cf.size))
        broadband = cross_correlation_lag(hrirs.left, hrirs.right, max_lag, None, n_fft)
        for band, centre in enumerate(cf):
            weight = gammatone_power(f, centre)
            band_ild[:, band] = 10.0 * np.log10((left_power @ weight) / (right_power @ weight))
            band_itd[:, band] = cross_correlation_lag(hrirs.left, hrirs.right, max_lag,
                                                      weight, n_fft, near=broadband) * ms
    return HrirCues(
        itd_xcorr_ms=broadband * ms,
        itd_xcorr_low_ms=cross_correlation_lag(hrirs.left, hrirs.right, max_lag, low_pass,
                                               n_fft) * ms,
        itd_onset_ms=(onset_samples(hrirs.right, onset_threshold_db)
                      - onset_samples(hrirs.left, onset_threshold_db)) * ms,
        ild_db=ild, cf=cf, band_ild_db=band_ild, band_itd_ms=band_itd,
    )


def band_analysis():
    """The package's per-band analysis, ``analyze_bands`` of the module
    vannorel.analysis.bands, or None while the package has none or its extension
    is not built."""
    try:
        from ..analysis import bands  # type: ignore[attr-defined]
    except ImportError:
        return None
    try:
        bands.center_frequencies()  # loads the extension
    except (VannorelError, ImportError):
        return None
    return bands.analyze_bands


def analysed_band_cues(analyze_bands, left: np.ndarray, right: np.ndarray, fs: int,
                       **options) -> Dict[str, np.ndarray]:
    """Per-band medians (``cf``, ``itd_ms``, ``ild_db``) over every value
    of the program's per-band cues of a rendered scene (every value past
    the warm-up: ``hop_ms`` 0), from ``analyze_bands`` with ``options``
    (``max_itd_ms``, ``max_ild_db``, the time constants)."""
    skip_ms = 5.0 * max(options["tau_ic_ms"], options["tau_ild_ms"], options["tau_itd_ms"])
    found = analyze_bands(left, right, fs, hop_ms=0.0, high_hz=band_top_hz(fs), **options)
    steady = np.asarray(found.time) >= skip_ms / 1000.0
    itd = np.asarray(found.itd)[:, steady]
    # Ambiguous ITDs (possible period aliases) are NaN in the map: the
    # median is that of the others, NaN where every value is ambiguous.
    unmarked = np.isfinite(itd).any(axis=1)
    itd_ms = np.full(itd.shape[0], np.nan)
    if unmarked.any():
        itd_ms[unmarked] = np.nanmedian(itd[unmarked], axis=1)
    return {"cf": np.asarray(found.cf, dtype=np.float64), "itd_ms": itd_ms,
            "ild_db": np.median(np.asarray(found.ild)[:, steady], axis=1)}


def band_top_hz(fs: float) -> float:
    """The highest centre frequency of a head's per-band cues: 8 kHz, or
    less where half the rate lies below it."""
    return min(HIGHEST_HZ, 0.45 * fs)


@dataclass
class HeadTable:
    """The cues of every horizontal direction of a head: the HRIRs' own
    (`HrirCues`) and the program's, found in rendered noise (medians
    over the frames past the warm-up). ``clipped`` marks directions
    whose found ILD reached the ILD range. Signs as in the module's
    description; ``flip_sign`` tells whether they were flipped."""

    azimuth: np.ndarray
    elevation: np.ndarray
    index: np.ndarray
    own: HrirCues
    itd_ms: np.ndarray
    ild_db: np.ndarray
    ic: np.ndarray
    clipped: np.ndarray
    max_ild_db: float
    flip_sign: bool = False
    band_cf: Optional[np.ndarray] = None
    band_itd_ms: Optional[np.ndarray] = None
    band_ild_db: Optional[np.ndarray] = None
    source: str = ""
    notes: List[str] = field(default_factory=list)

    def columns(self) -> Dict[str, np.ndarray]:
        """The table as named columns (the CSV's), in order."""
        table = {
            "azimuth_deg": self.azimuth, "elevation_deg": self.elevation,
            "sofa_index": self.index,
            "itd_ms": self.itd_ms, "ild_db": self.ild_db, "ic": self.ic,
            "ild_clipped": self.clipped.astype(np.int64),
            "hrir_itd_xcorr_ms": self.own.itd_xcorr_ms,
            "hrir_itd_xcorr_below_1500hz_ms": self.own.itd_xcorr_low_ms,
            "hrir_itd_onset_ms": self.own.itd_onset_ms,
            "hrir_ild_db": self.own.ild_db,
        }
        for band, centre in enumerate(self.own.cf):
            table[f"hrir_ild_db_{centre:.0f}hz"] = self.own.band_ild_db[:, band]
        for band, centre in enumerate(self.own.cf):
            table[f"hrir_itd_ms_{centre:.0f}hz"] = self.own.band_itd_ms[:, band]
        if self.band_cf is not None:
            for band, centre in enumerate(self.band_cf):
                table[f"ild_db_{centre:.0f}hz"] = self.band_ild_db[:, band]
            for band, centre in enumerate(self.band_cf):
                table[f"itd_ms_{centre:.0f}hz"] = self.band_itd_ms[:, band]
        return table


def _flipped(own: HrirCues) -> HrirCues:
    return HrirCues(-own.itd_xcorr_ms, -own.itd_xcorr_low_ms, -own.itd_onset_ms, -own.ild_db,
                    own.cf, -own.band_ild_db, -own.band_itd_ms)


def head_table(hrirs: HrirSet, *, seconds: float = 0.5, max_itd_ms: float = 1.0,
               max_ild_db: float = 40.0, tau_ic_ms: float = 10.0, tau_ild_ms: float = 10.0,
               tau_itd_ms: float = 10.0, flip_sign: bool = False, seed: int = 2026,
               program=None, progress=None) -> HeadTable:
    """Render ``seconds`` of white noise at every horizontal direction of
    ``hrirs`` (elevation 0), run the program on each and put the
    medians of its cues next to the HRIRs' own (`hrir_cues`).

    Only the steady part of each scene is analysed (the noise runs
    through the whole response before and after), and the medians skip
    the first five of the longest time constant (the smoothers start
    empty). Every frame counts, coherent or not: a lateral source is
    not highly coherent in free field. Where the package's per-band
    analysis is built (`band_analysis`), the same scenes are analysed
    per band too (``band_cf``, ``band_itd_ms``, ``band_ild_db``); else a
    note says so. ``flip_sign`` negates every ITD and ILD of the result
    and nothing else. ``progress``, if given, is called as
    ``progress(done, total)`` with the directions analyzed so far and all
    of them.
    """
    fs = int(round(hrirs.fs))
    if fs != hrirs.fs:
        raise ValueError(f"{hrirs.path}: the rate {hrirs.fs:g} Hz is not a whole number")
    if band_top_hz(fs) < LOWEST_HZ:
        raise ValueError(f"{hrirs.path}: a sampling rate of {hrirs.fs:g} Hz is too low for "
                         f"the cues of a head (its bands start at {LOWEST_HZ:g} Hz)")
    chosen = hrirs.horizontal()
    if chosen.size == 0:
        raise ValueError(f"{hrirs.path}: no direction at elevation 0")
    own = hrir_cues(hrirs, max_itd_ms)
    steady = int(round(seconds * fs))
    skip = int(math.ceil(5.0 * max(tau_ic_ms, tau_ild_ms, tau_itd_ms) * fs / 1000.0))
    source = noise((steady + hrirs.taps - 1) / fs, fs, seed)
    found = np.empty((chosen.size, 3))
    analyze_bands = band_analysis()
    band_options = dict(max_itd_ms=max_itd_ms, max_ild_db=max_ild_db, tau_ic_ms=tau_ic_ms,
                        tau_ild_ms=tau_ild_ms, tau_itd_ms=tau_itd_ms)
    band_rows = []
    for row, index in enumerate(chosen):
        left = np.convolve(source, hrirs.left[index])[hrirs.taps - 1:][:steady]
        right = np.convolve(source, hrirs.right[index])[hrirs.taps - 1:][:steady]
        cues = analyze(left, right, fs, max_itd_ms=max_itd_ms, max_ild_db=max_ild_db,
                       tau_ic_ms=tau_ic_ms, tau_ild_ms=tau_ild_ms, tau_itd_ms=tau_itd_ms,
                       program=program)
        kept = slice(min(skip, max(len(cues) - 1, 0)), None)
        found[row] = [np.median(cues.itd[kept]), np.median(cues.ild[kept]),
                      np.median(cues.ic[kept])]
        if analyze_bands is not None:
            band_rows.append(analysed_band_cues(analyze_bands, left, right, fs,
                                                **band_options))
        if progress is not None:
            progress(row + 1, chosen.size)
    maxild = float(np.float32(max_ild_db))
    clipped = np.abs(found[:, 1]) >= maxild
    pick = (lambda values: values[chosen])
    own_rows = HrirCues(pick(own.itd_xcorr_ms), pick(own.itd_xcorr_low_ms),
                        pick(own.itd_onset_ms), pick(own.ild_db), own.cf,
                        own.band_ild_db[chosen], own.band_itd_ms[chosen])
    table = HeadTable(azimuth=hrirs.azimuth[chosen], elevation=hrirs.elevation[chosen],
                      index=chosen, own=own_rows, itd_ms=found[:, 0], ild_db=found[:, 1],
                      ic=found[:, 2], clipped=clipped, max_ild_db=maxild, source=hrirs.path)
    if analyze_bands is not None:
        table.band_cf = band_rows[0]["cf"]
        table.band_itd_ms = np.array([b["itd_ms"] for b in band_rows])
        table.band_ild_db = np.array([b["ild_db"] for b in band_rows])
    else:
        table.notes.append("the package's per-band analysis (analyze_bands) is not "
                           "available: the per-band values are the HRIRs' own only; it needs "
                           "the extension vannorel._core: apt-get install pybind11-dev "
                           "python3-pybind11 python3-dev, then cmake --preset release && "
                           "cmake --build --preset release")
    return with_sign(table, flip_sign)


def with_sign(table: HeadTable, flip_sign: bool) -> HeadTable:
    """``table`` with every ITD and ILD negated when ``flip_sign``
    differs from the table's own sign."""
    if flip_sign == table.flip_sign:
        return table
    negate = (lambda values: None if values is None else -values)
    return HeadTable(
        azimuth=table.azimuth, elevation=table.elevation, index=table.index,
        own=_flipped(table.own), itd_ms=-table.itd_ms, ild_db=-table.ild_db, ic=table.ic,
        clipped=table.clipped, max_ild_db=table.max_ild_db, flip_sign=flip_sign,
        band_cf=table.band_cf, band_itd_ms=negate(table.band_itd_ms),
        band_ild_db=negate(table.band_ild_db), source=table.source, notes=list(table.notes))


def sorted_by_azimuth(table: HeadTable) -> np.ndarray:
    """Row order by azimuth in (-180, 180]."""
    return np.argsort(wrapped_azimuth(table.azimuth), kind="stable")


def table_text(columns) -> str:
    """The CSV text of named columns (floats in full precision)."""
    buffer = io.StringIO()
    writer = csv.writer(buffer, lineterminator="\n")
    names = list(columns)
    writer.writerow(names)
    for row in range(len(next(iter(columns.values())))):
        writer.writerow([repr(float(columns[n][row])) if np.issubdtype(
            np.asarray(columns[n]).dtype, np.floating) else str(int(columns[n][row]))
            for n in names])
    return buffer.getvalue()
