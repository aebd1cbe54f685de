// AVX2 lag kernels: eight lags per step. Compiled for AVX2 function by
// function (target attributes), and used only when the processor reports
// AVX2, so the same program still runs on processors without it.
#include "lag_kernels.h"

#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__)) && defined(__SSE2__)

#include <immintrin.h>

// Applied to each function that uses AVX2 intrinsics, so the rest of the program needs no AVX2
// compiler flag.
#define VANNOREL_AVX2 __attribute__((target("avx2")))

namespace {

// Eight shifted values y[i..i+7], or y[-i], ..., y[-i-7].
VANNOREL_AVX2 __m256 loadRun8(SampleRun run, std::int64_t i) {
    if (!run.backward) return _mm256_loadu_ps(run.y + i);
    // The eight values of a backward run end at y[-i], so the load starts seven entries lower: for
    // i = 8 it reads y[-15] to y[-8], and the permutation below then puts y[-8] in lane 0.
    const __m256 v = _mm256_loadu_ps(run.y - i - 7);
    return _mm256_permutevar8x32_ps(v, _mm256_setr_epi32(7, 6, 5, 4, 3, 2, 1, 0));
}

// Four doubles fill a register, so eight floats are widened in two halves; the widening itself is
// exact.
VANNOREL_AVX2 __m256d lowToDouble(__m256 v) { return _mm256_cvtps_pd(_mm256_castps256_ps128(v)); }
VANNOREL_AVX2 __m256d highToDouble(__m256 v) { return _mm256_cvtps_pd(_mm256_extractf128_ps(v, 1)); }
VANNOREL_AVX2 __m256 toSingle(__m256d low, __m256d high) {
    // The high half is the first argument, which keeps lane m at entry m.
    return _mm256_set_m128(_mm256_cvtpd_ps(high), _mm256_cvtpd_ps(low));
}

// (1 - alpha) * old + increment for eight entries, in double, rounded to single.
VANNOREL_AVX2 __m256 smoothed8(__m256d keep, __m256 old, __m256 increment) {
    // Multiplication and addition round separately in double. A fused multiply-add would round
    // once and could change the last bit of a result.
    const __m256d low = _mm256_add_pd(_mm256_mul_pd(keep, lowToDouble(old)), lowToDouble(increment));
    const __m256d high =
        _mm256_add_pd(_mm256_mul_pd(keep, highToDouble(old)), highToDouble(increment));
    return toSingle(low, high);
}

// fresh + (1 - a1) * old for eight entries, in double, rounded to single.
VANNOREL_AVX2 __m256 freshPlusKept8(__m256d keep, __m256 old, __m256 fresh) {
    const __m256d low = _mm256_add_pd(lowToDouble(fresh), _mm256_mul_pd(keep, lowToDouble(old)));
    const __m256d high =
        _mm256_add_pd(highToDouble(fresh), _mm256_mul_pd(keep, highToDouble(old)));
    return toSingle(low, high);
}

VANNOREL_AVX2 void updateCorrelationRunAvx2(float* cross, float* shifted, SampleRun run,
                                            float alpha, double keep, float ax) {
    const __m256 alpha8 = _mm256_set1_ps(alpha);
    const __m256 ax8 = _mm256_set1_ps(ax);
    const __m256d keep4 = _mm256_set1_pd(keep);
    std::int64_t i = 0;
    // Takes whole vectors only: a run of 21 lags does 0 to 15 here and leaves 5, while a run
    // shorter than 8 goes entirely to the call below.
    for (; i + 8 <= run.n; i += 8) {
        const __m256 y = loadRun8(run, i);
        const __m256 crossIncrement = _mm256_mul_ps(ax8, y);
        // Grouped as y * (alpha * y), like the scalar kernel; float products are not associative,
        // so (y * y) * alpha could round differently.
        const __m256 shiftedIncrement = _mm256_mul_ps(y, _mm256_mul_ps(alpha8, y));
        _mm256_storeu_ps(cross + i, smoothed8(keep4, _mm256_loadu_ps(cross + i), crossIncrement));
        _mm256_storeu_ps(shifted + i,
                         smoothed8(keep4, _mm256_loadu_ps(shifted + i), shiftedIncrement));
    }
    // Moves the start of the run so that its entry 0 is lag i, matching cross + i and shifted + i.
    // After 16 lags a backward run starts at y - 16, a forward one at y + 16.
    const SampleRun rest{run.backward ? run.y - i : run.y + i, run.n - i, run.backward};
    // The pointer needs no null check: this branch is built only under __SSE2__, where
    // sse2LagKernels returns a table.
    sse2LagKernels()->updateCorrelationRun(cross + i, shifted + i, rest, alpha, keep, ax);
}

VANNOREL_AVX2 void updatePowerRunAvx2(float* power, SampleRun run, float a1, double keep) {
    const __m256 a18 = _mm256_set1_ps(a1);
    const __m256d keep4 = _mm256_set1_pd(keep);
    std::int64_t i = 0;
    for (; i + 8 <= run.n; i += 8) {
        const __m256 y = loadRun8(run, i);
        const __m256 fresh = _mm256_mul_ps(_mm256_mul_ps(a18, y), y);
        _mm256_storeu_ps(power + i, freshPlusKept8(keep4, _mm256_loadu_ps(power + i), fresh));
    }
    const SampleRun rest{run.backward ? run.y - i : run.y + i, run.n - i, run.backward};
    sse2LagKernels()->updatePowerRun(power + i, rest, a1, keep);
}

// Bit m set when lag i + m is excluded by the bound (see lag_kernels.h).
VANNOREL_AVX2 int excludedMask8(const float* cross, const float* shifted, __m256 centre8,
                                __m256 w8, std::int64_t i) {
    const __m256 c = _mm256_loadu_ps(cross + i);
    const __m256 p = _mm256_mul_ps(_mm256_loadu_ps(shifted + i), centre8);
    const __m256 cc = _mm256_mul_ps(c, c);
    // Comparing cc with w * (p + floor) works on squares, so the test needs neither a division nor
    // a square root.
    const __m256 ws = _mm256_mul_ps(w8, _mm256_add_ps(p, _mm256_set1_ps(boundEnergyFloor)));
    // Squaring loses the sign (c = -3 gives cc = 9), so lags with c at or below zero are excluded
    // by a test of their own.
    const __m256 nonPositive = _mm256_cmp_ps(c, _mm256_setzero_ps(), _CMP_LE_OQ);
    // Ordered comparisons are false for NaN, so a NaN in c, or in p where c is positive, leaves
    // the lag in as a candidate. A square outside the two limits cannot exclude a lag either.
    __m256 below = _mm256_and_ps(_mm256_cmp_ps(p, _mm256_setzero_ps(), _CMP_GE_OQ),
                                 _mm256_cmp_ps(cc, _mm256_set1_ps(boundLowestSquare), _CMP_GE_OQ));
    below = _mm256_and_ps(below, _mm256_cmp_ps(cc, _mm256_set1_ps(boundHighestSquare), _CMP_LE_OQ));
    below = _mm256_and_ps(below, _mm256_cmp_ps(cc, ws, _CMP_LT_OQ));
    return _mm256_movemask_ps(_mm256_or_ps(nonPositive, below));
}

VANNOREL_AVX2 std::int64_t nextCandidateAvx2(const float* cross, const float* shifted,
                                             float centre, std::int64_t from, std::int64_t n,
                                             LagBound bound) {
    const __m256 centre8 = _mm256_set1_ps(centre);
    const __m256 w8 = _mm256_set1_ps(bound.w);
    std::int64_t i = from;
    for (; i + 8 <= n; i += 8) {
        // The complement also sets the bits above the eight lanes, hence the 0xff. An excluded
        // mask of 11110111 leaves 00001000, so the result is i + 3; zero must be tested first
        // because __builtin_ctz is undefined for it.
        const int kept = ~excludedMask8(cross, shifted, centre8, w8, i) & 0xff;
        if (kept != 0) return i + __builtin_ctz(static_cast<unsigned>(kept));
    }
    // The arrays are passed unmoved with i as the start, so the lag returned needs no offset.
    return sse2LagKernels()->nextCandidate(cross, shifted, centre, i, n, bound);
}

const LagKernels avx2Kernels{"avx2", updateCorrelationRunAvx2, updatePowerRunAvx2,
                             nextCandidateAvx2};

}  // namespace

const LagKernels* avx2LagKernels() {
    // Asked at run time; null sends fastestLagKernels on to the next choice.
    return __builtin_cpu_supports("avx2") ? &avx2Kernels : nullptr;
}

#else

const LagKernels* avx2LagKernels() { return nullptr; }

#endif
