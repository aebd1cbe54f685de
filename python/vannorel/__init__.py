"""Binaural cues (ILD, ITD, IC and power) of two-channel recordings,
computed by vannorel's analysis (in-process, or by the program), as
numpy arrays and pictures.

Two lines from a stereo WAV file to numpy arrays::

    import vannorel
    cues = vannorel.analyze_file("recording.wav")   # cues.itd, cues.ild, cues.ic, cues.time

Per-band maps (gammatone filterbank, every band in parallel threads)::

    maps = vannorel.analyze_bands_file("recording.wav")  # maps.cf, maps.time, maps.itd[band, time]

The command line is ``python3 -m vannorel {analyze,plot,bands,batch,view,demo,render,hrtf,head-demo,localize}``.

Every public name is importable from here; the subpackages hold them by
concern: `vannorel.analysis` (the engine, the stream, the per-band
analysis, the parameters), `vannorel.statistics` (coherent values and
their statistics), `vannorel.files` (sample, cue and recording files),
`vannorel.heads` (SOFA files, rendering, a head's cues), `vannorel.plots`
(pictures), `vannorel.batch` (many recordings, locally, on Dask or Slurm)
and `vannorel.commands` (the command line).
"""

from ._release import package_version
from ._errors import (
    ExtensionNotFoundError, FormatError, ProgramError, ProgramNotFoundError, RecordingError,
    VannorelError,
)
from .analysis import (
    BandCues, CueStream, analyze, analyze_bands, analyze_bands_file, analyze_file,
    analyze_samples, band_time_constants_ms, center_frequencies, centre_frequencies, find_program,
    hop_samples,
    lag_range, load_extension, smoothing_constant, time_constant_ms,
)
from .batch import run_batch, summarise_recording, summarize_recording
from .files import (
    Cues, load_cues, load_hdf5_cues, read_cues, read_recording, read_samples, save_cues,
    save_hdf5_cues,
    write_cues, write_recording, write_samples,
)
from .plots import draw_bands, draw_cues, plot_bands, plot_cues
from .statistics import (
    CueAccumulator, CueStatistics, SelectionRule, coherent_frames, coherent_summary,
    cue_statistics, warmup_frames,
)

#: The package's version.
__version__ = package_version()

__all__ = [
    "BandCues", "CueAccumulator", "CueStatistics", "CueStream", "Cues",
    "ExtensionNotFoundError", "FormatError", "ProgramError", "ProgramNotFoundError",
    "RecordingError", "SelectionRule", "VannorelError", "analyze", "analyze_bands",
    "analyze_bands_file", "analyze_file", "analyze_samples", "band_time_constants_ms",
    "center_frequencies", "centre_frequencies", "coherent_frames", "coherent_summary",
    "cue_statistics",
    "draw_bands", "draw_cues", "find_program", "hop_samples", "lag_range", "load_cues",
    "load_extension", "load_hdf5_cues", "plot_bands", "plot_cues", "save_cues", "save_hdf5_cues",
    "warmup_frames",
    "read_cues", "read_recording", "read_samples", "run_batch", "smoothing_constant",
    "summarise_recording", "summarize_recording", "time_constant_ms", "write_cues",
    "write_recording",
    "write_samples",
]

# Measured heads: SOFA files, rendered scenes, a head's cues.
from .heads import (  # noqa: E402
    HeadBandTable, HeadTable, HeadTableError, HrirCues, HrirSet, ImageSources, Localization,
    Rendering, SofaError, SofaWarning, head_table, hrir_cues, image_sources, localize,
    localize_file, make_head_table, read_sofa, render, render_room,
)

__all__ += ["HeadBandTable", "HeadTable", "HeadTableError", "HrirCues", "HrirSet",
            "ImageSources", "Localization", "Rendering", "SofaError", "SofaWarning",
            "head_table", "hrir_cues", "image_sources", "localize", "localize_file",
            "make_head_table", "read_sofa", "render", "render_room"]

# The module path that the per-band analysis had before the subpackages.
from . import bands  # noqa: E402,F401
