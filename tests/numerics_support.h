// Shared by the numerics tests: float bits, test signals, parameters, and
// one run of the library's frame loop on storage of its own.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <vector>

#include "vannorel/analysis/cue_analysis.h"
#include "bank_arrays.h"
#include "vannorel/analysis/time_constants.h"
#include "vannorel/files/signal_files.h"
#include "vannorel/numerics/bit_casts.h"
#include "vannorel/numerics/rounded_log10.h"

using namespace vannorel;

namespace numerics_check {

// m units of the smallest subnormal, 2^-149.
inline float subnormalUnits(std::uint32_t m) { return floatOf(m); }

inline const float nan = std::numeric_limits<float>::quiet_NaN();
inline const float inf = std::numeric_limits<float>::infinity();

// Same bits, or both NaN (NaN payloads and signs are not compared).
inline ::testing::AssertionResult sameValue(float expected, float actual) {
    if (unsignedBitsOf(expected) == unsignedBitsOf(actual) || (std::isnan(expected) && std::isnan(actual))) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "expected " << expected << " (0x" << std::hex
                                         << unsignedBitsOf(expected) << "), got " << actual << " (0x"
                                         << unsignedBitsOf(actual) << ")";
}

// Uniform noise in [-1, 1) from a fixed 32-bit generator, the same on every platform.
inline std::vector<float> noise(std::size_t n, std::uint32_t seed) {
    std::vector<float> v(n);
    std::uint32_t s = seed;
    for (auto& x : v) {
        s ^= s << 13;
        s ^= s >> 17;
        s ^= s << 5;
        x = static_cast<float>(s >> 8) * 0x1p-23f - 1.0f;
    }
    return v;
}

// v delayed by d samples (d > 0) or advanced (d < 0), zeros where nothing is known.
inline std::vector<float> delayed(const std::vector<float>& v, int d) {
    std::vector<float> out(v.size(), 0.0f);
    for (std::size_t i = 0; i < v.size(); ++i) {
        const auto from = static_cast<std::int64_t>(i) - d;
        if (from >= 0 && from < static_cast<std::int64_t>(v.size())) {
            out[i] = v[static_cast<std::size_t>(from)];
        }
    }
    return out;
}

inline CueParams makeParams(std::int32_t fs, float maxild, std::int32_t D, float a, float a1, float a2) {
    CueParams p;
    p.fs = fs;
    p.maxild = maxild;
    p.maxitds = D;
    p.a = a;
    p.a1 = a1;
    p.a2 = a2;
    return p;
}

struct Cues {
    std::vector<float> ild, itd, ic, power;
};

// Storage for one run of the library's frame loop.
struct Analysis {
    std::vector<float> store[8];
    std::vector<float> left, right;
    Cues cues;
    CueFrameState state;
    StereoSignal signal;
    CueSeries series;

    Analysis(const CueParams& p, std::vector<float> l, std::vector<float> r)
        : left(std::move(l)), right(std::move(r)) {
        const std::int64_t D = p.maxitds;
        const auto K = static_cast<std::size_t>(2 * D + 1);
        const auto M = static_cast<std::size_t>(static_cast<std::int64_t>(left.size()) - 2 * D);
        for (auto& s : store) s.assign(K, -7.0f);
        for (auto* c : {&cues.ild, &cues.itd, &cues.ic, &cues.power}) c->assign(M, -7.0f);
        state = banksOver(D, store);
        signal = StereoSignal{left.data(), right.data(), static_cast<std::int64_t>(left.size())};
        series.ild = cues.ild.data();
        series.itd = cues.itd.data();
        series.ic = cues.ic.data();
        series.power = cues.power.data();
        series.M = static_cast<std::int64_t>(M);
        startCueFrames(state);
        zeroCueSeries(series);
    }
    void runAll(const CueParams& p) { runCueFrames(p, signal, state, series); }
};

inline Cues analyse(const CueParams& p, std::vector<float> left, std::vector<float> right) {
    Analysis run(p, std::move(left), std::move(right));
    run.runAll(p);
    return run.cues;
}

}  // namespace numerics_check
