// The program vannorel: its eight arguments, its usage text and messages,
// and the run sequence (arguments, sample file, working storage, analysis,
// cue file).
#pragma once

#include "vannorel/analysis/cue_analysis.h"

namespace vannorel {

// The eight command-line arguments, in command-line order: the analysis
// parameters, then the sample file and the cue file as typed.
struct ProgramArguments {
    CueParams params;
    const char* fIn = nullptr;
    const char* fOut = nullptr;
};

// Runs the whole program on argv[1..argc-1]; returns the exit status.
int runVannorel(int argc, const char* const* argv);

}  // namespace vannorel
