#include "cue_analysis.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "lag_kernels.h"

// How the frame loop saves work without changing a bit:
//
// - Every lag index j <= D pairs the same centre value L[c], every j > D the
//   same R[c]. From equal starting values, centreEnergy[0..D] therefore stay
//   one value, and so do centreEnergy[D+1..2D], leftPower[0..D] and
//   rightPower[D..2D]. The loop keeps each as a single number and writes the
//   arrays once, at the end of the run.
// - Each remaining half is a broadcast centre value against a contiguous run
//   of the other channel (backward for j > D): the lag kernels.
// - When a2 has the bits of a, the ITD bank is the IC bank, and its search,
//   carrying the IC search's lag, returns the IC search's result.
// - When a1 has the bits of a bank's constant, the level bank's entries are
//   that bank's energies: leftPower[j] is centreEnergy[j] for j <= D and
//   shiftedEnergy[j] above, rightPower the other way round. The two formulas
//   differ only in the order of a product and of a sum, which can only matter
//   for NaN operands; so this is used only when no NaN can arise: a finite
//   signal and 0 <= a1 < 1.
// - The peak search computes the exact ratio only where the bound of
//   lag_kernels.h cannot rule a lag out, using the ratio at the bank's last
//   peak as the threshold.

namespace {

void fillStart(float* values, std::int64_t count) { std::fill(values, values + count, bankStartValue); }

bool sameBits(float x, float y) { return std::memcmp(&x, &y, sizeof(float)) == 0; }

bool allFinite(const float* values, std::int64_t count) {
    bool finite = true;
    for (std::int64_t i = 0; i < count; ++i) finite &= std::isfinite(values[i]);
    return finite;
}

// A correlation bank while the frames run.
struct RunningBank {
    CorrelationBank arrays;  // centreEnergy is written back only at the end
    float alpha;
    double keep;                // 1 - alpha
    float leftCentreEnergy;     // centreEnergy[0..D]
    float rightCentreEnergy;    // centreEnergy[D+1..2D] (unused when D = 0)
    std::int64_t peakHint;      // where the last peak was; a hint only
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
    float* centre = bank.arrays.centreEnergy;
    std::fill(centre, centre + D + 1, bank.leftCentreEnergy);
    std::fill(centre + D + 1, centre + 2 * D + 1, bank.rightCentreEnergy);
}

void copyBank(const CorrelationBank& from, CorrelationBank& to) {
    const std::int64_t K = 2 * from.D + 1;
    std::copy(from.cross, from.cross + K, to.cross);
    std::copy(from.centreEnergy, from.centreEnergy + K, to.centreEnergy);
    std::copy(from.shiftedEnergy, from.shiftedEnergy + K, to.shiftedEnergy);
}

void updateBank(const LagKernels& kernels, RunningBank& bank, const StereoSignal& signal,
                std::int64_t k) {
    const std::int64_t D = bank.arrays.D;
    const float alpha = bank.alpha;
    // Lags -D..0: the left centre sample against the right samples k..k+D.
    const float leftCentre = signal.left[k + D];
    const float leftScaled = alpha * leftCentre;
    bank.leftCentreEnergy = smoothedEntry(bank.keep, bank.leftCentreEnergy, leftCentre * leftScaled);
    kernels.updateCorrelationRun(bank.arrays.cross, bank.arrays.shiftedEnergy,
                                 SampleRun{signal.right + k, D + 1, false}, alpha, bank.keep,
                                 leftScaled);
    if (D == 0) return;
    // Lags 1..D: the right centre sample against the left samples k+D-1 down to k.
    const float rightCentre = signal.right[k + D];
    const float rightScaled = alpha * rightCentre;
    bank.rightCentreEnergy =
        smoothedEntry(bank.keep, bank.rightCentreEnergy, rightCentre * rightScaled);
    kernels.updateCorrelationRun(bank.arrays.cross + D + 1, bank.arrays.shiftedEnergy + D + 1,
                                 SampleRun{signal.left + k + D - 1, D, true}, alpha, bank.keep,
                                 rightScaled);
}

float ratioAt(const RunningBank& bank, std::int64_t j) {
    return exactRatio(bank.arrays.cross[j], bank.arrays.shiftedEnergy[j], centreEnergyAt(bank, j));
}

// The peak search over the n lags first..first+n-1, which share one centre
// energy, for the lags the bound leaves; peak carries the best so far.
void searchCandidates(const LagKernels& kernels, const RunningBank& bank, std::int64_t first,
                      std::int64_t n, const LagBound& bound, LagPeak& peak) {
    const float* cross = bank.arrays.cross + first;
    const float* shifted = bank.arrays.shiftedEnergy + first;
    const float centre = centreEnergyAt(bank, first);
    for (std::int64_t i = kernels.nextCandidate(cross, shifted, centre, 0, n, bound); i < n;
         i = kernels.nextCandidate(cross, shifted, centre, i + 1, n, bound)) {
        const float r = exactRatio(cross[i], shifted[i], centre);
        if (r > peak.value) {
            peak.value = r;
            peak.lag = first + i;
        }
    }
}

// Same result as findPeak: every lag whose ratio could reach the maximum is
// computed exactly, in ascending order, under the same strict comparison.
LagPeak searchPeak(const LagKernels& kernels, RunningBank& bank, std::int64_t carriedLag) {
    const std::int64_t D = bank.arrays.D;
    LagPeak peak{-1.0f, carriedLag};
    LagBound bound;
    if (makeLagBound(ratioAt(bank, bank.peakHint), bound)) {
        searchCandidates(kernels, bank, 0, D + 1, bound, peak);
        searchCandidates(kernels, bank, D + 1, D, bound, peak);
    } else {
        for (std::int64_t j = 0; j <= 2 * D; ++j) {
            const float r = ratioAt(bank, j);
            if (r > peak.value) {
                peak.value = r;
                peak.lag = j;
            }
        }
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

void updateLevel(const LagKernels& kernels, RunningLevel& level, const StereoSignal& signal,
                 std::int64_t k) {
    if (level.source != nullptr) return;
    const std::int64_t D = level.arrays.D;
    level.leftPowerLow = smoothedPower(level.keep, level.leftPowerLow, level.a1, signal.left[k + D]);
    level.rightPowerHigh =
        smoothedPower(level.keep, level.rightPowerHigh, level.a1, signal.right[k + D]);
    kernels.updatePowerRun(level.arrays.rightPower, SampleRun{signal.right + k, D, false},
                           level.a1, level.keep);
    kernels.updatePowerRun(level.arrays.leftPower + D + 1,
                           SampleRun{signal.left + k + D - 1, D, true}, level.a1, level.keep);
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

}  // namespace

void setStartValues(CorrelationBank& bank) {
    const std::int64_t K = 2 * bank.D + 1;
    fillStart(bank.cross, K);
    fillStart(bank.centreEnergy, K);
    fillStart(bank.shiftedEnergy, K);
}

void setStartValues(LevelBank& bank) {
    const std::int64_t K = 2 * bank.D + 1;
    fillStart(bank.leftPower, K);
    fillStart(bank.rightPower, K);
}

LagPeak findPeak(const CorrelationBank& bank, std::int64_t carriedLag) {
    LagPeak peak{-1.0f, carriedLag};
    const std::int64_t K = 2 * bank.D + 1;
    for (std::int64_t j = 0; j < K; ++j) {
        const float r = exactRatio(bank.cross[j], bank.shiftedEnergy[j], bank.centreEnergy[j]);
        if (r > peak.value) {
            peak.value = r;
            peak.lag = j;
        }
    }
    return peak;
}

float lagToItd(std::int64_t lag, std::int64_t D, std::int32_t fs) {
    const auto lagSamples = static_cast<std::int32_t>(lag - D);
    const float ratio = static_cast<float>(lagSamples) / static_cast<float>(fs);
    return static_cast<float>(static_cast<double>(ratio) * 1000.0);
}

float levelDifference(float leftPower, float rightPower, float maxild) {
    const double q = (static_cast<double>(leftPower) + 1e-40) /
                     (static_cast<double>(rightPower) + 1e-40);
    float v = static_cast<float>(10.0 * std::log10(q));
    if (v > maxild) v = maxild;
    if (-maxild > v) v = -maxild;
    return v;
}

void startCueFrames(CueFrameState& state) {
    setStartValues(state.icBank);
    setStartValues(state.itdBank);
    setStartValues(state.levelBank);
    state.chosenLag = state.icBank.D;  // the zero lag, until some lag qualifies
}

void runCueFramesWith(const LagKernels& kernels, const CueParams& params,
                      const StereoSignal& signal, CueFrameState& state, CueSeries& series) {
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
        updateBank(kernels, ic, signal, k);
        const LagPeak icPeak = searchPeak(kernels, ic, state.chosenLag);
        series.ic[k] = icPeak.value;
        state.chosenLag = icPeak.lag;

        if (!itdIsIc) {
            updateBank(kernels, itd, signal, k);
            state.chosenLag = searchPeak(kernels, itd, state.chosenLag).lag;
        }
        series.itd[k] = lagToItd(state.chosenLag, D, params.fs);

        updateLevel(kernels, level, signal, k);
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

void runCueFrames(const CueParams& params, const StereoSignal& signal, CueFrameState& state,
                  CueSeries& series) {
    runCueFramesWith(fastestLagKernels(), params, signal, state, series);
}
