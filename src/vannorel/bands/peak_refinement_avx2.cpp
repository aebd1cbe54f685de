// The loops of peak_refinement_loops.h compiled for AVX2 (four doubles
// per vector), run only where the processor reports AVX2; x86-64 only.
#include "vannorel/bands/peak_refinement.h"

#if defined(__GNUC__) && defined(__x86_64__)

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2")
#endif

#include "vannorel/bands/peak_refinement_loops.h"

namespace vannorel {

void cosinePeakValuesAvx2(const CosineFit& fit, const float* below, const float* at,
                            const float* above, float* out, std::int64_t n) {
    cosinePeakValuesLoop(fit, below, at, above, out, n);
}

void cosinePeakOffsetsAvx2(const CosineFit& fit, const float* below, const float* at,
                             const float* above, double* offsets, std::int64_t n) {
    cosinePeakOffsetsLoop(fit, below, at, above, offsets, n);
}

void parabolaPeakValuesAvx2(const float* below, const float* at, const float* above,
                              float* out, std::int64_t n) {
    parabolaPeakValuesLoop(below, at, above, out, n);
}

void parabolaPeakOffsetsAvx2(const float* below, const float* at, const float* above,
                               double* out, std::int64_t n) {
    parabolaPeakOffsetsLoop(below, at, above, out, n);
}

void refinedItdsAvx2(const std::int32_t* lag, std::int64_t D, const double* offset,
                       std::int32_t fs, float* out, std::int64_t n) {
    refinedItdsLoop(lag, D, offset, fs, out, n);
}

}  // namespace vannorel

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

namespace vannorel {

bool avx2PeakRefinement() { return __builtin_cpu_supports("avx2"); }

}  // namespace vannorel

#else

namespace vannorel {

bool avx2PeakRefinement() { return false; }
void cosinePeakValuesAvx2(const CosineFit&, const float*, const float*, const float*, float*,
                            std::int64_t) {}
void cosinePeakOffsetsAvx2(const CosineFit&, const float*, const float*, const float*,
                             double*, std::int64_t) {}
void parabolaPeakValuesAvx2(const float*, const float*, const float*, float*, std::int64_t) {}
void parabolaPeakOffsetsAvx2(const float*, const float*, const float*, double*,
                               std::int64_t) {}
void refinedItdsAvx2(const std::int32_t*, std::int64_t, const double*, std::int32_t, float*,
                       std::int64_t) {}

}  // namespace vannorel

#endif
