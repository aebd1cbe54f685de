// Broadband cues between whole lags: the stream's ITD and IC peaks refined
// by the parabola through each peak and its two neighbours
// (numerics/subsample_peak.h). A broadband correlation has no one
// frequency for the cosine fit; the parabola is exact where the peak is
// quadratic, and for white noise band-limited to fs/2 (a sinc-shaped peak)
// it is off by at most about 0.05 lags.
#pragma once

#include <cstdint>
#include <vector>

#include "vannorel/analysis/cue_analysis.h"

namespace vannorel {

struct RefinedCueSeries {
    std::vector<float> itd;  // ms
    std::vector<float> ic;   // at the refined peak
};

// The refined values of every cue value of the two channels (n samples
// each): n - 2D values, none for n < 2D. Same bits on every target.
RefinedCueSeries refinedCues(const CueParams& params, const float* left, const float* right,
                             std::int64_t n);

}  // namespace vannorel
