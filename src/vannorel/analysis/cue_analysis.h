// The binaural cue analysis: two correlation banks (IC and ITD), the level
// bank, and the frame loop that turns their peaks into the cue series.
//
// Every stored value is single precision. Within a formula a product or sum
// of two singles is single; anything that meets a double constant (1 - alpha,
// the 1e-20 under the square root, the 1e-40 of the level quotient, the
// factors 10 and 1000) is double; each result is rounded to single when it is
// stored. Subnormals are kept, and special values follow IEEE 754.
#pragma once

#include <cstdint>

#include "vannorel/analysis/signal_records.h"

namespace vannorel {

// The parameters of the analysis.
struct CueParams {
    std::int32_t fs = 0;       // sampling frequency, Hz
    float maxild = 0.0f;       // ILD is clipped to +-maxild dB
    std::int32_t maxitds = 0;  // D, the largest lag in samples
    float a = 0.0f;            // smoothing constant of the IC bank
    float a1 = 0.0f;           // smoothing constant of the level bank
    float a2 = 0.0f;           // smoothing constant of the ITD bank
};

// Starting value of every bank entry: 1e-40 rounded to single, a subnormal.
constexpr float bankStartValue = 1e-40f;

// Smoothed statistics for every lag index j = 0..2D (lag j - D samples).
// Lag index j pairs the left sample L[t] with the right sample R[t + j - D].
struct CorrelationBank {
    std::int64_t D = 0;
    float* cross = nullptr;          // smoothed x*y
    float* centreEnergy = nullptr;   // smoothed x*x of the centre value
    float* shiftedEnergy = nullptr;  // smoothed y*y of the shifted value
};

// Result of a peak search over the lags of a correlation bank.
struct LagPeak {
    float value;       // largest normalised correlation, or -1 when no lag exceeded -1
    std::int64_t lag;  // lag index of the first maximum, or the carried lag
};

// Smoothed power of the left and of the right sample of each lag's pair.
struct LevelBank {
    std::int64_t D = 0;
    float* leftPower = nullptr;
    float* rightPower = nullptr;
};

// Everything the frame loop carries from one frame to the next.
struct CueFrameState {
    CorrelationBank icBank;   // smoothed with a
    CorrelationBank itdBank;  // smoothed with a2
    LevelBank levelBank;      // smoothed with a1
    std::int64_t chosenLag = 0;
};

struct LagKernels;

void setStartValues(CorrelationBank& bank);
void setStartValues(LevelBank& bank);

// Folds the sample pairs of output index k (centre sample k + D) into every
// lag: one plain step of a bank, entry by entry. (The frame loop computes the
// same values its own way.)
void update(CorrelationBank& bank, float alpha, const StereoSignal& signal, std::int64_t k);
void update(LevelBank& bank, float a1, const StereoSignal& signal, std::int64_t k);

// First lag index whose normalised correlation, rounded to single, is the
// largest above -1; carriedLag and -1 when none is. Computes every lag.
LagPeak findPeak(const CorrelationBank& bank, std::int64_t carriedLag);

// Interaural time difference in ms of a lag index.
float lagToItd(std::int64_t lag, std::int64_t D, std::int32_t fs);

// ILD in dB from the two powers at one lag, clipped to +-maxild.
float levelDifference(float leftPower, float rightPower, float maxild);

// ILD in dB at lag index lag, clipped to +-maxild; power at that lag.
float levelDifference(const LevelBank& bank, std::int64_t lag, float maxild);
float levelPower(const LevelBank& bank, std::int64_t lag);

// Sets the starting values of the three banks; chosenLag starts at the zero lag.
void startCueFrames(CueFrameState& state);

// Runs every frame k = 0 .. M-1 in order, from the state that startCueFrames
// set, with the fastest kernels of this processor. Frame k updates the IC
// bank and stores ic[k] from its peak, updates the ITD bank and stores itd[k]
// from its peak lag, then updates the level bank and stores ild[k] and
// power[k] at that lag. On return all three banks hold their final entries.
void runCueFrames(const CueParams& params, const StereoSignal& signal, CueFrameState& state,
                  CueSeries& series);

// The same with the given kernels (every set gives the same bits).
void runCueFramesWith(const LagKernels& kernels, const CueParams& params,
                      const StereoSignal& signal, CueFrameState& state, CueSeries& series);

}  // namespace vannorel
