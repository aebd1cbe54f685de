// The numerics of the band cue: the arc tangent, the peaks between whole
// lags, the resolution of period aliases, the modes of a histogram, and the
// band cue's values, the same bits for any block size and thread count and
// on every target (a hash of their bits against the one recorded here).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <vector>

#include "vannorel/analysis/refined_cues.h"
#include "vannorel/bands/band_analysis.h"
#include "vannorel/bands/band_cues.h"
#include "vannorel/numerics/bit_casts.h"
#include "vannorel/numerics/histogram_modes.h"
#include "vannorel/numerics/portable_math.h"
#include "vannorel/numerics/subsample_peak.h"
#include "band_cue_support.h"

using namespace vannorel;
using namespace vannorel::band_cue_support;

namespace {

constexpr double pi = 3.141592653589793238462643383279502884;

// Without the C library's elementary functions, which the PowerPC target's
// emulator cannot run: angles whose tangents are known exactly.
TEST(PortableAtan, GivesTheAnglesOfKnownTangents) {
    const double root3 = std::sqrt(3.0);
    struct Known {
        double x, angle;
    };
    for (const Known& k : {Known{0.0, 0.0}, Known{1e-300, 1e-300}, Known{1e-9, 1e-9},
                           Known{2.0 - root3, pi / 12}, Known{1.0 / root3, pi / 6},
                           Known{std::sqrt(2.0) - 1.0, pi / 8}, Known{1.0, pi / 4},
                           Known{root3, pi / 3}, Known{2.0 + root3, 5 * pi / 12},
                           Known{1e300, pi / 2 - 1e-300}}) {
        for (double sign : {1.0, -1.0}) {
            // The tangents themselves are rounded: some units of the last place.
            EXPECT_NEAR(portableAtan(sign * k.x), sign * k.angle, 1e-15 * k.angle + 1e-300)
                << k.x;
        }
    }
    EXPECT_EQ(portableAtan(std::numeric_limits<double>::infinity()), pi / 2);
    EXPECT_EQ(portableAtan(-std::numeric_limits<double>::infinity()), -pi / 2);
    EXPECT_TRUE(std::isnan(portableAtan(std::numeric_limits<double>::quiet_NaN())));
}

// r(k) = A cos(w (k - d)) at k = -1, 0, 1, rounded to single as the banks'
// ratios are: the cosine fit returns d and A.
struct CosineCase {
    double cf, fs, d, amplitude;
};

TEST(CosinePeak, IsExactForACosineAtTheCentreFrequency) {
    const CosineCase cases[] = {{80, 48000, 0.3, 1.0},   {500, 44100, -0.45, 0.99},
                                {1500, 48000, 0.5, 0.7}, {4000, 48000, -0.1, 1.0},
                                {7562, 48000, 0.25, 0.95}, {12000, 48000, -0.4, 1.0}};
    for (const CosineCase& c : cases) {
        const double w = 2 * pi * c.cf / c.fs;
        auto r = [&](double k) {
            double s = 0.0, cosine = 0.0;
            portableSinCos(w * (k - c.d), s, cosine);
            return static_cast<float>(c.amplitude * cosine);
        };
        const RefinedPeak p = cosinePeak(cosineFitAt(c.cf, c.fs), r(-1), r(0), r(1));
        // Single rounding of the ratios bounds the error: 2^-24 / (w sin w) lags.
        double sine = 0.0, cosine = 0.0;
        portableSinCos(w, sine, cosine);
        const double bound = 1e-7 / (w * sine) + 1e-9;
        EXPECT_NEAR(p.offset, c.d, bound) << c.cf;
        EXPECT_NEAR(p.value, c.amplitude, 1e-6) << c.cf;
    }
}

// The value alone has the fit's bits, where it fits and where it does not.
TEST(CosinePeak, ValueAloneIsTheFitsValue) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct Points {
        float below, at, above;
    };
    const Points points[] = {{0.81f, 0.97f, 0.9f}, {0.2f, 0.3f, -0.7f}, {0.0f, 0.1f, 0.9f},
                             {0.99f, 0.999f, 0.999f}, {nan, 0.9f, 0.8f}, {0.8f, 0.9f, inf},
                             {0.1f, 0.0f, 0.2f}, {0.1f, -0.5f, 0.2f}, {0.5f, nan, 0.5f}};
    for (double cf : {80.0, 1000.0, 7562.0, 23999.0}) {
        const CosineFit fit = cosineFitAt(cf, 48000);
        for (const Points& p : points) {
            const double whole = cosinePeak(fit, p.below, p.at, p.above).value;
            const double alone = cosinePeakValue(fit, p.below, p.at, p.above);
            EXPECT_EQ(std::memcmp(&whole, &alone, sizeof whole), 0)
                << cf << " " << p.below << " " << p.at << " " << p.above;
        }
    }
}

