// Four doubles in the lanes of AVX2: the operations that the lane code of
// the numerics and the filterbank is written in. Included only by files
// compiled for AVX2, after their target pragma (x86-64 only).
#pragma once

#include <immintrin.h>

namespace vannorel {
namespace {

struct Avx2Doubles {
    using T = __m256d;
    using Mask = __m256d;
    static constexpr int width = 4;
    static T add(T a, T b) { return _mm256_add_pd(a, b); }
    static T sub(T a, T b) { return _mm256_sub_pd(a, b); }
    static T mul(T a, T b) { return _mm256_mul_pd(a, b); }
    static T div(T a, T b) { return _mm256_div_pd(a, b); }
    static T sqrt(T a) { return _mm256_sqrt_pd(a); }
    static T neg(T a) { return _mm256_xor_pd(a, _mm256_set1_pd(-0.0)); }
    static T set1(double v) { return _mm256_set1_pd(v); }
    static T load(const double* p) { return _mm256_loadu_pd(p); }
    static void store(double* p, T v) { _mm256_storeu_pd(p, v); }
    static Mask less(T a, T b) { return _mm256_cmp_pd(a, b, _CMP_LT_OQ); }
    static Mask greater(T a, T b) { return _mm256_cmp_pd(a, b, _CMP_GT_OQ); }
    static Mask unordered(T a) { return _mm256_cmp_pd(a, a, _CMP_UNORD_Q); }
    static T select(Mask m, T ifTrue, T ifFalse) { return _mm256_blendv_pd(ifFalse, ifTrue, m); }
};

}  // namespace
}  // namespace vannorel
