"""Measured heads: SOFA files of head-related impulse responses
(`read_sofa`, `HrirSet`), binaural scenes rendered from them at a
direction or along a trajectory (`render`, `Rendering`), and a head's
cues, its responses' own and those the analysis finds (`hrir_cues`,
`head_table`, `HrirCues`, `HeadTable`), a head's per-band table of every
direction (`make_head_table`, `HeadBandTable`), scenes in shoebox rooms
(`render_room`, `image_sources`, `ImageSources`), and where the sources
of a recording are (`localize`, `localize_file`, `Localization`)."""

from .head_tables import HeadBandTable, HeadTableError, make_head_table
from .hrtf_cues import HeadTable, HrirCues, head_table, hrir_cues
from .localization import Localization, localize, localize_file
from .rendering import Rendering, render
from .rooms import ImageSources, image_sources, render_room
from .sofa import HrirSet, SofaError, SofaWarning, read_sofa

__all__ = ["HeadBandTable", "HeadTable", "HeadTableError", "HrirCues", "HrirSet",
           "ImageSources", "Localization", "Rendering", "SofaError", "SofaWarning", "head_table",
           "hrir_cues", "image_sources", "localize", "localize_file", "make_head_table",
           "read_sofa", "render", "render_room"]
