#include "vannorel/bands/peak_refinement.h"

#include <cmath>
#include <limits>

namespace vannorel {

namespace {

// Whether the three ratios can be fitted (subsample_peak.cpp): finite and a
// positive peak. As comparisons, so that a vector of them is one mask.
inline bool fittable(float below, float at, float above) {
    constexpr float largest = std::numeric_limits<float>::max();
    return (std::fabs(below) <= largest) & (std::fabs(above) <= largest) &
           (std::fabs(at) <= largest) & (at > 0.0f);
}

inline double clampedOffset(double d) { return d > 0.5 ? 0.5 : d < -0.5 ? -0.5 : d; }

}  // namespace

void cosinePeakValues(const CosineFit& fit, const float* below, const float* at,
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
        const double value = std::sqrt(r0 * r0 + q * q);
        out[i] = static_cast<float>(fittable(below[i], at[i], above[i]) ? value : r0);
    }
}

void parabolaPeakValues(const float* below, const float* at, const float* above, float* out,
                        std::int64_t n) {
    for (std::int64_t i = 0; i < n; ++i) {
        const double r0 = static_cast<double>(at[i]);
        const double lo = static_cast<double>(below[i]);
        const double hi = static_cast<double>(above[i]);
        const double curvature = (lo - 2.0 * r0) + hi;
        const double offset = clampedOffset(0.5 * (lo - hi) / curvature);
        const double value = r0 - 0.25 * (lo - hi) * offset;
        const bool fits = fittable(below[i], at[i], above[i]) & (curvature < 0.0);
        out[i] = static_cast<float>(fits ? value : r0);
    }
}

void parabolaPeakOffsets(const float* below, const float* at, const float* above, double* out,
                         std::int64_t n) {
    for (std::int64_t i = 0; i < n; ++i) {
        const double r0 = static_cast<double>(at[i]);
        const double lo = static_cast<double>(below[i]);
        const double hi = static_cast<double>(above[i]);
        const double curvature = (lo - 2.0 * r0) + hi;
        const double offset = clampedOffset(0.5 * (lo - hi) / curvature);
        const bool fits = fittable(below[i], at[i], above[i]) & (curvature < 0.0);
        out[i] = fits ? offset : 0.0;
    }
}

void refinedItds(const std::int32_t* lag, std::int64_t D, const double* offset, std::int32_t fs,
                 float* out, std::int64_t n) {
    // lag - D is a whole number well within a double's, so the difference
    // of the two doubles is exact: refinedItd's lags.
    const auto centre = static_cast<double>(D);
    const auto rate = static_cast<double>(fs);
    for (std::int64_t i = 0; i < n; ++i) {
        const double lags = (static_cast<double>(lag[i]) - centre) + offset[i];
        out[i] = static_cast<float>(lags / rate * 1000.0);
    }
}

}  // namespace vannorel
