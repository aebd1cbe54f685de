// The statistics of one band, counted value by value as its cues arrive:
// how many values follow the warm-up, how many of them the selection rule
// takes as coherent, and their ITDs per lag and ILDs per bin.
#pragma once

#include <cstdint>
#include <vector>

#include "vannorel/bands/band_analysis.h"

namespace vannorel {

struct BandCounter {
    BandStatistics statistics;
    std::vector<float> itdOfLag;  // the ITD value of each lag index
    double ildScale = 0.0;        // 1 / ildBinWidth
    double ildOffset = 0.0;       // ildLimit * ildScale
    std::int64_t warmup = 0;      // values skipped at the start
    std::int64_t D = 0;
    std::int32_t fs = 0;
    float previousIc = 0.0f;
};

// Empty statistics for a band with these cue parameters.
void startBandCounter(BandCounter& counter, const CueParams& params, std::int64_t warmup,
                      const SelectionRule& rule);

// Counts value k of the band (k = 0, 1, ... in order).
void countValue(BandCounter& counter, const SelectionRule& rule, std::int64_t k, float ild,
                float itd, float ic);

}  // namespace vannorel
