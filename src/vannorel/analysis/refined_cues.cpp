/*
 * Runs two signals through one CueStream block by block and fits a parabola to each frame's peak
 * and its two neighbours, giving an ITD between whole lags and an interpolated IC.
 */
#include "vannorel/analysis/refined_cues.h"

#include <algorithm>

#include "vannorel/analysis/cue_stream.h"
#include "vannorel/analysis/frame_loop_state.h"
#include "vannorel/numerics/subsample_peak.h"

namespace vannorel {

RefinedCueSeries refinedCues(const CueParams& params, const float* left, const float* right,
                             std::int64_t n) {
    constexpr std::int64_t block = 8192;
    CueStream stream(params);
    const std::int64_t D = stream.lagRange();
    std::vector<float> ild(block), itd(block), ic(block), power(block);
    std::vector<float> icBelow(block), icAbove(block), itdBelow(block), itdAt(block),
        itdAbove(block);
    std::vector<std::int32_t> itdLag(block);
    const CueSeries out{ild.data(), itd.data(), ic.data(), power.data(), 0};
    const PeakNeighbours around{icBelow.data(), icAbove.data(), itdBelow.data(),
                                itdAt.data(),   itdAbove.data(), itdLag.data()};
    RefinedCueSeries refined;
    // A frame spans 2D + 1 samples, so n = 10 and D = 2 give 6 frames; without the test, a
    // negative difference would become a huge size_t.
    if (n > 2 * D) {
        refined.itd.reserve(static_cast<std::size_t>(n - 2 * D));
        refined.ic.reserve(static_cast<std::size_t>(n - 2 * D));
    }
    // The last block may be short: n = 20000 is pushed as 8192, 8192 and 3616 samples.
    for (std::int64_t at = 0; at < n; at += block) {
        const std::int64_t m = stream.push(left + at, right + at, std::min(block, n - at), out,
                                           around);
        for (std::int64_t i = 0; i < m; ++i) {
            const auto u = static_cast<std::size_t>(i);
            const RefinedPeak lag = parabolaPeak(itdBelow[u], itdAt[u], itdAbove[u]);
            // The IC's middle point is the ordinary ic output, so PeakNeighbours carries only its
            // two neighbours.
            const RefinedPeak value = parabolaPeak(icBelow[u], ic[u], icAbove[u]);
            refined.itd.push_back(refinedItd(itdLag[u], D, lag.offset, params.fs));
            refined.ic.push_back(static_cast<float>(value.value));
        }
    }
    stream.finish();
    return refined;
}

}  // namespace vannorel
