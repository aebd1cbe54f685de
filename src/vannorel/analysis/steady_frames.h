// The frames of the common steady state, with the loop's state in local
// variables (registers) rather than in the FrameLoop: both correlation banks
// have all their shifted energies following their histories, so does the
// level bank (or it reads a correlation bank), the ITD bank is a bank of its
// own, no far lags are skipped, and each search ends where the bar lag is the
// only candidate. These frames do exactly what the general frame of
// frame_loop.h does in that state, in the same order and precision, so they
// give the same bits; what they save is the bookkeeping: no test per frame of
// which runs follow their histories, no history that needs moving (the run
// of frames stops before one would), no state read back from memory after
// every store.
//
// A frame whose search is not that simple case stops the run of steady
// frames after its updates; the caller writes the state back and finishes
// the frame with the general search.
//
// Only while every sample is finite: then every NaN that arises is the
// processor's one default NaN, and no operation can tell the order of its
// operands. A NaN sample carries its own bits, which a sum passes on from
// one operand or the other as the compiler ordered them; the general frame
// keeps the order that the fast-path tests hold to the plain formulas.
#pragma once

#include <cstdint>

#include "vannorel/analysis/bank_updates.h"
#include "vannorel/analysis/frame_loop_state.h"
#include "vannorel/analysis/peak_search.h"
#include "vannorel/analysis/steady_state.h"
#include "vannorel/kernels/lag_lanes.h"

namespace vannorel {

namespace {

inline void storeSteadyState(FrameLoop& loop, const SteadyBank& ic, const SteadyBank& itd,
                             const SteadyLevel& level) {
    storeSteadyBank(loop.ic, ic);
    storeSteadyBank(loop.itd, itd);
    if (loop.level.source == nullptr) storeSteadyLevel(loop.level, level);
}

// The updates of one steady frame: both banks' scalar entries and cross
// values, and the level bank's entries where it keeps its own.
template <class Smoothing>
VANNOREL_FRAME_INLINE void updateSteadyFrame(SteadyBank& ic, SteadyBank& itd, SteadyLevel& level,
                                             bool ownLevel, const float* left, const float* right,
                                             std::int64_t D) {
    const float leftCentre = left[D];
    const float rightCentre = right[D];
    const SteadySamples samples = steadySamplesAt(left, right, D);
    updateSteadyScalars(ic, samples);
    updateSteadyScalars(itd, samples);
    updateTwoCrossRuns<Smoothing, false>(ic.cross, itd.cross, right, D + 1, ic.keep,
                                         ic.alpha * leftCentre, itd.keep,
                                         itd.alpha * leftCentre);
    updateTwoCrossRuns<Smoothing, true>(ic.cross + D + 1, itd.cross + D + 1, left + D - 1, D,
                                        ic.keep, ic.alpha * rightCentre, itd.keep,
                                        itd.alpha * rightCentre);
    if (ownLevel) updateSteadyLevel(level, samples);
}

// Runs steady frames from window frame i on, as long as they stay steady,
// up to count; returns the next frame to run. The frame loop's callbacks:
// storeIc(icPeak, bar) and endFrame(i, leftPower, rightPower) as in
// frame_loop.h, and searchFrame(icDone), the general searches, for the
// frame that ends the run (after the state is written back).
template <class Lanes, bool shortHalves, class StoreIc, class EndFrame, class SearchFrame>
VANNOREL_FRAME_INLINE std::int64_t runSteadyFramesOf(FrameLoop& loop, const float* leftSamples,
                                                     const float* rightSamples, std::int64_t i,
                                                     std::int64_t count, std::int64_t& chosenLag,
                                                     StoreIc& storeIc, EndFrame& endFrame,
                                                     SearchFrame& searchFrame) {
    using Smoothing = typename Lanes::Smoothing;
    const std::int64_t D = loop.D;
    const std::int64_t room = steadyRoom(loop);
    const std::int64_t end = count - i < room ? count : i + room;
    SteadyBank ic = steadyBankOf(loop.ic);
    SteadyBank itd = steadyBankOf(loop.itd);
    SteadyLevel level = steadyLevelOf(loop.level);
    const bool ownLevel = loop.level.source == nullptr;
    const SteadyBank* source = ownLevel ? nullptr : loop.level.source == &loop.ic ? &ic : &itd;
    const BankLagSearch<Lanes, shortHalves> search(D);
    const std::int64_t first = i;
    for (; i < end; ++i) {
        const float* left = leftSamples + i;
        const float* right = rightSamples + i;
        updateSteadyFrame<Smoothing>(ic, itd, level, ownLevel, left, right, D);

        LagBound icBound{}, itdBound{};  // made below, or not read
        const unsigned made =
            makeTwoBarBounds(barEntriesOf(ic, D), barEntriesOf(itd, D), icBound, itdBound);
        const bool icAlone = (made & 1u) != 0 && barAlone(ic, D, search, icBound);
        if (icAlone) {
            storeIc(LagPeak{-1.0f, ic.bar},
                    BarRatio{icBound.barCross, icBound.barEnergy, true});
        }
        if (!icAlone || (made & 2u) == 0 || !barAlone(itd, D, search, itdBound)) {
            storeSteadyState(loop, ic, itd, level);
            loop.steadyFrames += i - first;
            searchFrame(icAlone);
            float leftPower, rightPower;
            levelPowersAt(loop.level, chosenLag, leftPower, rightPower);
            endFrame(i, leftPower, rightPower);
            return i + 1;
        }
        chosenLag = itd.bar;
        float leftPower, rightPower;
        steadyPowersAt(level, source, D, chosenLag, leftPower, rightPower);
        endFrame(i, leftPower, rightPower);
    }
    storeSteadyState(loop, ic, itd, level);
    loop.steadyFrames += i - first;
    return i;
}

// runSteadyFramesOf, its search as the bank's size allows.
template <class Lanes, class StoreIc, class EndFrame, class SearchFrame>
VANNOREL_FRAME_INLINE std::int64_t runSteadyFrames(FrameLoop& loop, const float* leftSamples,
                                    const float* rightSamples, std::int64_t i, std::int64_t count,
                                    std::int64_t& chosenLag, StoreIc& storeIc, EndFrame& endFrame,
                                    SearchFrame& searchFrame) {
    if constexpr (Lanes::masked) {
        if (loop.D + 1 < Lanes::width) {
            return runSteadyFramesOf<Lanes, true>(loop, leftSamples, rightSamples, i, count,
                                                  chosenLag, storeIc, endFrame, searchFrame);
        }
    }
    return runSteadyFramesOf<Lanes, false>(loop, leftSamples, rightSamples, i, count, chosenLag,
                                           storeIc, endFrame, searchFrame);
}

}  // namespace

}  // namespace vannorel
