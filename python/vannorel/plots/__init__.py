"""Pictures: the cues of one recording over time with the histograms of
the coherent values (`draw_cues`, `plot_cues`), per-band maps
(`draw_bands`, `plot_bands`) and a head's cues against azimuth
(`draw_head_table`, `plot_head_table`) and a localisation
(`draw_localization`, `localization_png`). ``draw_*`` return a matplotlib
figure, ``plot_*`` write a PNG."""

from .band_pictures import draw_bands, plot_bands
from .cue_pictures import draw_cues, plot_cues
from .head_pictures import draw_head_table, plot_head_table
from .localization_pictures import draw_localization, localization_png

__all__ = ["draw_bands", "draw_cues", "draw_head_table", "draw_localization",
           "localization_png", "plot_bands", "plot_cues", "plot_head_table"]
