// The frame loop, written once over a lane type (lag_lanes.h) and compiled
// by each kernel file for its own instruction set.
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
//   EntryHistory); from then on only that entry is updated.
// - When a2 has the bits of a, the ITD bank is the IC bank, and its search,
//   carrying the IC search's lag, returns the IC search's result.
// - When a1 has the bits of a bank's constant, the level bank's entries are
//   that bank's energies: leftPower[j] is centreEnergy[j] for j <= D and
//   shiftedEnergy[j] above, rightPower the other way round. The two formulas
//   differ only in the order of a product and of a sum, which can only matter
//   for NaN operands; so this is used only when no NaN can arise: a finite
//   signal and 0 <= a1 < 1.
// - The peak search computes the exact ratio only where the bound of
//   lag_kernels.h cannot rule a lag out, with the bank's last peak setting
//   the bar; the ITD search, whose value is not used, computes none when
//   only that lag is left.
//
// No standard-library templates here: the AVX2 kernel file compiles this for
// AVX2, and must not hand such code to the rest of the program.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>

#include "cue_analysis.h"
#include "lag_kernels.h"
#include "lag_lanes.h"

// The helpers of the per-frame path are small and called once or twice per
// frame; left to itself the compiler calls some of them, which costs more
// than their work.
#if defined(__GNUC__)
#define VANNOREL_FRAME_INLINE inline __attribute__((always_inline))
#else
#define VANNOREL_FRAME_INLINE inline
#endif

