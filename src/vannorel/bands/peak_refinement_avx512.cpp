// The loops of peak_refinement_loops.h compiled for AVX-512 (eight doubles
// per vector), run only where the processor reports AVX-512F; x86-64 only.
#include "vannorel/bands/peak_refinement.h"

#if defined(__GNUC__) && defined(__x86_64__)

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx512f"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx512f,prefer-vector-width=512")
#endif

#include "vannorel/bands/peak_refinement_loops.h"

namespace vannorel {

void cosinePeakValuesAvx512(const CosineFit& fit, const float* below, const float* at,
                            const float* above, float* out, std::int64_t n) {
    cosinePeakValuesLoop(fit, below, at, above, out, n);
}

void cosinePeakOffsetsAvx512(const CosineFit& fit, const float* below, const float* at,
                             const float* above, double* offsets, std::int64_t n) {
    cosinePeakOffsetsLoop(fit, below, at, above, offsets, n);
}

void parabolaPeakValuesAvx512(const float* below, const float* at, const float* above,
                              float* out, std::int64_t n) {
    parabolaPeakValuesLoop(below, at, above, out, n);
}

void parabolaPeakOffsetsAvx512(const float* below, const float* at, const float* above,
                               double* out, std::int64_t n) {
    parabolaPeakOffsetsLoop(below, at, above, out, n);
}

void refinedItdsAvx512(const std::int32_t* lag, std::int64_t D, const double* offset,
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

bool avx512PeakRefinement() { return __builtin_cpu_supports("avx512f"); }

}  // namespace vannorel

#else

namespace vannorel {

bool avx512PeakRefinement() { return false; }
void cosinePeakValuesAvx512(const CosineFit&, const float*, const float*, const float*, float*,
                            std::int64_t) {}
void cosinePeakOffsetsAvx512(const CosineFit&, const float*, const float*, const float*,
                             double*, std::int64_t) {}
void parabolaPeakValuesAvx512(const float*, const float*, const float*, float*, std::int64_t) {}
void parabolaPeakOffsetsAvx512(const float*, const float*, const float*, double*,
                               std::int64_t) {}
void refinedItdsAvx512(const std::int32_t*, std::int64_t, const double*, std::int32_t, float*,
                       std::int64_t) {}

}  // namespace vannorel

#endif
