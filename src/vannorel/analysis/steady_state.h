// The state of the steady frames in local variables (registers): a
// correlation bank whose shifted energies follow their histories, the level
// bank's own entries, how they are taken from and written back to the
// FrameLoop, the room their histories leave, and the steps every steady
// frame shares: the scalar entries' smoothing, the bar's check and the
// powers at a lag. Each does what the general frame of frame_loop.h does in
// that state, in the same order and precision. The loops that use them:
// steady_frames.h (small banks), steady_far_frames.h (large banks within
// epochs of far lags) and steady_bank_frames.h (a single bank).
#pragma once

#include <cstdint>

#include "vannorel/analysis/bank_updates.h"
#include "vannorel/analysis/entry_history.h"
#include "vannorel/analysis/frame_loop_state.h"
#include "vannorel/analysis/kernel_sets.h"
#include "vannorel/analysis/peak_search.h"
#include "vannorel/kernels/candidate_lanes.h"
#include "vannorel/kernels/lag_lanes.h"

// With AVX2 or AVX-512 the scalar entries of a frame are smoothed in lanes;
// with SSE2 alone that measured no faster (its conversions take a vector
// of two doubles at a time), and those frames keep the scalar steps.
#if defined(VANNOREL_AVX2_LANES) || defined(VANNOREL_AVX512_LANES)
#define VANNOREL_STEADY_LANES 1
#include <immintrin.h>
#endif

namespace vannorel {

namespace {

// A correlation bank while its shifted energies follow their histories:
// lowNewest is the newest value of the rising history of shiftedEnergy[0..D]
// (the run is lowNewest - D .. lowNewest), highRun the run of the falling one
// of shiftedEnergy[D+1..2D] (newest first).
struct SteadyBank {
    float* cross;
    float alpha;
    double keep;
    float leftCentre;
    float rightCentre;
    float* lowNewest;
    float* highRun;
    std::int64_t bar;
#if defined(VANNOREL_STEADY_LANES)
    // The entries a frame updates, in lanes as in SteadyLevel: the newest
    // of highRun, leftCentre, rightCentre (and 0).
    __m128 entries;
#endif
};

// The level bank's own entries while both its runs follow their histories:
// leftPower[0..D], the rising history of rightPower[0..D], the falling one
// of leftPower[D+1..2D].
struct SteadyLevel {
    float a1;
    double keep;
    float leftLow;
    float* rightNewest;
    float* leftRun;
#if defined(VANNOREL_STEADY_LANES)
    // The three entries a frame updates, in lanes: the newest of leftRun,
    // leftLow, the newest of rightNewest (and 0), so that the next frame
    // reads them from a register.
    __m128 entries;
#endif
};

inline SteadyBank steadyBankOf(const RunningBank& bank) {
    SteadyBank s;
    s.cross = bank.arrays.cross;
    s.alpha = bank.alpha;
    s.keep = bank.keep;
    s.leftCentre = bank.leftCentreEnergy;
    s.rightCentre = bank.rightCentreEnergy;
    s.lowNewest = bank.lowShifted.history.newest;
    s.highRun = bank.highShifted.history.run;
    s.bar = bank.peakHint;
#if defined(VANNOREL_STEADY_LANES)
    s.entries = _mm_setr_ps(*s.highRun, s.leftCentre, s.rightCentre, 0.0f);
#endif
    return s;
}

// Where a rising and a falling history stand after the steady frames.
inline void storeRising(EntryRun& run, float* newest) {
    run.history.newest = newest;
    run.history.run = newest - (run.history.length - 1);
    run.values = run.history.run;
}

inline void storeFalling(EntryRun& run, float* newestFirst) {
    run.history.newest = newestFirst;
    run.history.run = newestFirst;
    run.values = newestFirst;
}

inline void storeSteadyBank(RunningBank& bank, const SteadyBank& s) {
    bank.leftCentreEnergy = s.leftCentre;
    bank.rightCentreEnergy = s.rightCentre;
    storeRising(bank.lowShifted, s.lowNewest);
    storeFalling(bank.highShifted, s.highRun);
}

inline SteadyLevel steadyLevelOf(const RunningLevel& level) {
    SteadyLevel s;
    s.a1 = level.a1;
    s.keep = level.keep;
    s.leftLow = level.leftPowerLow;
    s.rightNewest = level.rightLow.history.newest;
    s.leftRun = level.leftHigh.history.run;
#if defined(VANNOREL_STEADY_LANES)
    // Its histories are read only where the level bank keeps its own.
    s.entries = level.source == nullptr
                    ? _mm_setr_ps(*s.leftRun, s.leftLow, *s.rightNewest, 0.0f)
                    : _mm_setzero_ps();
#endif
    return s;
}

inline void storeSteadyLevel(RunningLevel& level, const SteadyLevel& s) {
    level.leftPowerLow = s.leftLow;
    storeRising(level.rightLow, s.rightNewest);
    storeFalling(level.leftHigh, s.leftRun);
}

// Whether a run of frames may become steady: what does not change while it
// runs.
inline bool steadyStatePossible(const FrameLoop& loop, bool farSkips) {
    return !loop.itdIsIc && !farSkips && loop.D < 32 && loop.neighbours.itdLag == nullptr &&
           loop.ic.boundable && loop.itd.boundable;
}

// Whether it is steady now, but for its searches.
inline bool steadyStateHolds(const FrameLoop& loop) {
    const RunningLevel& level = loop.level;
    return loop.finiteSoFar && followsHistories(loop.ic) && followsHistories(loop.itd) &&
           (level.source != nullptr ||
            (level.rightLow.followsHistory && level.leftHigh.followsHistory));
}

// Pushes a rising and a falling history take before one of them moves.
inline std::int64_t risingRoom(const EntryRun& run) {
    return run.history.values + historyCapacity - 1 - run.history.newest;
}

inline std::int64_t fallingRoom(const EntryRun& run) {
    return run.history.run - run.history.values;
}

inline std::int64_t steadyRoom(const FrameLoop& loop) {
    std::int64_t room = risingRoom(loop.ic.lowShifted);
    auto least = [&room](std::int64_t r) { room = r < room ? r : room; };
    least(fallingRoom(loop.ic.highShifted));
    least(risingRoom(loop.itd.lowShifted));
    least(fallingRoom(loop.itd.highShifted));
    if (loop.level.source == nullptr) {
        least(risingRoom(loop.level.rightLow));
        least(fallingRoom(loop.level.leftHigh));
    }
    return room;
}

// The three samples a steady frame smooths into its banks' scalar entries:
// left[D - 1] (the followed one), left[D] and right[D] (the centres); in
// lanes, in the first three lanes of a vector, whose fourth is 0.
#if defined(VANNOREL_STEADY_LANES)
using SteadySamples = __m128;

VANNOREL_FRAME_INLINE SteadySamples steadySamplesAt(const float* left, const float* right,
                                                    std::int64_t D) {
    const __m128 pair =
        _mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(left + D - 1)));
    return _mm_movelh_ps(pair, _mm_set_ss(right[D]));
}

