// Cross-target reference results. Each case makes a sample file with a
// generator that uses integer arithmetic only (so every target makes the
// same bits), runs the whole program on it (runVannorel, as main does) and
// compares the cue file with the one committed under tests/golden/, made by
// the native Linux x86 build.
// The committed cue files are little-endian; a big-endian host writes every
// value with its bytes reversed. NaN is compared as a class, since the
// platforms make different NaN payloads.
//
// To remake the committed files after an intended change of results, run the
// native build's cross_target_test with VANNOREL_UPDATE_GOLDEN=1.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "vannorel/bands/band_analysis.h"
#include "byte_order.h"
#include "bank_arrays.h"
#include "vannorel/analysis/cue_analysis.h"
#include "vannorel/analysis/kernel_sets.h"
#include "cli/argument_reading.h"
#include "cli/program.h"

using namespace vannorel;

#ifndef VANNOREL_GOLDEN_DIR
#error "VANNOREL_GOLDEN_DIR must name the directory of the reference cue files"
#endif

namespace {

namespace fs = std::filesystem;

struct Signal {
    std::vector<float> left;
    std::vector<float> right;
};

// Uniform noise in [-1, 1) in steps of 2^-23, from a 32-bit xorshift.
class Noise {
public:
    explicit Noise(std::uint32_t seed) : state_(seed) {}
    float next() {
        state_ ^= state_ << 13;
        state_ ^= state_ >> 17;
        state_ ^= state_ << 5;
        const auto v = static_cast<std::int32_t>(state_ >> 8) - (1 << 23);
        return static_cast<float>(v) * 0x1p-23f;
    }
    std::vector<float> take(std::size_t n) {
        std::vector<float> values(n);
        for (float& v : values) v = next();
        return values;
    }

private:
    std::uint32_t state_;
};

// The right channel is the left delayed by `delay` samples (a negative delay:
// the left is the right delayed), both cut from one noise.
Signal delayedNoise(std::uint32_t seed, std::size_t n, int delay) {
    const std::size_t margin = static_cast<std::size_t>(delay < 0 ? -delay : delay);
    const std::vector<float> s = Noise(seed).take(n + margin);
    Signal signal{std::vector<float>(n), std::vector<float>(n)};
    for (std::size_t i = 0; i < n; ++i) {
        signal.left[i] = delay >= 0 ? s[i + margin] : s[i];
        signal.right[i] = delay >= 0 ? s[i] : s[i + margin];
    }
    return signal;
}

// First half: the right channel lags by 3 samples. Second half: the left
// channel lags by 2 samples and the right one has half its amplitude.
Signal changingDelay(std::size_t n) {
    const Signal first = delayedNoise(11, n, 3);
    const Signal second = delayedNoise(12, n, -2);
    Signal signal = first;
    for (std::size_t i = n / 2; i < n; ++i) {
        signal.left[i] = second.left[i];
        signal.right[i] = 0.5f * second.right[i];
    }
    return signal;
}

Signal silence(std::size_t n) { return Signal{std::vector<float>(n), std::vector<float>(n)}; }

// A value too large to square in single precision, then infinities of both signs.
Signal withInfinities(std::size_t n) {
    Signal signal = delayedNoise(21, n, 1);
    signal.right[50] = 1e20f;
    signal.left[120] = std::numeric_limits<float>::infinity();
    signal.right[150] = -std::numeric_limits<float>::infinity();
    return signal;
}

// Identical channels with one NaN in the left channel.
Signal withNan(std::size_t n) {
    Signal signal = delayedNoise(31, n, 0);
    signal.left[100] = std::numeric_limits<float>::quiet_NaN();
    return signal;
}

// Tiny samples whose squares and products are subnormal or vanish, and
// some samples that are subnormal themselves.
Signal tinyValues(std::size_t n) {
    Signal signal = delayedNoise(41, n, 2);
    for (std::size_t i = 0; i < n; ++i) {
        signal.left[i] *= 0x1p-70f;
        signal.right[i] *= 0x1p-74f;
        if (i % 7 == 3) signal.right[i] = static_cast<float>(static_cast<int>(i)) * 0x1p-149f;
    }
    return signal;
}

// One sample per channel and pair: with maxitds 0 and a1 = 1 each frame's ILD
// is 10 log10(L^2 / R^2) of its own pair. The first two pairs are where the
// library's log10 of x86-64 Linux was one unit off and the ILD one unit
// (0xC1480F0B, 0xBF8E84F8 correctly rounded); the others were found by a
// search for ILDs within 2^-47 of halfway between two singles.
Signal levelPairs(std::size_t first, std::size_t count) {
    static const float pairs[][2] = {
        {0x1.7b541ep+5f, 0x1.9012acp+7f}, {0x1.f61fe8p-9f, 0x1.1d6644p-8f},
        {0x1.6483f4p+6f, 0x1.ca7496p+8f}, {0x1.05b614p+8f, 0x1.916976p+9f},
        {0x1.6deceep+2f, 0x1.fbdc1ep+3f}, {0x1.dfaf6ap-1f, 0x1.b76ae6p-10f},
        {0x1.cda35cp+8f, 0x1.42a07p+4f}, {0x1.17bfep+3f, 0x1.f14f9ep+1f},
        {0x1.4a4f84p+1f, 0x1.fa714ep-1f}, {0x1.91ec9p+7f, 0x1.08d78ep-6f},
        {0x1.30f414p+5f, 0x1.98202ep-10f}, {0x1.5d850ep+7f, 0x1.efba5cp+3f},
        {0x1.be6e44p-9f, 0x1.36dd52p+2f}, {0x1.6f96ap+6f, 0x1.946d74p+7f},
        {0x1.f157dp+6f, 0x1.c0974ep-1f}, {0x1.16f418p+9f, 0x1.eeca8cp+6f},
        {0x1.856582p+3f, 0x1.edc884p+4f}, {0x1.677296p+2f, 0x1.a0bdecp+2f},
        {0x1.7ee3fap-6f, 0x1.e03818p+8f}, {0x1.aae2d6p-1f, 0x1.051302p-2f},
        {0x1.a74a0ap-8f, 0x1.6e225p-10f}, {0x1.a5d598p-10f, 0x1.506bb6p+4f},
        {0x1.d8793cp+3f, 0x1.042e96p+0f}, {0x1.102a3ap-7f, 0x1.2de17p-2f},
        {0x1.756e54p+0f, 0x1.07fff8p-3f}, {0x1.754cacp+8f, 0x1.7b79b4p+6f},
        {0x1.391b5cp-7f, 0x1.5ae0bp+7f}, {0x1.5c438ap+2f, 0x1.24fe88p+3f},
        {0x1.cc9b1p-8f, 0x1.02005ap+7f}, {0x1.df183p+0f, 0x1.9cb048p+9f},
        {0x1.7c8dd4p+4f, 0x1.b80b9ep-6f}, {0x1.cdedfap+4f, 0x1.e11174p+4f},
        {0x1.e41a96p+9f, 0x1.af8a0cp-3f}, {0x1.754b68p+1f, 0x1.094542p+2f},
        {0x1.5dbdd6p-7f, 0x1.6de994p+5f}, {0x1.7ac4eep+4f, 0x1.d97e28p-4f},
        {0x1.9b04dap+3f, 0x1.e85c3cp-7f}, {0x1.aca438p+8f, 0x1.61059ep+7f},
        {0x1.8ff082p+5f, 0x1.173becp-9f}, {0x1.c1bb9p+2f, 0x1.e9e278p+0f},
        {0x1.64107p-4f, 0x1.cfab6ep-2f}, {0x1.663776p+2f, 0x1.4707aap-2f}
    };
    Signal signal;
    for (std::size_t i = first; i < first + count; ++i) {
        signal.left.push_back(pairs[i][0]);
        signal.right.push_back(pairs[i][1]);
    }
    return signal;
}

// The exact decimal value of 3 * 2^-150, halfway between the subnormal
// singles 2^-149 and 2 * 2^-149: read with ties to even as 2 * 2^-149.
const char* const threeHalvesOfSmallest =
    "2.101947696487225606385594374934874196920392912814773657635602425834686624028790902229957282543182373046875e-45";

struct GoldenCase {
    const char* name;
    std::vector<std::string> parameters;  // fs maxild maxitds a a1 a2
    Signal signal;
};

// Test names and failure reports show the case by its name.
void PrintTo(const GoldenCase& c, std::ostream* os) { *os << c.name; }

std::vector<GoldenCase> goldenCases() {
    return {
        {"noise_delays", {"44100", "20", "5", "0.05", "0.05", "0.02"}, changingDelay(266)},
        {"silence", {"48000", "10", "5", "0.1", "0.1", "0.6"}, silence(266)},
        {"infinities", {"44100", "15", "3", "0.1", "0.05", "0.1"}, withInfinities(206)},
        {"nan", {"44100", "20", "4", "0.1", "0.1", "0.05"}, withNan(208)},
        {"subnormal", {"44100", "30", "4", "0.2", "0.3", "0.1"}, tinyValues(208)},
        {"fs_zero", {"0", "20", "3", "0.05", "0.05", "0.02"}, changingDelay(206)},
        {"alpha_outside", {"44100", "20", "3", "1.5", "-0.5", "2"}, delayedNoise(51, 206, 1)},
        {"edge_parameters", {"32000", "-3", "0", "1", "0", "1"}, delayedNoise(61, 200, 1)},
        {"ild_rounding_first", {"44100", "20", "0", "0.5", "1", "0.5"}, levelPairs(0, 1)},
        {"ild_rounding_second", {"44100", "20", "0", "0.5", "1", "0.5"}, levelPairs(1, 1)},
        {"ild_near_halfway", {"44100", "20", "0", "0.5", "1", "0.5"}, levelPairs(0, 42)},
        {"maxild_subnormal", {"44100", threeHalvesOfSmallest, "2", "0.1", "0.1", "0.1"},
         changingDelay(24)},
    };
}

std::string readBytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeBytes(const fs::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The sample file in the byte order of this host, as the program expects it.
void writeSampleFile(const fs::path& path, const Signal& signal) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    for (const std::vector<float>* channel : {&signal.left, &signal.right}) {
        out.write(reinterpret_cast<const char*>(channel->data()),
                  static_cast<std::streamsize>(channel->size() * sizeof(float)));
    }
}

std::uint32_t wordAt(const std::string& bytes, std::size_t i) {
    std::uint32_t word = 0;
    std::memcpy(&word, bytes.data() + 4 * i, 4);
    return word;
}

bool isNan(std::uint32_t bits) {
    return (bits & 0x7F800000u) == 0x7F800000u && (bits & 0x007FFFFFu) != 0;
}

// Compares a cue file written on this host with a little-endian reference.
// Returns a description of the first differences, empty when they agree.
std::string cueDifferences(const std::string& reference, const std::string& produced) {
    if (reference.size() != produced.size()) {
        return "size " + std::to_string(produced.size()) + ", expected " +
               std::to_string(reference.size());
    }
    const char* const blocks[4] = {"ild", "itd", "ic", "power"};
    const std::size_t M = reference.size() / 16;
    std::string report;
    int shown = 0;
    for (std::size_t i = 0; i < reference.size() / 4; ++i) {
        std::uint32_t expected = wordAt(reference, i);
        if (hostIsBigEndian()) expected = reversedBytes(expected);
        const std::uint32_t actual = wordAt(produced, i);
        if (expected == actual || (isNan(expected) && isNan(actual))) continue;
        if (shown++ < 8) {
            char line[160];
            std::snprintf(line, sizeof line, "%s[%zu]: %.9g (0x%08X), expected %.9g (0x%08X)\n",
                          blocks[i / M], i % M, static_cast<double>(floatOf(actual)),
                          static_cast<unsigned>(actual), static_cast<double>(floatOf(expected)),
                          static_cast<unsigned>(expected));
            report += line;
        }
    }
    if (shown > 8) report += std::to_string(shown) + " values differ in all\n";
    return report;
}

class GoldenCueFile : public ::testing::TestWithParam<GoldenCase> {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("vannorel-golden-" + std::string(GetParam().name) +
                                            "-" + std::to_string(std::random_device()()));
        fs::create_directories(dir_);
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }
    fs::path dir_;
};

