// Ten minutes of a 48 kHz recording streamed in one-second blocks: the
// process's peak resident size grows by no more than a few MiB, where the
// whole signal with its cue values would take some 690 MB. A second stream
// gets the same samples cut into pieces of random size and must hand out the
// same bits. (Linux: the peak comes from /proc/self/status.)
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "vannorel/analysis/cue_analysis.h"
#include "vannorel/analysis/cue_stream.h"

using namespace vannorel;

namespace {

// A field of /proc/self/status in KiB ("VmHWM", "VmRSS"), or -1.
long statusKiB(const std::string& field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.compare(0, field.size() + 1, field + ":") == 0) {
            return std::stol(line.substr(field.size() + 1));
        }
    }
    return -1;
}

// Starts the peak resident size afresh from the current size, where the
// system allows it; otherwise the peak stays that of the process so far,
// which only makes the check stricter.
void resetPeakResidentSize() {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
}

TEST(CueStreamMemory, TenMinutesAt48kHzInBoundedMemory) {
    const std::int64_t fs = 48000;
    const std::int64_t N = 10 * 60 * fs;
    const std::int32_t D = 24;
    CueParams params;
    params.fs = static_cast<std::int32_t>(fs);
    params.maxild = 20.0f;
    params.maxitds = D;
    params.a = 0.001f;
    params.a1 = 0.002f;
    params.a2 = 0.0005f;

    // Every buffer is made before the measurement starts.
    std::vector<float> left(static_cast<std::size_t>(fs));
    std::vector<float> right(static_cast<std::size_t>(fs));
    std::vector<float> whole[4];
    std::vector<float> pieces[4];
    for (auto& v : whole) v.assign(static_cast<std::size_t>(fs), 0.0f);
    for (auto& v : pieces) v.assign(static_cast<std::size_t>(fs), 0.0f);
    std::mt19937 random(71);
    std::uniform_real_distribution<float> noise(-1.0f, 1.0f);
    std::uniform_int_distribution<std::int64_t> pieceSize(0, 9000);
    float delayLine[5] = {};

    resetPeakResidentSize();
    const long before = statusKiB("VmRSS");
    ASSERT_GT(before, 0);

    CueStream oneSecond(params);
    CueStream randomPieces(params);
    std::int64_t handed = 0;
    for (std::int64_t at = 0; at < N; at += fs) {
        // Noise, and the right channel the left delayed by five samples.
        for (std::size_t i = 0; i < left.size(); ++i) {
            left[i] = noise(random);
            right[i] = delayLine[i % 5];
            delayLine[i % 5] = left[i];
        }
        const std::int64_t got = oneSecond.push(
            left.data(), right.data(), fs,
            CueSeries{whole[0].data(), whole[1].data(), whole[2].data(), whole[3].data(), 0});
        std::int64_t gotInPieces = 0;
        for (std::int64_t i = 0; i < fs;) {
            const std::int64_t n = std::min(pieceSize(random), fs - i);
            const auto o = static_cast<std::size_t>(gotInPieces);
            gotInPieces +=
                randomPieces.push(left.data() + i, right.data() + i, n,
                                  CueSeries{pieces[0].data() + o, pieces[1].data() + o,
                                            pieces[2].data() + o, pieces[3].data() + o, 0});
            i += n;
        }
        ASSERT_EQ(got, gotInPieces);
        for (int s = 0; s < 4; ++s) {
            ASSERT_EQ(std::memcmp(whole[s].data(), pieces[s].data(),
                                  static_cast<std::size_t>(got) * sizeof(float)),
                      0)
                << "series " << s << " in the block from sample " << at;
        }
        handed += got;
    }
    EXPECT_TRUE(oneSecond.finish());
    EXPECT_TRUE(randomPieces.finish());
    EXPECT_EQ(handed, N - 2 * D);

    const long peak = statusKiB("VmHWM");
    ASSERT_GT(peak, 0);
    EXPECT_LT(peak - before, 8 * 1024)
        << "peak resident size grew by " << peak - before << " KiB while streaming";
}

}  // namespace