// (float)(keep * (double)old + (double)fresh) in each lane: the double
// product and sum and both conversions round as the scalar ones do.
VANNOREL_FRAME_INLINE __m128 keptPlusFresh(double keep, __m128 old, __m128 fresh) {
    return _mm256_cvtpd_ps(
        _mm256_add_pd(_mm256_mul_pd(_mm256_set1_pd(keep), _mm256_cvtps_pd(old)),
                      _mm256_cvtps_pd(fresh)));
}

VANNOREL_FRAME_INLINE float laneOne(__m128 v) {
    return _mm_cvtss_f32(_mm_shuffle_ps(v, v, 1));
}

VANNOREL_FRAME_INLINE float laneTwo(__m128 v) { return _mm_cvtss_f32(_mm_movehl_ps(v, v)); }

// The centre energies and followed entries of one bank for a frame, as
// updateFollowingBanks computes them (smoothedEntry in each lane, its
// products in its order).
VANNOREL_FRAME_INLINE void updateSteadyScalars(SteadyBank& s, SteadySamples samples) {
    const __m128 fresh = _mm_mul_ps(samples, _mm_mul_ps(_mm_set1_ps(s.alpha), samples));
    const __m128 entries = keptPlusFresh(s.keep, s.entries, fresh);
    s.entries = entries;
    s.leftCentre = laneOne(entries);
    s.rightCentre = laneTwo(entries);
    *++s.lowNewest = s.rightCentre;
    _mm_store_ss(--s.highRun, entries);
}

// The level bank's frame, as updateLevel computes it: smoothedPower in each
// lane, its products in its order; its sum's operands are in the other
// order, which only NaN operands could tell, and none but the processor's
// default NaN arise in these frames.
VANNOREL_FRAME_INLINE void updateSteadyLevel(SteadyLevel& s, SteadySamples samples) {
    const __m128 fresh = _mm_mul_ps(_mm_mul_ps(_mm_set1_ps(s.a1), samples), samples);
    const __m128 entries = keptPlusFresh(s.keep, s.entries, fresh);
    s.entries = entries;
    _mm_store_ss(--s.leftRun, entries);
    s.leftLow = laneOne(entries);
    _mm_store_ss(++s.rightNewest, _mm_movehl_ps(entries, entries));
}
#else
struct SteadySamples {
    float leftFollowed, leftCentre, rightCentre;
};

