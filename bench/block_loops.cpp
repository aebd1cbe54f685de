// Benchmark of the per-band analysis's block loops after the frame loop, for
// each instruction set this processor runs: the parabola of the envelope's
// peaks (value and offset), the cosine fit's offsets and values, and the
// band cue of guided bands with an envelope beside them, on blocks in the
// caches, in ns per value (the median of the rounds).
//
//   bench_block_loops [ROUNDS]
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "bench_median.h"
#include "vannorel/bands/band_cue_loops.h"
#include "vannorel/bands/band_cues.h"
#include "vannorel/bands/peak_refinement.h"
#include "vannorel/bands/peak_refinement_loops.h"

using namespace vannorel;

namespace {

constexpr std::int64_t block = 4096;
constexpr int passes = 2000;

struct Values {
    std::vector<float> below, at, above, fine, fineIc, envelope, envelopeIc, guide;
    std::vector<float> outA, outB, outC;
    std::vector<double> offsets;
    std::vector<std::uint8_t> ambiguous;
};

Values values() {
    Values v;
    std::uint32_t state = 11;
    auto next = [&state] {
        state = state * 1664525u + 1013904223u;
        return static_cast<float>(state >> 8) * 0x1p-24f;
    };
    for (std::int64_t i = 0; i < block; ++i) {
        const float peak = 0.5f + 0.5f * next();
        v.at.push_back(peak);
        v.below.push_back(peak * (0.6f + 0.4f * next()));
        v.above.push_back(peak * (0.6f + 0.4f * next()));
        v.fine.push_back(2.0f * next() - 1.0f);
        v.fineIc.push_back(next());
        v.envelope.push_back(2.0f * next() - 1.0f);
        v.envelopeIc.push_back(next());
        // Now and then no guide, as where the band below is ambiguous.
        v.guide.push_back(next() < 0.2f ? std::numeric_limits<float>::quiet_NaN()
                                        : 2.0f * next() - 1.0f);
    }
    v.outA.resize(block);
    v.outB.resize(block);
    v.outC.resize(block);
    v.offsets.resize(block);
    v.ambiguous.resize(block);
    return v;
}

template <class Run>
double nsPerValue(int rounds, Run run) {
    std::vector<double> times;
    for (int r = 0; r < rounds; ++r) {
        const auto start = std::chrono::steady_clock::now();
        for (int p = 0; p < passes; ++p) run();
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        times.push_back(took.count() * 1e9 / (static_cast<double>(passes) * block));
    }
    return median(times);
}

struct Set {
    const char* name;
    const PeakRefinementLoops* refinement;  // null where not on this processor
    BandCuesLoop cues;
};

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
    Values v = values();
    const CosineFit fit = cosineFitAt(700, 44100);
    CueResolution rule;
    rule.source = BandCueSource::both;
    rule.periodMs = 1000.0 / 700.0;
    rule.headItdMs = 0.9;
    const BandCueInputs in{v.fine.data(), v.fineIc.data(), v.envelope.data(),
                           v.envelopeIc.data(), v.guide.data()};
    const BandCueOutputs out{v.outA.data(), v.outB.data(), v.ambiguous.data(), v.outC.data()};
    const Set sets[] = {
        {"every target", &everyTargetPeakRefinement(), resolveBandCuesLoop<false>},
        {"avx2", avx2PeakRefinement(), avx2BandCues()},
        {"avx512", avx512PeakRefinement(), avx512BandCues()},
    };
    std::printf("ns per value, blocks of %lld in the caches, median of %d rounds\n",
                static_cast<long long>(block), rounds);
    std::printf("%-13s %15s %16s %13s %14s %16s\n", "set", "parabola value",
                "parabola offset", "cosine value", "cosine offset", "cue (guided, both)");
    for (const Set& s : sets) {
        if (s.refinement == nullptr || s.cues == nullptr) {
            std::printf("%-13s (not on this processor)\n", s.name);
            continue;
        }
        const double pv = nsPerValue(rounds, [&] {
            s.refinement->parabolaValues(v.below.data(), v.at.data(), v.above.data(), v.outA.data(), block);
        });
        const double po = nsPerValue(rounds, [&] {
            s.refinement->parabolaOffsets(v.below.data(), v.at.data(), v.above.data(), v.offsets.data(), block);
        });
        const double cv = nsPerValue(rounds, [&] {
            s.refinement->cosineValues(fit, v.below.data(), v.at.data(), v.above.data(), v.outA.data(), block);
        });
        const double co = nsPerValue(rounds, [&] {
            s.refinement->cosineOffsets(fit, v.below.data(), v.at.data(), v.above.data(), v.offsets.data(),
                            block);
        });
        const double cue = nsPerValue(rounds, [&] { s.cues(rule, in, block, out); });
        std::printf("%-13s %15.3f %16.3f %13.3f %14.3f %16.3f\n", s.name, pv, po, cv, co, cue);
    }
    // The band cue one value at a time, through the one-value form, as the
    // blocks were resolved before they had loops of their own.
    const double one = nsPerValue(rounds, [&] {
        for (std::int64_t i = 0; i < block; ++i) {
            const auto u = static_cast<std::size_t>(i);
            const BandCue cue = resolveBandCue(rule, v.fine[u], v.fineIc[u], v.envelope[u],
                                               v.envelopeIc[u], v.guide[u]);
            v.outA[u] = cue.itd;
            v.outB[u] = cue.ic;
            v.ambiguous[u] = cue.ambiguous ? 1 : 0;
            v.outC[u] = guideOf(cue);
        }
    });
    std::printf("%-13s %77.3f\n", "one at a time", one);
    return 0;
}
