"""Period aliases of the fine structure through a measured head: the
band cue shows the head's own ITD, never the ITD a period away, from the
directions where the band's envelope could not tell them apart."""

from __future__ import annotations

import numpy as np
import pytest

from vannorel import bands
from vannorel.heads.response_cues import response_band_cues

from test_band_cues import kemar_source, needs_kemar, steady


@needs_kemar
@pytest.mark.parametrize("azimuth", [30, 135])
def test_no_alias_shown_below_the_split(azimuth):
    # KEMAR at +30 degrees: at 1 kHz the envelope ITD lies a third of a period
    # from the fine structure's, so it chose the alias (-0.64 against
    # +0.35 ms) in half the values; at 135 degrees the largest correlation
    # peak of the responses themselves lies at the alias at 1.2 kHz. The
    # band below tells them apart.
    left, right, head, i, fs = kemar_source(azimuth, 1.0, 7)
    m = bands.analyze_bands(left.astype(np.float32), right.astype(np.float32), fs,
                            low_hz=400, high_hz=1500, hop_ms=1.0)
    own = response_band_cues(head.left[i], head.right[i], m.cf, fs).fine_itd_ms
    period = 1000.0 / m.cf
    itd, ic = steady(m, "itd"), steady(m, "ic")
    for b in range(m.cf.size):
        shown = np.isfinite(itd[b]) & (ic[b] > bands.IC_THRESHOLD)
        assert shown.sum() > 0.9 * (ic[b] > bands.IC_THRESHOLD).sum(), m.cf[b]
        # every value shown lies nearer the head's own ITD than its aliases
        assert np.all(np.abs(itd[b][shown] - own[b]) < 0.25 * period[b]), m.cf[b]
        # (KEMAR's responses at 135 degrees are less coherent than the
        # threshold near 1.1 kHz: no median there)
        median = m.statistics["itd_median_ms"][b]
        assert not abs(median - own[b]) >= 0.03, (m.cf[b], median, own[b])
    assert np.array_equal(m.params["band_guided"], (m.cf > 556) & (m.cf < 1500))


@pytest.mark.parametrize("cues, guided", [
    ("auto", [0, 0, 1, 1, 1, 0, 0]),
    ("fine", [0, 0, 1, 1, 1, 0, 0]),   # above the split fine ITDs are not guided
    ("envelope", [0] * 7),
    ("integer", [0] * 7),
])
def test_which_bands_are_guided(cues, guided):
    x = np.random.default_rng(1).standard_normal(4000).astype(np.float32)
    m = bands.analyze_bands(x, x, 48000, low_hz=400, high_hz=2500, bands_per_erb=0.5,
                            cues=cues)
    assert m.cf.size == 7 and m.params["band_guided"].tolist() == guided
