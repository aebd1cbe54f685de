// Sample files beyond 2 GiB: sparse files of 2^31 + 8 bytes and more, with a
// few samples set near both ends of each block so that the values read back
// from the cue file show that every offset was right. Each run needs about
// 6 GiB of memory and writes a cue file of 4 GiB, which is checked and then
// removed at once.
#include <sys/statvfs.h>

#include <cmath>
#include <cstdio>
#include <fstream>

#include "fault_support.h"
#include "vannorel/numerics/rounded_log10.h"

using namespace vannorel;

namespace {

constexpr long long gibibyte = 1LL << 30;

long long availableMemory() {
    std::ifstream info("/proc/meminfo");
    std::string key;
    long long kib = 0;
    while (info >> key >> kib) {
        if (key == "MemAvailable:") return kib * 1024;
        info.ignore(256, '\n');
    }
    return -1;
}

long long freeDiskSpace(const std::string& dir) {
    struct statvfs fs {};
    return ::statvfs(dir.c_str(), &fs) == 0 ? static_cast<long long>(fs.f_bavail) * static_cast<long long>(fs.f_frsize)
                                            : -1;
}

class LargeFiles : public ::testing::Test {
protected:
    void SetUp() override {
        if (fault::addressSanitizer) GTEST_SKIP() << "run in the plain build; too slow under the sanitizers";
        // A machine without the room would kill the run (or another process)
        // or fill its disk; say so rather than fail for the wrong reason.
        if (availableMemory() < 7 * gibibyte) GTEST_SKIP() << "needs 7 GiB of free memory";
        // In the build tree, not in a temporary directory that may live in memory.
        char cwd[4096];
        dir = fault::makeScratchDir(std::string(::getcwd(cwd, sizeof cwd) != nullptr ? cwd : ".") + "/");
        if (freeDiskSpace(dir) < 5 * gibibyte) GTEST_SKIP() << "needs 5 GiB of free disk space in " << dir;
        input = dir + "/in.raw";
        output = dir + "/out.raw";
    }
    void TearDown() override {
        if (!dir.empty()) fault::removeScratchDir(dir);
    }

    // A sparse sample file of 8N bytes with the given samples set.
    void makeSampleFile(std::int64_t N, const std::vector<std::pair<std::int64_t, float>>& left,
                        const std::vector<std::pair<std::int64_t, float>>& right) const {
        const int fd = ::open(input.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(8 * N)), 0);
        for (const auto& [i, v] : left) ASSERT_EQ(::pwrite(fd, &v, 4, static_cast<off_t>(4 * i)), 4);
        for (const auto& [i, v] : right) ASSERT_EQ(::pwrite(fd, &v, 4, static_cast<off_t>(4 * (N + i))), 4);
        ::close(fd);
    }

    // Value k of block b (0 ild, 1 itd, 2 ic, 3 power) of a cue file of M values per block.
    float cueValue(std::int64_t M, int block, std::int64_t k) const {
        const int fd = ::open(output.c_str(), O_RDONLY);
        float v = std::nanf("");
        if (fd >= 0 && ::pread(fd, &v, 4, static_cast<off_t>(4 * (M * block + k))) != 4) v = std::nanf("");
        if (fd >= 0) ::close(fd);
        return v;
    }

    std::int64_t outputSize() const {
        struct stat st {};
        return ::stat(output.c_str(), &st) == 0 ? static_cast<std::int64_t>(st.st_size) : -1;
    }

    // On a 32-bit host the storage for such a file cannot exist; the file is
    // still sized right, so the storage step is what fails.
    bool expectRunSucceeds(const std::vector<std::string>& args) {
        const fault::RunResult run = fault::runProgram(args);
        EXPECT_TRUE(run.exited) << "ended by signal " << run.signal;
        if (sizeof(void*) < 8) {
            EXPECT_EQ(run.output, "Memory allocation problem!");
            EXPECT_EQ(run.status, 1);
            return false;
        }
        EXPECT_EQ(run.output, "");
        EXPECT_EQ(run.status, 0);
        return run.status == 0;
    }

    std::string dir, input, output;
};

// 10 log10(q) for a power ratio q, rounded to single as the program stores it.
float decibels(double leftPower, double rightPower) {
    return static_cast<float>(10.0 * roundedLog10((leftPower + 1e-40) / (rightPower + 1e-40)));
}

// maxitds 0 and no smoothing memory (all constants 1): every output value
// depends on its own sample pair only. N = 2^28 + 1, so the right block
// runs from 2^30 + 4 to 2^31 + 8 and the cue file's power block from 3 GiB
// to 4 GiB.
TEST_F(LargeFiles, ZeroLagRangeOverTwoGibibytes) {
    const std::int64_t N = (std::int64_t{1} << 28) + 1;
    const std::int64_t M = N;
    makeSampleFile(N, {{0, 3.0f}, {N - 1, 2.0f}}, {{0, 0.5f}, {N - 1, 1.0f}});
    if (!expectRunSucceeds({"1000", "100", "0", "1", "1", "1", input, output})) return;

    ASSERT_EQ(outputSize(), 16 * M);
    EXPECT_EQ(cueValue(M, 0, 0), decibels(9.0, 0.25));
    EXPECT_EQ(cueValue(M, 3, 0), 9.25f);
    EXPECT_EQ(cueValue(M, 0, M - 2), 0.0f);
    EXPECT_EQ(cueValue(M, 3, M - 2), 0.0f);
    EXPECT_EQ(cueValue(M, 0, M - 1), decibels(4.0, 1.0));
    EXPECT_EQ(cueValue(M, 1, M - 1), 0.0f);
    EXPECT_EQ(cueValue(M, 3, M - 1), 5.0f);
    std::remove(output.c_str());
}

// maxitds 2: M = N - 4 and output k belongs to sample k + 2. The first and
// the last frame see equal samples at their centre, all other pairs are
// silent: there the peak lies at the zero lag (itd 0, power 2), in a silent
// frame at lag index 0 (itd -2 ms at fs 1000, power 0). The last centre
// sample of the right channel lies at byte 2^31 + 52.
TEST_F(LargeFiles, SmallLagRangeOverTwoGibibytes) {
    const std::int64_t N = (std::int64_t{1} << 28) + 8;
    const std::int64_t M = N - 4;
    makeSampleFile(N, {{2, 1.0f}, {N - 3, 1.0f}}, {{2, 1.0f}, {N - 3, 1.0f}});
    if (!expectRunSucceeds({"1000", "100", "2", "1", "1", "1", input, output})) return;

    const float silentItd = static_cast<float>(static_cast<double>(-2.0f / 1000.0f) * 1000.0);
    ASSERT_EQ(outputSize(), 16 * M);
    for (const std::int64_t k : {std::int64_t{0}, M - 1}) {
        SCOPED_TRACE("frame " + std::to_string(k));
        EXPECT_EQ(cueValue(M, 0, k), 0.0f);
        EXPECT_EQ(cueValue(M, 1, k), 0.0f);
        EXPECT_EQ(cueValue(M, 2, k), 1.0f);
        EXPECT_EQ(cueValue(M, 3, k), 2.0f);
    }
    EXPECT_EQ(cueValue(M, 1, M - 2), silentItd);
    EXPECT_EQ(cueValue(M, 3, M - 2), 0.0f);
    std::remove(output.c_str());
}

}  // namespace
