// The cues that wait for a square root, a division or a logarithm: the IC
// (when the peak search left the bar's ratio to the caller), the ILD and the
// power. The frame loop gathers them for laterFrames frames and computes
// them together, where no frame's updates wait for them.
//
// With AVX-512 lanes eight frames at a time, with AVX2 lanes four: the same
// operations as the scalar formulas of kernels/lag_formulas.h and numerics/rounded_log10.h,
// lane by lane, each
// rounded as the scalar one is (IEEE 754 division and square root, no fused
// multiply-add, conversions to nearest), so every value has the bits of the
// scalar path. A lane whose short logarithm cannot decide the single ILD,
// or whose ratio is not a positive normal double, is done by the scalar
// path.
#pragma once

#include <cstdint>

#include "vannorel/analysis/entry_history.h"
#include "vannorel/analysis/kernel_sets.h"
#include "vannorel/numerics/rounded_log10.h"
#include "vannorel/analysis/signal_records.h"

#if defined(VANNOREL_AVX512_LANES) || defined(VANNOREL_AVX2_LANES)
#include <immintrin.h>
#endif

namespace vannorel {

namespace {

constexpr int laterFrames = 32;
struct LaterCues {
    float icValue[laterFrames];  // the IC, unless pending
    float icCross[laterFrames];  // the bar's ratio operands, when pending
    double icEnergy[laterFrames];
    // Bit t set when frame t's IC is icValue[t]; clear when it is the bar's
    // ratio, still to compute (as in every steady frame, which so leaves
    // the bits alone).
    std::uint32_t icKnown;
    float leftPower[laterFrames];  // at the chosen lag
    float rightPower[laterFrames];
};
static_assert(laterFrames <= 32, "one bit of icKnown per frame");

// The power of a frame, left + right. Where both are NaN the sum's NaN is
// the right one's, on every path (a compiler may put the operands of a sum
// in either order, and the processor keeps the NaN of the first).
VANNOREL_FRAME_INLINE float powerOfLevels(float left, float right) {
    return right != right ? right + 0.0f : left + right;
}

VANNOREL_FRAME_INLINE void finishLaterCue(const LaterCues& later, int t, float maxild,
                                          const CueSeries& out, std::int64_t k) {
    out.ic[k] = ((later.icKnown >> t) & 1u) == 0
                    ? ratioOfEnergy(later.icCross[t], later.icEnergy[t])
                    : later.icValue[t];
    out.ild[k] = clippedLevelDifference(later.leftPower[t], later.rightPower[t], maxild);
    out.power[k] = powerOfLevels(later.leftPower[t], later.rightPower[t]);
}

#if defined(VANNOREL_AVX512_LANES) || defined(VANNOREL_AVX2_LANES)
// y of decibelsOfRatio, in its order, from m, the cell's factor and hi, and
// e, lane by lane: on GCC's and Clang's vector types each operator rounds
// each lane as the scalar one does.
template <class Doubles>
VANNOREL_FRAME_INLINE Doubles shortDecibels(Doubles m, Doubles factor, Doubles hi, Doubles e) {
    using namespace log10_detail;
    const Doubles r = m * factor - 1.0;
    const Doubles r2 = r * r;
    const Doubles p = r + r2 * ((-0.5 + r * (1.0 / 3.0)) + r2 * (-0.25 + r * 0.2));
    return (e * tenLog10Two + 10.0 * hi) + p * tenInvLn10;
}

// reduceArgument of log10_detail on vectors of unsigned 64-bit lanes, with
// the same integer steps: m's bits, e (as two's complement) and the index
// of the cell's first double in log10Cells; normal is all ones in the lanes
// of positive normal doubles (the others' values are not used).
template <class Words>
struct ReducedLanes {
    Words m, e, entry, normal;
};

template <class Words>
VANNOREL_FRAME_INLINE ReducedLanes<Words> reduceArguments(Words bits) {
    using namespace log10_detail;
    using Word = std::uint64_t;
    const Words one = Words{} + Word{1};
    ReducedLanes<Words> a;
    a.normal = (Words)(bits - (Word{1} << 52) < (Word{0x7fe} << 52));
    const Words f = bits & fractionMask;
    const Words below = (Words)(f >= sqrtTwoFraction) & one;
    a.m = ((Word{1023} - below) << 52) | f;
    a.e = (bits >> 52) - Word{1023} + below;
    const Words shift = Word{44} + below;
    const Words cell = ((f + (one << (shift - one))) >> shift) - (below << 7) -
                       static_cast<Word>(log10FirstCell);
    a.entry = (cell << 1) + cell;  // three doubles per cell
    return a;
}
#endif

#if defined(VANNOREL_AVX512_LANES)
// The single ILD of eight power ratios q before clipping, by the short
// evaluation of decibelsOfRatio; bit i of decided is clear where lane i
// needs the scalar path.
VANNOREL_FRAME_INLINE __m256 decibelsOfEightRatios(__m512d q, __mmask8& decided) {
    using namespace log10_detail;
    using Words = std::uint64_t __attribute__((vector_size(64)));
    const ReducedLanes<Words> a = reduceArguments((Words)_mm512_castpd_si512(q));
    const __mmask8 normal = _mm512_movepi64_mask((__m512i)a.normal);
    const __m512i entry = (__m512i)a.entry;
    const __m512d m = _mm512_castsi512_pd((__m512i)a.m);
    const __m512i e = (__m512i)a.e;
    // Only the lanes of positive normal ratios are read.
    const __m512d factor = _mm512_mask_i64gather_pd(_mm512_set1_pd(1.0), normal, entry,
                                                    &log10Cells[0].factor, 8);
    const __m512d hi =
        _mm512_mask_i64gather_pd(_mm512_setzero_pd(), normal, entry, &log10Cells[0].hi, 8);
    const __m512d y = shortDecibels(m, factor, hi, _mm512_cvtepi64_pd(e));
    const __m512d margin = _mm512_mul_pd(_mm512_abs_pd(y), _mm512_set1_pd(0x1p-40));
    const __m256 lower = _mm512_cvtpd_ps(_mm512_sub_pd(y, margin));
    const __m256 upper = _mm512_cvtpd_ps(_mm512_add_pd(y, margin));
    decided = normal & _mm256_cmp_ps_mask(lower, upper, _CMP_EQ_OQ);
    return lower;
}

// finishLaterCue for frames t .. t + 7.
VANNOREL_FRAME_INLINE void finishEightLaterCues(const LaterCues& later, int t, float maxild,
                                                const CueSeries& out, std::int64_t k) {
    const __m256 cross = _mm256_loadu_ps(later.icCross + t);
    const __m512d energy = _mm512_loadu_pd(later.icEnergy + t);
    const __m256 ratio =
        _mm512_cvtpd_ps(_mm512_div_pd(_mm512_cvtps_pd(cross), _mm512_sqrt_pd(energy)));
    const auto pending = static_cast<__mmask8>(~later.icKnown >> t);
    _mm256_storeu_ps(out.ic + k,
                     _mm256_mask_blend_ps(pending, _mm256_loadu_ps(later.icValue + t), ratio));

    const __m256 left = _mm256_loadu_ps(later.leftPower + t);
    const __m256 right = _mm256_loadu_ps(later.rightPower + t);
    const __mmask8 rightNaN = _mm256_cmp_ps_mask(right, right, _CMP_UNORD_Q);
    const __m256 sum = _mm256_add_ps(left, right);
    const __m256 rightOwn = _mm256_add_ps(right, _mm256_setzero_ps());
    _mm256_storeu_ps(out.power + k, _mm256_mask_blend_ps(rightNaN, sum, rightOwn));
    const __m512d floor = _mm512_set1_pd(1e-40);
    const __m512d q = _mm512_div_pd(_mm512_add_pd(_mm512_cvtps_pd(left), floor),
                                    _mm512_add_pd(_mm512_cvtps_pd(right), floor));
    __mmask8 decided = 0;
    __m256 ild = decibelsOfEightRatios(q, decided);
    // Upper bound first; a NaN passes both.
    const __m256 upperClip = _mm256_set1_ps(maxild);
    const __m256 lowerClip = _mm256_set1_ps(-maxild);
    ild = _mm256_mask_blend_ps(_mm256_cmp_ps_mask(ild, upperClip, _CMP_GT_OQ), ild, upperClip);
    ild = _mm256_mask_blend_ps(_mm256_cmp_ps_mask(lowerClip, ild, _CMP_GT_OQ), ild, lowerClip);
    _mm256_storeu_ps(out.ild + k, ild);
    for (unsigned slow = ~static_cast<unsigned>(decided) & 0xffu; slow != 0; slow &= slow - 1) {
        const int i = __builtin_ctz(slow);
        out.ild[k + i] =
            clippedLevelDifference(later.leftPower[t + i], later.rightPower[t + i], maxild);
    }
}
#endif

#if defined(VANNOREL_AVX2_LANES) && !defined(VANNOREL_AVX512_LANES)
// decibelsOfEightRatios for four ratios; bit i of decided as there.
VANNOREL_FRAME_INLINE __m128 decibelsOfFourRatios(__m256d q, int& decided) {
    using namespace log10_detail;
    using Words = std::uint64_t __attribute__((vector_size(32)));
    const ReducedLanes<Words> a = reduceArguments((Words)_mm256_castpd_si256(q));
    const __m256i entry = (__m256i)a.entry;
    const __m256d m = _mm256_castsi256_pd((__m256i)a.m);
    const __m256i e = (__m256i)a.e;
    const __m256d normalLanes = _mm256_castsi256_pd((__m256i)a.normal);
    const __m256d factor = _mm256_mask_i64gather_pd(_mm256_set1_pd(1.0), &log10Cells[0].factor,
                                                    entry, normalLanes, 8);
    const __m256d hi =
        _mm256_mask_i64gather_pd(_mm256_setzero_pd(), &log10Cells[0].hi, entry, normalLanes, 8);
    // e is small: its low halves, as four 32-bit integers, convert exactly.
    const __m128i e32 = _mm256_castsi256_si128(
        _mm256_permutevar8x32_epi32(e, _mm256_setr_epi32(0, 2, 4, 6, 0, 2, 4, 6)));
    const __m256d y = shortDecibels(m, factor, hi, _mm256_cvtepi32_pd(e32));
    const __m256d magnitude = _mm256_andnot_pd(_mm256_set1_pd(-0.0), y);
    const __m256d margin = _mm256_mul_pd(magnitude, _mm256_set1_pd(0x1p-40));
    const __m128 lower = _mm256_cvtpd_ps(_mm256_sub_pd(y, margin));
    const __m128 upper = _mm256_cvtpd_ps(_mm256_add_pd(y, margin));
    decided = _mm256_movemask_pd(normalLanes) & _mm_movemask_ps(_mm_cmpeq_ps(lower, upper));
    return lower;
}

// finishLaterCue for frames t .. t + 3.
VANNOREL_FRAME_INLINE void finishFourLaterCues(const LaterCues& later, int t, float maxild,
                                               const CueSeries& out, std::int64_t k) {
    const __m128 cross = _mm_loadu_ps(later.icCross + t);
    const __m256d energy = _mm256_loadu_pd(later.icEnergy + t);
    const __m128 ratio =
        _mm256_cvtpd_ps(_mm256_div_pd(_mm256_cvtps_pd(cross), _mm256_sqrt_pd(energy)));
    const __m128i laneBits = _mm_setr_epi32(1, 2, 4, 8);
    const __m128 pending = _mm_castsi128_ps(_mm_cmpeq_epi32(
        _mm_and_si128(_mm_set1_epi32(static_cast<int>(~later.icKnown >> t)), laneBits),
        laneBits));
    _mm_storeu_ps(out.ic + k, _mm_blendv_ps(_mm_loadu_ps(later.icValue + t), ratio, pending));

    const __m128 left = _mm_loadu_ps(later.leftPower + t);
    const __m128 right = _mm_loadu_ps(later.rightPower + t);
    _mm_storeu_ps(out.power + k, _mm_blendv_ps(_mm_add_ps(left, right),
                                               _mm_add_ps(right, _mm_setzero_ps()),
                                               _mm_cmpunord_ps(right, right)));
    const __m256d floor = _mm256_set1_pd(1e-40);
    const __m256d q = _mm256_div_pd(_mm256_add_pd(_mm256_cvtps_pd(left), floor),
                                    _mm256_add_pd(_mm256_cvtps_pd(right), floor));
    int decided = 0;
    __m128 ild = decibelsOfFourRatios(q, decided);
    const __m128 upperClip = _mm_set1_ps(maxild);
    const __m128 lowerClip = _mm_set1_ps(-maxild);
    ild = _mm_blendv_ps(ild, upperClip, _mm_cmpgt_ps(ild, upperClip));
    ild = _mm_blendv_ps(ild, lowerClip, _mm_cmpgt_ps(lowerClip, ild));
    _mm_storeu_ps(out.ild + k, ild);
    for (unsigned slow = ~static_cast<unsigned>(decided) & 0xfu; slow != 0; slow &= slow - 1) {
        const int i = __builtin_ctz(slow);
        out.ild[k + i] =
            clippedLevelDifference(later.leftPower[t + i], later.rightPower[t + i], maxild);
    }
}
#endif

// Stores the n frames of later at out index first (n <= laterFrames, which
// the loops below are told, so that the compiler sees them within the
// arrays).
VANNOREL_FRAME_INLINE void finishLaterCues(const LaterCues& later, int frames, float maxild,
                                           const CueSeries& out, std::int64_t first) {
    const int n = frames < laterFrames ? frames : laterFrames;
    int t = 0;
#if defined(VANNOREL_AVX512_LANES)
    for (; t + 8 <= n; t += 8) finishEightLaterCues(later, t, maxild, out, first + t);
#elif defined(VANNOREL_AVX2_LANES)
    for (; t + 4 <= n; t += 4) finishFourLaterCues(later, t, maxild, out, first + t);
#endif
    for (; t < n; ++t) finishLaterCue(later, t, maxild, out, first + t);
}

}  // namespace

}  // namespace vannorel