TEST(ParabolaPeak, IsExactForAParabola) {
    for (double d : {-0.5, -0.2, 0.0, 0.35}) {
        auto r = [&](double k) { return static_cast<float>(0.9 - 0.02 * (k - d) * (k - d)); };
        const RefinedPeak p = parabolaPeak(r(-1), r(0), r(1));
        EXPECT_NEAR(p.offset, d, 2e-5) << d;
        EXPECT_NEAR(p.value, 0.9, 1e-6) << d;
    }
}

TEST(RefinedPeaks, StayAtTheWholeLagWhereNoFitIsPossible) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const CosineFit fit = cosineFitAt(1000, 48000);
    struct Points {
        float below, at, above;
    };
    for (const Points& p : {Points{nan, 0.9f, 0.8f}, Points{0.8f, 0.9f, nan},
                            Points{0.1f, 0.0f, 0.2f}, Points{0.1f, -0.5f, 0.2f},
                            Points{0.5f, nan, 0.5f}}) {
        EXPECT_EQ(cosinePeak(fit, p.below, p.at, p.above).offset, 0.0);
        EXPECT_EQ(parabolaPeak(p.below, p.at, p.above).offset, 0.0);
    }
    // A flat or upturned top has no curvature for the parabola.
    EXPECT_EQ(parabolaPeak(0.9f, 0.9f, 0.9f).offset, 0.0);
    EXPECT_EQ(parabolaPeak(0.95f, 0.9f, 0.95f).value, static_cast<double>(0.9f));
    // Points that do not fit the model are clamped to half a lag.
    EXPECT_EQ(cosinePeak(fit, 0.0f, 0.1f, 0.9f).offset, 0.5);
    EXPECT_EQ(parabolaPeak(0.9f, 0.8f, 0.0f).offset, -0.5);
}

TEST(RefinedItd, IsTheLagPlusOffsetInMilliseconds) {
    EXPECT_EQ(refinedItd(10, 10, 0.0, 48000), 0.0f);
    EXPECT_EQ(refinedItd(13, 10, 0.5, 50000), static_cast<float>(3.5 / 50000.0 * 1000.0));
    EXPECT_EQ(refinedItd(0, 10, -0.25, 40000), static_cast<float>(-10.25 / 40000.0 * 1000.0));
}

struct ResolveCase {
    BandCueSource source;
    double cf;
    float fineItd, envelopeItd, envelopeIc, guideItd;
    float itd;
    bool ambiguous;
};

TEST(ResolveBandCue, MovesAliasesByTheBandBelowOrTheEnvelopeOrMarksThem) {
    // Head's largest ITD 0.8 ms; periods 2.5 ms (400 Hz), 1 ms (1 kHz), 0.5 ms (2 kHz).
    const float none = std::numeric_limits<float>::quiet_NaN();
    const ResolveCase cases[] = {
        {BandCueSource::fine, 400, 0.6f, 0, 0, none, 0.6f, false},      // P > 2H: unique
        {BandCueSource::fine, 400, 0.85f, 0, 0, none, 0.85f, true},     // beyond the head
        {BandCueSource::fine, 1000, 0.1f, 0, 0, none, 0.1f, false},     // -0.9 and 1.1 outside
        {BandCueSource::fine, 1000, -0.4f, 0, 0, none, -0.4f, true},    // 0.6 lies inside too
        {BandCueSource::both, 1000, -0.4f, 0.55f, 0.95f, none, 0.6f, false},  // one period up
        {BandCueSource::both, 2000, 0.2f, -0.25f, 0.95f, none, -0.3f, false},  // one down
        {BandCueSource::both, 2000, 0.2f, 0.75f, 0.95f, none, 0.7f, false},    // one up
        {BandCueSource::both, 1000, -0.4f, 0.55f, 0.5f, none, -0.4f, true},  // incoherent
        {BandCueSource::both, 1000, 0.5f, 1.4f, 0.95f, none, 1.5f, true},    // resolved beyond
        {BandCueSource::both, 1000, -0.4f, 0.2f, 0.95f, none, 0.6f, true},   // 0.4 P: undecided
        {BandCueSource::both, 1000, -0.4f, 0.31f, 0.95f, none, 0.6f, false},  // 0.29 P: decided
        {BandCueSource::envelope, 2000, 0, 0.7f, 0.9f, none, 0.7f, false},
        {BandCueSource::envelope, 2000, 0, -0.9f, 0.9f, none, -0.9f, true},
        // The band below decides first, with the same margin and range.
        {BandCueSource::fine, 1000, -0.4f, 0, 0, 0.55f, 0.6f, false},
        {BandCueSource::fine, 2000, 0.2f, 0, 0, -0.28f, -0.3f, false},
        {BandCueSource::fine, 1000, 0.1f, 0, 0, 0.05f, 0.1f, false},
        {BandCueSource::fine, 1000, -0.4f, 0, 0, 0.2f, 0.6f, true},     // 0.4 P: undecided
        {BandCueSource::fine, 1000, 0.5f, 0, 0, 1.45f, 1.5f, true},     // resolved beyond
        {BandCueSource::both, 1000, -0.4f, -0.45f, 0.95f, 0.58f, 0.6f, false},  // not the envelope
        {BandCueSource::envelope, 2000, 0, 0.7f, 0.9f, -0.3f, 0.7f, false},     // no fine ITD
    };
    for (const ResolveCase& c : cases) {
        CueResolution rule;
        rule.source = c.source;
        rule.periodMs = 1000.0 / c.cf;
        rule.headItdMs = 0.8;
        rule.envelopeIcThreshold = 0.85f;
        const BandCue cue =
            resolveBandCue(rule, c.fineItd, 0.99f, c.envelopeItd, c.envelopeIc, c.guideItd);
        EXPECT_FLOAT_EQ(cue.itd, c.itd) << c.cf << " " << c.fineItd << " " << c.guideItd;
        EXPECT_EQ(cue.ambiguous, c.ambiguous) << c.cf << " " << c.fineItd << " " << c.guideItd;
        EXPECT_EQ(cue.ic, c.source == BandCueSource::envelope ? c.envelopeIc : 0.99f);
        // What a guided band above takes from it: its ITD unless ambiguous.
        const float guide = guideOf(cue);
        if (c.ambiguous) {
            EXPECT_TRUE(std::isnan(guide));
        } else {
            EXPECT_EQ(guide, cue.itd);
        }
    }
}

