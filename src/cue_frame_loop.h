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
//   of the other channel (backward for j > D), updated a vector at a time.
// - When a2 has the bits of a, the ITD bank is the IC bank, and its search,
//   carrying the IC search's lag, returns the IC search's result.
// - When a1 has the bits of a bank's constant, the level bank's entries are
//   that bank's energies: leftPower[j] is centreEnergy[j] for j <= D and
//   shiftedEnergy[j] above, rightPower the other way round. The two formulas
//   differ only in the order of a product and of a sum, which can only matter
//   for NaN operands; so this is used only when no NaN can arise: a finite
//   signal and 0 <= a1 < 1.
// - The peak search computes the exact ratio only where the bound of
//   lag_kernels.h cannot rule a lag out, with the ratio at the bank's last
//   peak as the threshold.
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
typename Lanes::Floats loadRun(const float* run, std::int64_t i) {
    return backward ? Lanes::loadBackward(run - i) : Lanes::load(run + i);
}

// cross[i]   <- (1 - alpha) cross[i]   + (alpha x) y      (ax = alpha x)
// shifted[i] <- (1 - alpha) shifted[i] + y (alpha y)
// for the n entries of a run, y = run[i] (forward) or run[-i] (backward).
template <class Lanes, bool backward>
void updateCorrelationRun(float* cross, float* shifted, const float* run, std::int64_t n,
                          float alpha, double keep, float ax) {
    constexpr int width = Lanes::width;
    if (n <= 0) return;
    if constexpr (width > 1) {
        if (n < width) {
            updateCorrelationRun<typename Lanes::Narrower, backward>(cross, shifted, run, n, alpha,
                                                                     keep, ax);
            return;
        }
    }
    const auto alphas = Lanes::broadcast(alpha);
    const auto axs = Lanes::broadcast(ax);
    auto crossAt = [&](std::int64_t i, typename Lanes::Floats y) {
        return Lanes::smoothed(keep, Lanes::load(cross + i), Lanes::mul(axs, y));
    };
    auto shiftedAt = [&](std::int64_t i, typename Lanes::Floats y) {
        return Lanes::smoothed(keep, Lanes::load(shifted + i), Lanes::mul(y, Lanes::mul(alphas, y)));
    };
    const std::int64_t last = n - width;
    const auto lastY = loadRun<Lanes, backward>(run, last);
    const auto lastCross = crossAt(last, lastY);
    const auto lastShifted = shiftedAt(last, lastY);
    for (std::int64_t i = 0; i < last; i += width) {
        const auto y = loadRun<Lanes, backward>(run, i);
        Lanes::store(cross + i, crossAt(i, y));
        Lanes::store(shifted + i, shiftedAt(i, y));
    }
    Lanes::store(cross + last, lastCross);
    Lanes::store(shifted + last, lastShifted);
}

// power[i] <- (a1 y) y + (1 - a1) power[i] for the n entries of a run.
template <class Lanes, bool backward>
void updatePowerRun(float* power, const float* run, std::int64_t n, float a1, double keep) {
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
        return Lanes::freshPlusKept(keep, Lanes::load(power + i), Lanes::mul(Lanes::mul(a1s, y), y));
    };
    const std::int64_t last = n - width;
    const auto lastPower = powerAt(last);
    for (std::int64_t i = 0; i < last; i += width) Lanes::store(power + i, powerAt(i));
    Lanes::store(power + last, lastPower);
}

constexpr unsigned allLanes(int width) { return (1u << width) - 1u; }

// Bit m set when lag i + m is a candidate: the bound does not exclude it.
template <class Lanes>
unsigned candidateLanes(const float* cross, const float* shifted, typename Lanes::Floats centres,
                        const LagBound& bound, std::int64_t i) {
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
        return nextCandidateWithLanes<typename Lanes::Narrower>(cross, shifted, centre, i, n, bound);
    }
    return n;
}

void considerLag(float ratio, std::int64_t lag, LagPeak& peak) {
    if (ratio > peak.value) {
        peak.value = ratio;
        peak.lag = lag;
    }
}

void considerCandidates(const float* cross, const float* shifted, float centre, std::int64_t first,
                        std::int64_t i, unsigned kept, const LagBound& bound, LagPeak& peak) {
    for (; kept != 0; kept &= kept - 1) {
        const std::int64_t at = i + __builtin_ctz(kept);
        const float ratio = first + at == bound.thresholdLag
                                ? bound.threshold
                                : exactRatio(cross[at], shifted[at], centre);
        considerLag(ratio, first + at, peak);
    }
}

