/*
 * Hands each block of peaks to one table of loop functions, picked once per process for the
 * processor at hand. The included loops header gives this file its own copy of that table, the
 * fallback when neither wider one is available.
 */
#include "vannorel/bands/peak_refinement.h"

#include "vannorel/bands/peak_refinement_loops.h"

namespace vannorel {

const PeakRefinementLoops& everyTargetPeakRefinement() { return peakRefinementLoopsOfThisFile; }

namespace {

// The widest loops this processor runs: AVX-512, AVX2, or those of every
// target.
const PeakRefinementLoops& chosen() {
    // Initialised once, on the first call, even with several threads; a null from a getter means
    // its loops cannot run here, so the next set is tried.
    static const PeakRefinementLoops& loops = avx512PeakRefinement()   ? *avx512PeakRefinement()
                                              : avx2PeakRefinement() ? *avx2PeakRefinement()
                                                                     : everyTargetPeakRefinement();
    return loops;
}

}  // namespace

void cosinePeakValues(const CosineFit& fit, const float* below, const float* at,
                      const float* above, float* out, std::int64_t n) {
    chosen().cosineValues(fit, below, at, above, out, n);
}

void cosinePeakOffsetsOfBlock(const CosineFit& fit, const float* below, const float* at,
                              const float* above, double* offsets, std::int64_t n) {
    chosen().cosineOffsets(fit, below, at, above, offsets, n);
}

void parabolaPeakValues(const float* below, const float* at, const float* above, float* out,
                        std::int64_t n) {
    chosen().parabolaValues(below, at, above, out, n);
}

void parabolaPeakOffsets(const float* below, const float* at, const float* above, double* out,
                         std::int64_t n) {
    chosen().parabolaOffsets(below, at, above, out, n);
}

// Lag 52 with D 48, offset 0.5 and fs 45000 gives 4.5 / 45000 * 1000 = 0.1.
void refinedItds(const std::int32_t* lag, std::int64_t D, const double* offset, std::int32_t fs,
                 float* out, std::int64_t n) {
    chosen().itds(lag, D, offset, fs, out, n);
}

}  // namespace vannorel
