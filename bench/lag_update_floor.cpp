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
// Then one bank F frames a pass (below), the frame-at-a-time update
// (F = 1) and F = 2, 4, 8 side by side, the variants taking turns in every
// round.
//
// Usage: lag_update_floor [FRAMES] [ROUNDS] [D]
//   defaults 2000000 frames, 5 rounds, D = 128 (2D + 1 lags, rounded up to
//   whole vectors; for one bank up to a multiple of 96). Prints ns per
//   lag-frame (of both banks, or of the one), medians of the rounds, in
//   processor time.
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

// One bank, F frames a pass over its lags: each vector of cross values
// stays in a register across the F frames (one load and one store of the
// bank per F frames), and every frame's values but the last go to a buffer
// of F - 1 rows (as a search of each frame would read them); the last
// frame's are the bank's. G vectors are updated side by side, frame after
// frame, so that G chains of dependent steps overlap (one vector's F steps
// in a row wait on each other). F = 1 is the frame-at-a-time update of one
// bank. The same operations per lag and frame in the same order, so the
// same values for every F and G. Frame f reads the samples from
// y + f % sampleWindow and its increment factor alpha y[f % sampleWindow +
// lags]; lags a multiple of 8 G.
template <int F, int G>
__attribute__((target("avx2,avx512f"), noinline)) void updateFramesInEightDoubles(
    float* cross, float* rows, const float* y, std::int64_t lags, std::int64_t frames,
    double keep, float alpha) {
    const __m512d k = _mm512_set1_pd(keep);
    for (std::int64_t f = 0; f + F <= frames; f += F) {
        const float* run = y + (f % sampleWindow);
        __m256 ax[F];
        #pragma GCC unroll 16
        for (int m = 0; m < F; ++m) ax[m] = _mm256_set1_ps(alpha * run[m + lags]);
        for (std::int64_t i = 0; i < lags; i += 8 * G) {
            __m256 c[G];
            #pragma GCC unroll 16
            for (int g = 0; g < G; ++g) c[g] = _mm256_loadu_ps(cross + i + 8 * g);
            #pragma GCC unroll 16
            for (int m = 0; m < F; ++m) {
                #pragma GCC unroll 16
                for (int g = 0; g < G; ++g) {
                    const __m256 inc =
                        _mm256_mul_ps(ax[m], _mm256_loadu_ps(run + m + i + 8 * g));
                    c[g] = _mm512_cvtpd_ps(_mm512_add_pd(_mm512_mul_pd(k, _mm512_cvtps_pd(c[g])),
                                                         _mm512_cvtps_pd(inc)));
                    if (m + 1 < F) _mm256_storeu_ps(rows + m * lags + i + 8 * g, c[g]);
                }
            }
            #pragma GCC unroll 16
            for (int g = 0; g < G; ++g) _mm256_storeu_ps(cross + i + 8 * g, c[g]);
        }
    }
}

