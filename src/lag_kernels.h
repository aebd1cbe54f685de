// The kernels of the cue analysis: the frame loop compiled once for each
// instruction set, the scalar formulas that every version shares, and the
// bound with which the peak search rules lags out.
//
// The frame loop (cue_frame_loop.h) is written once over a lane type
// (lag_lanes.h): portable scalar code for every platform, SSE2 for every x86
// processor, AVX2 where the processor has it, chosen at run time. All give
// the same bits: each product and sum is formed in the order and the
// precision of the formulas below, nothing is fused into a multiply-add, and
// vector conversions round exactly like scalar ones.
#pragma once

#include <cmath>
#include <cstdint>

#include "cue_analysis.h"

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
// search compares it.
inline float exactRatio(float cross, float shifted, float centre) {
    const float energy = shifted * centre;
    const double s = static_cast<double>(energy) + 1e-20;
    return static_cast<float>(static_cast<double>(cross) / std::sqrt(s));
}

// Ruling a lag out of the peak search without its square root and division.
//
// One lag h of the bank (the last peak) sets the bar. With its cross value
// ch, its energy product ph and sh = ph + 1e-20 (double, as in exactRatio),
// let Q = ch / sqrt(sh) be its ratio before any rounding, and
//     W = (float)((double)ch * ch / sh * (1 - 2^-18)),  so  W <= Q^2 (1 - 2^-19),
// made only when 2^-120 <= ch^2 / sh <= 2^120 (so ch > 0 and W is normal).
// A lag j is then excluded from the search when its exact ratio r is
// provably below the exact ratio rh of lag h, so it cannot be the maximum:
//   (a) c <= 0: r is <= 0 < rh, or NaN (s <= 0), which never wins; or
//   (b) p >= 0, 2^-100 <= cc <= 2^100 and cc < ws, where, in single,
//       c is its cross value, p = shifted * centre (as in exactRatio),
//       cc = c * c, sf = p + E with E = (float)1e-20, ws = W * sf.
//
// Proof of (b), with u = 2^-24 the unit roundoff of single and s the double
// p + 1e-20 of exactRatio. If p = +inf, then s = inf and r = 0 < rh. So let p
// be finite; then sf is finite too (E cannot carry p past the largest float).
//   1. cc is normal, so c^2 <= cc (1 + 2u) and c^2 <= 2^101.
//   2. ws > cc >= 2^-100, so ws is normal or +inf. Finite: ws <= W sf (1 + u),
//      so c^2 < W sf (1 + 2^-22). Infinite: W sf >= 2^127 > c^2, and the
//      same inequality holds.
//   3. p >= 0 adds to E without cancellation: sf <= (p + 1e-20)(1 + u)^2,
//      while s >= (p + 1e-20)(1 - 2^-53)^2. So sf <= s (1 + 2^-22) and
//      c^2 < W s (1 + 2^-22)^2 <= Q^2 (1 - 2^-19)(1 + 2^-21) s
//          <= Q^2 s (1 - 2^-21),   that is  c / sqrt(s) < Q (1 - 2^-22).
//   4. exactRatio rounds its square root and its quotient in double, each
//      by at most 2^-53, so its quotients satisfy q < Q (1 - 2^-22)(1 + 2^-51)
//      for lag j and qh >= Q (1 - 2^-51) for lag h: q < qh (1 - 2^-23).
//      qh lies in 2^-61..2^61, where singles are normal, so rounding to
//      single moves qh by at most qh u, and q by at most q u (+ 2^-150):
//      r <= q (1 + u) + 2^-150 < qh (1 - u) <= rh.
// NaN anywhere makes every comparison of (a) and (b) false, so such a lag
// stays a candidate and gets its exact ratio. Lag h itself, and every lag
// whose ratio equals rh, is never excluded: ties all stay candidates, and
// the first one wins.
struct LagBound {
    float w;               // W above
    std::int64_t barLag;   // h above
};

constexpr float boundLowestSquare = 0x1p-100f;
constexpr float boundHighestSquare = 0x1p100f;
constexpr float boundEnergyFloor = 1e-20f;

// The bound set by a lag with these entries, or false where it cannot be
// made (see above); then only the full exact search is valid.
inline bool makeLagBound(float cross, float shifted, float centre, std::int64_t lag,
                         LagBound& bound) {
    const float energy = shifted * centre;
    const double s = static_cast<double>(energy) + 1e-20;
    const double c = static_cast<double>(cross);
    const double squaredRatio = c * c / s;
    if (!(cross > 0.0f && squaredRatio >= 0x1p-120 && squaredRatio <= 0x1p120)) return false;
    bound.w = static_cast<float>(squaredRatio * (1.0 - 0x1p-18));
    bound.barLag = lag;
    return true;
}

inline bool boundExcludes(const LagBound& bound, float cross, float shifted, float centre) {
    const float p = shifted * centre;
    const float cc = cross * cross;
    const float ws = bound.w * (p + boundEnergyFloor);
    return cross <= 0.0f || (p >= 0.0f && cc >= boundLowestSquare &&
                             cc <= boundHighestSquare && cc < ws);
}

struct LagKernels {
    const char* name;

    // Every frame of the run, as runCueFrames describes it.
    void (*runFrames)(const CueParams& params, const StereoSignal& signal, CueFrameState& state,
                      CueSeries& series);

    // First index i in from..n-1 that the bound does not exclude (centre is
    // the centre energy shared by all n entries), or n when there is none.
    std::int64_t (*nextCandidate)(const float* cross, const float* shifted, float centre,
                                  std::int64_t from, std::int64_t n, const LagBound& bound);
};

// Scalar kernels, available everywhere.
const LagKernels& portableLagKernels();
// Vector kernels, or nullptr where the processor (or the build) lacks them.
const LagKernels* sse2LagKernels();
const LagKernels* avx2LagKernels();
// The fastest kernels this processor runs.
const LagKernels& fastestLagKernels();
