"""Binaural cues (ILD, ITD, IC and power) of two-channel recordings,
computed by vannorel's analysis (in-process, or by the program), as
numpy arrays and pictures.

Two lines from a stereo WAV file to numpy arrays::

    import vannorel
    cues = vannorel.analyze_file("recording.wav")   # cues.itd, cues.ild, cues.ic, cues.time

Per-band maps (gammatone filterbank, every band in parallel threads)::

    maps = vannorel.analyze_bands_file("recording.wav")  # maps.cf, maps.time, maps.itd[band, time]

The command line is ``python3 -m vannorel {analyze,plot,bands,batch,demo}``.
"""

from .audio import read_recording, write_recording
from .band_plotting import draw_bands, plot_bands
from .bands import BandCues, analyze_bands, analyze_bands_file, centre_frequencies
from .batch import run_batch, summarise_recording
from .cue_outputs import load_cues, load_hdf5_cues, save_hdf5_cues
from .errors import (
    ExtensionNotFoundError, FormatError, ProgramError, ProgramNotFoundError, RecordingError,
    VannorelError,
)
from .extension import load_extension
from .file_analysis import analyze_file
from .formats import Cues, read_cues, read_samples, write_cues, write_samples
from .params import (
    band_time_constants_ms, hop_samples, lag_range, smoothing_constant, time_constant_ms,
)
from .plotting import draw_cues, plot_cues
from .runner import analyze, analyze_samples, find_program
from .selection import CueAccumulator, CueStatistics, SelectionRule, warmup_frames
from .stream import CueStream
from .summary import coherent_frames, coherent_summary, cue_statistics

__all__ = [
    "BandCues", "CueAccumulator", "CueStatistics", "CueStream", "Cues",
    "ExtensionNotFoundError", "FormatError", "ProgramError", "ProgramNotFoundError",
    "RecordingError", "SelectionRule", "VannorelError", "analyze", "analyze_bands",
    "analyze_bands_file", "analyze_file", "analyze_samples", "band_time_constants_ms",
    "centre_frequencies", "coherent_frames", "coherent_summary", "cue_statistics",
    "draw_bands", "draw_cues", "find_program", "hop_samples", "lag_range", "load_cues",
    "load_extension", "load_hdf5_cues", "plot_bands", "plot_cues", "save_hdf5_cues",
    "warmup_frames",
    "read_cues", "read_recording", "read_samples", "run_batch", "smoothing_constant",
    "summarise_recording", "time_constant_ms", "write_cues", "write_recording",
    "write_samples",
]

# Measured heads: SOFA files, rendered scenes, a head's cues.
from .head_tables import HeadBandTable, HeadTableError, make_head_table  # noqa: E402
from .hrtf_cues import HeadTable, HrirCues, head_table, hrir_cues  # noqa: E402
from .rendering import Rendering, render  # noqa: E402
from .rooms import ImageSources, image_sources, render_room  # noqa: E402
from .sofa import HrirSet, SofaError, SofaWarning, read_sofa  # noqa: E402

__all__ += ["HeadBandTable", "HeadTableError", "ImageSources", "image_sources",
            "make_head_table", "render_room"]
__all__ += ["HeadTable", "HrirCues", "HrirSet", "Rendering", "SofaError", "SofaWarning",
            "head_table", "hrir_cues", "read_sofa", "render"]