template <int F, int G>
__attribute__((target("avx2"), noinline)) void updateFramesInFour(
    float* cross, float* rows, const float* y, std::int64_t lags, std::int64_t frames,
    double keep, float alpha) {
    const __m256d k = _mm256_set1_pd(keep);
    for (std::int64_t f = 0; f + F <= frames; f += F) {
        const float* run = y + (f % sampleWindow);
        __m128 ax[F];
        #pragma GCC unroll 16
        for (int m = 0; m < F; ++m) ax[m] = _mm_set1_ps(alpha * run[m + lags]);
        for (std::int64_t i = 0; i < lags; i += 8 * G) {
            __m128 c[2 * G];
            #pragma GCC unroll 16
            for (int g = 0; g < 2 * G; ++g) c[g] = _mm_loadu_ps(cross + i + 4 * g);
            #pragma GCC unroll 16
            for (int m = 0; m < F; ++m) {
                #pragma GCC unroll 16
                for (int g = 0; g < 2 * G; ++g) {
                    const __m128 inc = _mm_mul_ps(ax[m], _mm_loadu_ps(run + m + i + 4 * g));
                    c[g] = _mm256_cvtpd_ps(_mm256_add_pd(_mm256_mul_pd(k, _mm256_cvtps_pd(c[g])),
                                                         _mm256_cvtps_pd(inc)));
                    if (m + 1 < F) _mm_storeu_ps(rows + m * lags + i + 4 * g, c[g]);
                }
            }
            #pragma GCC unroll 16
            for (int g = 0; g < 2 * G; ++g) _mm_storeu_ps(cross + i + 4 * g, c[g]);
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
    // One bank, F frames a pass; frames a multiple of 8 so that every F
    // runs the same frames, lags a multiple of 96 (G = 12 vectors of 8).
    // Per lag-frame of the one bank.
    const std::int64_t bankFrames = frames / 8 * 8;
    const std::int64_t bankLags = (2 * D + 1 + 95) / 96 * 96;
    const double bankLagFrames = static_cast<double>(bankFrames) * static_cast<double>(bankLags);
    std::vector<float> rows(static_cast<std::size_t>(8 * bankLags), 0.0f);
    std::vector<float> c(static_cast<std::size_t>(bankLags), 0.0f);
    std::printf("one bank (%lld lags), F frames a pass, G vectors side by side, the values "
                "of every frame stored:\n",
                static_cast<long long>(bankLags));
    // The variants take turns in every round, so that a change of the
    // machine's speed falls on all of them alike.
    struct Variant {
        const char* set;
        int F, G;
        void (*update)(float*, float*, const float*, std::int64_t, std::int64_t, double, float);
        std::vector<double> seconds;
    };
    std::vector<Variant> variants;
    if (avx512) {
        variants.push_back({"AVX-512", 1, 1, updateFramesInEightDoubles<1, 1>, {}});
        variants.push_back({"AVX-512", 2, 4, updateFramesInEightDoubles<2, 4>, {}});
        variants.push_back({"AVX-512", 4, 4, updateFramesInEightDoubles<4, 4>, {}});
        variants.push_back({"AVX-512", 8, 4, updateFramesInEightDoubles<8, 4>, {}});
        variants.push_back({"AVX-512", 1, 12, updateFramesInEightDoubles<1, 12>, {}});
        variants.push_back({"AVX-512", 2, 12, updateFramesInEightDoubles<2, 12>, {}});
        variants.push_back({"AVX-512", 4, 12, updateFramesInEightDoubles<4, 12>, {}});
        variants.push_back({"AVX-512", 8, 12, updateFramesInEightDoubles<8, 12>, {}});
    }
    variants.push_back({"AVX2", 1, 1, updateFramesInFour<1, 1>, {}});
    variants.push_back({"AVX2", 2, 4, updateFramesInFour<2, 4>, {}});
    variants.push_back({"AVX2", 4, 4, updateFramesInFour<4, 4>, {}});
    variants.push_back({"AVX2", 8, 4, updateFramesInFour<8, 4>, {}});
    variants.push_back({"AVX2", 1, 12, updateFramesInFour<1, 12>, {}});
    variants.push_back({"AVX2", 2, 12, updateFramesInFour<2, 12>, {}});
    variants.push_back({"AVX2", 4, 12, updateFramesInFour<4, 12>, {}});
    variants.push_back({"AVX2", 8, 12, updateFramesInFour<8, 12>, {}});
    // Every variant from the same start over the same 1000 frames: the
    // same bank, bit for bit, as the frame-at-a-time update's.
    auto bankAfter = [&](const Variant& v) {
        std::vector<float> bank(static_cast<std::size_t>(bankLags), 0.0f);
        v.update(bank.data(), rows.data(), y.data(), bankLags, 1000, keepA, 0.001f);
        return bank;
    };
    const std::vector<float> reference = bankAfter(variants.front());
    for (const Variant& v : variants) {
        if (bankAfter(v) != reference) {
            std::printf("lag_update_floor: %s F = %d, G = %d differs\n", v.set, v.F, v.G);
            return 1;
        }
    }
    for (int r = 0; r < rounds; ++r) {
        for (Variant& v : variants) {
            const double start = cpuSeconds();
            v.update(c.data(), rows.data(), y.data(), bankLags, bankFrames, keepA, 0.001f);
            v.seconds.push_back(cpuSeconds() - start);
        }
    }
    for (const Variant& v : variants) {
        const double seconds = median(v.seconds);
        std::printf("  %-8s F = %d, G = %d %21s %.3f ns per lag-frame, %.1f ns per frame\n",
                    v.set, v.F, v.G, "", seconds * 1e9 / bankLagFrames,
                    seconds * 1e9 / static_cast<double>(bankFrames));
    }
    return 0;
}

#else

int main() {
    std::puts("lag_update_floor: only on x86-64");
    return 0;
}

#endif
