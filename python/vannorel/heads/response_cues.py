"""Per-band cues of one pair of head-related impulse responses, computed
from the responses themselves with numpy and scipy (none of the
analysis' code): the references that the band cues of noise rendered
through the responses are compared with.

A band's fine-structure ITD is known only up to whole periods of its
centre frequency, and a band's cross-correlation has a peak at each of
them. Within +-1 ms the largest of those peaks is not always the head's
own delay (at 3.9 kHz and +90 degrees KEMAR's band correlation peaks at
+0.975 ms, one period above its 0.716 ms): the reference is the peak
nearest the broadband ITD, which has no such ambiguity (`nearest_peak`).
"""

from __future__ import annotations

from dataclasses import dataclass

import numpy as np
from scipy.signal import fftconvolve, gammatone, hilbert


def nearest_peak(values: np.ndarray, target: object) -> np.ndarray:
    """The index of the peak of ``values`` nearest index ``target``.

    Parameters
    ----------
    values : ndarray
        One or more rows (the last axis), e.g. a cross-correlation over a
        window of lags.
    target : int or ndarray
        An index into each row (one per row, or one for all).

    Returns
    -------
    ndarray of int
        Per row, the index nearest ``target`` among the row's local maxima
        inside it (at least the left neighbour, above the right one) and
        its largest value (the first of equal ones, wherever it lies: at an
        end the peak may lie beyond the row); the first of two as near.
    """
    values = np.asarray(values, dtype=np.float64)
    n = values.shape[-1]
    largest = np.argmax(values, axis=-1)
    peak = np.arange(n) == largest[..., None]
    if n > 2:
        peak[..., 1:-1] |= (values[..., 1:-1] >= values[..., :-2]) & (
            values[..., 1:-1] > values[..., 2:])
    target = np.asarray(target)[..., None]
    return np.argmin(np.where(peak, np.abs(np.arange(n) - target), n + 1), axis=-1)


def _refined(correlation: np.ndarray, k: int) -> float:
    """k plus the parabola's offset through correlation[k - 1 .. k + 1]
    (0 where k has no two neighbours or no curvature)."""
    if k < 1 or k + 1 >= correlation.size:
        return float(k)
    y0, y1, y2 = correlation[k - 1], correlation[k], correlation[k + 1]
    curvature = y0 - 2 * y1 + y2
    return float(k) + (0.5 * (y0 - y2) / curvature if curvature < 0 else 0.0)


@dataclass
class ResponseBandCues:
    """One pair of responses' own cues per band (positive: the right ear
    lags, the left ear louder)."""

    #: The broadband ITD, ms: the largest cross-correlation within the range.
    itd_ms: float
    #: Per band: the band's interaural phase delay (the phase of the
    #: cross-spectrum weighted by the band's power response, over its centre
    #: frequency), by whole periods at the peak of the band's
    #: cross-correlation nearest the broadband ITD, ms.
    fine_itd_ms: np.ndarray
    #: Per band: the envelope ITD of noise through the responses, ms: the
    #: peak of the magnitude of the cross-correlation of the analytic band
    #: responses. (For Gaussian noise the cross-correlation of the two
    #: ears' squared Hilbert envelopes is that magnitude squared; the peak
    #: of the correlation of the responses' own envelopes is another thing
    #: wherever the responses disperse the band: KEMAR at 110 to 125
    #: degrees and 1.7 to 2.4 kHz, up to 0.2 ms apart.)
    envelope_itd_ms: np.ndarray
    #: Per band: the ratio of the band responses' energies, dB.
    ild_db: np.ndarray
    #: Per band: the responses' own coherence, the square of that peak
    #: normalised by the band energies: about the envelope IC that noise
    #: through them reaches (the squared envelopes' correlation).
    coherence: np.ndarray


def response_band_cues(left: np.ndarray, right: np.ndarray, cf: np.ndarray, fs: float, *,
                       max_itd_ms: float = 1.0) -> ResponseBandCues:
    """The cues of one pair of responses in each band of ``cf``.

    Each response goes through scipy's FIR gammatone filter at each centre
    frequency (fourth order, bandwidth 1.019 ERB) for the correlations;
    their peaks are refined by the parabola through their top three
    points. The phase delay weights the cross-spectrum by the textbook
    power response of the fourth-order gammatone, |1 + i (f - cf) / b|^-8
    with b = 1.019 ERB(cf) (Glasberg and Moore): what a band's correlation
    sees. In the lowest bands of measured responses (KEMAR: 80 and 115 Hz),
    whose level rises steeply there, that weight falls mostly above the
    centre frequency and the phase delay comes out too large (by 0.1 to
    0.4 ms at 80 Hz).

    Parameters
    ----------
    left, right : ndarray
        The two responses (1-D, equally long).
    cf : ndarray
        Centre frequencies, Hz.
    fs : float
        Sampling frequency, Hz.
    max_itd_ms : float
        The peaks are searched within +-``max_itd_ms`` (whole samples).

    Returns
    -------
    ResponseBandCues
    """
    left = np.asarray(left, dtype=np.float64)
    right = np.asarray(right, dtype=np.float64)
    cf = np.atleast_1d(np.asarray(cf, dtype=np.float64))
    max_lag = int(np.floor(max_itd_ms * fs / 1000.0 + 1e-9))
    ms = 1000.0 / fs
    lags = np.arange(-left.size + 1, left.size)
    window = np.flatnonzero(np.abs(lags) <= max_lag)
    broadband = np.correlate(right, left, "full")  # lag k: right[n + k] against left[n]
    broadband_lag = lags[window[np.argmax(broadband[window])]]
    fine, envelope, ild, coherence = (np.empty(cf.size) for _ in range(4))
    size = 1 << 16
    frequency = np.fft.rfftfreq(size, 1.0 / fs)
    cross = np.fft.rfft(right, size) * np.conj(np.fft.rfft(left, size))
    for b, f in enumerate(cf):
        taps, _ = gammatone(f, "fir", fs=fs)
        band_left, band_right = fftconvolve(left, taps), fftconvolve(right, taps)
        band_lags = np.arange(-band_left.size + 1, band_left.size)
        near = np.flatnonzero(np.abs(band_lags) <= max_lag)
        correlation = np.correlate(band_right, band_left, "full")
        k = near[nearest_peak(correlation[near], broadband_lag + max_lag)]
        peak_ms = (_refined(correlation, k) - (band_left.size - 1)) * ms
        weight = np.abs(1.0 + 1j * (frequency - f) / (1.019 * 24.7 * (4.37 * f / 1000.0 + 1.0)))
        phase_ms = -np.angle(np.sum(weight ** -8.0 * cross)) / (2 * np.pi * f) * 1000.0
        period_ms = 1000.0 / f
        fine[b] = phase_ms + period_ms * np.round((peak_ms - phase_ms) / period_ms)
        analytic_left, analytic_right = hilbert(band_left), hilbert(band_right)
        magnitude = np.abs(np.correlate(analytic_right, analytic_left, "full"))
        k = near[np.argmax(magnitude[near])]
        envelope[b] = (_refined(magnitude, k) - (band_left.size - 1)) * ms
        coherence[b] = magnitude[k] ** 2 / (np.sum(np.abs(analytic_left) ** 2)
                                            * np.sum(np.abs(analytic_right) ** 2))
        ild[b] = 10 * np.log10(np.sum(band_left ** 2) / np.sum(band_right ** 2))
    return ResponseBandCues(itd_ms=float(broadband_lag * ms), fine_itd_ms=fine,
                            envelope_itd_ms=envelope, ild_db=ild, coherence=coherence)