// Counts of a sum of bumps: weight w at centre c, a triangle of half-width h.
std::vector<std::int64_t> bumps(std::int64_t n, const std::vector<std::vector<double>>& list) {
    std::vector<std::int64_t> counts(static_cast<std::size_t>(n), 0);
    for (const std::vector<double>& b : list) {
        for (std::int64_t i = 0; i < n; ++i) {
            const double t = 1.0 - std::fabs(static_cast<double>(i) - b[1]) / b[2];
            if (t > 0) counts[static_cast<std::size_t>(i)] += static_cast<std::int64_t>(b[0] * t);
        }
    }
    return counts;
}

TEST(HistogramModes, FindsEachSourceWithItsShare) {
    ModeRule rule;
    rule.halfWidth = 2;
    rule.minSeparation = 5;
    rule.minShare = 0.15;
    // Two bumps of 1000 and 600 per bin at their tops, symmetric: their centres exact.
    const std::vector<std::int64_t> two = bumps(200, {{1000, 50, 10}, {600, 140, 10}});
    const std::vector<HistogramMode> modes = histogramModes(two.data(), 200, rule);
    ASSERT_EQ(modes.size(), 2u);
    EXPECT_DOUBLE_EQ(modes[0].centre, 50.0);
    EXPECT_DOUBLE_EQ(modes[1].centre, 140.0);
    EXPECT_NEAR(modes[0].weight, 1000.0 / 1600.0, 0.01);
    EXPECT_NEAR(modes[0].weight + modes[1].weight, 1.0, 1e-12);
    // A triangle of half-width 10 has a standard deviation of 10 / sqrt(6).
    EXPECT_NEAR(modes[0].spread, 10.0 / std::sqrt(6.0), 0.1);
    // One source, one mode; a small second one below the share is dropped.
    const std::vector<std::int64_t> one = bumps(200, {{1000, 80, 10}});
    EXPECT_EQ(histogramModes(one.data(), 200, rule).size(), 1u);
    const std::vector<std::int64_t> small = bumps(200, {{1000, 50, 10}, {100, 150, 10}});
    const std::vector<HistogramMode> kept = histogramModes(small.data(), 200, rule);
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_DOUBLE_EQ(kept[0].weight, 1.0);
    // Two bumps closer than the separation, or with no valley between, are one.
    const std::vector<std::int64_t> near = bumps(200, {{1000, 50, 10}, {1000, 54, 10}});
    EXPECT_EQ(histogramModes(near.data(), 200, rule).size(), 1u);
    // Nothing counted: no modes.
    const std::vector<std::int64_t> none(50, 0);
    EXPECT_TRUE(histogramModes(none.data(), 50, rule).empty());
}

