// Eight gammatone filters in the eight lanes of AVX-512 doubles (see
// filterbank_lanes.h). This file alone is compiled for AVX-512, and its loop
// runs only where the processor reports AVX-512F. Built for x86-64 only: 32-bit
// targets (eight vector registers) filter one channel at a time.
#include "vannorel/bands/filterbank.h"

#if defined(__GNUC__) && defined(__x86_64__)

#include <immintrin.h>

#include "vannorel/numerics/avx512_code_begin.h"

#include "vannorel/bands/filterbank_lanes.h"
#include "vannorel/bands/filterbank_turn_avx.h"
#include "vannorel/numerics/double_lanes_avx512.h"

namespace vannorel {
namespace {

// Lanes 0..3 and 4..7 (extracted with every lane selected: the same values,
// without the undefined source of the plain extraction).
__m256d lowerHalf(__m512d y) { return _mm512_maskz_extractf64x4_pd(0xf, y, 0); }
__m256d upperHalf(__m512d y) { return _mm512_maskz_extractf64x4_pd(0xf, y, 1); }

// The turning of four samples for the loops of filterbank_lanes.h: four
// samples of each of the eight lanes at t, turned as in the AVX2 file, each
// half of the lanes on its own (load), and the outputs back, four rows of
// eight doubles (one per sample) into the eight lanes' rows (store).
struct Io {
    struct Rows {
        __m512d x[4];
    };
    static Rows load(const float* const* in, std::int64_t t);
    static void store(__m512d y0, __m512d y1, __m512d y2, __m512d y3, double* const* out,
                      std::int64_t t);
};

// The conversion with every lane selected: the same values, without an
// undefined source.
Io::Rows Io::load(const float* const* in, std::int64_t t) {
    __m128 a0 = _mm_loadu_ps(in[0] + t);
    __m128 a1 = _mm_loadu_ps(in[1] + t);
    __m128 a2 = _mm_loadu_ps(in[2] + t);
    __m128 a3 = _mm_loadu_ps(in[3] + t);
    __m128 b0 = _mm_loadu_ps(in[4] + t);
    __m128 b1 = _mm_loadu_ps(in[5] + t);
    __m128 b2 = _mm_loadu_ps(in[6] + t);
    __m128 b3 = _mm_loadu_ps(in[7] + t);
    _MM_TRANSPOSE4_PS(a0, a1, a2, a3);
    _MM_TRANSPOSE4_PS(b0, b1, b2, b3);
    return Rows{{_mm512_maskz_cvtps_pd(0xff, _mm256_set_m128(b0, a0)),
                 _mm512_maskz_cvtps_pd(0xff, _mm256_set_m128(b1, a1)),
                 _mm512_maskz_cvtps_pd(0xff, _mm256_set_m128(b2, a2)),
                 _mm512_maskz_cvtps_pd(0xff, _mm256_set_m128(b3, a3))}};
}

void Io::store(__m512d y0, __m512d y1, __m512d y2, __m512d y3, double* const* out,
               std::int64_t t) {
    storeTransposed(lowerHalf(y0), lowerHalf(y1), lowerHalf(y2), lowerHalf(y3), out, t);
    storeTransposed(upperHalf(y0), upperHalf(y1), upperHalf(y2), upperHalf(y3), out + 4, t);
}

constexpr GammatoneLaneKernel laneKernelOfThisFile = laneKernelOf<Avx512Doubles, Io>();

}  // namespace
}  // namespace vannorel

#include "vannorel/numerics/avx512_code_end.h"

namespace vannorel {

const GammatoneLaneKernel* avx512GammatoneLanes() {
    return processorHasAvx512f() ? &laneKernelOfThisFile : nullptr;
}

}  // namespace vannorel

#else

namespace vannorel {

const GammatoneLaneKernel* avx512GammatoneLanes() { return nullptr; }

}  // namespace vannorel

#endif
