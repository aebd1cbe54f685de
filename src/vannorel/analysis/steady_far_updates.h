// The updates of a steady frame of large banks (steady_far_frames.h). With
// the AVX2 lanes, whose smoothing takes four lags a vector, they differ
// from updateSteadyFrame in two ways that leave every value as it is:
//
// - The centre lag's cross value, cross[D] (the left centre sample against
//   right[D]), is smoothed in the spare fourth lane of each bank's scalar
//   entries, which holds it from frame to frame (and stores it to the bank
//   every frame, where the search reads it). Its operands are those of the
//   run's update: (alpha leftCentre) right[D], a product of two singles,
//   the same in either order, and keep cross[D] in double. The run of lags
//   0..D is then D long, as long as the run D+1..2D, and at D = 44 or 128
//   both are whole vectors, where the run of D + 1 lags took one
//   overlapping vector more per bank.
// - The cross values of both runs of both banks are updated in one pass, a
//   vector of each of the four runs per step, with the operations of
//   updateTwoCrossRuns and its overlapping last vector of each run made
//   from the entries before the pass. The runs hold different entries, so
//   the order of the steps changes no value.
//
// Measured with bench/frame_cost, the same with the AVX-512 lanes (eight
// lags a vector) was slower at D = 44; they keep updateSteadyFrame.
#pragma once

#include <cstdint>
#include <type_traits>

#include "vannorel/analysis/steady_frames.h"
#include "vannorel/kernels/lag_lanes.h"

