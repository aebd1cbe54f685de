// Whole runs of the frame loop for the tests that hold it to the plain
// baseline: every series and bank array a run leaves, compared bit for bit,
// and the loop's own counts of the frames that took its shortcuts.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "baseline_cue_analysis.h"
#include "bank_arrays.h"
#include "vannorel/analysis/cue_analysis.h"
#include "vannorel/analysis/frame_loop_state.h"
#include "vannorel/analysis/kernel_sets.h"
#include "test_signals.h"

using namespace vannorel;

namespace {

// Everything a run leaves: the four series and the three banks.
struct RunResult {
    std::vector<float> series[4];  // ild, itd, ic, power
    std::vector<float> banks[8];
};

using RunFunction = void (*)(const CueParams&, const StereoSignal&, CueFrameState&, CueSeries&);

inline RunResult runAnalysis(const Signal& signal, const CueParams& params, bool useBaseline,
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

    CueFrameState state = banksOver(D, result.banks);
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

inline void expectSameAsBaselineWith(const Signal& signal, const CueParams& params,
                                     const LagKernels* kernels) {
    const RunResult expected = runAnalysis(signal, params, true, nullptr);
    const char* const seriesNames[4] = {"ild", "itd", "ic", "power"};
    {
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

// The frame loop's own counts after a whole run.
struct LoopCounts {
    std::int64_t farSkipped;  // bank searches that skipped the far lags
    std::int64_t steady;      // frames run in the steady state
    std::int64_t steadyFar;   // ... of banks that skip their far lags
};

inline LoopCounts loopCounts(Signal signal, const CueParams& params, const LagKernels& kernels) {
    const std::int64_t D = params.maxitds;
    const std::int64_t K = 2 * D + 1;
    const auto N = static_cast<std::int64_t>(signal.left.size());
    const std::int64_t M = N - 2 * D;
    std::vector<float> banks(static_cast<std::size_t>(8 * K));
    std::vector<float> series(static_cast<std::size_t>(4 * M));
    CueFrameState state = banksOver(D, banks.data());
    const StereoSignal stereo{signal.left.data(), signal.right.data(), N};
    float* s = series.data();
    const CueSeries out{s, s + M, s + 2 * M, s + 3 * M, M};
    startCueFrames(state);
    const auto loop = std::make_unique<FrameLoop>();
    startFrameLoop(*loop, params, state);
    admitSamples(*loop, stereo.left, stereo.right, N);
    kernels.runFrames(*loop, stereo.left, stereo.right, M, out);
    finishFrameLoop(*loop, state);
    return LoopCounts{loop->farSkippedFrames, loop->steadyFrames, loop->steadyFarFrames};
}

}  // namespace
