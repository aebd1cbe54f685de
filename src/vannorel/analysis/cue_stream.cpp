#include "vannorel/analysis/cue_stream.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <vector>

#include "vannorel/analysis/frame_loop_state.h"
#include "vannorel/analysis/kernel_sets.h"

namespace vannorel {

namespace {

// The samples that frames share across block boundaries (and blocks too
// short to run a frame of their own) are copied through a window of
// 2D + framesPerRun samples, which runs at most framesPerRun frames at a
// time; a stream's memory does not grow with its blocks.
constexpr std::int64_t framesPerRun = 8192;

std::int64_t checkedLagRange(const CueParams& params) {
    if (params.maxitds < 0) throw std::invalid_argument("maxitds is negative");
    const std::int64_t D = params.maxitds;
    // Eight bank arrays of 2D + 1 entries and two channels of 2D + framesPerRun.
    const std::int64_t floats = 8 * (2 * D + 1) + 2 * (2 * D + framesPerRun);
    if (static_cast<std::uint64_t>(floats) >
        std::numeric_limits<std::size_t>::max() / sizeof(float)) {
        throw std::invalid_argument("the lag range of maxitds is too large for this platform");
    }
    return D;
}

}  // namespace

struct CueStream::State {
    const LagKernels* kernels;
    std::int64_t D;
    std::vector<float> bankEntries;  // the eight bank arrays
    CueFrameState banks;
    // The window of the frame loop: the last 2D samples already run over,
    // then the samples not yet run over.
    std::vector<float> left;
    std::vector<float> right;
    std::int64_t held = 0;  // samples in the window
    std::int64_t pushed = 0;
    std::int64_t handedOut = 0;
    bool finished = false;
    const PeakNeighbours* neighbours = nullptr;  // of the push under way, or null
    std::vector<float> neighbourEnergy;  // the frame loop's, 5 per sample of the largest push
    FrameLoop loop;  // last: it points into itself and into bankEntries

    State(const CueParams& params, const LagKernels& chosen)
        : kernels(&chosen),
          D(checkedLagRange(params)),
          bankEntries(static_cast<std::size_t>(8 * (2 * D + 1))),
          left(static_cast<std::size_t>(2 * D + framesPerRun)),
          right(static_cast<std::size_t>(2 * D + framesPerRun)) {
        const std::int64_t K = 2 * D + 1;
        float* at = bankEntries.data();
        auto next = [&at, K]() {
            float* p = at;
            at += K;
            return p;
        };
        banks.icBank = CorrelationBank{D, next(), next(), next()};
        banks.itdBank = CorrelationBank{D, next(), next(), next()};
        banks.levelBank = LevelBank{D, next(), next()};
        startCueFrames(banks);
        startFrameLoop(loop, params, banks);
    }

    std::int64_t capacity() const { return 2 * D + framesPerRun; }

    CueSeries outAt(const CueSeries& out, std::int64_t at, std::int64_t frames) {
        if (neighbours != nullptr) {
            const PeakNeighbours& n = *neighbours;
            loop.neighbours = PeakNeighbours{n.icBelow + at,  n.icAbove + at, n.itdBelow + at,
                                             n.itdAt + at,    n.itdAbove + at, n.itdLag + at};
        }
        return CueSeries{out.ild + at, out.itd + at, out.ic + at, out.power + at, frames};
    }

    // Runs every frame whose samples the window holds, keeping the last 2D
    // samples for the frames still to come.
    std::int64_t runHeldFrames(const CueSeries& out, std::int64_t at) {
        const std::int64_t frames = held - 2 * D;
        if (frames <= 0) return 0;
        kernels->runFrames(loop, left.data(), right.data(), frames, outAt(out, at, frames));
        const auto context = static_cast<std::size_t>(2 * D);
        std::memmove(left.data(), left.data() + frames, context * sizeof(float));
        std::memmove(right.data(), right.data() + frames, context * sizeof(float));
        held = 2 * D;
        return frames;
    }

