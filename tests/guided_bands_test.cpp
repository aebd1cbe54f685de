// Bands guided by the band below: the alias of the fine structure nearest
// the cue of the band below, the same bits for any blocks, threads (groups of
// bands wait for the group below) and target, and the setups refused.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "vannorel/bands/band_analysis.h"
#include "band_cue_support.h"

using namespace vannorel;
using namespace vannorel::band_cue_support;

namespace {

// Blocks of the analysis (band_state.h): guides are kept for two of them.
constexpr std::int64_t blockSamplesForTests = 8192;

// Noise and the same noise delayed by 29 samples (0.604 ms at 48 kHz).
void delayedNoise(std::size_t n, std::vector<float>& left, std::vector<float>& right) {
    std::vector<float> l, r;
    lateralNoise(n + 29, l, r);
    left.assign(l.begin() + 29, l.end());
    right.assign(l.begin(), l.end() - 29);
}

// A chain of guided bands: from 556 Hz up the period is shorter than twice
// the head's 0.9 ms, and the fine ITD of a 0.604 ms delay is ambiguous
// alone. Guided by the band below, every coherent value is the delay (within
// a sample: the smoothing is short), not an alias; the
// values have the same bits for any blocks and threads (groups of bands
// then wait for the group below) and on every target.
TEST(GuidedBands, TakeTheAliasNearestTheBandBelow) {
    const std::int64_t n = 3 * blockSamplesForTests + 500;
    std::vector<float> left, right;
    delayedNoise(static_cast<std::size_t>(n), left, right);
    CueParams p;
    p.fs = 48000;
    p.maxild = 40.0f;
    p.maxitds = 32;
    p.a = 0.005f;
    p.a1 = 0.005f;
    p.a2 = 0.005f;
    const std::vector<double> cf = {500.0, 700.0, 900.0, 1100.0, 1400.0};
    auto setups = [&](bool guided) {
        std::vector<BandSetup> bands = makeBandSetups(cf, p, -1.0, 1000.0);
        for (std::size_t b = 0; b < bands.size(); ++b) {
            bands[b].headItd = 0.9;
            bands[b].guided = guided && b > 0;
        }
        return bands;
    };
    const float delay = 29.0f / 48.0f;
    struct Run {
        int jobs;
        std::int64_t block;
    };
    std::uint64_t first = 0;
    for (const Run& run : {Run{1, n}, Run{5, 777}, Run{3, 5000}}) {
        BandAnalysis analysis(setups(true), 1, run.jobs, SelectionRule{});
        for (std::int64_t at = 0; at < n; at += run.block) {
            analysis.push(left.data() + at, right.data() + at, std::min(run.block, n - at));
        }
        ASSERT_TRUE(analysis.finish());
        const std::uint64_t h = cueHash(analysis);
        if (run.jobs == 1) {
            first = h;
            for (std::int64_t b = 0; b < analysis.bandCount(); ++b) {
                const BandSeries& s = analysis.series(b);
                std::int64_t shown = 0;
                for (std::size_t k = 1000; k < s.cueItd.size(); ++k) {
                    if (!(s.cueIc[k] > 0.98f)) continue;
                    EXPECT_EQ(s.ambiguous[k], 0) << cf[static_cast<std::size_t>(b)] << " " << k;
                    EXPECT_NEAR(s.cueItd[k], delay, 1.0f / 48.0f) << cf[static_cast<std::size_t>(b)];
                    ++shown;
                }
                EXPECT_GT(shown, 20000) << cf[static_cast<std::size_t>(b)];
            }
        }
        EXPECT_EQ(h, first) << run.jobs << " " << run.block;
    }
    EXPECT_EQ(first, 0x06349fa3d1278bcbull) << std::hex << first;
    // Alone, each band from 700 Hz up cannot tell the delay from its alias
    // (but for a few values that noise moved away from both).
    BandAnalysis alone(setups(false), 1, 1, SelectionRule{});
    alone.push(left.data(), right.data(), n);
    ASSERT_TRUE(alone.finish());
    for (std::int64_t b = 1; b < alone.bandCount(); ++b) {
        const BandStatistics& t = alone.statistics(b);
        EXPECT_GT(t.cueAmbiguous, 0.99 * static_cast<double>(t.cueCoherent))
            << cf[static_cast<std::size_t>(b)];
    }
}

TEST(GuidedBands, NeedTheFineStructureHereAndBelow) {
    CueParams p;
    p.fs = 48000;
    p.maxitds = 10;
    for (int which = 0; which < 3; ++which) {
        std::vector<BandSetup> bands = makeBandSetups({500.0, 900.0}, p, -1.0, 1000.0);
        if (which == 0) bands[0].guided = true;  // the first has none below
        if (which == 1) bands[0].cues = BandCueSource::envelope;
        if (which == 2) bands[1].cues = BandCueSource::envelope;
        if (which > 0) bands[1].guided = true;
        EXPECT_THROW(BandAnalysis(bands, 1, 1, SelectionRule{}), std::invalid_argument) << which;
    }
}

}  // namespace
