// The fast analysis against the plain baseline, bit for bit, on signals made
// to break shortcuts: ties between lags, periodic and constant signals,
// silence, subnormal and huge values, NaN and infinities, smoothing
// constants outside 0..1 or equal to one another, and every lag range that
// puts a run boundary at a different place in a vector.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "frame_runs.h"
#include "vannorel/analysis/cue_analysis.h"
#include "vannorel/analysis/frame_loop_state.h"
#include "vannorel/analysis/kernel_sets.h"
#include "test_signals.h"

using namespace vannorel;

namespace {

// Each test runs once per kernel set (skipped where the processor lacks it).
class FastPath : public EveryKernelSet {
protected:
    void expectSameAsBaseline(const Signal& signal, const CueParams& params) const;
};

INSTANTIATE_TEST_SUITE_P(KernelSet, FastPath, ::testing::ValuesIn(kernelSetNames), kernelSetName);

void FastPath::expectSameAsBaseline(const Signal& signal, const CueParams& params) const {
    expectSameAsBaselineWith(signal, params, kernels);
}

TEST_P(FastPath, MatchesBaselineOnAdversarialSignals) {
    for (const Signal& signal : adversarialSignals()) {
        for (const std::int32_t D : {0, 1, 5}) {
            for (const auto& alphas : smoothingSets) {
                expectSameAsBaseline(signal, parameters(D, alphas[0], alphas[1], alphas[2]));
            }
        }
    }
}

// Run lengths D and D + 1 around every vector width, so that each kernel's
// wide loop, narrow loop and scalar rest all meet both halves.
TEST_P(FastPath, MatchesBaselineForEveryRunLength) {
    const std::vector<Signal> signals = adversarialSignals();
    for (std::int32_t D = 2; D <= 20; ++D) {
        for (const std::size_t s :
             {std::size_t{0}, std::size_t{3}, std::size_t{5}, std::size_t{12}}) {
            expectSameAsBaseline(signals[s], parameters(D, 0.01f, 0.02f, 0.005f));
            expectSameAsBaseline(signals[s], parameters(D, 0.05f, 0.05f, 0.05f));
        }
    }
}

// Long enough for the shifted energies and the level powers to settle onto
// the history of one entry (after some hundred frames with these constants),
// for their history buffers to wrap around twice (every 4096 - D frames),
// and then for a NaN, an infinity or a burst of huge values to hit them.
TEST_P(FastPath, MatchesBaselineOnceRunsFollowTheirHistory) {
    const std::size_t n = 9000;
    const std::vector<float> left = noise(n, 21);
    std::vector<Signal> signals{{"long noise delayed by 7", left, delayed(left, 7, 22)},
                                {"long noise, left delayed by 2", delayed(left, 2, 25), left}};
    addLateSpecialValues(signals);
    for (const Signal& signal : signals) {
        for (const std::int32_t D : {3, 9, 20}) {
            expectSameAsBaseline(signal, parameters(D, 0.05f, 0.03f, 0.02f));
            expectSameAsBaseline(signal, parameters(D, 0.05f, 0.05f, 0.05f));
            expectSameAsBaseline(signal, parameters(D, 0.04f, 0.02f, 0.02f));
        }
    }
}

TEST_P(FastPath, MatchesBaselineOnLongSlowNoise) {
    const std::vector<float> left = noise(6000, 23);
    const Signal signal{"long noise delayed by 7", left, delayed(left, 7, 24)};
    for (const std::int32_t D : {44, 64}) {
        expectSameAsBaseline(signal, parameters(D, 0.001f, 0.002f, 0.0005f));
        expectSameAsBaseline(signal, parameters(D, 0.001f, 0.001f, 0.001f));
    }
}

}  // namespace

