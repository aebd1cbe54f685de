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

// The same loops compiled for AVX-512 (peak_refinement_avx512.cpp) and for
// AVX2 (peak_refinement_avx2.cpp), and whether this processor runs them;
// the functions above choose the widest it does. Empty where the build has
// no such code.
bool avx512PeakRefinement();
void cosinePeakValuesAvx512(const CosineFit& fit, const float* below, const float* at,
                            const float* above, float* out, std::int64_t n);
void cosinePeakOffsetsAvx512(const CosineFit& fit, const float* below, const float* at,
                             const float* above, double* offsets, std::int64_t n);
void parabolaPeakValuesAvx512(const float* below, const float* at, const float* above,
                              float* out, std::int64_t n);
void parabolaPeakOffsetsAvx512(const float* below, const float* at, const float* above,
                               double* out, std::int64_t n);
void refinedItdsAvx512(const std::int32_t* lag, std::int64_t D, const double* offset,
                       std::int32_t fs, float* out, std::int64_t n);

bool avx2PeakRefinement();
void cosinePeakValuesAvx2(const CosineFit& fit, const float* below, const float* at,
                          const float* above, float* out, std::int64_t n);
void cosinePeakOffsetsAvx2(const CosineFit& fit, const float* below, const float* at,
                           const float* above, double* offsets, std::int64_t n);
void parabolaPeakValuesAvx2(const float* below, const float* at, const float* above, float* out,
                            std::int64_t n);
void parabolaPeakOffsetsAvx2(const float* below, const float* at, const float* above,
                             double* out, std::int64_t n);
void refinedItdsAvx2(const std::int32_t* lag, std::int64_t D, const double* offset,
                     std::int32_t fs, float* out, std::int64_t n);

}  // namespace vannorel
