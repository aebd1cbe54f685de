// The frame loop entry points of the baseline program: the run sequence of
// src/cli/program.cpp, driving the plain analysis instead of the fast one.
#include "baseline_cue_analysis.h"

namespace vannorel {

void startCueFrames(CueFrameState& state) { baseline::startCueFrames(state); }

void runCueFrames(const CueParams& params, const StereoSignal& signal, CueFrameState& state,
                  CueSeries& series) {
    baseline::runCueFrames(params, signal, state, series);
}

}  // namespace vannorel
