// A band's cue at each value: the ITD between whole lags (subsample_peak.h)
// from the fine structure, from the Hilbert envelope, or from both, with the
// period ambiguity of the fine structure resolved or marked.
//
// A fine-structure ITD is known only up to whole periods P = 1000 / cf ms of
// the band: itd + n P correlates as well. Within the head's range |itd| <= H
// the value is ambiguous when another of them also lies in that range (which
// needs P < 2H), or when itd itself lies outside it. Two references can tell
// the aliases apart, tried in this order:
//  - the guide: the cue of the band below at the same moment, where the band
//    is guided by it and that cue is not ambiguous. A head's interaural phase
//    delay changes little from one band to the next below a few kHz, so the
//    alias nearest the band below is the band's own;
//  - the band's envelope ITD, which has no such ambiguity, where the band has
//    both sources and the envelope is coherent (its IC above the selection
//    threshold).
// The fine ITD is moved by the whole periods that bring it nearest the
// reference; the result is ambiguous if it lies outside the head's range, or
// if the reference lies more than 0.3 periods from it (the reference then
// tells no alias from the next). Without either, the rule above marks it. An
// envelope ITD is ambiguous only outside the head's range.
#pragma once

#include <cstdint>

namespace vannorel {

enum class BandCueSource : std::int8_t { fine, envelope, both };

struct CueResolution {
    BandCueSource source = BandCueSource::fine;
    double periodMs = 0.0;   // P
    double headItdMs = 0.0;  // H
    float envelopeIcThreshold = 0.98f;
};

struct BandCue {
    float itd;       // ms
    float ic;
    bool ambiguous;  // the ITD may be an alias or lies outside the head's range
};

// Whether a fine-structure ITD is ambiguous without a reference (see above).
bool fineItdIsAmbiguous(double itdMs, double periodMs, double headItdMs);

// The band's cue from the refined values of its sources (the absent
// source's values are not read) and the guide's ITD (NaN: none).
BandCue resolveBandCue(const CueResolution& rule, float fineItd, float fineIc, float envelopeItd,
                       float envelopeIc, float guideItd);

// The values of n band cues at once: value i is resolveBandCue's of the
// inputs' value i (an input that is null reads as NaN; a source's ITD and
// IC are both given or both null), and guides (where not null) its guideOf.
struct BandCueInputs {
    const float* fineItd;
    const float* fineIc;
    const float* envelopeItd;
    const float* envelopeIc;
    const float* guideItd;
};
struct BandCueOutputs {
    float* itd;
    float* ic;
    std::uint8_t* ambiguous;
    float* guides;
};
void resolveBandCues(const CueResolution& rule, const BandCueInputs& in, std::int64_t n,
                     const BandCueOutputs& out);

// The same loops compiled for AVX-512 (band_cues_avx512.cpp) and AVX2
// (band_cues_avx2.cpp): null where the build has no such code or this
// processor does not run it. resolveBandCues runs the widest this
// processor runs.
using BandCuesLoop = void (*)(const CueResolution&, const BandCueInputs&, std::int64_t,
                              const BandCueOutputs&);
BandCuesLoop avx512BandCues();
BandCuesLoop avx2BandCues();

// The ITD a guided band above takes from this cue: its ITD, NaN where it is
// ambiguous.
float guideOf(const BandCue& cue);

}  // namespace vannorel
