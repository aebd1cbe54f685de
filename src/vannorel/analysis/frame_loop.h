// The frame loop, written once over a lane type (kernels/lag_lanes.h) and
// compiled by each frame_loop_<set>.cpp for its own instruction set. Its
// parts: the bank updates (bank_updates.h), the entry histories
// (entry_history.h), the peak search (peak_search.h, far_lags.h), the level
// stage (level_stage.h), the later cues (later_cues.h); what it carries from
// frame to frame is in frame_loop_state.h. The command line runs every
// frame of a signal in one call, a stream one call per block of samples.
//
// How it saves work without changing a bit:
//
// - Every lag index j <= D pairs the same centre value L[c], every j > D the
//   same R[c]. From equal starting values, centreEnergy[0..D] therefore stay
//   one value, and so do centreEnergy[D+1..2D], leftPower[0..D] and
//   rightPower[D..2D]. The loop keeps each as a single number and writes the
//   arrays once, at the end of the run.
// - Each remaining half is a broadcast centre value against a contiguous run
//   of the other channel (backward for j > D), updated a vector at a time;
//   the cross values of both banks in one pass.
// - The shifted energies of a half, and the powers of each half of the level
//   bank, settle bit for bit onto the history of one of their entries (see
//   entry_history.h); from then on only that entry is updated.
// - When a2 has the bits of a, the ITD bank is the IC bank, and its search,
//   carrying the IC search's lag, returns the IC search's result.
// - When a1 has the bits of a bank's constant, the level bank's entries are
//   that bank's energies: leftPower[j] is centreEnergy[j] for j <= D and
//   shiftedEnergy[j] above, rightPower the other way round. The two formulas
//   differ only in the order of a product and of a sum, which can only matter
//   for NaN operands; so this is used only while no NaN can arise: finite
//   samples so far and 0 <= a1 < 1.
// - The peak search computes the exact ratio only where the bound of
//   kernels/lag_formulas.h cannot rule a lag out, with the bank's last peak setting
//   the bar; the ITD search, whose value is not used, computes none when
//   only that lag is left.
// - From D = farSmallestD on (farSmallestSingleD for a single bank), the
//   search spends most frames in epochs that
//   test only the lags near the peak, while a few numbers per half of a bank
//   prove the far lags below it (far_lags.h).
// - The IC value, the ILD and the power, which wait for a square root, a
//   division and a logarithm, are computed laterFrames frames at a time,
//   after those frames have run, so that no frame's updates wait for them.
// - Where a run of frames can reach the common steady state (every run of
//   entries following its history, the bar lag alone left by each bound),
//   those frames run with their state in registers (steady_frames.h); so do
//   the frames of large banks while both are within epochs of far lags and
//   each near range leaves the bar lag alone (steady_far_frames.h), and the
//   frames of a single bank whose search finds the bar lag alone
//   (steady_bank_frames.h).
//
// No standard-library templates here: the AVX2 kernel file compiles this for
// AVX2, and must not hand such code to the rest of the program.
#pragma once

#include <cstdint>

#include "vannorel/analysis/bank_updates.h"
#include "vannorel/analysis/cue_analysis.h"
#include "vannorel/analysis/entry_history.h"
#include "vannorel/analysis/far_lags.h"
#include "vannorel/analysis/frame_loop_state.h"
#include "vannorel/analysis/kernel_sets.h"
#include "vannorel/kernels/lag_lanes.h"
#include "vannorel/analysis/later_cues.h"
#include "vannorel/analysis/level_stage.h"
#include "vannorel/analysis/peak_search.h"
#include "vannorel/analysis/steady_bank_frames.h"
#include "vannorel/analysis/steady_far_frames.h"
#include "vannorel/analysis/steady_frames.h"

