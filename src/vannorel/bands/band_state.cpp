#include "vannorel/bands/band_state.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "vannorel/analysis/frame_loop_state.h"

namespace vannorel {

namespace band_detail {

void startStatistics(BandState& band, const SelectionRule& rule) {
    const std::int64_t D = band.setup.params.maxitds;
    BandStatistics& s = band.statistics;
    s.itdCounts.assign(static_cast<std::size_t>(2 * D + 1), 0);
    const double limit = std::fabs(static_cast<double>(band.setup.params.maxild));
    const std::int64_t fine = std::max<std::int64_t>(1, rule.ildFineBins);
    s.ildCounts.assign(static_cast<std::size_t>(fine + 2), 0);
    s.ildLimit = limit;
    s.ildBinWidth = limit > 0.0 ? 2.0 * limit / static_cast<double>(fine) : 1.0;
    s.itdBinsPerLag = rule.itdBinsPerLag;
    s.cueItdCounts.assign(static_cast<std::size_t>(2 * rule.itdBinsPerLag * (D + 1) + 1), 0);
    s.cueIldCounts.assign(s.ildCounts.size(), 0);
    // The bin of an ILD is (value / width) + limit / width + 1, with both
    // quotients as products by the one reciprocal, formed here once.
    band.ildScale = 1.0 / s.ildBinWidth;
    band.ildOffset = s.ildLimit * band.ildScale;
    band.lagsPerMs = static_cast<double>(band.setup.params.fs) / 1000.0;
    band.itdOfLag.resize(static_cast<std::size_t>(2 * D + 1));
    for (std::int64_t j = 0; j <= 2 * D; ++j) {
        band.itdOfLag[static_cast<std::size_t>(j)] = lagToItd(j, D, band.setup.params.fs);
    }
}

// The lag index whose ITD is itd, or -1. The lags' ITDs are distinct, so
// the guess only saves the search; its rounding does not change the answer.
static std::int64_t lagOfItd(const BandState& band, float itd) {
    const std::int64_t D = band.setup.params.maxitds;
    const double guess = std::nearbyint(static_cast<double>(itd) * band.lagsPerMs);
    if (guess >= static_cast<double>(-D) && guess <= static_cast<double>(D)) {
        const auto j = static_cast<std::int64_t>(guess) + D;
        if (band.itdOfLag[static_cast<std::size_t>(j)] == itd) return j;
    }
    for (std::size_t j = 0; j < band.itdOfLag.size(); ++j) {
        if (band.itdOfLag[j] == itd) return static_cast<std::int64_t>(j);
    }
    return -1;
}

// Counts a coherent value's ILD into counts (or nan).
static void countIld(const BandState& band, std::vector<std::int64_t>& counts, std::int64_t& nan,
                     float ild) {
    const BandStatistics& s = band.statistics;
    if (std::isnan(ild)) {
        ++nan;
        return;
    }
    const auto fine = static_cast<std::int64_t>(counts.size()) - 2;
    const double value = static_cast<double>(ild);
    std::int64_t bin = 0;
    if (value >= s.ildLimit) {
        bin = fine + 1;
    } else if (value > -s.ildLimit) {
        const auto index =
            static_cast<std::int64_t>(value * band.ildScale + band.ildOffset + 1.0);
        bin = std::min(fine, std::max<std::int64_t>(1, index));
    }
    ++counts[static_cast<std::size_t>(bin)];
}

static void count(BandState& band, const SelectionRule& rule, std::int64_t k, float ild, float itd,
           float ic) {
    const float previous = band.previousIc;
    band.previousIc = ic;
    if (k < band.setup.warmup) return;
    BandStatistics& s = band.statistics;
    ++s.values;
    if (!(ic > rule.icThreshold)) return;
    if (rule.rising && !(k > 0 && ic > previous)) return;
    ++s.coherent;
    const std::int64_t lag = lagOfItd(band, itd);
    if (lag >= 0) ++s.itdCounts[static_cast<std::size_t>(lag)];
    countIld(band, s.ildCounts, s.ildNan, ild);
}

static void countCue(BandState& band, const SelectionRule& rule, std::int64_t k, float ild,
              const BandCue& cue) {
    const float previous = band.previousCueIc;
    band.previousCueIc = cue.ic;
    if (k < band.setup.warmup) return;
    const float threshold =
        band.setup.cues == BandCueSource::envelope ? rule.envelopeIcThreshold : rule.icThreshold;
    if (!(cue.ic > threshold)) return;
    if (rule.rising && !(k > 0 && cue.ic > previous)) return;
    BandStatistics& s = band.statistics;
    ++s.cueCoherent;
    countIld(band, s.cueIldCounts, s.cueIldNan, ild);
    if (cue.ambiguous) {
        ++s.cueAmbiguous;
        return;
    }
    const double lags = static_cast<double>(cue.itd) * band.setup.params.fs / 1000.0;
    const auto last = static_cast<std::int64_t>(s.cueItdCounts.size()) - 1;
    const double bin = std::nearbyint(lags * static_cast<double>(s.itdBinsPerLag)) +
                       static_cast<double>(last / 2);
    if (!(bin == bin)) return;
    const std::int64_t i = bin < 0.0 ? 0 : bin > static_cast<double>(last)
                                               ? last
                                               : static_cast<std::int64_t>(bin);
    ++s.cueItdCounts[static_cast<std::size_t>(i)];
}

void toSingle(const double* from, float* to, std::int64_t n) {
    for (std::int64_t i = 0; i < n; ++i) to[i] = static_cast<float>(from[i]);
}

// The samples of one channel for the band's streams from its filter's
// output re (and im, where the band has a Hilbert envelope): band samples
// into band, the Hilbert envelope into envelope (each where the band has it).
static void channelSignals(BandState& band, EnvelopeFilter& rectified, AnalyticEnvelope& hilbert,
                           std::int64_t n, double* re, double* im, float* samples,
                           float* envelope) {
    if (band.hasEnvelope) {
        hilbert.apply(re, im, im, n);
        toSingle(im, envelope, n);
    }
    if (!band.hasFine) return;
    if (band.setup.envelope) rectified.apply(re, n);
    toSingle(re, samples, n);
}

// Refined ITD and IC of value i of one stream: by the cosine fit, whose
// offset (cosinePeakOffsets) is given, or by the parabola.
static void refineByCosine(const BandState& band, StreamOut& o, std::size_t i, double offset,
                           float& itd, float& ic) {
    itd = refinedItd(o.itdLag[i], band.setup.params.maxitds, offset, band.setup.params.fs);
    ic = static_cast<float>(cosinePeakValue(band.fit, o.icBelow[i], o.ic[i], o.icAbove[i]));
}

static void refineByParabola(const BandState& band, StreamOut& o, std::size_t i, float& itd,
                             float& ic) {
    const RefinedPeak lag = parabolaPeak(o.itdBelow[i], o.itdAt[i], o.itdAbove[i]);
    itd = refinedItd(o.itdLag[i], band.setup.params.maxitds, lag.offset, band.setup.params.fs);
    ic = static_cast<float>(parabolaPeak(o.icBelow[i], o.ic[i], o.icAbove[i]).value);
}

// One band's block from its filters' outputs (see channelSignals).
static void analyseBlock(BandState& band, const SelectionRule& rule, std::int64_t hop,
                         double* leftRe, double* rightRe, double* leftIm, double* rightIm,
                         std::int64_t n, Scratch& s) {
    channelSignals(band, band.leftEnvelope, band.leftHilbert, n, leftRe, leftIm,
                   s.leftBand.data(), s.leftEnvelope.data());
    channelSignals(band, band.rightEnvelope, band.rightHilbert, n, rightRe, rightIm,
                   s.rightBand.data(), s.rightEnvelope.data());
    // The first stream's values are the band's own cues (ild, itd, ic, power).
    StreamOut& first = band.hasFine ? s.fine : s.envelope;
    std::int64_t m = 0;
    if (band.hasFine) {
        m = band.stream.push(s.leftBand.data(), s.rightBand.data(), n, s.fine.cues(),
                             s.fine.neighbours());
        if (band.envelopeStream) {
            band.envelopeStream->push(s.leftEnvelope.data(), s.rightEnvelope.data(), n,
                                      s.envelope.cues(), s.envelope.neighbours());
        }
    } else {
        m = band.stream.push(s.leftEnvelope.data(), s.rightEnvelope.data(), n,
                             s.envelope.cues(), s.envelope.neighbours());
    }
    const float none = std::numeric_limits<float>::quiet_NaN();
    const bool cosine = band.hasFine && !band.setup.envelope;
    if (cosine) {
        cosinePeakOffsets(band.fit, s.fine.itdBelow.data(), s.fine.itdAt.data(),
                          s.fine.itdAbove.data(), s.fineOffsets.data(), m);
    }
    BandSeries& series = band.series;
    const auto slot = static_cast<std::size_t>(band.blocks % 2);
    const float* guides = band.lower ? band.lower->guides[slot].data() : nullptr;
    float* guiding = band.guides[slot].empty() ? nullptr : band.guides[slot].data();
    for (std::int64_t i = 0; i < m; ++i) {
        const std::int64_t k = band.handedOut + i;
        const auto u = static_cast<std::size_t>(i);
        float fineItd = none, fineIc = none, envelopeItd = none, envelopeIc = none;
        if (cosine) {
            refineByCosine(band, s.fine, u, s.fineOffsets[u], fineItd, fineIc);
        } else if (band.hasFine) {
            refineByParabola(band, s.fine, u, fineItd, fineIc);
        }
        if (band.hasEnvelope) refineByParabola(band, s.envelope, u, envelopeItd, envelopeIc);
        const BandCue cue = resolveBandCue(band.resolution, fineItd, fineIc, envelopeItd,
                                           envelopeIc, guides ? guides[u] : none);
        if (guiding) guiding[u] = guideOf(cue);
        count(band, rule, k, first.ild[u], first.itd[u], first.ic[u]);
        countCue(band, rule, k, first.ild[u], cue);
        // The values at the hop, k = 0, hop, 2 hop, ...: found by stepping,
        // not by a remainder per value.
        if (k == band.nextKept) {
            band.nextKept += hop;
            series.ild.push_back(first.ild[u]);
            series.itd.push_back(first.itd[u]);
            series.ic.push_back(first.ic[u]);
            series.power.push_back(first.power[u]);
            series.fineItd.push_back(fineItd);
            series.fineIc.push_back(fineIc);
            series.envelopeItd.push_back(envelopeItd);
            series.envelopeIc.push_back(envelopeIc);
            series.cueItd.push_back(cue.itd);
            series.cueIc.push_back(cue.ic);
            series.ambiguous.push_back(cue.ambiguous ? 1 : 0);
        }
    }
    band.handedOut += m;
    ++band.blocks;
}

void analyseGroupBlock(BandState* const* group, std::int64_t count, const SelectionRule& rule,
                       std::int64_t hop, const float* left, const float* right, std::int64_t n,
                       Scratch& s) {
    GammatoneFilter* filters[2 * bandsPerGroup] = {};
    const float* in[2 * bandsPerGroup] = {};
    double* re[2 * bandsPerGroup] = {};
    double* im[2 * bandsPerGroup] = {};
    bool analytic = false;
    for (std::int64_t b = 0; b < count; ++b) {
        const auto u = static_cast<std::size_t>(2 * b);
        filters[u] = &group[b]->leftFilter;
        filters[u + 1] = &group[b]->rightFilter;
        in[u] = left;
        in[u + 1] = right;
        re[u] = s.filtered[u].data();
        re[u + 1] = s.filtered[u + 1].data();
        im[u] = s.imaginary[u].data();
        im[u + 1] = s.imaginary[u + 1].data();
        analytic = analytic || group[b]->hasEnvelope;
    }
    const int lanes = static_cast<int>(2 * count);
    if (analytic) {
        filterGammatoneAnalyticGroup(filters, in, re, im, lanes, n);
    } else {
        filterGammatoneGroup(filters, in, re, lanes, n);
    }
    for (std::int64_t b = 0; b < count; ++b) {
        const auto u = static_cast<std::size_t>(2 * b);
        analyseBlock(*group[b], rule, hop, re[u], re[u + 1], im[u], im[u + 1], n, s);
    }
}

}  // namespace band_detail

}  // namespace vannorel
