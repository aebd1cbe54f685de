"""Measured heads: SOFA files of head-related impulse responses
(`read_sofa`, `HrirSet`), binaural scenes rendered from them at a
direction or along a trajectory (`render`, `Rendering`), and a head's
cues, its responses' own and those the analysis finds (`hrir_cues`,
`head_table`, `HrirCues`, `HeadTable`), and where the sources of a
recording are (`localize`, `localize_file`, `Localization`)."""

from .hrtf_cues import HeadTable, HrirCues, head_table, hrir_cues
from .localization import Localization, localize, localize_file
from .rendering import Rendering, render
from .sofa import HrirSet, SofaError, read_sofa

__all__ = ["HeadTable", "HrirCues", "HrirSet", "Localization", "Rendering", "SofaError",
           "head_table", "hrir_cues", "localize", "localize_file", "read_sofa", "render"]