TEST_P(GoldenCueFile, MatchesTheReferenceBitForBit) {
    const GoldenCase& c = GetParam();
    const fs::path samples = dir_ / "samples.f32";
    const fs::path cues = dir_ / "cues.f32";
    writeSampleFile(samples, c.signal);

    std::vector<std::string> arguments = {"vannorel"};
    arguments.insert(arguments.end(), c.parameters.begin(), c.parameters.end());
    arguments.push_back(samples.string());
    arguments.push_back(cues.string());
    std::vector<const char*> argv;
    for (const std::string& a : arguments) argv.push_back(a.c_str());
    ASSERT_EQ(runVannorel(static_cast<int>(argv.size()), argv.data()), 0);
    const std::string produced = readBytes(cues);

    const fs::path reference = fs::path(VANNOREL_GOLDEN_DIR) / (std::string(c.name) + ".cue");
    if (std::getenv("VANNOREL_UPDATE_GOLDEN") != nullptr) {
        ASSERT_FALSE(hostIsBigEndian()) << "the reference files are little-endian";
        writeBytes(reference, produced);
        return;
    }
    ASSERT_TRUE(fs::exists(reference)) << reference;
    EXPECT_EQ(cueDifferences(readBytes(reference), produced), "");
}

INSTANTIATE_TEST_SUITE_P(CrossTarget, GoldenCueFile, ::testing::ValuesIn(goldenCases()),
                         [](const ::testing::TestParamInfo<GoldenCase>& caseInfo) {
                             return std::string(caseInfo.param.name);
                         });