TEST(HistogramModes, SmoothingIsATriangleInIntegers) {
    const std::vector<std::int64_t> spike = {0, 0, 0, 7, 0, 0, 0};
    // A box of three bins twice: the weights 1, 2, 3, 2, 1.
    EXPECT_EQ(smoothedCounts(spike.data(), 7, 1),
              (std::vector<std::int64_t>{0, 7, 14, 21, 14, 7, 0}));
    EXPECT_EQ(smoothedCounts(spike.data(), 7, 0), spike);
}

TEST(HistogramModes, RefusesBadRules) {
    const std::vector<std::int64_t> counts = {1, 2, 3};
    ModeRule bad;
    bad.minShare = 1.5;
    EXPECT_THROW(histogramModes(counts.data(), 3, bad), std::invalid_argument);
    bad = ModeRule();
    bad.valleyRatio = -0.1;
    EXPECT_THROW(histogramModes(counts.data(), 3, bad), std::invalid_argument);
    bad = ModeRule();
    bad.minSeparation = -1;
    EXPECT_THROW(histogramModes(counts.data(), 3, bad), std::invalid_argument);
    bad = ModeRule();
    bad.halfWidth = -1;
    EXPECT_THROW(histogramModes(counts.data(), 3, bad), std::invalid_argument);
    const std::vector<std::int64_t> negative = {1, -2, 3};
    EXPECT_THROW(histogramModes(negative.data(), 3, ModeRule()), std::invalid_argument);
}

std::vector<BandSetup> cueBands() {
    CueParams p;
    p.fs = 48000;
    p.maxild = 40.0f;
    p.maxitds = 30;
    p.a = 0.005f;
    p.a1 = 0.005f;
    p.a2 = 0.003f;
    std::vector<BandSetup> bands = makeBandSetups({300.0, 1100.0, 3000.0, 6000.0}, p, -1.0, 1000.0);
    bands[1].cues = BandCueSource::both;
    bands[2].cues = BandCueSource::envelope;
    bands[3].cues = BandCueSource::envelope;
    for (BandSetup& b : bands) b.headItd = 0.5;
    return bands;
}

TEST(BandCueValues, SameBitsForAnyBlocksAndThreadsOnEveryTarget) {
    std::vector<float> left, right;
    lateralNoise(12000, left, right);
    struct Run {
        int jobs;
        std::int64_t block;
    };
    std::uint64_t first = 0;
    for (const Run& run : {Run{1, 12000}, Run{3, 777}, Run{4, 1}}) {
        BandAnalysis analysis(cueBands(), 1, run.jobs, SelectionRule{});
        for (std::int64_t at = 0; at < 12000; at += run.block) {
            const std::int64_t n = std::min<std::int64_t>(run.block, 12000 - at);
            analysis.push(left.data() + at, right.data() + at, n);
        }
        ASSERT_TRUE(analysis.finish());
        const std::uint64_t h = cueHash(analysis);
        if (run.jobs == 1) first = h;
        EXPECT_EQ(h, first) << run.jobs << " " << run.block;
    }
    // Recorded on Linux x86-64; Windows on x86 and PowerPC give the same.
    EXPECT_EQ(first, 0xd4371549a4720ed4ull) << std::hex << first;
}

// Broadband: the refined values of a 7-sample delay lie within half a lag of
// it (the parabola's clamp), with an IC at least the whole-lag one; their
// bits are those recorded here on every target.
TEST(RefinedCues, OfTheWholeSignalOnEveryTarget) {
    std::vector<float> left, right;
    lateralNoise(6000, left, right);
    CueParams p;
    p.fs = 48000;
    p.maxild = 40.0f;
    p.maxitds = 10;
    p.a = 0.01f;
    p.a1 = 0.01f;
    p.a2 = 0.01f;
    const RefinedCueSeries refined = refinedCues(p, left.data(), right.data(), 6000);
    ASSERT_EQ(refined.itd.size(), 6000u - 20u);
    std::uint64_t h = 14695981039346656037ull;
    for (std::size_t i = 0; i < refined.itd.size(); ++i) {
        for (float x : {refined.itd[i], refined.ic[i]}) {
            const std::uint32_t bits = unsignedBitsOf(x);
            for (int k = 0; k < 4; ++k) {
                h ^= (bits >> (8 * k)) & 0xffu;
                h *= 1099511628211ull;
            }
        }
        if (i >= 1000) {
            EXPECT_NEAR(refined.itd[i], 7.0f / 48.0f, 0.5f / 48.0f) << i;
        }
    }
    EXPECT_TRUE(refinedCues(p, left.data(), right.data(), 19).itd.empty());
    EXPECT_EQ(h, 0x3e673cb1c23a8307ull) << std::hex << h;
}

}  // namespace
