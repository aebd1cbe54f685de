// A verbatim copy of the first, plain cue analysis (see the header), with
// the program's correctly rounded log10 in place of the library's.
#include "baseline_cue_analysis.h"

#include <cmath>

#include "vannorel/numerics/rounded_log10.h"

using namespace vannorel;

namespace baseline {
namespace {

// One smoothing step: (1 - alpha) * old + increment, the sum in double,
// stored as single.
float smoothed(double keep, float old, float increment) {
    // The increment arrives already rounded to single, while the weighted sum is rounded just
    // once, by this cast. Doing the sum in single would change the last bits.
    return static_cast<float>(keep * static_cast<double>(old) + static_cast<double>(increment));
}

void fillStart(float* values, std::int64_t count) {
    for (std::int64_t j = 0; j < count; ++j) values[j] = bankStartValue;
}

// Takes x as the centre sample and y as the shifted one, whichever channels they come from. Alpha
// multiplies one sample first, in single; regrouping these products could round differently.
void updateLag(CorrelationBank& bank, std::int64_t j, float alpha, double keep, float x, float y) {
    const float ax = alpha * x;
    const float ay = alpha * y;
    bank.cross[j] = smoothed(keep, bank.cross[j], ax * y);
    bank.centreEnergy[j] = smoothed(keep, bank.centreEnergy[j], x * ax);
    bank.shiftedEnergy[j] = smoothed(keep, bank.shiftedEnergy[j], y * ay);
}

// The level bank writes the new power first: (a1 * s) * s + (1 - a1) * old.
float smoothedPower(double keep, float old, float a1, float sample) {
    const float fresh = (a1 * sample) * sample;
    return static_cast<float>(static_cast<double>(fresh) + keep * static_cast<double>(old));
}

// Entry j stands for lag j - D, so D = 44 gives 89 entries with the zero lag at index 44.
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

// Frame k is centred on sample k + D and reads samples k to k + 2D of both channels, so the signal
// must reach that far. If the right channel is the left 13 samples later, the match falls at j = D
// + 13.
void update(CorrelationBank& bank, float alpha, const StereoSignal& signal, std::int64_t k) {
    const std::int64_t D = bank.D;
    const std::int64_t c = k + D;
    const double keep = 1.0 - static_cast<double>(alpha);
    // Lags -D..0: the left centre sample against the right samples k..k+D.
    const float leftCentre = signal.left[c];
    for (std::int64_t j = 0; j <= D; ++j) {
        updateLag(bank, j, alpha, keep, leftCentre, signal.right[k + j]);
    }
    // Lags 1..D: the right centre sample against the left samples k+D-1..k.
    const float rightCentre = signal.right[c];
    for (std::int64_t j = D + 1; j <= 2 * D; ++j) {
        updateLag(bank, j, alpha, keep, rightCentre, signal.left[k + 2 * D - j]);
    }
}

// Pairs the same samples per lag as the correlation update, but files them by channel, not by
// centre and shifted. Every lag is kept up to date because the chosen lag can move at any frame.
void update(LevelBank& bank, float a1, const StereoSignal& signal, std::int64_t k) {
    const std::int64_t D = bank.D;
    const std::int64_t c = k + D;
    const double keep = 1.0 - static_cast<double>(a1);
    for (std::int64_t j = 0; j <= D; ++j) {
        bank.leftPower[j] = smoothedPower(keep, bank.leftPower[j], a1, signal.left[c]);
        bank.rightPower[j] = smoothedPower(keep, bank.rightPower[j], a1, signal.right[k + j]);
    }
    for (std::int64_t j = D + 1; j <= 2 * D; ++j) {
        bank.leftPower[j] =
            smoothedPower(keep, bank.leftPower[j], a1, signal.left[k + 2 * D - j]);
        bank.rightPower[j] = smoothedPower(keep, bank.rightPower[j], a1, signal.right[c]);
    }
}

// Returns the index of the largest normalised correlation; if no ratio exceeds -1, the carried lag
// comes back with the value -1.
LagPeak findPeak(const CorrelationBank& bank, std::int64_t carriedLag) {
    LagPeak peak{-1.0f, carriedLag};
    const std::int64_t K = 2 * bank.D + 1;
    for (std::int64_t j = 0; j < K; ++j) {
        const float energy = bank.shiftedEnergy[j] * bank.centreEnergy[j];
        // The small term keeps the divisor above zero: with cross and energy both 0 the ratio is 0
        // / 1e-10 = 0, not NaN.
        const double s = static_cast<double>(energy) + 1e-20;
        // Rounded to single before the comparison, so equal ratios keep the first lag.
        const float r = static_cast<float>(static_cast<double>(bank.cross[j]) / std::sqrt(s));
        if (r > peak.value) {
            peak.value = r;
            peak.lag = j;
        }
    }
    return peak;
}

// Divides in single, then scales to milliseconds in double. Index 57 with D = 44 at 44100 Hz is 13
// samples, about 0.295 ms; positive means the right channel lags.
float lagToItd(std::int64_t lag, std::int64_t D, std::int32_t fs) {
    const auto lagSamples = static_cast<std::int32_t>(lag - D);
    const float ratio = static_cast<float>(lagSamples) / static_cast<float>(fs);
    return static_cast<float>(static_cast<double>(ratio) * 1000.0);
}

float levelDifference(const LevelBank& bank, std::int64_t lag, float maxild) {
    // Two zero powers give a quotient of 1 and so 0 dB. A left power four times the right gives
    // about 6.02 dB.
    const double q = (static_cast<double>(bank.leftPower[lag]) + 1e-40) /
                     (static_cast<double>(bank.rightPower[lag]) + 1e-40);
    float v = static_cast<float>(10.0 * roundedLog10(q));
    if (v > maxild) v = maxild;
    if (-maxild > v) v = -maxild;
    return v;
}

float levelPower(const LevelBank& bank, std::int64_t lag) {
    return bank.leftPower[lag] + bank.rightPower[lag];
}

}  // namespace

// Must run before the first frame, since each update builds on the values already in the banks.
void startCueFrames(CueFrameState& state) {
    baseline::setStartValues(state.icBank);
    baseline::setStartValues(state.itdBank);
    baseline::setStartValues(state.levelBank);
    state.chosenLag = state.icBank.D;  // the zero lag, until some lag qualifies
}

void runCueFrame(const CueParams& params, const StereoSignal& signal, CueFrameState& state,
                 CueSeries& series, std::int64_t k) {
    baseline::update(state.icBank, params.a, signal, k);
    const LagPeak icPeak = baseline::findPeak(state.icBank, state.chosenLag);
    series.ic[k] = icPeak.value;
    state.chosenLag = icPeak.lag;

    // The lag just found for the coherence serves only as the fallback here, so the coherence and
    // the time difference can come from different lags.
    baseline::update(state.itdBank, params.a2, signal, k);
    state.chosenLag = baseline::findPeak(state.itdBank, state.chosenLag).lag;
    series.itd[k] = baseline::lagToItd(state.chosenLag, state.itdBank.D, params.fs);

    // The level is read at the lag chosen from the second bank, which also carries over to the
    // next frame.
    baseline::update(state.levelBank, params.a1, signal, k);
    series.ild[k] = baseline::levelDifference(state.levelBank, state.chosenLag, params.maxild);
    series.power[k] = baseline::levelPower(state.levelBank, state.chosenLag);
}

void runCueFrames(const CueParams& params, const StereoSignal& signal, CueFrameState& state,
                  CueSeries& series) {
    // Frames must run in ascending order, because the banks and the chosen lag pass from each to
    // the next.
    for (std::int64_t k = 0; k < series.M; ++k) runCueFrame(params, signal, state, series, k);
}

}  // namespace baseline
