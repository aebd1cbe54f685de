// The modes of a histogram, by a fixed rule, so that a distribution with
// several sources is reported as several values rather than one median.
//
// 1. The counts are smoothed by a triangular kernel of half-width h bins
//    (a box of 2h + 1 bins applied twice), in exact integer arithmetic.
// 2. Candidate peaks are the local maxima of the smoothed counts (the first
//    bin of a flat top).
// 3. Candidates are taken in order of height (ties: the lower bin first);
//    one is kept when it lies at least minSeparation bins from every kept
//    peak and the lowest smoothed count between it and the nearest kept peak
//    on each side is at most valleyRatio times its own height.
// 4. The bins between two adjacent kept peaks are split at the lowest
//    smoothed count between them (its first bin goes to the upper peak).
//    A mode is a kept peak with its bins: its weight the share of all
//    counts that fall in them, its spread the standard deviation of the
//    bins about the centre, weighted by the raw counts; its centre the mean
//    bin of the raw counts within 2h bins of the peak (the kernel's reach),
//    so that a few values far out in its bins do not move it.
// 5. The mode of least weight below minShare is dropped and step 4 repeated,
//    until every mode carries at least minShare (the largest one stays).
// Modes come out in ascending order of bin. Only integer sums and the basic
// operations of double: the same bits on every target.
#pragma once

#include <cstdint>
#include <vector>

namespace vannorel {

struct ModeRule {
    std::int64_t halfWidth = 2;      // h, bins
    std::int64_t minSeparation = 1;  // bins between kept peaks
    double valleyRatio = 0.5;
    double minShare = 0.1;           // of all counts
};

struct HistogramMode {
    double centre;  // bins (index 0 is the first bin)
    double weight;  // share of all counts, 0..1
    double spread;  // bins
    std::int64_t peak;  // the bin of the smoothed maximum
};

// Empty when every count is zero. Throws std::invalid_argument for a
// negative count, a negative half-width or separation, or a share or ratio
// outside 0..1.
std::vector<HistogramMode> histogramModes(const std::int64_t* counts, std::int64_t n,
                                          const ModeRule& rule);

// The smoothed counts of step 1 (for tests and pictures).
std::vector<std::int64_t> smoothedCounts(const std::int64_t* counts, std::int64_t n,
                                         std::int64_t halfWidth);

}  // namespace vannorel
