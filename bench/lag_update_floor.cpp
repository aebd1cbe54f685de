// What the per-lag work of a steady frame costs at its floor on this
// processor: the frame loop's cross-value update of two banks (per lag and
// bank: the old value and the increment widened to double, a product and a
// sum, the result narrowed to single: three conversions), written as bare
// loops with four doubles a vector (the AVX2 lanes) and with eight (the
// AVX-512 lanes). A third loop keeps the cross values in double between
// frames and rounds them to single precision in double (x * (2^29 + 1) and
// two subtractions, which round to nearest in the normal range of singles),
// so that only the increment is converted; it lacks the tests of the
// subnormal range and of overflow that an exact version would need, so it
// is a lower bound of that idea's cost, and none of its values is used.
//
// Usage: lag_update_floor [FRAMES] [ROUNDS] [D]
//   defaults 2000000 frames, 5 rounds, D = 128 (2D + 1 lags, rounded up to
//   whole vectors). Prints ns per lag-frame (both banks), medians of the
//   rounds, in processor time.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <vector>

#include "bench_median.h"

#if defined(__GNUC__) && defined(__x86_64__)
#include <immintrin.h>

#if !defined(__clang__)
// GCC's AVX-512 intrinsics fill the lanes they leave alone from a register
// that they initialise from itself, which its own warning then reports.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

namespace {

double cpuSeconds() { return static_cast<double>(std::clock()) / CLOCKS_PER_SEC; }

// The increments' samples: pseudo-random, of magnitude below 2^-4, so that
// the cross values stay bounded over any number of frames.
std::vector<float> sampleRun(std::int64_t n) {
    std::vector<float> y(static_cast<std::size_t>(n));
    std::uint32_t state = 12345u;
    for (auto& v : y) {
        state = state * 1664525u + 1013904223u;
        v = static_cast<float>(static_cast<std::int32_t>(state >> 8) - (1 << 23)) * 0x1p-27f;
    }
    return y;
}

constexpr std::int64_t sampleWindow = 1024;  // frames before the samples repeat

// One vector of a bank's cross values at c: keep * old + (alpha x) * y in
// double, the old value and the increment widened, the sum narrowed.
__attribute__((target("avx2"), always_inline)) inline void stepInFour(
    float* c, __m256d keep, __m128 ax, __m128 y) {
    const __m256d old = _mm256_cvtps_pd(_mm_loadu_ps(c));
    _mm_storeu_ps(c, _mm256_cvtpd_ps(_mm256_add_pd(_mm256_mul_pd(keep, old),
                                                   _mm256_cvtps_pd(_mm_mul_ps(ax, y)))));
}

__attribute__((target("avx2,avx512f"), always_inline)) inline void stepInEightDoubles(
    float* c, __m512d keep, __m256 ax, __m256 y) {
    const __m512d old = _mm512_cvtps_pd(_mm256_loadu_ps(c));
    _mm256_storeu_ps(c, _mm512_cvtpd_ps(_mm512_add_pd(_mm512_mul_pd(keep, old),
                                                      _mm512_cvtps_pd(_mm256_mul_ps(ax, y)))));
}

__attribute__((target("avx2,avx512f"), noinline)) void updateInEightDoubles(
    float* a, float* b, const float* y, std::int64_t lags, std::int64_t frames, double keepA,
    double keepB, float alphaA, float alphaB) {
    const __m512d kA = _mm512_set1_pd(keepA);
    const __m512d kB = _mm512_set1_pd(keepB);
    for (std::int64_t f = 0; f < frames; ++f) {
        const float* run = y + (f % sampleWindow);
        const __m256 axA = _mm256_set1_ps(alphaA * run[lags]);
        const __m256 axB = _mm256_set1_ps(alphaB * run[lags]);
        for (std::int64_t i = 0; i < lags; i += 8) {
            const __m256 v = _mm256_loadu_ps(run + i);
            stepInEightDoubles(a + i, kA, axA, v);
            stepInEightDoubles(b + i, kB, axB, v);
        }
    }
}

__attribute__((target("avx2"), always_inline)) inline __m256d toSinglePrecision(__m256d x) {
    const __m256d s = _mm256_mul_pd(x, _mm256_set1_pd(536870913.0));  // 2^29 + 1
    return _mm256_sub_pd(s, _mm256_sub_pd(s, x));
}

// The same with the cross values kept in double and rounded in double.
__attribute__((target("avx2"), always_inline)) inline void stepInFour(
    double* c, __m256d keep, __m128 ax, __m128 y) {
    _mm256_storeu_pd(c, toSinglePrecision(_mm256_add_pd(_mm256_mul_pd(keep, _mm256_loadu_pd(c)),
                                                        _mm256_cvtps_pd(_mm_mul_ps(ax, y)))));
}

// Both banks over the frames, four lags a vector: the cross values in
// single (Cross float) or kept in double (Cross double).
template <class Cross>
__attribute__((target("avx2"), noinline)) void updateInFour(
    Cross* a, Cross* b, const float* y, std::int64_t lags, std::int64_t frames, double keepA,
    double keepB, float alphaA, float alphaB) {
    const __m256d kA = _mm256_set1_pd(keepA);
    const __m256d kB = _mm256_set1_pd(keepB);
    for (std::int64_t f = 0; f < frames; ++f) {
        const float* run = y + (f % sampleWindow);
        const __m128 axA = _mm_set1_ps(alphaA * run[lags]);
        const __m128 axB = _mm_set1_ps(alphaB * run[lags]);
        for (std::int64_t i = 0; i < lags; i += 4) {
            const __m128 v = _mm_loadu_ps(run + i);
            stepInFour(a + i, kA, axA, v);
            stepInFour(b + i, kB, axB, v);
        }
    }
}

template <class Run>
double medianSeconds(int rounds, Run run) {
    std::vector<double> t;
    for (int r = 0; r < rounds; ++r) {
        const double start = cpuSeconds();
        run();
        t.push_back(cpuSeconds() - start);
    }
    return median(t);
}

}  // namespace

