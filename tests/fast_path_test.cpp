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

namespace {

struct Signal {
    std::string name;
    std::vector<float> left;
    std::vector<float> right;
    // NaNs of different signs meet in one sum. Which of the two a sum
    // returns depends on the operand order that the compiler picks for the
    // plain code too (it treats + as commutative), so there any NaN matches
    // any NaN; everywhere else NaN bits must match exactly.
    bool mixedNaNs = false;
};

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

std::uint32_t bitsOf(float v) {
    std::uint32_t b;
    std::memcpy(&b, &v, sizeof b);
    return b;
}

// Index of the first value whose bits differ, or -1.
std::int64_t firstDifference(const std::vector<float>& a, const std::vector<float>& b,
                             bool anyNaN) {
    if (a.size() != b.size()) return 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (anyNaN && std::isnan(a[i]) && std::isnan(b[i])) continue;
        if (bitsOf(a[i]) != bitsOf(b[i])) return static_cast<std::int64_t>(i);
    }
    return -1;
}

std::vector<const LagKernels*> everyKernelSet() {
    std::vector<const LagKernels*> sets{&portableLagKernels()};
    if (sse2LagKernels() != nullptr) sets.push_back(sse2LagKernels());
    if (avx2LagKernels() != nullptr) sets.push_back(avx2LagKernels());
    return sets;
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

std::vector<float> noise(std::size_t n, std::uint32_t seed, float scale = 1.0f) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
    std::vector<float> v(n);
    for (float& x : v) x = scale * uniform(random);
    return v;
}

// right[i] = left[i - delay], the first |delay| samples filled with other noise.
std::vector<float> delayed(const std::vector<float>& left, int delay, std::uint32_t seed) {
    std::vector<float> right = noise(left.size(), seed);
    for (std::size_t i = 0; i < left.size(); ++i) {
        const auto from = static_cast<std::int64_t>(i) - delay;
        if (from >= 0 && from < static_cast<std::int64_t>(left.size())) {
            right[i] = left[static_cast<std::size_t>(from)];
        }
    }
    return right;
}

constexpr std::size_t signalLength = 420;

std::vector<Signal> adversarialSignals() {
    const std::size_t n = signalLength;
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    std::vector<Signal> signals;

    const std::vector<float> base = noise(n, 1);
    signals.push_back({"noise delayed by 3", base, delayed(base, 3, 2)});
    signals.push_back({"noise, left delayed by 6", delayed(base, 6, 3), base});
    signals.push_back({"identical noise", base, base});
    {
        // The delay switches from +2 to -4 samples in mid-signal.
        Signal s{"switching delay", base, delayed(base, 2, 4)};
        const std::vector<float> later = delayed(base, -4, 5);
        for (std::size_t i = n / 2; i < n; ++i) s.right[i] = later[i];
        signals.push_back(s);
    }
    {
        // Period 4: lags four apart tie; a square wave ties even more.
        Signal sine{"sine of period 4", {}, {}};
        Signal square{"square wave", {}, {}};
        for (std::size_t i = 0; i < n; ++i) {
            sine.left.push_back(std::sin(static_cast<float>(i) * 1.5707964f));
            sine.right.push_back(std::sin(static_cast<float>(i + 1) * 1.5707964f));
            square.left.push_back((i / 2) % 2 == 0 ? 1.0f : -1.0f);
            square.right.push_back((i / 3) % 2 == 0 ? 0.5f : -0.5f);
        }
        signals.push_back(sine);
        signals.push_back(square);
    }
    signals.push_back({"silence", std::vector<float>(n, 0.0f), std::vector<float>(n, 0.0f)});
    signals.push_back({"constant", std::vector<float>(n, 1.0f), std::vector<float>(n, 1.0f)});
    signals.push_back(
        {"constant, negated", std::vector<float>(n, 1.0f), std::vector<float>(n, -1.0f)});
    signals.push_back({"subnormal noise", noise(n, 6, 1e-42f), noise(n, 7, 1e-41f)});
    {
        // Tiny energies where the 1e-20 under the square root matters.
        const std::vector<float> small = noise(n, 8, 1e-9f);
        signals.push_back({"noise near the energy floor", small, delayed(small, 1, 9)});
    }
    {
        // Energies overflow to infinity; the cross products stay finite for a while.
        Signal s{"huge values", noise(n, 10, 3e38f), noise(n, 11, 1e19f)};
        signals.push_back(s);
    }
    {
        Signal s{"NaN in the left channel", base, delayed(base, 1, 12)};
        s.left[n / 3] = nan;
        signals.push_back(s);
        Signal t{"NaN of both signs in the right channel", base, delayed(base, -2, 13)};
        t.right[n / 4] = -nan;
        t.right[n / 2] = nan;
        t.mixedNaNs = true;
        signals.push_back(t);
    }
    {
        Signal s{"infinities", base, delayed(base, 2, 14)};
        s.left[n / 3] = inf;
        s.right[n / 2] = -inf;
        signals.push_back(s);
    }
    return signals;
}

CueParams parameters(std::int32_t D, float a, float a1, float a2) {
    CueParams p;
    p.fs = 44100;
    p.maxild = 20.0f;
    p.maxitds = D;
    p.a = a;
    p.a1 = a1;
    p.a2 = a2;
    return p;
}

// Smoothing constants: distinct, all equal, pairs equal, and outside 0..1.
const float smoothingSets[][3] = {
    {0.01f, 0.02f, 0.005f}, {0.05f, 0.05f, 0.05f}, {0.1f, 0.1f, 0.3f}, {0.1f, 0.3f, 0.1f},
    {0.2f, 0.4f, 0.4f},     {1.0f, 1.0f, 1.0f},    {0.0f, 0.0f, 0.5f}, {1.5f, 1.5f, -0.5f},
    {-0.25f, 2.0f, 2.0f},   {0.7f, 0.5f, 0.7f},
};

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
