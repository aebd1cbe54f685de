// The scene and the bands of the per-band benchmark (bench_bands.cpp,
// band_streams.cpp): 31 bands from 80 Hz to 8 kHz, a largest lag of 44
// samples, noise whose right channel is the left 13 samples later.
#pragma once

#include <cstdint>
#include <ctime>
#include <vector>

#include "vannorel/bands/band_analysis.h"

namespace band_bench {

using namespace vannorel;

constexpr std::int32_t fs = 44100;
constexpr std::int64_t block = 1 << 18;  // samples per push, as the Python package pushes them

// Noise from a xorshift: the right channel is the left 13 samples later at
// half the level, plus independent noise.
class Scene {
public:
    void fill(float* left, float* right, std::int64_t n) {
        for (std::int64_t i = 0; i < n; ++i) {
            const float s = next();
            history_[at_ % 16] = s;
            left[i] = s;
            right[i] = 0.5f * history_[(at_ + 16 - 13) % 16] + 0.1f * next();
            ++at_;
        }
    }

private:
    float next() {
        state_ ^= state_ << 13;
        state_ ^= state_ >> 17;
        state_ ^= state_ << 5;
        return static_cast<float>(static_cast<std::int32_t>(state_ >> 8) - (1 << 23)) * 0x1p-25f;
    }
    std::uint32_t state_ = 12345;
    float history_[16] = {};
    std::uint64_t at_ = 0;
};

inline bool defaultCues = false;  // speed-auto

inline std::vector<BandSetup> benchBands() {
    CueParams p;
    p.fs = fs;
    p.maxild = 40.0f;
    p.maxitds = 44;
    p.a = 0.0022650047f;  // 10 ms
    p.a1 = p.a;
    p.a2 = p.a;
    std::vector<BandSetup> bands = makeBandSetups(erbSpacedFrequencies(80, 8000, 1), p, -1, 1000);
    for (BandSetup& b : bands) {
        b.warmup = 5 * 441;
        if (!defaultCues) continue;
        b.headItd = 0.9;
        b.cues = b.cf >= 1500.0          ? BandCueSource::envelope
                 : 1000.0 / b.cf < 1.8 ? BandCueSource::both
                                       : BandCueSource::fine;
    }
    return bands;
}

// The selection rule of the runs: the Python package's for speed-auto.
inline SelectionRule benchRule() {
    SelectionRule rule;
    if (defaultCues) rule.itdBinsPerLag = 32;
    return rule;
}

inline double cpuSeconds() { return static_cast<double>(std::clock()) / CLOCKS_PER_SEC; }

// bench_bands streams SECONDS (band_streams.cpp).
int bandStreams(std::int64_t n);

}  // namespace band_bench
