/*
 * Carries a run from the command line to its exit status, with the analysis itself passed in as a
 * function. runSequence reads the arguments, opens the sample file, creates storage sized by it,
 * calls the analysis step and turns its outcome into a message on standard output. runWholeSignal
 * does the work of one such step with all samples in memory: read, run the frames, write.
 * runVannorelWith joins the two for a caller's own frame loop, which it leaves in a file-level
 * variable for the step to pick up.
 */
#include <cstdio>

#include "cli/argument_reading.h"
#include "cli/run_sequence.h"

namespace vannorel {

namespace {

constexpr int statusSuccess = 0;
constexpr int statusFailure = 1;

const char* const usageText =
    "Usage:\n"
    "  vannorel <fs> <maxild> <maxitds> <a> <a1> <a2> <fIn> <fOut>\n"
    "    fs      = sampling frequency [Hz]\n"
    "    maxild  = range of ild [dB]\n"
    "    maxitds = range of itd [samples]\n"
    "    a       = smoothing constant for ic computation\n"
    "    a1      = smoothing constant for ild computation\n"
    "    a2      = smoothing constant for itd computation\n"
    "    fIn     = input data file\n"
    "    fOut    = output data file\n"
    "\n";

int fail(const char* message) {
    std::fputs(message, stdout);
    std::fputs("\n", stdout);
    return statusFailure;
}

// The whole-signal frame loop of runVannorelWith.
CueFrameRunner wholeSignalFrames = nullptr;

// AnalysisStep is a plain function pointer and can carry no frame loop with it, so this adapter
// takes the loop from the variable that runVannorelWith sets.
RunOutcome analyseWholeSignal(const ProgramArguments& arguments, OpenSampleFile& input,
                              RunStorage& storage) {
    return runWholeSignal(wholeSignalFrames, arguments, input, storage);
}

}  // namespace

RunOutcome runWholeSignal(CueFrameRunner runFrames, const ProgramArguments& arguments,
                          OpenSampleFile& input, RunStorage& storage) {
    askForLargePages(storage.arrays);
    // Reading comes before the cue file is opened, so a sample file that falls short leaves fOut
    // untouched.
    if (readSampleFile(input, storage.signal) != FileStatus::ok) return RunOutcome::shortRead;
    // The state and the series are both initialised before the first frame runs.
    startCueFrames(storage.state);
    zeroCueSeries(storage.series);
    runFrames(arguments.params, storage.signal, storage.state, storage.series);
    switch (writeCueFile(arguments.fOut, storage.series)) {
        case FileStatus::ok: return RunOutcome::ok;
        case FileStatus::cannotOpen: return RunOutcome::cannotOpen;
        default: return RunOutcome::shortWrite;
    }
}

int runVannorelWith(CueFrameRunner runFrames, int argc, const char* const* argv) {
    // Must be set before runSequence, which calls the step that reads it. The variable is shared
    // by the whole process, so two such runs must not overlap.
    wholeSignalFrames = runFrames;
    return runSequence(analyseWholeSignal, argc, argv);
}

int runSequence(AnalysisStep analyse, int argc, const char* const* argv) {
    // Nine entries are the program's name and its eight arguments.
    if (argc != 9) {
        std::fputs(usageText, stdout);
        return statusFailure;
    }

    ProgramArguments arguments;
    CueParams& params = arguments.params;
    // All six are read before one is reported, and the loop below then names the first bad one in
    // command-line order. Text after a number is ignored, so "44100x" is read as 44100.
    const bool valid[6] = {
        readIntArgument(argv[1], params.fs),   readFloatArgument(argv[2], params.maxild),
        readIntArgument(argv[3], params.maxitds), readFloatArgument(argv[4], params.a),
        readFloatArgument(argv[5], params.a1), readFloatArgument(argv[6], params.a2)};
    const char* const names[6] = {"fs", "maxild", "maxitds", "a", "a1", "a2"};
    for (int i = 0; i < 6; ++i) {
        if (!valid[i]) {
            std::printf("Invalid value for %s: %s\n", names[i], argv[i + 1]);
            return statusFailure;
        }
    }
    arguments.fIn = argv[7];
    arguments.fOut = argv[8];

    // Opened before the storage is created, because its sample count input.N determines the
    // storage's size.
    OpenSampleFile input;
    switch (openSampleFile(arguments.fIn, input)) {
        case FileStatus::ok: break;
        case FileStatus::wrongLength: return fail("Input file has not a correct length!");
        default: return fail("Could not open input file!");
    }

    RunStorage storage;
    const bool created = createWorkingStorage(params.maxitds, input.N, storage.arrays, storage.state,
                                              storage.signal, storage.series);
    // Without storage the step is not called at all; the failure goes through the same switch as
    // the step's own outcomes.
    switch (created ? analyse(arguments, input, storage) : RunOutcome::noMemory) {
        case RunOutcome::ok: return statusSuccess;
        case RunOutcome::noMemory:
            // Written directly because fail would add a newline, which this message does not have.
            std::fputs("Memory allocation problem!", stdout);
            return statusFailure;
        case RunOutcome::shortRead: return fail("Could not read all input data!");
        case RunOutcome::cannotOpen: return fail("Could not open file for saving results!");
        // Leaves the switch for the return after it, so that the function ends in a return
        // whatever the outcome.
        case RunOutcome::shortWrite: break;
    }
    return fail("Could not write all data! (1)");
}

}  // namespace vannorel
