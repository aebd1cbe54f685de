// The program's analysis step: the sample file read, the frames run and the
// cue file written a part at a time, so that a run of any length touches
// only about 1.5 MiB of its storage beyond the banks. The cue values and the
// cue file are those of a run over the whole signal at once, and so is
// every message: the cue file is a new file beside fOut that replaces it
// only when it is complete, and a short read is still reported before a
// failed write.
#include <algorithm>
#include <cstring>

#include "cli/run_sequence.h"
#include "vannorel/analysis/frame_loop_state.h"
#include "vannorel/analysis/kernel_sets.h"

namespace vannorel {

namespace {

// Samples per channel read and analysed at a time: both channels' parts
// (128 KiB when D is small) stay in the caches between the read and the
// frames. Their values are written in stretches (cueStretchValues): a part
// of 65536 samples, as large as a stretch, measured no faster.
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

// The frames of a run a part at a time, in a window at the start of the
// storage's channels: the last 2D samples already run over, then the part
// just read. Their values go to the start of the storage's series, from
// where they are written out. Nothing else is allocated: the storage step
// alone decides whether a run has its memory, as for a whole-signal run.
struct PartWindow {
    std::int64_t D;
    std::int64_t capacity;  // 2D + the samples of a part, at most N
    std::int64_t held = 0;  // samples in the window
    float* left;
    float* right;
};

// Runs every frame whose samples the window holds, into values, and keeps
// the last 2D samples; the number of frames run.
std::int64_t runHeldFrames(const LagKernels& kernels, FrameLoop& loop, PartWindow& window,
                           const CueSeries& values) {
    const std::int64_t frames = window.held - 2 * window.D;
    if (frames <= 0) return 0;
    kernels.runFrames(loop, window.left, window.right, frames, values);
    const auto context = static_cast<std::size_t>(2 * window.D) * sizeof(float);
    std::memmove(window.left, window.left + frames, context);
    std::memmove(window.right, window.right + frames, context);
    window.held = 2 * window.D;
    return frames;
}

// The values not yet written, at the start of the storage's four series:
// each series keeps its own count, as each is written in stretches that end
// on the file's stretch boundaries, which lie at different places in each
// block. Room for at most a stretch less one value plus a part's values is used.
struct HeldValues {
    float* series[4];  // ild, itd, ic, power
    std::int64_t held[4] = {};
};

// Where the frames put their next values: after those each series holds.
CueSeries nextValues(const HeldValues& values) {
    return CueSeries{values.series[0] + values.held[0], values.series[1] + values.held[1],
                     values.series[2] + values.held[2], values.series[3] + values.held[3], 0};
}

// Writes what is due of each series (all of it when last) and moves the
// rest to the start of its series.
void writeDueValues(CueFileInParts& cues, HeldValues& values, bool last) {
    for (int b = 0; b < 4; ++b) {
        const std::int64_t n = cueValuesDue(cues, b, values.held[b], last);
        if (n == 0) continue;
        if (!writeSeriesValues(cues, b, values.series[b], n)) return;
        values.held[b] -= n;
        std::memmove(values.series[b], values.series[b] + n,
                     static_cast<std::size_t>(values.held[b]) * sizeof(float));
    }
}

RunOutcome analyseInParts(const ProgramArguments& arguments, OpenSampleFile& input,
                          RunStorage& storage) {
    const std::int64_t N = input.N;
    const std::int64_t D = storage.state.icBank.D;
    PartWindow window{D, std::min(N, 2 * D + samplesPerPart), 0, storage.signal.left,
                      storage.signal.right};
    HeldValues values{{storage.series.ild, storage.series.itd, storage.series.ic,
                       storage.series.power}};

    CueFileInParts cues;
    switch (openCueFileInParts(arguments.fOut, storage.series.M, cues)) {
        case OutputPlan::replace: break;
        case OutputPlan::inPlace:
            return runWholeSignal(runFramesWithChosen, arguments, input, storage);
        case OutputPlan::cannotOpen:
            return restReadsWhole(input, 0, samplesPerPart, window.left, window.right)
                       ? RunOutcome::cannotOpen
                       : RunOutcome::shortRead;
        case OutputPlan::diskFull:
            return restReadsWhole(input, 0, samplesPerPart, window.left, window.right)
                       ? RunOutcome::shortWrite
                       : RunOutcome::shortRead;
    }

    // The frame loop's state (about 100 KiB) lives on this call's stack, as
    // in a whole-signal run.
    FrameLoop loop;
    startCueFrames(storage.state);
    startFrameLoop(loop, arguments.params, storage.state);
    bool readWhole = true;
    for (std::int64_t start = 0; start < N && readWhole;) {
        const std::int64_t n = std::min(window.capacity - window.held, N - start);
        float* const leftTo = window.left + window.held;
        float* const rightTo = window.right + window.held;
        readWhole = readSampleBlocks(input, start, n, leftTo, rightTo) == FileStatus::ok;
        start += n;
        if (!readWhole || cues.failed) {
            window.held = 0;  // after a failed write the file is still read, into the window
            continue;
        }
        admitSamples(loop, leftTo, rightTo, n);
        window.held += n;
        const std::int64_t frames = runHeldFrames(*chosenKernels, loop, window, nextValues(values));
        for (std::int64_t& held : values.held) held += frames;
        writeDueValues(cues, values, start == N);
    }
    closeSampleFile(input);  // before fOut is replaced: it may be the same file
    const FileStatus written = finishCueFile(cues, readWhole);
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
