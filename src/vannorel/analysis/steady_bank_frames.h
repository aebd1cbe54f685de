// The frames of a single correlation bank (the ITD bank is the IC bank: a2
// has the bits of a) in its steady state, with the loop's state in local
// variables (registers): the bank's shifted energies follow their histories,
// so does the level bank (or it reads the correlation bank), every sample so
// far is finite, no epoch of far lags is under way, and the search over
// every lag finds the bar lag alone. This is the common frame of the band
// signals of the per-band analysis, whose constants are one and whose
// correlation over lags is nearly periodic: its several near-equal peaks
// keep the near range of an epoch too wide to start one, so most of their
// frames search every lag and find the bar lag alone.
//
// Like steady_frames.h for two banks, these frames do exactly what the
// general frame of frame_loop.h does in that state, in the same order and
// precision, so they give the same bits, the peaks' neighbours included;
// and where the bank may skip far lags, each frame counts down the frames
// until the next start of an epoch may be tried, as the general search
// does, and the frame at which one may be tried goes to the general search:
// the epochs start on the same frames as without this loop.
//
// A frame whose search is not that simple case stops the run after its
// updates; the state is written back and the general search finishes the
// frame.
#pragma once

#include <cstdint>
#include <limits>

#include "vannorel/analysis/bank_updates.h"
#include "vannorel/analysis/far_lags.h"
#include "vannorel/analysis/frame_loop_state.h"
#include "vannorel/analysis/level_stage.h"
#include "vannorel/analysis/peak_search.h"
#include "vannorel/analysis/steady_state.h"
#include "vannorel/kernels/lag_lanes.h"

#if defined(__GNUC__)
#define VANNOREL_STEADY_BANK_OUT_OF_LINE __attribute__((noinline))
#else
#define VANNOREL_STEADY_BANK_OUT_OF_LINE
#endif

