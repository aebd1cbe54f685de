// Faults caused for real around the built program: storage sizes that
// cannot be represented or met, a filesystem that fills up while the cue
// file is written, and a file-size limit.
#include <sched.h>
#include <sys/mount.h>

#include <cstdio>

#include "fault_support.h"

namespace {

using fault::RunResult;
using fault::runProgram;

std::vector<float> someSamples(std::size_t perChannel) {
    std::vector<float> samples(2 * perChannel);
    std::uint32_t state = 12345;
    for (auto& s : samples) {
        state = state * 1664525u + 1013904223u;
        s = static_cast<float>(state >> 8) / 16777216.0f - 0.5f;
    }
    return samples;
}

void expectFailure(const RunResult& run, const std::string& message) {
    EXPECT_TRUE(run.exited) << "ended by signal " << run.signal;
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.output, message);
}

class ProgramFaults : public ::testing::Test {
protected:
    void SetUp() override {
        dir = fault::makeScratchDir();
        input = dir + "/in.raw";
        output = dir + "/out.raw";
    }
    void TearDown() override { fault::removeScratchDir(dir); }

    std::vector<std::string> args(const std::string& maxitds, const std::string& fOut) const {
        return {"44100", "20", maxitds, "0.5", "0.5", "0.5", input, fOut};
    }

    std::string dir, input, output;
};

// Sizes that are negative or too large for the program to represent: the
// storage step fails before anything is read, and no cue file appears.
TEST_F(ProgramFaults, StorageSizesThatCannotBeRepresented) {
    struct Case {
        std::size_t perChannel;
        const char* maxitds;
        bool hugeRequests;  // some requests ask for many GiB each
    };
    const Case cases[] = {
        {8, "2147483647", true},    // K = 2^32 - 1 and M far below zero
        {8, "1073741824", true},    // 2D = 2^31: M below zero by 2^31 - 8
        {8, "-3", false},           // K below 1
        {8, "-2147483648", true},   // K far below zero, M = 2^32 + 8
        {4, "3", false},            // N < 2D by 2
        {0, "1", false},            // an empty file with D = 1
    };
    const std::string previous = "an earlier result";
    for (const Case& c : cases) {
        // Granting and returning 128 GiB of address space takes minutes
        // under AddressSanitizer; the plain build runs these cases.
        if (c.hugeRequests && fault::addressSanitizer) continue;
        SCOPED_TRACE(std::string("maxitds ") + c.maxitds + ", N " + std::to_string(c.perChannel));
        fault::writeFloats(input, someSamples(c.perChannel));
        std::remove(output.c_str());
        expectFailure(runProgram(args(c.maxitds, output)), "Memory allocation problem!");
        EXPECT_FALSE(fault::exists(output));

        fault::writeBytes(output, previous.data(), previous.size());
        expectFailure(runProgram(args(c.maxitds, output)), "Memory allocation problem!");
        EXPECT_EQ(fault::readAll(output), previous);
    }
}

// A request that the system really cannot meet. With overcommit a large
// malloc may be granted and the process killed later when it touches the
// pages; an address-space limit makes the refusal happen at the request.
TEST_F(ProgramFaults, StorageThatCannotBeMetEndsWithTheMessage) {
    if (fault::addressSanitizer) GTEST_SKIP() << "the sanitizer runtime needs an unlimited address space";
    // 128 MiB of samples per channel, sparse: six arrays of 128 MiB, far
    // beyond an address space of 256 MiB.
    const off_t size = off_t{1} << 28;
    fault::writeBytes(input, "", 0);
    ASSERT_EQ(::truncate(input.c_str(), size), 0);
    expectFailure(runProgram(args("0", output), fault::addressSpaceLimit(256u << 20)),
                  "Memory allocation problem!");
    EXPECT_FALSE(fault::exists(output));

    // The same run with room for it succeeds: the limit, not the file, failed it.
    fault::writeBytes(input, "", 0);
    ASSERT_EQ(::truncate(input.c_str(), 1 << 16), 0);
    const RunResult small = runProgram(args("0", output), fault::addressSpaceLimit(256u << 20));
    EXPECT_EQ(small.status, 0);
    EXPECT_EQ(small.output, "");
}

// Writing the cue file under a file-size limit (SIGXFSZ ignored, so each
// write past the limit fails with EFBIG): the limit at 0 bytes fails the
// first block, inside the third block a later one, and a limit below a
// cue file small enough to stay in the stream's buffer fails only at close.
TEST_F(ProgramFaults, ShortWriteUnderAFileSizeLimitLeavesNoCueFile) {
    struct Case {
        std::size_t M;
        rlim_t limit;
        const char* what;
    };
    const Case cases[] = {
        {20000, 0, "first block"},
        {20000, 2 * 80000 + 1000, "third block"},
        {20000, 4 * 80000 - 1, "last byte"},
        {10, 100, "only at close"},
        {10, 0, "only at close, nothing fits"},
    };
    const std::string previous(400, 'x');
    for (const Case& c : cases) {
        for (const bool outputExists : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (outputExists ? ", fOut exists" : ""));
            fault::writeFloats(input, someSamples(c.M));
            std::remove(output.c_str());
            if (outputExists) fault::writeBytes(output, previous.data(), previous.size());
            expectFailure(runProgram(args("0", output), fault::fileSizeLimit(c.limit)),
                          "Could not write all data! (1)\n");
            EXPECT_FALSE(fault::exists(output));
        }
    }
    // A limit exactly at the size of the cue file is no failure.
    fault::writeFloats(input, someSamples(10));
    const RunResult fits = runProgram(args("0", output), fault::fileSizeLimit(160));
    EXPECT_EQ(fits.status, 0);
    EXPECT_EQ(fits.output, "");
    EXPECT_EQ(fault::readAll(output).size(), 160u);
}

