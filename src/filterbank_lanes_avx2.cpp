// Four gammatone filters in the four lanes of AVX2 doubles. Each lane runs
// the scalar filter's operations in its order (GammatoneFilter::filter): a
// multiply and an add or subtract per term, nothing fused, so every lane
// gives its filter's bits. This file alone is compiled for AVX2, and its
// loop runs only where the processor reports AVX2.
#include "filterbank.h"

#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__)) && defined(__SSE2__)

#include <immintrin.h>

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2")
#endif

namespace {

struct LaneFilters {
    __m256d g, pr, pi;
    __m256d r0, r1, r2, r3, i0, i1, i2, i3;
    __m256d two;

    // One sample of every lane's filter (x: the lanes' input samples);
    // returns the lanes' band values.
    __m256d step(__m256d x) {
        const __m256d nr0 = _mm256_add_pd(
            _mm256_mul_pd(g, x), _mm256_sub_pd(_mm256_mul_pd(pr, r0), _mm256_mul_pd(pi, i0)));
        const __m256d ni0 = _mm256_add_pd(_mm256_mul_pd(pr, i0), _mm256_mul_pd(pi, r0));
        const __m256d nr1 = stageRe(nr0, r1, i1);
        const __m256d ni1 = stageIm(ni0, r1, i1);
        const __m256d nr2 = stageRe(nr1, r2, i2);
        const __m256d ni2 = stageIm(ni1, r2, i2);
        const __m256d nr3 = stageRe(nr2, r3, i3);
        const __m256d ni3 = stageIm(ni2, r3, i3);
        r0 = nr0; i0 = ni0;
        r1 = nr1; i1 = ni1;
        r2 = nr2; i2 = ni2;
        r3 = nr3; i3 = ni3;
        return _mm256_mul_pd(two, nr3);
    }

    // g u + (pr r - pi i) and g u + (pr i + pi r).
    __m256d stageRe(__m256d u, __m256d r, __m256d i) const {
        return _mm256_add_pd(_mm256_mul_pd(g, u),
                             _mm256_sub_pd(_mm256_mul_pd(pr, r), _mm256_mul_pd(pi, i)));
    }
    __m256d stageIm(__m256d u, __m256d r, __m256d i) const {
        return _mm256_add_pd(_mm256_mul_pd(g, u),
                             _mm256_add_pd(_mm256_mul_pd(pr, i), _mm256_mul_pd(pi, r)));
    }
};

// The lanes' values of one field of the four filters.
template <typename Field>
__m256d gather(GammatoneFilter* const* f, Field field) {
    return _mm256_set_pd(field(*f[3]), field(*f[2]), field(*f[1]), field(*f[0]));
}

// Stores the lanes of v as stage s of the four filters (imaginary parts or real).
void scatter(__m256d v, GammatoneFilter* const* f, bool imaginary, int s) {
    alignas(32) double lanes[4];
    _mm256_store_pd(lanes, v);
    for (int k = 0; k < 4; ++k) {
        GammatoneFilter::Stages& stages = f[k]->stages();
        (imaginary ? stages.im : stages.re)[s] = lanes[k];
    }
}

void load(LaneFilters& l, GammatoneFilter* const* f) {
    l.g = gather(f, [](GammatoneFilter& x) { return x.coefficients().gain; });
    l.pr = gather(f, [](GammatoneFilter& x) { return x.coefficients().poleRe; });
    l.pi = gather(f, [](GammatoneFilter& x) { return x.coefficients().poleIm; });
    __m256d* re[4] = {&l.r0, &l.r1, &l.r2, &l.r3};
    __m256d* im[4] = {&l.i0, &l.i1, &l.i2, &l.i3};
    for (int s = 0; s < 4; ++s) {
        *re[s] = gather(f, [s](GammatoneFilter& x) { return x.stages().re[s]; });
        *im[s] = gather(f, [s](GammatoneFilter& x) { return x.stages().im[s]; });
    }
    l.two = _mm256_set1_pd(2.0);
}

void store(const LaneFilters& l, GammatoneFilter* const* f) {
    const __m256d re[4] = {l.r0, l.r1, l.r2, l.r3};
    const __m256d im[4] = {l.i0, l.i1, l.i2, l.i3};
    for (int s = 0; s < 4; ++s) {
        scatter(re[s], f, false, s);
        scatter(im[s], f, true, s);
    }
}

void filterLanes(GammatoneFilter* const* filters, const float* const* in, double* const* out,
                 std::int64_t n) {
    LaneFilters l;
    load(l, filters);
    std::int64_t t = 0;
    // Four samples of each lane at a time: the inputs turned from one row
    // per filter into one row per sample, the outputs back.
    for (; t + 4 <= n; t += 4) {
        __m128 x0 = _mm_loadu_ps(in[0] + t);
        __m128 x1 = _mm_loadu_ps(in[1] + t);
        __m128 x2 = _mm_loadu_ps(in[2] + t);
        __m128 x3 = _mm_loadu_ps(in[3] + t);
        _MM_TRANSPOSE4_PS(x0, x1, x2, x3);
        const __m256d y0 = l.step(_mm256_cvtps_pd(x0));
        const __m256d y1 = l.step(_mm256_cvtps_pd(x1));
        const __m256d y2 = l.step(_mm256_cvtps_pd(x2));
        const __m256d y3 = l.step(_mm256_cvtps_pd(x3));
        const __m256d lo01 = _mm256_unpacklo_pd(y0, y1);
        const __m256d hi01 = _mm256_unpackhi_pd(y0, y1);
        const __m256d lo23 = _mm256_unpacklo_pd(y2, y3);
        const __m256d hi23 = _mm256_unpackhi_pd(y2, y3);
        _mm256_storeu_pd(out[0] + t, _mm256_permute2f128_pd(lo01, lo23, 0x20));
        _mm256_storeu_pd(out[1] + t, _mm256_permute2f128_pd(hi01, hi23, 0x20));
        _mm256_storeu_pd(out[2] + t, _mm256_permute2f128_pd(lo01, lo23, 0x31));
        _mm256_storeu_pd(out[3] + t, _mm256_permute2f128_pd(hi01, hi23, 0x31));
    }
    for (; t < n; ++t) {
        const __m256d x =
            _mm256_set_pd(static_cast<double>(in[3][t]), static_cast<double>(in[2][t]),
                          static_cast<double>(in[1][t]), static_cast<double>(in[0][t]));
        alignas(32) double y[4];
        _mm256_store_pd(y, l.step(x));
        for (int k = 0; k < 4; ++k) out[k][t] = y[k];
    }
    store(l, filters);
}

}  // namespace

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

bool filterGammatoneLanesAvx2(GammatoneFilter* const* filters, const float* const* in,
                              double* const* out, std::int64_t n) {
    if (!__builtin_cpu_supports("avx2")) return false;
    filterLanes(filters, in, out, n);
    return true;
}

#else

bool filterGammatoneLanesAvx2(GammatoneFilter* const*, const float* const*, double* const*,
                              std::int64_t) {
    return false;
}

#endif
