// The updates of the two correlation banks, one frame at a time.
//
// Each half of a bank is a broadcast centre value against a contiguous run
// of the other channel (backward for lags j > D), updated a vector at a
// time, the cross values and the shifted energies in one pass; a half whose
// shifted energies follow their history (entry_history.h) updates only its
// cross values and the followed entry. The samples of frame k are passed as
// left and right pointing at sample k: the frame reads left[0..2D] and
// right[0..2D].
#pragma once

#include <cstdint>

#include "vannorel/analysis/entry_history.h"
#include "vannorel/analysis/frame_loop_state.h"
#include "vannorel/analysis/kernel_sets.h"
#include "vannorel/kernels/lag_lanes.h"

namespace vannorel {

namespace {

// Runs shorter than a vector go to the narrower lanes. Longer ones end with
// one vector that overlaps the last whole one: the update computes it from
// the entries as they were before the loop and stores it after the loop, so
// that the entries in both get the same values from the same inputs.

template <class Lanes, bool backward>
VANNOREL_FRAME_INLINE typename Lanes::Floats loadRun(const float* run, std::int64_t i) {
    return backward ? Lanes::loadBackward(run - i) : Lanes::load(run + i);
}

// cross[i]   <- (1 - alpha) cross[i]   + (alpha x) y      (ax = alpha x)
// shifted[i] <- (1 - alpha) shifted[i] + y (alpha y)   (when withShifted)
// for the n entries of a run, y = run[i] (forward) or run[-i] (backward).
template <class Lanes, bool backward, bool withShifted>
VANNOREL_FRAME_INLINE void updateCorrelationRun(float* cross, float* shifted, const float* run,
                                                std::int64_t n, float alpha, double keep,
                                                float ax) {
    constexpr int width = Lanes::width;
    if (n <= 0) return;
    if constexpr (width > 1) {
        if (n < width) {
            updateCorrelationRun<typename Lanes::Narrower, backward, withShifted>(
                cross, shifted, run, n, alpha, keep, ax);
            return;
        }
    }
    const auto alphas = Lanes::broadcast(alpha);
    const auto axs = Lanes::broadcast(ax);
    auto crossAt = [&](std::int64_t i, typename Lanes::Floats y) {
        return Lanes::smoothed(keep, Lanes::load(cross + i), Lanes::mul(axs, y));
    };
    auto shiftedAt = [&](std::int64_t i, typename Lanes::Floats y) {
        return Lanes::smoothed(keep, Lanes::load(shifted + i),
                               Lanes::mul(y, Lanes::mul(alphas, y)));
    };
    const std::int64_t last = n - width;
    const auto lastY = loadRun<Lanes, backward>(run, last);
    const auto lastCross = crossAt(last, lastY);
    typename Lanes::Floats lastShifted{};
    if constexpr (withShifted) lastShifted = shiftedAt(last, lastY);
    for (std::int64_t i = 0; i < last; i += width) {
        const auto y = loadRun<Lanes, backward>(run, i);
        Lanes::store(cross + i, crossAt(i, y));
        if constexpr (withShifted) Lanes::store(shifted + i, shiftedAt(i, y));
    }
    Lanes::store(cross + last, lastCross);
    if constexpr (withShifted) Lanes::store(shifted + last, lastShifted);
}

inline void startRunningBank(RunningBank& bank, const CorrelationBank& arrays, float alpha) {
    const std::int64_t D = arrays.D;
    bank.arrays = arrays;
    bank.alpha = alpha;
    bank.keep = 1.0 - static_cast<double>(alpha);
    bank.leftCentreEnergy = arrays.centreEnergy[0];
    bank.rightCentreEnergy = arrays.centreEnergy[D > 0 ? D + 1 : 0];
    bank.peakHint = D;
    bank.boundable = alpha >= 0.0f && alpha <= 1.0f;
    startEntryRun(bank.lowShifted, arrays.shiftedEnergy, D + 1, false);
    startEntryRun(bank.highShifted, arrays.shiftedEnergy + D + 1, D, true);
}

VANNOREL_FRAME_INLINE float centreEnergyAt(const RunningBank& bank, std::int64_t j) {
    return j <= bank.arrays.D ? bank.leftCentreEnergy : bank.rightCentreEnergy;
}

VANNOREL_FRAME_INLINE float shiftedEnergyAt(const RunningBank& bank, std::int64_t j) {
    const std::int64_t D = bank.arrays.D;
    return j <= D ? runValues(bank.lowShifted)[j] : runValues(bank.highShifted)[j - D - 1];
}

inline void finishRunningBank(const RunningBank& bank) {
    const std::int64_t D = bank.arrays.D;
    fillValues(bank.arrays.centreEnergy, D + 1, bank.leftCentreEnergy);
    fillValues(bank.arrays.centreEnergy + D + 1, D, bank.rightCentreEnergy);
    finishEntryRun(bank.lowShifted);
    finishEntryRun(bank.highShifted);
}

inline void copyBank(const CorrelationBank& from, CorrelationBank& to) {
    const std::int64_t K = 2 * from.D + 1;
    for (std::int64_t j = 0; j < K; ++j) {
        to.cross[j] = from.cross[j];
        to.centreEnergy[j] = from.centreEnergy[j];
        to.shiftedEnergy[j] = from.shiftedEnergy[j];
    }
}

// The next value of the entry that a following run of shifted energies follows.
VANNOREL_FRAME_INLINE void pushFollowedShifted(EntryRun& shifted, float alpha, double keep,
                                               float y) {
    pushFollowed(shifted, smoothedEntry(keep, newestInHistory(shifted.history), y * (alpha * y)));
}

// One half of a bank: cross values, and shifted energies unless they follow
// their history, in which case only the followed entry is updated (its
// shifted value is followedSample).
template <class Lanes, bool backward>
VANNOREL_FRAME_INLINE void updateBankHalf(float* cross, EntryRun& shifted, const float* run,
                                          float alpha, double keep, float ax, float followedSample,
                                          std::int64_t k) {
    if (shifted.followsHistory) {
        updateCorrelationRun<typename Lanes::Smoothing, backward, false>(
            cross, nullptr, run, shifted.n, alpha, keep, ax);
        pushFollowedShifted(shifted, alpha, keep, followedSample);
    } else {
        updateCorrelationRun<typename Lanes::Smoothing, backward, true>(cross, shifted.entries, run,
                                                                        shifted.n, alpha, keep, ax);
        recordUpdatedRun(shifted, k);
    }
}

template <class Lanes>
VANNOREL_FRAME_INLINE void updateBank(RunningBank& bank, const float* left, const float* right,
                                      std::int64_t k) {
    const std::int64_t D = bank.arrays.D;
    const float alpha = bank.alpha;
    // Lags -D..0: the left centre sample against the right samples k..k+D.
    const float leftCentre = left[D];
    const float leftScaled = alpha * leftCentre;
    bank.leftCentreEnergy =
        smoothedEntry(bank.keep, bank.leftCentreEnergy, leftCentre * leftScaled);
    updateBankHalf<Lanes, false>(bank.arrays.cross, bank.lowShifted, right, alpha, bank.keep,
                                 leftScaled, right[D], k);
    if (D == 0) return;
    // Lags 1..D: the right centre sample against the left samples k+D-1 down to k.
    const float rightCentre = right[D];
    const float rightScaled = alpha * rightCentre;
    bank.rightCentreEnergy =
        smoothedEntry(bank.keep, bank.rightCentreEnergy, rightCentre * rightScaled);
    updateBankHalf<Lanes, true>(bank.arrays.cross + D + 1, bank.highShifted, left + D - 1, alpha,
                                bank.keep, rightScaled, left[D - 1], k);
}

// Cross values of one half of two banks at once: the same run of samples,
// each bank with its own constant; for banks whose shifted energies follow
// their histories, so that nothing else of the half needs updating.
template <class Lanes, bool backward>
VANNOREL_FRAME_INLINE void updateTwoCrossRuns(float* crossA, float* crossB, const float* run,
                                              std::int64_t n, double keepA, float axA, double keepB,
                                              float axB) {
    constexpr int width = Lanes::width;
    if (n <= 0) return;
    if constexpr (width > 1) {
        if (n < width) {
            updateTwoCrossRuns<typename Lanes::Narrower, backward>(crossA, crossB, run, n, keepA,
                                                                   axA, keepB, axB);
            return;
        }
    }
    using Floats = typename Lanes::Floats;
    const Floats axsA = Lanes::broadcast(axA);
    const Floats axsB = Lanes::broadcast(axB);
    const std::int64_t last = n - width;  // overlapping last vector, as in updateCorrelationRun
    const Floats lastY = loadRun<Lanes, backward>(run, last);
    const Floats lastA =
        Lanes::smoothed(keepA, Lanes::load(crossA + last), Lanes::mul(axsA, lastY));
    const Floats lastB =
        Lanes::smoothed(keepB, Lanes::load(crossB + last), Lanes::mul(axsB, lastY));
    for (std::int64_t i = 0; i < last; i += width) {
        const Floats y = loadRun<Lanes, backward>(run, i);
        Lanes::store(crossA + i,
                     Lanes::smoothed(keepA, Lanes::load(crossA + i), Lanes::mul(axsA, y)));
        Lanes::store(crossB + i,
                     Lanes::smoothed(keepB, Lanes::load(crossB + i), Lanes::mul(axsB, y)));
    }
    Lanes::store(crossA + last, lastA);
    Lanes::store(crossB + last, lastB);
}

VANNOREL_FRAME_INLINE bool followsHistories(const RunningBank& bank) {
    return bank.lowShifted.followsHistory &&
           (bank.arrays.D == 0 || bank.highShifted.followsHistory);
}

// updateBank for two banks whose shifted energies follow their histories
// (so D >= 2, since a run of one entry never follows): the centre energies
// and followed entries of each, then both banks' cross values in one pass
// over each run of samples.
template <class Lanes>
VANNOREL_FRAME_INLINE void updateFollowingBanks(RunningBank& a, RunningBank& b, const float* left,
                                                const float* right) {
    const std::int64_t D = a.arrays.D;
    const float leftCentre = left[D];
    const float rightCentre = right[D];
    const float leftFollowed = left[D - 1];
    auto updateScalars = [&](RunningBank& bank) {
        const float alpha = bank.alpha;
        bank.leftCentreEnergy =
            smoothedEntry(bank.keep, bank.leftCentreEnergy, leftCentre * (alpha * leftCentre));
        bank.rightCentreEnergy =
            smoothedEntry(bank.keep, bank.rightCentreEnergy, rightCentre * (alpha * rightCentre));
        // Shifted energy D smooths R[c] * (alpha R[c]) from the same start as
        // the right centre energy: it is the same value.
        pushFollowed(bank.lowShifted, bank.rightCentreEnergy);
        pushFollowedShifted(bank.highShifted, alpha, bank.keep, leftFollowed);
    };
    updateScalars(a);
    updateScalars(b);
    using Smoothing = typename Lanes::Smoothing;
    updateTwoCrossRuns<Smoothing, false>(a.arrays.cross, b.arrays.cross, right, D + 1, a.keep,
                                         a.alpha * leftCentre, b.keep, b.alpha * leftCentre);
    updateTwoCrossRuns<Smoothing, true>(a.arrays.cross + D + 1, b.arrays.cross + D + 1,
                                        left + D - 1, D, a.keep, a.alpha * rightCentre, b.keep,
                                        b.alpha * rightCentre);
}

}  // namespace

}  // namespace vannorel