namespace vannorel {

namespace {

#if defined(VANNOREL_STEADY_LANES)
template <class Smoothing>
constexpr bool centreCrossInLanes = std::is_same<Smoothing, Avx2SmoothingLanes>::value;

VANNOREL_FRAME_INLINE void holdCentreCross(SteadyBank& s, std::int64_t D) {
    s.entries = _mm_insert_ps(s.entries, _mm_set_ss(s.cross[D]), 0x30);
}

// updateSteadyScalars, and cross[D] in the fourth lane, but with the centre
// energies in the entries' lanes alone (centreEnergiesOf reads them there,
// syncCentreEnergies writes them to their fields): firsts holds the
// samples that alpha scales (the fourth the left centre sample), seconds
// those they multiply (the fourth right[D]).
VANNOREL_FRAME_INLINE void updateScalarsAndCentre(SteadyBank& s, __m128 firsts, __m128 seconds,
                                                  std::int64_t D) {
    const __m128 fresh = _mm_mul_ps(seconds, _mm_mul_ps(_mm_set1_ps(s.alpha), firsts));
    const __m128 entries = keptPlusFresh(s.keep, s.entries, fresh);
    s.entries = entries;
    _mm_store_ss(++s.lowNewest, _mm_movehl_ps(entries, entries));
    _mm_store_ss(--s.highRun, entries);
    _mm_store_ss(s.cross + D, _mm_shuffle_ps(entries, entries, 3));
}

// The cross values of lags 0..D-1 (the left centre sample against
// right[0..D-1]) and D+1..2D (the right centre sample against left[D-1]
// down to left[0]) of both banks in one pass (D >= the lanes' width).
template <class Lanes>
VANNOREL_FRAME_INLINE void updateCrossRunsOfBoth(float* icCross, float* itdCross,
                                                 const float* left, const float* right,
                                                 std::int64_t D, double icKeep, double itdKeep,
                                                 float icLowAx, float itdLowAx, float icHighAx,
                                                 float itdHighAx) {
    using Floats = typename Lanes::Floats;
    constexpr std::int64_t width = Lanes::width;
    float* icHigh = icCross + D + 1;
    float* itdHigh = itdCross + D + 1;
    const float* highRun = left + D - 1;  // read backward
    const Floats icLow = Lanes::broadcast(icLowAx);
    const Floats itdLow = Lanes::broadcast(itdLowAx);
    const Floats icHighs = Lanes::broadcast(icHighAx);
    const Floats itdHighs = Lanes::broadcast(itdHighAx);
    auto at = [&](const float* cross, double keep, Floats ax, Floats y)
                  VANNOREL_FRAME_INLINE_LAMBDA {
                      return Lanes::smoothed(keep, Lanes::load(cross), Lanes::mul(ax, y));
                  };
    if (D % width == 0) {
        // Whole vectors only: no vector overlaps another, none is held
        // across the pass.
        for (std::int64_t i = 0; i < D; i += width) {
            const Floats y = Lanes::load(right + i);
            const Floats z = Lanes::loadBackward(highRun - i);
            Lanes::store(icCross + i, at(icCross + i, icKeep, icLow, y));
            Lanes::store(itdCross + i, at(itdCross + i, itdKeep, itdLow, y));
            Lanes::store(icHigh + i, at(icHigh + i, icKeep, icHighs, z));
            Lanes::store(itdHigh + i, at(itdHigh + i, itdKeep, itdHighs, z));
        }
        return;
    }
    const std::int64_t last = D - width;
    const Floats yLast = Lanes::load(right + last);
    const Floats zLast = Lanes::loadBackward(highRun - last);
    const Floats icLowLast = at(icCross + last, icKeep, icLow, yLast);
    const Floats itdLowLast = at(itdCross + last, itdKeep, itdLow, yLast);
    const Floats icHighLast = at(icHigh + last, icKeep, icHighs, zLast);
    const Floats itdHighLast = at(itdHigh + last, itdKeep, itdHighs, zLast);
    for (std::int64_t i = 0; i < last; i += width) {
        const Floats y = Lanes::load(right + i);
        const Floats z = Lanes::loadBackward(highRun - i);
        Lanes::store(icCross + i, at(icCross + i, icKeep, icLow, y));
        Lanes::store(itdCross + i, at(itdCross + i, itdKeep, itdLow, y));
        Lanes::store(icHigh + i, at(icHigh + i, icKeep, icHighs, z));
        Lanes::store(itdHigh + i, at(itdHigh + i, itdKeep, itdHighs, z));
    }
    Lanes::store(icCross + last, icLowLast);
    Lanes::store(itdCross + last, itdLowLast);
    Lanes::store(icHigh + last, icHighLast);
    Lanes::store(itdHigh + last, itdHighLast);
}

template <class Smoothing>
VANNOREL_FRAME_INLINE void updateWithCentreInLanes(SteadyBank& ic, SteadyBank& itd,
                                                   SteadyLevel& level, bool ownLevel,
                                                   const float* left, const float* right,
                                                   std::int64_t D) {
    const float leftCentre = left[D];
    const float rightCentre = right[D];
    const SteadySamples samples = steadySamplesAt(left, right, D);  // left[D-1], left[D], right[D]
    const __m128 firsts = _mm_shuffle_ps(samples, samples, _MM_SHUFFLE(1, 2, 1, 0));
    const __m128 seconds = _mm_shuffle_ps(samples, samples, _MM_SHUFFLE(2, 2, 1, 0));
    updateScalarsAndCentre(ic, firsts, seconds, D);
    updateScalarsAndCentre(itd, firsts, seconds, D);
    updateCrossRunsOfBoth<Smoothing>(ic.cross, itd.cross, left, right, D, ic.keep, itd.keep,
                                     ic.alpha * leftCentre, itd.alpha * leftCentre,
                                     ic.alpha * rightCentre, itd.alpha * rightCentre);
    if (ownLevel) updateSteadyLevel(level, samples);
}
#else
template <class Smoothing>
constexpr bool centreCrossInLanes = false;
#endif

// A steady bank's centre energies; with lanes, lanes 1 and 2 of its entries,
// which every update keeps (the fields only where syncCentreEnergies wrote
// them).
VANNOREL_FRAME_INLINE float leftCentreOf(const SteadyBank& s) {
#if defined(VANNOREL_STEADY_LANES)
    return laneOne(s.entries);
#else
    return s.leftCentre;
#endif
}

VANNOREL_FRAME_INLINE float rightCentreOf(const SteadyBank& s) {
#if defined(VANNOREL_STEADY_LANES)
    return laneTwo(s.entries);
#else
    return s.rightCentre;
#endif
}

// The centre energies into the fields that the code outside these frames
// reads, from the lanes where the frames of updateWithCentreInLanes keep
// them.
VANNOREL_FRAME_INLINE void syncCentreEnergies(SteadyBank& s) {
#if defined(VANNOREL_STEADY_LANES)
    s.leftCentre = laneOne(s.entries);
    s.rightCentre = laneTwo(s.entries);
#else
    (void)s;
#endif
}

// At the start of a run of steady frames: the centre lags' cross values
// into their lanes, where the frames' updates keep them.
template <class Smoothing>
VANNOREL_FRAME_INLINE void holdCentreCrosses(SteadyBank& ic, SteadyBank& itd, std::int64_t D) {
#if defined(VANNOREL_STEADY_LANES)
    if constexpr (centreCrossInLanes<Smoothing>) {
        holdCentreCross(ic, D);
        holdCentreCross(itd, D);
    }
#else
    (void)ic, (void)itd, (void)D;
#endif
}

// The updates of one steady frame of large banks.
template <class Smoothing>
VANNOREL_FRAME_INLINE void updateSteadyFarFrame(SteadyBank& ic, SteadyBank& itd,
                                                SteadyLevel& level, bool ownLevel,
                                                const float* left, const float* right,
                                                std::int64_t D) {
#if defined(VANNOREL_STEADY_LANES)
    if constexpr (centreCrossInLanes<Smoothing>) {
        updateWithCentreInLanes<Smoothing>(ic, itd, level, ownLevel, left, right, D);
        return;
    }
#endif
    updateSteadyFrame<Smoothing>(ic, itd, level, ownLevel, left, right, D);
}

}  // namespace

}  // namespace vannorel
