// The searches and the loop of the steady frames of large banks
// (steady_far_frames.h) with AVX2 or AVX-512 lanes. They do what those of
// steady_far_frames.h do without them, with less bookkeeping per frame: what
// a run's bar lag gives (its half, its place in the near range, where its
// entries are) is worked out once a run, the tests of both bounds are made
// lane by lane, the centre energies are read from the entries' lanes, and a
// frame that goes on stores its later cues itself. Measured with
// bench/frame_cost, the same steps measured slower with SSE2, whose frames
// keep those of steady_far_frames.h.
#pragma once

#include <cmath>
#include <cstdint>

#include "vannorel/analysis/cue_analysis.h"
#include "vannorel/analysis/later_cues.h"
#include "vannorel/analysis/steady_far_frames.h"

// With the AVX2 lanes the steady frames run out of line (see
// runSteadyFarFrames); the AVX-512 frames measured no faster so.
#if defined(__GNUC__) && defined(VANNOREL_AVX2_LANES)
#define VANNOREL_STEADY_FAR_OUT_OF_LINE __attribute__((noinline))
#else
#define VANNOREL_STEADY_FAR_OUT_OF_LINE VANNOREL_FRAME_INLINE
#endif

namespace vannorel {

namespace {

// A bank's bar lag as a run of steady frames sees it: the peak, and so the
// same lag, for as long as the run lasts, with what follows from that.
struct SteadyBar {
    bool low;     // in the low half (lag <= D), whose centre energy is the left one
    bool near;    // in the epoch's near range
    bool single;  // the near range is the bar lag alone
    const float* cross;
    // Its shifted energy, which moves with the history it is in: one on
    // with the rising one (low half), one back with the falling one.
    const float* shifted;
    std::int64_t step;
};

inline SteadyBar steadyBarOf(const SteadyBank& s, const SteadyFar& far, std::int64_t D) {
    SteadyBar bar;
    bar.low = s.bar <= D;
    bar.near = s.bar >= far.lo && s.bar <= far.hi;
    bar.single = far.lo == far.hi;
    bar.cross = s.cross + s.bar;
    bar.shifted = bar.low ? s.lowNewest + (s.bar - D) : s.highRun + (s.bar - D - 1);
    bar.step = bar.low ? 1 : -1;
    return bar;
}

// makeBarBound's operands of a bank's bar lag.
struct BarOperands {
    float cross;
    double energy;  // the double energy product plus 1e-20
};

// Those of a frame, after its updates moved the histories one on.
VANNOREL_FRAME_INLINE BarOperands barOperands(const SteadyBank& s, SteadyBar& bar) {
    bar.shifted += bar.step;
    const float centre = bar.low ? leftCentreOf(s) : rightCentreOf(s);
    const float energy = *bar.shifted * centre;
    return BarOperands{*bar.cross, static_cast<double>(energy) + 1e-20};
}

// The bound of makeBarBound from the double w it forms, whether made or not.
VANNOREL_FRAME_INLINE void steadyBound(const BarOperands& bar, double w, std::int64_t lag,
                                       LagBound& bound) {
    bound.w = static_cast<float>(w);
    bound.barLag = lag;
    bound.barCross = bar.cross;
    bound.barEnergy = bar.energy;
}

// Whether the near range of a bank leaves the bar lag alone under bound.
// The bar is never excluded: a near range of one lag leaves it alone.
template <class Lanes>
VANNOREL_FRAME_INLINE bool nearBarAlone(const SteadyFar& far, const SteadyBank& s, std::int64_t D,
                                        const SteadyBar& bar, const LagBound& bound) {
    if (bar.single) return true;
    const float* lowRun = s.lowNewest - D;
    unsigned count = 0;
    if (far.lo <= far.lowEnd) {
        count += countCandidates<Lanes>(s.cross + far.lo, lowRun + far.lo, leftCentreOf(s),
                                        far.lowEnd - far.lo + 1, bound);
    }
    if (far.highStart <= far.hi) {
        count += countCandidates<Lanes>(s.cross + far.highStart,
                                        s.highRun + (far.highStart - D - 1), rightCentreOf(s),
                                        far.hi - far.highStart + 1, bound);
    }
    return count == 1;
}

// w X of farHalfStaysBelow for the four halves (IC low, IC high, ITD low,
// ITD high): each bound's w times its half's centre energy, in double.
VANNOREL_FRAME_INLINE void barsOfHalves(float icW, float itdW, const SteadyBank& ic,
                                        const SteadyBank& itd, HalfQuad& bars) {
    // The centre energies are lanes 1 and 2 of each bank's entries.
    const __m128 centres = _mm_shuffle_ps(ic.entries, itd.entries, _MM_SHUFFLE(2, 1, 2, 1));
    const __m128 ws = _mm_setr_ps(icW, icW, itdW, itdW);
    bars = (HalfQuad)_mm256_mul_pd(_mm256_cvtps_pd(ws), _mm256_cvtps_pd(centres));
}

// Bit h set where lane h of a comparison of the halves holds.
VANNOREL_FRAME_INLINE unsigned halvesBelow(const HalfMask& below) {
    return static_cast<unsigned>(_mm256_movemask_pd((__m256d)below));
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
                                        SteadyBar& icBar, SteadyBar& itdBar,
                                        std::int64_t D, float leftSample, float rightSample,
                                        LagBound& icBound, LagBound& itdBound) {
    const BarOperands icOperands = barOperands(ic, icBar);
    const BarOperands itdOperands = barOperands(itd, itdBar);
    const BankPair c = BankPair{static_cast<double>(icOperands.cross),
                                static_cast<double>(itdOperands.cross)};
    const BankPair w =
        (c * c) * ((1.0 - 0x1p-18) / BankPair{icOperands.energy, itdOperands.energy});
    // makeBarBound's test of both bounds, lane by lane (c > 0 exactly where
    // the single cross value is).
    const PairMask made = (c > 0.0) & (w >= 0x1p-33) & (w <= 0x1p33);
    const bool icMade = icBar.near & (icFar.framesLeft > 0) & (made[0] != 0);
    const bool itdMade = itdBar.near & (itdFar.framesLeft > 0) & (made[1] != 0);
    steadyBound(icOperands, w[0], ic.bar, icBound);
    steadyBound(itdOperands, w[1], itd.bar, itdBound);
    if (!icMade) return 0;
    const BankSteps decay = proof.decay * proof.decayStep;
    const BankSteps spread = proof.spread * proof.spreadStep;
    HalfQuad decays, spreads;
    overHalves(decay, decays);
    overHalves(spread, spreads);
    const double left = static_cast<double>(std::fabs(leftSample));
    const double right = static_cast<double>(std::fabs(rightSample));
    const HalfQuad samples = HalfQuad{left, right, left, right};
    const HalfQuad budget =
        proof.keepGrowth * proof.budget + proof.pull * samples + farRoundingFloor;
    const HalfQuad f = decays * proof.rootBar + budget * (spreads * proof.rootEnergy);
    // The ITD lanes are read only where its bound was made.
    HalfQuad bars;
    barsOfHalves(icBound.w, itdBound.w, ic, itd, bars);
    const HalfMask belowLanes = f * f * (1.0 + 0x1p-17) < bars;
    const unsigned below = halvesBelow(belowLanes);
    if ((below & 3u) != 3u || !nearBarAlone<Lanes>(icFar, ic, D, icBar, icBound)) return 0;
    const bool itdAlone = itdMade && (below & 12u) == 12u &&
                          nearBarAlone<Lanes>(itdFar, itd, D, itdBar, itdBound);
    const int banks = itdAlone ? 2 : 1;
    if (banks == 2) {
        proof.decay = decay;
        proof.spread = spread;
    } else {
        keepIcStep(proof.decay, decay);
        keepIcStep(proof.spread, spread);
    }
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
// Not inlined into the general loop: on its own the compiler keeps more of
// the frames' numbers in registers (measured: 26 instructions a frame fewer
// with the AVX2 lanes at D = 44); it runs for many frames a call.
template <class Lanes, class StoreIc, class EndFrame, class SearchFrame>
VANNOREL_STEADY_FAR_OUT_OF_LINE std::int64_t runSteadyFarFrames(
    FrameLoop& loop, FarLags& icFar, FarLags& itdFar, const float* leftSamples,
    const float* rightSamples, std::int64_t i, std::int64_t count, std::int64_t& chosenLag,
    StoreIc& storeIc, EndFrame& endFrame, SearchFrame& searchFrame) {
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
    SteadyBar icBar = steadyBarOf(ic, icNear, D);
    SteadyBar itdBar = steadyBarOf(itd, itdNear, D);
    const bool ownLevel = loop.level.source == nullptr;
    const SteadyBank* source = ownLevel ? nullptr : loop.level.source == &loop.ic ? &ic : &itd;
    const std::int64_t first = i;
    auto storeState = [&]() VANNOREL_FRAME_INLINE_LAMBDA {
        syncCentreEnergies(ic);
        syncCentreEnergies(itd);
        storeSteadyState(loop, ic, itd, level);
        storeSteadyFar(icFar, icNear, proof, 0);
        storeSteadyFar(itdFar, itdNear, proof, 1);
        loop.steadyFarFrames += i - first;
    };
    // A frame that goes on ends as endFrame ends it, with the IC and ITD
    // lags at the bars, which stay where they are: its ITD is converted
    // once, here, and the frame's count within the later cues is kept here
    // (written back before endFrame or storeIc runs again).
    LaterCues& later = endFrame.later;
    const CueSeries& out = endFrame.out;
    int t = endFrame.t;
    if (endFrame.itdLag != itd.bar) {
        endFrame.itdLag = itd.bar;
        endFrame.itdValue = lagToItd(itd.bar, D, endFrame.fs);
    }
    const float itdValue = endFrame.itdValue;
    for (; i < end; ++i) {
        const float* left = leftSamples + i;
        const float* right = rightSamples + i;
        const float leftCentre = left[D];
        const float rightCentre = right[D];
        updateSteadyFarFrame<Smoothing>(ic, itd, level, ownLevel, left, right, D);

        LagBound icBound{}, itdBound{};
        const int alone = nearBarsAlone<Lanes>(proof, icNear, itdNear, ic, itd, icBar, itdBar, D,
                                               leftCentre, rightCentre, icBound, itdBound);
        if (alone < 2) {
            endFrame.t = t;
            if (i > first) chosenLag = itd.bar;
            const bool icAlone = alone > 0;
            if (icAlone) {
                storeIc(LagPeak{-1.0f, ic.bar},
                        BarRatio{icBound.barCross, icBound.barEnergy, true});
            }
            storeState();
            searchFrame(i, icAlone);
            float leftPower, rightPower;
            levelPowersAt(loop.level, chosenLag, leftPower, rightPower);
            endFrame(i, leftPower, rightPower);
            return i + 1;
        }
        // storeIc's stores for a bar whose ratio is left to the later cues
        // (its bit of icKnown stays clear).
        later.icValue[t] = -1.0f;
        later.icCross[t] = icBound.barCross;
        later.icEnergy[t] = icBound.barEnergy;
        if (!ownLevel) {
            syncCentreEnergies(ic);
            syncCentreEnergies(itd);
        }
        steadyPowersAt(level, source, D, itd.bar, later.leftPower[t], later.rightPower[t]);
        out.itd[i] = itdValue;
        if (++t == laterFrames) {
            finishLaterCues(later, t, endFrame.maxild, out, i + 1 - t);
            later.icKnown = 0;
            t = 0;
        }
    }
    if (i > first) chosenLag = itd.bar;
    endFrame.t = t;
    storeState();
    return i;
}

}  // namespace

}  // namespace vannorel
