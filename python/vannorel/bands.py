"""The per-band analysis under its earlier name: ``vannorel.bands`` is the
module `vannorel.analysis.bands` itself (``analyze_bands``,
``analyze_bands_file``, ``BandCues``, ...)."""

import sys

from .analysis import bands as _bands

sys.modules[__name__] = _bands
