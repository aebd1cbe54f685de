// The arc tangents of four doubles at a time in AVX2 (see
// portable_math_lanes.h). This file alone is compiled for AVX2, and runs
// only where the processor reports AVX2; x86-64 only.
#include <cstdint>

#include "vannorel/numerics/portable_math.h"

#if defined(__GNUC__) && defined(__x86_64__)

#include <immintrin.h>

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2")
#endif

#include "vannorel/numerics/portable_math_lanes.h"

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

void atansAvx2(const double* x, double* out, std::int64_t n) {
    atanOfEach<Avx2Doubles>(x, out, n);
}

}  // namespace
}  // namespace vannorel

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

namespace vannorel {

bool avx2AtanLanes() { return __builtin_cpu_supports("avx2"); }
void portableAtansAvx2(const double* x, double* out, std::int64_t n) { atansAvx2(x, out, n); }

}  // namespace vannorel

#else

namespace vannorel {

bool avx2AtanLanes() { return false; }
void portableAtansAvx2(const double*, double*, std::int64_t) {}

}  // namespace vannorel

#endif
