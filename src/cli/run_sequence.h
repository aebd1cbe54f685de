// The steps of a run shared by the program and by the drivers that put
// another analysis in its place: the arguments, the sample file and the
// storage step, then an analysis step that computes the cues and writes the
// cue file, then its message.
#pragma once

#include "cli/program.h"
#include "cli/working_storage.h"
#include "vannorel/files/signal_files.h"

namespace vannorel {

// The working storage of a run, wired into the banks, the signal and the series.
struct RunStorage {
    WorkingStorage arrays;
    CueFrameState state;
    StereoSignal signal;
    CueSeries series;
};

// What the analysis step came to; each failure has its own message.
enum class RunOutcome { ok, noMemory, shortRead, cannotOpen, shortWrite };

// Reads the sample file (open and sized) whole into the storage, runs all
// frames with runFrames and writes the cue file.
RunOutcome runWholeSignal(CueFrameRunner runFrames, const ProgramArguments& arguments,
                          OpenSampleFile& input, RunStorage& storage);

// The analysis step of a run: from the open sample file, with the storage
// created, to the cue file written (or the failure).
using AnalysisStep = RunOutcome (*)(const ProgramArguments& arguments, OpenSampleFile& input,
                                    RunStorage& storage);

// The whole run sequence with the given analysis step; the exit status.
int runSequence(AnalysisStep analyse, int argc, const char* const* argv);

}  // namespace vannorel
