// The frame loop of the cue analysis on signals whose cues are known, and
// against a plain reference evaluation of the formulas written separately.
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "numerics_reference.h"

namespace numerics_check {

// The frame loop on signals whose cues are known.

TEST(CueFrames, DelayedNoiseSettlesAtTheDelay) {
    struct Case {
        std::int32_t D;
        int delay;  // > 0: the right channel lags the left
    } cases[] = {{5, 3}, {5, -3}, {5, 5}, {5, -5}, {1, 1}, {4, 0}};
    const std::int32_t fs = 48000;
    for (const Case& c : cases) {
        const std::vector<float> L = noise(3000, 11);
        const Cues cues = analyse(makeParams(fs, 20, c.D, 0.01f, 0.01f, 0.005f), L, delayed(L, c.delay));
        const float expected = static_cast<float>(
            static_cast<double>(static_cast<float>(c.delay) / static_cast<float>(fs)) * 1000.0);
        EXPECT_NEAR(expected, 1000.0 * c.delay / fs, 1e-6);
        for (std::size_t k = 1500; k < cues.itd.size(); ++k) {
            ASSERT_EQ(unsignedBitsOf(cues.itd[k]), unsignedBitsOf(expected)) << "D " << c.D << " delay " << c.delay << " k " << k;
            ASSERT_GT(cues.ic[k], 0.99f);
            ASSERT_LE(cues.ic[k], 1.0f + 0x1p-23f);
            // Both powers at the chosen lag see the same samples: exactly 0 dB.
            ASSERT_EQ(unsignedBitsOf(cues.ild[k]), unsignedBitsOf(0.0f));
        }
    }
}

TEST(CueFrames, IdenticalChannelsGiveCoherenceExactlyOne) {
    const std::vector<float> L = noise(2000, 5);
    const Cues cues = analyse(makeParams(44100, 20, 4, 0.01f, 0.02f, 0.01f), L, L);
    for (std::size_t k = 200; k < cues.ic.size(); ++k) {
        ASSERT_EQ(unsignedBitsOf(cues.ic[k]), unsignedBitsOf(1.0f)) << k;
        ASSERT_EQ(unsignedBitsOf(cues.itd[k]), unsignedBitsOf(0.0f)) << k;
        ASSERT_EQ(unsignedBitsOf(cues.ild[k]), unsignedBitsOf(0.0f)) << k;
    }
}

TEST(CueFrames, HalfAmplitudeRightChannelGivesSixDecibels) {
    const std::vector<float> L = noise(3000, 9);
    std::vector<float> R(L);
    for (float& r : R) r *= 0.5f;
    const float sixDb = static_cast<float>(10.0 * roundedLog10(4.0));
    const Cues wide = analyse(makeParams(44100, 20, 3, 0.01f, 0.01f, 0.01f), L, R);
    const Cues narrow = analyse(makeParams(44100, 3, 3, 0.01f, 0.01f, 0.01f), L, R);
    for (std::size_t k = 1000; k < wide.ild.size(); ++k) {
        ASSERT_EQ(unsignedBitsOf(wide.ild[k]), unsignedBitsOf(sixDb)) << k;
        ASSERT_EQ(unsignedBitsOf(narrow.ild[k]), unsignedBitsOf(3.0f)) << k;
    }
}

// Silence: every entry of m units of 2^-149 becomes round((1 - alpha) * m),
// ties to even, until alpha * m < 0.5. From 1e-40 (71362 units) it ends at:
// alpha 0.5 -> 0 (1 * 0.5 ties to 0), 0.75 -> 0, 0.1 -> 4 (5 * 0.9 = 4.5
// rounds to 4, 4 * 0.9 = 3.6 back to 4), 0.25 -> 2 (2 * 0.75 = 1.5 ties to
// 2), 0.3 -> 1 (1 * 0.7 rounds to 1).
TEST(CueFrames, SilenceDecaysThroughTheSubnormals) {
    struct Case {
        float alpha;
        std::uint32_t finalUnits;
    } cases[] = {{0.5f, 0}, {0.75f, 0}, {0.1f, 4}, {0.25f, 2}, {0.3f, 1}};
    const std::int32_t D = 5, fs = 44100;
    const float itdAtLagZero = static_cast<float>(static_cast<double>(-5.0f / 44100.0f) * 1000.0);
    for (const Case& c : cases) {
        const CueParams p = makeParams(fs, 20, D, c.alpha, c.alpha, c.alpha);
        Analysis run(p, std::vector<float>(400, 0.0f), std::vector<float>(400, 0.0f));
        run.runAll(p);
        const float last = subnormalUnits(c.finalUnits);
        for (const CorrelationBank* b : {&run.state.icBank, &run.state.itdBank}) {
            for (std::int64_t j = 0; j <= 2 * D; ++j) {
                EXPECT_EQ(unsignedBitsOf(b->cross[j]), c.finalUnits) << c.alpha;
                EXPECT_EQ(unsignedBitsOf(b->centreEnergy[j]), c.finalUnits) << c.alpha;
                EXPECT_EQ(unsignedBitsOf(b->shiftedEnergy[j]), c.finalUnits) << c.alpha;
            }
        }
        const Cues& cues = run.cues;
        for (std::size_t k = 0; k < cues.ic.size(); ++k) {
            ASSERT_EQ(unsignedBitsOf(cues.itd[k]), unsignedBitsOf(itdAtLagZero)) << c.alpha << " k " << k;
            ASSERT_EQ(unsignedBitsOf(cues.ild[k]), unsignedBitsOf(0.0f));
            ASSERT_GE(cues.ic[k], 0.0f);
            if (k > 0) {
                ASSERT_LE(cues.ic[k], cues.ic[k - 1]);
            }
        }
        // The energies' product underflows to 0, so the ratio is cross / sqrt(1e-20).
        const float lastRatio = static_cast<float>(static_cast<double>(last) / std::sqrt(1e-20));
        EXPECT_TRUE(sameValue(lastRatio, cues.ic.back()))
            << c.alpha;
        EXPECT_EQ(unsignedBitsOf(cues.power.back()), 2 * c.finalUnits) << c.alpha;
    }
}

TEST(CueFrames, NegatedConstantNeverQualifiesAndKeepsTheCarriedLag) {
    const std::int32_t D = 3;
    const CueParams p = makeParams(1000, 20, D, 0.01f, 0.01f, 0.01f);
    // From the start: the zero lag.
    const Cues fromStart = analyse(p, std::vector<float>(200, 1.0f), std::vector<float>(200, -1.0f));
    for (std::size_t k = 0; k < fromStart.ic.size(); ++k) {
        ASSERT_EQ(unsignedBitsOf(fromStart.ic[k]), unsignedBitsOf(-1.0f)) << k;
        ASSERT_EQ(unsignedBitsOf(fromStart.itd[k]), unsignedBitsOf(0.0f)) << k;
        ASSERT_EQ(unsignedBitsOf(fromStart.ild[k]), unsignedBitsOf(0.0f)) << k;
    }
    // A lag carried in from before stays: lag index 1 is -2 samples, -2 ms at 1 kHz.
    Analysis run(p, std::vector<float>(200, 1.0f), std::vector<float>(200, -1.0f));
    run.state.chosenLag = 1;
    run.runAll(p);
    for (float itd : run.cues.itd) ASSERT_EQ(unsignedBitsOf(itd), unsignedBitsOf(-2.0f));
    EXPECT_EQ(run.state.chosenLag, 1);
}

TEST(CueFrames, NaNSampleFreezesTheLagAndPoisonsTheLevels) {
    const std::int32_t D = 2;
    const std::size_t i = 60;
    for (bool inLeft : {true, false}) {
        std::vector<float> L = noise(300, 21);
        std::vector<float> R = delayed(L, 1);
        (inLeft ? L : R)[i] = nan;
        const Cues c = analyse(makeParams(44100, 20, D, 0.05f, 0.05f, 0.05f), L, R);
        // Frames before i - 2D never see the NaN.
        for (std::size_t k = 0; k < i - 2 * D; ++k) {
            ASSERT_FALSE(std::isnan(c.ild[k]) || std::isnan(c.power[k]) || std::isnan(c.ic[k])) << k;
        }
        for (std::size_t k = i; k < c.ic.size(); ++k) {
            ASSERT_EQ(unsignedBitsOf(c.ic[k]), unsignedBitsOf(-1.0f)) << k;
            ASSERT_EQ(unsignedBitsOf(c.itd[k]), unsignedBitsOf(c.itd[i - 1])) << k;
            ASSERT_TRUE(std::isnan(c.ild[k]) && std::isnan(c.power[k])) << k;
        }
    }
}

TEST(CueFrames, ItdFallsBackToTheIcLagOfTheSameFrame) {
    // a2 = NaN: no lag of the ITD bank ever qualifies, so itd shows the IC
    // bank's peak. a = NaN: ic is -1 throughout and itd is the ITD bank's own.
    const std::int32_t D = 4, fs = 1000;
    const std::vector<float> L = noise(1500, 17);
    const std::vector<float> R = delayed(L, 2);  // lag index 6, +2 ms
    const Cues noItdBank = analyse(makeParams(fs, 20, D, 0.01f, 0.01f, nan), L, R);
    const Cues noIcBank = analyse(makeParams(fs, 20, D, nan, 0.01f, 0.01f), L, R);
    for (std::size_t k = 800; k < noItdBank.itd.size(); ++k) {
        ASSERT_EQ(unsignedBitsOf(noItdBank.itd[k]), unsignedBitsOf(2.0f)) << k;
        ASSERT_GT(noItdBank.ic[k], 0.99f);
        ASSERT_EQ(unsignedBitsOf(noIcBank.itd[k]), unsignedBitsOf(2.0f)) << k;
        ASSERT_EQ(unsignedBitsOf(noIcBank.ic[k]), unsignedBitsOf(-1.0f)) << k;
    }
}

// ---------------------------------------------------------------------------
// The whole frame loop against the reference evaluation, on signals and
// parameters chosen to reach every rule: changing delays, alpha outside 0..1,
// special and extreme values, fs = 0, negative and zero maxild, D = 0 and 1.

TEST(CueFrames, MatchReferenceEvaluationBitForBit) {
    const std::vector<float> base = noise(1200, 77);
    // The right channel lags by 3 samples, then leads by 2.
    std::vector<float> switching = delayed(base, 3);
    const std::vector<float> leading = delayed(base, -2);
    std::copy(leading.begin() + 600, leading.end(), switching.begin() + 600);

    std::vector<float> special = noise(400, 5);
    special[50] = inf;
    special[51] = -inf;
    std::vector<float> huge = noise(400, 6);
    for (float& v : huge) v *= 3e37f;  // squares and sums overflow
    std::vector<float> tiny = noise(400, 8);
    for (float& v : tiny) v *= 1e-41f;  // subnormal samples
    std::vector<float> withNaN = noise(400, 9);
    withNaN[200] = nan;

    struct Case {
        const char* name;
        CueParams p;
        std::vector<float> L, R;
    } cases[] = {
        {"switching delay", makeParams(44100, 20, 5, 0.01f, 0.02f, 0.005f), base, switching},
        {"alpha above 1", makeParams(44100, 20, 3, 1.5f, 2.0f, 1.25f), base, switching},
        {"alpha negative", makeParams(44100, 20, 3, -0.5f, -0.01f, -0.25f), base, switching},
        {"alpha 1 and 0", makeParams(44100, 20, 2, 1.0f, 0.0f, 1.0f), base, delayed(base, 1)},
        {"infinities", makeParams(44100, 20, 2, 0.1f, 0.1f, 0.1f), special, delayed(special, 1)},
        {"overflow", makeParams(44100, 20, 2, 0.5f, 0.5f, 0.5f), huge, delayed(huge, -1)},
        {"subnormal samples", makeParams(44100, 20, 2, 0.3f, 0.3f, 0.3f), tiny, delayed(tiny, 2)},
        {"NaN", makeParams(44100, 20, 3, 0.05f, 0.05f, 0.05f), withNaN, delayed(withNaN, -1)},
        {"fs 0", makeParams(0, 20, 3, 0.05f, 0.05f, 0.05f), base, switching},
        {"fs negative", makeParams(-8000, 20, 3, 0.05f, 0.05f, 0.05f), base, switching},
        {"maxild negative", makeParams(44100, -3, 3, 0.05f, 0.2f, 0.05f), base, noise(1200, 78)},
        {"maxild 0", makeParams(44100, 0, 3, 0.05f, 0.2f, 0.05f), base, noise(1200, 78)},
        {"D 0", makeParams(44100, 20, 0, 0.05f, 0.05f, 0.05f), base, noise(1200, 79)},
        {"D 1", makeParams(44100, 20, 1, 0.05f, 0.05f, 0.05f), base, switching},
        {"D 40", makeParams(44100, 10, 40, 0.002f, 0.003f, 0.001f), base, switching},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        expectSameCues(reference(c.p, c.L, c.R), analyse(c.p, c.L, c.R));
    }
}

TEST(CueFrames, NoFrameRunsWhenMIsZero) {
    const CueParams p = makeParams(44100, 20, 3, 0.1f, 0.1f, 0.1f);
    Analysis run(p, noise(6, 1), noise(6, 2));
    run.runAll(p);
    EXPECT_TRUE(run.cues.ic.empty());
    EXPECT_EQ(run.state.chosenLag, 3);
    EXPECT_EQ(unsignedBitsOf(run.state.icBank.cross[0]), 0x000116C2u);
}

}  // namespace numerics_check
