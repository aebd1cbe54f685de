// SSE2 lag kernels: four lags per step. Every x86 processor this program
// runs on has SSE2; other processors build none of this.
#include "lag_kernels.h"

#if defined(__SSE2__)

#include <emmintrin.h>

namespace {

// Four shifted values y[i..i+3], or y[-i], y[-i-1], y[-i-2], y[-i-3].
__m128 loadRun4(SampleRun run, std::int64_t i) {
    if (!run.backward) return _mm_loadu_ps(run.y + i);
    const __m128 v = _mm_loadu_ps(run.y - i - 3);
    return _mm_shuffle_ps(v, v, _MM_SHUFFLE(0, 1, 2, 3));
}

// (1 - alpha) * old + increment for four entries, in double, rounded to single.
__m128 smoothed4(__m128d keep, __m128 old, __m128 increment) {
    const __m128d low = _mm_add_pd(_mm_mul_pd(keep, _mm_cvtps_pd(old)), _mm_cvtps_pd(increment));
    const __m128d high = _mm_add_pd(_mm_mul_pd(keep, _mm_cvtps_pd(_mm_movehl_ps(old, old))),
                                    _mm_cvtps_pd(_mm_movehl_ps(increment, increment)));
    return _mm_movelh_ps(_mm_cvtpd_ps(low), _mm_cvtpd_ps(high));
}

// fresh + (1 - a1) * old for four entries, in double, rounded to single.
__m128 freshPlusKept4(__m128d keep, __m128 old, __m128 fresh) {
    const __m128d low = _mm_add_pd(_mm_cvtps_pd(fresh), _mm_mul_pd(keep, _mm_cvtps_pd(old)));
    const __m128d high = _mm_add_pd(_mm_cvtps_pd(_mm_movehl_ps(fresh, fresh)),
                                    _mm_mul_pd(keep, _mm_cvtps_pd(_mm_movehl_ps(old, old))));
    return _mm_movelh_ps(_mm_cvtpd_ps(low), _mm_cvtpd_ps(high));
}

void updateCorrelationRunSse2(float* cross, float* shifted, SampleRun run, float alpha,
                              double keep, float ax) {
    const __m128 alpha4 = _mm_set1_ps(alpha);
    const __m128 ax4 = _mm_set1_ps(ax);
    const __m128d keep2 = _mm_set1_pd(keep);
    std::int64_t i = 0;
    for (; i + 4 <= run.n; i += 4) {
        const __m128 y = loadRun4(run, i);
        const __m128 crossIncrement = _mm_mul_ps(ax4, y);
        const __m128 shiftedIncrement = _mm_mul_ps(y, _mm_mul_ps(alpha4, y));
        _mm_storeu_ps(cross + i, smoothed4(keep2, _mm_loadu_ps(cross + i), crossIncrement));
        _mm_storeu_ps(shifted + i, smoothed4(keep2, _mm_loadu_ps(shifted + i), shiftedIncrement));
    }
    const SampleRun rest{run.backward ? run.y - i : run.y + i, run.n - i, run.backward};
    portableLagKernels().updateCorrelationRun(cross + i, shifted + i, rest, alpha, keep, ax);
}

void updatePowerRunSse2(float* power, SampleRun run, float a1, double keep) {
    const __m128 a14 = _mm_set1_ps(a1);
    const __m128d keep2 = _mm_set1_pd(keep);
    std::int64_t i = 0;
    for (; i + 4 <= run.n; i += 4) {
        const __m128 y = loadRun4(run, i);
        const __m128 fresh = _mm_mul_ps(_mm_mul_ps(a14, y), y);
        _mm_storeu_ps(power + i, freshPlusKept4(keep2, _mm_loadu_ps(power + i), fresh));
    }
    const SampleRun rest{run.backward ? run.y - i : run.y + i, run.n - i, run.backward};
    portableLagKernels().updatePowerRun(power + i, rest, a1, keep);
}

// Bit m set when lag i + m is excluded by the bound (see lag_kernels.h).
int excludedMask4(const float* cross, const float* shifted, __m128 centre4, __m128 w4,
                  std::int64_t i) {
    const __m128 c = _mm_loadu_ps(cross + i);
    const __m128 p = _mm_mul_ps(_mm_loadu_ps(shifted + i), centre4);
    const __m128 cc = _mm_mul_ps(c, c);
    const __m128 ws = _mm_mul_ps(w4, _mm_add_ps(p, _mm_set1_ps(boundEnergyFloor)));
    const __m128 nonPositive = _mm_cmple_ps(c, _mm_setzero_ps());
    __m128 below = _mm_and_ps(_mm_cmpge_ps(p, _mm_setzero_ps()),
                              _mm_cmpge_ps(cc, _mm_set1_ps(boundLowestSquare)));
    below = _mm_and_ps(below, _mm_cmple_ps(cc, _mm_set1_ps(boundHighestSquare)));
    below = _mm_and_ps(below, _mm_cmplt_ps(cc, ws));
    return _mm_movemask_ps(_mm_or_ps(nonPositive, below));
}

std::int64_t nextCandidateSse2(const float* cross, const float* shifted, float centre,
                               std::int64_t from, std::int64_t n, LagBound bound) {
    const __m128 centre4 = _mm_set1_ps(centre);
    const __m128 w4 = _mm_set1_ps(bound.w);
    std::int64_t i = from;
    for (; i + 4 <= n; i += 4) {
        const int kept = ~excludedMask4(cross, shifted, centre4, w4, i) & 0xf;
        if (kept != 0) return i + __builtin_ctz(static_cast<unsigned>(kept));
    }
    return portableLagKernels().nextCandidate(cross, shifted, centre, i, n, bound);
}

const LagKernels sse2Kernels{"sse2", updateCorrelationRunSse2, updatePowerRunSse2,
                             nextCandidateSse2};

}  // namespace

const LagKernels* sse2LagKernels() { return &sse2Kernels; }

#else

const LagKernels* sse2LagKernels() { return nullptr; }

#endif
