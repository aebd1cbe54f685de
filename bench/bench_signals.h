// The benchmark's signals, two channels of n samples at 44100 Hz:
//   exactCopy     uniform noise, the right channel the left delayed by `delay`
//                 samples (IC exactly 1, ILD exactly 0 once the banks settle);
//   recordingLike the right channel is the left at half amplitude, delayed
//                 by a lag that changes every half second (7, 3, -4, 10, 0
//                 samples, then again) as a source that moves, plus
//                 independent noise a quarter as loud (IC about 0.9);
//   gammatoneBand each channel of recordingLike through a 4th-order gammatone
//                 filter at the given centre frequency, as one band of a
//                 per-band analysis.
// Not part of the program: the values need not be the same on every platform.
#pragma once

#include <cmath>
#include <complex>
#include <cstdint>
#include <random>
#include <vector>

struct BenchSignal {
    std::vector<float> left;
    std::vector<float> right;
};

inline BenchSignal exactCopy(std::int64_t n, std::int64_t delay, std::uint32_t seed) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> noise(-1.0f, 1.0f);
    BenchSignal s{std::vector<float>(static_cast<std::size_t>(n)),
                  std::vector<float>(static_cast<std::size_t>(n))};
    for (auto& v : s.left) v = noise(random);
    for (std::int64_t i = 0; i < n; ++i) {
        s.right[static_cast<std::size_t>(i)] =
            i >= delay ? s.left[static_cast<std::size_t>(i - delay)] : noise(random);
    }
    return s;
}

inline BenchSignal recordingLike(std::int64_t n, std::uint32_t seed) {
    constexpr std::int64_t lags[] = {7, 3, -4, 10, 0};
    constexpr std::int64_t segment = 22050;  // half a second at 44100 Hz
    constexpr std::int64_t margin = 16;      // source samples before 0 and after n
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> noise(-1.0f, 1.0f);
    std::vector<float> source(static_cast<std::size_t>(n + 2 * margin));
    for (auto& v : source) v = noise(random);
    BenchSignal s{std::vector<float>(static_cast<std::size_t>(n)),
                  std::vector<float>(static_cast<std::size_t>(n))};
    for (std::int64_t i = 0; i < n; ++i) {
        const std::int64_t lag = lags[(i / segment) % 5];
        s.left[static_cast<std::size_t>(i)] = source[static_cast<std::size_t>(i + margin)];
        s.right[static_cast<std::size_t>(i)] =
            0.5f * source[static_cast<std::size_t>(i + margin - lag)] + 0.25f * noise(random);
    }
    return s;
}

// A 4th-order gammatone filter as four complex one-pole sections in cascade
// (impulse response about t^3 exp(-2 pi b t) cos(2 pi f t), b = 1.019 ERB(f)),
// scaled to unit gain at f; the real part is the band signal.
inline std::vector<float> gammatone(const std::vector<float>& x, double centreHz, double fs) {
    const double pi = 3.14159265358979323846;
    const double erb = 24.7 * (4.37 * centreHz / 1000.0 + 1.0);
    const double decay = std::exp(-2.0 * pi * 1.019 * erb / fs);
    const std::complex<double> pole = std::polar(decay, 2.0 * pi * centreHz / fs);
    const double gain = std::pow(1.0 - decay, 4.0) * 2.0;
    std::complex<double> stage[4] = {};
    std::vector<float> y(x.size());
    for (std::size_t i = 0; i < x.size(); ++i) {
        std::complex<double> v = x[i];
        for (auto& s : stage) {
            s = v + pole * s;
            v = s;
        }
        y[i] = static_cast<float>(gain * v.real());
    }
    return y;
}

inline BenchSignal gammatoneBand(std::int64_t n, double centreHz, std::uint32_t seed) {
    const BenchSignal wide = recordingLike(n, seed);
    return BenchSignal{gammatone(wide.left, centreHz, 44100.0),
                       gammatone(wide.right, centreHz, 44100.0)};
}