namespace vannorel {

namespace {

// The ratios around a frame's peaks wait for a square root and a division
// each; they are recorded in two halves as the frames run, the cross value
// in the ratio's place and the energy product (as exactRatio forms it) in a
// plane of loop.neighbourEnergy, and divided after the run of frames, many
// at a time. A neighbour outside 0..2D is NaN.
VANNOREL_FRAME_INLINE void noteNeighbour(float* ratio, float* energy, std::int64_t i,
                                         const RunningBank& bank, std::int64_t j) {
    if (j < 0 || j > 2 * bank.arrays.D) {
        ratio[i] = std::numeric_limits<float>::quiet_NaN();
        energy[i] = 1.0f;
        return;
    }
    ratio[i] = bank.arrays.cross[j];
    energy[i] = shiftedEnergyAt(bank, j) * centreEnergyAt(bank, j);
}

// Frame i's neighbours (frame_loop_state.h), read after both searches, from
// the entries the searches read; energy holds five planes of count values.
// Where the ITD bank is the IC bank (and so both peaks lie at one lag), the
// ITD peak's neighbours are the IC peak's, noted once (finishNeighbours
// copies them).
inline void recordNeighbours(const PeakNeighbours& out, float* energy, std::int64_t count,
                             std::int64_t i, const RunningBank& ic, const RunningBank& itd,
                             bool shared, std::int64_t icLag, std::int64_t itdLag) {
    noteNeighbour(out.icBelow, energy, i, ic, icLag - 1);
    noteNeighbour(out.icAbove, energy + count, i, ic, icLag + 1);
    noteNeighbour(out.itdAt, energy + 2 * count, i, itd, itdLag);
    if (!shared) {
        noteNeighbour(out.itdBelow, energy + 3 * count, i, itd, itdLag - 1);
        noteNeighbour(out.itdAbove, energy + 4 * count, i, itd, itdLag + 1);
    }
    out.itdLag[i] = static_cast<std::int32_t>(itdLag);
}

// ratio[i] = exactRatio's value of the cross value ratio[i] and the energy
// product energy[i] (a NaN cross value stays NaN). The kernel files are
// compiled without errno (CMakeLists.txt), so that the compiler can divide
// a vector at a time; the values are the same.
inline void divideNeighbours(float* __restrict ratio, const float* __restrict energy,
                             std::int64_t n) {
    // Eight at a time, a count the compiler turns into whole vectors.
    std::int64_t i = 0;
    for (; i + 8 <= n; i += 8) {
        for (int k = 0; k < 8; ++k) {
            ratio[i + k] = ratioOfEnergy(ratio[i + k], static_cast<double>(energy[i + k]) + 1e-20);
        }
    }
    for (; i < n; ++i) ratio[i] = ratioOfEnergy(ratio[i], static_cast<double>(energy[i]) + 1e-20);
}

inline void finishNeighbours(const PeakNeighbours& out, const float* energy, std::int64_t count,
                             bool shared) {
    divideNeighbours(out.icBelow, energy, count);
    divideNeighbours(out.icAbove, energy + count, count);
    divideNeighbours(out.itdAt, energy + 2 * count, count);
    if (shared) {
        for (std::int64_t i = 0; i < count; ++i) out.itdBelow[i] = out.icBelow[i];
        for (std::int64_t i = 0; i < count; ++i) out.itdAbove[i] = out.icAbove[i];
    } else {
        divideNeighbours(out.itdBelow, energy + 3 * count, count);
        divideNeighbours(out.itdAbove, energy + 4 * count, count);
    }
}

// The parts of a frame that the steady frames share with the others. Each
// refers to the variables of a run of frames, as a lambda capturing them
// would, and is inlined wherever it is called. First the IC search's
// result, kept for the later cues of frame t of later.
struct IcSearchStore {
    LaterCues& later;
    const int& t;
    std::int64_t& chosenLag;

    VANNOREL_FRAME_INLINE void operator()(const LagPeak& icPeak, const BarRatio& bar) const {
        later.icValue[t] = icPeak.value;
        later.icCross[t] = bar.cross;
        later.icEnergy[t] = bar.energy;
        later.icKnown |= static_cast<std::uint32_t>(!bar.pending) << t;
        chosenLag = icPeak.lag;
    }
};

// The end of frame i: its ITD (converted again only when the chosen lag
// changes), its powers at the chosen lag, and every laterFrames frames the
// later cues of those frames.
struct FrameEnd {
    const std::int64_t& chosenLag;
    std::int64_t& itdLag;
    float& itdValue;
    const std::int64_t& D;
    const std::int32_t& fs;
    const CueSeries& out;
    LaterCues& later;
    int& t;
    const float& maxild;