VANNOREL_FRAME_INLINE SteadySamples steadySamplesAt(const float* left, const float* right,
                                                    std::int64_t D) {
    return SteadySamples{left[D - 1], left[D], right[D]};
}

// The centre energies and followed entries of one bank for a frame, as
// updateFollowingBanks computes them.
VANNOREL_FRAME_INLINE void updateSteadyScalars(SteadyBank& s, SteadySamples x) {
    s.leftCentre = smoothedEntry(s.keep, s.leftCentre, x.leftCentre * (s.alpha * x.leftCentre));
    s.rightCentre =
        smoothedEntry(s.keep, s.rightCentre, x.rightCentre * (s.alpha * x.rightCentre));
    *++s.lowNewest = s.rightCentre;
    const float high =
        smoothedEntry(s.keep, *s.highRun, x.leftFollowed * (s.alpha * x.leftFollowed));
    *--s.highRun = high;
}

// The level bank's frame, as updateLevel computes it.
VANNOREL_FRAME_INLINE void updateSteadyLevel(SteadyLevel& s, SteadySamples x) {
    s.leftLow = smoothedPower(s.keep, s.leftLow, s.a1, x.leftCentre);
    const float right = smoothedPower(s.keep, *s.rightNewest, s.a1, x.rightCentre);
    *++s.rightNewest = right;
    const float left = smoothedPower(s.keep, *s.leftRun, s.a1, x.leftFollowed);
    *--s.leftRun = left;
}
#endif

// The entries of a steady bank's bar lag.
VANNOREL_FRAME_INLINE BarEntries barEntriesOf(const SteadyBank& s, std::int64_t D) {
    const std::int64_t bar = s.bar;
    if (bar <= D) return BarEntries{s.cross[bar], (s.lowNewest - D)[bar], s.leftCentre, bar};
    return BarEntries{s.cross[bar], s.highRun[bar - D - 1], s.rightCentre, bar};
}

// The first step of searchPeak: true when the bar's bound, made, leaves the
// bar lag alone, which is then the peak.
template <class Lanes, bool shortHalves>
VANNOREL_FRAME_INLINE bool barAlone(const SteadyBank& s, std::int64_t D,
                                    const BankLagSearch<Lanes, shortHalves>& search,
                                    const LagBound& bound) {
    return onlyBarLeft(search, s.cross, s.lowNewest - D, s.highRun, s.leftCentre,
                       s.rightCentre, D, s.bar, bound);
}

// The same for one bank, with its bound made here (the single bank's
// frames, steady_bank_frames.h, whose banks may be of any size).
template <class Lanes>
VANNOREL_FRAME_INLINE bool barAloneLeft(const SteadyBank& s, std::int64_t D, LagBound& bound) {
    const float* lowRun = s.lowNewest - D;
    const std::int64_t bar = s.bar;
    const float shifted = bar <= D ? lowRun[bar] : s.highRun[bar - D - 1];
    const float centre = bar <= D ? s.leftCentre : s.rightCentre;
    if (!makeBarBound(s.cross[bar], shifted, centre, bar, bound)) return false;
    return countShortRunCandidates<Lanes>(s.cross, lowRun, s.leftCentre, D + 1, bound) +
               countShortRunCandidates<Lanes>(s.cross + D + 1, s.highRun, s.rightCentre, D,
                                              bound) ==
           1;
}

// The powers at lag index j, as levelPowersAt reads them.
VANNOREL_FRAME_INLINE void steadyPowersAt(const SteadyLevel& level, const SteadyBank* source,
                                          std::int64_t D, std::int64_t j, float& left,
                                          float& right) {
    if (source != nullptr) {
        const float centre = j <= D ? source->leftCentre : source->rightCentre;
        const float shifted = j <= D ? (source->lowNewest - D)[j] : source->highRun[j - D - 1];
        left = j <= D ? centre : shifted;
        right = j <= D ? shifted : centre;
        return;
    }
    left = j <= D ? level.leftLow : level.leftRun[j - D - 1];
    right = j <= D ? (level.rightNewest - D)[j] : *level.rightNewest;
}

}  // namespace

}  // namespace vannorel
