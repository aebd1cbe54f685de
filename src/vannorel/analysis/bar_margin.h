// A margin by which the bar lag of a single bank's steady frames stands
// alone, carried from frame to frame, so that a frame whose bar is sure to
// stay alone need not search every lag: its result is the one the search
// would give, so the outputs are the same.
//
// Write rho_j = C_j / sqrt(S_j X) for the cross value C_j, shifted energy
// S_j and centre energy X of lag j. The search leaves the bar alone when the
// bound W of the bar excludes every other lag (lag_formulas.h); a lag with
// C_j <= 0 is always excluded, and one with rho_j^2 <= W (1 - 2^-19) too
// (the test's own roundings move its two sides by less than 2^-20, where
// every value is below the guards below).
//
// A frame smooths C' = k C + a x y, S' = k S + a y^2, X' = k X + a x^2 for
// each lag (k = 1 - a, x the half's centre sample, y the lag's sample), and
// by Cauchy-Schwarz sqrt(S' X') >= k sqrt(S X) + a |x y|, so that rho_j' is
// at most the mean of rho_j and 1 with the weights k sqrt(S_j X) and
// a |x y_j|: rho' <= rho + max(1 - rho, 0) t, t = a |x| Y / (k sqrt(L X)),
// for a bound rho of every rho_j, Y the largest sample magnitude of the
// frame and L the least shifted energy of the half before it. The float
// roundings of the stored values (each below 2^-23 relative, a few per
// entry) are covered by a growth of 2^-20 |rho'| a frame and by a taken a
// little larger and k a little smaller.
//
// A margin starts at a frame whose search excludes every other lag under
// a strict bound W (1 - e), e = 2^-3 to 2^-9: then rho_j^2 <= W (1 - e) (1 + 2^-20) for
// every lag, while every S_j X is at least 2^-40 (so that the energy floor
// of the test, 1e-20, moves nothing beyond 2^-26) and every energy at most
// 2^45, every sample at most 2^22 in magnitude (so that no product of the
// test overflows and no entry exceeds 2^46 while the margin lasts).
#pragma once

#include <cmath>
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "vannorel/analysis/steady_state.h"
#include "vannorel/kernels/lag_formulas.h"

