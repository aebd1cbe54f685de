// The search of the steady frames against the plain baseline, bit for bit:
// each half of a bank in one masked vector (banks smaller than a kernel's
// vector) or in whole vectors and a last one, both bars' bounds made
// together. The peak at either end of the lags and on either side of the
// boundary between the halves, lags that tie to the bit (across the halves
// too), and what must end a run of steady frames: a bound that cannot be
// made (energies overflowing to infinity, silence), a NaN, an infinity.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "frame_runs.h"
#include "test_signals.h"

using namespace vannorel;

namespace {

class SteadySearch : public EveryKernelSet {};

INSTANTIATE_TEST_SUITE_P(KernelSet, SteadySearch, ::testing::ValuesIn(kernelSetNames),
                         kernelSetName);

constexpr std::size_t steadyLength = 4000;

// Noise whose right channel is the left delayed by delay samples, so that
// the peak sits at the lag of that delay from the first frames on.
Signal delayedNoise(int delay) {
    const std::vector<float> left = noise(steadyLength, 81);
    return Signal{"noise delayed by " + std::to_string(delay), left, delayed(left, delay, 82)};
}

// Both channels periodic with period D + 1 (the right one shifted by one
// sample): lags D + 1 apart tie to the bit, one in each half of the bank.
Signal periodicOver(std::int32_t D) {
    const std::vector<float> pattern = noise(static_cast<std::size_t>(D) + 1, 83);
    Signal s{"period of D + 1", std::vector<float>(steadyLength), std::vector<float>(steadyLength)};
    for (std::size_t i = 0; i < steadyLength; ++i) {
        s.left[i] = pattern[i % pattern.size()];
        s.right[i] = pattern[(i + 1) % pattern.size()];
    }
    return s;
}

// Events in the middle of a run that is steady before them.
std::vector<Signal> eventsAfterSteadyFrames() {
    std::vector<Signal> events;
    Signal loud = delayedNoise(2);
    loud.name = "energies overflowing to infinity";
    for (std::size_t i = 2000; i < 2040; ++i) loud.right[i] *= 1e30f;
    events.push_back(loud);
    Signal quiet = delayedNoise(-3);
    quiet.name = "silence until the bound cannot be made";
    for (std::size_t i = 1500; i < 3500; ++i) quiet.left[i] = quiet.right[i] = 0.0f;
    events.push_back(quiet);
    Signal nan = delayedNoise(1);
    nan.name = "NaN late";
    nan.left[3000] = std::numeric_limits<float>::quiet_NaN();
    events.push_back(nan);
    Signal inf = delayedNoise(-1);
    inf.name = "infinity late";
    inf.right[2500] = -std::numeric_limits<float>::infinity();
    events.push_back(inf);
    return events;
}

// Bank sizes on both sides of every kernel's vector width: 4 (SSE2), 8
// (AVX2) and 16 (AVX-512) lags to a half, up to the largest steady bank.
const std::int32_t steadyBankSizes[] = {2, 3, 5, 6, 7, 8, 14, 15, 23};

TEST_P(SteadySearch, MatchesBaselineWithThePeakAtEveryEdge) {
    for (const std::int32_t D : steadyBankSizes) {
        // Lags 0 and 2D, the last lag of the lower half (D) and the first of
        // the upper one (D + 1), and the lag beside the centre below it.
        for (const int delay : {-D, -1, 0, 1, D}) {
            const Signal signal = delayedNoise(delay);
            const CueParams params = parameters(D, 0.05f, 0.03f, 0.02f);
            expectSameAsBaselineWith(signal, params, kernels);
            const std::int64_t frames = static_cast<std::int64_t>(steadyLength) - 2 * D;
            EXPECT_GT(loopCounts(signal, params, *kernels).steady, frames / 2)
                << signal.name << " D=" << D;
        }
    }
}

TEST_P(SteadySearch, MatchesBaselineWhereTheBarIsNotAlone) {
    for (const std::int32_t D : steadyBankSizes) {
        std::vector<Signal> signals = eventsAfterSteadyFrames();
        signals.push_back(periodicOver(D));
        for (const Signal& signal : signals) {
            expectSameAsBaselineWith(signal, parameters(D, 0.01f, 0.02f, 0.005f), kernels);
            // The level bank reading the IC bank's energies.
            expectSameAsBaselineWith(signal, parameters(D, 0.01f, 0.01f, 0.005f), kernels);
        }
    }
}

}  // namespace
