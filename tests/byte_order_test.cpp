// Both data files are read and written in the byte order of the host, with
// no mark and no conversion: a file from a host of the other byte order shows
// every value with its bytes reversed.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "byte_order.h"
#include "vannorel/files/signal_files.h"

using namespace vannorel;

namespace {

namespace fs = std::filesystem;

// A sample file written on a little-endian host: N = 3, left 1, -2.5 and the
// subnormal 1e-40, right 0.1, the largest single and a quiet NaN.
const std::uint32_t littleEndianWords[6] = {0x3F800000u, 0xC0200000u, 0x000116C2u,
                                            0x3DCCCCCDu, 0x7F7FFFFFu, 0x7FC00000u};

std::string littleEndianBytes() {
    std::string bytes;
    for (const std::uint32_t w : littleEndianWords) {
        for (int b = 0; b < 4; ++b) bytes += static_cast<char>((w >> (8 * b)) & 0xFFu);
    }
    return bytes;
}

TEST(ByteOrder, LittleEndianSampleFileReadsInHostOrder) {
    const fs::path path = fs::temp_directory_path() /
                          ("vannorel-le-" + std::to_string(std::random_device()()) + ".f32");
    {
        const std::string bytes = littleEndianBytes();
        std::ofstream(path, std::ios::binary)
            .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    OpenSampleFile file;
    ASSERT_EQ(openSampleFile(path.string().c_str(), file), FileStatus::ok);
    ASSERT_EQ(file.N, 3);
    float left[3] = {};
    float right[3] = {};
    StereoSignal signal{left, right, 3};
    ASSERT_EQ(readSampleFile(file, signal), FileStatus::ok);
    fs::remove(path);

    // On a big-endian host every value arrives with its four bytes reversed:
    // 1.0 reads as 4.6006e-41 (0x0000803F), and so on.
    for (int i = 0; i < 3; ++i) {
        const std::uint32_t l = littleEndianWords[i];
        const std::uint32_t r = littleEndianWords[3 + i];
        EXPECT_EQ(unsignedBitsOf(left[i]), hostIsBigEndian() ? reversedBytes(l) : l) << "left " << i;
        EXPECT_EQ(unsignedBitsOf(right[i]), hostIsBigEndian() ? reversedBytes(r) : r) << "right " << i;
    }
}

}  // namespace
