#include "vannorel/bands/band_state.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "vannorel/analysis/frame_loop_state.h"
#include "vannorel/bands/band_bins.h"
#include "vannorel/bands/peak_refinement.h"
#include "vannorel/numerics/nearest_whole.h"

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
    band.binsFit = bandBinsFit(static_cast<std::int64_t>(s.ildCounts.size()),
                               static_cast<std::int64_t>(s.cueItdCounts.size()));
    band.itdOfLag.resize(static_cast<std::size_t>(2 * D + 1));
    for (std::int64_t j = 0; j <= 2 * D; ++j) {
        band.itdOfLag[static_cast<std::size_t>(j)] = lagToItd(j, D, band.setup.params.fs);
    }
}

// The lag index whose ITD is itd, or -1. The lags' ITDs are distinct, so
// a guess that holds it is the answer; the guesses only save the search.
// The first guess is the stream's own lag of the value (known: the lag the
// ITD came from), the second the ITD in lags.
static std::int64_t lagOfItd(const BandState& band, float itd, std::int32_t known) {
    const std::int64_t D = band.setup.params.maxitds;
    if (known >= 0 && known <= 2 * D && band.itdOfLag[static_cast<std::size_t>(known)] == itd) {
        return known;
    }
    const double guess = nearestWhole(static_cast<double>(itd) * band.lagsPerMs);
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

// Counts the ILDs of the chosen values (count of them) into counts (or
// nan): from their bins (ildBins, fine + 2 for a NaN) where given, one by
// one otherwise.
static void countIlds(const BandState& band, const StreamOut& first, const std::int32_t* bins,
                      const std::int32_t* chosen, std::int64_t count,
                      std::vector<std::int64_t>& counts, std::int64_t& nan) {
    if (bins == nullptr) {
        for (std::int64_t k = 0; k < count; ++k) {
            countIld(band, counts, nan, first.ild[static_cast<std::size_t>(chosen[k])]);
        }
        return;
    }
    const auto nanBin = static_cast<std::int32_t>(counts.size());
    std::int64_t* const c = counts.data();
    std::int64_t nans = 0;
    for (std::int64_t k = 0; k < count; ++k) {
        const std::int32_t bin = bins[chosen[k]];
        const bool isNan = bin == nanBin;
        c[isNan ? 0 : bin] += isNan ? 0 : 1;
        nans += isNan ? 1 : 0;
    }
    nan += nans;
}

// The first value of a block of m that the statistics count: those before
// the band's warm-up are not.
static std::int64_t firstCounted(const BandState& band, std::int64_t m) {
    return std::min(m, std::max<std::int64_t>(0, band.setup.warmup - band.handedOut));
}

// The values of a block of m that the rule selects, from the first after
// the warm-up: their indices into chosen, in order; returns how many. A
// value is selected when its IC is above threshold and, where the rule says
// so, above the one before it (previous: the IC before the block's first).
// Without a branch per value: each index is written, and kept by counting.
static std::int64_t selectValues(const BandState& band, const SelectionRule& rule,
                                 float threshold, const float* ic, float previous,
                                 std::int64_t m, std::int32_t* chosen) {
    const std::int64_t from = firstCounted(band, m);
    std::int64_t count = 0;
    if (!rule.rising) {
        for (std::int64_t i = from; i < m; ++i) {
            chosen[count] = static_cast<std::int32_t>(i);
            count += ic[i] > threshold ? 1 : 0;
        }
        return count;
    }
    for (std::int64_t i = from; i < m; ++i) {
        const float before = i > 0 ? ic[i - 1] : previous;
        const bool rising = (band.handedOut + i > 0) & (ic[i] > before);
        chosen[count] = static_cast<std::int32_t>(i);
        count += (ic[i] > threshold) & rising ? 1 : 0;
    }
    return count;
}

// The statistics of the band's own cues (the first stream's) over a block.
static void countValues(BandState& band, const SelectionRule& rule, const StreamOut& first,
                        std::int64_t m, const std::int32_t* bins, std::int32_t* chosen) {
    BandStatistics& s = band.statistics;
    s.values += m - firstCounted(band, m);
    const std::int64_t count =
        selectValues(band, rule, rule.icThreshold, first.ic.data(), band.previousIc, m, chosen);
    s.coherent += count;
    for (std::int64_t c = 0; c < count; ++c) {
        const auto u = static_cast<std::size_t>(chosen[c]);
        const std::int64_t lag = lagOfItd(band, first.itd[u], first.itdLag[u]);
        if (lag >= 0) ++s.itdCounts[static_cast<std::size_t>(lag)];
    }
    countIlds(band, first, bins, chosen, count, s.ildCounts, s.ildNan);
    if (m > 0) band.previousIc = first.ic[static_cast<std::size_t>(m - 1)];
}

// The statistics of the band cue (its ITD, IC and ambiguity in c) over a
// block, with the first stream's ILD.
static void countCues(BandState& band, const SelectionRule& rule, const StreamOut& first,
                      const std::int32_t* bins, Scratch& c, std::int64_t m) {
    BandStatistics& s = band.statistics;
    const float threshold =
        band.setup.cues == BandCueSource::envelope ? rule.envelopeIcThreshold : rule.icThreshold;
    const auto rate = static_cast<double>(band.setup.params.fs);
    const auto last = static_cast<std::int64_t>(s.cueItdCounts.size()) - 1;
    const auto binsPerLag = static_cast<double>(s.itdBinsPerLag);
    const auto centre = static_cast<double>(last / 2);
    std::int32_t* chosen = c.chosen.data();
    const std::int64_t count =
        selectValues(band, rule, threshold, c.cueIc.data(), band.previousCueIc, m, chosen);
    s.cueCoherent += count;
    countIlds(band, first, bins, chosen, count, s.cueIldCounts, s.cueIldNan);
    if (bins != nullptr) {
        // Every value's bin at once (-1: ambiguous or NaN, in no bin), then
        // the chosen counted without a branch.
        const std::int64_t from = firstCounted(band, m);
        std::int32_t* const cueBins = c.cueBins.data();
        cueItdBins(c.cueItd.data() + from, c.ambiguous.data() + from, rate, binsPerLag,
                   static_cast<std::int32_t>(last), m - from, cueBins + from);
        std::int64_t* const counts = s.cueItdCounts.data();
        std::int64_t ambiguous = 0;
        for (std::int64_t k = 0; k < count; ++k) {
            const auto u = static_cast<std::size_t>(chosen[k]);
            const std::int32_t bin = cueBins[u];
            counts[bin >= 0 ? bin : 0] += bin >= 0 ? 1 : 0;
            ambiguous += c.ambiguous[u] != 0 ? 1 : 0;
        }
        s.cueAmbiguous += ambiguous;
    } else {
        for (std::int64_t k = 0; k < count; ++k) {
            const auto u = static_cast<std::size_t>(chosen[k]);
            if (c.ambiguous[u] != 0) {
                ++s.cueAmbiguous;
                continue;
            }
            const double lags = static_cast<double>(c.cueItd[u]) * rate / 1000.0;
            const double bin = nearestWhole(lags * binsPerLag) + centre;
            if (!(bin == bin)) continue;
            const std::int64_t j = bin < 0.0 ? 0 : bin > static_cast<double>(last)
                                                       ? last
                                                       : static_cast<std::int64_t>(bin);
            ++s.cueItdCounts[static_cast<std::size_t>(j)];
        }
    }
    if (m > 0) band.previousCueIc = c.cueIc[static_cast<std::size_t>(m - 1)];
}

void toSingle(const double* from, float* to, std::int64_t n) {
    for (std::int64_t i = 0; i < n; ++i) to[i] = static_cast<float>(from[i]);
}

// The band samples of one channel for the band's streams from its
// filter's output re, where the band has them.
static void bandSignal(BandState& band, EnvelopeFilter& rectified, std::int64_t n, double* re,
                       float* samples) {
    if (!band.hasFine) return;
    if (band.setup.envelope) rectified.apply(re, n);
    toSingle(re, samples, n);
}

// The refined ITD and IC of every value of the block: the fine
// structure's by the cosine fit (by the parabola where the band's samples
// are an envelope), the Hilbert envelope's by the parabola.
static void refineValues(BandState& band, Scratch& s, std::int64_t m) {
    const std::int64_t D = band.setup.params.maxitds;
    const std::int32_t fs = band.setup.params.fs;
    if (band.hasFine) {
        StreamOut& o = s.fine;
        if (band.setup.envelope) {
            parabolaPeakOffsets(o.itdBelow.data(), o.itdAt.data(), o.itdAbove.data(),
                                s.offsets.data(), m);
            parabolaPeakValues(o.icBelow.data(), o.ic.data(), o.icAbove.data(),
                               s.fineIc.data(), m);
        } else {
            cosinePeakOffsetsOfBlock(band.fit, o.itdBelow.data(), o.itdAt.data(), o.itdAbove.data(),
                              s.offsets.data(), m);
            cosinePeakValues(band.fit, o.icBelow.data(), o.ic.data(), o.icAbove.data(),
                             s.fineIc.data(), m);
        }
        refinedItds(o.itdLag.data(), D, s.offsets.data(), fs, s.fineItd.data(), m);
    }
    if (band.hasEnvelope) {
        StreamOut& o = s.envelope;
        parabolaPeakOffsets(o.itdBelow.data(), o.itdAt.data(), o.itdAbove.data(),
                            s.offsets.data(), m);
        parabolaPeakValues(o.icBelow.data(), o.ic.data(), o.icAbove.data(),
                           s.envelopeIc.data(), m);
        refinedItds(o.itdLag.data(), D, s.offsets.data(), fs, s.envelopeItd.data(), m);
    }
}

// The values at the hop, k = 0, hop, 2 hop, ..., of the block's m values.
static void keepAtHop(BandState& band, std::int64_t hop, const StreamOut& first,
                      const Scratch& s, std::int64_t m) {
    const float none = std::numeric_limits<float>::quiet_NaN();
    BandSeries& series = band.series;
    const std::int64_t end = band.handedOut + m;
    for (; band.nextKept < end; band.nextKept += hop) {
        const auto u = static_cast<std::size_t>(band.nextKept - band.handedOut);
        series.ild.push_back(first.ild[u]);
        series.itd.push_back(first.itd[u]);
        series.ic.push_back(first.ic[u]);
        series.power.push_back(first.power[u]);
        series.fineItd.push_back(band.hasFine ? s.fineItd[u] : none);
        series.fineIc.push_back(band.hasFine ? s.fineIc[u] : none);
        series.envelopeItd.push_back(band.hasEnvelope ? s.envelopeItd[u] : none);
        series.envelopeIc.push_back(band.hasEnvelope ? s.envelopeIc[u] : none);
        series.cueItd.push_back(s.cueItd[u]);
        series.cueIc.push_back(s.cueIc[u]);
        series.ambiguous.push_back(s.ambiguous[u]);
    }
}

// One band's block from its filters' outputs and its Hilbert envelopes
// (where it has them).
static void analyseBlock(BandState& band, const SelectionRule& rule, std::int64_t hop,
                         double* leftRe, double* rightRe, const float* leftHilbert,
                         const float* rightHilbert, std::int64_t n, Scratch& s) {
    bandSignal(band, band.leftEnvelope, n, leftRe, s.leftBand.data());
    bandSignal(band, band.rightEnvelope, n, rightRe, s.rightBand.data());
    // The first stream's values are the band's own cues (ild, itd, ic, power).
    StreamOut& first = band.hasFine ? s.fine : s.envelope;
    std::int64_t m = 0;
    if (band.hasFine) {
        m = band.stream.push(s.leftBand.data(), s.rightBand.data(), n, s.fine.cues(),
                             s.fine.neighbours());
        if (band.envelopeStream) {
            band.envelopeStream->push(leftHilbert, rightHilbert, n,
                                      s.envelope.cues(), s.envelope.neighbours());
        }
    } else {
        m = band.stream.push(leftHilbert, rightHilbert, n,
                             s.envelope.cues(), s.envelope.neighbours());
    }
    refineValues(band, s, m);
    const auto slot = static_cast<std::size_t>(band.blocks % 2);
    const BandCueInputs in{band.hasFine ? s.fineItd.data() : nullptr,
                           band.hasFine ? s.fineIc.data() : nullptr,
                           band.hasEnvelope ? s.envelopeItd.data() : nullptr,
                           band.hasEnvelope ? s.envelopeIc.data() : nullptr,
                           band.lower ? band.lower->guides[slot].data() : nullptr};
    const BandCueOutputs out{s.cueItd.data(), s.cueIc.data(), s.ambiguous.data(),
                             band.guides[slot].empty() ? nullptr : band.guides[slot].data()};
    resolveBandCues(band.resolution, in, m, out);
    // The ILD bins of the values the statistics may count, at once where
    // the bins fit in 32 bits.
    const std::int32_t* bins = nullptr;
    if (band.binsFit) {
        const std::int64_t from = firstCounted(band, m);
        const BandStatistics& st = band.statistics;
        ildBins(first.ild.data() + from, st.ildLimit, band.ildScale, band.ildOffset,
                static_cast<std::int32_t>(st.ildCounts.size() - 2), m - from,
                s.ildBins.data() + from);
        bins = s.ildBins.data();
    }
    countValues(band, rule, first, m, bins, s.chosen.data());
    countCues(band, rule, first, bins, s, m);
    keepAtHop(band, hop, first, s, m);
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
    // The Hilbert envelopes of the bands that have them beside their
    // filters, in place of the imaginary parts, then rounded to single.
    const int lanes = static_cast<int>(2 * count);
    if (analytic) {
        AnalyticEnvelope* hilbert[2 * bandsPerGroup] = {};
        for (std::int64_t b = 0; b < count; ++b) {
            if (!group[b]->hasEnvelope) continue;
            hilbert[2 * b] = &group[b]->leftHilbert;
            hilbert[2 * b + 1] = &group[b]->rightHilbert;
        }
        filterGammatoneEnvelopeGroup(filters, hilbert, in, re, im, lanes, n);
        for (int c = 0; c < lanes; ++c) {
            const auto u = static_cast<std::size_t>(c);
            if (hilbert[u] != nullptr) toSingle(im[u], s.envelopes[u].data(), n);
        }
    } else {
        filterGammatoneGroup(filters, in, re, lanes, n);
    }
    for (std::int64_t b = 0; b < count; ++b) {
        const auto u = static_cast<std::size_t>(2 * b);
        analyseBlock(*group[b], rule, hop, re[u], re[u + 1], s.envelopes[u].data(),
                     s.envelopes[u + 1].data(), n, s);
    }
}

}  // namespace band_detail

}  // namespace vannorel