// The peak search over the n lags first..first+n-1, which share one centre
// energy: the exact ratio of every lag that the bound leaves, in ascending
// order; peak carries the best so far. The last vector overlaps the last
// whole one; its lanes already seen are dropped.
template <class Lanes>
void searchRun(const float* cross, const float* shifted, float centre, std::int64_t first,
               std::int64_t n, const LagBound& bound, LagPeak& peak) {
    constexpr int width = Lanes::width;
    if (n <= 0) return;
    if constexpr (width > 1) {
        if (n < width) {
            searchRun<typename Lanes::Narrower>(cross, shifted, centre, first, n, bound, peak);
            return;
        }
    }
    const auto centres = Lanes::broadcast(centre);
    std::int64_t i = 0;
    for (; i + width <= n; i += width) {
        considerCandidates(cross, shifted, centre, first, i,
                           candidateLanes<Lanes>(cross, shifted, centres, bound, i), bound, peak);
    }
    if (i < n) {
        const std::int64_t last = n - width;
        const unsigned seen = allLanes(static_cast<int>(i - last));
        considerCandidates(cross, shifted, centre, first, last,
                           candidateLanes<Lanes>(cross, shifted, centres, bound, last) & ~seen,
                           bound, peak);
    }
}

// A correlation bank while the frames run.
struct RunningBank {
    CorrelationBank arrays;    // centreEnergy is written back only at the end
    float alpha;
    double keep;               // 1 - alpha
    float leftCentreEnergy;    // centreEnergy[0..D]
    float rightCentreEnergy;   // centreEnergy[D+1..2D] (unused when D = 0)
    std::int64_t peakHint;     // where the last peak was; a hint only
};

RunningBank startRunningBank(const CorrelationBank& bank, float alpha) {
    const std::int64_t D = bank.D;
    return RunningBank{bank,
                       alpha,
                       1.0 - static_cast<double>(alpha),
                       bank.centreEnergy[0],
                       bank.centreEnergy[D > 0 ? D + 1 : 0],
                       D};
}

float centreEnergyAt(const RunningBank& bank, std::int64_t j) {
    return j <= bank.arrays.D ? bank.leftCentreEnergy : bank.rightCentreEnergy;
}

void finishRunningBank(const RunningBank& bank) {
    const std::int64_t D = bank.arrays.D;
    fillValues(bank.arrays.centreEnergy, D + 1, bank.leftCentreEnergy);
    fillValues(bank.arrays.centreEnergy + D + 1, D, bank.rightCentreEnergy);
}

void copyBank(const CorrelationBank& from, CorrelationBank& to) {
    const std::int64_t K = 2 * from.D + 1;
    for (std::int64_t j = 0; j < K; ++j) {
        to.cross[j] = from.cross[j];
        to.centreEnergy[j] = from.centreEnergy[j];
        to.shiftedEnergy[j] = from.shiftedEnergy[j];
    }
}

template <class Lanes>
void updateBank(RunningBank& bank, const StereoSignal& signal, std::int64_t k) {
    const std::int64_t D = bank.arrays.D;
    const float alpha = bank.alpha;
    // Lags -D..0: the left centre sample against the right samples k..k+D.
    const float leftCentre = signal.left[k + D];
    const float leftScaled = alpha * leftCentre;
    bank.leftCentreEnergy = smoothedEntry(bank.keep, bank.leftCentreEnergy, leftCentre * leftScaled);
    updateCorrelationRun<Lanes, false>(bank.arrays.cross, bank.arrays.shiftedEnergy,
                                       signal.right + k, D + 1, alpha, bank.keep, leftScaled);
    if (D == 0) return;
    // Lags 1..D: the right centre sample against the left samples k+D-1 down to k.
    const float rightCentre = signal.right[k + D];
    const float rightScaled = alpha * rightCentre;
    bank.rightCentreEnergy =
        smoothedEntry(bank.keep, bank.rightCentreEnergy, rightCentre * rightScaled);
    updateCorrelationRun<Lanes, true>(bank.arrays.cross + D + 1, bank.arrays.shiftedEnergy + D + 1,
                                      signal.left + k + D - 1, D, alpha, bank.keep, rightScaled);
}

float ratioAt(const RunningBank& bank, std::int64_t j) {
    return exactRatio(bank.arrays.cross[j], bank.arrays.shiftedEnergy[j], centreEnergyAt(bank, j));
}

// Same result as findPeak: every lag whose ratio could reach the maximum is
// computed exactly, in ascending order, under the same strict comparison.
template <class Lanes>
LagPeak searchPeak(RunningBank& bank, std::int64_t carriedLag) {
    const std::int64_t D = bank.arrays.D;
    const float* cross = bank.arrays.cross;
    const float* shifted = bank.arrays.shiftedEnergy;
    LagPeak peak{-1.0f, carriedLag};
    LagBound bound;
    if (makeLagBound(ratioAt(bank, bank.peakHint), bank.peakHint, bound)) {
        searchRun<Lanes>(cross, shifted, bank.leftCentreEnergy, 0, D + 1, bound, peak);
        searchRun<Lanes>(cross + D + 1, shifted + D + 1, bank.rightCentreEnergy, D + 1, D, bound,
                         peak);
    } else {
        for (std::int64_t j = 0; j <= 2 * D; ++j) considerLag(ratioAt(bank, j), j, peak);
    }
    if (peak.value > -1.0f) bank.peakHint = peak.lag;
    return peak;
}

