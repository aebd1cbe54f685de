// Eight doubles in the lanes of AVX-512F: the operations that the lane code
// of the numerics and the filterbank is written in. Included only by files
// compiled for AVX-512F, after their target pragma (x86-64 only).
#pragma once

#include <immintrin.h>

#include <cstdint>

namespace vannorel {
namespace {

struct Avx512Doubles {
    using T = __m512d;
    using Mask = __mmask8;
    static constexpr int width = 8;
    static T add(T a, T b) { return _mm512_add_pd(a, b); }
    static T sub(T a, T b) { return _mm512_sub_pd(a, b); }
    static T mul(T a, T b) { return _mm512_mul_pd(a, b); }
    static T div(T a, T b) { return _mm512_div_pd(a, b); }
    // With every lane selected: the same values, without an undefined source.
    static T sqrt(T a) { return _mm512_maskz_sqrt_pd(0xff, a); }
    // The sign flipped as an integer exclusive or (AVX-512F has no double one).
    static T neg(T a) {
        return _mm512_castsi512_pd(
            _mm512_xor_si512(_mm512_castpd_si512(a), _mm512_set1_epi64(INT64_MIN)));
    }
    static T set1(double v) { return _mm512_set1_pd(v); }
    static T load(const double* p) { return _mm512_loadu_pd(p); }
    static void store(double* p, T v) { _mm512_storeu_pd(p, v); }
    static Mask less(T a, T b) { return _mm512_cmp_pd_mask(a, b, _CMP_LT_OQ); }
    static Mask greater(T a, T b) { return _mm512_cmp_pd_mask(a, b, _CMP_GT_OQ); }
    static Mask unordered(T a) { return _mm512_cmp_pd_mask(a, a, _CMP_UNORD_Q); }
    static T select(Mask m, T ifTrue, T ifFalse) { return _mm512_mask_blend_pd(m, ifFalse, ifTrue); }
};

}  // namespace
}  // namespace vannorel
