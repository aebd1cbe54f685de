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

from typing import Callable, Dict, Optional

from .._errors import RecordingError
from ..files.audio import open_recording
from ..files._recording_checks import split_channels
from ..files.formats import PathLike
from ..statistics.selection import WARMUP_TIME_CONSTANTS
from ._band_run import _Bands
from ._band_settings import (  # noqa: F401 (the per-band analysis' names, from here as before)
    BANDS_PER_ERB, CUE_MODES, CUE_SPLIT_HZ, ENVELOPE_CUTOFF_HZ, ENVELOPE_IC_THRESHOLD,
    ENVELOPE_MODES, EXTRA_MAPS, FILE_BLOCK, HEAD_ITD_MS, HIGH_HZ, HOP_MS, IC_THRESHOLD,
    ILD_FINE_BINS, ILD_SHOWN_BINS, ITD_BINS_PER_LAG, LOW_HZ, MAX_ILD_DB, MIN_COHERENT_MS,
    _extension, available_cpus, band_storage_bytes, band_summary, center_frequencies,
    centre_frequencies, quantiles_of_counts,
)
from .band_cues import BandCues


#: The parameters of `analyze_bands` and `analyze_bands_file`, for their docstrings.
_PARAMETERS_DOC = """
    low_hz, high_hz : float
        Lowest and highest center frequency (80 and 8000 Hz).
    bands_per_erb : float
        Density of the bands on the ERB-number scale (1).
    envelope : {"none", "all", "above"}
        Which bands take their cues from the envelope (half-wave
        rectified, low-passed at ``envelope_cutoff_hz``): none, all, or
        those from ``envelope_above_hz`` up.
    envelope_above_hz, envelope_cutoff_hz : float
        1500 and 1000 Hz.
    hop_ms : float
        One value per hop in the maps, 0 for every value (10 ms); the
        statistics see every value.
    tau_ic_ms, tau_ild_ms, tau_itd_ms : float
        Time constants of the smoothing (10 ms each).
    tau_cycles : float, optional
        Instead: all three time constants this many periods of each
        band's center frequency.
    max_itd_ms : float
        Largest ITD searched, rounded to whole samples (1 ms).
    max_ild_db : float
        ILDs are clipped to +-``max_ild_db`` (40 dB: head shadow reaches
        some 30 dB at high frequencies).
    ic_threshold : float
        Values with IC above this count as coherent in the statistics
        (0.98: refined between whole lags, a single source's band cues stay
        this coherent from nearly every direction, so the broadband
        analysis' 0.6 would select nearly all).
    rising : bool
        Also require IC above the value before.
    warmup_time_constants : float
        The statistics skip this many of a band's longest time constant (5).
    min_coherent_ms : float
        No medians from coherent values spanning less than this (50 ms).
    jobs : int, optional
        Threads (default: the CPUs this process may use).
    cues : {"auto", "fine", "envelope", "both", "integer"}
        Where each band's cue comes from (`CUE_MODES`): "auto" takes the
        fine structure below ``cue_split_hz``, fine structure and envelope
        where the band's period is shorter than twice ``head_itd_ms``, and
        the Hilbert envelope from ``cue_split_hz`` up; "integer" gives the
        program's whole-lag cues of each band's samples only.
    head_itd_ms : float
        The head's largest ITD (0.9 ms): ITDs beyond it, or possible period
        aliases within it, are marked ambiguous.
    cue_split_hz : float
        Fine structure below, envelope from it up, with "auto" (1500 Hz).
        Below it (with any cues but "integer") the period aliases of a
        band's fine structure are resolved first by the cue of the band
        below at the same moment, where both have the fine structure
        (``params["band_guided"]``); the envelope resolves them only where
        that cue is ambiguous.
    envelope_ic_threshold : float
        The selection in bands whose cue is the envelope, and where the
        envelope resolves the fine structure's aliases (0.85)."""


