// The frames of large banks in their common steady state, with the loop's
// state in local variables (registers): both correlation banks follow their
// histories and are within epochs of far lags (far_lags.h), the level bank
// follows its histories too (or reads a correlation bank), and each search
// of the near range finds the bar lag alone. Like steady_frames.h for small
// banks, these frames do exactly what the general frame of frame_loop.h does
// in that state, in the same order and precision, so they give the same
// bits; and an epoch's numbers take the same steps as in farLagsStayBelow,
// so the epochs start and end on the same frames. What they save is the
// bookkeeping: the tests of which runs follow their histories, the epoch's
// state read back from memory after every store of the updates.
//
// A frame whose search is not that simple case stops the run after its
// updates, with none of that bank's epoch numbers stepped: the caller
// writes the state back and finishes the frame with the general search,
// which steps them itself. Only while every sample is finite, for the
// reason given in steady_frames.h.
#pragma once

#include <cmath>
#include <cstdint>

#include "vannorel/analysis/far_lags.h"
#include "vannorel/analysis/frame_loop_state.h"
#include "vannorel/analysis/peak_search.h"
#include "vannorel/analysis/steady_frames.h"
#include "vannorel/kernels/candidate_lanes.h"
#include "vannorel/kernels/lag_lanes.h"

namespace vannorel {

namespace {

// One bank's epoch while the steady frames run: what changes from frame to
// frame, and the constants that farLagsStayBelow reads.
struct SteadyFar {
    double decay, spread, lowBudget, highBudget;
    std::int64_t framesLeft;
    double decayStep, spreadStep, keepGrowth;
    double lowPull, lowRootBar, lowRootEnergy;
    double highPull, highRootBar, highRootEnergy;
    std::int64_t lo, hi;       // the near range
    std::int64_t lowEnd;       // its last lag in the low half
    std::int64_t highStart;    // its first lag in the high half
    std::int64_t skipped;      // frames of the run that searched the near range alone
};

inline SteadyFar steadyFarOf(const FarLags& far, std::int64_t D) {
    SteadyFar s;
    s.decay = far.decay;
    s.spread = far.spread;
    s.lowBudget = far.low.budget;
    s.highBudget = far.high.budget;
    s.framesLeft = far.framesLeft;
    s.decayStep = far.decayStep;
    s.spreadStep = far.spreadStep;
    s.keepGrowth = far.keepGrowth;
    s.lowPull = far.low.pullFactor;
    s.lowRootBar = far.low.rootBar;
    s.lowRootEnergy = far.low.rootEnergy;
    s.highPull = far.high.pullFactor;
    s.highRootBar = far.high.rootBar;
    s.highRootEnergy = far.high.rootEnergy;
    s.lo = far.lo;
    s.hi = far.hi;
    s.lowEnd = far.hi < D ? far.hi : D;
    s.highStart = far.lo > D + 1 ? far.lo : D + 1;
    s.skipped = 0;
    return s;
}

inline void storeSteadyFar(FarLags& far, const SteadyFar& s) {
    far.decay = s.decay;
    far.spread = s.spread;
    far.low.budget = s.lowBudget;
    far.high.budget = s.highBudget;
    far.framesLeft = s.framesLeft;
    far.skippedFrames += s.skipped;
}

// farHalfStaysBelow's budget step and test, on values in registers.
VANNOREL_FRAME_INLINE bool steadyHalfBelow(double& budget, double keepGrowth, double pull,
                                           double rootBar, double rootEnergy, double decay,
                                           double spread, float centreSample, float centreEnergy,
                                           float w) {
    budget = keepGrowth * budget + pull * static_cast<double>(std::fabs(centreSample)) +
             farRoundingFloor;
    const double f = decay * rootBar + budget * (spread * rootEnergy);
    return f * f * (1.0 + 0x1p-17) < static_cast<double>(w) * static_cast<double>(centreEnergy);
}

// One bank's search of the frame in the steady state: true, with the bar's
// bound and the epoch stepped, when the epoch goes on and the bound leaves
// the bar lag alone in the near range; false, with the epoch untouched,
// otherwise. The same tests as searchPeakSkippingFar, in its order.
template <class Lanes>
VANNOREL_FRAME_INLINE bool nearBarAlone(SteadyFar& far, const SteadyBank& s, std::int64_t D,
                                        float leftSample, float rightSample, LagBound& bound) {
    const std::int64_t bar = s.bar;
    const float* lowRun = s.lowNewest - D;
    if (bar < far.lo || bar > far.hi) return false;
    const float shifted = bar <= D ? lowRun[bar] : s.highRun[bar - D - 1];
    const float centre = bar <= D ? s.leftCentre : s.rightCentre;
    if (!makeBarBound(s.cross[bar], shifted, centre, bar, bound)) return false;
    if (far.framesLeft <= 0) return false;
    const double decay = far.decay * far.decayStep;
    const double spread = far.spread * far.spreadStep;
    double lowBudget = far.lowBudget;
    double highBudget = far.highBudget;
    const bool lowBelow =
        steadyHalfBelow(lowBudget, far.keepGrowth, far.lowPull, far.lowRootBar,
                        far.lowRootEnergy, decay, spread, leftSample, s.leftCentre, bound.w);
    const bool highBelow =
        steadyHalfBelow(highBudget, far.keepGrowth, far.highPull, far.highRootBar,
                        far.highRootEnergy, decay, spread, rightSample, s.rightCentre, bound.w);
    if (!(lowBelow && highBelow)) return false;
    // The bar is never excluded: a near range of one lag leaves it alone.
    if (far.lo != far.hi) {
        unsigned count = 0;
        if (far.lo <= far.lowEnd) {
            count += countCandidates<Lanes>(s.cross + far.lo, lowRun + far.lo, s.leftCentre,
                                            far.lowEnd - far.lo + 1, bound);
        }
        if (far.highStart <= far.hi) {
            count += countCandidates<Lanes>(s.cross + far.highStart,
                                            s.highRun + (far.highStart - D - 1), s.rightCentre,
                                            far.hi - far.highStart + 1, bound);
        }
        if (count != 1) return false;
    }
    far.decay = decay;
    far.spread = spread;
    far.lowBudget = lowBudget;
    far.highBudget = highBudget;
    --far.framesLeft;
    ++far.skipped;
    return true;
}

// Whether the frames may run in the steady state of large banks now.
inline bool steadyFarStateHolds(const FrameLoop& loop, const FarLags& icFar,
                                const FarLags& itdFar) {
    return !loop.itdIsIc && loop.neighbours.itdLag == nullptr && icFar.active && itdFar.active &&
           steadyStateHolds(loop);
}

// Runs steady frames of large banks from window frame i on, as long as they
// stay steady, up to count; returns the next frame to run. The callbacks:
// storeIc(icPeak, bar) and endFrame(i, leftPower, rightPower) as in
// frame_loop.h, and searchFrame(i, icDone), the general searches of frame
// i, for the frame that ends the run (after the state is written back).
template <class Lanes, class StoreIc, class EndFrame, class SearchFrame>
VANNOREL_FRAME_INLINE std::int64_t runSteadyFarFrames(FrameLoop& loop, FarLags& icFar,
                                                      FarLags& itdFar, const float* leftSamples,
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
    SteadyFar icNear = steadyFarOf(icFar, D);
    SteadyFar itdNear = steadyFarOf(itdFar, D);
    const bool ownLevel = loop.level.source == nullptr;
    const SteadyBank* source = ownLevel ? nullptr : loop.level.source == &loop.ic ? &ic : &itd;
    const std::int64_t first = i;
    auto storeState = [&]() VANNOREL_FRAME_INLINE_LAMBDA {
        storeSteadyState(loop, ic, itd, level);
        storeSteadyFar(icFar, icNear);
        storeSteadyFar(itdFar, itdNear);
        loop.steadyFarFrames += i - first;
    };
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
        const bool icAlone = nearBarAlone<Lanes>(icNear, ic, D, leftCentre, rightCentre, bound);
        if (icAlone) storeIc(LagPeak{-1.0f, ic.bar}, BarRatio{bound.barCross, bound.barEnergy, true});
        if (!icAlone || !nearBarAlone<Lanes>(itdNear, itd, D, leftCentre, rightCentre, bound)) {
            storeState();
            searchFrame(i, icAlone);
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
    storeState();
    return i;
}

}  // namespace

}  // namespace vannorel
