// The loops of peak_refinement.h, written once and compiled by
// peak_refinement.cpp for every target and by peak_refinement_avx512.cpp
// for AVX-512, where the compiler takes eight doubles per vector: the same
// operations on each value, so the same bits (nothing is fused, -ffp-contract=off).
// In an unnamed namespace: each file has its own copy for its own
// instruction set.
#pragma once

#include <cmath>
#include <cstdint>

#include "vannorel/bands/peak_refinement.h"
#include "vannorel/numerics/bit_casts.h"
#include "vannorel/numerics/portable_math.h"
#include "vannorel/numerics/subsample_peak.h"

namespace vannorel {
namespace {

// The selections below are made on the values' bits, with integer masks,
// so that no comparison of a NaN is taken conditionally and the compiler
// makes each loop a loop of vectors.
// Whether the three ratios can be fitted (subsample_peak.cpp): all finite
// (an exponent short of all ones) and a positive peak (a positive integer
// as bits, the sign clear and not zero).
inline bool fittable(float below, float at, float above) {
    constexpr std::int32_t exponent = 0x7f800000;
    const std::int32_t b = bitsOf(below);
    const std::int32_t a = bitsOf(at);
    const std::int32_t c = bitsOf(above);
    const bool fits = ((b & exponent) != exponent) & ((c & exponent) != exponent) &
                      ((a & exponent) != exponent) & (a > 0);
    return fits;
}

// All ones where set, zero elsewhere.
inline std::int32_t mask32(bool set) { return -static_cast<std::int32_t>(set); }
inline std::int64_t mask64(bool set) { return -static_cast<std::int64_t>(set); }

inline float select(std::int32_t mask, float ifSet, float otherwise) {
    return floatOf((bitsOf(ifSet) & mask) | (bitsOf(otherwise) & ~mask));
}

inline double select(std::int64_t mask, double ifSet, double otherwise) {
    return doubleOf((bitsOf(ifSet) & mask) | (bitsOf(otherwise) & ~mask));
}

inline double clampedOffset(double d) { return d > 0.5 ? 0.5 : d < -0.5 ? -0.5 : d; }

// The parabola's offset where it fits (the fit mask and a downward
// curvature), before the clamp; curvature is returned for the value.
inline double parabolaOffset(double lo, double r0, double hi, double& curvature) {
    curvature = (lo - 2.0 * r0) + hi;
    return 0.5 * (lo - hi) / curvature;
}



inline void cosinePeakValuesLoop(const CosineFit& fit, const float* below, const float* at,
                                 const float* above, float* out, std::int64_t n) {
    if (!(fit.twoSinOmega > 0.0)) {
        for (std::int64_t i = 0; i < n; ++i) out[i] = at[i];
        return;
    }
    const double twoSinOmega = fit.twoSinOmega;
    for (std::int64_t i = 0; i < n; ++i) {
        const double r0 = static_cast<double>(at[i]);
        const double q =
            (static_cast<double>(above[i]) - static_cast<double>(below[i])) / twoSinOmega;
        const auto value = static_cast<float>(std::sqrt(r0 * r0 + q * q));
        out[i] = select(mask32(fittable(below[i], at[i], above[i])), value, at[i]);
    }
}

inline void cosinePeakOffsetsLoop(const CosineFit& fit, const float* below, const float* at,
                                  const float* above, double* offsets, std::int64_t n) {
    if (!(fit.twoSinOmega > 0.0)) {
        for (std::int64_t i = 0; i < n; ++i) offsets[i] = 0.0;
        return;
    }
    // The tangents (0 where no fit is possible), their angles together,
    // then the offsets: cosinePeakOffsets' steps.
    const double twoSinOmega = fit.twoSinOmega;
    for (std::int64_t i = 0; i < n; ++i) {
        const double r0 = static_cast<double>(at[i]);
        const double q =
            (static_cast<double>(above[i]) - static_cast<double>(below[i])) / twoSinOmega;
        offsets[i] = select(mask64(fittable(below[i], at[i], above[i])),
                            q / r0, 0.0);
    }
    portableAtans(offsets, offsets, n);
    const double omega = fit.omega;
    if (omega > 0.0) {
        // Where no fit is possible the tangent is +0, and so are its angle,
        // the angle over a positive omega and the clamp: no selection.
        for (std::int64_t i = 0; i < n; ++i) offsets[i] = clampedOffset(offsets[i] / omega);
        return;
    }
    for (std::int64_t i = 0; i < n; ++i) {
        offsets[i] = select(mask64(fittable(below[i], at[i], above[i])),
                            clampedOffset(offsets[i] / omega), 0.0);
    }
}

inline void parabolaPeakValuesLoop(const float* below, const float* at, const float* above,
                                   float* out, std::int64_t n) {
    for (std::int64_t i = 0; i < n; ++i) {
        const double r0 = static_cast<double>(at[i]);
        const double lo = static_cast<double>(below[i]);
        const double hi = static_cast<double>(above[i]);
        double curvature = 0.0;
        const double offset = clampedOffset(parabolaOffset(lo, r0, hi, curvature));
        const double value = r0 - 0.25 * (lo - hi) * offset;
        const std::int64_t fits =
            mask64(fittable(below[i], at[i], above[i]) & (curvature < 0.0));
        out[i] = static_cast<float>(select(fits, value, r0));
    }
}

inline void parabolaPeakOffsetsLoop(const float* below, const float* at, const float* above,
                                    double* out, std::int64_t n) {
    for (std::int64_t i = 0; i < n; ++i) {
        const double r0 = static_cast<double>(at[i]);
        const double lo = static_cast<double>(below[i]);
        const double hi = static_cast<double>(above[i]);
        double curvature = 0.0;
        const double offset = clampedOffset(parabolaOffset(lo, r0, hi, curvature));
        const std::int64_t fits =
            mask64(fittable(below[i], at[i], above[i]) & (curvature < 0.0));
        out[i] = select(fits, offset, 0.0);
    }
}

inline void refinedItdsLoop(const std::int32_t* lag, std::int64_t D, const double* offset,
                            std::int32_t fs, float* out, std::int64_t n) {
    // lag - D is a whole number well within a double's, so the difference
    // of the two doubles is exact: refinedItd's lags.
    const auto centre = static_cast<double>(D);
    const auto rate = static_cast<double>(fs);
    for (std::int64_t i = 0; i < n; ++i) {
        const double lags = (static_cast<double>(lag[i]) - centre) + offset[i];
        out[i] = static_cast<float>(lags / rate * 1000.0);
    }
}

// The loops above as the file that includes this header compiles them.
constexpr PeakRefinementLoops peakRefinementLoopsOfThisFile{
    cosinePeakValuesLoop, cosinePeakOffsetsLoop, parabolaPeakValuesLoop, parabolaPeakOffsetsLoop,
    refinedItdsLoop};

}  // namespace
}  // namespace vannorel
