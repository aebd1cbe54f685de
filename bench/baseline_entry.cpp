// The frame loop entry points of the baseline program: the run sequence of
// src/cli/program.cpp, driving the plain analysis instead of the fast one.
#include "baseline_cue_analysis.h"
#include "cli/program.h"

namespace vannorel {

void startCueFrames(CueFrameState& state) { baseline::startCueFrames(state); }

void runCueFrames(const CueParams& params, const StereoSignal& signal, CueFrameState& state,
                  CueSeries& series) {
    baseline::runCueFrames(params, signal, state, series);
}

}  // namespace vannorel

// The program with the whole signal in memory and the plain frame loop.
int main(int argc, char** argv) { return vannorel::runVannorelWith(vannorel::runCueFrames, argc, argv); }