namespace {

void fillValues(float* values, std::int64_t count, float value) {
    for (std::int64_t i = 0; i < count; ++i) values[i] = value;
}

bool sameBits(float x, float y) { return std::memcmp(&x, &y, sizeof(float)) == 0; }

bool allFinite(const float* values, std::int64_t count) {
    bool finite = true;
    for (std::int64_t i = 0; i < count; ++i) finite &= std::isfinite(values[i]);
    return finite;
}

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

// power[i] <- (a1 y) y + (1 - a1) power[i] for the n entries of a run.
template <class Lanes, bool backward>
VANNOREL_FRAME_INLINE void updatePowerRun(float* power, const float* run, std::int64_t n, float a1,
                                          double keep) {
    constexpr int width = Lanes::width;
    if (n <= 0) return;
    if constexpr (width > 1) {
        if (n < width) {
            updatePowerRun<typename Lanes::Narrower, backward>(power, run, n, a1, keep);
            return;
        }
    }
    const auto a1s = Lanes::broadcast(a1);
    auto powerAt = [&](std::int64_t i) {
        const auto y = loadRun<Lanes, backward>(run, i);
        return Lanes::freshPlusKept(keep, Lanes::load(power + i),
                                    Lanes::mul(Lanes::mul(a1s, y), y));
    };
    const std::int64_t last = n - width;
    const auto lastPower = powerAt(last);
    for (std::int64_t i = 0; i < last; i += width) Lanes::store(power + i, powerAt(i));
    Lanes::store(power + last, lastPower);
}

constexpr unsigned allLanes(int width) { return (1u << width) - 1u; }

// Bit m set when lag i + m is a candidate: the bound does not exclude it.
template <class Lanes>
VANNOREL_FRAME_INLINE unsigned candidateLanes(const float* cross, const float* shifted,
                                              typename Lanes::Floats centres, const LagBound& bound,
                                              std::int64_t i) {
    return ~Lanes::excluded(bound, Lanes::load(cross + i), Lanes::load(shifted + i), centres) &
           allLanes(Lanes::width);
}

template <class Lanes>
std::int64_t nextCandidateWithLanes(const float* cross, const float* shifted, float centre,
                                    std::int64_t from, std::int64_t n, const LagBound& bound) {
    const auto centres = Lanes::broadcast(centre);
    std::int64_t i = from;
    for (; i + Lanes::width <= n; i += Lanes::width) {
        const unsigned kept = candidateLanes<Lanes>(cross, shifted, centres, bound, i);
        if (kept != 0) return i + __builtin_ctz(kept);
    }
    if constexpr (Lanes::width > 1) {
        return nextCandidateWithLanes<typename Lanes::Narrower>(cross, shifted, centre, i, n,
                                                                bound);
    }
    return n;
}

VANNOREL_FRAME_INLINE void considerLag(float ratio, std::int64_t lag, LagPeak& peak) {
    if (ratio > peak.value) {
        peak.value = ratio;
        peak.lag = lag;
    }
}

// The lags that the bound leaves, in ascending order.
constexpr int maxCandidates = 32;
struct Candidates {
    std::int64_t lags[maxCandidates];
    int count;
    bool overflowed;  // more than maxCandidates: search every lag instead
};

VANNOREL_FRAME_INLINE void addCandidates(std::int64_t first, unsigned kept, Candidates& list) {
    for (; kept != 0; kept &= kept - 1) {
        if (list.count == maxCandidates) {
            list.overflowed = true;
            return;
        }
        list.lags[list.count++] = first + __builtin_ctz(kept);
    }
}

// Collects the candidates among the n lags first..first+n-1, which share one
// centre energy. The last vector overlaps the last whole one; its lanes
// already seen are dropped.
template <class Lanes>
VANNOREL_FRAME_INLINE void collectCandidates(const float* cross, const float* shifted, float centre,
                                             std::int64_t first, std::int64_t n,
                                             const LagBound& bound, Candidates& list) {
    constexpr int width = Lanes::width;
    if (n <= 0) return;
    if constexpr (width > 1) {
        if (n < width) {
            collectCandidates<typename Lanes::Narrower>(cross, shifted, centre, first, n, bound,
                                                        list);
            return;
        }
    }
    const auto centres = Lanes::broadcast(centre);
    std::int64_t i = 0;
    for (; i + width <= n && !list.overflowed; i += width) {
        addCandidates(first + i, candidateLanes<Lanes>(cross, shifted, centres, bound, i), list);
    }
    if (i < n && !list.overflowed) {
        const std::int64_t last = n - width;
        const unsigned seen = allLanes(static_cast<int>(i - last));
        addCandidates(first + last,
                      candidateLanes<Lanes>(cross, shifted, centres, bound, last) & ~seen, list);
    }
}

// The recent values of one bank entry, kept contiguous so that they read as
// a run of lag entries: newest last (rising) or newest first (falling).
//
// Why a run can follow the history of one of its entries: in the run of
// shifted energies for lags j <= D, entry j at frame k and entry j + 1 at
// frame k - 1 fold in the same samples R[k+j], R[k+j-1], ... and differ
// only by how far back they started. Their difference shrinks by (1 - alpha)
// a frame, and once the two are equal to the bit they stay equal for ever:
// both take the same rounded steps from the same value. So once every entry
// of the run equals the history of entry D, shiftedEnergy[j] at frame k is
// shiftedEnergy[D] at frame k - (D - j), and only entry D needs updating. The
// same holds for lags j > D with entry D + 1 (the run then reads the history
// newest first), and for both runs of the level bank.
constexpr std::int64_t historyCapacity = 4096;
constexpr std::int64_t historyCheckInterval = 64;  // frames between equality checks

struct EntryHistory {
    float values[historyCapacity];
    std::int64_t length;  // the run it stands for: run[0 .. length)
    float* run;           // within values
    float* newest;        // run + length - 1 (rising) or run (falling)
    std::int64_t pushes;
    bool newestFirst;
};

void startHistory(EntryHistory& history, std::int64_t length, bool newestFirst) {
    history.length = length;
    history.run = history.values + (newestFirst ? historyCapacity : 0);
    history.newest = newestFirst ? history.run : history.run + length - 1;
    history.pushes = 0;
    history.newestFirst = newestFirst;
}

VANNOREL_FRAME_INLINE const float* historyRun(const EntryHistory& history) { return history.run; }

VANNOREL_FRAME_INLINE float newestInHistory(const EntryHistory& history) { return *history.newest; }

// Moves the newest length - 1 values to the other end of the buffer and
// makes room for the next value there.
void relocateHistory(EntryHistory& history) {
    const std::int64_t length = history.length;
    float* values = history.values;
    if (history.newestFirst) {
        float* to = values + historyCapacity - (length - 1);
        for (std::int64_t i = length - 2; i >= 0; --i) to[i] = history.run[i];
        history.run = to - 1;
        history.newest = to - 1;
    } else {
        for (std::int64_t i = 0; i + 1 < length; ++i) values[i] = history.run[1 + i];
        history.run = values;
        history.newest = values + length - 1;
    }
}

// Appends the value of the next frame; the oldest one drops out of the run.
VANNOREL_FRAME_INLINE void pushHistory(EntryHistory& history, float value) {
    if (history.newestFirst) {
        if (history.run == history.values) {
            relocateHistory(history);
        } else {
            --history.run;
            --history.newest;
        }
    } else {
        if (history.newest + 1 == history.values + historyCapacity) {
            relocateHistory(history);
        } else {
            ++history.run;
            ++history.newest;
        }
    }
    *history.newest = value;
}

// A run of entries (shifted energies of one half of a correlation bank, or
// powers of one half of the level bank) that follows the history of its
// newest-updated entry once all its entries equal that history.
struct EntryRun {
    float* entries;       // the run in the bank array
    const float* values;  // where the run's values are read: entries, or the history
    std::int64_t n;
    bool followsHistory;   // entries are read from the history, not updated
    EntryHistory history;  // of entries[n - 1] (rising) or entries[0] (falling)
};

void startEntryRun(EntryRun& run, float* entries, std::int64_t n, bool newestFirst) {
    run.entries = entries;
    run.values = entries;
    run.n = n;
    run.followsHistory = false;
    startHistory(run.history, n, newestFirst);
}

VANNOREL_FRAME_INLINE const float* runValues(const EntryRun& run) { return run.values; }

// The next value of the followed entry of a run that follows its history.
VANNOREL_FRAME_INLINE void pushFollowed(EntryRun& run, float value) {
    pushHistory(run.history, value);
    run.values = historyRun(run.history);
}

VANNOREL_FRAME_INLINE float followedEntry(const EntryRun& run) {
    if (run.followsHistory) return newestInHistory(run.history);
    return run.entries[run.history.newestFirst ? 0 : run.n - 1];
}

// After frame k has updated the run's entries in the bank array: records the
// followed entry, and now and then checks whether the run can follow it.
VANNOREL_FRAME_INLINE void recordUpdatedRun(EntryRun& run, std::int64_t k) {
    if (run.n < 2 || 2 * run.n > historyCapacity) return;  // never follows
    pushHistory(run.history, followedEntry(run));
    ++run.history.pushes;
    if (k % historyCheckInterval != 0 || run.history.pushes < run.n) return;
    run.followsHistory = std::memcmp(run.entries, historyRun(run.history),
                                     sizeof(float) * static_cast<std::size_t>(run.n)) == 0;
    if (run.followsHistory) run.values = historyRun(run.history);
}

void finishEntryRun(const EntryRun& run) {
    if (!run.followsHistory) return;
    const float* values = historyRun(run.history);
    for (std::int64_t i = 0; i < run.n; ++i) run.entries[i] = values[i];
}

// A correlation bank while the frames run.
struct RunningBank {
    CorrelationBank arrays;  // centreEnergy is written back only at the end
    float alpha;
    double keep;              // 1 - alpha
    float leftCentreEnergy;   // centreEnergy[0..D]
    float rightCentreEnergy;  // centreEnergy[D+1..2D] (unused when D = 0)
    std::int64_t peakHint;    // where the last peak was; a hint only
    bool boundable;           // 0 <= alpha <= 1: the search may use the bound
    EntryRun lowShifted;      // shiftedEnergy[0..D], following entry D
    EntryRun highShifted;     // shiftedEnergy[D+1..2D], following entry D+1
};

void startRunningBank(RunningBank& bank, const CorrelationBank& arrays, float alpha) {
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

void finishRunningBank(const RunningBank& bank) {
    const std::int64_t D = bank.arrays.D;
    fillValues(bank.arrays.centreEnergy, D + 1, bank.leftCentreEnergy);
    fillValues(bank.arrays.centreEnergy + D + 1, D, bank.rightCentreEnergy);
    finishEntryRun(bank.lowShifted);
    finishEntryRun(bank.highShifted);
}

void copyBank(const CorrelationBank& from, CorrelationBank& to) {
    const std::int64_t K = 2 * from.D + 1;
    for (std::int64_t j = 0; j < K; ++j) {
        to.cross[j] = from.cross[j];
        to.centreEnergy[j] = from.centreEnergy[j];
        to.shiftedEnergy[j] = from.shiftedEnergy[j];
    }
}

// One half of a bank: cross values, and shifted energies unless they follow
// their history, in which case only the followed entry is updated (its
// shifted value is followedSample).
// The next value of the entry that a following run of shifted energies follows.
VANNOREL_FRAME_INLINE void pushFollowedShifted(EntryRun& shifted, float alpha, double keep,
                                               float y) {
    pushFollowed(shifted, smoothedEntry(keep, newestInHistory(shifted.history), y * (alpha * y)));
}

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
VANNOREL_FRAME_INLINE void updateBank(RunningBank& bank, const StereoSignal& signal,
                                      std::int64_t k) {
    const std::int64_t D = bank.arrays.D;
    const float alpha = bank.alpha;
    // Lags -D..0: the left centre sample against the right samples k..k+D.
    const float leftCentre = signal.left[k + D];
    const float leftScaled = alpha * leftCentre;
    bank.leftCentreEnergy =
        smoothedEntry(bank.keep, bank.leftCentreEnergy, leftCentre * leftScaled);
    updateBankHalf<Lanes, false>(bank.arrays.cross, bank.lowShifted, signal.right + k, alpha,
                                 bank.keep, leftScaled, signal.right[k + D], k);
    if (D == 0) return;
    // Lags 1..D: the right centre sample against the left samples k+D-1 down to k.
    const float rightCentre = signal.right[k + D];
    const float rightScaled = alpha * rightCentre;
    bank.rightCentreEnergy =
        smoothedEntry(bank.keep, bank.rightCentreEnergy, rightCentre * rightScaled);
    updateBankHalf<Lanes, true>(bank.arrays.cross + D + 1, bank.highShifted,
                                signal.left + k + D - 1, alpha, bank.keep, rightScaled,
                                signal.left[k + D - 1], k);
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
VANNOREL_FRAME_INLINE void updateFollowingBanks(RunningBank& a, RunningBank& b,
                                                const StereoSignal& signal, std::int64_t k) {
    const std::int64_t D = a.arrays.D;
    const float leftCentre = signal.left[k + D];
    const float rightCentre = signal.right[k + D];
    const float leftFollowed = signal.left[k + D - 1];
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
    updateTwoCrossRuns<Smoothing, false>(a.arrays.cross, b.arrays.cross, signal.right + k, D + 1,
                                         a.keep, a.alpha * leftCentre, b.keep,
                                         b.alpha * leftCentre);
    updateTwoCrossRuns<Smoothing, true>(a.arrays.cross + D + 1, b.arrays.cross + D + 1,
                                        signal.left + k + D - 1, D, a.keep, a.alpha * rightCentre,
                                        b.keep, b.alpha * rightCentre);
}

VANNOREL_FRAME_INLINE float ratioAt(const RunningBank& bank, std::int64_t j) {
    return exactRatio(bank.arrays.cross[j], shiftedEnergyAt(bank, j), centreEnergyAt(bank, j));
}

// findPeak over every lag.
LagPeak searchEveryLag(const RunningBank& bank, std::int64_t carriedLag) {
    LagPeak peak{-1.0f, carriedLag};
    for (std::int64_t j = 0; j <= 2 * bank.arrays.D; ++j) considerLag(ratioAt(bank, j), j, peak);
    return peak;
}

// Number of set bits of a lane mask (at most 8 lanes).
constexpr unsigned char laneCount[256] = {
#define VANNOREL_COUNT2(n) n, n + 1, n + 1, n + 2
#define VANNOREL_COUNT4(n) \
    VANNOREL_COUNT2(n), VANNOREL_COUNT2(n + 1), VANNOREL_COUNT2(n + 1), VANNOREL_COUNT2(n + 2)
#define VANNOREL_COUNT6(n) \
    VANNOREL_COUNT4(n), VANNOREL_COUNT4(n + 1), VANNOREL_COUNT4(n + 1), VANNOREL_COUNT4(n + 2)
    VANNOREL_COUNT6(0), VANNOREL_COUNT6(1), VANNOREL_COUNT6(1), VANNOREL_COUNT6(2)
#undef VANNOREL_COUNT6
#undef VANNOREL_COUNT4
#undef VANNOREL_COUNT2
};

// How many lags of first..first+n-1 the bound leaves. No list and no branch
// per vector: in the common case the bar lag (never excluded) is the only
// one, and this is all the search costs.
template <class Lanes>
VANNOREL_FRAME_INLINE unsigned countCandidates(const float* cross, const float* shifted,
                                               float centre, std::int64_t n,
                                               const LagBound& bound) {
    constexpr int width = Lanes::width;
    if (n <= 0) return 0;
    if constexpr (width > 1) {
        if (n < width) {
            return countCandidates<typename Lanes::Narrower>(cross, shifted, centre, n, bound);
        }
    }
    const auto centres = Lanes::broadcast(centre);
    unsigned count = 0;
    std::int64_t i = 0;
    for (; i + width <= n; i += width) {
        count += laneCount[candidateLanes<Lanes>(cross, shifted, centres, bound, i)];
    }
    if (i < n) {
        const std::int64_t last = n - width;
        const unsigned seen = allLanes(static_cast<int>(i - last));
        count += laneCount[candidateLanes<Lanes>(cross, shifted, centres, bound, last) & ~seen];
    }
    return count;
}

// The lags that can still be the first maximum, with the bar set by the
// bank's last peak; false when the bound cannot be made or leaves too many.
template <class Lanes>
VANNOREL_FRAME_INLINE bool collectBankCandidates(const RunningBank& bank, Candidates& list,
                                                 LagBound& bound) {
    const std::int64_t D = bank.arrays.D;
    const std::int64_t bar = bank.peakHint;
    if (!bank.boundable || !makeBarBound(bank.arrays.cross[bar], shiftedEnergyAt(bank, bar),
                                         centreEnergyAt(bank, bar), bar, bound)) {
        return false;
    }
    list.count = 0;
    list.overflowed = false;
    const float* cross = bank.arrays.cross;
    if (countCandidates<Lanes>(cross, runValues(bank.lowShifted), bank.leftCentreEnergy, D + 1,
                               bound) +
            countCandidates<Lanes>(cross + D + 1, runValues(bank.highShifted),
                                   bank.rightCentreEnergy, D, bound) ==
        1) {
        list.lags[list.count++] = bar;
        return true;
    }
    collectCandidates<Lanes>(cross, runValues(bank.lowShifted), bank.leftCentreEnergy, 0, D + 1,
                             bound, list);
    collectCandidates<Lanes>(cross + D + 1, runValues(bank.highShifted), bank.rightCentreEnergy,
                             D + 1, D, bound, list);
    return !list.overflowed;
}

// Same result as findPeak: every lag whose ratio could reach the maximum is
// computed exactly, in ascending order, under the same strict comparison.
// When the bound leaves only the bar lag, that lag is the peak (its ratio is
// positive, so it qualifies): the lag is then known before its ratio, which
// keeps the next frame from waiting for the division, and with lagOnly the
// ratio is not computed at all (value stays -1).
template <class Lanes>
VANNOREL_FRAME_INLINE LagPeak searchPeak(RunningBank& bank, std::int64_t carriedLag, bool lagOnly) {
    Candidates list;
    LagBound bound;
    LagPeak peak{-1.0f, carriedLag};
    if (!collectBankCandidates<Lanes>(bank, list, bound)) {
        peak = searchEveryLag(bank, carriedLag);
    } else if (list.count == 1) {  // the bar lag
        peak.lag = list.lags[0];
        if (!lagOnly) peak.value = ratioOfEnergy(bound.barCross, bound.barEnergy);
        return peak;
    } else {
        for (int i = 0; i < list.count; ++i)
            considerLag(ratioAt(bank, list.lags[i]), list.lags[i], peak);
    }
    if (peak.value > -1.0f) bank.peakHint = peak.lag;
    return peak;
}

// The level bank while the frames run: either its own entries, or read from
// a correlation bank with the same smoothing constant.
struct RunningLevel {
    LevelBank arrays;  // leftPower[0..D], rightPower[D+1..2D] written at the end
    float a1;
    double keep;                // 1 - a1
    float leftPowerLow;         // leftPower[0..D]
    EntryRun rightLow;          // rightPower[0..D], following entry D (= rightPower[D..2D])
    EntryRun leftHigh;          // leftPower[D+1..2D], following entry D+1
    const RunningBank* source;  // the bank that holds these powers, or nullptr
};

void startRunningLevel(RunningLevel& level, const LevelBank& arrays, float a1,
                       const RunningBank* source) {
    const std::int64_t D = arrays.D;
    level.arrays = arrays;
    level.a1 = a1;
    level.keep = 1.0 - static_cast<double>(a1);
    level.leftPowerLow = arrays.leftPower[0];
    startEntryRun(level.rightLow, arrays.rightPower, D + 1, false);
    startEntryRun(level.leftHigh, arrays.leftPower + D + 1, D, true);
    level.source = source;
}

template <class Lanes, bool backward>
VANNOREL_FRAME_INLINE void updateLevelHalf(EntryRun& powers, const float* run, float a1,
                                           double keep, float followedSample, std::int64_t k) {
    if (powers.followsHistory) {
        pushFollowed(powers,
                     smoothedPower(keep, newestInHistory(powers.history), a1, followedSample));
    } else {
        updatePowerRun<typename Lanes::Smoothing, backward>(powers.entries, run, powers.n, a1,
                                                            keep);
        recordUpdatedRun(powers, k);
    }
}

template <class Lanes>
VANNOREL_FRAME_INLINE void updateLevel(RunningLevel& level, const StereoSignal& signal,
                                       std::int64_t k) {
    if (level.source != nullptr) return;
    const std::int64_t D = level.arrays.D;
    level.leftPowerLow =
        smoothedPower(level.keep, level.leftPowerLow, level.a1, signal.left[k + D]);
    updateLevelHalf<Lanes, false>(level.rightLow, signal.right + k, level.a1, level.keep,
                                  signal.right[k + D], k);
    if (D == 0) return;
    updateLevelHalf<Lanes, true>(level.leftHigh, signal.left + k + D - 1, level.a1, level.keep,
                                 signal.left[k + D - 1], k);
}

VANNOREL_FRAME_INLINE void levelPowersAt(const RunningLevel& level, std::int64_t j, float& left,
                                         float& right) {
    const std::int64_t D = level.arrays.D;
    if (level.source != nullptr) {
        const float centre = centreEnergyAt(*level.source, j);
        const float shifted = shiftedEnergyAt(*level.source, j);
        left = j <= D ? centre : shifted;
        right = j <= D ? shifted : centre;
        return;
    }
    left = j <= D ? level.leftPowerLow : runValues(level.leftHigh)[j - D - 1];
    right = j <= D ? runValues(level.rightLow)[j] : followedEntry(level.rightLow);
}

void finishLevel(RunningLevel& level) {
    const std::int64_t D = level.arrays.D;
    if (level.source != nullptr) {
        for (std::int64_t j = 0; j <= 2 * D; ++j) {
            levelPowersAt(level, j, level.arrays.leftPower[j], level.arrays.rightPower[j]);
        }
        return;
    }
    finishEntryRun(level.rightLow);
    finishEntryRun(level.leftHigh);
    fillValues(level.arrays.leftPower, D + 1, level.leftPowerLow);
    fillValues(level.arrays.rightPower + D + 1, D, level.arrays.rightPower[D]);
}

// The correlation bank whose energies the level bank may read, or nullptr.
const RunningBank* levelSource(float a1, const RunningBank& ic, const RunningBank& itd,
                               const StereoSignal& signal) {
    if (!(a1 >= 0.0f && a1 < 1.0f)) return nullptr;
    if (!sameBits(a1, ic.alpha) && !sameBits(a1, itd.alpha)) return nullptr;
    if (!allFinite(signal.left, signal.N) || !allFinite(signal.right, signal.N)) return nullptr;
    return sameBits(a1, ic.alpha) ? &ic : &itd;
}

// Working state of the frame loop. It holds the entry histories, so it is
// large (some hundred KiB); it lives on the stack of one call.
struct FrameLoopState {
    RunningBank ic;
    RunningBank itd;
    RunningLevel level;
};

template <class Lanes>
void runFramesWithLanes(const CueParams& params, const StereoSignal& signal, CueFrameState& state,
                        CueSeries& series) {
    const std::int64_t D = state.icBank.D;
    FrameLoopState loop;
    RunningBank& ic = loop.ic;
    RunningBank& itd = loop.itd;
    RunningLevel& level = loop.level;
    startRunningBank(ic, state.icBank, params.a);
    startRunningBank(itd, state.itdBank, params.a2);
    const bool itdIsIc = sameBits(params.a, params.a2);
    startRunningLevel(level, state.levelBank, params.a1,
                      levelSource(params.a1, ic, itdIsIc ? ic : itd, signal));

    // itd depends on the chosen lag alone; it is converted again only when
    // the lag changes.
    std::int64_t itdLag = -1;
    float itdValue = 0.0f;
    for (std::int64_t k = 0; k < series.M; ++k) {
        // All updates first, then the searches: the searches wait for
        // divisions, and this way those of both banks overlap.
        if (!itdIsIc && followsHistories(ic) && followsHistories(itd)) {
            updateFollowingBanks<Lanes>(ic, itd, signal, k);
        } else {
            updateBank<Lanes>(ic, signal, k);
            if (!itdIsIc) updateBank<Lanes>(itd, signal, k);
        }
        updateLevel<Lanes>(level, signal, k);

        const LagPeak icPeak = searchPeak<Lanes>(ic, state.chosenLag, false);
        series.ic[k] = icPeak.value;
        state.chosenLag = icPeak.lag;
        if (!itdIsIc) state.chosenLag = searchPeak<Lanes>(itd, state.chosenLag, true).lag;
        if (state.chosenLag != itdLag) {
            itdLag = state.chosenLag;
            itdValue = lagToItd(itdLag, D, params.fs);
        }
        series.itd[k] = itdValue;

        float left = 0.0f;
        float right = 0.0f;
        levelPowersAt(level, state.chosenLag, left, right);
        series.ild[k] = clippedLevelDifference(left, right, params.maxild);
        series.power[k] = left + right;
    }

    // The level bank may read the IC bank, so it goes first.
    finishLevel(level);
    finishRunningBank(ic);
    if (itdIsIc) {
        copyBank(state.icBank, state.itdBank);
    } else {
        finishRunningBank(itd);
    }
}

}  // namespace
