// Rounding to the nearest whole number, ties to even, without a call into
// the C library (which 64-bit x86 code without SSE4.1 makes for
// std::nearbyint): the same value and sign as std::nearbyint in the default
// rounding mode, for every double (NaN and infinities returned as they are).
#pragma once

#include <cmath>

namespace vannorel {

inline double nearestWhole(double x) {
    // From 2^52 up every double is whole; below it, adding 2^52 leaves no
    // bits for a fraction, so the sum is rounded to whole (ties to even) and
    // the subtraction is exact. The sign is x's, as for -0.4 -> -0.
    constexpr double wholeFrom = 4503599627370496.0;  // 2^52
    const double magnitude = std::fabs(x);
    if (!(magnitude < wholeFrom)) return x;
    return std::copysign((magnitude + wholeFrom) - wholeFrom, x);
}

}  // namespace vannorel
