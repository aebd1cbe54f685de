// The least value and the largest magnitude of a run of floats, eight at a
// time with AVX2 (also in the AVX-512 kernel file, whose target includes
// AVX2): what an epoch of far lags reads when it starts (the least shifted
// energy of each half of a bank, the largest sample its frames will read).
// As plain loops these took a good part of each start, which comes every
// few hundred frames; the least value waited on each comparison in turn.
//
// Included only by the frame loop's headers: everything here has internal
// linkage, so each kernel file gets its own copy for its instruction set.
#pragma once

#include <cstdint>
#include <cstring>
#include <limits>

#include "vannorel/kernels/frame_inline.h"

#if defined(VANNOREL_AVX2_LANES) || defined(VANNOREL_AVX512_LANES)
#include <immintrin.h>
#define VANNOREL_RUN_EXTREMES_IN_LANES 1
#endif

namespace vannorel {
namespace {

#if defined(VANNOREL_RUN_EXTREMES_IN_LANES)
constexpr std::int64_t runExtremesWidth = 8;

// The least of values[0..n) (n >= 8) as a double, NaN when any of them is
// NaN. Where the least is a zero, either zero may come out, which no
// caller can tell from the other (both fail the same tests).
inline double leastInLanes(const float* values, std::int64_t n) {
    __m256 least = _mm256_loadu_ps(values);
    __m256 nan = _mm256_cmp_ps(least, least, _CMP_UNORD_Q);
    auto fold = [&](const float* p) {
        const __m256 v = _mm256_loadu_ps(p);
        least = _mm256_min_ps(least, v);
        nan = _mm256_or_ps(nan, _mm256_cmp_ps(v, v, _CMP_UNORD_Q));
    };
    std::int64_t i = runExtremesWidth;
    for (; i + runExtremesWidth <= n; i += runExtremesWidth) fold(values + i);
    if (i < n) fold(values + n - runExtremesWidth);  // overlaps values already seen
    if (_mm256_movemask_ps(nan) != 0) return std::numeric_limits<double>::quiet_NaN();
    __m128 m = _mm_min_ps(_mm256_castps256_ps128(least), _mm256_extractf128_ps(least, 1));
    m = _mm_min_ps(m, _mm_movehl_ps(m, m));
    m = _mm_min_ss(m, _mm_shuffle_ps(m, m, 1));
    return static_cast<double>(_mm_cvtss_f32(m));
}

// The largest magnitude of values[0..n) (n >= 8) as a double, NaN when any
// of them is NaN: the largest of their bits without the sign, as integers,
// since the bits of NaNs lie above those of infinity.
inline double largestMagnitudeInLanes(const float* values, std::int64_t n) {
    constexpr std::int32_t infinityBits = 0x7f800000;
    const __m256i magnitude = _mm256_set1_epi32(0x7fffffff);
    auto bitsAt = [&](const float* p) {
        return _mm256_and_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)),
                                magnitude);
    };
    __m256i largest = bitsAt(values);
    std::int64_t i = runExtremesWidth;
    for (; i + runExtremesWidth <= n; i += runExtremesWidth) {
        largest = _mm256_max_epi32(largest, bitsAt(values + i));
    }
    if (i < n) largest = _mm256_max_epi32(largest, bitsAt(values + n - runExtremesWidth));
    __m128i m = _mm_max_epi32(_mm256_castsi256_si128(largest),
                              _mm256_extracti128_si256(largest, 1));
    m = _mm_max_epi32(m, _mm_shuffle_epi32(m, _MM_SHUFFLE(1, 0, 3, 2)));
    m = _mm_max_epi32(m, _mm_shuffle_epi32(m, _MM_SHUFFLE(2, 3, 0, 1)));
    const std::int32_t bits = _mm_cvtsi128_si32(m);
    if (bits > infinityBits) return std::numeric_limits<double>::quiet_NaN();
    float v;
    std::memcpy(&v, &bits, sizeof v);
    return static_cast<double>(v);
}
#endif

}  // namespace
}  // namespace vannorel
