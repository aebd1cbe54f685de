// The peak search of a correlation bank: the first lag with the largest
// normalised correlation, computed exactly only where the bound of
// kernels/lag_formulas.h cannot rule a lag out, with the bank's last peak
// setting the bar. The ITD search, whose value is not used, computes no
// ratio at all when only that lag is left. Large banks skip their far lags
// for a while (far_lags.h).
#pragma once

#include <cmath>
#include <cstdint>

#include "vannorel/analysis/bank_updates.h"
#include "vannorel/analysis/entry_history.h"
#include "vannorel/analysis/frame_loop_state.h"
#include "vannorel/analysis/kernel_sets.h"
#include "vannorel/kernels/candidate_lanes.h"
#include "vannorel/kernels/lag_lanes.h"

namespace vannorel {

namespace {

VANNOREL_FRAME_INLINE void considerLag(float ratio, std::int64_t lag, LagPeak& peak) {
    if (ratio > peak.value) {
        peak.value = ratio;
        peak.lag = lag;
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

// The operands of the bar's ratio, when the search found the bar to be the
// peak and left its value (-1 in the result) for the caller to compute.
struct BarRatio {
    float cross;
    double energy;  // the double energy product plus 1e-20
    bool pending;
};

VANNOREL_FRAME_INLINE void deferBarRatio(const LagBound& bound, BarRatio* barRatio) {
    if (barRatio == nullptr) return;
    barRatio->cross = bound.barCross;
    barRatio->energy = bound.barEnergy;
    barRatio->pending = true;
}

// Same result as findPeak: every lag whose ratio could reach the maximum is
// computed exactly, in ascending order, under the same strict comparison.
// When the bound leaves only the bar lag, that lag is the peak (its ratio is
// positive, so it qualifies): the lag is then known before its ratio, which
// is left to the caller (barRatio), or not computed at all when barRatio is
// null (value -1). The frame loop computes those ratios for a few frames at
// a time, so that no frame waits for its square root and division.
template <class Lanes>
VANNOREL_FRAME_INLINE LagPeak searchPeak(RunningBank& bank, std::int64_t carriedLag,
                                         BarRatio* barRatio) {
    Candidates list;
    LagBound bound;
    LagPeak peak{-1.0f, carriedLag};
    if (!collectBankCandidates<Lanes>(bank, list, bound)) {
        peak = searchEveryLag(bank, carriedLag);
    } else if (list.count == 1) {  // the bar lag
        peak.lag = list.lags[0];
        deferBarRatio(bound, barRatio);
        return peak;
    } else {
        for (int i = 0; i < list.count; ++i)
            considerLag(ratioAt(bank, list.lags[i]), list.lags[i], peak);
    }
    if (peak.value > -1.0f) bank.peakHint = peak.lag;
    return peak;
}

}  // namespace

}  // namespace vannorel
