// Faults injected into the storage step and between sizing and reading the
// sample file, through the allocation hook of the fault-test build.

#include <cstdio>

#include "fault_support.h"
#include "cli/program.h"
#include "cli/working_storage.h"

using namespace vannorel;

namespace {

// What the allocation hook does: fail request number failAt (counted from 1;
// 0 fails none), and before serving request number shrinkAt cut the sample
// file down to shrinkTo bytes.
struct HookPlan {
    int failAt = 0;
    int shrinkAt = 0;
    std::string shrinkPath;
    off_t shrinkTo = 0;
    std::vector<std::size_t> requests;  // bytes of every request made
};
HookPlan plan;

void* plannedAllocator(std::size_t bytes) {
    plan.requests.push_back(bytes);
    const int number = static_cast<int>(plan.requests.size());
    if (number == plan.shrinkAt && ::truncate(plan.shrinkPath.c_str(), plan.shrinkTo) != 0) {
        ADD_FAILURE() << "truncate: " << std::strerror(errno);
    }
    if (number == plan.failAt) return nullptr;
    return std::malloc(bytes);
}

struct InProcessRun {
    int status;
    std::string output;
};

InProcessRun runInProcess(const std::vector<std::string>& args) {
    std::vector<const char*> argv{"vannorel"};
    for (const auto& a : args) argv.push_back(a.c_str());
    storageAllocatorForTests = plannedAllocator;
    ::testing::internal::CaptureStdout();
    const int status = runVannorel(static_cast<int>(argv.size()), argv.data());
    std::fflush(stdout);
    std::string output = ::testing::internal::GetCapturedStdout();
    storageAllocatorForTests = nullptr;
    return {status, output};
}

// Bytes this process has read through read(2) and its kin so far
// (/proc/self/io rchar), less what reading that counter itself costs.
long long bytesReadSoFar() {
    char text[1024];
    const int fd = ::open("/proc/self/io", O_RDONLY);
    const ssize_t n = fd < 0 ? -1 : ::read(fd, text, sizeof text - 1);
    if (fd >= 0) ::close(fd);
    if (n <= 0) return -1;
    text[n] = '\0';
    static long long counterCost = 0;
    const long long value = std::strtoll(std::strstr(text, "rchar:") + 6, nullptr, 10) - counterCost;
    counterCost += n;
    return value;
}

class StorageFaults : public ::testing::Test {
protected:
    void SetUp() override {
        plan = HookPlan{};
        dir = fault::makeScratchDir();
        char resolved[4096];
        if (::realpath(dir.c_str(), resolved) != nullptr) dir = resolved;
        input = dir + "/in.raw";
        output = dir + "/out.raw";
        writeSampleFile();
    }
    void TearDown() override { fault::removeScratchDir(dir); }

    void writeSampleFile() const {
        std::vector<float> samples(2 * N);
        for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<float>(i) - 7.5f;
        fault::writeFloats(input, samples);
    }

    std::vector<std::string> args() const { return {"1000", "20", "2", "0.5", "0.5", "0.5", input, output}; }

    // Larger than the stream's buffer, so that reading the channels and
    // sizing the file are told apart. With maxitds 2: K = 5, M = N - 4.
    static constexpr std::size_t N = 4096;
    std::string dir, input, output;
};

TEST_F(StorageFaults, EachRequestFailingEndsTheRunBeforeAnythingIsRead) {
    // K = 5 values for each of the eight bank arrays, N for both channels,
    // M = N - 4 for each of the four series, in that order.
    const std::size_t K = std::size_t{5} * 4, n = 4 * N, M = 4 * (N - 4);
    const std::vector<std::size_t> expectedRequests{K, K, K, K, K, K, K, K, n, n, M, M, M, M};
    const std::string previous = "an earlier result";
    for (const bool outputExists : {false, true}) {
        for (int failing = 1; failing <= 14; ++failing) {
            SCOPED_TRACE("request " + std::to_string(failing) + (outputExists ? ", fOut exists" : ""));
            plan = HookPlan{};
            plan.failAt = failing;
            std::remove(output.c_str());
            if (outputExists) fault::writeBytes(output, previous.data(), previous.size());

            const long long readBefore = bytesReadSoFar();
            const InProcessRun run = runInProcess(args());
            const long long readByRun = bytesReadSoFar() - readBefore;

            EXPECT_EQ(run.output, "Memory allocation problem!");
            EXPECT_EQ(run.status, 1);
            EXPECT_EQ(plan.requests, expectedRequests) << "all fourteen requests are made";
            // Sizing may let the C library read the file's last block; the
            // channels themselves (8N bytes) are never read.
            EXPECT_LT(readByRun, static_cast<long long>(4 * N)) << "the channels are not read";
            if (outputExists) {
                EXPECT_EQ(fault::readAll(output), previous);
            } else {
                EXPECT_FALSE(fault::exists(output));
            }
        }
    }
}

TEST_F(StorageFaults, WithoutFaultsTheSameRunSucceeds) {
    const long long readBefore = bytesReadSoFar();
    const InProcessRun run = runInProcess(args());
    const long long readByRun = bytesReadSoFar() - readBefore;
    EXPECT_EQ(run.output, "");
    EXPECT_EQ(run.status, 0);
    EXPECT_GE(readByRun, static_cast<long long>(8 * N)) << "the counter sees the channels read";
    EXPECT_EQ(plan.requests.size(), 14u);
    EXPECT_EQ(fault::readAll(output).size(), 16 * (N - 4));
}

// The sample file shrinks after it was sized and before it is read: the left
// block already short, only the right block short, the last value missing.
TEST_F(StorageFaults, SampleFileShrinkingBeforeTheReadIsAShortRead) {
    const std::string previous = "an earlier result";
    for (const off_t shrinkTo : {off_t{0}, off_t{4 * N - 4}, off_t{4 * N + 4}, off_t{8 * N - 4}}) {
        for (const int shrinkAt : {1, 14}) {
            SCOPED_TRACE("cut to " + std::to_string(shrinkTo) + " bytes at request " + std::to_string(shrinkAt));
            writeSampleFile();
            plan = HookPlan{};
            plan.shrinkAt = shrinkAt;
            plan.shrinkPath = input;
            plan.shrinkTo = shrinkTo;
            const bool outputExists = shrinkAt == 14;
            std::remove(output.c_str());
            if (outputExists) fault::writeBytes(output, previous.data(), previous.size());

            const InProcessRun run = runInProcess(args());

            EXPECT_EQ(run.output, "Could not read all input data!\n");
            EXPECT_EQ(run.status, 1);
            if (outputExists) {
                EXPECT_EQ(fault::readAll(output), previous);
            } else {
                EXPECT_FALSE(fault::exists(output));
            }
        }
    }
}

}  // namespace
