// The peak search of a correlation bank: the first lag with the largest
// normalised correlation, computed exactly only where the bound of
// lag_kernels.h cannot rule a lag out, with the bank's last peak setting the
// bar. The ITD search, whose value is not used, computes no ratio at all
// when only that lag is left.
#pragma once

#include <cstdint>

#include "bank_updates.h"
#include "entry_history.h"
#include "frame_loop_state.h"
#include "lag_kernels.h"
#include "lag_lanes.h"

namespace {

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

VANNOREL_FRAME_INLINE float ratioAt(const RunningBank& bank, std::int64_t j) {
    return exactRatio(bank.arrays.cross[j], shiftedEnergyAt(bank, j), centreEnergyAt(bank, j));
}

// findPeak over every lag.
LagPeak searchEveryLag(const RunningBank& bank, std::int64_t carriedLag) {
    LagPeak peak{-1.0f, carriedLag};
    for (std::int64_t j = 0; j <= 2 * bank.arrays.D; ++j) considerLag(ratioAt(bank, j), j, peak);
    return peak;
}

// Number of set bits of eight lanes' mask.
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

// Number of set bits of a lane mask (at most 16 lanes).
VANNOREL_FRAME_INLINE unsigned lanesSet(unsigned mask) {
    return laneCount[mask & 0xffu] + laneCount[(mask >> 8) & 0xffu];
}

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
        count += lanesSet(candidateLanes<Lanes>(cross, shifted, centres, bound, i));
    }
    if (i < n) {
        const std::int64_t last = n - width;
        const unsigned seen = allLanes(static_cast<int>(i - last));
        count += lanesSet(candidateLanes<Lanes>(cross, shifted, centres, bound, last) & ~seen);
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

}  // namespace
