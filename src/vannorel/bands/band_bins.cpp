/*
 * Forwards each block of values to the widest set of bin loops this processor runs, picked once on
 * first use.
 */
#include "vannorel/bands/band_bins.h"

#include <limits>

#include "vannorel/bands/band_bin_loops.h"

namespace vannorel {

const BandBinLoops& everyTargetBandBins() { return bandBinLoopsOfThisFile; }

bool bandBinsFit(std::int64_t ildBinCount, std::int64_t cueBinCount) {
    constexpr std::int64_t largest = std::numeric_limits<std::int32_t>::max();
    // The bounds are strict because a NaN ILD takes the index just past the histogram: 80002 bins
    // use 0..80001, and the NaN gets 80002.
    return ildBinCount >= 2 && ildBinCount < largest && cueBinCount >= 1 &&
           cueBinCount < largest;
}

namespace {

const BandBinLoops& chosen() {
    // Initialised once even if several threads arrive together, as C++ guarantees for local
    // statics.
    static const BandBinLoops& loops = avx512BandBins() ? *avx512BandBins()
                                       : avx2BandBins() ? *avx2BandBins()
                                                        : everyTargetBandBins();
    return loops;
}

}  // namespace

void ildBins(const float* ild, double limit, double scale, double offset, std::int32_t fine,
             std::int64_t n, std::int32_t* bins) {
    chosen().ild(ild, limit, scale, offset, fine, n, bins);
}

void cueItdBins(const float* itd, const std::uint8_t* ambiguous, double rate, double binsPerLag,
                std::int32_t last, std::int64_t n, std::int32_t* bins) {
    chosen().cueItd(itd, ambiguous, rate, binsPerLag, last, n, bins);
}

}  // namespace vannorel
