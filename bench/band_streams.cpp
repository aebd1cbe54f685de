// bench_bands streams: each band alone, once with its fine structure and
// once with its Hilbert envelope as its only source, one thread: the
// processor time of the whole analysis of the band and of its cue stream
// alone on the same signals (what the frame loop costs for each kind of
// stream and band).
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "band_bench_setup.h"
#include "vannorel/analysis/cue_stream.h"
#include "vannorel/analysis/frame_loop_state.h"

namespace band_bench {

namespace {

// Processor time of the whole analysis of one band with the given cue
// source, one thread.
double bandAloneSeconds(const BandSetup& setup, const std::vector<float>& left,
                        const std::vector<float>& right) {
    const double start = cpuSeconds();
    BandAnalysis analysis(std::vector<BandSetup>{setup}, 441, 1, benchRule());
    const auto n = static_cast<std::int64_t>(left.size());
    analysis.expectSamples(n);
    for (std::int64_t at = 0; at < n; at += block) {
        analysis.push(left.data() + at, right.data() + at, std::min(block, n - at));
    }
    if (!analysis.finish()) std::abort();
    return cpuSeconds() - start;
}

// Processor time of a cue stream alone on the two signals, pushed in the
// analysis's blocks, with the peaks' neighbours recorded as the analysis
// records them.
double streamAloneSeconds(const CueParams& params, const std::vector<float>& left,
                          const std::vector<float>& right) {
    constexpr std::int64_t piece = 8192;
    std::vector<std::vector<float>> out(10, std::vector<float>(piece));
    std::vector<std::int32_t> lags(piece);
    const CueSeries cues{out[0].data(), out[1].data(), out[2].data(), out[3].data(), 0};
    const PeakNeighbours neighbours{out[4].data(), out[5].data(), out[6].data(),
                                    out[7].data(), out[8].data(), lags.data()};
    const auto n = static_cast<std::int64_t>(left.size());
    const double start = cpuSeconds();
    CueStream stream(params);
    for (std::int64_t at = 0; at < n; at += piece) {
        stream.push(left.data() + at, right.data() + at, std::min(piece, n - at), cues,
                    neighbours);
    }
    if (!stream.finish()) std::abort();
    return cpuSeconds() - start;
}

}  // namespace

int bandStreams(std::int64_t n) {
    std::vector<float> left(static_cast<std::size_t>(n)), right(left.size());
    Scene().fill(left.data(), right.data(), n);
    defaultCues = true;
    const std::vector<BandSetup> bands = benchBands();
    std::printf("one thread, %.0f s, each band alone; processor time, s: the whole band's "
                "analysis and its cue stream alone\n",
                static_cast<double>(n) / fs);
    std::printf("band  centre_Hz  default   fine: band  stream   envelope: band  stream\n");
    double total[4] = {};
    for (std::size_t b = 0; b < bands.size(); ++b) {
        BandSetup fine = bands[b];
        fine.cues = BandCueSource::fine;
        BandSetup envelope = bands[b];
        envelope.cues = BandCueSource::envelope;
        const double t[4] = {
            bandAloneSeconds(fine, left, right),
            streamAloneSeconds(fine.params, bandSamples(fine, left.data(), n),
                               bandSamples(fine, right.data(), n)),
            bandAloneSeconds(envelope, left, right),
            streamAloneSeconds(envelope.params, envelopeSamples(envelope, left.data(), n),
                               envelopeSamples(envelope, right.data(), n))};
        const char* kind = bands[b].cues == BandCueSource::fine       ? "fine"
                           : bands[b].cues == BandCueSource::envelope ? "envelope"
                                                                      : "both";
        std::printf("%4zu  %9.0f  %-8s  %10.3f  %6.3f  %14.3f  %6.3f\n", b, bands[b].cf, kind,
                    t[0], t[1], t[2], t[3]);
        for (int k = 0; k < 4; ++k) total[k] += t[k];
    }
    std::printf("total                     %10.3f  %6.3f  %14.3f  %6.3f\n", total[0], total[1],
                total[2], total[3]);
    return 0;
}

}  // namespace band_bench