// The level bank while the frames run: either its own entries, or read from
// a correlation bank with the same smoothing constant.
struct RunningLevel {
    LevelBank arrays;           // leftPower[0..D], rightPower[D..2D] written at the end
    float a1;
    double keep;                // 1 - a1
    float leftPowerLow;         // leftPower[0..D]
    float rightPowerHigh;       // rightPower[D..2D]
    const RunningBank* source;  // the bank that holds these powers, or nullptr
};

template <class Lanes>
void updateLevel(RunningLevel& level, const StereoSignal& signal, std::int64_t k) {
    if (level.source != nullptr) return;
    const std::int64_t D = level.arrays.D;
    level.leftPowerLow = smoothedPower(level.keep, level.leftPowerLow, level.a1, signal.left[k + D]);
    level.rightPowerHigh =
        smoothedPower(level.keep, level.rightPowerHigh, level.a1, signal.right[k + D]);
    updatePowerRun<Lanes, false>(level.arrays.rightPower, signal.right + k, D, level.a1,
                                 level.keep);
    updatePowerRun<Lanes, true>(level.arrays.leftPower + D + 1, signal.left + k + D - 1, D,
                                level.a1, level.keep);
}

void levelPowersAt(const RunningLevel& level, std::int64_t j, float& left, float& right) {
    const std::int64_t D = level.arrays.D;
    if (level.source != nullptr) {
        const float centre = centreEnergyAt(*level.source, j);
        const float shifted = level.source->arrays.shiftedEnergy[j];
        left = j <= D ? centre : shifted;
        right = j <= D ? shifted : centre;
        return;
    }
    left = j <= D ? level.leftPowerLow : level.arrays.leftPower[j];
    right = j >= D ? level.rightPowerHigh : level.arrays.rightPower[j];
}

void finishLevel(const RunningLevel& level) {
    const std::int64_t K = 2 * level.arrays.D + 1;
    for (std::int64_t j = 0; j < K; ++j) {
        levelPowersAt(level, j, level.arrays.leftPower[j], level.arrays.rightPower[j]);
    }
}

// The correlation bank whose energies the level bank may read, or nullptr.
const RunningBank* levelSource(float a1, const RunningBank& ic, const RunningBank& itd,
                               const StereoSignal& signal) {
    if (!(a1 >= 0.0f && a1 < 1.0f)) return nullptr;
    if (!sameBits(a1, ic.alpha) && !sameBits(a1, itd.alpha)) return nullptr;
    if (!allFinite(signal.left, signal.N) || !allFinite(signal.right, signal.N)) return nullptr;
    return sameBits(a1, ic.alpha) ? &ic : &itd;
}

template <class Lanes>
void runFramesWithLanes(const CueParams& params, const StereoSignal& signal, CueFrameState& state,
                        CueSeries& series) {
    const std::int64_t D = state.icBank.D;
    RunningBank ic = startRunningBank(state.icBank, params.a);
    RunningBank itd = startRunningBank(state.itdBank, params.a2);
    const bool itdIsIc = sameBits(params.a, params.a2);
    RunningLevel level{state.levelBank,
                       params.a1,
                       1.0 - static_cast<double>(params.a1),
                       state.levelBank.leftPower[0],
                       state.levelBank.rightPower[D],
                       levelSource(params.a1, ic, itdIsIc ? ic : itd, signal)};

    for (std::int64_t k = 0; k < series.M; ++k) {
        updateBank<Lanes>(ic, signal, k);
        const LagPeak icPeak = searchPeak<Lanes>(ic, state.chosenLag);
        series.ic[k] = icPeak.value;
        state.chosenLag = icPeak.lag;

        if (!itdIsIc) {
            updateBank<Lanes>(itd, signal, k);
            state.chosenLag = searchPeak<Lanes>(itd, state.chosenLag).lag;
        }
        series.itd[k] = lagToItd(state.chosenLag, D, params.fs);

        updateLevel<Lanes>(level, signal, k);
        float left = 0.0f;
        float right = 0.0f;
        levelPowersAt(level, state.chosenLag, left, right);
        series.ild[k] = levelDifference(left, right, params.maxild);
        series.power[k] = left + right;
    }

    finishRunningBank(ic);
    if (itdIsIc) {
        copyBank(state.icBank, state.itdBank);
    } else {
        finishRunningBank(itd);
    }
    finishLevel(level);
}

}  // namespace
