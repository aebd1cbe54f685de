// CueStream by windows: each push runs the frame loop over the last 2D
// samples followed by the new block, carrying the banks from one push to the
// next. The build uses this file only where no other CueStream is built.
#include <algorithm>
#include <stdexcept>
#include <vector>

#include "cue_stream.h"
#include "lag_kernels.h"

struct CueStream::State {
    CueParams params;
    const LagKernels* kernels = nullptr;
    std::int64_t D = 0;
    std::int64_t pushed = 0;
    std::int64_t handedOut = 0;
    std::vector<float> bankArrays;  // 8 arrays of 2D + 1 entries
    CueFrameState frames;
    std::vector<float> left;  // the last min(pushed, 2D) samples, then the block
    std::vector<float> right;
};


CueStream::CueStream(const CueParams& params) : CueStream(params, fastestLagKernels()) {}

CueStream::CueStream(const CueParams& params, const LagKernels& kernels)
    : state_(std::make_unique<State>()) {
    if (params.maxitds < 0) throw std::invalid_argument("maxitds is negative");
    State& s = *state_;
    s.params = params;
    s.kernels = &kernels;
    s.D = params.maxitds;
    const std::int64_t K = 2 * s.D + 1;
    s.bankArrays.assign(static_cast<std::size_t>(8 * K), 0.0f);
    float* a = s.bankArrays.data();
    s.frames.icBank = CorrelationBank{s.D, a, a + K, a + 2 * K};
    s.frames.itdBank = CorrelationBank{s.D, a + 3 * K, a + 4 * K, a + 5 * K};
    s.frames.levelBank = LevelBank{s.D, a + 6 * K, a + 7 * K};
    startCueFrames(s.frames);
}

CueStream::~CueStream() = default;
CueStream::CueStream(CueStream&&) noexcept = default;
CueStream& CueStream::operator=(CueStream&&) noexcept = default;

std::int64_t CueStream::push(const float* left, const float* right, std::int64_t n,
                             const CueSeries& out) {
    State& s = *state_;
    if (n <= 0) return 0;
    const auto un = static_cast<std::size_t>(n);
    s.left.insert(s.left.end(), left, left + un);
    s.right.insert(s.right.end(), right, right + un);
    s.pushed += n;
    const auto T = static_cast<std::int64_t>(s.left.size());
    const std::int64_t M = T - 2 * s.D;
    if (M <= 0) return 0;
    StereoSignal signal{s.left.data(), s.right.data(), T};
    CueSeries series{out.ild, out.itd, out.ic, out.power, M};
    s.kernels->runFrames(s.params, signal, s.frames, series);
    s.handedOut += M;
    // Keep the last 2D samples as the next window's lag context.
    const auto keep = static_cast<std::ptrdiff_t>(2 * s.D);
    s.left.erase(s.left.begin(), s.left.end() - keep);
    s.right.erase(s.right.begin(), s.right.end() - keep);
    return M;
}

bool CueStream::finish() { return state_->pushed >= 2 * state_->D; }

std::int64_t CueStream::lagRange() const { return state_->D; }
std::int64_t CueStream::samplesPushed() const { return state_->pushed; }
std::int64_t CueStream::valuesHandedOut() const { return state_->handedOut; }
