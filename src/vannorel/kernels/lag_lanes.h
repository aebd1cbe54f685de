// Lane types for the frame loop: the same few operations on one float
// (ScalarLanes), four (Sse2Lanes), eight (Avx2Lanes) or sixteen
// (Avx512Lanes). Each type names a narrower one for the entries left over at
// the end of a run, and the type that runs the smoothing updates: for AVX2
// that is Avx2SmoothingLanes, four floats widened to one register of four
// doubles, which avoids the lane shuffles of splitting eight floats and is
// much faster; for AVX-512 likewise Avx512SmoothingLanes, eight floats
// widened to one register of eight doubles.
//
// Included only by the kernel files; everything here has internal linkage, so
// each kernel file gets its own copy compiled for its instruction set. The
// vector types exist only where the compiler targets that instruction set
// (the AVX2 and AVX-512 kernel files switch it on for themselves alone, and
// say so with VANNOREL_AVX2_LANES and VANNOREL_AVX512_LANES, since the
// compiler's own __AVX2__ and __AVX512F__ stay unset there).
#pragma once

#include <cstdint>

#include "vannorel/kernels/frame_inline.h"
#include "vannorel/kernels/lag_formulas.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(VANNOREL_AVX2_LANES) || defined(VANNOREL_AVX512_LANES)
#include <immintrin.h>
#endif

namespace vannorel {

namespace {

struct ScalarLanes {
    static constexpr int width = 1;
    // Whether loadFirst exists: a vector of the first n < width values,
    // without reading past them.
    static constexpr bool masked = false;
    using Narrower = ScalarLanes;
    using Smoothing = ScalarLanes;
    using Floats = float;

    static Floats load(const float* p) { return *p; }
    // p[0], p[-1], ...: one lane, so the same.
    static Floats loadBackward(const float* p) { return *p; }
    static void store(float* p, Floats v) { *p = v; }
    static Floats broadcast(float v) { return v; }
    static Floats mul(Floats a, Floats b) { return a * b; }
    static Floats smoothed(double keep, Floats old, Floats increment) {
        return smoothedEntry(keep, old, increment);
    }
    // fresh + (1 - a1) * old, as the level bank adds.
    static Floats freshPlusKept(double keep, Floats old, Floats fresh) {
        return static_cast<float>(static_cast<double>(fresh) + keep * static_cast<double>(old));
    }
    // Bit m set when lane m is excluded by the bound (lag_formulas.h).
    static VANNOREL_FRAME_INLINE unsigned excluded(const LagBound& bound, Floats cross, Floats shifted, Floats centre) {
        return boundExcludes(bound, cross, shifted, centre) ? 1u : 0u;
    }
};

#if defined(__SSE2__)
struct Sse2Lanes {
    static constexpr int width = 4;
    static constexpr bool masked = false;
    using Narrower = ScalarLanes;
    using Smoothing = Sse2Lanes;
    using Floats = __m128;

