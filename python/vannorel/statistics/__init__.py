"""Statistics of the cues: which values count as coherent (`SelectionRule`,
the warm-up left out, `warmup_frames`), their medians, quartiles and
histograms accumulated block by block (`CueAccumulator`, `CueStatistics`),
and the summaries of a whole series (`cue_statistics`, `coherent_frames`,
`coherent_summary`)."""

from .accumulator import CueAccumulator, CueStatistics
from .selection import SelectionRule, warmup_frames
from .summary import coherent_frames, coherent_summary, cue_statistics

__all__ = ["CueAccumulator", "CueStatistics", "SelectionRule", "coherent_frames",
           "coherent_summary", "cue_statistics", "warmup_frames"]
