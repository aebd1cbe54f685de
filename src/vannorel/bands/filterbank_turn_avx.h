// The turning of four rows of four doubles (one row per sample) into four
// rows of samples of one lane each, for the lane files of the filterbank
// (filterbank_lanes_avx2.cpp, _avx512.cpp). Included by each within its
// own target options and in an unnamed namespace, so that every file
// compiles its own copy for its own instruction set.
#pragma once

#include <immintrin.h>

#include <cstdint>

namespace vannorel {
namespace {

// Stored at out[0..3] + t.
inline void storeTransposed(__m256d y0, __m256d y1, __m256d y2, __m256d y3, double* const* out,
                            std::int64_t t) {
    const __m256d lo01 = _mm256_unpacklo_pd(y0, y1);
    const __m256d hi01 = _mm256_unpackhi_pd(y0, y1);
    const __m256d lo23 = _mm256_unpacklo_pd(y2, y3);
    const __m256d hi23 = _mm256_unpackhi_pd(y2, y3);
    _mm256_storeu_pd(out[0] + t, _mm256_permute2f128_pd(lo01, lo23, 0x20));
    _mm256_storeu_pd(out[1] + t, _mm256_permute2f128_pd(hi01, hi23, 0x20));
    _mm256_storeu_pd(out[2] + t, _mm256_permute2f128_pd(lo01, lo23, 0x31));
    _mm256_storeu_pd(out[3] + t, _mm256_permute2f128_pd(hi01, hi23, 0x31));
}

}  // namespace
}  // namespace vannorel