    static Floats load(const float* p) { return _mm_loadu_ps(p); }
    static Floats loadBackward(const float* p) {
        const __m128 v = _mm_loadu_ps(p - 3);
        return _mm_shuffle_ps(v, v, _MM_SHUFFLE(0, 1, 2, 3));
    }
    static void store(float* p, Floats v) { _mm_storeu_ps(p, v); }
    static Floats broadcast(float v) { return _mm_set1_ps(v); }
    static Floats mul(Floats a, Floats b) { return _mm_mul_ps(a, b); }
    static __m128d lowToDouble(Floats v) { return _mm_cvtps_pd(v); }
    static __m128d highToDouble(Floats v) { return _mm_cvtps_pd(_mm_movehl_ps(v, v)); }
    static Floats toSingle(__m128d low, __m128d high) {
        return _mm_movelh_ps(_mm_cvtpd_ps(low), _mm_cvtpd_ps(high));
    }
    static Floats smoothed(double keep, Floats old, Floats increment) {
        const __m128d k = _mm_set1_pd(keep);
        return toSingle(_mm_add_pd(_mm_mul_pd(k, lowToDouble(old)), lowToDouble(increment)),
                        _mm_add_pd(_mm_mul_pd(k, highToDouble(old)), highToDouble(increment)));
    }
    static Floats freshPlusKept(double keep, Floats old, Floats fresh) {
        const __m128d k = _mm_set1_pd(keep);
        return toSingle(_mm_add_pd(lowToDouble(fresh), _mm_mul_pd(k, lowToDouble(old))),
                        _mm_add_pd(highToDouble(fresh), _mm_mul_pd(k, highToDouble(old))));
    }
    static VANNOREL_FRAME_INLINE unsigned excluded(const LagBound& bound, Floats cross, Floats shifted, Floats centre) {
        const __m128 ws =
            _mm_mul_ps(_mm_set1_ps(bound.w),
                       _mm_add_ps(_mm_mul_ps(shifted, centre), _mm_set1_ps(boundEnergyFloor)));
        const __m128 limit = _mm_min_ps(ws, _mm_set1_ps(largestFloat));  // NaN: the second
        const __m128 magnitude = _mm_andnot_ps(_mm_set1_ps(-0.0f), cross);
        return static_cast<unsigned>(
            _mm_movemask_ps(_mm_cmplt_ps(_mm_mul_ps(cross, magnitude), limit)));
    }
};
#endif

#if defined(VANNOREL_AVX2_LANES) || defined(VANNOREL_AVX512_LANES)
// Four lags as the SSE2 lanes hold them, widened to one register of doubles
// for the smoothing step.
struct Avx2SmoothingLanes : Sse2Lanes {
    static Floats smoothed(double keep, Floats old, Floats increment) {
        const __m256d k = _mm256_set1_pd(keep);
        return _mm256_cvtpd_ps(
            _mm256_add_pd(_mm256_mul_pd(k, _mm256_cvtps_pd(old)), _mm256_cvtps_pd(increment)));
    }
    static Floats freshPlusKept(double keep, Floats old, Floats fresh) {
        const __m256d k = _mm256_set1_pd(keep);
        return _mm256_cvtpd_ps(
            _mm256_add_pd(_mm256_cvtps_pd(fresh), _mm256_mul_pd(k, _mm256_cvtps_pd(old))));
    }
};

struct Avx2Lanes {
    static constexpr int width = 8;
    static constexpr bool masked = true;
    using Narrower = Sse2Lanes;
    using Smoothing = Avx2SmoothingLanes;
    using Floats = __m256;

