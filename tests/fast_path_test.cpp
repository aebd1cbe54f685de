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
#include <random>
#include <string>
#include <vector>

#include "baseline_cue_analysis.h"
#include "cue_analysis.h"
#include "lag_kernels.h"
#include "test_signals.h"

namespace {

// Everything a run leaves: the four series and the three banks.
struct RunResult {
    std::vector<float> series[4];  // ild, itd, ic, power
    std::vector<float> banks[8];
};

using RunFunction = void (*)(const CueParams&, const StereoSignal&, CueFrameState&, CueSeries&);

RunResult runAnalysis(const Signal& signal, const CueParams& params, bool useBaseline,
                      const LagKernels* kernels) {
    const std::int64_t D = params.maxitds;
    const std::int64_t K = 2 * D + 1;
    const auto N = static_cast<std::int64_t>(signal.left.size());
    const std::int64_t M = N - 2 * D;
    RunResult result;
    for (auto& bank : result.banks) bank.assign(static_cast<std::size_t>(K), -7.0f);
    for (auto& series : result.series) series.assign(static_cast<std::size_t>(M), -7.0f);
    std::vector<float> left = signal.left;
    std::vector<float> right = signal.right;

    CueFrameState state;
    state.icBank =
        CorrelationBank{D, result.banks[0].data(), result.banks[1].data(), result.banks[2].data()};
    state.itdBank =
        CorrelationBank{D, result.banks[3].data(), result.banks[4].data(), result.banks[5].data()};
    state.levelBank = LevelBank{D, result.banks[6].data(), result.banks[7].data()};
    const StereoSignal stereo{left.data(), right.data(), N};
    CueSeries series{result.series[0].data(), result.series[1].data(), result.series[2].data(),
                     result.series[3].data(), M};
    if (useBaseline) {
        baseline::startCueFrames(state);
        baseline::runCueFrames(params, stereo, state, series);
    } else {
        startCueFrames(state);
        runCueFramesWith(*kernels, params, stereo, state, series);
    }
    return result;
}

void expectSameAsBaseline(const Signal& signal, const CueParams& params) {
    const RunResult expected = runAnalysis(signal, params, true, nullptr);
    const char* const seriesNames[4] = {"ild", "itd", "ic", "power"};
    for (const LagKernels* kernels : everyKernelSet()) {
        const RunResult actual = runAnalysis(signal, params, false, kernels);
        const std::string where = signal.name + " D=" + std::to_string(params.maxitds) +
                                  " a=" + std::to_string(params.a) +
                                  " a1=" + std::to_string(params.a1) +
                                  " a2=" + std::to_string(params.a2) + " kernels=" + kernels->name;
        for (int s = 0; s < 4; ++s) {
            const std::int64_t at =
                firstDifference(expected.series[s], actual.series[s], signal.mixedNaNs);
            EXPECT_EQ(at, -1) << where << ": " << seriesNames[s] << "[" << at << "]";
        }
        for (int b = 0; b < 8; ++b) {
            const std::int64_t at =
                firstDifference(expected.banks[b], actual.banks[b], signal.mixedNaNs);
            EXPECT_EQ(at, -1) << where << ": bank array " << b << " entry " << at;
        }
    }
}

TEST(FastPath, MatchesBaselineOnAdversarialSignals) {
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
TEST(FastPath, MatchesBaselineForEveryRunLength) {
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
TEST(FastPath, MatchesBaselineOnceRunsFollowTheirHistory) {
    const std::size_t n = 9000;
    const std::vector<float> left = noise(n, 21);
    std::vector<Signal> signals{{"long noise delayed by 7", left, delayed(left, 7, 22)},
                                {"long noise, left delayed by 2", delayed(left, 2, 25), left}};
    Signal nan = signals[0];
    nan.name = "long noise, NaN late";
    nan.right[8500] = std::numeric_limits<float>::quiet_NaN();
    signals.push_back(nan);
    Signal inf = signals[0];
    inf.name = "long noise, infinity late";
    inf.left[8400] = std::numeric_limits<float>::infinity();
    signals.push_back(inf);
    Signal burst = signals[0];
    burst.name = "long noise, huge burst late";
    for (std::size_t i = 8000; i < 8100; ++i) burst.right[i] *= 1e30f;
    signals.push_back(burst);
    for (const Signal& signal : signals) {
        for (const std::int32_t D : {3, 9, 20}) {
            expectSameAsBaseline(signal, parameters(D, 0.05f, 0.03f, 0.02f));
            expectSameAsBaseline(signal, parameters(D, 0.05f, 0.05f, 0.05f));
            expectSameAsBaseline(signal, parameters(D, 0.04f, 0.02f, 0.02f));
        }
    }
}

TEST(FastPath, MatchesBaselineOnLongSlowNoise) {
    const std::vector<float> left = noise(6000, 23);
    const Signal signal{"long noise delayed by 7", left, delayed(left, 7, 24)};
    for (const std::int32_t D : {44, 64}) {
        expectSameAsBaseline(signal, parameters(D, 0.001f, 0.002f, 0.0005f));
        expectSameAsBaseline(signal, parameters(D, 0.001f, 0.001f, 0.001f));
    }
}

}  // namespace
