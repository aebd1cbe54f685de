// The lags of a run of bank entries that the bound of lag_formulas.h does not
// rule out, a vector of lanes at a time: the first one, all of them (up to a
// list's length) or their number. The peak search of the frame loop is built
// on these.
//
// Included only by the frame loop's headers: everything here has internal
// linkage, so each kernel file gets its own copy for its instruction set.
#pragma once

#include <cstdint>

#include "vannorel/kernels/frame_inline.h"
#include "vannorel/kernels/lag_formulas.h"
#include "vannorel/kernels/lag_lanes.h"

namespace vannorel {
namespace {

constexpr unsigned allLanes(int width) { return (1u << width) - 1u; }

// Bit m set when lag i + m is a candidate: the bound does not exclude it.
template <class Lanes>
VANNOREL_FRAME_INLINE unsigned candidateLanes(const float* cross, const float* shifted,
                                              typename Lanes::Floats centres, const LagBound& bound,
                                              std::int64_t i) {
    return ~Lanes::excluded(bound, Lanes::load(cross + i), Lanes::load(shifted + i), centres) &
           allLanes(Lanes::width);
}

template <class Lanes>
std::int64_t nextCandidateWithLanes(const float* cross, const float* shifted, float centre,
                                    std::int64_t from, std::int64_t n, const LagBound& bound) {
    const auto centres = Lanes::broadcast(centre);
    std::int64_t i = from;
    for (; i + Lanes::width <= n; i += Lanes::width) {
        const unsigned kept = candidateLanes<Lanes>(cross, shifted, centres, bound, i);
        if (kept != 0) return i + __builtin_ctz(kept);
    }
    if constexpr (Lanes::width > 1) {
        return nextCandidateWithLanes<typename Lanes::Narrower>(cross, shifted, centre, i, n,
                                                                bound);
    }
    return n;
}

// The lags that the bound leaves, in ascending order.
constexpr int maxCandidates = 32;
struct Candidates {
    std::int64_t lags[maxCandidates];
    int count;
    bool overflowed;  // more than maxCandidates: search every lag instead
};

VANNOREL_FRAME_INLINE void addCandidates(std::int64_t first, unsigned kept, Candidates& list) {
    for (; kept != 0; kept &= kept - 1) {
        if (list.count == maxCandidates) {
            list.overflowed = true;
            return;
        }
        list.lags[list.count++] = first + __builtin_ctz(kept);
    }
}

// Collects the candidates among the n lags first..first+n-1, which share one
// centre energy. The last vector overlaps the last whole one; its lanes
// already seen are dropped.
template <class Lanes>
VANNOREL_FRAME_INLINE void collectCandidates(const float* cross, const float* shifted, float centre,
                                             std::int64_t first, std::int64_t n,
                                             const LagBound& bound, Candidates& list) {
    constexpr int width = Lanes::width;
    if (n <= 0) return;
    if constexpr (width > 1) {
        if (n < width) {
            collectCandidates<typename Lanes::Narrower>(cross, shifted, centre, first, n, bound,
                                                        list);
            return;
        }
    }
    const auto centres = Lanes::broadcast(centre);
    std::int64_t i = 0;
    for (; i + width <= n && !list.overflowed; i += width) {
        addCandidates(first + i, candidateLanes<Lanes>(cross, shifted, centres, bound, i), list);
    }
    if (i < n && !list.overflowed) {
        const std::int64_t last = n - width;
        const unsigned seen = allLanes(static_cast<int>(i - last));
        addCandidates(first + last,
                      candidateLanes<Lanes>(cross, shifted, centres, bound, last) & ~seen, list);
    }
}

// Number of set bits of a lane mask (at most 16 lanes): the processor's own
// count where the kernel file is built for it, a table otherwise.
#if defined(VANNOREL_POPCNT)
VANNOREL_FRAME_INLINE unsigned lanesSet(unsigned mask) {
    return static_cast<unsigned>(__builtin_popcount(mask));
}
#else
constexpr unsigned char laneCount[256] = {
#define VANNOREL_COUNT2(n) n, n + 1, n + 1, n + 2
#define VANNOREL_COUNT4(n) \
    VANNOREL_COUNT2(n), VANNOREL_COUNT2(n + 1), VANNOREL_COUNT2(n + 1), VANNOREL_COUNT2(n + 2)
#define VANNOREL_COUNT6(n) \
    VANNOREL_COUNT4(n), VANNOREL_COUNT4(n + 1), VANNOREL_COUNT4(n + 1), VANNOREL_COUNT4(n + 2)
    VANNOREL_COUNT6(0), VANNOREL_COUNT6(1), VANNOREL_COUNT6(1), VANNOREL_COUNT6(2)
#undef VANNOREL_COUNT6
#undef VANNOREL_COUNT4
#undef VANNOREL_COUNT2
};

VANNOREL_FRAME_INLINE unsigned lanesSet(unsigned mask) {
    return laneCount[mask & 0xffu] + laneCount[(mask >> 8) & 0xffu];
}
#endif

// How many lags of first..first+n-1 the bound leaves. No list and no branch
// per vector: in the common case the bar lag (never excluded) is the only
// one, and this is all the search costs.
template <class Lanes>
VANNOREL_FRAME_INLINE unsigned countCandidates(const float* cross, const float* shifted,
                                               float centre, std::int64_t n,
                                               const LagBound& bound) {
    constexpr int width = Lanes::width;
    if (n <= 0) return 0;
    if constexpr (width > 1) {
        if (n < width) {
            return countCandidates<typename Lanes::Narrower>(cross, shifted, centre, n, bound);
        }
    }
    const auto centres = Lanes::broadcast(centre);
    unsigned count = 0;
    std::int64_t i = 0;
    for (; i + width <= n; i += width) {
        count += lanesSet(candidateLanes<Lanes>(cross, shifted, centres, bound, i));
    }
    if (i < n) {
        const std::int64_t last = n - width;
        const unsigned seen = allLanes(static_cast<int>(i - last));
        count += lanesSet(candidateLanes<Lanes>(cross, shifted, centres, bound, last) & ~seen);
    }
    return count;
}

// countCandidates, with a run shorter than a vector in one masked vector
// where the lanes have one, rather than in several narrower ones: the steady
// frames' search, whose runs are short. (The epochs of far lags count their
// near lags faster with the narrower vectors, measured.)
template <class Lanes>
VANNOREL_FRAME_INLINE unsigned countShortRunCandidates(const float* cross, const float* shifted,
                                                       float centre, std::int64_t n,
                                                       const LagBound& bound) {
    if constexpr (Lanes::masked) {
        if (n > 0 && n < Lanes::width) {
            const int m = static_cast<int>(n);
            return lanesSet(~Lanes::excluded(bound, Lanes::loadFirst(cross, m),
                                             Lanes::loadFirst(shifted, m),
                                             Lanes::broadcast(centre)) &
                            allLanes(m));
        }
    }
    return countCandidates<Lanes>(cross, shifted, centre, n, bound);
}

// The lanes of the last, partial vector of a run of n lags: with masked
// loads, a load of its first n % width values made once for every frame
// (zeros above, nothing read past them); without, none (the last vector
// overlaps the whole ones before it, or narrower lanes take the rest).
template <class Lanes>
struct RunTail {
    explicit RunTail(std::int64_t) {}
};

#if defined(VANNOREL_AVX2_LANES) || defined(VANNOREL_AVX512_LANES)
template <>
struct RunTail<Avx2Lanes> {
    __m256i lanes;
    explicit RunTail(std::int64_t n)
        : lanes(_mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<int>(n % Avx2Lanes::width)),
                                   _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7))) {}
    VANNOREL_FRAME_INLINE __m256 load(const float* p) const {
        return _mm256_maskload_ps(p, lanes);
    }
};
#endif

