// The refinement of a block of peaks between whole lags: the values of
// subsample_peak.h's functions for n peaks at once, bit for bit, written
// without branches so that the compiler takes several values per vector.
#pragma once

#include <cstdint>

#include "vannorel/numerics/subsample_peak.h"

namespace vannorel {

// out[i] = cosinePeakValue(fit, below[i], at[i], above[i]) rounded to single.
void cosinePeakValues(const CosineFit& fit, const float* below, const float* at,
                      const float* above, float* out, std::int64_t n);
// offsets[i] = cosinePeak(fit, below[i], at[i], above[i]).offset, as
// cosinePeakOffsets gives them.
void cosinePeakOffsetsOfBlock(const CosineFit& fit, const float* below, const float* at,
                              const float* above, double* offsets, std::int64_t n);
// parabolaPeak(below[i], at[i], above[i]): its value rounded to single, its offset.
void parabolaPeakValues(const float* below, const float* at, const float* above, float* out,
                        std::int64_t n);
void parabolaPeakOffsets(const float* below, const float* at, const float* above, double* out,
                         std::int64_t n);
// out[i] = refinedItd(lag[i], D, offset[i], fs).
void refinedItds(const std::int32_t* lag, std::int64_t D, const double* offset, std::int32_t fs,
                 float* out, std::int64_t n);

// One set of the loops above, as one instruction set compiles them.
struct PeakRefinementLoops {
    void (*cosineValues)(const CosineFit&, const float*, const float*, const float*, float*,
                         std::int64_t);
    void (*cosineOffsets)(const CosineFit&, const float*, const float*, const float*, double*,
                          std::int64_t);
    void (*parabolaValues)(const float*, const float*, const float*, float*, std::int64_t);
    void (*parabolaOffsets)(const float*, const float*, const float*, double*, std::int64_t);
    void (*itds)(const std::int32_t*, std::int64_t, const double*, std::int32_t, float*,
                 std::int64_t);
};

// The loops of every target (peak_refinement.cpp), and the same compiled
// for AVX-512 (peak_refinement_avx512.cpp) and AVX2
// (peak_refinement_avx2.cpp): null where the build has no such code or
// this processor does not run it. The functions above run the widest this
// processor runs.
const PeakRefinementLoops& everyTargetPeakRefinement();
const PeakRefinementLoops* avx512PeakRefinement();
const PeakRefinementLoops* avx2PeakRefinement();

}  // namespace vannorel
