// How many values of a series a cue file written in parts takes at a time:
// whole stretches of 65536 values that end on a multiple of 256 KiB in the
// file, each block starting where the one before ends (block b at value
// b M of the file), so each block's boundaries lie at its own values. The
// expected counts are worked out by hand from the file offsets.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "vannorel/files/signal_files.h"

using namespace vannorel;

namespace {

struct DueCase {
    const char* what;
    std::int64_t M;
    int block;
    std::int64_t written;  // values of the block already written
    std::int64_t held;
    bool last;
    std::int64_t due;
};

class CueStretches : public ::testing::TestWithParam<DueCase> {};

TEST_P(CueStretches, ValuesDueEndOnTheFilesStretchBoundaries) {
    const DueCase& c = GetParam();
    CueFileInParts file;
    file.M = c.M;
    file.written[c.block] = c.written;
    EXPECT_EQ(cueValuesDue(file, c.block, c.held, c.last), c.due) << c.what;
}

// M = 1,999,990 (2,000,000 samples, D = 5). Block 1 starts at value
// 1,999,990 of the file; its first boundary is 31 x 65536 = 2,031,616,
// 31,626 values in; block 3 starts at 5,999,970, its first boundary
// 92 x 65536 = 6,029,312 is 29,342 values in.
constexpr std::int64_t M2 = 1999990;
// The largest cue file written in stretches: 64 MiB, 4,194,304 values a series.
constexpr std::int64_t largest = std::int64_t{1} << 22;

INSTANTIATE_TEST_SUITE_P(
    Table, CueStretches,
    ::testing::Values(
        DueCase{"block 0, less than a stretch held", M2, 0, 0, 16384, false, 0},
        DueCase{"block 0, a stretch and some held", M2, 0, 0, 65536 + 100, false, 65536},
        DueCase{"block 0, two stretches in, three held", M2, 0, 131072, 3 * 65536 + 7, false, 3 * 65536},
        DueCase{"block 1, one short of its first boundary", M2, 1, 0, 31625, false, 0},
        DueCase{"block 1, up to its first boundary", M2, 1, 0, 31626, false, 31626},
        DueCase{"block 1, past its second boundary", M2, 1, 0, 31626 + 65536 + 5, false, 31626 + 65536},
        DueCase{"block 1, from its first boundary on", M2, 1, 31626, 65535, false, 0},
        DueCase{"block 3, up to its first boundary and past it", M2, 3, 0, 29342 + 1, false, 29342},
        DueCase{"last values, none on a boundary", M2, 2, 1000, 12345, true, 12345},
        DueCase{"last values, none held", M2, 2, M2, 0, true, 0},
        DueCase{"a cue file of exactly 64 MiB: stretches", largest, 0, 0, 16384, false, 0},
        DueCase{"a larger cue file: every value as it comes", largest + 1, 0, 0, 16384, false, 16384},
        DueCase{"a larger cue file, block 2", largest + 1, 2, 70000, 5, false, 5}),
    [](const ::testing::TestParamInfo<DueCase>& p) { return "case" + std::to_string(p.index); });

}  // namespace
