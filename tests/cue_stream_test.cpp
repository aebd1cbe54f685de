// The stream against the whole-file run, bit for bit, on every kernel set:
// for blocks of every kind (empty, single samples, shorter than D, exactly
// D, random, 64k and more), on the signals that break the frame loop's
// shortcuts, with non-finite samples arriving in a later block, and at the
// shortest signal lengths.
#include "vannorel/analysis/cue_stream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "vannorel/analysis/cue_analysis.h"
#include "vannorel/analysis/kernel_sets.h"
#include "bank_arrays.h"
#include "test_signals.h"

using namespace vannorel;

namespace {

// The four series in cue file order: ild, itd, ic, power.
struct Cues {
    std::vector<float> series[4];
};

Cues wholeFileCues(const Signal& signal, const CueParams& params, const LagKernels& kernels) {
    const std::int64_t D = params.maxitds;
    const std::int64_t K = 2 * D + 1;
    const auto N = static_cast<std::int64_t>(signal.left.size());
    std::vector<float> banks(static_cast<std::size_t>(8 * K));
    CueFrameState state = banksOver(D, banks.data());
    std::vector<float> left = signal.left;
    std::vector<float> right = signal.right;
    Cues cues;
    for (auto& s : cues.series) s.assign(static_cast<std::size_t>(N - 2 * D), -7.0f);
    CueSeries series{cues.series[0].data(), cues.series[1].data(), cues.series[2].data(),
                     cues.series[3].data(), N - 2 * D};
    startCueFrames(state);
    runCueFramesWith(kernels, params, StereoSignal{left.data(), right.data(), N}, state, series);
    return cues;
}

// Pushes the signal in blocks of the given sizes (repeated until the signal
// is used up, the last block cut short) and checks after every push that
// exactly the newly defined values came out.
Cues streamedCues(const Signal& signal, const CueParams& params, const LagKernels& kernels,
                  const std::vector<std::int64_t>& blockSizes, const std::string& where) {
    CueStream stream(params, kernels);
    const std::int64_t D = params.maxitds;
    const auto N = static_cast<std::int64_t>(signal.left.size());
    auto defined = [D](std::int64_t pushed) { return std::max<std::int64_t>(0, pushed - 2 * D); };
    Cues cues;
    std::int64_t at = 0;
    for (std::size_t b = 0; at < N || b < blockSizes.size(); ++b) {
        const std::int64_t n = std::min(blockSizes[b % blockSizes.size()], N - at);
        // Room for exactly n values; -7 marks what the stream leaves alone.
        std::vector<float> out[4];
        for (auto& o : out) o.assign(static_cast<std::size_t>(n) + 1, -7.0f);
        const std::int64_t handed =
            stream.push(signal.left.data() + at, signal.right.data() + at, n,
                        CueSeries{out[0].data(), out[1].data(), out[2].data(), out[3].data(), 0});
        EXPECT_EQ(handed, defined(at + n) - defined(at)) << where << ", block " << b;
        at += n;
        EXPECT_EQ(stream.samplesPushed(), at) << where;
        EXPECT_EQ(stream.valuesHandedOut(), defined(at)) << where;
        for (int s = 0; s < 4; ++s) {
            EXPECT_EQ(unsignedBitsOf(out[s][static_cast<std::size_t>(n)]), unsignedBitsOf(-7.0f))
                << where << ": wrote past the block's room";
            cues.series[s].insert(cues.series[s].end(), out[s].begin(),
                                  out[s].begin() + static_cast<std::ptrdiff_t>(handed));
        }
        if (testing::Test::HasFailure()) break;
    }
    EXPECT_EQ(stream.finish(), N >= 2 * D) << where;
    return cues;
}

void expectSameCues(const Cues& expected, const Cues& actual, const std::string& where) {
    const char* const names[4] = {"ild", "itd", "ic", "power"};
    for (int s = 0; s < 4; ++s) {
        EXPECT_EQ(expected.series[s].size(), actual.series[s].size()) << where << ": " << names[s];
        const std::int64_t at = firstDifference(expected.series[s], actual.series[s], false);
        EXPECT_EQ(at, -1) << where << ": " << names[s] << "[" << at << "]";
    }
}

// Ways of cutting a signal into blocks, for a lag range D.
struct Partition {
    const char* name;
    std::vector<std::int64_t> (*sizes)(std::int64_t D);
};

std::vector<std::int64_t> randomSizes(std::int64_t most, std::uint32_t seed) {
    std::mt19937 random(seed);
    std::uniform_int_distribution<std::int64_t> size(0, most);
    std::vector<std::int64_t> sizes(97);
    for (auto& s : sizes) s = size(random);
    return sizes;
}

const Partition partitions[] = {
    {"single samples", [](std::int64_t) { return std::vector<std::int64_t>{1}; }},
    {"empty and single",
     [](std::int64_t) {
         return std::vector<std::int64_t>{0, 1, 0, 0, 2};
     }},
    {"below D",
     [](std::int64_t D) { return std::vector<std::int64_t>{std::max<std::int64_t>(1, D - 1)}; }},
    {"exactly D",
     [](std::int64_t D) { return std::vector<std::int64_t>{std::max<std::int64_t>(1, D)}; }},
    {"exactly 2D, then 2D + 1",
     [](std::int64_t D) {
         return std::vector<std::int64_t>{2 * D, 2 * D + 1};
     }},
    {"random up to 3D", [](std::int64_t D) { return randomSizes(3 * D + 3, 5); }},
    {"random up to 5000", [](std::int64_t) { return randomSizes(5000, 6); }},
    {"whole", [](std::int64_t) { return std::vector<std::int64_t>{std::int64_t{1} << 40}; }},
};

void expectStreamMatchesWholeFile(const Signal& signal, const CueParams& params,
                                  const std::vector<Partition>& cuts) {
    for (const LagKernels* kernels : everyKernelSet()) {
        const Cues expected = wholeFileCues(signal, params, *kernels);
        for (const Partition& cut : cuts) {
            const std::string where = signal.name + " D=" + std::to_string(params.maxitds) +
                                      " a=" + std::to_string(params.a) +
                                      " a1=" + std::to_string(params.a1) +
                                      " a2=" + std::to_string(params.a2) +
                                      " kernels=" + kernels->name + " blocks: " + cut.name;
            expectSameCues(expected,
                           streamedCues(signal, params, *kernels, cut.sizes(params.maxitds), where),
                           where);
        }
    }
}

const std::vector<Partition> everyPartition(std::begin(partitions), std::end(partitions));

TEST(CueStream, MatchesWholeFileOnAdversarialSignals) {
    for (const Signal& signal : adversarialSignals()) {
        for (const std::int32_t D : {0, 1, 5}) {
            for (const auto& alphas : smoothingSets) {
                expectStreamMatchesWholeFile(
                    signal, parameters(D, alphas[0], alphas[1], alphas[2]),
                    {partitions[0], partitions[3], partitions[5], partitions[7]});
            }
        }
    }
}

TEST(CueStream, MatchesWholeFileForEveryPartition) {
    const std::vector<Signal> signals = adversarialSignals();
    for (const std::size_t s : {std::size_t{0}, std::size_t{3}, std::size_t{14}}) {
        for (const std::int32_t D : {0, 1, 2, 7, 20}) {
            expectStreamMatchesWholeFile(signals[s], parameters(D, 0.05f, 0.05f, 0.05f),
                                         everyPartition);
            expectStreamMatchesWholeFile(signals[s], parameters(D, 0.01f, 0.02f, 0.005f),
                                         everyPartition);
        }
    }
}

// Long enough for the runs to follow their histories and for the histories
// to wrap around, then a NaN, an infinity or a burst of huge values. With
// a1 equal to a (or to a2) the level bank reads a correlation bank's
// energies until the non-finite sample arrives, which the whole-file run,
// seeing it from the start, never does.
TEST(CueStream, MatchesWholeFileOnceRunsFollowTheirHistory) {
    const std::size_t n = 9000;
    const std::vector<float> left = noise(n, 21);
    std::vector<Signal> signals{{"long noise delayed by 7", left, delayed(left, 7, 22)}};
    addLateSpecialValues(signals);
    for (const Signal& signal : signals) {
        for (const std::int32_t D : {3, 20}) {
            for (const auto& alphas :
                 {std::vector<float>{0.05f, 0.03f, 0.02f}, std::vector<float>{0.05f, 0.05f, 0.05f},
                  std::vector<float>{0.04f, 0.02f, 0.02f}}) {
                expectStreamMatchesWholeFile(
                    signal, parameters(D, alphas[0], alphas[1], alphas[2]),
                    {partitions[0], partitions[4], partitions[6], partitions[7]});
            }
        }
    }
}

// A non-finite sample first in a block, last in one, inside one, and within
// the 2D samples that a block boundary carries over (blocks of 1000); then
// NaNs of different signs and payloads after it, in both channels, where the
// level bank's own entries and a correlation bank's energies would pick
// different NaNs.
TEST(CueStream, NonFiniteSampleInALaterBlock) {
    const std::size_t n = 6000;
    const std::vector<float> left = noise(n, 31);
    const Partition thousands{"1000", [](std::int64_t) { return std::vector<std::int64_t>{1000}; }};
    const float inf = std::numeric_limits<float>::infinity();
    const float nans[3] = {floatOf(0x7fc00000u), floatOf(0xffc00000u),
                           floatOf(0x7fc12345u)};
    for (const std::size_t at :
         {std::size_t{3000}, std::size_t{2999}, std::size_t{3517}, std::size_t{2995}}) {
        for (const float bad : {nans[0], nans[1], inf, -inf}) {
            for (const bool inLeft : {true, false}) {
                Signal s{"noise delayed by 2, " + std::to_string(bad) + " at " +
                             std::to_string(at) + (inLeft ? " left" : " right"),
                         left, delayed(left, 2, 32)};
                (inLeft ? s.left : s.right)[at] = bad;
                if (bad != bad) {
                    s.name += ", more NaNs later";
                    s.left[at + 500] = nans[1];
                    s.right[at + 200] = nans[2];
                    s.right[at + 700] = nans[1];
                    s.left[at + 1000] = nans[2];
                }
                // a1 equal to a, to a2, to both; and 0 (0 times infinity is NaN).
                expectStreamMatchesWholeFile(s, parameters(6, 0.05f, 0.05f, 0.02f), {thousands});
                expectStreamMatchesWholeFile(s, parameters(6, 0.02f, 0.05f, 0.05f), {thousands});
                expectStreamMatchesWholeFile(s, parameters(6, 0.05f, 0.05f, 0.05f), {thousands});
                expectStreamMatchesWholeFile(s, parameters(6, 0.0f, 0.0f, 0.5f), {thousands});
            }
        }
    }
}

// Blocks of 64k samples and more, over a signal of 300000, with a NaN after
// the first two blocks and a delay switch.
TEST(CueStream, MatchesWholeFileWithLargeBlocks) {
    const std::size_t n = 300000;
    const std::vector<float> left = noise(n, 41);
    Signal s{"noise switching delay, NaN late", left, delayed(left, 5, 42)};
    const std::vector<float> later = delayed(left, -9, 43);
    for (std::size_t i = n / 3; i < n; ++i) s.right[i] = later[i];
    s.left[200000] = std::numeric_limits<float>::quiet_NaN();
    const std::vector<Partition> large{
        {"65536", [](std::int64_t) { return std::vector<std::int64_t>{65536}; }},
        {"random up to 200000", [](std::int64_t) { return randomSizes(200000, 7); }},
        {"4096 and 100003",
         [](std::int64_t) {
             return std::vector<std::int64_t>{4096, 100003};
         }},
        partitions[7]};
    expectStreamMatchesWholeFile(s, parameters(44, 0.001f, 0.001f, 0.0005f), large);
    expectStreamMatchesWholeFile(s, parameters(13, 0.01f, 0.02f, 0.005f), large);
}

// A lag range whose runs are too long for their histories (2 (D + 1) over
// 4096 entries), so that they never follow one; blocks around D and 2D.
TEST(CueStream, MatchesWholeFileWithRunsThatNeverFollow) {
    const std::int32_t D = 2050;
    const std::vector<float> left = noise(2 * D + 3000, 45);
    const Signal s{"noise delayed by 30", left, delayed(left, 30, 46)};
    expectStreamMatchesWholeFile(s, parameters(D, 0.01f, 0.01f, 0.005f),
                                 {partitions[3], partitions[4], partitions[6]});
}

// Fewer than 2D samples have no values and the stream says so; exactly 2D
// give none but are a signal; 2D + 1 give one.
TEST(CueStream, ShortestSignals) {
    const std::int32_t D = 5;
    const std::vector<float> left = noise(11, 51);
    for (const LagKernels* kernels : everyKernelSet()) {
        for (const std::size_t N :
             {std::size_t{0}, std::size_t{1}, std::size_t{9}, std::size_t{10}, std::size_t{11}}) {
            Signal s{
                "noise of " + std::to_string(N),
                std::vector<float>(left.begin(), left.begin() + static_cast<std::ptrdiff_t>(N)),
                std::vector<float>(N, 0.25f)};
            const CueParams params = parameters(D, 0.05f, 0.05f, 0.05f);
            for (const Partition& cut : {partitions[0], partitions[7]}) {
                const Cues cues = streamedCues(s, params, *kernels, cut.sizes(D),
                                               s.name + ", " + kernels->name + ", " + cut.name);
                EXPECT_EQ(cues.series[0].size(), N > 10 ? N - 10 : 0) << s.name;
                if (N == 11) expectSameCues(wholeFileCues(s, params, *kernels), cues, s.name);
            }
        }
    }
    CueStream none(parameters(0, 0.5f, 0.5f, 0.5f));
    EXPECT_TRUE(none.finish()) << "with D = 0 even no samples are a signal (of no values)";
}

TEST(CueStream, RefusesWhatItCannotDo) {
    EXPECT_THROW(CueStream(parameters(-1, 0.5f, 0.5f, 0.5f)), std::invalid_argument);
    CueStream stream(parameters(3, 0.5f, 0.5f, 0.5f));
    const float sample = 1.0f;
    float value = 0.0f;
    const CueSeries out{&value, &value, &value, &value, 0};
    EXPECT_THROW(stream.push(&sample, &sample, -1, out), std::invalid_argument);
    EXPECT_EQ(stream.samplesPushed(), 0);
    EXPECT_EQ(stream.lagRange(), 3);
    EXPECT_FALSE(stream.finish());
    EXPECT_THROW(stream.push(&sample, &sample, 1, out), std::logic_error);
}

// A moved stream carries on where it was; streams in several threads at
// once each give their own signal's values.
TEST(CueStream, MovedAndInParallel) {
    const std::vector<float> left = noise(5000, 61);
    const Signal s{"noise delayed by 4", left, delayed(left, 4, 62)};
    const CueParams params = parameters(9, 0.02f, 0.02f, 0.01f);
    const Cues expected = wholeFileCues(s, params, fastestLagKernels());

    CueStream first(params);
    Cues moved;
    for (auto& series : moved.series) series.resize(left.size());
    auto out = [&moved](std::int64_t at) {
        const auto i = static_cast<std::size_t>(at);
        return CueSeries{moved.series[0].data() + i, moved.series[1].data() + i,
                         moved.series[2].data() + i, moved.series[3].data() + i, 0};
    };
    std::int64_t got = first.push(s.left.data(), s.right.data(), 2500, out(0));
    CueStream second(std::move(first));
    got += second.push(s.left.data() + 2500, s.right.data() + 2500, 2500, out(got));
    for (auto& series : moved.series) series.resize(static_cast<std::size_t>(got));
    expectSameCues(expected, moved, "moved after 2500 samples");

    std::vector<Cues> results(4);
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < results.size(); ++t) {
        threads.emplace_back([&, t] {
            results[t] = streamedCues(s, params, fastestLagKernels(),
                                      {static_cast<std::int64_t>(100 + 37 * t)}, "thread");
        });
    }
    for (auto& thread : threads) thread.join();
    for (const Cues& r : results) expectSameCues(expected, r, "in a thread");
}

}  // namespace

namespace {

// Every kernel set by name, skipped (and saying so) where this processor
// lacks it: a moving source whose far lags are skipped for most frames, in
// blocks that end skips of far lags at random places, and a NaN that ends
// one at once.
class CueStreamKernels : public EveryKernelSet {};

INSTANTIATE_TEST_SUITE_P(KernelSet, CueStreamKernels, ::testing::ValuesIn(kernelSetNames),
                         kernelSetName);

TEST_P(CueStreamKernels, MatchesWholeFileWhileFarLagsAreSkipped) {
    Signal s = movingSource(20000, 2500, 71);
    s.right[12345] = std::numeric_limits<float>::quiet_NaN();
    const CueParams params = parameters(30, 0.01f, 0.02f, 0.005f);
    const Cues expected = wholeFileCues(s, params, *kernels);
    for (const Partition& cut : {partitions[4], partitions[6], partitions[7]}) {
        const std::string where = std::string("moving source, kernels=") + kernels->name +
                                  ", blocks: " + cut.name;
        expectSameCues(expected, streamedCues(s, params, *kernels, cut.sizes(30), where), where);
    }
}

}  // namespace
