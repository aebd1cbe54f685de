// Faults injected into the storage step and between sizing and reading the
// sample file, through the allocation hook of the fault-test build: also in
// runs long enough to be read and written in parts, and together with a cue
// file that cannot be written.

#include <cmath>
#include <cstdio>
#include <cstring>

#include "fault_support.h"
#include "cli/program.h"
#include "cli/working_storage.h"
#include "vannorel/files/file_copy.h"

using namespace vannorel;

namespace {

// What the allocation hook does: fail request number failAt (counted from 1;
// 0 fails none), and before serving request number shrinkAt cut the sample
// file down to shrinkTo bytes. At the last request it may also limit the
// size of the files the run writes (fileSizeLimit bytes, 0 for none) and
// take this process's effective user to nobody (asNobody, when root), so
// that the run that follows cannot write its cue file.
struct HookPlan {
    int failAt = 0;
    int shrinkAt = 0;
    std::string shrinkPath;
    off_t shrinkTo = 0;
    rlim_t fileSizeLimit = 0;
    bool asNobody = false;
    int fillByte = -1;  // every request's bytes set to this first (-1: as malloc gives them)
    std::vector<std::size_t> requests;  // bytes of every request made
};
HookPlan plan;

void* plannedAllocator(std::size_t bytes) {
    plan.requests.push_back(bytes);
    const int number = static_cast<int>(plan.requests.size());
    if (number == plan.shrinkAt && ::truncate(plan.shrinkPath.c_str(), plan.shrinkTo) != 0) {
        ADD_FAILURE() << "truncate: " << std::strerror(errno);
    }
    if (number == 14 && plan.fileSizeLimit > 0) {
        struct rlimit limit {};
        ::getrlimit(RLIMIT_FSIZE, &limit);
        limit.rlim_cur = plan.fileSizeLimit;
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ADD_FAILURE() << "setrlimit: " << std::strerror(errno);
    }
    if (number == 14 && plan.asNobody && ::geteuid() == 0 && ::seteuid(65534) != 0) {
        ADD_FAILURE() << "seteuid: " << std::strerror(errno);
    }
    if (number == plan.failAt) return nullptr;
    void* block = std::malloc(bytes);
    if (block != nullptr && plan.fillByte >= 0) std::memset(block, plan.fillByte, bytes);
    return block;
}

struct InProcessRun {
    int status;
    std::string output;
};

InProcessRun runInProcess(const std::vector<std::string>& args) {
    std::vector<const char*> argv{"vannorel"};
    for (const auto& a : args) argv.push_back(a.c_str());
    struct rlimit sizeLimit {};
    ::getrlimit(RLIMIT_FSIZE, &sizeLimit);
    const uid_t user = ::geteuid();
    storageAllocatorForTests = plannedAllocator;
    ::testing::internal::CaptureStdout();
    const int status = runVannorel(static_cast<int>(argv.size()), argv.data());
    std::fflush(stdout);
    // Back to this process's own user and limits before anything else is written.
    if (::geteuid() != user && ::seteuid(user) != 0) ADD_FAILURE() << "seteuid back: " << std::strerror(errno);
    ::setrlimit(RLIMIT_FSIZE, &sizeLimit);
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

    void writeSampleFile(std::size_t perChannel = N) const {
        std::vector<float> samples(2 * perChannel);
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

// A run of three parts (the program reads and writes 16384 samples at a
// time) whose sample file is cut after it was sized: in the left block's
// second part, in the right block's last part, its last value. Values of
// the parts before were already in the new cue file: it is removed, and an
// earlier cue file stays as it was.
TEST_F(StorageFaults, SampleFileShrinkingUnderARunOfSeveralPartsLeavesNoNewFile) {
    constexpr std::size_t perChannel = 40000;
    const std::string previous = "an earlier result";
    for (const off_t shrinkTo : {off_t{4 * 20000}, off_t{4 * (perChannel + 35000)}, off_t{8 * perChannel - 4}}) {
        for (const bool outputExists : {false, true}) {
            SCOPED_TRACE("cut to " + std::to_string(shrinkTo) + " bytes" + (outputExists ? ", fOut exists" : ""));
            writeSampleFile(perChannel);
            plan = HookPlan{};
            plan.shrinkAt = 14;
            plan.shrinkPath = input;
            plan.shrinkTo = shrinkTo;
            std::remove(output.c_str());
            if (outputExists) fault::writeBytes(output, previous.data(), previous.size());

            const InProcessRun run = runInProcess(args());

            EXPECT_EQ(run.output, "Could not read all input data!\n");
            EXPECT_EQ(run.status, 1);
            std::set<std::string> files{"in.raw"};
            if (outputExists) {
                files.insert("out.raw");
                EXPECT_EQ(fault::readAll(output), previous);
            }
            EXPECT_EQ(fault::filesIn(dir), files);
        }
    }
}

// A cue file that cannot be written (an earlier one this user may not
// write; a file-size limit far below its first part) meets a sample file
// that falls short in its last part: the short read is reported, as by a
// run that reads the whole file before it writes; with the sample file
// whole, the cue file's own failure. Either way an earlier cue file stays.
TEST_F(StorageFaults, ShortReadIsReportedBeforeACueFileThatCannotBeWritten) {
    constexpr std::size_t perChannel = 40000;
    struct Case {
        const char* what;
        bool asNobody;
        rlim_t fileSizeLimit;
        const char* ownMessage;
    };
    const Case cases[] = {
        {"earlier cue file read-only", true, 0, "Could not open file for saving results!\n"},
        {"file-size limit of 1000 bytes", false, 1000, "Could not write all data! (1)\n"},
    };
    ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
    const std::string previous = "an earlier result";
    for (const Case& c : cases) {
        for (const bool cut : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (cut ? ", sample file cut" : ""));
            writeSampleFile(perChannel);
            ASSERT_EQ(::chmod(input.c_str(), 0666), 0);
            std::remove(output.c_str());
            fault::writeBytes(output, previous.data(), previous.size());
            if (c.asNobody) {
                ASSERT_EQ(::chmod(output.c_str(), 0444), 0);
            }
            plan = HookPlan{};
            plan.shrinkAt = cut ? 14 : 0;
            plan.shrinkPath = input;
            plan.shrinkTo = 8 * perChannel - 4;
            plan.asNobody = c.asNobody;
            plan.fileSizeLimit = c.fileSizeLimit;

            const InProcessRun run = runInProcess(args());

            EXPECT_EQ(run.output, cut ? "Could not read all input data!\n" : c.ownMessage);
            EXPECT_EQ(run.status, 1);
            EXPECT_EQ(fault::readAll(output), previous);
            EXPECT_EQ(fault::filesIn(dir), (std::set<std::string>{"in.raw", "out.raw"}));
        }
    }
}

// Storage full of leftovers (every byte 0xFF, a NaN in every float): the
// cue file does not depend on what the storage held, whether it is written
// a part at a time beside fOut or from the whole signal in place (standard
// output: a link in /proc). Every value of every frame is stored, none is
// taken from the wrong place while the series are written in stretches: no
// value is the leftover NaN, and the bytes are those of a run on fresh memory.
TEST_F(StorageFaults, CueFileIsTheSameWhateverTheStorageHeldBefore) {
    constexpr std::size_t perChannel = 3 * 65536 + 1000;  // several stretches of every series
    writeSampleFile(perChannel);
    ASSERT_EQ(runInProcess(args()).status, 0);
    const std::string fresh = fault::readAll(output);
    ASSERT_EQ(fresh.size(), 16 * (perChannel - 4));
    std::vector<float> values(fresh.size() / 4);
    std::memcpy(values.data(), fresh.data(), fresh.size());
    for (std::size_t i = 0; i < values.size(); ++i) ASSERT_TRUE(std::isfinite(values[i])) << "value " << i;

    plan = HookPlan{};
    plan.fillByte = 0xFF;
    std::remove(output.c_str());
    const InProcessRun inParts = runInProcess(args());
    EXPECT_EQ(inParts.status, 0);
    EXPECT_EQ(inParts.output, "");
    EXPECT_TRUE(fault::readAll(output) == fresh);

    plan = HookPlan{};
    plan.fillByte = 0xFF;
    std::vector<std::string> toStdout = args();
    toStdout.back() = "/dev/stdout";
    const InProcessRun inPlace = runInProcess(toStdout);
    EXPECT_EQ(inPlace.status, 0);
    EXPECT_TRUE(inPlace.output == fresh);
}

// Copying a complete cue file onto a destination in place (where a rename
// is refused): the whole content, over several buffers or none; and false
// when the source cannot be read, the destination cannot be opened, or a
// write or the close fails.
TEST_F(StorageFaults, CopyInPlaceWritesTheWholeFileOrFails) {
    const std::string source = dir + "/source", target = dir + "/target";
    std::string content(200000, '\0');
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 % 251);
    for (const std::size_t size : {std::size_t{0}, std::size_t{1}, content.size()}) {
        SCOPED_TRACE(size);
        fault::writeBytes(source, content.data(), size);
        fault::writeBytes(target, "an earlier, longer file", 23);
        EXPECT_TRUE(copyFileInPlace(source.c_str(), target.c_str()));
        EXPECT_TRUE(fault::readAll(target) == content.substr(0, size));
    }
    EXPECT_FALSE(copyFileInPlace((dir + "/missing").c_str(), target.c_str()));
    EXPECT_FALSE(copyFileInPlace(source.c_str(), (dir + "/no/such/folder").c_str()));
    EXPECT_FALSE(copyFileInPlace(source.c_str(), "/dev/full"));  // fails in a write
    fault::writeBytes(source, content.data(), 10);
    EXPECT_FALSE(copyFileInPlace(source.c_str(), "/dev/full"));  // fails only at the close
}

// The run leaves the process's signal handling as it found it, whichever
// way its cue file went: replaced, written in place (a device), not
// written (a missing folder), or refused after the sample file fell short.
TEST_F(StorageFaults, SignalHandlingIsAsBeforeAfterEveryWayOfWriting) {
    const int signals[] = {SIGPIPE, SIGXFSZ, SIGINT, SIGTERM, SIGHUP};
    auto handlers = [&signals] {
        std::vector<void (*)(int)> found;
        for (const int sig : signals) {
            struct sigaction now {};
            ::sigaction(sig, nullptr, &now);
            found.push_back(now.sa_handler);
        }
        return found;
    };
    const auto before = handlers();
    for (const std::string& to : {output, std::string("/dev/null"), dir + "/missing/out.raw"}) {
        for (const bool cut : {false, true}) {
            SCOPED_TRACE(to + (cut ? ", sample file cut" : ""));
            writeSampleFile();
            plan = HookPlan{};
            plan.shrinkAt = cut ? 14 : 0;
            plan.shrinkPath = input;
            plan.shrinkTo = 4 * N;
            std::vector<std::string> a = args();
            a.back() = to;
            runInProcess(a);
            EXPECT_EQ(handlers(), before);
        }
    }
}

}  // namespace
