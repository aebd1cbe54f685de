/*
 * Refines a whole-lag correlation peak to a fraction of a lag, by a cosine or a parabola through
 * three points. The cosine functions take the CosineFit that cosineFitAt builds from cf and fs
 * alone, so one fit serves many peaks; the parabola needs none. Either offset, in lags, can go to
 * refinedItd.
 */
#include "vannorel/numerics/subsample_peak.h"

#include <cmath>

#include "vannorel/numerics/portable_math.h"

namespace vannorel {

namespace {

constexpr double pi = 3.141592653589793238462643383279502884;

// The test at > 0 also keeps the later division by r0 away from zero.
bool fittable(float below, float at, float above) {
    return std::isfinite(below) && std::isfinite(above) && std::isfinite(at) && at > 0.0f;
}

double clampedOffset(double d) {
    if (d > 0.5) return 0.5;
    if (d < -0.5) return -0.5;
    return d;
}

}  // namespace

CosineFit cosineFitAt(double cf, double fs) {
    CosineFit fit;
    fit.omega = 2.0 * pi * cf / fs;
    double s = 0.0;
    double c = 0.0;
    portableSinCos(fit.omega, s, c);
    fit.twoSinOmega = 2.0 * s;
    return fit;
}

// With cf = fs / 4, omega is pi/2 and twoSinOmega 2: ratios -0.6, 0.8, 0.6 give q = 0.6, offset
// about 0.41 and value 1. Clamping the offset leaves the value at the cosine's full amplitude.
RefinedPeak cosinePeak(const CosineFit& fit, float below, float at, float above) {
    const double r0 = static_cast<double>(at);
    if (!fittable(below, at, above) || !(fit.twoSinOmega > 0.0)) return RefinedPeak{0.0, r0};
    const double q = (static_cast<double>(above) - static_cast<double>(below)) / fit.twoSinOmega;
    const double offset = clampedOffset(portableAtan(q / r0) / fit.omega);
    return RefinedPeak{offset, std::sqrt(r0 * r0 + q * q)};
}

void cosinePeakOffsets(const CosineFit& fit, const float* below, const float* at,
                       const float* above, double* offsets, std::int64_t n) {
    const bool fits = fit.twoSinOmega > 0.0;
    // The tangents first (0 where no fit is possible), then their angles
    // together, then the offsets.
    for (std::int64_t i = 0; i < n; ++i) {
        const double r0 = static_cast<double>(at[i]);
        if (!fits || !fittable(below[i], at[i], above[i])) {
            offsets[i] = 0.0;
            continue;
        }
        const double q =
            (static_cast<double>(above[i]) - static_cast<double>(below[i])) / fit.twoSinOmega;
        offsets[i] = q / r0;
    }
    portableAtans(offsets, offsets, n);
    for (std::int64_t i = 0; i < n; ++i) {
        // Tested again because omega may be 0 where fits is false, and 0 / 0 would give NaN.
        offsets[i] = fits && fittable(below[i], at[i], above[i])
                         ? clampedOffset(offsets[i] / fit.omega)
                         : 0.0;
    }
}

double cosinePeakValue(const CosineFit& fit, float below, float at, float above) {
    const double r0 = static_cast<double>(at);
    if (!fittable(below, at, above) || !(fit.twoSinOmega > 0.0)) return r0;
    // Same operations in the same order as cosinePeak; change both together or the bits differ.
    const double q = (static_cast<double>(above) - static_cast<double>(below)) / fit.twoSinOmega;
    return std::sqrt(r0 * r0 + q * q);
}

RefinedPeak parabolaPeak(float below, float at, float above) {
    const double r0 = static_cast<double>(at);
    if (!fittable(below, at, above)) return RefinedPeak{0.0, r0};
    const double lo = static_cast<double>(below);
    const double hi = static_cast<double>(above);
    const double curvature = (lo - 2.0 * r0) + hi;
    // Written negated so that a NaN is refused too.
    if (!(curvature < 0.0)) return RefinedPeak{0.0, r0};
    const double offset = clampedOffset(0.5 * (lo - hi) / curvature);
    // Uses the clamped offset. Ratios 0.25, 1, 0.75 give curvature -1, offset 0.25 and value
    // 1.03125.
    return RefinedPeak{offset, r0 - 0.25 * (lo - hi) * offset};
}

// Index D is zero delay: lag 50, D 48, offset 0.25 at 48000 Hz give 0.046875 ms.
float refinedItd(std::int64_t lag, std::int64_t D, double offset, std::int32_t fs) {
    const double lags = static_cast<double>(lag - D) + offset;
    return static_cast<float>(lags / static_cast<double>(fs) * 1000.0);
}

}  // namespace vannorel