    VANNOREL_FRAME_INLINE void operator()(std::int64_t i, float leftPower, float rightPower) const {
        if (chosenLag != itdLag) {
            itdLag = chosenLag;
            itdValue = lagToItd(itdLag, D, fs);
        }
        out.itd[i] = itdValue;
        later.leftPower[t] = leftPower;
        later.rightPower[t] = rightPower;
        if (++t == laterFrames) {
            finishLaterCues(later, t, maxild, out, i + 1 - t);
            later.icKnown = 0;
            t = 0;
        }
    }
};

// The next count frames in general: frame i reads samples i .. i + 2D of
// the two channels and stores its values at out.ild[i], out.itd[i],
// out.ic[i] and out.power[i].
template <class Lanes>
void runGeneralFrames(FrameLoop& loop, const float* leftSamples, const float* rightSamples,
                      std::int64_t count, const CueSeries& out) {
    const std::int64_t D = loop.D;
    RunningBank& ic = loop.ic;
    RunningBank& itd = loop.itd;
    RunningLevel& level = loop.level;
    const bool itdIsIc = loop.itdIsIc;
    const std::int32_t fs = loop.fs;
    const float maxild = loop.maxild;
    std::int64_t chosenLag = loop.chosenLag;
    // itd depends on the chosen lag alone; it is converted again only when
    // the lag changes.
    std::int64_t itdLag = loop.itdLag;
    float itdValue = loop.itdValue;
    const std::int64_t firstFrame = loop.frames;
    // Epochs of far lags (far_lags.h) last within this run of frames.
    FarLags icFar{};
    FarLags itdFar{};
    startFarLags(icFar, ic);
    startFarLags(itdFar, itd);
    const bool icSkips = D >= (itdIsIc ? farSmallestSingleD : farSmallestD) && ic.boundable;
    const bool itdSkips = D >= farSmallestD && itd.boundable;
    LaterCues later;
    later.icKnown = 0;
    int t = 0;  // frames in later

    // The parts of a frame that the steady frames share with the others.
    IcSearchStore storeIcSearch{later, t, chosenLag};
    FrameEnd endFrame{chosenLag, itdLag, itdValue, D, fs, out, later, t, maxild};
    // The searches of frame i after its updates, the IC search unless done.
    auto searchFrame = [&](std::int64_t i, bool icDone) VANNOREL_FRAME_INLINE_LAMBDA {
        const float* left = leftSamples + i;
        const float* right = rightSamples + i;
        const std::int64_t framesAfter = count - 1 - i;
        std::int64_t icLag = chosenLag;
        if (!icDone) {
            BarRatio bar{0.0f, 0.0, false};
            const LagPeak icPeak =
                icSkips ? searchPeakSkippingFar<Lanes>(ic, icFar, chosenLag, &bar, left, right,
                                                       framesAfter)
                        : searchPeak<Lanes>(ic, chosenLag, &bar);
            storeIcSearch(icPeak, bar);
            icLag = icPeak.lag;
        }
        if (!itdIsIc) {
            chosenLag = itdSkips ? searchPeakSkippingFar<Lanes>(itd, itdFar, chosenLag, nullptr,
                                                                left, right, framesAfter)
                                       .lag
                                 : searchPeak<Lanes>(itd, chosenLag, nullptr).lag;
        }
        if (loop.neighbours.itdLag != nullptr) {
            recordNeighbours(loop.neighbours, loop.neighbourEnergy, count, i, ic,
                             itdIsIc ? ic : itd, itdIsIc, icLag, chosenLag);
        }
    };
    const bool steadyFarPossible = icSkips && itdSkips && !itdIsIc;
    const bool steadyOnePossible = steadyBankPossible(loop);
    const SteadyNeighbours steadyNeighbours{
        loop.neighbours.itdLag != nullptr ? &loop.neighbours : nullptr, loop.neighbourEnergy,
        count};
    for (std::int64_t i = 0; i < count; ++i) {
        if (steadyFarPossible && steadyFarStateHolds(loop, icFar, itdFar)) {
            i = runSteadyFarFrames<Lanes>(loop, icFar, itdFar, leftSamples, rightSamples, i, count,
                                          chosenLag, storeIcSearch, endFrame, searchFrame);
            if (i == count) break;
        }
        if (steadyOnePossible && steadyBankHolds(loop, icFar)) {
            i = runSteadyBankFrames<Lanes>(loop, icFar, icSkips, steadyNeighbours, leftSamples,
                                           rightSamples, i, count, chosenLag, storeIcSearch,
                                           endFrame, searchFrame);
            if (i == count) break;
        }
        const std::int64_t k = firstFrame + i;
        const float* left = leftSamples + i;
        const float* right = rightSamples + i;
        // All updates first, then the searches: the searches wait for
        // divisions, and this way those of both banks overlap.
        if (!itdIsIc && followsHistories(ic) && followsHistories(itd)) {
            updateFollowingBanks<Lanes>(ic, itd, left, right);
        } else {
            updateBank<Lanes>(ic, left, right, k);
            if (!itdIsIc) updateBank<Lanes>(itd, left, right, k);
        }
        updateLevel<Lanes>(level, left, right, k);
        searchFrame(i, false);
        float leftPower, rightPower;
        levelPowersAt(level, chosenLag, leftPower, rightPower);
        endFrame(i, leftPower, rightPower);
    }
    finishLaterCues(later, t, maxild, out, count - t);
    if (loop.neighbours.itdLag != nullptr) {
        finishNeighbours(loop.neighbours, loop.neighbourEnergy, count, itdIsIc);
    }
    loop.farSkippedFrames += icFar.skippedFrames + itdFar.skippedFrames;
    loop.chosenLag = chosenLag;
    loop.itdLag = itdLag;
    loop.itdValue = itdValue;
    loop.frames = firstFrame + count;
}

// The same for a run of frames that may become steady (steadyStatePossible:
// no far lags, no neighbours, two banks): the frames that are steady run in
// runSteadyFrames, the others as in runGeneralFrames.
template <class Lanes>
void runFramesBecomingSteady(FrameLoop& loop, const float* leftSamples,
                             const float* rightSamples, std::int64_t count, const CueSeries& out) {
    const std::int64_t D = loop.D;
    RunningBank& ic = loop.ic;
    RunningBank& itd = loop.itd;
    RunningLevel& level = loop.level;
    const std::int32_t fs = loop.fs;
    const float maxild = loop.maxild;
    std::int64_t chosenLag = loop.chosenLag;
    std::int64_t itdLag = loop.itdLag;
    float itdValue = loop.itdValue;
    const std::int64_t firstFrame = loop.frames;
    LaterCues later;
    later.icKnown = 0;
    int t = 0;  // frames in later

    // The parts of a frame that the steady frames share with the others.
    IcSearchStore storeIcSearch{later, t, chosenLag};
    FrameEnd endFrame{chosenLag, itdLag, itdValue, D, fs, out, later, t, maxild};
    // The searches of a frame after its updates, the IC search unless done.
    auto searchFrame = [&](bool icDone) VANNOREL_FRAME_INLINE_LAMBDA {
        if (!icDone) {
            BarRatio bar{0.0f, 0.0, false};
            storeIcSearch(searchPeak<Lanes>(ic, chosenLag, &bar), bar);
        }
        chosenLag = searchPeak<Lanes>(itd, chosenLag, nullptr).lag;
    };
    for (std::int64_t i = 0; i < count; ++i) {
        if (steadyStateHolds(loop)) {
            i = runSteadyFrames<Lanes>(loop, leftSamples, rightSamples, i, count, chosenLag,
                                       storeIcSearch, endFrame, searchFrame);
            if (i == count) break;
        }
        const std::int64_t k = firstFrame + i;
        const float* left = leftSamples + i;
        const float* right = rightSamples + i;
        if (followsHistories(ic) && followsHistories(itd)) {
            updateFollowingBanks<Lanes>(ic, itd, left, right);
        } else {
            updateBank<Lanes>(ic, left, right, k);
            updateBank<Lanes>(itd, left, right, k);
        }
        updateLevel<Lanes>(level, left, right, k);
        searchFrame(false);
        float leftPower, rightPower;
        levelPowersAt(level, chosenLag, leftPower, rightPower);
        endFrame(i, leftPower, rightPower);
    }
    finishLaterCues(later, t, maxild, out, count - t);
    loop.chosenLag = chosenLag;
    loop.itdLag = itdLag;
    loop.itdValue = itdValue;
    loop.frames = firstFrame + count;
}

template <class Lanes>
void runFramesWithLanes(FrameLoop& loop, const float* leftSamples, const float* rightSamples,
                        std::int64_t count, const CueSeries& out) {
    const bool farSkips = loop.D >= farSmallestD && (loop.ic.boundable || loop.itd.boundable);
    if (steadyStatePossible(loop, farSkips)) {
        runFramesBecomingSteady<Lanes>(loop, leftSamples, rightSamples, count, out);
    } else {
        runGeneralFrames<Lanes>(loop, leftSamples, rightSamples, count, out);
    }
}

}  // namespace

}  // namespace vannorel
