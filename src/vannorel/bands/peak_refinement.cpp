#include "vannorel/bands/peak_refinement.h"

#include "vannorel/bands/peak_refinement_loops.h"

namespace vannorel {

namespace {

// The widest loops this processor runs: AVX-512 (peak_refinement_avx512.cpp),
// AVX2 (peak_refinement_avx2.cpp), or those of every target below.
enum class Loops { everyTarget, avx2, avx512 };

Loops chosen() {
    static const Loops loops = avx512PeakRefinement() ? Loops::avx512
                               : avx2PeakRefinement() ? Loops::avx2
                                                      : Loops::everyTarget;
    return loops;
}

bool wide() { return chosen() == Loops::avx512; }
bool avx2() { return chosen() == Loops::avx2; }

}  // namespace

void cosinePeakValues(const CosineFit& fit, const float* below, const float* at,
                      const float* above, float* out, std::int64_t n) {
    if (wide()) return cosinePeakValuesAvx512(fit, below, at, above, out, n);
    if (avx2()) return cosinePeakValuesAvx2(fit, below, at, above, out, n);
    cosinePeakValuesLoop(fit, below, at, above, out, n);
}

void cosinePeakOffsetsOfBlock(const CosineFit& fit, const float* below, const float* at,
                              const float* above, double* offsets, std::int64_t n) {
    if (wide()) return cosinePeakOffsetsAvx512(fit, below, at, above, offsets, n);
    if (avx2()) return cosinePeakOffsetsAvx2(fit, below, at, above, offsets, n);
    cosinePeakOffsetsLoop(fit, below, at, above, offsets, n);
}

void parabolaPeakValues(const float* below, const float* at, const float* above, float* out,
                        std::int64_t n) {
    if (wide()) return parabolaPeakValuesAvx512(below, at, above, out, n);
    if (avx2()) return parabolaPeakValuesAvx2(below, at, above, out, n);
    parabolaPeakValuesLoop(below, at, above, out, n);
}

void parabolaPeakOffsets(const float* below, const float* at, const float* above, double* out,
                         std::int64_t n) {
    if (wide()) return parabolaPeakOffsetsAvx512(below, at, above, out, n);
    if (avx2()) return parabolaPeakOffsetsAvx2(below, at, above, out, n);
    parabolaPeakOffsetsLoop(below, at, above, out, n);
}

void refinedItds(const std::int32_t* lag, std::int64_t D, const double* offset, std::int32_t fs,
                 float* out, std::int64_t n) {
    if (wide()) return refinedItdsAvx512(lag, D, offset, fs, out, n);
    if (avx2()) return refinedItdsAvx2(lag, D, offset, fs, out, n);
    refinedItdsLoop(lag, D, offset, fs, out, n);
}

}  // namespace vannorel
