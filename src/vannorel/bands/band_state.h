// The state of one band of the per-band analysis and the work on one block
// of its samples: the band's filters and streams, the refinement of each
// value's peaks, the band cue, the statistics and the series at the hop.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "vannorel/analysis/cue_stream.h"
#include "vannorel/analysis/frame_loop_state.h"
#include "vannorel/bands/band_analysis.h"
#include "vannorel/bands/band_cues.h"
#include "vannorel/bands/filterbank.h"
#include "vannorel/numerics/subsample_peak.h"

namespace vannorel {

namespace band_detail {

// Samples per channel that one band handles at a time: large enough that the
// threads meet rarely, small enough that the scratch stays in the caches.
constexpr std::int64_t blockSamples = 8192;

// The most bands whose filters run side by side (both channels of each: the
// lanes of the filterbank's vectors); one work item is a block of a group.
constexpr std::int64_t bandsPerGroup = gammatoneLanes / 2;

struct BandState {
    BandSetup setup;
    GammatoneFilter leftFilter;
    GammatoneFilter rightFilter;
    EnvelopeFilter leftEnvelope;
    EnvelopeFilter rightEnvelope;
    AnalyticEnvelope leftHilbert;
    AnalyticEnvelope rightHilbert;
    bool hasFine;      // a stream on the band's samples
    bool hasEnvelope;  // a stream on the Hilbert envelope
    CueStream stream;  // the band's samples, or the envelope where it is the only source
    std::unique_ptr<CueStream> envelopeStream;  // the envelope beside the band's samples
    CosineFit fit;
    CueResolution resolution;
    BandSeries series;
    BandStatistics statistics;
    std::vector<float> itdOfLag;  // the ITD value of each lag index
    double lagsPerMs = 0.0;       // fs / 1000, for the first guess of a lag
    double ildScale = 0.0;        // 1 / ildBinWidth
    double ildOffset = 0.0;       // ildLimit * ildScale
    bool binsFit = false;         // the statistics' bins in 32 bits (band_bins.h)
    std::int64_t handedOut = 0;
    std::int64_t nextKept = 0;  // the next value kept at the hop
    std::int64_t blocks = 0;    // blocks analysed
    // The guide of a guided band: the band below. A band that guides the one
    // above holds its guides (guideOf) of its last two blocks, block j's in
    // guides[j % 2]: the band above reads block j while this one writes j + 1.
    const BandState* lower = nullptr;
    std::vector<float> guides[2];
    float previousIc = 0.0f;
    float previousCueIc = 0.0f;

    BandState(const BandSetup& band, const SelectionRule& rule)
        : setup(band),
          leftFilter(gammatoneCoefficients(band.cf, band.params.fs)),
          rightFilter(gammatoneCoefficients(band.cf, band.params.fs)),
          leftEnvelope(butterworthLowPass(band.envelopeCutoff, band.params.fs)),
          rightEnvelope(butterworthLowPass(band.envelopeCutoff, band.params.fs)),
          leftHilbert(band.envelopeMeanCutoff, band.params.fs),
          rightHilbert(band.envelopeMeanCutoff, band.params.fs),
          hasFine(band.cues != BandCueSource::envelope),
          hasEnvelope(band.cues != BandCueSource::fine),
          stream(band.params),
          fit(cosineFitAt(band.cf, band.params.fs)) {
        if (hasFine && hasEnvelope) envelopeStream = std::make_unique<CueStream>(band.params);
        resolution.source = band.cues;
        resolution.periodMs = 1000.0 / band.cf;
        const double D = static_cast<double>(band.params.maxitds);
        resolution.headItdMs =
            band.headItd > 0.0 ? band.headItd : 1000.0 * D / static_cast<double>(band.params.fs);
        resolution.envelopeIcThreshold = rule.envelopeIcThreshold;
    }
};

// One stream's values for one block.
struct StreamOut {
    std::vector<float> ild, itd, ic, power;
    std::vector<float> icBelow, icAbove, itdBelow, itdAt, itdAbove;
    std::vector<std::int32_t> itdLag;

    StreamOut()
        : ild(blockSamples), itd(blockSamples), ic(blockSamples), power(blockSamples),
          icBelow(blockSamples), icAbove(blockSamples), itdBelow(blockSamples),
          itdAt(blockSamples), itdAbove(blockSamples), itdLag(blockSamples) {}

    CueSeries cues() { return CueSeries{ild.data(), itd.data(), ic.data(), power.data(), 0}; }
    PeakNeighbours neighbours() {
        return PeakNeighbours{icBelow.data(),  icAbove.data(),  itdBelow.data(),
                              itdAt.data(),    itdAbove.data(), itdLag.data()};
    }
};

// One thread's working arrays for one group of bands and one block: the
// filter outputs of both channels of each band of the group (left at 2 b,
// right at 2 b + 1; the imaginary parts where a band of the group has a
// Hilbert envelope), then one band's signals and cues at a time.
struct Scratch {
    std::vector<double> filtered[2 * bandsPerGroup];
    std::vector<double> imaginary[2 * bandsPerGroup];
    std::vector<float> leftBand, rightBand;
    // The Hilbert envelopes of the group's bands that have them, both
    // channels (left at 2 b, right at 2 b + 1), made for the whole group at once.
    std::vector<float> envelopes[2 * bandsPerGroup];
    StreamOut fine, envelope;
    std::vector<double> offsets;  // of the ITD peaks of one stream, in lags
    // The refined values of each source and the band cue.
    std::vector<float> fineItd, fineIc, envelopeItd, envelopeIc, cueItd, cueIc;
    std::vector<std::uint8_t> ambiguous;
    std::vector<std::int32_t> chosen;  // the indices of the values the statistics count
    std::vector<std::int32_t> ildBins, cueBins;  // their bins (band_bins.h)

    Scratch()
        : leftBand(blockSamples), rightBand(blockSamples), offsets(blockSamples),
          fineItd(blockSamples),
          fineIc(blockSamples), envelopeItd(blockSamples), envelopeIc(blockSamples),
          cueItd(blockSamples), cueIc(blockSamples), ambiguous(blockSamples),
          chosen(blockSamples), ildBins(blockSamples), cueBins(blockSamples) {
        for (std::vector<double>& f : filtered) f.resize(blockSamples);
        for (std::vector<double>& f : imaginary) f.resize(blockSamples);
        for (std::vector<float>& e : envelopes) e.resize(blockSamples);
    }
};

void startStatistics(BandState& band, const SelectionRule& rule);
void toSingle(const double* from, float* to, std::int64_t n);
// Filters, analyses and counts the next n samples of each band of a group
// of count bands (1 <= count <= bandsPerGroup): the filters of every band
// side by side, with the Hilbert envelopes of the bands that have them
// (filterGammatoneEnvelopeGroup) where a band of the group has one, the
// band signals alone (filterGammatoneGroup) otherwise.
void analyseGroupBlock(BandState* const* group, std::int64_t count, const SelectionRule& rule,
                       std::int64_t hop, const float* left, const float* right, std::int64_t n,
                       Scratch& s);

}  // namespace band_detail

}  // namespace vannorel