    static Floats load(const float* p) { return _mm256_loadu_ps(p); }
    // p[0 .. n), zeros in the lanes above (0 <= n <= 8); nothing else is read.
    static Floats loadFirst(const float* p, int n) {
        const __m256i lanes = _mm256_cmpgt_epi32(_mm256_set1_epi32(n),
                                                 _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
        return _mm256_maskload_ps(p, lanes);
    }
    static Floats loadBackward(const float* p) {
        return _mm256_permutevar8x32_ps(_mm256_loadu_ps(p - 7),
                                        _mm256_setr_epi32(7, 6, 5, 4, 3, 2, 1, 0));
    }
    static void store(float* p, Floats v) { _mm256_storeu_ps(p, v); }
    static Floats broadcast(float v) { return _mm256_set1_ps(v); }
    static Floats mul(Floats a, Floats b) { return _mm256_mul_ps(a, b); }
    static __m256d lowToDouble(Floats v) { return _mm256_cvtps_pd(_mm256_castps256_ps128(v)); }
    static __m256d highToDouble(Floats v) { return _mm256_cvtps_pd(_mm256_extractf128_ps(v, 1)); }
    static Floats toSingle(__m256d low, __m256d high) {
        return _mm256_set_m128(_mm256_cvtpd_ps(high), _mm256_cvtpd_ps(low));
    }
    static Floats smoothed(double keep, Floats old, Floats increment) {
        const __m256d k = _mm256_set1_pd(keep);
        return toSingle(
            _mm256_add_pd(_mm256_mul_pd(k, lowToDouble(old)), lowToDouble(increment)),
            _mm256_add_pd(_mm256_mul_pd(k, highToDouble(old)), highToDouble(increment)));
    }
    static Floats freshPlusKept(double keep, Floats old, Floats fresh) {
        const __m256d k = _mm256_set1_pd(keep);
        return toSingle(_mm256_add_pd(lowToDouble(fresh), _mm256_mul_pd(k, lowToDouble(old))),
                        _mm256_add_pd(highToDouble(fresh), _mm256_mul_pd(k, highToDouble(old))));
    }
    static VANNOREL_FRAME_INLINE unsigned excluded(const LagBound& bound, Floats cross, Floats shifted, Floats centre) {
        const __m256 ws = _mm256_mul_ps(
            _mm256_set1_ps(bound.w),
            _mm256_add_ps(_mm256_mul_ps(shifted, centre), _mm256_set1_ps(boundEnergyFloor)));
        const __m256 limit = _mm256_min_ps(ws, _mm256_set1_ps(largestFloat));  // NaN: the second
        const __m256 magnitude = _mm256_andnot_ps(_mm256_set1_ps(-0.0f), cross);
        return static_cast<unsigned>(
            _mm256_movemask_ps(_mm256_cmp_ps(_mm256_mul_ps(cross, magnitude), limit, _CMP_LT_OQ)));
    }
};
#endif

#if defined(VANNOREL_AVX512_LANES)
// Eight lags as the AVX2 lanes hold them, widened to one register of eight
// doubles for the smoothing step. _mm512_cvtpd_ps rounds by the current
// rounding mode (to nearest), as the scalar conversion does.
struct Avx512SmoothingLanes : Avx2Lanes {
    using Narrower = Avx2SmoothingLanes;
    static Floats smoothed(double keep, Floats old, Floats increment) {
        const __m512d k = _mm512_set1_pd(keep);
        return _mm512_cvtpd_ps(
            _mm512_add_pd(_mm512_mul_pd(k, _mm512_cvtps_pd(old)), _mm512_cvtps_pd(increment)));
    }
    static Floats freshPlusKept(double keep, Floats old, Floats fresh) {
        const __m512d k = _mm512_set1_pd(keep);
        return _mm512_cvtpd_ps(
            _mm512_add_pd(_mm512_cvtps_pd(fresh), _mm512_mul_pd(k, _mm512_cvtps_pd(old))));
    }
};

struct Avx512Lanes {
    static constexpr int width = 16;
    static constexpr bool masked = true;
    using Narrower = Avx2Lanes;
    using Smoothing = Avx512SmoothingLanes;
    using Floats = __m512;

    static Floats load(const float* p) { return _mm512_loadu_ps(p); }
    static Floats loadFirst(const float* p, int n) {
        return _mm512_maskz_loadu_ps(static_cast<__mmask16>((1u << n) - 1u), p);
    }
    static Floats loadBackward(const float* p) {
        return _mm512_permutexvar_ps(
            _mm512_setr_epi32(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0),
            _mm512_loadu_ps(p - 15));
    }
    static void store(float* p, Floats v) { _mm512_storeu_ps(p, v); }
    static Floats broadcast(float v) { return _mm512_set1_ps(v); }
    static Floats mul(Floats a, Floats b) { return _mm512_mul_ps(a, b); }
    static VANNOREL_FRAME_INLINE unsigned excluded(const LagBound& bound, Floats cross, Floats shifted, Floats centre) {
        const __m512 ws = _mm512_mul_ps(
            _mm512_set1_ps(bound.w),
            _mm512_add_ps(_mm512_mul_ps(shifted, centre), _mm512_set1_ps(boundEnergyFloor)));
        // min returns its second operand when the first is NaN, as the scalar test needs.
        const __m512 limit = _mm512_min_ps(ws, _mm512_set1_ps(largestFloat));
        const __m512 magnitude = _mm512_abs_ps(cross);
        return static_cast<unsigned>(
            _mm512_cmp_ps_mask(_mm512_mul_ps(cross, magnitude), limit, _CMP_LT_OQ));
    }
};
#endif

}  // namespace

}  // namespace vannorel
