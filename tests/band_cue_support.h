// Signals and a hash of the band cue's values, shared by the tests that
// hold those values to the same bits for any blocks, threads and target.
#pragma once

#include <cstdint>
#include <vector>

#include "vannorel/bands/band_analysis.h"
#include "vannorel/numerics/bit_casts.h"

namespace vannorel {
namespace band_cue_support {

// Noise from a 32-bit xorshift (the same on every target); the right
// channel the left delayed by 7 samples at 0.6, plus a little other noise.
inline void lateralNoise(std::size_t n, std::vector<float>& left, std::vector<float>& right) {
    std::uint32_t state = 12345;
    auto next = [&state] {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        return static_cast<float>(static_cast<std::int32_t>(state >> 8) - (1 << 23)) * 0x1p-23f;
    };
    std::vector<float> s(n + 16);
    for (float& v : s) v = next();
    left.resize(n);
    right.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        left[i] = s[i + 8];
        right[i] = 0.6f * s[i + 1] + 0.05f * next();
    }
}

// FNV-1a over the bits of every new series of every band.
inline std::uint64_t cueHash(BandAnalysis& analysis) {
    std::uint64_t h = 14695981039346656037ull;
    auto add = [&h](std::uint32_t v) {
        for (int i = 0; i < 4; ++i) {
            h ^= (v >> (8 * i)) & 0xffu;
            h *= 1099511628211ull;
        }
    };
    for (std::int64_t b = 0; b < analysis.bandCount(); ++b) {
        const BandSeries& s = analysis.series(b);
        for (const std::vector<float>* v :
             {&s.fineItd, &s.fineIc, &s.envelopeItd, &s.envelopeIc, &s.cueItd, &s.cueIc}) {
            for (float x : *v) {
                const std::uint32_t bits = unsignedBitsOf(x);
                add(bits);
            }
        }
        for (std::uint8_t a : s.ambiguous) add(a);
        const BandStatistics& t = analysis.statistics(b);
        add(static_cast<std::uint32_t>(t.cueCoherent));
        add(static_cast<std::uint32_t>(t.cueAmbiguous));
        for (std::int64_t c : t.cueItdCounts) add(static_cast<std::uint32_t>(c));
    }
    return h;
}

}  // namespace band_cue_support
}  // namespace vannorel
