// The level stage: the level bank's powers for every lag, and the ILD and
// power at the chosen lag.
//
// When a1 has the bits of a bank's constant, the level bank's entries are
// that bank's energies: leftPower[j] is centreEnergy[j] for j <= D and
// shiftedEnergy[j] above, rightPower the other way round. The two formulas
// differ only in the order of a product and of a sum, which can only matter
// for NaN operands; so the level bank reads the bank's energies only while
// no NaN can arise: 0 <= a1 < 1 and every sample so far finite. From the
// first non-finite sample on it keeps its own entries, starting from the
// values it read, which are its own bit for bit.
#pragma once

#include <cstdint>

#include "vannorel/analysis/bank_updates.h"
#include "vannorel/analysis/entry_history.h"
#include "vannorel/analysis/frame_loop_state.h"
#include "vannorel/analysis/kernel_sets.h"
#include "vannorel/kernels/lag_lanes.h"

namespace vannorel {

namespace {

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

inline void startRunningLevel(RunningLevel& level, const LevelBank& arrays, float a1,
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
VANNOREL_FRAME_INLINE void updateLevel(RunningLevel& level, const float* left, const float* right,
                                       std::int64_t k) {
    if (level.source != nullptr) return;
    const std::int64_t D = level.arrays.D;
    level.leftPowerLow = smoothedPower(level.keep, level.leftPowerLow, level.a1, left[D]);
    updateLevelHalf<Lanes, false>(level.rightLow, right, level.a1, level.keep, right[D], k);
    if (D == 0) return;
    updateLevelHalf<Lanes, true>(level.leftHigh, left + D - 1, level.a1, level.keep, left[D - 1],
                                 k);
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

inline void finishLevel(RunningLevel& level) {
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

// The correlation bank whose energies the level bank may read, or nullptr;
// that holds only while every sample so far is finite (see admitSamples).
inline const RunningBank* levelSource(float a1, const RunningBank& ic, const RunningBank& itd) {
    if (!(a1 >= 0.0f && a1 < 1.0f)) return nullptr;
    if (!sameBits(a1, ic.alpha) && !sameBits(a1, itd.alpha)) return nullptr;
    return sameBits(a1, ic.alpha) ? &ic : &itd;
}

// From here on the level bank keeps its own entries: they start as the
// values it has been reading from its source bank.
inline void stopLevelSharing(RunningLevel& level) {
    if (level.source == nullptr) return;
    finishLevel(level);
    startRunningLevel(level, level.arrays, level.a1, nullptr);
}

}  // namespace

}  // namespace vannorel