def analyze_bands(left: object, right: object = None, fs: Optional[int] = None, *,
                  low_hz: float = LOW_HZ, high_hz: float = HIGH_HZ,
                  bands_per_erb: float = BANDS_PER_ERB, envelope: str = "none",
                  envelope_above_hz: float = 1500.0,
                  envelope_cutoff_hz: float = ENVELOPE_CUTOFF_HZ, hop_ms: float = HOP_MS,
                  tau_ic_ms: float = 10.0, tau_ild_ms: float = 10.0, tau_itd_ms: float = 10.0,
                  tau_cycles: Optional[float] = None, max_itd_ms: float = 1.0,
                  max_ild_db: float = MAX_ILD_DB, ic_threshold: float = IC_THRESHOLD,
                  rising: bool = False,
                  warmup_time_constants: float = WARMUP_TIME_CONSTANTS,
                  min_coherent_ms: float = MIN_COHERENT_MS,
                  jobs: Optional[int] = None, cues: str = "auto",
                  head_itd_ms: float = HEAD_ITD_MS, cue_split_hz: float = CUE_SPLIT_HZ,
                  envelope_ic_threshold: float = ENVELOPE_IC_THRESHOLD) -> BandCues:
    left, right = split_channels(left, right)
    if fs is None:
        raise TypeError("analyze_bands() needs the sampling frequency fs")
    if left.ndim != 1 or left.shape != right.shape:
        raise RecordingError("left and right must be one-dimensional and of equal length")
    options = {name: value for name, value in locals().items()
               if name not in ("left", "right", "fs")}
    run = _Bands(fs, **options)  # type: ignore[arg-type]
    run.expect(left.size, "the signal")
    for start in range(0, left.size, FILE_BLOCK):
        run.push(left[start:start + FILE_BLOCK], right[start:start + FILE_BLOCK], "the signal")
    return run.finish("the signal")


analyze_bands.__doc__ = """Per-band cues of two channels (any float arrays of equal length).

    Parameters
    ----------
    left, right : array_like
        The two channels. With ``right`` None, ``left`` holds both, of
        shape (frames, 2) or (2, frames); a (2, 2) array is refused.
    fs : int
        The sampling frequency in Hz.""" + _PARAMETERS_DOC + """

    Returns
    -------
    BandCues
        The maps [band, time], the center frequencies, the time axis,
        every parameter and the per-band statistics.
    """


def analyze_bands_file(path: PathLike, *, low_hz: float = LOW_HZ, high_hz: float = HIGH_HZ,
                       bands_per_erb: float = BANDS_PER_ERB, envelope: str = "none",
                       envelope_above_hz: float = 1500.0,
                       envelope_cutoff_hz: float = ENVELOPE_CUTOFF_HZ, hop_ms: float = HOP_MS,
                       tau_ic_ms: float = 10.0, tau_ild_ms: float = 10.0,
                       tau_itd_ms: float = 10.0, tau_cycles: Optional[float] = None,
                       max_itd_ms: float = 1.0, max_ild_db: float = MAX_ILD_DB,
                       ic_threshold: float = IC_THRESHOLD, rising: bool = False,
                       warmup_time_constants: float = WARMUP_TIME_CONSTANTS,
                       min_coherent_ms: float = MIN_COHERENT_MS, jobs: Optional[int] = None,
                       cues: str = "auto", head_itd_ms: float = HEAD_ITD_MS,
                       cue_split_hz: float = CUE_SPLIT_HZ,
                       envelope_ic_threshold: float = ENVELOPE_IC_THRESHOLD,
                       progress: Optional[Callable[[int, int], object]] = None) -> BandCues:
    options = {name: value for name, value in locals().items()
               if name not in ("path", "progress")}
    with open_recording(path) as recording:
        run = _Bands(recording.fs, **options)  # type: ignore[arg-type]
        if recording.frames > 0:
            run.expect(recording.frames, recording.name)
        done = 0
        for left, right in recording.blocks(FILE_BLOCK):
            run.push(left, right, recording.name)
            done += left.size
            if progress is not None:
                progress(done, recording.frames)
        return run.finish(recording.name)


analyze_bands_file.__doc__ = """Per-band cues of a two-channel recording in any format libsndfile
    reads, read in blocks (memory does not grow with the recording beyond
    the maps).

    Parameters
    ----------
    path : path
        The recording.""" + _PARAMETERS_DOC + """
    progress : callable, optional
        Called as ``progress(done, total)`` with the frames analyzed so
        far and those of the whole recording, after every block.

    Returns
    -------
    BandCues

    Raises
    ------
    RecordingError
        For a file that cannot be read or is not two-channel, with the
        wording of `analyze_file`.
    """


def _bands_options(options: Dict[str, object]) -> Dict[str, object]:
    """Every option of `_Bands`: ``options`` over the defaults of
    `analyze_bands`."""
    import inspect

    defaults = {name: p.default for name, p in inspect.signature(analyze_bands).parameters.items()
                if p.kind is p.KEYWORD_ONLY}
    unknown = set(options) - set(defaults)
    if unknown:
        raise TypeError(f"unknown option(s): {', '.join(sorted(unknown))}")
    return dict(defaults, **options)
