// Per-band cue analysis: every band of the filterbank is analysed by its own
// CueStream, on its band signal rounded to single precision, so that a
// band's cues are those of the program run on that band's samples, bit for
// bit. Bands run in parallel threads; each band's state belongs to one band,
// so the results are the same bits for any number of threads.
//
// The recording arrives in blocks of any size (push); memory is the bands'
// states, one block's scratch per thread, and the cue values kept at the hop.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "vannorel/analysis/cue_analysis.h"
#include "vannorel/bands/band_cues.h"
#include "vannorel/bands/filterbank.h"

namespace vannorel {

// One band: its filter, the sources of its cues, and the cue parameters of
// its streams.
//
// The band's samples (fine structure) are the filter's band signal, or with
// `envelope` its half-wave rectified and low-passed signal; their cues are
// the program's on them. The band's cue (band_cues.h) comes from the fine
// structure, from the Hilbert envelope (filterbank.h, AnalyticEnvelope), or
// from both, each peak refined between whole lags (subsample_peak.h): by
// the cosine at cf for the band signal, by the parabola for an envelope.
struct BandSetup {
    double cf = 0.0;            // centre frequency, Hz
    bool envelope = false;      // the band's samples half-wave rectified and low-passed
    double envelopeCutoff = 1000.0;  // Hz, of that envelope's low-pass
    std::int64_t warmup = 0;    // the statistics skip the band's first warmup values
    BandCueSource cues = BandCueSource::fine;
    double headItd = 0.0;       // ms, the head's largest ITD; <= 0: the lag range D / fs
    double envelopeMeanCutoff = 20.0;  // Hz, of the mean taken off the Hilbert envelope (0: kept)
    // The fine ITD's aliases resolved first by the cue of the band below at
    // the same moment (band_cues.h); both bands need the fine structure.
    bool guided = false;
    CueParams params;
};

// Which coherent values the per-band statistics count.
struct SelectionRule {
    float icThreshold = 0.98f;     // a value counts when ic > icThreshold
    bool rising = false;           // ... and ic is above the previous value's
    std::int64_t ildFineBins = 80000;  // even ILD bins over the open range -maxild..maxild
    std::int64_t itdBinsPerLag = 8;    // bins of the band cue's ITDs per lag
    // The band cue of a band whose cue is its envelope counts when its IC
    // exceeds this one (envelopes of the two ears differ more than their
    // fine structure where the head filters the band unevenly).
    float envelopeIcThreshold = 0.85f;
};

// Statistics of one band over every cue value after the warm-up.
struct BandStatistics {
    std::int64_t values = 0;         // values after the warm-up
    std::int64_t coherent = 0;       // of which the rule selected
    std::vector<std::int64_t> itdCounts;  // coherent values per lag index 0..2D
    // Coherent values per ILD bin: [0] exactly -maxild (or below), then
    // ildFineBins even bins of ildBinWidth dB, then exactly +maxild.
    std::vector<std::int64_t> ildCounts;
    double ildLimit = 0.0;           // |maxild|, dB
    double ildBinWidth = 0.0;        // dB
    std::int64_t ildNan = 0;         // coherent values with a NaN ILD (in no bin)
    // The same for the band's cue (band_cues.h), with its own IC and ITD.
    // cueItdCounts: coherent values that are not ambiguous, per ITD bin;
    // bin i holds ITDs nearest (i - itdBinsPerLag (D + 1)) / itdBinsPerLag
    // lags (values beyond in the outer bins).
    std::int64_t cueCoherent = 0;
    std::int64_t cueAmbiguous = 0;   // coherent values whose ITD is ambiguous
    std::vector<std::int64_t> cueItdCounts;
    std::vector<std::int64_t> cueIldCounts;  // bins as ildCounts
    std::int64_t cueIldNan = 0;
    std::int64_t itdBinsPerLag = 8;
};

// The cue values of one band at the hop: values k = 0, hop, 2 hop, ... of
// the band's stream (value k belongs to input sample k + D).
struct BandSeries {
    std::vector<float> ild, itd, ic, power;  // the band samples' cues, as the program's
    // Refined between whole lags: ITD in ms, IC at the refined peak; NaN
    // where the band has no such source.
    std::vector<float> fineItd, fineIc, envelopeItd, envelopeIc;
    // The band's cue: ITD (ms), IC, and 1 where the ITD is ambiguous.
    std::vector<float> cueItd, cueIc;
    std::vector<std::uint8_t> ambiguous;
};

// The CPUs this process may run on (its affinity mask on Linux), at least 1.
int availableCpus();

// Band setups for centre frequencies cf with common cue parameters;
// envelopeAbove < 0: no envelope; otherwise bands with cf >= envelopeAbove
// (0 for every band) take their cues from the envelope.
std::vector<BandSetup> makeBandSetups(const std::vector<double>& cf, const CueParams& params,
                                      double envelopeAbove, double envelopeCutoff);

// The band signal of one channel, as the analysis computes it: filtered,
// enveloped if the band says so, rounded to single. For whole signals (tests).
std::vector<float> bandSamples(const BandSetup& band, const float* channel, std::int64_t n);
// The Hilbert envelope of one channel's band, as the analysis computes it.
std::vector<float> envelopeSamples(const BandSetup& band, const float* channel, std::int64_t n);

class BandAnalysis {
public:
    // hop >= 1 (1: every value). jobs >= 1 threads (the calling one included).
    // Throws std::invalid_argument for a bad hop, an empty band list, a band
    // whose maxitds differs from the first's, a negative maxitds, fs <= 0,
    // a centre frequency outside 0 < cf < fs/2, or a guided band that is the
    // first or of which it or the band below lacks the fine structure.
    BandAnalysis(std::vector<BandSetup> bands, std::int64_t hop, int jobs,
                 const SelectionRule& rule);
    ~BandAnalysis();
    BandAnalysis(const BandAnalysis&) = delete;
    BandAnalysis& operator=(const BandAnalysis&) = delete;

    // Reserves room for the values at the hop of a recording of n samples
    // per channel, so that the series never grow past it by doubling.
    void expectSamples(std::int64_t n);
    // Appends n samples of each channel.
    void push(const float* left, const float* right, std::int64_t n);
    // Ends the recording; false when it held fewer than 2D samples per channel.
    bool finish();

    std::int64_t bandCount() const;
    std::int64_t lagRange() const;          // D
    std::int64_t hop() const;
    std::int64_t samplesPushed() const;
    std::int64_t valuesPerBand() const;     // cue values handed out per band so far
    const BandSetup& band(std::int64_t b) const;
    const BandSeries& series(std::int64_t b) const;
    BandSeries takeSeries(std::int64_t b);  // moves band b's series out
    const BandStatistics& statistics(std::int64_t b) const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace vannorel