namespace {

// Signals on which the far lags are skipped for most frames, and the events
// that must end a skip at once: a non-finite sample, silence (energies
// decaying towards the floor), a jump to a lag far from the last peak.
std::vector<Signal> signalsForFarLags() {
    const std::size_t n = 24000;
    std::vector<Signal> signals{movingSource(n, 3000, 61)};
    // Narrowband: a 500 Hz tone at fs 44100 with a little noise, delayed by
    // 5 samples; neighbouring lags have ratios close to the peak's.
    Signal tone{"narrowband tone", std::vector<float>(n), std::vector<float>(n)};
    const std::vector<float> hiss = noise(n + 5, 62, 0.05f);
    for (std::size_t i = 0; i < n; ++i) {
        tone.left[i] = std::sin(0.0712379f * static_cast<float>(i)) + hiss[i];
    }
    for (std::size_t i = 5; i < n; ++i) tone.right[i] = tone.left[i - 5];
    signals.push_back(tone);
    // Exactly periodic (period 8): lags 8 apart tie to the bit, the first wins.
    const std::vector<float> pattern = noise(8, 63);
    Signal periodic{"period of 8 samples", std::vector<float>(n), std::vector<float>(n)};
    for (std::size_t i = 0; i < n; ++i) {
        periodic.left[i] = pattern[i % 8];
        periodic.right[i] = pattern[(i + 3) % 8];
    }
    signals.push_back(periodic);
    Signal nan = movingSource(n, 3000, 64);
    nan.name = "moving source, NaN and infinity late";
    nan.left[15000] = std::numeric_limits<float>::quiet_NaN();
    nan.right[9000] = std::numeric_limits<float>::infinity();
    signals.push_back(nan);
    Signal quiet = movingSource(n, 3000, 65);
    quiet.name = "moving source with silence and a loud burst";
    for (std::size_t i = 8000; i < 14000; ++i) quiet.left[i] = quiet.right[i] = 0.0f;
    for (std::size_t i = 17000; i < 17040; ++i) quiet.right[i] *= 1e6f;
    signals.push_back(quiet);
    return signals;
}

TEST_P(FastPath, MatchesBaselineWhileFarLagsAreSkipped) {
    for (const Signal& signal : signalsForFarLags()) {
        for (const std::int32_t D : {9, 24, 44}) {
            expectSameAsBaseline(signal, parameters(D, 0.01f, 0.02f, 0.005f));
            expectSameAsBaseline(signal, parameters(D, 0.02f, 0.02f, 0.02f));
        }
    }
}

// The runs above do take the shortcut: on a moving source most searches of
// both banks skip the far lags.
TEST_P(FastPath, SkipsFarLagsOnAMovingSource) {
    const Signal signal = movingSource(24000, 3000, 61);
    const CueParams params = parameters(44, 0.01f, 0.02f, 0.005f);
    const std::int64_t frames = 24000 - 2 * 44;
    EXPECT_GT(loopCounts(signal, params, *kernels).farSkipped, frames);  // of 2 per frame
}

// The steady frames with their state in registers: runs that follow their
// histories for long enough to move them (4096 values each), a source that
// moves (the bar lag no longer alone), a loud burst, the level bank on its
// own entries and reading either correlation bank. (Kept short: the
// PowerPC suite runs it under an emulator.)
TEST_P(FastPath, MatchesBaselineInSteadyFrames) {
    Signal signal = movingSource(10000, 3000, 66);
    signal.name = "moving source with a loud burst";
    for (std::size_t i = 7000; i < 7040; ++i) signal.right[i] *= 1e6f;
    for (const std::int32_t D : {3, 13}) {
        expectSameAsBaseline(signal, parameters(D, 0.01f, 0.02f, 0.005f));
        expectSameAsBaseline(signal, parameters(D, 0.01f, 0.01f, 0.005f));
        expectSameAsBaseline(signal, parameters(D, 0.01f, 0.005f, 0.005f));
    }
}

// The steady frames update the scalar entries of the banks and the level
// bank together, in lanes: entries that overflow to infinity, a level bank
// whose 1 - a1 is negative (its entries change sign, and the overflow
// turns them into the processor's NaN), bursts in either channel.
TEST_P(FastPath, MatchesBaselineInSteadyFramesWhenEntriesOverflow) {
    Signal signal = movingSource(6000, 2000, 67);
    signal.name = "moving source with bursts that overflow the energies";
    for (std::size_t i = 3000; i < 3010; ++i) signal.left[i] *= 3e19f;
    for (std::size_t i = 4500; i < 4510; ++i) signal.right[i] *= 3e19f;
    for (const float a1 : {0.02f, 1.5f}) {
        expectSameAsBaseline(signal, parameters(3, 0.01f, a1, 0.005f));
    }
}

// Those runs do take the steady path, for most frames; never after a
// non-finite sample, where a sum's NaN would depend on the order of its
// operands, nor where far lags are skipped or the two banks are one.
TEST_P(FastPath, RunsMostFramesSteadyOnAMovingSource) {
    const std::size_t n = 10000;
    const Signal signal = movingSource(n, 3000, 68);
    struct Case {
        Signal signal;
        CueParams params;
        bool steady;
    };
    Signal early = signal;
    early.right[40] = std::numeric_limits<float>::infinity();
    const Case cases[] = {
        {signal, parameters(5, 0.01f, 0.02f, 0.005f), true},
        {signal, parameters(5, 0.01f, 0.01f, 0.005f), true},
        {signal, parameters(23, 0.01f, 0.005f, 0.005f), true},
        {early, parameters(5, 0.01f, 0.02f, 0.005f), false},
        {signal, parameters(44, 0.01f, 0.02f, 0.005f), false},
        {signal, parameters(5, 0.01f, 0.02f, 0.01f), false},
    };
    for (const Case& c : cases) {
        const std::int64_t frames = static_cast<std::int64_t>(n) - 2 * c.params.maxitds;
        const std::int64_t steady = loopCounts(c.signal, c.params, *kernels).steady;
        if (c.steady) {
            EXPECT_GT(steady, frames / 2) << "D=" << c.params.maxitds << " a1=" << c.params.a1;
        } else {
            EXPECT_EQ(steady, 0) << "D=" << c.params.maxitds << " a2=" << c.params.a2;
        }
    }
}

// The steady frames of banks that skip their far lags: most frames of a
// moving source take them, with the level bank on its own entries or
// reading either correlation bank; never after a non-finite sample, nor
// where the two banks are one, nor below the bank size that skips. (The
// runs of MatchesBaselineWhileFarLagsAreSkipped and
// MatchesBaselineOnLongSlowNoise hold these frames to the baseline, through
// every way out: a history that must move, a near range where more than
// the bar's lag is left, a peak that moves, an epoch's proof that fails.)
TEST_P(FastPath, RunsMostFarSkippingFramesSteadyOnAMovingSource) {
    const std::size_t n = 12000;
    const Signal signal = movingSource(n, 3000, 69);
    struct Case {
        Signal signal;
        CueParams params;
        bool steady;
    };
    Signal early = signal;
    early.left[60] = std::numeric_limits<float>::quiet_NaN();
    const Case cases[] = {
        {signal, parameters(44, 0.01f, 0.02f, 0.005f), true},
        {signal, parameters(44, 0.01f, 0.01f, 0.005f), true},
        {signal, parameters(30, 0.01f, 0.005f, 0.005f), true},
        {early, parameters(44, 0.01f, 0.02f, 0.005f), false},
        {signal, parameters(44, 0.01f, 0.02f, 0.01f), false},
        {signal, parameters(23, 0.01f, 0.02f, 0.005f), false},
    };
    for (const Case& c : cases) {
        const std::int64_t frames = static_cast<std::int64_t>(n) - 2 * c.params.maxitds;
        const LoopCounts counts = loopCounts(c.signal, c.params, *kernels);
        const std::string where = "D=" + std::to_string(c.params.maxitds) +
                                  " a1=" + std::to_string(c.params.a1) +
                                  " a2=" + std::to_string(c.params.a2);
        if (c.steady) {
            EXPECT_GT(counts.steadyFar, frames / 2) << where;
        } else {
            EXPECT_EQ(counts.steadyFar, 0) << where;
        }
        // The frames that skip are counted by bank search, two per frame.
        EXPECT_LE(counts.steadyFar, counts.farSkipped / 2) << where;
    }
}

// The steady frames of large banks update the centre lag's cross value
// apart from its run, and every run of every bank in one pass: a source
// held at the centre lag (the bar's cross value is the one updated apart),
// at either end of the bank (the bar in the first or last vector of a run)
// and moving between lags, for D around the lanes' widths (runs of whole
// vectors and runs that end in an overlapping one). Each fixed source runs
// most of its frames in those steady frames, so that they are what is held
// to the baseline.
// A noise source at a fixed lag (|lag| <= 40), with some noise of its own in
// the right channel.
Signal delayedSource(std::size_t n, int lag) {
    const std::vector<float> source = noise(n + 80, 70);
    const std::vector<float> extra = noise(n, 71);
    Signal s{"source at lag " + std::to_string(lag), std::vector<float>(n), std::vector<float>(n)};
    for (std::size_t i = 0; i < n; ++i) {
        s.left[i] = source[i + 40];
        s.right[i] = 0.5f * source[static_cast<std::size_t>(static_cast<int>(i) + 40 - lag)] +
                     0.25f * extra[i];
    }
    return s;
}

TEST_P(FastPath, MatchesBaselineInFarSteadyFramesForEveryRunLength) {
    const std::size_t n = 8000;
    auto delayed = [n](int lag) { return delayedSource(n, lag); };
    const Signal moving = movingSource(n, 1500, 72);
    for (const std::int32_t D : {24, 25, 26, 27, 28, 31, 33}) {
        const CueParams params = parameters(D, 0.01f, 0.02f, 0.005f);
        for (const int lag : {0, D, -D}) {
            const Signal signal = delayed(lag);
            expectSameAsBaseline(signal, params);
            EXPECT_GT(loopCounts(signal, params, *kernels).steadyFar,
                      static_cast<std::int64_t>(n) / 4)
                << signal.name << " D=" << D;
        }
        expectSameAsBaseline(moving, params);
    }
}

// The same frames with the level bank reading the IC or the ITD bank's
// energies (their centre energies then go to the level's powers every
// frame), for runs of whole vectors (D = 24) and runs that end in an
// overlapping one (27): the bar at the centre, at either end of the bank,
// and moving, so that runs end on their first frame and on later ones,
// and a burst whose energies overflow (no bound can be made, and the
// frame that leaves the run finds no lag that qualifies).
TEST_P(FastPath, MatchesBaselineInFarSteadyFramesReadingEitherBank) {
    const std::size_t n = 6000;
    Signal moving = movingSource(n, 1500, 73);
    moving.name = "moving source with a burst that overflows the energies";
    for (std::size_t i = 4000; i < 4010; ++i) moving.left[i] *= 3e19f;
    for (const std::int32_t D : {24, 27}) {
        for (const float a1 : {0.01f, 0.005f}) {
            const CueParams params = parameters(D, 0.01f, a1, 0.005f);
            for (const int lag : {0, D, -D}) {
                const Signal signal = delayedSource(n, lag);
                expectSameAsBaseline(signal, params);
                EXPECT_GT(loopCounts(signal, params, *kernels).steadyFar,
                          static_cast<std::int64_t>(n) / 4)
                    << signal.name << " D=" << D << " a1=" << a1;
            }
            expectSameAsBaseline(moving, params);
        }
    }
}

}  // namespace

