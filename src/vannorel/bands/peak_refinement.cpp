#include "vannorel/bands/peak_refinement.h"

#include "vannorel/bands/peak_refinement_loops.h"

namespace vannorel {

namespace {

// The AVX-512 loops where this processor has them (peak_refinement_avx512.cpp).
bool wide() {
    static const bool has = avx512PeakRefinement();
    return has;
}

}  // namespace

void cosinePeakValues(const CosineFit& fit, const float* below, const float* at,
                      const float* above, float* out, std::int64_t n) {
    if (wide()) return cosinePeakValuesAvx512(fit, below, at, above, out, n);
    cosinePeakValuesLoop(fit, below, at, above, out, n);
}

void cosinePeakOffsetsOfBlock(const CosineFit& fit, const float* below, const float* at,
                              const float* above, double* offsets, std::int64_t n) {
    if (wide()) return cosinePeakOffsetsAvx512(fit, below, at, above, offsets, n);
    cosinePeakOffsetsLoop(fit, below, at, above, offsets, n);
}

void parabolaPeakValues(const float* below, const float* at, const float* above, float* out,
                        std::int64_t n) {
    if (wide()) return parabolaPeakValuesAvx512(below, at, above, out, n);
    parabolaPeakValuesLoop(below, at, above, out, n);
}

void parabolaPeakOffsets(const float* below, const float* at, const float* above, double* out,
                         std::int64_t n) {
    if (wide()) return parabolaPeakOffsetsAvx512(below, at, above, out, n);
    parabolaPeakOffsetsLoop(below, at, above, out, n);
}

void refinedItds(const std::int32_t* lag, std::int64_t D, const double* offset, std::int32_t fs,
                 float* out, std::int64_t n) {
    if (wide()) return refinedItdsAvx512(lag, D, offset, fs, out, n);
    refinedItdsLoop(lag, D, offset, fs, out, n);
}

}  // namespace vannorel
