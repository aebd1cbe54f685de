// Signals made to break the shortcuts of the frame loop, their parameter
// sets, and bit-for-bit comparison of results; shared by the tests that hold
// the frame loop to the plain analysis and the stream to the whole-file run.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vannorel/analysis/cue_analysis.h"
#include "vannorel/analysis/kernel_sets.h"
#include "vannorel/numerics/bit_casts.h"

using namespace vannorel;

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

// Index of the first value whose bits differ, or -1.
inline std::int64_t firstDifference(const std::vector<float>& a, const std::vector<float>& b,
                                    bool anyNaN) {
    if (a.size() != b.size()) return 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (anyNaN && std::isnan(a[i]) && std::isnan(b[i])) continue;
        if (unsignedBitsOf(a[i]) != unsignedBitsOf(b[i])) return static_cast<std::int64_t>(i);
    }
    return -1;
}

// Every kernel set that a build may have, by name.
inline const char* const kernelSetNames[] = {"portable", "sse2", "avx2", "avx512"};

// The kernel set of that name, or nullptr where this processor or build lacks it.
inline const LagKernels* kernelSetNamed(const std::string& name) {
    if (name == "portable") return &portableLagKernels();
    if (name == "sse2") return sse2LagKernels();
    if (name == "avx2") return avx2LagKernels();
    if (name == "avx512") return avx512LagKernels();
    return nullptr;
}

// A test that runs once per kernel set, skipped (and saying so) for the sets
// this processor or build lacks.
class EveryKernelSet : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override {
        kernels = kernelSetNamed(GetParam());
        if (kernels == nullptr) {
            GTEST_SKIP() << "no " << GetParam() << " kernels on this processor or in this build";
        }
    }
    const LagKernels* kernels = nullptr;
};

inline std::string kernelSetName(const ::testing::TestParamInfo<const char*>& info) {
    return info.param;
}

inline std::vector<const LagKernels*> everyKernelSet() {
    std::vector<const LagKernels*> sets{&portableLagKernels()};
    if (sse2LagKernels() != nullptr) sets.push_back(sse2LagKernels());
    if (avx2LagKernels() != nullptr) sets.push_back(avx2LagKernels());
    if (avx512LagKernels() != nullptr) sets.push_back(avx512LagKernels());
    return sets;
}

inline std::vector<float> noise(std::size_t n, std::uint32_t seed, float scale = 1.0f) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
    std::vector<float> v(n);
    for (float& x : v) x = scale * uniform(random);
    return v;
}

// right[i] = left[i - delay], the first |delay| samples filled with other noise.
inline std::vector<float> delayed(const std::vector<float>& left, int delay, std::uint32_t seed) {
    std::vector<float> right = noise(left.size(), seed);
    for (std::size_t i = 0; i < left.size(); ++i) {
        const auto from = static_cast<std::int64_t>(i) - delay;
        if (from >= 0 && from < static_cast<std::int64_t>(left.size())) {
            right[i] = left[static_cast<std::size_t>(from)];
        }
    }
    return right;
}

// Copies of the first of a list of long signals (9000 samples) with, late in
// the signal, a NaN, an infinity or a burst of huge values, appended to it.
inline void addLateSpecialValues(std::vector<Signal>& signals) {
    const Signal base = signals[0];
    Signal nan = base;
    nan.name = "long noise, NaN late";
    nan.right[8500] = std::numeric_limits<float>::quiet_NaN();
    Signal inf = base;
    inf.name = "long noise, infinity late";
    inf.left[8400] = std::numeric_limits<float>::infinity();
    Signal burst = base;
    burst.name = "long noise, huge burst late";
    for (std::size_t i = 8000; i < 8100; ++i) burst.right[i] *= 1e30f;
    signals.push_back(nan);
    signals.push_back(inf);
    signals.push_back(burst);
}

constexpr std::size_t signalLength = 420;

inline std::vector<Signal> adversarialSignals() {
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

// A source that moves: the right channel is the left at half amplitude
// delayed by a lag that jumps every `segment` samples, plus noise a quarter
// as loud.
inline Signal movingSource(std::size_t n, std::size_t segment, std::uint32_t seed) {
    const int lags[] = {7, 3, -4, 10, 0, -9};
    const std::vector<float> source = noise(n + 32, seed);
    const std::vector<float> extra = noise(n, seed + 1);
    Signal s{"source jumping between lags", std::vector<float>(n), std::vector<float>(n)};
    for (std::size_t i = 0; i < n; ++i) {
        const int lag = lags[(i / segment) % 6];
        s.left[i] = source[i + 16];
        s.right[i] = 0.5f * source[static_cast<std::size_t>(static_cast<int>(i) + 16 - lag)] +
                     0.25f * extra[i];
    }
    return s;
}

inline CueParams parameters(std::int32_t D, float a, float a1, float a2) {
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

}  // namespace
