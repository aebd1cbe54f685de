// The program vannorel: its eight arguments, its usage text and messages,
// and the run sequence (arguments, sample file, working storage, analysis,
// cue file).
#pragma once

#include "vannorel/analysis/cue_analysis.h"

namespace vannorel {

struct LagKernels;

// The eight command-line arguments, in command-line order: the analysis
// parameters, then the sample file and the cue file as typed.
struct ProgramArguments {
    CueParams params;
    const char* fIn = nullptr;
    const char* fOut = nullptr;
};

// Runs the whole program on argv[1..argc-1] with the fastest kernels of
// this processor; returns the exit status.
int runVannorel(int argc, const char* const* argv);

// The same with the given kernels (every set gives the same bits):
// benchmark drivers that hold the run to one kernel set.
int runVannorelWithKernels(const LagKernels& kernels, int argc, const char* const* argv);

// The frame loop of a run: all M frames of the signal into the series.
using CueFrameRunner = void (*)(const CueParams& params, const StereoSignal& signal,
                                CueFrameState& state, CueSeries& series);
// The same run sequence with the whole signal held in memory and another
// frame loop in place of the program's (the plain analysis of the
// benchmarks).
int runVannorelWith(CueFrameRunner runFrames, int argc, const char* const* argv);

}  // namespace vannorel
