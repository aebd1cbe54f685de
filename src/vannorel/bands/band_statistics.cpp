/*
 * Accumulates one band's histograms and counts incrementally. startBandCounter sizes and clears
 * them and fills the lag table, and must run before the first countValue. Each value then passes
 * the warm-up, the coherence threshold and the optional rising test before it reaches the lag and
 * level histograms, with the preceding coherence carried in the counter from call to call.
 */
#include "vannorel/bands/band_statistics.h"

#include <algorithm>
#include <cmath>

namespace vannorel {
namespace {

// The lag index whose ITD is itd, or -1.
std::int64_t lagOfItd(const BandCounter& counter, float itd) {
    const std::int64_t D = counter.D;
    // Usually saves the table search: at fs 48000 an itd of 0.5 gives 24, so index 24 + D. The
    // guess counts only if the table holds exactly this float; a NaN fails the range test before
    // the cast.
    const double guess = std::nearbyint(static_cast<double>(itd) * counter.fs / 1000.0);
    if (guess >= static_cast<double>(-D) && guess <= static_cast<double>(D)) {
        const auto j = static_cast<std::int64_t>(guess) + D;
        if (counter.itdOfLag[static_cast<std::size_t>(j)] == itd) return j;
    }
    for (std::size_t j = 0; j < counter.itdOfLag.size(); ++j) {
        if (counter.itdOfLag[j] == itd) return static_cast<std::int64_t>(j);
    }
    return -1;
}

}  // namespace

void startBandCounter(BandCounter& counter, const CueParams& params, std::int64_t warmup,
                      const SelectionRule& rule) {
    const std::int64_t D = params.maxitds;
    counter.D = D;
    counter.fs = params.fs;
    counter.warmup = warmup;
    counter.previousIc = 0.0f;
    BandStatistics& s = counter.statistics;
    s.itdCounts.assign(static_cast<std::size_t>(2 * D + 1), 0);
    const double limit = std::fabs(static_cast<double>(params.maxild));
    const std::int64_t fine = std::max<std::int64_t>(1, rule.ildFineBins);
    // Two bins beyond the fine ones: bin 0 takes values at or below -limit, the last bin those at
    // or above limit.
    s.ildCounts.assign(static_cast<std::size_t>(fine + 2), 0);
    s.ildLimit = limit;
    // A limit of 0 would give a zero width and an infinite scale, hence the 1.0.
    s.ildBinWidth = limit > 0.0 ? 2.0 * limit / static_cast<double>(fine) : 1.0;
    // The bin of a value is (value / width) + limit / width + 1, with both
    // quotients as products by the one reciprocal, formed here once.
    counter.ildScale = 1.0 / s.ildBinWidth;
    counter.ildOffset = s.ildLimit * counter.ildScale;
    counter.itdOfLag.resize(static_cast<std::size_t>(2 * D + 1));
    for (std::int64_t j = 0; j <= 2 * D; ++j) {
        counter.itdOfLag[static_cast<std::size_t>(j)] = lagToItd(j, D, params.fs);
    }
}

void countValue(BandCounter& counter, const SelectionRule& rule, std::int64_t k, float ild,
                float itd, float ic) {
    const float previous = counter.previousIc;
    // Stored before any return, so the first value after the warm-up is still compared with its
    // true predecessor.
    counter.previousIc = ic;
    if (k < counter.warmup) return;
    BandStatistics& s = counter.statistics;
    ++s.values;
    // Written as a negation so that a NaN coherence is rejected too.
    if (!(ic > rule.icThreshold)) return;
    if (rule.rising && !(k > 0 && ic > previous)) return;
    ++s.coherent;
    const std::int64_t lag = lagOfItd(counter, itd);
    // A value without a matching lag stays in coherent, so the lag counts can sum to less.
    if (lag >= 0) ++s.itdCounts[static_cast<std::size_t>(lag)];
    if (std::isnan(ild)) {
        ++s.ildNan;
        return;
    }
    const auto fine = static_cast<std::int64_t>(s.ildCounts.size()) - 2;
    const double value = static_cast<double>(ild);
    std::int64_t bin = 0;
    if (value >= s.ildLimit) {
        bin = fine + 1;
    } else if (value > -s.ildLimit) {
        // With limit 10 and 20 fine bins the width is 1 and the offset 10: -9.5 gives 1.5, bin 1,
        // and 9.9 gives 20.9, bin 20. The clamp keeps rounding at the edges out of the outer bins.
        const auto index =
            static_cast<std::int64_t>(value * counter.ildScale + counter.ildOffset + 1.0);
        bin = std::min(fine, std::max<std::int64_t>(1, index));
    }
    ++s.ildCounts[static_cast<std::size_t>(bin)];
}

}  // namespace vannorel