namespace vannorel {

namespace {

// Whether a run of frames of one bank may reach the steady state at all.
inline bool steadyBankPossible(const FrameLoop& loop) {
    return loop.itdIsIc && loop.ic.boundable;
}

// Whether it is steady now, but for its search.
inline bool steadyBankHolds(const FrameLoop& loop, const FarLags& icFar) {
    const RunningLevel& level = loop.level;
    return loop.finiteSoFar && !icFar.active && followsHistories(loop.ic) &&
           (level.source != nullptr ||
            (level.rightLow.followsHistory && level.leftHigh.followsHistory));
}

// Frames the histories of the bank (and of the level bank where it keeps
// its own) take before one of them moves.
inline std::int64_t steadyBankRoom(const FrameLoop& loop) {
    std::int64_t room = risingRoom(loop.ic.lowShifted);
    auto least = [&room](std::int64_t r) { room = r < room ? r : room; };
    least(fallingRoom(loop.ic.highShifted));
    if (loop.level.source == nullptr) {
        least(risingRoom(loop.level.rightLow));
        least(fallingRoom(loop.level.leftHigh));
    }
    return room;
}

// Where frame i leaves the neighbours of its peak (frame_loop_state.h):
// the arrays of the run, the five planes of energy products of count
// values each; the ITD peak is the IC peak, so its neighbours are noted once.
struct SteadyNeighbours {
    const PeakNeighbours* out;  // nullptr: nothing is recorded
    float* energy;
    std::int64_t count;
};

// noteNeighbour of frame_loop.h, from the steady bank.
VANNOREL_FRAME_INLINE void noteSteadyNeighbour(float* ratio, float* energy, std::int64_t i,
                                               const SteadyBank& s, std::int64_t D,
                                               std::int64_t j) {
    if (j < 0 || j > 2 * D) {
        ratio[i] = std::numeric_limits<float>::quiet_NaN();
        energy[i] = 1.0f;
        return;
    }
    const float shifted = j <= D ? (s.lowNewest - D)[j] : s.highRun[j - D - 1];
    const float centre = j <= D ? s.leftCentre : s.rightCentre;
    ratio[i] = s.cross[j];
    energy[i] = shifted * centre;
}

// recordNeighbours of frame_loop.h for the bar lag of a single bank.
VANNOREL_FRAME_INLINE void recordSteadyNeighbours(const SteadyNeighbours& n, std::int64_t i,
                                                  const SteadyBank& s, std::int64_t D) {
    const PeakNeighbours& out = *n.out;
    noteSteadyNeighbour(out.icBelow, n.energy, i, s, D, s.bar - 1);
    noteSteadyNeighbour(out.icAbove, n.energy + n.count, i, s, D, s.bar + 1);
    noteSteadyNeighbour(out.itdAt, n.energy + 2 * n.count, i, s, D, s.bar);
    out.itdLag[i] = static_cast<std::int32_t>(s.bar);
}

// updateBank of a bank whose shifted energies follow their histories, and
// updateLevel where the level bank keeps its own entries.
template <class Smoothing>
VANNOREL_FRAME_INLINE void updateSteadyBankFrame(SteadyBank& s, SteadyLevel& level,
                                                 bool ownLevel, const float* left,
                                                 const float* right, std::int64_t D) {
    const float leftCentre = left[D];
    const float rightCentre = right[D];
    const SteadySamples samples = steadySamplesAt(left, right, D);
    updateSteadyScalars(s, samples);
    updateCorrelationRun<Smoothing, false, false>(s.cross, nullptr, right, D + 1, s.alpha, s.keep,
                                                  s.alpha * leftCentre);
    updateCorrelationRun<Smoothing, true, false>(s.cross + D + 1, nullptr, left + D - 1, D,
                                                 s.alpha, s.keep, s.alpha * rightCentre);
    if (ownLevel) updateSteadyLevel(level, samples);
}

// Runs steady frames of one bank from window frame i on, as long as they
// stay steady, up to count; returns the next frame to run. skipsFar: the
// bank may skip far lags, and icFar counts the frames until an epoch may be
// tried. The callbacks as in frame_loop.h: storeIc(icPeak, bar),
// endFrame(i, leftPower, rightPower), and searchFrame(i, icDone), the
// general search of frame i, for the frame that ends the run (after the
// state is written back).
//
// Kept out of line: inlined into the general loop, it cost the frames of two
// banks some 3 % more instructions (their registers), and a run of these
// frames is entered seldom enough that the call does not count.
template <class Lanes, class StoreIc, class EndFrame, class SearchFrame>
VANNOREL_STEADY_BANK_OUT_OF_LINE std::int64_t runSteadyBankFrames(
    FrameLoop& loop, FarLags& icFar, bool skipsFar, const SteadyNeighbours& neighbours,
    const float* leftSamples, const float* rightSamples, std::int64_t i, std::int64_t count,
    std::int64_t& chosenLag, StoreIc& storeIc, EndFrame& endFrame, SearchFrame& searchFrame) {
    using Smoothing = typename Lanes::Smoothing;
    const std::int64_t D = loop.D;
    const std::int64_t room = steadyBankRoom(loop);
    const std::int64_t end = count - i < room ? count : i + room;
    SteadyBank ic = steadyBankOf(loop.ic);
    SteadyLevel level = steadyLevelOf(loop.level);
    const bool ownLevel = loop.level.source == nullptr;
    const bool recording = neighbours.out != nullptr;
    // Frames until an epoch of far lags may be tried; the frame that may
    // try one goes to the general search.
    std::int64_t retryIn = skipsFar ? icFar.retryIn : std::numeric_limits<std::int64_t>::max();
    const std::int64_t first = i;
    auto storeState = [&]() VANNOREL_FRAME_INLINE_LAMBDA {
        storeSteadyBank(loop.ic, ic);
        if (ownLevel) storeSteadyLevel(loop.level, level);
        if (skipsFar) icFar.retryIn = retryIn;
        loop.steadyBankFrames += i - first;
    };
    for (; i < end; ++i) {
        const float* left = leftSamples + i;
        const float* right = rightSamples + i;
        updateSteadyBankFrame<Smoothing>(ic, level, ownLevel, left, right, D);

        LagBound bound;
        if (retryIn == 0 || !barAloneLeft<Lanes>(ic, D, bound)) {
            storeState();
            searchFrame(i, false);
            float leftPower, rightPower;
            levelPowersAt(loop.level, chosenLag, leftPower, rightPower);
            endFrame(i, leftPower, rightPower);
            return i + 1;
        }
        --retryIn;
        storeIc(LagPeak{-1.0f, ic.bar}, BarRatio{bound.barCross, bound.barEnergy, true});
        if (recording) recordSteadyNeighbours(neighbours, i, ic, D);
        float leftPower, rightPower;
        steadyPowersAt(level, ownLevel ? nullptr : &ic, D, chosenLag, leftPower, rightPower);
        endFrame(i, leftPower, rightPower);
    }
    storeState();
    return i;
}

}  // namespace

}  // namespace vannorel
