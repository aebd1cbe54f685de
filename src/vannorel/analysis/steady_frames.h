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
#include "vannorel/analysis/entry_history.h"
#include "vannorel/analysis/frame_loop_state.h"
#include "vannorel/analysis/kernel_sets.h"
#include "vannorel/analysis/peak_search.h"
#include "vannorel/kernels/candidate_lanes.h"
#include "vannorel/kernels/lag_lanes.h"

namespace vannorel {

namespace {

// A correlation bank while its shifted energies follow their histories:
// lowNewest is the newest value of the rising history of shiftedEnergy[0..D]
// (the run is lowNewest - D .. lowNewest), highRun the run of the falling one
// of shiftedEnergy[D+1..2D] (newest first).
struct SteadyBank {
    float* cross;
    float alpha;
    double keep;
    float leftCentre;
    float rightCentre;
    float* lowNewest;
    float* highRun;
    std::int64_t bar;
};

// The level bank's own entries while both its runs follow their histories:
// leftPower[0..D], the rising history of rightPower[0..D], the falling one
// of leftPower[D+1..2D].
struct SteadyLevel {
    float a1;
    double keep;
    float leftLow;
    float* rightNewest;
    float* leftRun;
};

inline SteadyBank steadyBankOf(const RunningBank& bank) {
    return SteadyBank{bank.arrays.cross,        bank.alpha,
                      bank.keep,                bank.leftCentreEnergy,
                      bank.rightCentreEnergy,   bank.lowShifted.history.newest,
                      bank.highShifted.history.run, bank.peakHint};
}

// Where a rising and a falling history stand after the steady frames.
inline void storeRising(EntryRun& run, float* newest) {
    run.history.newest = newest;
    run.history.run = newest - (run.history.length - 1);
    run.values = run.history.run;
}

inline void storeFalling(EntryRun& run, float* newestFirst) {
    run.history.newest = newestFirst;
    run.history.run = newestFirst;
    run.values = newestFirst;
}

inline void storeSteadyBank(RunningBank& bank, const SteadyBank& s) {
    bank.leftCentreEnergy = s.leftCentre;
    bank.rightCentreEnergy = s.rightCentre;
    storeRising(bank.lowShifted, s.lowNewest);
    storeFalling(bank.highShifted, s.highRun);
}

inline SteadyLevel steadyLevelOf(const RunningLevel& level) {
    return SteadyLevel{level.a1, level.keep, level.leftPowerLow, level.rightLow.history.newest,
                       level.leftHigh.history.run};
}

inline void storeSteadyLevel(RunningLevel& level, const SteadyLevel& s) {
    level.leftPowerLow = s.leftLow;
    storeRising(level.rightLow, s.rightNewest);
    storeFalling(level.leftHigh, s.leftRun);
}

// Whether a run of frames may become steady: what does not change while it
// runs.
inline bool steadyStatePossible(const FrameLoop& loop, bool farSkips) {
    return !loop.itdIsIc && !farSkips && loop.neighbours.itdLag == nullptr && loop.ic.boundable &&
           loop.itd.boundable;
}

// Whether it is steady now, but for its searches.
inline bool steadyStateHolds(const FrameLoop& loop) {
    const RunningLevel& level = loop.level;
    return loop.finiteSoFar && followsHistories(loop.ic) && followsHistories(loop.itd) &&
           (level.source != nullptr ||
            (level.rightLow.followsHistory && level.leftHigh.followsHistory));
}

// Pushes a rising and a falling history take before one of them moves.
inline std::int64_t risingRoom(const EntryRun& run) {
    return run.history.values + historyCapacity - 1 - run.history.newest;
}

inline std::int64_t fallingRoom(const EntryRun& run) {
    return run.history.run - run.history.values;
}

inline std::int64_t steadyRoom(const FrameLoop& loop) {
    std::int64_t room = risingRoom(loop.ic.lowShifted);
    auto least = [&room](std::int64_t r) { room = r < room ? r : room; };
    least(fallingRoom(loop.ic.highShifted));
    least(risingRoom(loop.itd.lowShifted));
    least(fallingRoom(loop.itd.highShifted));
    if (loop.level.source == nullptr) {
        least(risingRoom(loop.level.rightLow));
        least(fallingRoom(loop.level.leftHigh));
    }
    return room;
}

// The centre energies and followed entries of one bank for a frame, as
// updateFollowingBanks computes them.
VANNOREL_FRAME_INLINE void updateSteadyScalars(SteadyBank& s, float leftCentre, float rightCentre,
                                               float leftFollowed) {
    s.leftCentre = smoothedEntry(s.keep, s.leftCentre, leftCentre * (s.alpha * leftCentre));
    s.rightCentre = smoothedEntry(s.keep, s.rightCentre, rightCentre * (s.alpha * rightCentre));
    *++s.lowNewest = s.rightCentre;
    const float high = smoothedEntry(s.keep, *s.highRun, leftFollowed * (s.alpha * leftFollowed));
    *--s.highRun = high;
}

// The level bank's frame, as updateLevel computes it.
VANNOREL_FRAME_INLINE void updateSteadyLevel(SteadyLevel& s, float leftCentre, float rightCentre,
                                             float leftFollowed) {
    s.leftLow = smoothedPower(s.keep, s.leftLow, s.a1, leftCentre);
    const float right = smoothedPower(s.keep, *s.rightNewest, s.a1, rightCentre);
    *++s.rightNewest = right;
    const float left = smoothedPower(s.keep, *s.leftRun, s.a1, leftFollowed);
    *--s.leftRun = left;
}

// The first step of searchPeak: true, with the bar's bound, when the bound
// leaves the bar lag alone, which is then the peak.
template <class Lanes>
VANNOREL_FRAME_INLINE bool barAloneLeft(const SteadyBank& s, std::int64_t D, LagBound& bound) {
    const float* lowRun = s.lowNewest - D;
    const std::int64_t bar = s.bar;
    const float shifted = bar <= D ? lowRun[bar] : s.highRun[bar - D - 1];
    const float centre = bar <= D ? s.leftCentre : s.rightCentre;
    if (!makeBarBound(s.cross[bar], shifted, centre, bar, bound)) return false;
    return countShortRunCandidates<Lanes>(s.cross, lowRun, s.leftCentre, D + 1, bound) +
               countShortRunCandidates<Lanes>(s.cross + D + 1, s.highRun, s.rightCentre, D,
                                              bound) ==
           1;
}

// The powers at lag index j, as levelPowersAt reads them.
VANNOREL_FRAME_INLINE void steadyPowersAt(const SteadyLevel& level, const SteadyBank* source,
                                          std::int64_t D, std::int64_t j, float& left,
                                          float& right) {
    if (source != nullptr) {
        const float centre = j <= D ? source->leftCentre : source->rightCentre;
        const float shifted = j <= D ? (source->lowNewest - D)[j] : source->highRun[j - D - 1];
        left = j <= D ? centre : shifted;
        right = j <= D ? shifted : centre;
        return;
    }
    left = j <= D ? level.leftLow : level.leftRun[j - D - 1];
    right = j <= D ? (level.rightNewest - D)[j] : *level.rightNewest;
}


inline void storeSteadyState(FrameLoop& loop, const SteadyBank& ic, const SteadyBank& itd,
                             const SteadyLevel& level) {
    storeSteadyBank(loop.ic, ic);
    storeSteadyBank(loop.itd, itd);
    if (loop.level.source == nullptr) storeSteadyLevel(loop.level, level);
}

// Runs steady frames from window frame i on, as long as they stay steady,
// up to count; returns the next frame to run. The frame loop's callbacks:
// storeIc(icPeak, bar) and endFrame(i, leftPower, rightPower) as in
// frame_loop.h, and searchFrame(icDone), the general searches, for the
// frame that ends the run (after the state is written back).
template <class Lanes, class StoreIc, class EndFrame, class SearchFrame>
VANNOREL_FRAME_INLINE std::int64_t runSteadyFrames(FrameLoop& loop, const float* leftSamples, const float* rightSamples,
                             std::int64_t i, std::int64_t count, std::int64_t& chosenLag,
                             StoreIc& storeIc, EndFrame& endFrame, SearchFrame& searchFrame) {
    using Smoothing = typename Lanes::Smoothing;
    const std::int64_t D = loop.D;
    const std::int64_t room = steadyRoom(loop);
    const std::int64_t end = count - i < room ? count : i + room;
    SteadyBank ic = steadyBankOf(loop.ic);
    SteadyBank itd = steadyBankOf(loop.itd);
    SteadyLevel level = steadyLevelOf(loop.level);
    const bool ownLevel = loop.level.source == nullptr;
    const SteadyBank* source = ownLevel ? nullptr : loop.level.source == &loop.ic ? &ic : &itd;
    const std::int64_t first = i;
    for (; i < end; ++i) {
        const float* left = leftSamples + i;
        const float* right = rightSamples + i;
        const float leftCentre = left[D];
        const float rightCentre = right[D];
        const float leftFollowed = left[D - 1];
        updateSteadyScalars(ic, leftCentre, rightCentre, leftFollowed);
        updateSteadyScalars(itd, leftCentre, rightCentre, leftFollowed);
        updateTwoCrossRuns<Smoothing, false>(ic.cross, itd.cross, right, D + 1, ic.keep,
                                             ic.alpha * leftCentre, itd.keep,
                                             itd.alpha * leftCentre);
        updateTwoCrossRuns<Smoothing, true>(ic.cross + D + 1, itd.cross + D + 1, left + D - 1, D,
                                            ic.keep, ic.alpha * rightCentre, itd.keep,
                                            itd.alpha * rightCentre);
        if (ownLevel) updateSteadyLevel(level, leftCentre, rightCentre, leftFollowed);

        LagBound bound;
        const bool icAlone = barAloneLeft<Lanes>(ic, D, bound);
        if (icAlone) storeIc(LagPeak{-1.0f, ic.bar}, BarRatio{bound.barCross, bound.barEnergy, true});
        if (!icAlone || !barAloneLeft<Lanes>(itd, D, bound)) {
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

}  // namespace

}  // namespace vannorel
