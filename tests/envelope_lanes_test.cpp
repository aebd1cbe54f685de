// The Hilbert envelope's parts that run side by side: the magnitudes in
// lanes give the bits of the formula one value at a time, for every value
// class and every length (the lanes' remainders run alone), and two
// channels' running means side by side give each channel's own envelope.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "vannorel/bands/filterbank.h"
#include "vannorel/numerics/portable_math.h"

using namespace vannorel;

namespace {

bool sameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }
bool sameBits(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Parts of complex values: signed zeros, subnormals, squares that overflow
// or vanish, infinities and NaN beside ordinary parts, and a spread of
// magnitudes.
struct Parts {
    std::vector<double> re, im;
};

Parts complexParts() {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double big = std::numeric_limits<double>::max();
    Parts p;
    p.re = {0.0, -0.0, 4.9e-324, 1e-200, 3.0, -3.0, big, 1e154, inf, -inf, nan, 1.0, nan, 0.1};
    p.im = {-0.0, 0.0, 4.9e-324, 1e-200, 4.0, 4.0, 1.0, 1e154, 1.0, nan, 2.0, -inf, nan, 0.2};
    std::uint64_t state = 7;
    for (int i = 0; i < 60; ++i) {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        const double a = static_cast<double>(state >> 11) * 0x1p-53 - 0.5;
        const double b = static_cast<double>((state >> 3) & 0xffffff) * 0x1p-20 - 8.0;
        p.re.push_back(std::ldexp(a, i % 9 - 4));
        p.im.push_back(b);
    }
    return p;
}

// The kernels this processor runs beside the chosen one.
std::vector<void (*)(const double*, const double*, double*, std::int64_t)> kernels() {
    std::vector<void (*)(const double*, const double*, double*, std::int64_t)> k{magnitudes};
    if (avx2AtanLanes()) k.push_back(magnitudesAvx2);
    if (avx512AtanLanes()) k.push_back(magnitudesAvx512);
    return k;
}

TEST(Magnitudes, GiveEachValuesBitsAtEveryLength) {
    const Parts p = complexParts();
    const auto size = static_cast<std::int64_t>(p.re.size());
    for (auto kernel : kernels()) {
        for (std::int64_t n = 0; n <= 33; ++n) {
            // From an odd start too, so that no lane meets aligned data only.
            for (std::int64_t start : {std::int64_t{0}, size - 33}) {
                std::vector<double> out(p.re.size(), 7.0);
                const auto s = static_cast<std::size_t>(start);
                kernel(p.re.data() + s, p.im.data() + s, out.data(), n);
                for (std::int64_t i = 0; i < n; ++i) {
                    const double re = p.re[s + static_cast<std::size_t>(i)];
                    const double im = p.im[s + static_cast<std::size_t>(i)];
                    EXPECT_TRUE(sameBits(out[static_cast<std::size_t>(i)],
                                         std::sqrt(re * re + im * im)))
                        << re << " " << im << ", n = " << n;
                }
                for (auto u = static_cast<std::size_t>(n); u < out.size(); ++u) {
                    ASSERT_EQ(out[u], 7.0);
                }
            }
        }
        // out may be re or im.
        std::vector<double> inIm = p.im;
        kernel(p.re.data(), inIm.data(), inIm.data(), size);
        for (std::size_t u = 0; u < p.re.size(); ++u) {
            EXPECT_TRUE(sameBits(inIm[u], std::sqrt(p.re[u] * p.re[u] + p.im[u] * p.im[u])));
        }
    }
    // The largest finite parts overflow, as the formula does: no scaling.
    double re = std::numeric_limits<double>::max();
    double im = 0.0;
    double out = 0.0;
    magnitudes(&re, &im, &out, 1);
    EXPECT_EQ(out, std::numeric_limits<double>::infinity());
}

// Two channels side by side, from their magnitudes, in blocks of 1 to 33
// samples and odd tails: each the float of its own channel's apply, bit for
// bit, with a mean that carries over from block to block.
TEST(AnalyticEnvelopePair, IsEachChannelsOwnEnvelope) {
    const std::int64_t n = 2000;
    // A band's analytic output stands in: parts of a noise whose level rises
    // and falls (no sine: the emulated targets have none that works).
    std::vector<double> re[2], im[2];
    std::uint64_t state = 11;
    auto noise = [&state] {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        return static_cast<double>(state >> 11) * 0x1p-52 - 1.0;
    };
    for (int c = 0; c < 2; ++c) {
        for (std::int64_t t = 0; t < n; ++t) {
            const double level = 1.0 + static_cast<double>((t + 300 * c) % 500) / 250.0;
            re[c].push_back(level * noise());
            im[c].push_back(level * noise());
        }
    }
    re[1][1900] = std::numeric_limits<double>::quiet_NaN();  // stays in that mean, as in apply
    const double cutoffs[2] = {20.0, 0.0};  // a mean taken off, and one kept
    std::vector<float> expected[2];
    for (int c = 0; c < 2; ++c) {
        AnalyticEnvelope own(cutoffs[c], 44100.0);
        std::vector<double> out(static_cast<std::size_t>(n));
        own.apply(re[c].data(), im[c].data(), out.data(), n);
        for (double v : out) expected[c].push_back(static_cast<float>(v));
    }
    std::vector<double> magnitude[2];
    for (int c = 0; c < 2; ++c) {
        magnitude[c].resize(static_cast<std::size_t>(n));
        magnitudes(re[c].data(), im[c].data(), magnitude[c].data(), n);
    }
    for (std::int64_t block = 1; block <= 33; ++block) {
        AnalyticEnvelope left(cutoffs[0], 44100.0);
        AnalyticEnvelope right(cutoffs[1], 44100.0);
        std::vector<float> out[2] = {std::vector<float>(static_cast<std::size_t>(n)),
                                     std::vector<float>(static_cast<std::size_t>(n))};
        for (std::int64_t at = 0; at < n; at += block) {
            const std::int64_t m = std::min(block, n - at);
            const auto u = static_cast<std::size_t>(at);
            AnalyticEnvelope::applyPair(left, right, magnitude[0].data() + u,
                                        magnitude[1].data() + u, out[0].data() + u,
                                        out[1].data() + u, m);
        }
        for (int c = 0; c < 2; ++c) {
            for (std::size_t u = 0; u < out[c].size(); ++u) {
                ASSERT_TRUE(sameBits(out[c][u], expected[c][u]))
                    << "channel " << c << ", block " << block << ", sample " << u;
            }
        }
    }
}

// The channels of up to eight bands side by side (every count from 1 to
// gammatoneLanes), in blocks of 1 to 33 samples and odd tails: each channel
// the float of its own apply, bit for bit, its mean carried from block to
// block, through silence, a NaN, infinities and parts whose square
// overflows; the channels past count and their states are left alone.
TEST(AnalyticEnvelopeGroup, IsEachChannelsOwnEnvelope) {
    const std::int64_t n = 1500;
    constexpr int lanes = gammatoneLanes;
    const double inf = std::numeric_limits<double>::infinity();
    std::vector<double> re[lanes], im[lanes], magnitude[lanes];
    std::vector<float> expected[lanes];
    double cutoffs[lanes];
    double continued[lanes];  // each channel's next value after the n samples
    double started[lanes];    // ... and after none
    std::uint64_t state = 23;
    auto noise = [&state] {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        return static_cast<double>(state >> 11) * 0x1p-52 - 1.0;
    };
    for (int c = 0; c < lanes; ++c) {
        // A mean taken off at several cut-offs, and one kept (0 Hz).
        cutoffs[c] = c == 3 ? 0.0 : 5.0 + 15.0 * c;
        for (std::int64_t t = 0; t < n; ++t) {
            const double level = 1.0 + static_cast<double>((t + 170 * c) % 400) / 100.0;
            const bool silent = t >= 200 + 50 * c && t < 400 + 50 * c;
            re[c].push_back(silent ? 0.0 : level * noise());
            im[c].push_back(silent ? 0.0 : level * noise());
        }
    }
    // Late in the signal: each stays in its mean from there on.
    re[1][1300] = std::numeric_limits<double>::quiet_NaN();
    im[2][1350] = inf;
    re[4][1400] = -inf;
    re[5][1450] = std::numeric_limits<double>::max();  // its square overflows
    for (int c = 0; c < lanes; ++c) {
        AnalyticEnvelope own(cutoffs[c], 44100.0);
        std::vector<double> out(static_cast<std::size_t>(n));
        own.apply(re[c].data(), im[c].data(), out.data(), n);
        for (double v : out) expected[c].push_back(static_cast<float>(v));
        const double one = 1.0;
        own.apply(&one, &one, &continued[c], 1);
        AnalyticEnvelope(cutoffs[c], 44100.0).apply(&one, &one, &started[c], 1);
        magnitude[c].resize(static_cast<std::size_t>(n));
        magnitudes(re[c].data(), im[c].data(), magnitude[c].data(), n);
    }
    for (int count = 1; count <= lanes; ++count) {
        for (std::int64_t block : {1, 2, 3, 7, 8, 9, 16, 31, 33, 1500}) {
            std::vector<AnalyticEnvelope> envelopes;
            for (int c = 0; c < lanes; ++c) envelopes.emplace_back(cutoffs[c], 44100.0);
            AnalyticEnvelope* group[lanes];
            for (int c = 0; c < lanes; ++c) group[c] = &envelopes[static_cast<std::size_t>(c)];
            std::vector<float> out[lanes];
            for (std::vector<float>& o : out) o.assign(static_cast<std::size_t>(n), 7.0f);
            for (std::int64_t at = 0; at < n; at += block) {
                const std::int64_t m = std::min(block, n - at);
                const auto u = static_cast<std::size_t>(at);
                const double* from[lanes];
                float* to[lanes];
                for (int c = 0; c < lanes; ++c) {
                    from[c] = magnitude[c].data() + u;
                    to[c] = out[c].data() + u;
                }
                AnalyticEnvelope::applyGroup(group, from, to, count, m);
            }
            for (int c = 0; c < lanes; ++c) {
                for (std::size_t u = 0; u < out[c].size(); ++u) {
                    const bool same =
                        c < count ? sameBits(out[c][u], expected[c][u]) : out[c][u] == 7.0f;
                    ASSERT_TRUE(same)
                        << "count " << count << ", channel " << c << ", block " << block
                        << ", sample " << u;
                }
            }
            // The states go on where the group left them: a channel run so
            // far continues as its own apply does, one past count starts.
            for (int c = 0; c < lanes; ++c) {
                const double one = 1.0;
                double next = 0.0;
                envelopes[static_cast<std::size_t>(c)].apply(&one, &one, &next, 1);
                EXPECT_TRUE(sameBits(next, c < count ? continued[c] : started[c]))
                    << "count " << count << ", channel " << c << ", block " << block;
            }
        }
    }
    // A group of none writes nothing.
    float untouched = 7.0f;
    float* to[1] = {&untouched};
    const double* from[1] = {magnitude[0].data()};
    AnalyticEnvelope lone(20.0, 44100.0);
    AnalyticEnvelope* group[1] = {&lone};
    AnalyticEnvelope::applyGroup(group, from, to, 0, 1);
    EXPECT_EQ(untouched, 7.0f);
}

}  // namespace
