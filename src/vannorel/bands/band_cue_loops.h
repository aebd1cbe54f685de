// The one-value band cue and the loops of resolveBandCues (band_cues.h),
// written once and compiled by band_cues.cpp for every target (where the
// cues with a reference go one value at a time) and by band_cues_avx2.cpp
// and band_cues_avx512.cpp for those instruction sets, whose 64-bit
// compares let the compiler take every loop in vectors: the same
// operations on each value, so the same bits (nothing is fused,
// -ffp-contract=off). In an unnamed namespace: each file has its own copy
// for its own instruction set.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>

#include "vannorel/bands/band_cues.h"
#include "vannorel/bands/peak_refinement_loops.h"
#include "vannorel/numerics/nearest_whole.h"

namespace vannorel {
namespace {

// Of a period: a reference further than this from the nearest alias of the
// fine ITD leaves the value ambiguous.
constexpr double referenceMargin = 0.3;

// The fine ITD moved by the whole periods that bring it nearest reference.
BandCue nearestAlias(const CueResolution& rule, float fineItd, float fineIc, float reference) {
    const double fine = static_cast<double>(fineItd);
    const double target = static_cast<double>(reference);
    const double periods = nearestWhole((target - fine) / rule.periodMs);
    const auto itd = static_cast<float>(fine + periods * rule.periodMs);
    // The reference decides only when it lies clearly nearer one alias than
    // the next.
    const double miss = std::fabs(target - static_cast<double>(itd));
    const bool decided = miss <= referenceMargin * rule.periodMs;
    return BandCue{itd, fineIc,
                   !decided || !(std::fabs(static_cast<double>(itd)) <= rule.headItdMs)};
}

bool ambiguousWithoutReference(double itdMs, double periodMs, double headItdMs) {
    if (!(std::fabs(itdMs) <= headItdMs)) return true;
    return std::fabs(itdMs - periodMs) <= headItdMs || std::fabs(itdMs + periodMs) <= headItdMs;
}

inline BandCue resolved(const CueResolution& rule, float fineItd, float fineIc, float envelopeItd,
                        float envelopeIc, float guideItd) {
    if (rule.source == BandCueSource::envelope) {
        return BandCue{envelopeItd, envelopeIc,
                       !(std::fabs(static_cast<double>(envelopeItd)) <= rule.headItdMs)};
    }
    if (std::isfinite(fineItd)) {
        if (std::isfinite(guideItd)) return nearestAlias(rule, fineItd, fineIc, guideItd);
        if (rule.source == BandCueSource::both && envelopeIc > rule.envelopeIcThreshold &&
            std::isfinite(envelopeItd)) {
            return nearestAlias(rule, fineItd, fineIc, envelopeItd);
        }
    }
    return BandCue{fineItd, fineIc, ambiguousWithoutReference(static_cast<double>(fineItd),
                                                              rule.periodMs, rule.headItdMs)};
}

// The loops below read their arrays through local pointers that no store
// of theirs can change (the outputs never overlap the inputs), so that the
// compiler takes several values per vector.

// Where a block lacks a source's values: every cue NaN and ambiguous.
inline void cuesOfNoValues(std::int64_t n, const BandCueOutputs& out) {
    const float none = std::numeric_limits<float>::quiet_NaN();
    float* __restrict itd = out.itd;
    float* __restrict ic = out.ic;
    std::uint8_t* __restrict ambiguous = out.ambiguous;
    for (std::int64_t i = 0; i < n; ++i) {
        itd[i] = none;
        ic[i] = none;
        ambiguous[i] = 1;
    }
    if (out.guides == nullptr) return;
    float* __restrict guides = out.guides;
    for (std::int64_t i = 0; i < n; ++i) guides[i] = none;
}

// The guides of the block's cues (guideOf).
inline void guidesOf(std::int64_t n, const BandCueOutputs& out) {
    if (out.guides == nullptr) return;
    const float none = std::numeric_limits<float>::quiet_NaN();
    const float* __restrict itd = out.itd;
    const std::uint8_t* __restrict ambiguous = out.ambiguous;
    float* __restrict guides = out.guides;
    for (std::int64_t i = 0; i < n; ++i) {
        guides[i] = select(mask32(ambiguous[i] != 0), none, itd[i]);
    }
}

// The blocks whose every value takes one way through resolved(): the
// envelope's cue, and the fine structure's without a guide or an envelope.
inline void envelopeCues(const CueResolution& rule, const BandCueInputs& in, std::int64_t n,
                         const BandCueOutputs& out) {
    if (in.envelopeItd == nullptr || in.envelopeIc == nullptr) {
        cuesOfNoValues(n, out);
        return;
    }
    const double head = rule.headItdMs;
    const float* __restrict fromItd = in.envelopeItd;
    const float* __restrict fromIc = in.envelopeIc;
    float* __restrict itd = out.itd;
    float* __restrict ic = out.ic;
    std::uint8_t* __restrict ambiguous = out.ambiguous;
    for (std::int64_t i = 0; i < n; ++i) {
        itd[i] = fromItd[i];
        ic[i] = fromIc[i];
        ambiguous[i] =
            static_cast<std::uint8_t>(!(std::fabs(static_cast<double>(fromItd[i])) <= head));
    }
    guidesOf(n, out);
}

// ambiguousWithoutReference's answer with every comparison made, so that
// the loop below runs without a branch per value.
inline std::uint8_t ambiguousOfAll(double itd, double period, double head) {
    return static_cast<std::uint8_t>(!(std::fabs(itd) <= head) |
                                     (std::fabs(itd - period) <= head) |
                                     (std::fabs(itd + period) <= head));
}

inline void unguidedFineCues(const CueResolution& rule, const BandCueInputs& in, std::int64_t n,
                             const BandCueOutputs& out) {
    if (in.fineItd == nullptr || in.fineIc == nullptr) {
        cuesOfNoValues(n, out);
        return;
    }
    const double period = rule.periodMs;
    const double head = rule.headItdMs;
    const float* __restrict fromItd = in.fineItd;
    const float* __restrict fromIc = in.fineIc;
    float* __restrict itd = out.itd;
    float* __restrict ic = out.ic;
    std::uint8_t* __restrict ambiguous = out.ambiguous;
    for (std::int64_t i = 0; i < n; ++i) {
        itd[i] = fromItd[i];
        ic[i] = fromIc[i];
        ambiguous[i] = ambiguousOfAll(static_cast<double>(fromItd[i]), period, head);
    }
    guidesOf(n, out);
}

// Whether x is finite (an exponent short of all ones): std::isfinite
// without a branch.
inline bool finite(float x) {
    constexpr std::int32_t exponent = 0x7f800000;
    return (bitsOf(x) & exponent) != exponent;
}

// nearestWhole without its branch: the same value for every double.
inline double nearestWholeOfAll(double x) {
    constexpr double wholeFrom = 4503599627370496.0;  // 2^52
    const double magnitude = std::fabs(x);
    const double rounded = std::copysign((magnitude + wholeFrom) - wholeFrom, x);
    return select(mask64(magnitude < wholeFrom), rounded, x);
}

// The fine structure's cues moved by a reference where there is one: the
// band below's guide (where guided), else the coherent envelope's ITD
// (where useEnvelope). resolved()'s answer for every value, each of its
// ways computed for every value and the right one selected, so that the
// loop has no branch per value.
template <bool guided, bool useEnvelope>
inline void referencedFineCues(const CueResolution& rule, const BandCueInputs& in, std::int64_t n,
                        const BandCueOutputs& out) {
    const double period = rule.periodMs;
    const double head = rule.headItdMs;
    const double margin = referenceMargin * period;
    const auto threshold = static_cast<double>(rule.envelopeIcThreshold);
    constexpr double largest = std::numeric_limits<double>::max();
    const float none = std::numeric_limits<float>::quiet_NaN();
    const float* __restrict fineItd = in.fineItd;
    const float* __restrict fineIc = in.fineIc;
    const float* __restrict guideItd = in.guideItd;
    const float* __restrict envelopeItd = in.envelopeItd;
    const float* __restrict envelopeIc = in.envelopeIc;
    float* __restrict itd = out.itd;
    float* __restrict ic = out.ic;
    std::uint8_t* __restrict ambiguous = out.ambiguous;
    for (std::int64_t i = 0; i < n; ++i) {
        const float fine = fineItd[i];
        const float guide = guided ? guideItd[i] : none;
        const float envelope = useEnvelope ? envelopeItd[i] : none;
        const auto from = static_cast<double>(fine);
        const auto fromGuide = static_cast<double>(guide);
        const auto fromEnvelope = static_cast<double>(envelope);
        const std::int64_t hasGuide = mask64(std::fabs(fromGuide) <= largest);
        std::int64_t coherent = 0;
        if (useEnvelope) {
            coherent = mask64(static_cast<double>(envelopeIc[i]) > threshold) &
                       mask64(std::fabs(fromEnvelope) <= largest);
        }
        const std::int64_t referenced = mask64(std::fabs(from) <= largest) & (hasGuide | coherent);
        const double target = select(hasGuide, fromGuide, fromEnvelope);
        const double periods = nearestWholeOfAll((target - from) / period);
        const auto moved = static_cast<double>(static_cast<float>(from + periods * period));
        const std::int64_t movedAmbiguous = mask64(!(std::fabs(target - moved) <= margin)) |
                                            mask64(!(std::fabs(moved) <= head));
        const std::int64_t unmovedAmbiguous = mask64(!(std::fabs(from) <= head)) |
                                              mask64(std::fabs(from - period) <= head) |
                                              mask64(std::fabs(from + period) <= head);
        itd[i] = static_cast<float>(select(referenced, moved, from));
        ambiguous[i] = static_cast<std::uint8_t>(
            ((referenced & movedAmbiguous) | (~referenced & unmovedAmbiguous)) & 1);
    }
    // Every value keeps the fine structure's IC (in a loop of its own, which
    // lets the compiler take the loop above in vectors).
    for (std::int64_t i = 0; i < n; ++i) ic[i] = fineIc[i];
    guidesOf(n, out);
}

// The referenced cues one value at a time, through resolved(): faster than
// referencedFineCues where the compiler cannot take that in vectors.
inline void referencedFineCuesOneByOne(const CueResolution& rule, const BandCueInputs& in,
                                       std::int64_t n, const BandCueOutputs& out) {
    const float none = std::numeric_limits<float>::quiet_NaN();
    for (std::int64_t i = 0; i < n; ++i) {
        const BandCue cue = resolved(rule, in.fineItd[i], in.fineIc[i],
                                     in.envelopeItd ? in.envelopeItd[i] : none,
                                     in.envelopeIc ? in.envelopeIc[i] : none,
                                     in.guideItd ? in.guideItd[i] : none);
        out.itd[i] = cue.itd;
        out.ic[i] = cue.ic;
        out.ambiguous[i] = cue.ambiguous ? 1 : 0;
        if (out.guides) out.guides[i] = cue.ambiguous ? none : cue.itd;
    }
}

// resolveBandCues; inVectors: the referenced cues by referencedFineCues
// (for instruction sets with 64-bit compares), else one value at a time.
template <bool inVectors>
inline void resolveBandCuesLoop(const CueResolution& rule, const BandCueInputs& in,
                                std::int64_t n, const BandCueOutputs& out) {
    if (rule.source == BandCueSource::envelope) {
        envelopeCues(rule, in, n, out);
        return;
    }
    const bool useEnvelope = rule.source == BandCueSource::both && in.envelopeItd != nullptr &&
                             in.envelopeIc != nullptr;
    const bool guided = in.guideItd != nullptr;
    if (!guided && !useEnvelope) {
        unguidedFineCues(rule, in, n, out);
    } else if (in.fineItd == nullptr || in.fineIc == nullptr) {
        cuesOfNoValues(n, out);
    } else if (!inVectors) {
        referencedFineCuesOneByOne(rule, in, n, out);
    } else if (guided && useEnvelope) {
        referencedFineCues<true, true>(rule, in, n, out);
    } else if (guided) {
        referencedFineCues<true, false>(rule, in, n, out);
    } else {
        referencedFineCues<false, true>(rule, in, n, out);
    }
}

}  // namespace
}  // namespace vannorel
