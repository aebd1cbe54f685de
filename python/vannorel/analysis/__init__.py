"""The analysis: the cues of samples (`analyze_samples`, `analyze`), of a
recording file (`analyze_file`), block by block (`CueStream`) and per
band through the gammatone filterbank (`analyze_bands`,
`analyze_bands_file`, `BandCues`), run in-process by the compiled
extension (`load_extension`) or by the vannorel program (`find_program`);
and the parameters in time units (`smoothing_constant`, `lag_range`,
`hop_samples`, ...)."""

from .band_cues import BandCues
from .bands import analyze_bands, analyze_bands_file, center_frequencies, centre_frequencies
from .extension import load_extension
from .file_analysis import analyze_file
from .parameters import (
    band_time_constants_ms, hop_samples, lag_range, smoothing_constant, time_constant_ms,
)
from .runner import analyze, analyze_samples, find_program
from .stream import CueStream

__all__ = ["BandCues", "CueStream", "analyze", "analyze_bands", "analyze_bands_file",
           "analyze_file", "analyze_samples", "band_time_constants_ms", "center_frequencies",
           "centre_frequencies",
           "find_program", "hop_samples", "lag_range", "load_extension", "smoothing_constant",
           "time_constant_ms"]