// The same references from every kernel set of this processor and build, the
// analysis run in-process: each set's own paths (its vector lanes for the
// ILD's logarithm among them) give the reference's bits.
TEST_P(GoldenCueFile, EveryKernelSetMatchesTheReference) {
    const GoldenCase& c = GetParam();
    CueParams params;
    ASSERT_TRUE(readIntArgument(c.parameters[0].c_str(), params.fs));
    ASSERT_TRUE(readFloatArgument(c.parameters[1].c_str(), params.maxild));
    ASSERT_TRUE(readIntArgument(c.parameters[2].c_str(), params.maxitds));
    ASSERT_TRUE(readFloatArgument(c.parameters[3].c_str(), params.a));
    ASSERT_TRUE(readFloatArgument(c.parameters[4].c_str(), params.a1));
    ASSERT_TRUE(readFloatArgument(c.parameters[5].c_str(), params.a2));
    const fs::path reference = fs::path(VANNOREL_GOLDEN_DIR) / (std::string(c.name) + ".cue");
    ASSERT_TRUE(fs::exists(reference)) << reference;
    const std::string expected = readBytes(reference);

    const std::int64_t D = params.maxitds;
    const std::int64_t K = 2 * D + 1;
    const auto N = static_cast<std::int64_t>(c.signal.left.size());
    const std::int64_t M = N - 2 * D;
    const LagKernels* const sets[] = {&portableLagKernels(), sse2LagKernels(), avx2LagKernels(),
                                      avx512LagKernels()};
    for (const LagKernels* kernels : sets) {
        if (kernels == nullptr) continue;
        std::vector<float> banks(static_cast<std::size_t>(8 * K));
        std::vector<float> cues(static_cast<std::size_t>(4 * M));
        std::vector<float> left = c.signal.left;
        std::vector<float> right = c.signal.right;
        CueFrameState state = banksOver(D, banks.data());
        CueSeries series{cues.data(), cues.data() + M, cues.data() + 2 * M, cues.data() + 3 * M, M};
        startCueFrames(state);
        runCueFramesWith(*kernels, params, StereoSignal{left.data(), right.data(), N}, state,
                         series);
        const std::string produced(reinterpret_cast<const char*>(cues.data()),
                                   cues.size() * sizeof(float));
        EXPECT_EQ(cueDifferences(expected, produced), "") << kernels->name;
    }
}