#if defined(VANNOREL_AVX512_LANES)
template <>
struct RunTail<Avx512Lanes> {
    __mmask16 lanes;
    explicit RunTail(std::int64_t n)
        : lanes(static_cast<__mmask16>(allLanes(static_cast<int>(n % Avx512Lanes::width)))) {}
    VANNOREL_FRAME_INLINE __m512 load(const float* p) const {
        return _mm512_maskz_loadu_ps(lanes, p);
    }
};
#endif

// Bit m set when the bound excludes lag m of the n lags of a run that share
// one centre energy (n <= 64); the last vector as RunTail says. A lane that
// two vectors hold gets the same bit from both.
template <class Lanes>
VANNOREL_FRAME_INLINE std::uint64_t excludedRunLags(const float* cross, const float* shifted,
                                                    float centre, std::int64_t n,
                                                    const RunTail<Lanes>& tail,
                                                    const LagBound& bound) {
    constexpr int width = Lanes::width;
    const auto centres = Lanes::broadcast(centre);
    std::uint64_t bits = 0;
    std::int64_t i = 0;
    for (; i + width <= n; i += width) {
        bits |= static_cast<std::uint64_t>(Lanes::excluded(bound, Lanes::load(cross + i),
                                                           Lanes::load(shifted + i), centres))
                << i;
    }
    if (i == n) return bits;
    if constexpr (Lanes::masked) {
        const unsigned kept = allLanes(static_cast<int>(n - i));
        bits |= static_cast<std::uint64_t>(
                    Lanes::excluded(bound, tail.load(cross + i), tail.load(shifted + i), centres) &
                    kept)
                << i;
    } else if constexpr (width > 1) {
        if (n >= width) {
            const std::int64_t last = n - width;
            bits |= static_cast<std::uint64_t>(Lanes::excluded(bound, Lanes::load(cross + last),
                                                               Lanes::load(shifted + last),
                                                               centres))
                    << last;
        } else {
            using Narrower = typename Lanes::Narrower;
            bits |= excludedRunLags<Narrower>(cross, shifted, centre, n, RunTail<Narrower>(n),
                                              bound);
        }
    }
    return bits;
}

