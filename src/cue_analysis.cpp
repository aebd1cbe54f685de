/*
 * Sets the starting state of a cue run, turns lags and powers into cue values, and passes the
 * frames to a set of lag kernels. The frames read and update the banks and chosenLag, so
 * startCueFrames must come first. findPeak is the plain search over every lag.
 */
#include "cue_analysis.h"

#include <algorithm>
#include <cmath>

#include "lag_kernels.h"

namespace {

void fillStart(float* values, std::int64_t count) { std::fill(values, values + count, bankStartValue); }

}  // namespace

// Equal entries let the frame loop hold each half of centreEnergy as one number.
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

// The strict comparison keeps the lowest lag on ties and passes over NaN; if no ratio exceeds -1,
// carriedLag comes back with value -1.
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
    // With D = 44 and fs = 48000, index 68 is 24 samples, about 0.5 ms.
    const auto lagSamples = static_cast<std::int32_t>(lag - D);
    const float ratio = static_cast<float>(lagSamples) / static_cast<float>(fs);
    return static_cast<float>(static_cast<double>(ratio) * 1000.0);
}

float levelDifference(float leftPower, float rightPower, float maxild) {
    // Two zero powers give q = 1, so 0 dB; 1 against 0 gives 400 dB before the clip to maxild.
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
    kernels.runFrames(params, signal, state, series);
}

void runCueFrames(const CueParams& params, const StereoSignal& signal, CueFrameState& state,
                  CueSeries& series) {
    runCueFramesWith(fastestLagKernels(), params, signal, state, series);
}
