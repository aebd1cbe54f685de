// The loops of band_bins.h, written once and compiled by band_bins.cpp for
// every target and by band_bins_avx2.cpp and band_bins_avx512.cpp for those
// instruction sets: the same operations on each value, so the same bins
// (nothing is fused, -ffp-contract=off). In an unnamed namespace: each file
// has its own copy for its own instruction set.
#pragma once

#include <cmath>
#include <cstdint>

#include "vannorel/bands/band_bins.h"
#include "vannorel/numerics/bit_casts.h"

namespace vannorel {
namespace {

inline void ildBinsLoop(const float* ild, double limit, double scale, double offset,
                        std::int32_t fine, std::int64_t n, std::int32_t* bins) {
    const auto highest = static_cast<double>(fine);
    for (std::int64_t i = 0; i < n; ++i) {
        const auto value = static_cast<double>(ild[i]);
        // The quotient clamped before it is made whole: the same whole part
        // where it lies within 1..fine, the clamp's bound elsewhere (1 for a
        // NaN quotient).
        double within = value * scale + offset + 1.0;
        within = within > 1.0 ? within : 1.0;
        within = within < highest ? within : highest;
        const auto inside = static_cast<std::int32_t>(within);
        const std::int32_t outer = value >= limit ? fine + 1 : 0;
        const std::int32_t bin = value > -limit && value < limit ? inside : outer;
        bins[i] = value == value ? bin : fine + 2;
    }
}

// nearestWhole (nearest_whole.h) without its branch: the same value for
// every double, selected by a mask.
inline double wholeOfAll(double x) {
    constexpr double wholeFrom = 4503599627370496.0;  // 2^52
    const double magnitude = std::fabs(x);
    const double rounded = std::copysign((magnitude + wholeFrom) - wholeFrom, x);
    const std::int64_t mask = -static_cast<std::int64_t>(magnitude < wholeFrom);
    return doubleOf((bitsOf(rounded) & mask) | (bitsOf(x) & ~mask));
}

inline void cueItdBinsLoop(const float* itd, const std::uint8_t* ambiguous, double rate,
                           double binsPerLag, std::int32_t last, std::int64_t n,
                           std::int32_t* bins) {
    const auto centre = static_cast<double>(last / 2);
    const auto highest = static_cast<double>(last);
    for (std::int64_t i = 0; i < n; ++i) {
        const double lags = static_cast<double>(itd[i]) * rate / 1000.0;
        const double bin = wholeOfAll(lags * binsPerLag) + centre;
        double clamped = bin > 0.0 ? bin : 0.0;
        clamped = clamped < highest ? clamped : highest;
        const bool counted = (ambiguous[i] == 0) & (bin == bin);
        bins[i] = counted ? static_cast<std::int32_t>(clamped) : -1;
    }
}

constexpr BandBinLoops bandBinLoopsOfThisFile{ildBinsLoop, cueItdBinsLoop};

}  // namespace
}  // namespace vannorel
