/*
 * Folds sample pairs into the smoothed banks one lag at a time, turns bank entries into peaks,
 * time differences and level differences, and starts and drives the whole run. The bank steps here
 * are the plain form of what the frame loop does with running scalars and vectors. A run expects
 * startCueFrames to have filled the banks first; control then passes through a FrameLoop on the
 * stack to the chosen kernels, and the results go back into the caller's state.
 */
#include "vannorel/analysis/cue_analysis.h"

#include <algorithm>
#include <cmath>

#include "vannorel/analysis/frame_loop_state.h"
#include "vannorel/analysis/kernel_sets.h"

namespace vannorel {

namespace {

void fillStart(float* values, std::int64_t count) {
    std::fill(values, values + count, bankStartValue);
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

// Reads samples k to k + 2D of both channels, so the signal must reach that far. With D = 2, lag
// index 3 pairs R[k+2] with L[k+1], and index 4 pairs it with L[k].
void update(CorrelationBank& bank, float alpha, const StereoSignal& signal, std::int64_t k) {
    const std::int64_t D = bank.D;
    const double keep = 1.0 - static_cast<double>(alpha);
    for (std::int64_t j = 0; j <= 2 * D; ++j) {
        // Lags -D..0 pair L[c] with R[k+j]; lags 1..D pair R[c] with L[k+2D-j].
        const float x = j <= D ? signal.left[k + D] : signal.right[k + D];
        const float y = j <= D ? signal.right[k + j] : signal.left[k + 2 * D - j];
        // The grouping matters: single products round at each step, and the vector updates also
        // scale the centre sample by alpha first. Another grouping could change the last bit.
        bank.cross[j] = smoothedEntry(keep, bank.cross[j], (alpha * x) * y);
        // x is the same for all lags of a half, so entries 0..D stay equal to each other, as do
        // D+1..2D; RunningBank relies on this to hold one scalar per half.
        bank.centreEnergy[j] = smoothedEntry(keep, bank.centreEnergy[j], x * (alpha * x));
        bank.shiftedEnergy[j] = smoothedEntry(keep, bank.shiftedEnergy[j], y * (alpha * y));
    }
}

void update(LevelBank& bank, float a1, const StereoSignal& signal, std::int64_t k) {
    const std::int64_t D = bank.D;
    const double keep = 1.0 - static_cast<double>(a1);
    for (std::int64_t j = 0; j <= 2 * D; ++j) {
        const float l = j <= D ? signal.left[k + D] : signal.left[k + 2 * D - j];
        const float r = j <= D ? signal.right[k + j] : signal.right[k + D];
        bank.leftPower[j] = smoothedPower(keep, bank.leftPower[j], a1, l);
        bank.rightPower[j] = smoothedPower(keep, bank.rightPower[j], a1, r);
    }
}

LagPeak findPeak(const CorrelationBank& bank, std::int64_t carriedLag) {
    LagPeak peak{-1.0f, carriedLag};
    const std::int64_t K = 2 * bank.D + 1;
    for (std::int64_t j = 0; j < K; ++j) {
        const float r = exactRatio(bank.cross[j], bank.shiftedEnergy[j], bank.centreEnergy[j]);
        // The strict comparison keeps the first of equal maxima and passes over a NaN ratio, which
        // compares false.
        if (r > peak.value) {
            peak.value = r;
            peak.lag = j;
        }
    }
    return peak;
}

// The quotient is rounded to single before the scaling to ms. With D = 48 and fs = 48000, lag
// index 72 is 24 samples, giving 0.5 ms; indices below D give negative times.
float lagToItd(std::int64_t lag, std::int64_t D, std::int32_t fs) {
    const auto lagSamples = static_cast<std::int32_t>(lag - D);
    const float ratio = static_cast<float>(lagSamples) / static_cast<float>(fs);
    return static_cast<float>(static_cast<double>(ratio) * 1000.0);
}

float levelDifference(float leftPower, float rightPower, float maxild) {
    return clippedLevelDifference(leftPower, rightPower, maxild);
}

// The lag indexes the arrays unchecked, so it must lie in 0..2D.
float levelDifference(const LevelBank& bank, std::int64_t lag, float maxild) {
    return levelDifference(bank.leftPower[lag], bank.rightPower[lag], maxild);
}

float levelPower(const LevelBank& bank, std::int64_t lag) {
    return bank.leftPower[lag] + bank.rightPower[lag];
}

void startCueFrames(CueFrameState& state) {
    setStartValues(state.icBank);
    setStartValues(state.itdBank);
    setStartValues(state.levelBank);
    state.chosenLag = state.icBank.D;  // the zero lag, until some lag qualifies
}

void runCueFramesWith(const LagKernels& kernels, const CueParams& params,
                      const StereoSignal& signal, CueFrameState& state, CueSeries& series) {
    // The same frame loop as a stream's, all frames in one run. It holds the
    // entry histories (about 100 KiB) and lives on the stack of this call.
    FrameLoop loop;
    startFrameLoop(loop, params, state);
    admitSamples(loop, signal.left, signal.right, signal.N);
    kernels.runFrames(loop, signal.left, signal.right, series.M, series);
    // Has to follow the last frame: the loop works on its own running values, and the caller's
    // banks are final only after this.
    finishFrameLoop(loop, state);
}

void runCueFrames(const CueParams& params, const StereoSignal& signal, CueFrameState& state,
                  CueSeries& series) {
    runCueFramesWith(fastestLagKernels(), params, signal, state, series);
}

}  // namespace vannorel
