"""Binaural cues (ILD, ITD, IC and power) of two-channel recordings,
computed by the vannorel program, as numpy arrays and pictures.

Two lines from a stereo WAV file to numpy arrays::

    import vannorel
    cues = vannorel.analyze_file("recording.wav")   # cues.itd, cues.ild, cues.ic, cues.time

The command line is ``python3 -m vannorel {analyze,plot,batch,demo}``.
"""

from .audio import read_recording, write_recording
from .batch import run_batch, summarise_recording
from .errors import (
    FormatError, ProgramError, ProgramNotFoundError, RecordingError, VannorelError,
)
from .formats import Cues, read_cues, read_samples, write_cues, write_samples
from .params import lag_range, smoothing_constant, time_constant_ms
from .plotting import draw_cues, plot_cues
from .runner import analyze, analyze_file, analyze_samples, find_program
from .summary import coherent_frames, coherent_summary

__all__ = [
    "Cues", "FormatError", "ProgramError", "ProgramNotFoundError", "RecordingError",
    "VannorelError", "analyze", "analyze_file", "analyze_samples", "coherent_frames",
    "coherent_summary", "draw_cues", "find_program", "lag_range", "plot_cues",
    "read_cues", "read_recording", "read_samples", "run_batch", "smoothing_constant",
    "summarise_recording", "time_constant_ms", "write_cues", "write_recording",
    "write_samples",
]

# Measured heads: SOFA files, rendered scenes, a head's cues.
from .hrtf_cues import HeadTable, HrirCues, head_table, hrir_cues  # noqa: E402
from .rendering import Rendering, render  # noqa: E402
from .sofa import HrirSet, SofaError, read_sofa  # noqa: E402

__all__ += ["HeadTable", "HrirCues", "HrirSet", "Rendering", "SofaError", "head_table",
            "hrir_cues", "read_sofa", "render"]
