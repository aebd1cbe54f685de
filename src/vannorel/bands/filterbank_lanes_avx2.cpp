// Four gammatone filters in the four lanes of AVX2 doubles (see
// filterbank_lanes.h). This file alone is compiled for AVX2, and its loop
// runs only where the processor reports AVX2. Built for x86-64 only: 32-bit
// targets (eight vector registers) filter one channel at a time.
#include "vannorel/bands/filterbank.h"

#if defined(__GNUC__) && defined(__x86_64__)

#include <immintrin.h>

#include "vannorel/numerics/avx2_code_begin.h"

#include "vannorel/bands/filterbank_lanes.h"
#include "vannorel/bands/filterbank_turn_avx.h"
#include "vannorel/numerics/double_lanes_avx2.h"

namespace vannorel {
namespace {

// The turning of four samples for the loops of filterbank_lanes.h: four
// samples of each lane at t, turned from one row per filter into one row per
// sample, in double (load), and the outputs back (store).
struct Io {
    struct Rows {
        __m256d x[4];
    };
    static Rows load(const float* const* in, std::int64_t t);
    static void store(__m256d y0, __m256d y1, __m256d y2, __m256d y3, double* const* out,
                      std::int64_t t) {
        storeTransposed(y0, y1, y2, y3, out, t);
    }
};

Io::Rows Io::load(const float* const* in, std::int64_t t) {
    __m128 x0 = _mm_loadu_ps(in[0] + t);
    __m128 x1 = _mm_loadu_ps(in[1] + t);
    __m128 x2 = _mm_loadu_ps(in[2] + t);
    __m128 x3 = _mm_loadu_ps(in[3] + t);
    _MM_TRANSPOSE4_PS(x0, x1, x2, x3);
    return Rows{{_mm256_cvtps_pd(x0), _mm256_cvtps_pd(x1), _mm256_cvtps_pd(x2),
                 _mm256_cvtps_pd(x3)}};
}

constexpr GammatoneLaneKernel laneKernelOfThisFile = laneKernelOf<Avx2Doubles, Io>();

}  // namespace
}  // namespace vannorel

#include "vannorel/numerics/avx2_code_end.h"

namespace vannorel {

const GammatoneLaneKernel* avx2GammatoneLanes() {
    return processorHasAvx2() ? &laneKernelOfThisFile : nullptr;
}

}  // namespace vannorel

#else

namespace vannorel {

const GammatoneLaneKernel* avx2GammatoneLanes() { return nullptr; }

}  // namespace vannorel

#endif
