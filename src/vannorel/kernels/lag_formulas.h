// The scalar formulas of the lag kernels, which every lane type and every
// instruction set evaluates in the same order and precision, and the bound
// with which the peak search rules lags out without their square root and
// division.
//
// Each product and sum is formed in the order and the precision written
// here, nothing is fused into a multiply-add, and vector conversions round
// exactly like scalar ones: every lane type gives these bits.
#pragma once

#include <cmath>
#include <cstdint>

#include "vannorel/numerics/rounded_log10.h"

namespace vannorel {

// One smoothing step of a correlation bank entry:
// (1 - alpha) * old + increment, in double, stored as single.
inline float smoothedEntry(double keep, float old, float increment) {
    return static_cast<float>(keep * static_cast<double>(old) + static_cast<double>(increment));
}

// One smoothing step of a level bank entry: (a1 * s) * s + (1 - a1) * old.
inline float smoothedPower(double keep, float old, float a1, float sample) {
    const float fresh = (a1 * sample) * sample;
    return static_cast<float>(static_cast<double>(fresh) + keep * static_cast<double>(old));
}

// The normalised correlation of one lag, rounded to single as the peak
// search compares it; s is the double energy product plus 1e-20.
inline float ratioOfEnergy(float cross, double s) {
    return static_cast<float>(static_cast<double>(cross) / std::sqrt(s));
}

inline double energyUnderRoot(float shifted, float centre) {
    const float energy = shifted * centre;
    return static_cast<double>(energy) + 1e-20;
}

inline float exactRatio(float cross, float shifted, float centre) {
    return ratioOfEnergy(cross, energyUnderRoot(shifted, centre));
}

// The ILD in dB of the two powers at one lag, clipped to +-maxild (upper
// bound first; a NaN passes both). The logarithm is the correctly rounded
// one: (float)(10.0 * roundedLog10(q)), the same bits on every platform.
inline float clippedLevelDifference(float leftPower, float rightPower, float maxild) {
    const double q =
        (static_cast<double>(leftPower) + 1e-40) / (static_cast<double>(rightPower) + 1e-40);
    float v = decibelsOfRatio(q);
    if (v > maxild) v = maxild;
    if (-maxild > v) v = -maxild;
    return v;
}

// Ruling a lag out of the peak search without its square root and division.
//
// One lag h of the bank (the last peak) sets the bar. With its cross value
// ch, its energy product ph and sh = ph + 1e-20 (double, as in exactRatio),
// let Q = ch / sqrt(sh) be its ratio before any rounding, and
//     W = (float)(((double)ch * ch) * ((1 - 2^-18) / sh)),  so  W <= Q^2 (1 - 2^-19):
// the three double operations and the conversion to single each round by at
// most 2^-53 and 2^-24, which (1 - 2^-18)(1 + 2^-24)(1 + 2^-53)^3 < 1 - 2^-19
// covers. (c^2 of a single is a normal double, and 1e-20 <= sh, so nothing
// underflows; an infinite sh gives W = 0, which is refused below.) The
// quotient reads only the energies, which a frame updates before its cross
// values are ready, so the division no longer waits for those.
// The bound is made only when 0 <= alpha <= 1, so that no energy is negative
// (each is a sum of non-negative terms, or NaN), and 2^-33 <= W <= 2^33;
// otherwise the search computes every lag.
//
// Lag j, with cross value c and energy product p = shifted * centre (single,
// as in exactRatio), is excluded when, in single,
//     c * |c| < min(W * (p + E), largest float),   E = (float)1e-20,
// where min gives the largest float also when its first operand is NaN.
// Then its exact ratio r is below the exact ratio rh of lag h, so it cannot
// be the maximum. Proof, with u = 2^-24 the unit roundoff of single, s the
// double p + 1e-20 of exactRatio and ws, sf the single W * (p + E), p + E:
//   0. If c <= 0, r <= 0 < rh (or r is NaN, which never wins). If p is NaN
//      or +inf, r is NaN or 0. So let c > 0 and p be finite, p >= 0.
//   1. ws >= W E (1 - u) > 2^-100, so the comparison has cc = c * c below a
//      normal bound m = min(ws, largest float) >= 2^-100, and c^2 <= cc (1 + 2u)
//      + 2^-150 < m (1 + 2u + 2^-50).
//   2. If ws is finite, m = ws <= W sf (1 + u). If ws overflowed, the exact
//      W sf is at least 2^128 - 2^103 while m is the largest float. Either
//      way c^2 < W sf (1 + 2^-22).
//   3. p >= 0 adds to E without cancellation, and sf is finite (E cannot
//      carry a finite p past the largest float): sf <= (p + 1e-20)(1 + u)^2,
//      while s >= (p + 1e-20)(1 - 2^-53)^2. So sf <= s (1 + 2^-22) and
//      c^2 < W s (1 + 2^-22)^2 <= Q^2 (1 - 2^-19)(1 + 2^-21) s
//          <= Q^2 s (1 - 2^-21),   that is  c / sqrt(s) < Q (1 - 2^-22).
//   4. exactRatio rounds its square root and its quotient in double, each
//      by at most 2^-53, so its quotients satisfy q < Q (1 - 2^-22)(1 + 2^-51)
//      for lag j and qh >= Q (1 - 2^-51) for lag h: q < qh (1 - 2^-23).
//      qh lies in 2^-17..2^17, where singles are normal, so rounding to
//      single moves qh by at most qh u, and q by at most q u (+ 2^-150):
//      r <= q (1 + u) + 2^-150 < qh (1 - u) <= rh.
// A NaN cross value is never excluded (the comparison is false); such a lag
// gets its exact ratio. Lag h itself, and every lag whose ratio equals rh,
// is never excluded: ties all stay candidates, and the first one wins.
struct LagBound {
    float w;              // W above
    std::int64_t barLag;  // h above
    float barCross;       // ch
    double barEnergy;     // sh
};

constexpr float boundEnergyFloor = 1e-20f;
constexpr float largestFloat = 3.40282347e38f;

// The bound set by lag h with these entries, for a bank whose alpha is
// known to lie in 0..1, or false where it cannot be made (see above).
inline bool makeBarBound(float cross, float shifted, float centre, std::int64_t lag,
                         LagBound& bound) {
    const float energy = shifted * centre;
    const double s = static_cast<double>(energy) + 1e-20;
    const double c = static_cast<double>(cross);
    const double w = (c * c) * ((1.0 - 0x1p-18) / s);
    if (!(cross > 0.0f && w >= 0x1p-33 && w <= 0x1p33)) return false;
    bound.w = static_cast<float>(w);
    bound.barLag = lag;
    bound.barCross = cross;
    bound.barEnergy = s;
    return true;
}

// The same for a bank smoothed with alpha; false outside 0 <= alpha <= 1,
// where only the full exact search is valid.
inline bool makeLagBound(float alpha, float cross, float shifted, float centre, std::int64_t lag,
                         LagBound& bound) {
    return alpha >= 0.0f && alpha <= 1.0f && makeBarBound(cross, shifted, centre, lag, bound);
}

inline bool boundExcludes(const LagBound& bound, float cross, float shifted, float centre) {
    const float ws = bound.w * (shifted * centre + boundEnergyFloor);
    const float limit = ws < largestFloat ? ws : largestFloat;  // NaN gives the largest float
    return cross * std::fabs(cross) < limit;
}

}  // namespace vannorel
