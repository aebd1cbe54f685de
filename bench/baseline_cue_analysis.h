// The plain cue analysis, kept as the yardstick for the fast one: one scalar
// loop over the lags per bank and frame, written straight from the rounding
// rules. The benchmark and the fast-path tests compare the program against it
// byte for byte.
#pragma once

#include <cstdint>

#include "vannorel/analysis/cue_analysis.h"

namespace baseline {

using vannorel::CueFrameState;
using vannorel::CueParams;
using vannorel::CueSeries;
using vannorel::StereoSignal;

void startCueFrames(CueFrameState& state);
void runCueFrame(const CueParams& params, const StereoSignal& signal, CueFrameState& state,
                 CueSeries& series, std::int64_t k);
void runCueFrames(const CueParams& params, const StereoSignal& signal, CueFrameState& state,
                  CueSeries& series);

}  // namespace baseline