// The filterbank and the per-band analysis: three bands of the changing
// delay, the highest from its envelope, each band's four series in the cue
// file's layout.
TEST(GoldenBands, MatchTheReferenceBitForBit) {
    const Signal signal = changingDelay(1500);
    CueParams params;
    params.fs = 44100;
    params.maxild = 30.0f;
    params.maxitds = 5;
    params.a = 0.02f;
    params.a1 = 0.02f;
    params.a2 = 0.01f;
    const std::vector<BandSetup> bands =
        makeBandSetups({250.0, 1200.0, 4000.0}, params, 3000.0, 1000.0);
    BandAnalysis analysis(bands, 1, 2, SelectionRule{});
    analysis.push(signal.left.data(), signal.right.data(), 1234);
    analysis.push(signal.left.data() + 1234, signal.right.data() + 1234, 1500 - 1234);
    ASSERT_TRUE(analysis.finish());
    for (std::int64_t b = 0; b < 3; ++b) {
        const BandSeries& s = analysis.series(b);
        std::string produced;
        for (const std::vector<float>* v : {&s.ild, &s.itd, &s.ic, &s.power}) {
            produced.append(reinterpret_cast<const char*>(v->data()), v->size() * sizeof(float));
        }
        const fs::path reference =
            fs::path(VANNOREL_GOLDEN_DIR) / ("band" + std::to_string(b) + ".cue");
        if (std::getenv("VANNOREL_UPDATE_GOLDEN") != nullptr) {
            ASSERT_FALSE(hostIsBigEndian()) << "the reference files are little-endian";
            writeBytes(reference, produced);
            continue;
        }
        ASSERT_TRUE(fs::exists(reference)) << reference;
        EXPECT_EQ(cueDifferences(readBytes(reference), produced), "") << "band " << b;
    }
}

}  // namespace