// The fastest set, which on some processors changes its frames with D,
// against the baseline on both sides of that change and far beyond it.
TEST(FastestKernels, MatchBaselineForSmallAndLargeBanks) {
    const LagKernels* fastest = lagKernelsNamed("fastest");
    ASSERT_NE(fastest, nullptr);
    const Signal signal = movingSource(6000, 2000, 73);
    for (const std::int32_t D : {0, 1, 2, 8, 9, 30}) {
        const CueParams params = parameters(D, 0.01f, 0.02f, 0.005f);
        const RunResult expected = runAnalysis(signal, params, true, nullptr);
        const RunResult actual = runAnalysis(signal, params, false, fastest);
        for (int s = 0; s < 4; ++s) {
            EXPECT_EQ(firstDifference(expected.series[s], actual.series[s], signal.mixedNaNs), -1)
                << "D=" << D << " series " << s;
        }
        for (int b = 0; b < 8; ++b) {
            EXPECT_EQ(firstDifference(expected.banks[b], actual.banks[b], signal.mixedNaNs), -1)
                << "D=" << D << " bank array " << b;
        }
    }
}

// NaNs of different payloads and signs in both channels, so that both level
// powers of a frame are NaN: the power is the right level's NaN on every
// kernel set, for frame counts around the vector paths' groups of eight.
// (Elsewhere the NaN that a sum of two NaNs keeps may differ between kernel
// sets, which the other tests allow.)
TEST_P(FastPath, PowerOfTwoNaNLevelsIsTheRightOne) {
    const std::size_t n = 600;
    const std::vector<float> base = noise(n, 71);
    Signal signal{"NaNs of two payloads in both channels", base, delayed(base, 3, 72)};
    signal.left[250] = floatOf(0x7fc0000au);
    signal.right[250] = floatOf(0xffc0000bu);
    for (const std::int32_t D : {2, 5}) {
        for (const std::size_t size : {n, n - 3, n - 7}) {
            Signal cut = signal;
            cut.left.resize(size);
            cut.right.resize(size);
            for (const CueParams& params :
                 {parameters(D, 0.05f, 0.05f, 0.05f), parameters(D, 0.05f, 0.03f, 0.02f)}) {
                const RunResult result = runAnalysis(cut, params, false, kernels);
                // From frame 250 - D on both level powers are NaN.
                const std::vector<float>& power = result.series[3];
                for (std::size_t k = 250; k < power.size(); ++k) {
                    ASSERT_EQ(unsignedBitsOf(power[k]), 0xffc0000bu)
                        << "D=" << D << " frames=" << power.size() << " frame " << k;
                }
            }
        }
    }
}
