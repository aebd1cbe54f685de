// Scalar lag kernels for every platform, and the choice of the fastest
// kernels at run time.
#include "lag_kernels.h"

namespace {

void updateCorrelationRunScalar(float* cross, float* shifted, SampleRun run, float alpha,
                                double keep, float ax) {
    // A backward run is read downwards from run.y: lag 3 takes y[-3], while cross and shifted are
    // still indexed upwards.
    const std::int64_t step = run.backward ? -1 : 1;
    for (std::int64_t i = 0; i < run.n; ++i) {
        const float y = run.y[i * step];
        cross[i] = smoothedEntry(keep, cross[i], ax * y);
        shifted[i] = smoothedEntry(keep, shifted[i], y * (alpha * y));
    }
}

void updatePowerRunScalar(float* power, SampleRun run, float a1, double keep) {
    const std::int64_t step = run.backward ? -1 : 1;
    for (std::int64_t i = 0; i < run.n; ++i) {
        power[i] = smoothedPower(keep, power[i], a1, run.y[i * step]);
    }
}

std::int64_t nextCandidateScalar(const float* cross, const float* shifted, float centre,
                                 std::int64_t from, std::int64_t n, LagBound bound) {
    // Returns the first lag kept at or after from. The result is n when every lag is excluded or
    // from is already n, so it must be compared with n before it is used as an index.
    for (std::int64_t i = from; i < n; ++i) {
        if (!boundExcludes(bound, cross[i], shifted[i], centre)) return i;
    }
    return n;
}

const LagKernels portableKernels{"portable", updateCorrelationRunScalar, updatePowerRunScalar,
                                 nextCandidateScalar};

}  // namespace

const LagKernels& portableLagKernels() { return portableKernels; }

const LagKernels& fastestLagKernels() {
    // Widest kernels first. A null pointer means a set cannot be used here, and the scalar table
    // at the end ensures that the reference is always valid.
    if (const LagKernels* avx2 = avx2LagKernels()) return *avx2;
    if (const LagKernels* sse2 = sse2LagKernels()) return *sse2;
    return portableKernels;
}
