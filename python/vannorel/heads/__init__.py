"""Measured heads: SOFA files of head-related impulse responses
(`read_sofa`, `HrirSet`), binaural scenes rendered from them at a
direction or along a trajectory (`render`, `Rendering`), and a head's
cues, its responses' own and those the analysis finds (`hrir_cues`,
`head_table`, `HrirCues`, `HeadTable`)."""

from .hrtf_cues import HeadTable, HrirCues, head_table, hrir_cues
from .rendering import Rendering, render
from .sofa import HrirSet, SofaError, read_sofa

__all__ = ["HeadTable", "HrirCues", "HrirSet", "Rendering", "SofaError", "head_table",
           "hrir_cues", "read_sofa", "render"]