    // Appends n samples to the window a part at a time, running the frames
    // that each part completes; their values go to out from index at on.
    std::int64_t copyThroughWindow(const float* from, const float* rightFrom, std::int64_t n,
                                   const CueSeries& out, std::int64_t at) {
        std::int64_t produced = 0;
        while (n > 0) {
            const std::int64_t take = std::min(n, capacity() - held);
            const auto count = static_cast<std::size_t>(take);
            float* leftTo = left.data() + held;
            float* rightTo = right.data() + held;
            std::memcpy(leftTo, from, count * sizeof(float));
            std::memcpy(rightTo, rightFrom, count * sizeof(float));
            admitSamples(loop, leftTo, rightTo, take);
            held += take;
            pushed += take;
            from += take;
            rightFrom += take;
            n -= take;
            if (held == capacity() || n == 0) produced += runHeldFrames(out, at + produced);
        }
        return produced;
    }

    // A block of n > 2D samples whose first 2D have gone through the window
    // (so that the window has run every frame before the block's first):
    // runs frames 0 .. n - 2D - 1 of the block on the block itself, then keeps
    // its last 2D samples as the window's context.
    std::int64_t runInPlace(const float* blockLeft, const float* blockRight, std::int64_t n,
                            const CueSeries& out, std::int64_t at) {
        const std::int64_t twoD = 2 * D;
        admitSamples(loop, blockLeft + twoD, blockRight + twoD, n - twoD);
        pushed += n - twoD;
        const std::int64_t frames = n - twoD;
        kernels->runFrames(loop, blockLeft, blockRight, frames, outAt(out, at, frames));
        const auto context = static_cast<std::size_t>(twoD);
        std::memcpy(left.data(), blockLeft + frames, context * sizeof(float));
        std::memcpy(right.data(), blockRight + frames, context * sizeof(float));
        held = twoD;
        return frames;
    }
};

CueStream::CueStream(const CueParams& params) : CueStream(params, fastestLagKernels()) {}

CueStream::CueStream(const CueParams& params, const LagKernels& kernels)
    : state_(std::make_unique<State>(params, kernels)) {}

CueStream::~CueStream() = default;
CueStream::CueStream(CueStream&&) noexcept = default;
CueStream& CueStream::operator=(CueStream&&) noexcept = default;

std::int64_t CueStream::push(const float* left, const float* right, std::int64_t n,
                             const CueSeries& out) {
    State& s = *state_;
    if (n < 0) throw std::invalid_argument("a block cannot have a negative number of samples");
    if (s.finished) throw std::logic_error("samples pushed after the end of the stream");
    // The frames that read samples from before this block run in the window,
    // which takes the block's first 2D samples for them; the frames after
    // those read the block alone, and run on it where it is.
    const std::int64_t throughWindow = std::min(n, 2 * s.D);
    std::int64_t produced = s.copyThroughWindow(left, right, throughWindow, out, 0);
    if (n > throughWindow) produced += s.runInPlace(left, right, n, out, produced);
    s.handedOut += produced;
    return produced;
}

std::int64_t CueStream::push(const float* left, const float* right, std::int64_t n,
                             const CueSeries& out, const PeakNeighbours& neighbours) {
    State& s = *state_;
    // A run of frames within this push has at most n frames.
    const auto room = static_cast<std::size_t>(5 * std::max<std::int64_t>(n, 0));
    if (s.neighbourEnergy.size() < room) s.neighbourEnergy.resize(room);
    s.neighbours = &neighbours;
    s.loop.neighbourEnergy = s.neighbourEnergy.data();
    struct Reset {
        State& s;
        ~Reset() {
            s.neighbours = nullptr;
            s.loop.neighbours = PeakNeighbours{nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
            s.loop.neighbourEnergy = nullptr;
        }
    } reset{s};
    return push(left, right, n, out);
}

bool CueStream::finish() {
    state_->finished = true;
    return state_->pushed >= 2 * state_->D;
}

std::int64_t CueStream::lagRange() const { return state_->D; }
std::int64_t CueStream::samplesPushed() const { return state_->pushed; }
std::int64_t CueStream::valuesHandedOut() const { return state_->handedOut; }

}  // namespace vannorel
