// The records of the analysis in memory: the two channels of a signal and
// the four cue series computed from it.
#pragma once

#include <cstdint>

namespace vannorel {

// Both channels of the input signal, N samples each.
struct StereoSignal {
    float* left = nullptr;
    float* right = nullptr;
    std::int64_t N = 0;
};

// The four output series, M values each; entry k belongs to input sample k + D.
struct CueSeries {
    float* ild = nullptr;
    float* itd = nullptr;
    float* ic = nullptr;
    float* power = nullptr;
    std::int64_t M = 0;
};

}  // namespace vannorel