// fOut a symbolic link: the partial data lie in the file it names, which is
// removed; a link to a device leaves the device alone.
TEST_F(ProgramFaults, ShortWriteThroughASymbolicLinkRemovesTheFileItNames) {
    fault::writeFloats(input, someSamples(20000));
    const std::string target = dir + "/target.raw";
    fault::writeBytes(target, "old", 3);
    ASSERT_EQ(::symlink(target.c_str(), output.c_str()), 0);
    expectFailure(runProgram(args("0", output), fault::fileSizeLimit(10000)), "Could not write all data! (1)\n");
    EXPECT_FALSE(fault::exists(target));

    const std::string deviceLink = dir + "/full";
    ASSERT_EQ(::symlink("/dev/full", deviceLink.c_str()), 0);
    expectFailure(runProgram(args("0", deviceLink)), "Could not write all data! (1)\n");
    EXPECT_TRUE(fault::exists("/dev/full"));
}

// The same through a device that refuses every write: the device is left
// in place, since only a regular file is removed.
TEST_F(ProgramFaults, ShortWriteToAFullDeviceLeavesTheDevice) {
    fault::writeFloats(input, someSamples(10));
    expectFailure(runProgram(args("0", "/dev/full")), "Could not write all data! (1)\n");
    EXPECT_TRUE(fault::exists("/dev/full"));
}

// Gives this process a mount namespace of its own: directly as root, else
// inside a user namespace where the user is root (unprivileged mounts).
bool enterOwnMountNamespace() {
    if (::unshare(CLONE_NEWNS) != 0) {
        const std::string uid = std::to_string(::getuid()), gid = std::to_string(::getgid());
        if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return false;
        auto put = [](const char* file, const std::string& text) {
            const int fd = ::open(file, O_WRONLY);
            const bool ok = fd >= 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
            if (fd >= 0) ::close(fd);
            return ok;
        };
        if (!put("/proc/self/setgroups", "deny") || !put("/proc/self/uid_map", "0 " + uid + " 1") ||
            !put("/proc/self/gid_map", "0 " + gid + " 1")) {
            return false;
        }
    }
    return ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

// A small tmpfs, mounted in a mount namespace of this test process alone
// (so nothing outlives the test), that really runs out of space.
class FullFilesystem : public ProgramFaults {
protected:
    static constexpr std::size_t capacity = std::size_t{64} * 1024;

    void SetUp() override {
        ProgramFaults::SetUp();
        mountPoint = dir + "/small";
        ASSERT_EQ(::mkdir(mountPoint.c_str(), 0755), 0);
        static const bool ownNamespace = enterOwnMountNamespace();
        const std::string options = "size=" + std::to_string(capacity);
        if (!ownNamespace || ::mount("tmpfs", mountPoint.c_str(), "tmpfs", 0, options.c_str()) != 0) {
            GTEST_SKIP() << "cannot mount a small filesystem here (" << std::strerror(errno)
                         << "); the file-size limit tests cover the short write";
        }
        mounted = true;
        output = mountPoint + "/out.raw";
    }
    void TearDown() override {
        if (mounted) ::umount2(mountPoint.c_str(), MNT_DETACH);
        ProgramFaults::TearDown();
    }

    // Fills the filesystem up to its last byte with another file.
    void fillUp() const {
        const int fd = ::open((mountPoint + "/filler").c_str(), O_WRONLY | O_CREAT, 0644);
        ASSERT_GE(fd, 0);
        const std::vector<char> block(4096, 'f');
        while (::write(fd, block.data(), block.size()) > 0) {
        }
        while (::write(fd, block.data(), 1) > 0) {
        }
        ::close(fd);
    }

    std::string mountPoint;
    bool mounted = false;
};

TEST_F(FullFilesystem, ShortWriteLeavesNoCueFile) {
    struct Case {
        std::size_t M;
        bool filledBefore;
        const char* what;
    };
    const Case cases[] = {
        {8192, false, "cue file of twice the capacity: the third block falls short"},
        {65536, false, "the first block alone exceeds the capacity"},
        {8192, true, "the filesystem is full before the run"},
    };
    const std::string previous(1000, 'x');
    for (const Case& c : cases) {
        for (const bool outputExists : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (outputExists ? ", fOut exists" : ""));
            std::remove((mountPoint + "/filler").c_str());
            std::remove(output.c_str());
            if (outputExists) fault::writeBytes(output, previous.data(), previous.size());
            if (c.filledBefore) fillUp();
            fault::writeFloats(input, someSamples(c.M));
            expectFailure(runProgram(args("0", output)), "Could not write all data! (1)\n");
            EXPECT_FALSE(fault::exists(output));
        }
    }
}

// A cue file of 160 bytes stays in the stream's buffer until the close,
// which is where the full filesystem shows.
TEST_F(FullFilesystem, WriteFailingOnlyAtCloseLeavesNoCueFile) {
    fault::writeFloats(input, someSamples(10));
    fillUp();
    expectFailure(runProgram(args("0", output)), "Could not write all data! (1)\n");
    EXPECT_FALSE(fault::exists(output));

    std::remove((mountPoint + "/filler").c_str());
    const RunResult room = runProgram(args("0", output));
    EXPECT_EQ(room.status, 0);
    EXPECT_EQ(fault::readAll(output).size(), 160u);
}

}  // namespace
