// The peak search of a large bank that skips its far lags for a number of
// frames at a time, while a few numbers per half of the bank prove that none
// of them can reach the peak.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>

#include "vannorel/analysis/bank_updates.h"
#include "vannorel/analysis/entry_history.h"
#include "vannorel/analysis/frame_loop_state.h"
#include "vannorel/analysis/peak_search.h"
#include "vannorel/kernels/candidate_lanes.h"
#include "vannorel/kernels/lag_lanes.h"
#include "vannorel/kernels/run_extremes.h"

namespace vannorel {

namespace {

// Far lags: skipping most of the bank for a number of frames.
//
// At a frame k0 where the search runs over every lag, a second bound with
// the bar's W scaled down to Wf = (float)(W (1 - g)^2) (g = farMargin) sorts
// the lags into a near range lo..hi (from the first to the last lag that Wf
// does not exclude, the bar among them) and the far lags outside it. For the
// next frames, only the near range is searched as above, for as long as a
// few numbers per half of the bank, updated once per frame, prove that no
// far lag can reach the bar's ratio. The proof, for a far lag j of one half
// (centre energy X, its own shifted energy Y and cross value c, all as
// stored; u = 2^-24; alpha in 0..1):
//   1. At k0, the proof of kernels/lag_formulas.h (steps 1 to 3, with Wf >= 2^-36)
//      gives c^2 < Wf (Y X + 1e-20)(1 + 2^-21) when c > 0. The epoch starts
//      only when Ymin >= 2^-60, X >= 2^-60 and X Ymin >= 2^-40 (Ymin the
//      least shifted energy of the half), so 1e-20 < 2^-26 Y X and
//        c+ / sqrt(Y) <= sqrt(Wf X) (1 + 2^-20) =: A,   c+ = max(c, 0).
//   2. A frame folds inc = (float)((float)(alpha x) y) into c: with S the
//      largest |y| that the half reads during the epoch and x its centre
//      sample, |inc| <= alpha |x| S (1 + u)^2 + 2^-149, and
//      c' = (float)((double)(keep c) + inc) with keep = (1 - alpha)(1 +- 2^-53)
//      gives c'+ <= rho ((1 - alpha) c+ + alpha |x| S) + tau, with
//      rho = 1 + 2^-21 and tau = 2^-147 (a negative c only lowers c').
//      After m frames c+ <= ((1 - alpha) rho)^m c+(k0) + B_m, where
//      B_m = rho ((1 - alpha) B_(m-1) + alpha |x_m| S) + tau, B_0 = 0.
//   3. The energies only gain non-negative terms, so while they are normal
//      numbers Y' >= (1 - alpha) Y (1 - 2^-53)^2 (1 - u) >= lambda Y, with
//      lambda = (1 - alpha)(1 - 2^-22), and the same for X. An epoch lasts
//      at most 18 / log2(1 / lambda) frames (and at most 1024), so
//      lambda^m >= 2^-20: Y, X >= 2^-80 and Y X >= 2^-80 stay normal, and
//      Y(k) >= lambda^m Y(k0).
//   4. Hence c+ / sqrt(Y) at frame k = k0 + m is at most
//        F = G_m A + B_m L_m / sqrt(Ymin),   G_m = ((1 - alpha) rho)^m L_m,
//      L_m = lambda^(-m/2). The code computes F in double from factors
//      rounded up by 2^-40 or more (roundedUp), which outweighs every
//      rounding of the at most 1024 steps of its products and of B's sum
//      (tau = 2^-146 there): the computed F is at least F.
//   5. exactRatio divides c by sqrt(s) with s >= Y X (1 - u) (the single
//      product, then plus 1e-20), so c / sqrt(s) <= F / sqrt(X (1 - u)) with
//      the centre energy X of frame k. The epoch goes on only while
//      F^2 (1 + 2^-17) < W X (exact in double) with the bar's W of frame k;
//      then c^2 / s < W <= Q^2 (1 - 2^-19) (kernels/lag_formulas.h), which is step
//      3's conclusion there, and its step 4 gives r < rh: lag j is neither
//      the maximum nor a tie.
// A non-finite sample makes S or |x| non-finite, F is NaN or infinite, and
// the epoch ends at once. The epoch also ends when the bound of the bar
// cannot be made, and at the end of a run of frames (S covers no further);
// a new one starts when the full search succeeds again. An epoch that lasts
// all its frames lets the next one last twice as long, one that ends early
// halves the next (within farShortestEpoch .. farLongestEpoch). Which frames
// skip changes nothing in the result, only the work.
constexpr float farMargin = 0.5f;              // g above
constexpr double farGrowth = 1.0 + 0x1p-21;    // rho
constexpr double farRoundingFloor = 0x1p-146;  // tau, and the roundings of B's sum
constexpr double farEnergyFloor = 0x1p-60;     // Ymin and X at the start
constexpr double farProductFloor = 0x1p-40;    // X Ymin at the start
constexpr std::int64_t farLongestEpoch = 1024; // frames
constexpr std::int64_t farShortestEpoch = 16;
// Frames of full search after a failed start: 64 after the first, twice as
// many after each further failure in a row, up to farLongestRetry. The
// signal of a narrow band correlates almost as well at lags a period apart
// as at its peak, so the near range of its epochs is too wide to start one
// for long stretches; each try costs a scan of every lag.
constexpr std::int64_t farRetryAfter = 64;
constexpr std::int64_t farLongestRetry = 1024;

// One half of the bank during an epoch. Every factor is rounded up by more
// than the roundings of the few double operations that use it can lose, so
// the computed F is never below the F of the proof.
struct FarHalf {
    double rootBar;       // A of step 1
    double pullFactor;    // rho alpha S
    double rootEnergy;    // 1 / sqrt(Ymin)
    double budget;        // B_m
};

struct FarLags {
    bool active;
    std::int64_t framesLeft;   // frames the epoch may still last
    std::int64_t lo, hi;       // the near range, lag indices
    double decay;              // G_m = ((1 - alpha) rho)^m L_m
    double spread;             // L_m = lambda^(-m/2)
    double decayStep;          // (1 - alpha) rho / sqrt(lambda)
    double spreadStep;         // 1 / sqrt(lambda)
    double keepGrowth;         // rho (1 - alpha)
    double alpha;
    std::int64_t longestEpoch; // lambda^m stays above 2^-20: Y and X stay normal
    FarHalf low, high;
    std::int64_t retryIn;      // frames until the next start may be tried
    std::int64_t retryAfter;   // frames of full search after the next failed start
    std::int64_t nextEpoch;    // length of the next epoch
    bool endedWhole;           // the last epoch lasted all its frames
    std::int64_t skippedFrames;  // frames searched over the near range only
};

constexpr double roundedUp = 1.0 + 0x1p-40;  // more than 1024 roundings of 2^-53 each

inline void startFarLags(FarLags& far, const RunningBank& bank) {
    far.active = false;
    far.endedWhole = false;
    far.retryIn = 0;
    far.retryAfter = farRetryAfter;
    far.nextEpoch = 64;
    far.skippedFrames = 0;
    const double alpha = static_cast<double>(bank.alpha);
    far.alpha = alpha;
    const double keep = (1.0 - alpha) * roundedUp;
    const double lambda = (1.0 - alpha) * (1.0 - 0x1p-22) / roundedUp;
    far.spreadStep = 1.0 / std::sqrt(lambda) * roundedUp;
    far.decayStep = keep * farGrowth * far.spreadStep * roundedUp;
    far.keepGrowth = keep * farGrowth * roundedUp;
    // lambda^m >= 2^-20 for m <= 18 / log2(1 / lambda), whatever the error of log2.
    const double perFrame = -std::log2(lambda);
    far.longestEpoch = 0;
    if (perFrame > 0.0 && perFrame < 1.0) {
        const double frames = 18.0 / perFrame;
        far.longestEpoch = frames < static_cast<double>(farLongestEpoch)
                               ? static_cast<std::int64_t>(frames)
                               : farLongestEpoch;
    }
}

// First and last lag of first..first+n-1 that the bound does not exclude;
// lo and hi are left alone when there is none.
template <class Lanes>
VANNOREL_FRAME_INLINE void candidateSpan(const float* cross, const float* shifted, float centre,
                                         std::int64_t first, std::int64_t n, const LagBound& bound,
                                         std::int64_t& lo, std::int64_t& hi) {
    const std::int64_t found = nextCandidateWithLanes<Lanes>(cross, shifted, centre, 0, n, bound);
    if (found >= n) return;
    if (first + found < lo) lo = first + found;
    std::int64_t last = found;
    for (std::int64_t i = nextCandidateWithLanes<Lanes>(cross, shifted, centre, found + 1, n, bound);
         i < n; i = nextCandidateWithLanes<Lanes>(cross, shifted, centre, i + 1, n, bound)) {
        last = i;
    }
    if (first + last > hi) hi = first + last;
}

inline double leastValue(const float* values, std::int64_t n) {
#if defined(VANNOREL_RUN_EXTREMES_IN_LANES)
    if (n >= runExtremesWidth) return leastInLanes(values, n);
#endif
    float least = values[0];
    bool nan = false;
    for (std::int64_t i = 0; i < n; ++i) {
        nan |= values[i] != values[i];
        least = values[i] < least ? values[i] : least;
    }
    return nan ? std::numeric_limits<double>::quiet_NaN() : static_cast<double>(least);
}

inline double largestSampleMagnitude(const float* samples, std::int64_t n) {
#if defined(VANNOREL_RUN_EXTREMES_IN_LANES)
    if (n >= runExtremesWidth) return largestMagnitudeInLanes(samples, n);
#endif
    return largestMagnitude(samples, n);
}

inline bool startFarHalf(FarHalf& half, const FarLags& far, float wf, float centreEnergy,
                         const float* shifted, std::int64_t n, double sampleBound) {
    const double leastEnergy = leastValue(shifted, n);
    const double x = static_cast<double>(centreEnergy);
    if (!(leastEnergy >= farEnergyFloor && x >= farEnergyFloor &&
          leastEnergy * x >= farProductFloor && sampleBound <= 0x1p100)) {
        return false;
    }
    half.rootBar = std::sqrt(static_cast<double>(wf) * x) * (1.0 + 0x1p-19);
    half.pullFactor = farGrowth * far.alpha * sampleBound * roundedUp;
    half.rootEnergy = 1.0 / std::sqrt(leastEnergy) * roundedUp;
    half.budget = 0.0;
    return true;
}

inline void failFarStart(FarLags& far) {
    far.retryIn = far.retryAfter;
    if (far.retryAfter < farLongestRetry) far.retryAfter *= 2;
}

// After a full search at window frame i that left the bar as the peak:
// tries to start an epoch over the frames i + 1 .. i + framesAfter.
template <class Lanes>
inline void startFarEpoch(FarLags& far, const RunningBank& bank, const LagBound& bound,
                          const float* left, const float* right, std::int64_t framesAfter) {
    const std::int64_t D = bank.arrays.D;
    std::int64_t frames = far.nextEpoch < framesAfter ? far.nextEpoch : framesAfter;
    if (frames > far.longestEpoch) frames = far.longestEpoch;
    if (frames < farShortestEpoch) return;
    LagBound nearBound = bound;
    nearBound.w = bound.w * (1.0f - farMargin) * (1.0f - farMargin);
    if (!(nearBound.w >= 0x1p-36f)) return;
    std::int64_t lo = 2 * D + 1;
    std::int64_t hi = -1;
    const float* cross = bank.arrays.cross;
    const float* lowShifted = runValues(bank.lowShifted);
    const float* highShifted = runValues(bank.highShifted);
    candidateSpan<Lanes>(cross, lowShifted, bank.leftCentreEnergy, 0, D + 1, nearBound, lo, hi);
    candidateSpan<Lanes>(cross + D + 1, highShifted, bank.rightCentreEnergy, D + 1, D, nearBound,
                         lo, hi);
    // The bar is never excluded, so lo <= bar <= hi.
    if (2 * (hi - lo + 1) > 2 * D + 1) {
        failFarStart(far);
        return;
    }
    // Frame i + t (t = 1..frames) reads right[i + t .. i + t + D] in its low
    // half and left[i + t .. i + t + D - 1] in its high half.
    const double rightBound = largestSampleMagnitude(right + 1, frames + D);
    const double leftBound = largestSampleMagnitude(left + 1, frames + D - 1);
    if (!startFarHalf(far.low, far, nearBound.w, bank.leftCentreEnergy, lowShifted, D + 1,
                      rightBound) ||
        !startFarHalf(far.high, far, nearBound.w, bank.rightCentreEnergy, highShifted, D,
                      leftBound)) {
        failFarStart(far);
        return;
    }
    far.active = true;
    far.endedWhole = false;
    far.retryAfter = farRetryAfter;
    far.framesLeft = frames;
    far.lo = lo;
    far.hi = hi;
    far.decay = 1.0;
    far.spread = 1.0;
}

// One frame of an epoch for one half: steps 2 to 5; false when the far lags
// of the half are no longer proven below the bar.
VANNOREL_FRAME_INLINE bool farHalfStaysBelow(FarHalf& half, const FarLags& far, float centreSample,
                                             float centreEnergy, float w) {
    half.budget = far.keepGrowth * half.budget +
                  half.pullFactor * static_cast<double>(std::fabs(centreSample)) +
                  farRoundingFloor;
    const double f = far.decay * half.rootBar + half.budget * (far.spread * half.rootEnergy);
    // The single product w * X is exact in double.
    return f * f * (1.0 + 0x1p-17) < static_cast<double>(w) * static_cast<double>(centreEnergy);
}

// Whether this frame of the epoch may search the near range alone, with the
// bar's bound of this frame.
VANNOREL_FRAME_INLINE bool farLagsStayBelow(FarLags& far, const RunningBank& bank,
                                            const LagBound& bound, const float* left,
                                            const float* right) {
    const std::int64_t D = bank.arrays.D;
    far.decay *= far.decayStep;
    far.spread *= far.spreadStep;
    const bool lowBelow =
        farHalfStaysBelow(far.low, far, left[D], bank.leftCentreEnergy, bound.w);
    const bool highBelow =
        farHalfStaysBelow(far.high, far, right[D], bank.rightCentreEnergy, bound.w);
    // An epoch that reaches its last frame with its far lags still proven
    // below ended whole: the next may be as long.
    far.endedWhole = far.framesLeft == 0 && lowBelow && highBelow;
    return --far.framesLeft >= 0 && lowBelow && highBelow;
}

// searchPeak with epochs of far lags (banks of D >= farSmallestD whose alpha
// lies in 0..1): the same result, from the near range alone while an epoch
// lasts. Window frame i, of count in this run, reads left[0..2D] and
// right[0..2D]. Below farSmallestD an epoch's work per frame costs more than
// the search over every lag that it saves (measured on the benchmark's
// recording-like signal).
constexpr std::int64_t farSmallestD = 24;
// A single bank (the ITD bank is the IC bank) has a steady loop of its own
// that searches every lag (steady_bank_frames.h); its epochs pay only from
// larger banks on: counted on the benchmark's recording-like signal, the
// same instructions at D = 64, 7 % fewer at D = 88; on band signals, whose
// epochs seldom start, more below that.
constexpr std::int64_t farSmallestSingleD = 88;

template <class Lanes>
VANNOREL_FRAME_INLINE LagPeak searchPeakSkippingFar(RunningBank& bank, FarLags& far,
                                                    std::int64_t carriedLag, BarRatio* barRatio,
                                                    const float* left, const float* right,
                                                    std::int64_t framesAfter) {
    const std::int64_t D = bank.arrays.D;
    if (far.active) {
        LagBound bound;
        const std::int64_t bar = bank.peakHint;
        if (bar >= far.lo && bar <= far.hi &&
            makeBarBound(bank.arrays.cross[bar], shiftedEnergyAt(bank, bar),
                         centreEnergyAt(bank, bar), bar, bound) &&
            farLagsStayBelow(far, bank, bound, left, right)) {
            ++far.skippedFrames;
            const float* cross = bank.arrays.cross;
            const std::int64_t lowEnd = far.hi < D ? far.hi : D;  // last near lag of the low half
            const std::int64_t highStart = far.lo > D + 1 ? far.lo : D + 1;
            unsigned count = 0;
            if (far.lo <= lowEnd) {
                count += countCandidates<Lanes>(cross + far.lo, runValues(bank.lowShifted) + far.lo,
                                                bank.leftCentreEnergy, lowEnd - far.lo + 1, bound);
            }
            if (highStart <= far.hi) {
                count += countCandidates<Lanes>(
                    cross + highStart, runValues(bank.highShifted) + (highStart - D - 1),
                    bank.rightCentreEnergy, far.hi - highStart + 1, bound);
            }
            LagPeak peak{-1.0f, carriedLag};
            if (count == 1) {
                peak.lag = bar;
                deferBarRatio(bound, barRatio);
                return peak;
            }
            Candidates list;
            list.count = 0;
            list.overflowed = false;
            if (far.lo <= lowEnd) {
                collectCandidates<Lanes>(cross + far.lo, runValues(bank.lowShifted) + far.lo,
                                         bank.leftCentreEnergy, far.lo, lowEnd - far.lo + 1,
                                         bound, list);
            }
            if (highStart <= far.hi) {
                collectCandidates<Lanes>(cross + highStart,
                                         runValues(bank.highShifted) + (highStart - D - 1),
                                         bank.rightCentreEnergy, highStart,
                                         far.hi - highStart + 1, bound, list);
            }
            if (!list.overflowed) {
                for (int i = 0; i < list.count; ++i)
                    considerLag(ratioAt(bank, list.lags[i]), list.lags[i], peak);
                if (peak.value > -1.0f) bank.peakHint = peak.lag;
                return peak;
            }
        }
        far.active = false;
        if (!far.endedWhole) {
            far.nextEpoch = far.nextEpoch > farShortestEpoch ? far.nextEpoch / 2 : farShortestEpoch;
        }
    }
    Candidates list;
    LagBound bound;
    LagPeak peak{-1.0f, carriedLag};
    if (!collectBankCandidates<Lanes>(bank, list, bound)) {
        peak = searchEveryLag(bank, carriedLag);
    } else {
        if (list.count == 1) {
            peak.lag = list.lags[0];
            deferBarRatio(bound, barRatio);
        } else {
            for (int i = 0; i < list.count; ++i)
                considerLag(ratioAt(bank, list.lags[i]), list.lags[i], peak);
        }
        if (far.retryIn > 0) {
            --far.retryIn;
        } else if (peak.lag == bound.barLag) {
            startFarEpoch<Lanes>(far, bank, bound, left, right, framesAfter);
            if (far.active && far.nextEpoch < farLongestEpoch) far.nextEpoch *= 2;
        }
    }
    if (peak.value > -1.0f) bank.peakHint = peak.lag;
    return peak;
}


}  // namespace

}  // namespace vannorel
