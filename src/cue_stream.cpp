#include "cue_stream.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <vector>

#include "frame_loop_state.h"
#include "lag_kernels.h"

namespace {

// Frames run per call of the frame loop at most: the samples of a block are
// copied through a window of 2D + framesPerRun samples, so that a stream's
// memory does not grow with its blocks beyond what they hand out.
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

    // Runs every frame whose samples the window holds, keeping the last 2D
    // samples for the frames still to come.
    std::int64_t runHeldFrames(const CueSeries& out, std::int64_t at) {
        const std::int64_t frames = held - 2 * D;
        if (frames <= 0) return 0;
        const StereoSignal window{left.data(), right.data(), held};
        const CueSeries series{out.ild + at, out.itd + at, out.ic + at, out.power + at, frames};
        kernels->runFrames(loop, window, frames, series);
        const auto context = static_cast<std::size_t>(2 * D);
        std::memmove(left.data(), left.data() + frames, context * sizeof(float));
        std::memmove(right.data(), right.data() + frames, context * sizeof(float));
        held = 2 * D;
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
    std::int64_t produced = 0;
    while (n > 0) {
        const std::int64_t take = std::min(n, s.capacity() - s.held);
        const auto count = static_cast<std::size_t>(take);
        float* leftTo = s.left.data() + s.held;
        float* rightTo = s.right.data() + s.held;
        std::memcpy(leftTo, left, count * sizeof(float));
        std::memcpy(rightTo, right, count * sizeof(float));
        admitSamples(s.loop, leftTo, rightTo, take);
        s.held += take;
        s.pushed += take;
        left += take;
        right += take;
        n -= take;
        if (s.held == s.capacity() || n == 0) produced += s.runHeldFrames(out, produced);
    }
    s.handedOut += produced;
    return produced;
}

bool CueStream::finish() {
    state_->finished = true;
    return state_->pushed >= 2 * state_->D;
}

std::int64_t CueStream::lagRange() const { return state_->D; }
std::int64_t CueStream::samplesPushed() const { return state_->pushed; }
std::int64_t CueStream::valuesHandedOut() const { return state_->handedOut; }
