// The program's analysis step: the sample file read, the frames run and the
// cue file written a part at a time, so that a run of any length touches
// only a few hundred KiB of memory beyond the banks. The cue values and the
// cue file are those of a run over the whole signal at once, and so is
// every message: the cue file is a new file beside fOut that replaces it
// only when it is complete, and a short read is still reported before a
// failed write.
#include <algorithm>
#include <exception>
#include <optional>

#include "cli/run_sequence.h"
#include "vannorel/analysis/cue_stream.h"
#include "vannorel/analysis/kernel_sets.h"

namespace vannorel {

namespace {

// Samples per channel read and analysed at a time: both channels' parts and
// the four series' values of a part (about 400 KiB) stay in the caches
// between the read, the frames and the write.
constexpr std::int64_t samplesPerPart = 16384;

const LagKernels* chosenKernels = nullptr;

void runFramesWithChosen(const CueParams& params, const StereoSignal& signal, CueFrameState& state,
                         CueSeries& series) {
    runCueFramesWith(*chosenKernels, params, signal, state, series);
}

// Whether the sample file reads whole from sample start on (in parts into
// left and right): a run that cannot write its cue file still reports a
// sample file that falls short first, as a run that reads before it writes.
bool restReadsWhole(OpenSampleFile& input, std::int64_t start, std::int64_t part, float* left,
                    float* right) {
    for (; start < input.N; start += part) {
        const std::int64_t n = std::min(part, input.N - start);
        if (readSampleBlocks(input, start, n, left, right) != FileStatus::ok) return false;
    }
    return true;
}

RunOutcome analyseInParts(const ProgramArguments& arguments, OpenSampleFile& input,
                          RunStorage& storage) {
    const std::int64_t N = input.N;
    const std::int64_t M = storage.series.M;
    // The parts lie at the start of the storage's channels and series, of
    // which nothing more is touched.
    const std::int64_t part = std::min(samplesPerPart, N);
    float* const left = storage.signal.left;
    float* const right = storage.signal.right;
    const CueSeries& values = storage.series;

    CueFileInParts cues;
    switch (openCueFileInParts(arguments.fOut, M, cues)) {
        case OutputPlan::replace: break;
        case OutputPlan::inPlace:
            return runWholeSignal(runFramesWithChosen, arguments, input, storage);
        case OutputPlan::cannotOpen:
            return restReadsWhole(input, 0, part, left, right) ? RunOutcome::cannotOpen
                                                               : RunOutcome::shortRead;
        case OutputPlan::diskFull:
            return restReadsWhole(input, 0, part, left, right) ? RunOutcome::shortWrite
                                                               : RunOutcome::shortRead;
    }

    std::optional<CueStream> stream;
    try {
        stream.emplace(arguments.params, *chosenKernels);
    } catch (const std::exception&) {
        finishCueFile(cues, false);
        return RunOutcome::noMemory;
    }
    bool readWhole = true;
    for (std::int64_t start = 0; start < N && readWhole; start += part) {
        const std::int64_t n = std::min(part, N - start);
        readWhole = readSampleBlocks(input, start, n, left, right) == FileStatus::ok;
        if (!readWhole || cues.failed) continue;  // after a failed write the file is still read
        const std::int64_t produced = stream->push(left, right, n, values);
        if (produced > 0) {
            writeCueValues(cues, CueSeries{values.ild, values.itd, values.ic, values.power, produced});
        }
    }
    closeSampleFile(input);  // before fOut is replaced: it may be the same file
    const FileStatus written = finishCueFile(cues, readWhole && stream->finish());
    if (!readWhole) return RunOutcome::shortRead;
    return written == FileStatus::ok ? RunOutcome::ok : RunOutcome::shortWrite;
}

}  // namespace

int runVannorelWithKernels(const LagKernels& kernels, int argc, const char* const* argv) {
    chosenKernels = &kernels;
    return runSequence(analyseInParts, argc, argv);
}

int runVannorel(int argc, const char* const* argv) {
    return runVannorelWithKernels(fastestLagKernels(), argc, argv);
}

}  // namespace vannorel