namespace vannorel {

namespace {

// The strict bound's factors, widest margin first.
constexpr int barMarginLevels = 4;
constexpr double barMarginStarts[barMarginLevels] = {1.0 - 0x1p-3, 1.0 - 0x1p-5, 1.0 - 0x1p-7,
                                                     1.0 - 0x1p-9};
constexpr double barMarginLeast = 0x1p-40;       // least S_j X at the start
constexpr double barMarginEnergy = 0x1p45;       // largest energy at the start
constexpr float barMarginSample = 0x1p22f;       // largest sample magnitude

struct BarMargin {
    bool holds = false;
    double rho = 0.0;        // bound of every rho_j but the bar's
    double lowReach = 0.0;   // bounds of 1 / (k sqrt(L X)) of lags 0..D and D+1..2D
    double highReach = 0.0;
    double lowLeast = 0.0;   // bounds of the least shifted energies L, shrinking by k a frame
    double highLeast = 0.0;
    double growth = 0.0;     // a Y, Y as below
    float peak = 0.0f;       // largest sample magnitude of the frames up to peakEnd
    std::int64_t peakEnd = 0;
    int strictIn = 0;        // frames until a strict search is tried again
    int level = 0;           // the strict bound to try next
};

// The largest magnitude among the samples of frames i .. end - 1 (each frame
// reads 2D + 1 samples of each channel from its own), at most chunk frames;
// and the least and largest of n energies. The steady frames' samples and
// energies are never NaN (an infinite one makes the margin fail), so the
// lanes' minimum and maximum give the same as the comparisons.
#if defined(__SSE2__)
inline float largestLane(__m128 v) {
    v = _mm_max_ps(v, _mm_movehl_ps(v, v));
    return _mm_cvtss_f32(_mm_max_ss(v, _mm_shuffle_ps(v, v, 1)));
}

inline float leastLane(__m128 v) {
    v = _mm_min_ps(v, _mm_movehl_ps(v, v));
    return _mm_cvtss_f32(_mm_min_ss(v, _mm_shuffle_ps(v, v, 1)));
}
#endif

inline float samplePeak(const float* left, const float* right, std::int64_t i, std::int64_t end,
                        std::int64_t D, std::int64_t chunk, std::int64_t& peakEnd) {
    peakEnd = end - i < chunk ? end : i + chunk;
    const std::int64_t stop = peakEnd + 2 * D;
    float peak = 0.0f;
    std::int64_t j = i;
#if defined(__SSE2__)
    const __m128 magnitude = _mm_castsi128_ps(_mm_set1_epi32(0x7fffffff));
    __m128 lanes = _mm_setzero_ps();
    for (; j + 4 <= stop; j += 4) {
        lanes = _mm_max_ps(lanes, _mm_and_ps(magnitude, _mm_loadu_ps(left + j)));
        lanes = _mm_max_ps(lanes, _mm_and_ps(magnitude, _mm_loadu_ps(right + j)));
    }
    peak = largestLane(lanes);
#endif
    for (; j < stop; ++j) {
        const float l = std::fabs(left[j]);
        const float r = std::fabs(right[j]);
        peak = l > peak ? l : peak;
        peak = r > peak ? r : peak;
    }
    return peak;
}

inline void energyRange(const float* run, std::int64_t n, float& least, float& largest) {
    float low = run[0], high = run[0];
    std::int64_t j = 0;
#if defined(__SSE2__)
    if (n >= 4) {
        __m128 lows = _mm_loadu_ps(run), highs = lows;
        for (j = 4; j + 4 <= n; j += 4) {
            const __m128 v = _mm_loadu_ps(run + j);
            lows = _mm_min_ps(lows, v);
            highs = _mm_max_ps(highs, v);
        }
        low = leastLane(lows);
        high = largestLane(highs);
    }
#endif
    for (; j < n; ++j) {
        low = run[j] < low ? run[j] : low;
        high = run[j] > high ? run[j] : high;
    }
    least = low;
    largest = high;
}

// The factors of a bank's frame: a taken a little larger and k a little
// smaller than the bank's, and 1 / k a little larger.
struct BarMarginSteps {
    double a, k, perFrame;
    explicit BarMarginSteps(const SteadyBank& s)
        : a(static_cast<double>(s.alpha) * (1.0 + 0x1p-20)),
          k(s.keep * (1.0 - 0x1p-20)),
          perFrame((1.0 + 0x1p-20) / (s.keep * (1.0 - 0x1p-20))) {}
};

// 1 / (k sqrt(L X)), a little larger; infinite where L X is 0.
inline double marginReach(const BarMarginSteps& f, double least, double centre) {
    return (1.0 + 0x1p-20) / (f.k * std::sqrt(least * centre));
}

// Whether a margin may start at this frame, whose search left the bar alone
// under the strict bound strictW: the least and largest energies as the
// start needs them, noted for the frames after.
inline void startBarMargin(BarMargin& m, const SteadyBank& s, std::int64_t D, float strictW,
                           const BarMarginSteps& f) {
    float lowLeast, lowLargest, highLeast, highLargest;
    energyRange(s.lowNewest - D, D + 1, lowLeast, lowLargest);
    energyRange(s.highRun, D, highLeast, highLargest);
    const double low = lowLeast, high = highLeast;
    double largest = lowLargest > highLargest ? lowLargest : highLargest;
    const double left = s.leftCentre, right = s.rightCentre;
    largest = left > largest ? left : largest;
    largest = right > largest ? right : largest;
    m.holds = low * left >= barMarginLeast && high * right >= barMarginLeast &&
              largest <= barMarginEnergy;
    m.rho = std::sqrt(static_cast<double>(strictW) * (1.0 + 0x1p-20));
    m.lowLeast = low;
    m.highLeast = high;
    m.lowReach = marginReach(f, low, left);
    m.highReach = marginReach(f, high, right);
}

// Whether the bar of this frame (its entries updated, its bound made) is
// sure to stand alone by the margin carried from the frame before; the
// margin moves on to this frame. left and right point at the frame's
// samples; m.growth must cover the frame.
//
// From one frame to the next X' >= k X, and L' >= k L while the entry that
// enters each half is at least k L, so that 1 / (k sqrt(L' X')) grows by at
// most 1 / k a frame; an entry below k L sets L to it and the bound is made
// again.
inline bool barStaysAlone(BarMargin& m, const SteadyBank& s, std::int64_t D, const float* left,
                          const float* right, const LagBound& bound, const BarMarginSteps& f) {
    const double tLow = m.growth * std::fabs(static_cast<double>(left[D])) * m.lowReach;
    const double tHigh = m.growth * std::fabs(static_cast<double>(right[D])) * m.highReach;
    const double t = tLow > tHigh ? tLow : tHigh;
    double rho = m.rho + (m.rho < 1.0 ? (1.0 - m.rho) * t : 0.0);
    rho += std::fabs(rho) * 0x1p-20;
    m.rho = rho;
    m.holds = t <= 1.0 && s.leftCentre <= barMarginEnergy && s.rightCentre <= barMarginEnergy &&
              (rho < 0.0 || rho * rho <= static_cast<double>(bound.w) * (1.0 - 0x1p-19));
    // The bounds for the frame after this one.
    const double low = s.lowNewest[0], high = s.highRun[0];
    m.lowLeast *= f.k;
    m.highLeast *= f.k;
    m.lowReach *= f.perFrame;
    m.highReach *= f.perFrame;
    if (low < m.lowLeast) {
        m.lowLeast = low;
        m.lowReach = marginReach(f, low, s.leftCentre);
    }
    if (high < m.highLeast) {
        m.highLeast = high;
        m.highReach = marginReach(f, high, s.rightCentre);
    }
    return m.holds;
}

}  // namespace

}  // namespace vannorel
