// The base-10 logarithm, correctly rounded, with the same bits on every
// platform: the ILD of the program is 10 log10(q) with this logarithm.
//
// roundedLog10(x) is log10(x) rounded to the nearest double (ties to even,
// though no logarithm of a double lies halfway between two doubles) for every
// double x: -inf for +-0, NaN for a negative x or a NaN, +inf for +inf. It
// uses only the basic operations of IEEE 754 double arithmetic, in a fixed
// order and without fused multiply-add, so every target computes the same
// value. The library's log10 is not used: it is not correctly rounded on
// every platform, and its last bit differs between them.
//
// decibelsOfRatio(q) is (float)(10.0 * roundedLog10(q)): the double product
// rounded, then rounded to single. It decides the single result directly
// from a short evaluation where that cannot be wrong, and computes
// roundedLog10 otherwise (some 15 in a million power ratios of a recording).
//
// The argument reduction. A positive normal double is x = m 2^e with m in
// [sqrt(1/2), sqrt(2)), and log10(x) = e log10(2) + log10(1/c) + ln(1 + r)/ln(10)
// where c is the factor of the cell of m (rounded_log10_table.h: the double
// nearest 1 / (1 + i/256), i = round(256 (m - 1)), and exactly 1 for i = 0)
// and r = m c - 1. In every cell |m - (1 + i/256)| <= 2^-9 and
// 1 + i/256 >= 181/256, so |r| <= 2^-9 * 256/181 + 2^-53 < 2^-8.49. Arguments
// near 1 fall in cell 0, where c = 1 and r = m - 1 is exact, so the result
// keeps its relative accuracy however small it is.
#pragma once

#include <cmath>
#include <cstdint>

#include "vannorel/numerics/bit_casts.h"
#include "vannorel/numerics/rounded_log10_table.h"

namespace vannorel {

double roundedLog10(double x);

namespace log10_detail {

constexpr std::uint64_t fractionMask = (std::uint64_t{1} << 52) - 1;
// Fractions at or above this one (m >= sqrt(2), about) are taken as m / 2.
constexpr std::uint64_t sqrtTwoFraction = 0x6A09E667F3BCDu;

// True for a positive normal double (not zero, subnormal, inf, NaN or negative).
inline bool isPositiveNormal(std::uint64_t bits) {
    return bits - (std::uint64_t{1} << 52) < (std::uint64_t{0x7fe} << 52);
}

// x = m 2^e (x positive normal) with m in the cell log10Cells[cell].
struct ReducedArgument {
    double m;
    int e;
    int cell;
};

inline ReducedArgument reduceArgument(std::uint64_t bits) {
    // Without branches, since ratios near 1 fall on either side at random:
    // for m = 1 + f in [1, sqrt 2), i = round(256 f); for m = (1 + f) / 2 in
    // [sqrt(1/2), 1), i = round(256 (m - 1)) = round(128 f) - 128.
    const std::uint64_t f = bits & fractionMask;
    const std::uint64_t below = f >= sqrtTwoFraction ? 1u : 0u;
    const int shift = 44 + static_cast<int>(below);
    ReducedArgument a;
    a.m = doubleOf(((std::uint64_t{1023} - below) << 52) | f);
    a.e = static_cast<int>(bits >> 52) - 1023 + static_cast<int>(below);
    a.cell = static_cast<int>((f + (std::uint64_t{1} << (shift - 1))) >> shift) -
             128 * static_cast<int>(below) - log10FirstCell;
    return a;
}

// roundedLog10 for a positive finite x, always deciding between the two
// doubles around the fast evaluation with the exact arithmetic (for tests).
double log10ByExactDecision(double x);

}  // namespace log10_detail

// (float)(10.0 * roundedLog10(q)).
//
// The short evaluation: with r rounded once (r = RN(m c) - 1, off by at most
// 2^-53), ln(1 + r) by a polynomial of degree 5 (the omitted terms below
// |r|^6 / 6 < 2^-53.6) and the sum in plain double,
//     y = (e * RN(10 log10 2) + 10 * hi) + p * RN(10 / ln 10)
// is within 2^-42.6 |y| of Z = 10 log10(x). (The worst case is e = 0 away
// from cell 0, where |Z| >= 10 log10(1 + 2^-9) > 2^-6.88 and the absolute
// error stays below 2^-49.5, the rounding of r times 10/ln(10) giving most of
// it; for e != 0, |Z| >= 1.5 |e| and the error is below 2^-48.4 |e|; in cell 0
// with e = 0, r is exact and the polynomial's truncation, below 2^-45.1 |Z|,
// dominates.) The value defined, RN(10 RN(log10 q)), lies within 2^-51.9 |Z|
// of Z. So both lie in y -+ 2^-40 |y| (whose computed ends round outward by
// far less than the margin), and when both ends round to the same single, so
// does the value. The polynomial is evaluated in a fixed order that keeps its
// chain of dependent operations short.
inline float decibelsOfRatio(double q) {
    using namespace log10_detail;
    const std::uint64_t bits = unsignedBitsOf(q);
    if (isPositiveNormal(bits)) {
        const ReducedArgument a = reduceArgument(bits);
        const Log10Cell& cell = log10Cells[a.cell];
        const double r = a.m * cell.factor - 1.0;
        const double r2 = r * r;
        const double p = r + r2 * ((-0.5 + r * (1.0 / 3.0)) + r2 * (-0.25 + r * 0.2));
        const double y =
            (static_cast<double>(a.e) * tenLog10Two + 10.0 * cell.hi) + p * tenInvLn10;
        const double margin = std::fabs(y) * 0x1p-40;
        const float below = static_cast<float>(y - margin);
        const float above = static_cast<float>(y + margin);
        if (below == above) return below;
    }
    return static_cast<float>(10.0 * roundedLog10(q));
}

}  // namespace vannorel