// A search over the 2D + 1 lags of a bank (D < 32) as one mask of the lags
// the bound excludes: each half in whole vectors and a masked or
// overlapping last one, or, with short halves (fewer lags than the lanes of
// a masked vector), each half in one masked vector; what does not change
// from frame to frame made once.
template <class Lanes, bool shortHalves>
struct BankLagSearch {
    RunTail<Lanes> low;
    RunTail<Lanes> high;
    std::uint64_t allLags;
    unsigned lowLags;
    unsigned highLags;
    explicit BankLagSearch(std::int64_t D)
        : low(D + 1),
          high(D),
          allLags((std::uint64_t{1} << (2 * D + 1)) - 1),
          lowLags(allLanes(static_cast<int>(shortHalves ? D + 1 : 0))),
          highLags(allLanes(static_cast<int>(shortHalves ? D : 0))) {}
};

// Whether the bound leaves the bar lag alone among the lags 0..D (cross[0..D],
// lowRun, leftCentre) and D+1..2D (cross[D+1..2D], highRun, rightCentre).
// The bar lag is never excluded (lag_formulas.h), so the bound leaves it
// alone exactly when it excludes every other lag.
template <class Lanes, bool shortHalves>
VANNOREL_FRAME_INLINE bool onlyBarLeft(const BankLagSearch<Lanes, shortHalves>& search,
                                       const float* cross, const float* lowRun,
                                       const float* highRun, float leftCentre,
                                       float rightCentre, std::int64_t D, std::int64_t bar,
                                       const LagBound& bound) {
    std::uint64_t excluded;
    if constexpr (shortHalves) {
        const unsigned low = Lanes::excluded(bound, search.low.load(cross),
                                             search.low.load(lowRun),
                                             Lanes::broadcast(leftCentre)) &
                             search.lowLags;
        const unsigned high = Lanes::excluded(bound, search.high.load(cross + D + 1),
                                              search.high.load(highRun),
                                              Lanes::broadcast(rightCentre)) &
                              search.highLags;
        excluded = low | static_cast<std::uint64_t>(high) << (D + 1);
    } else {
        excluded = excludedRunLags<Lanes>(cross, lowRun, leftCentre, D + 1, search.low, bound) |
                   excludedRunLags<Lanes>(cross + D + 1, highRun, rightCentre, D, search.high,
                                          bound)
                       << (D + 1);
    }
    return excluded == (search.allLags ^ (std::uint64_t{1} << bar));
}

// The entries of a bank's bar lag, from which makeBarBound makes its bound.
struct BarEntries {
    float cross, shifted, centre;
    std::int64_t lag;
};

// makeBarBound for two bars at once: bit b of the result set when bound b
// was made. With SSE2 both in the lanes of one vector, by the same
// operations in the same order and precision (one division for the two).
VANNOREL_FRAME_INLINE unsigned makeTwoBarBounds(const BarEntries& a, const BarEntries& b,
                                                LagBound& boundA, LagBound& boundB) {
#if defined(__SSE2__)
    const __m128 cross = _mm_unpacklo_ps(_mm_set_ss(a.cross), _mm_set_ss(b.cross));
    const __m128 shifted = _mm_unpacklo_ps(_mm_set_ss(a.shifted), _mm_set_ss(b.shifted));
    const __m128 centre = _mm_unpacklo_ps(_mm_set_ss(a.centre), _mm_set_ss(b.centre));
    const __m128d s = _mm_add_pd(_mm_cvtps_pd(_mm_mul_ps(shifted, centre)), _mm_set1_pd(1e-20));
    const __m128d c = _mm_cvtps_pd(cross);
    const __m128d w =
        _mm_mul_pd(_mm_mul_pd(c, c), _mm_div_pd(_mm_set1_pd(1.0 - 0x1p-18), s));
    const __m128d made = _mm_and_pd(
        _mm_cmpgt_pd(c, _mm_setzero_pd()),
        _mm_and_pd(_mm_cmpge_pd(w, _mm_set1_pd(0x1p-33)), _mm_cmple_pd(w, _mm_set1_pd(0x1p33))));
    const __m128 single = _mm_cvtpd_ps(w);
    boundA.w = _mm_cvtss_f32(single);
    boundA.barLag = a.lag;
    boundA.barCross = a.cross;
    boundA.barEnergy = _mm_cvtsd_f64(s);
    boundB.w = _mm_cvtss_f32(_mm_shuffle_ps(single, single, 1));
    boundB.barLag = b.lag;
    boundB.barCross = b.cross;
    boundB.barEnergy = _mm_cvtsd_f64(_mm_unpackhi_pd(s, s));
    return static_cast<unsigned>(_mm_movemask_pd(made));
#else
    const bool madeA = makeBarBound(a.cross, a.shifted, a.centre, a.lag, boundA);
    const bool madeB = makeBarBound(b.cross, b.shifted, b.centre, b.lag, boundB);
    return (madeA ? 1u : 0u) | (madeB ? 2u : 0u);
#endif
}

}  // namespace
}  // namespace vannorel
