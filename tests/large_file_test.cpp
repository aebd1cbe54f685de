// File positions are 64-bit on every target, also where a long is 32 bits
// (32-bit Windows and PowerPC): a sample file just over 4 GiB is sized whole.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "cli/program.h"

using namespace vannorel;

namespace {

namespace fs = std::filesystem;

TEST(LargeSampleFile, SizeBeyondFourGibibytesIsMeasuredWhole) {
    if (sizeof(void*) >= 8) {
        GTEST_SKIP() << "a 64-bit host would read the whole file: this test is for 32-bit targets";
    }
    const fs::path dir =
        fs::temp_directory_path() / ("vannorel-large-" + std::to_string(std::random_device()()));
    fs::create_directories(dir);
    const fs::path samples = dir / "samples.f32";
    std::ofstream(samples, std::ios::binary).close();
    // Sparse: takes no disk space. 2^32 + 8 bytes, N = 2^29 + 1.
    fs::resize_file(samples, (std::uintmax_t{1} << 32) + 8);

    const std::string in = samples.string();
    const std::string out = (dir / "cues.f32").string();
    const char* const argv[] = {"vannorel", "44100", "20", "0", "0.1", "0.1", "0.1",
                                in.c_str(), out.c_str()};
    ::testing::internal::CaptureStdout();
    const int status = runVannorel(9, argv);
    const std::string output = ::testing::internal::GetCapturedStdout();
    // Two channels of 2 GiB each do not fit into a 32-bit address space. A
    // size cut to 32 bits would instead give N = 1 (a short read) or a wrong length.
    EXPECT_EQ(output, "Memory allocation problem!");
    EXPECT_EQ(status, 1);
    EXPECT_FALSE(fs::exists(dir / "cues.f32"));
    std::error_code ignored;
    fs::remove_all(dir, ignored);
}

}  // namespace