int main(int argc, char** argv) {
    const std::int64_t frames = argc > 1 ? std::atoll(argv[1]) : 2000000;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
    const std::int64_t D = argc > 3 ? std::atoll(argv[3]) : 128;
    if (frames < 1000 || rounds < 1 || D < 1 || D > 100000) {
        std::fputs("usage: lag_update_floor [FRAMES >= 1000] [ROUNDS >= 1] [D >= 1]\n", stderr);
        return 2;
    }
    if (!__builtin_cpu_supports("avx2")) {
        std::puts("lag_update_floor: this processor has no AVX2");
        return 0;
    }
    const bool avx512 = __builtin_cpu_supports("avx512f");
    const std::int64_t lags = (2 * D + 1 + 7) / 8 * 8;
    const std::vector<float> y = sampleRun(lags + sampleWindow + 1);
    std::vector<float> a(static_cast<std::size_t>(lags), 0.0f), b = a;
    std::vector<double> da(static_cast<std::size_t>(lags), 0.0), db = da;
    const double keepA = 1.0 - 0.001, keepB = 1.0 - 0.0005;
    const double lagFrames = static_cast<double>(frames) * static_cast<double>(lags);
    std::printf("D %lld (%lld lags), %lld frames, two banks, median of %d rounds\n",
                static_cast<long long>(D), static_cast<long long>(lags),
                static_cast<long long>(frames), rounds);
    auto report = [&](const char* what, double seconds) {
        std::printf("%-44s %.3f ns per lag-frame\n", what, seconds * 1e9 / lagFrames);
    };
    report("update, four doubles a vector (AVX2)", medianSeconds(rounds, [&] {
               updateInFour(a.data(), b.data(), y.data(), lags, frames, keepA, keepB,
                                   0.001f, 0.0005f);
           }));
    if (avx512) {
        report("update, eight doubles a vector (AVX-512)", medianSeconds(rounds, [&] {
                   updateInEightDoubles(a.data(), b.data(), y.data(), lags, frames, keepA, keepB,
                                        0.001f, 0.0005f);
               }));
    }
    report("kept in double, rounded in double (AVX2)", medianSeconds(rounds, [&] {
               updateInFour(da.data(), db.data(), y.data(), lags, frames, keepA, keepB,
                                  0.001f, 0.0005f);
           }));
    return 0;
}

#else

int main() {
    std::puts("lag_update_floor: only on x86-64");
    return 0;
}

#endif
