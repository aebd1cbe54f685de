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
#include "vannorel/analysis/steady_far_updates.h"
#include "vannorel/analysis/steady_frames.h"
#include "vannorel/kernels/candidate_lanes.h"
#include "vannorel/kernels/lag_lanes.h"

namespace vannorel {

namespace {

// Two doubles, one per bank (IC, ITD), and four, one per half of each bank
// (IC low, IC high, ITD low, ITD high): each lane takes the operations of
// the scalar formulas, in their order, rounded as they are.
using BankPair = double __attribute__((vector_size(16)));
using HalfQuad = double __attribute__((vector_size(32)));
using HalfMask = std::int64_t __attribute__((vector_size(32)));
using PairMask = std::int64_t __attribute__((vector_size(16)));

// One bank's epoch while the steady frames run: its near range, and what
// is counted.
struct SteadyFar {
    std::int64_t framesLeft;
    std::int64_t lo, hi;       // the near range
    std::int64_t lowEnd;       // its last lag in the low half
    std::int64_t highStart;    // its first lag in the high half
    std::int64_t skipped;      // frames of the run that searched the near range alone
};

// A frame that searched the IC bank's near range alone, and the ITD bank's
// too where banks is 2.
VANNOREL_FRAME_INLINE void countNearFrame(SteadyFar& ic, SteadyFar& itd, int banks) {
    --ic.framesLeft;
    ++ic.skipped;
    if (banks == 2) {
        --itd.framesLeft;
        ++itd.skipped;
    }
}

// A bank's decay and spread, and their steps: with AVX lanes in both lanes
// of its halves (stepped alike in both, so that no frame spreads them over
// the halves), otherwise once per bank (each step one vector of two less).
#if defined(VANNOREL_STEADY_LANES)
using BankSteps = HalfQuad;
VANNOREL_FRAME_INLINE BankSteps bankSteps(double ic, double itd) {
    return HalfQuad{ic, ic, itd, itd};
}
VANNOREL_FRAME_INLINE double bankStep(const BankSteps& steps, int b) { return steps[2 * b]; }
VANNOREL_FRAME_INLINE void overHalves(const BankSteps& steps, HalfQuad& halves) {
    halves = steps;
}
VANNOREL_FRAME_INLINE void keepIcStep(BankSteps& steps, const BankSteps& stepped) {
    steps = HalfQuad{stepped[0], stepped[1], steps[2], steps[3]};
}
#else
using BankSteps = BankPair;
VANNOREL_FRAME_INLINE BankSteps bankSteps(double ic, double itd) { return BankPair{ic, itd}; }
VANNOREL_FRAME_INLINE double bankStep(const BankSteps& steps, int b) { return steps[b]; }
VANNOREL_FRAME_INLINE void overHalves(const BankSteps& steps, HalfQuad& halves) {
    halves = HalfQuad{steps[0], steps[0], steps[1], steps[1]};
}
VANNOREL_FRAME_INLINE void keepIcStep(BankSteps& steps, const BankSteps& stepped) {
    steps = BankPair{stepped[0], steps[1]};
}
#endif

// The numbers of both banks' epochs that farLagsStayBelow steps and reads.
struct SteadyProof {
    BankSteps decay, spread, decayStep, spreadStep;
    HalfQuad budget, keepGrowth, pull, rootBar, rootEnergy;
};

inline SteadyFar steadyFarOf(const FarLags& far, std::int64_t D) {
    SteadyFar s;
    s.framesLeft = far.framesLeft;
    s.lo = far.lo;
    s.hi = far.hi;
    s.lowEnd = far.hi < D ? far.hi : D;
    s.highStart = far.lo > D + 1 ? far.lo : D + 1;
    s.skipped = 0;
    return s;
}

inline SteadyProof steadyProofOf(const FarLags& ic, const FarLags& itd) {
    SteadyProof p;
    p.decay = bankSteps(ic.decay, itd.decay);
    p.spread = bankSteps(ic.spread, itd.spread);
    p.decayStep = bankSteps(ic.decayStep, itd.decayStep);
    p.spreadStep = bankSteps(ic.spreadStep, itd.spreadStep);
    p.budget = HalfQuad{ic.low.budget, ic.high.budget, itd.low.budget, itd.high.budget};
    p.keepGrowth = HalfQuad{ic.keepGrowth, ic.keepGrowth, itd.keepGrowth, itd.keepGrowth};
    p.pull = HalfQuad{ic.low.pullFactor, ic.high.pullFactor, itd.low.pullFactor,
                      itd.high.pullFactor};
    p.rootBar = HalfQuad{ic.low.rootBar, ic.high.rootBar, itd.low.rootBar, itd.high.rootBar};
    p.rootEnergy = HalfQuad{ic.low.rootEnergy, ic.high.rootEnergy, itd.low.rootEnergy,
                            itd.high.rootEnergy};
    return p;
}

// Bank b's (0 IC, 1 ITD) stepped numbers back into its epoch.
inline void storeSteadyFar(FarLags& far, const SteadyFar& s, const SteadyProof& p, int b) {
    far.decay = bankStep(p.decay, b);
    far.spread = bankStep(p.spread, b);
    far.low.budget = p.budget[2 * b];
    far.high.budget = p.budget[2 * b + 1];
    far.framesLeft = s.framesLeft;
    far.skippedFrames += s.skipped;
}

// Whether the frames may run in the steady state of large banks now.
inline bool steadyFarStateHolds(const FrameLoop& loop, const FarLags& icFar,
                                const FarLags& itdFar) {
    return !loop.itdIsIc && loop.neighbours.itdLag == nullptr && icFar.active && itdFar.active &&
           steadyStateHolds(loop);
}

#if !defined(VANNOREL_STEADY_LANES)
// Without AVX lanes (SSE2, portable): the searches and the loop of these
// frames; with them, steady_far_lanes.h.

// makeBarBound's operands of a bank's bar lag.
struct BarOperands {
    float cross;
    double energy;  // the double energy product plus 1e-20
};

VANNOREL_FRAME_INLINE BarOperands barOperands(const SteadyBank& s, std::int64_t D) {
    const std::int64_t bar = s.bar;
    const float shifted = bar <= D ? (s.lowNewest - D)[bar] : s.highRun[bar - D - 1];
    const float centre = bar <= D ? s.leftCentre : s.rightCentre;
    const float energy = shifted * centre;
    return BarOperands{s.cross[bar], static_cast<double>(energy) + 1e-20};
}

// The bound of makeBarBound from the double w it forms; false where that
// refuses it.
VANNOREL_FRAME_INLINE bool steadyBound(const BarOperands& bar, double w, std::int64_t lag,
                                       LagBound& bound) {
    if (!(bar.cross > 0.0f && w >= 0x1p-33 && w <= 0x1p33)) return false;
    bound.w = static_cast<float>(w);
    bound.barLag = lag;
    bound.barCross = bar.cross;
    bound.barEnergy = bar.energy;
    return true;
}

// Whether the near range of a bank leaves the bar lag alone under bound.
// The bar is never excluded: a near range of one lag leaves it alone.
template <class Lanes>
VANNOREL_FRAME_INLINE bool nearBarAlone(const SteadyFar& far, const SteadyBank& s, std::int64_t D,
                                        const LagBound& bound) {
    if (far.lo == far.hi) return true;
    const float* lowRun = s.lowNewest - D;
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
    return count == 1;
}

// Both banks' searches of the frame in the steady state, with the tests of
// searchPeakSkippingFar and the steps of farLagsStayBelow, lane by lane.
// Returns how many banks, in the order IC, ITD, found the bar lag alone in
// their near range with their epoch going on (0, 1 or 2); those banks'
// epochs are stepped and their bounds set, the others' left as they were.
// (Within an epoch the peak moves only to a lag of the near range, so the
// bar always lies in it; it is tested all the same, as the general search
// does.)
template <class Lanes>
VANNOREL_FRAME_INLINE int nearBarsAlone(SteadyProof& proof, SteadyFar& icFar, SteadyFar& itdFar,
                                        const SteadyBank& ic, const SteadyBank& itd,
                                        std::int64_t D, float leftSample, float rightSample,
                                        LagBound& icBound, LagBound& itdBound) {
    const BarOperands icBar = barOperands(ic, D);
    const BarOperands itdBar = barOperands(itd, D);
    const BankPair c =
        BankPair{static_cast<double>(icBar.cross), static_cast<double>(itdBar.cross)};
    const BankPair w = (c * c) * ((1.0 - 0x1p-18) / BankPair{icBar.energy, itdBar.energy});
    auto nearBar = [](const SteadyFar& far, const SteadyBank& s) VANNOREL_FRAME_INLINE_LAMBDA {
        return s.bar >= far.lo && s.bar <= far.hi && far.framesLeft > 0;
    };
    const bool icMade = nearBar(icFar, ic) && steadyBound(icBar, w[0], ic.bar, icBound);
    const bool itdMade = nearBar(itdFar, itd) && steadyBound(itdBar, w[1], itd.bar, itdBound);
    if (!icMade) return 0;
    const BankSteps decay = proof.decay * proof.decayStep;
    const BankSteps spread = proof.spread * proof.spreadStep;
    const HalfQuad decays = HalfQuad{decay[0], decay[0], decay[1], decay[1]};
    const HalfQuad spreads = HalfQuad{spread[0], spread[0], spread[1], spread[1]};
    const double left = static_cast<double>(std::fabs(leftSample));
    const double right = static_cast<double>(std::fabs(rightSample));
    const HalfQuad samples = HalfQuad{left, right, left, right};
    const HalfQuad budget =
        proof.keepGrowth * proof.budget + proof.pull * samples + farRoundingFloor;
    const HalfQuad f = decays * proof.rootBar + budget * (spreads * proof.rootEnergy);
    const double icW = static_cast<double>(icBound.w);
    const double itdW = itdMade ? static_cast<double>(itdBound.w) : 0.0;
    const HalfQuad bars = HalfQuad{icW * static_cast<double>(ic.leftCentre),
                                   icW * static_cast<double>(ic.rightCentre),
                                   itdW * static_cast<double>(itd.leftCentre),
                                   itdW * static_cast<double>(itd.rightCentre)};
    const HalfMask below = f * f * (1.0 + 0x1p-17) < bars;
    if (!(below[0] && below[1]) || !nearBarAlone<Lanes>(icFar, ic, D, icBound)) return 0;
    const bool itdAlone =
        itdMade && below[2] && below[3] && nearBarAlone<Lanes>(itdFar, itd, D, itdBound);
    const int banks = itdAlone ? 2 : 1;
    proof.decay = banks == 2 ? decay : BankPair{decay[0], proof.decay[1]};
    proof.spread = banks == 2 ? spread : BankPair{spread[0], proof.spread[1]};
    proof.budget =
        banks == 2 ? budget : HalfQuad{budget[0], budget[1], proof.budget[2], proof.budget[3]};
    countNearFrame(icFar, itdFar, banks);
    return banks;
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
    holdCentreCrosses<Smoothing>(ic, itd, D);
    SteadyLevel level = steadyLevelOf(loop.level);
    SteadyFar icNear = steadyFarOf(icFar, D);
    SteadyFar itdNear = steadyFarOf(itdFar, D);
    SteadyProof proof = steadyProofOf(icFar, itdFar);
    const bool ownLevel = loop.level.source == nullptr;
    const SteadyBank* source = ownLevel ? nullptr : loop.level.source == &loop.ic ? &ic : &itd;
    const std::int64_t first = i;
    auto storeState = [&]() VANNOREL_FRAME_INLINE_LAMBDA {
        storeSteadyState(loop, ic, itd, level);
        storeSteadyFar(icFar, icNear, proof, 0);
        storeSteadyFar(itdFar, itdNear, proof, 1);
        loop.steadyFarFrames += i - first;
    };
    for (; i < end; ++i) {
        const float* left = leftSamples + i;
        const float* right = rightSamples + i;
        const float leftCentre = left[D];
        const float rightCentre = right[D];
        updateSteadyFarFrame<Smoothing>(ic, itd, level, ownLevel, left, right, D);

        LagBound icBound{}, itdBound{};
        const int alone = nearBarsAlone<Lanes>(proof, icNear, itdNear, ic, itd, D, leftCentre,
                                               rightCentre, icBound, itdBound);
        const bool icAlone = alone > 0;
        if (icAlone) {
            storeIc(LagPeak{-1.0f, ic.bar}, BarRatio{icBound.barCross, icBound.barEnergy, true});
        }
        if (alone < 2) {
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

#endif

}  // namespace

}  // namespace vannorel

#if defined(VANNOREL_STEADY_LANES)
#include "vannorel/analysis/steady_far_lanes.h"
#endif
