// Faults caused for real around the built program on a small filesystem
// of the test's own, in a mount namespace of its own: a disk that fills up
// while the cue file is written or has no room for a new file, folders and
// cue files that are mount points, and device nodes made there.
#include <sched.h>
#include <sys/mount.h>
#include <sys/sysmacros.h>

#include <cstdio>
#include <cstring>
#include <set>

#include "fault_files_support.h"

namespace {

using fault::expectFailure;
using fault::ProgramFaults;
using fault::RunResult;
using fault::runProgram;
using fault::someSamples;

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

TEST_F(FullFilesystem, ShortWriteKeepsAnEarlierCueFile) {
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
            std::set<std::string> left{"out.raw"};
            if (!outputExists) left.clear();
            if (c.filledBefore) left.insert("filler");
            EXPECT_EQ(fault::filesIn(mountPoint), left);
            if (outputExists) {
                EXPECT_EQ(fault::readAll(output), previous);
            }
        }
    }
}

// A cue file of 160 bytes stays in the stream's buffer until the close,
// which is where the full filesystem shows.
TEST_F(FullFilesystem, WriteFailingOnlyAtCloseKeepsAnEarlierCueFile) {
    fault::writeFloats(input, someSamples(10));
    fillUp();
    expectFailure(runProgram(args("0", output)), "Could not write all data! (1)\n");
    EXPECT_FALSE(fault::exists(output));

    fault::writeBytes(output, "", 0);  // an earlier result with no data, the one file that still fits
    expectFailure(runProgram(args("0", output)), "Could not write all data! (1)\n");
    EXPECT_TRUE(fault::exists(output));
    EXPECT_EQ(fault::filesIn(mountPoint), (std::set<std::string>{"filler", "out.raw"}));

    std::remove((mountPoint + "/filler").c_str());
    const RunResult room = runProgram(args("0", output));
    EXPECT_EQ(room.status, 0);
    EXPECT_EQ(fault::readAll(output).size(), 160u);
    EXPECT_EQ(fault::filesIn(mountPoint), std::set<std::string>{"out.raw"});
}

// fIn and fOut the same file on a disk with no room for the cues beside
// the samples: the samples stay whole.
TEST_F(FullFilesystem, SampleFileGivenAsOutputStaysWholeWhenTheCuesDoNotFit) {
    struct Case {
        std::size_t perChannel;  // samples take 8 N bytes, the cues 16 N
        bool filledBefore;
        const char* what;
    };
    const Case cases[] = {
        {3000, false, "24 KB of samples, 48 KB of cues in 40 KB of room"},
        {1000, true, "no room at all"},
    };
    const std::string inPlace = mountPoint + "/take.raw";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::remove((mountPoint + "/filler").c_str());
        fault::writeFloats(inPlace, someSamples(c.perChannel));
        const std::string samples = fault::readAll(inPlace);
        if (c.filledBefore) fillUp();
        expectFailure(runProgram({"44100", "20", "0", "0.5", "0.5", "0.5", inPlace, inPlace}),
                      "Could not write all data! (1)\n");
        EXPECT_TRUE(fault::readAll(inPlace) == samples);
        std::set<std::string> left{"take.raw"};
        if (c.filledBefore) left.insert("filler");
        EXPECT_EQ(fault::filesIn(mountPoint), left);
    }
}

// A filesystem out of inodes cannot take the new file at all: the run
// fails as on a full disk and the earlier fOut is left as it was, not
// truncated for a write in place.
TEST_F(FullFilesystem, NoRoomForANewFileKeepsAnEarlierCueFile) {
    fault::writeFloats(input, someSamples(10));
    const std::string previous(100, 'p');
    fault::writeBytes(output, previous.data(), previous.size());
    // Some kernels count only the files made after the remount.
    std::string options = "size=" + std::to_string(capacity) + ",nr_inodes=2";
    if (::mount(nullptr, mountPoint.c_str(), nullptr, MS_REMOUNT, options.c_str()) != 0) {
        GTEST_SKIP() << "cannot limit the inodes of the small filesystem: " << std::strerror(errno);
    }
    const int probe = ::open((mountPoint + "/probe").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    if (probe >= 0) {
        ::close(probe);
        std::remove((mountPoint + "/probe").c_str());
        GTEST_SKIP() << "the small filesystem still takes new files";
    }
    expectFailure(runProgram(args("0", output)), "Could not write all data! (1)\n");
    EXPECT_EQ(fault::readAll(output), previous);
    EXPECT_EQ(fault::filesIn(mountPoint), std::set<std::string>{"out.raw"});
}

}  // namespace

namespace {

// The same private small filesystem, for mounts made inside it.
class OwnMounts : public FullFilesystem {};

// fOut's folder cannot take a new file (it is read-only, fOut a writable
// file mounted over it), or fOut is a mount point that no rename may
// replace: written in place, as before, and no new file stays.
TEST_F(OwnMounts, FolderThatCannotTakeTheNewFileIsWrittenInPlace) {
    fault::writeFloats(input, someSamples(1000));
    const std::string expected = dir + "/expected.raw";
    ASSERT_EQ(runProgram(args("0", expected)).status, 0);
    const std::string backing = dir + "/backing.raw";
    const std::string options = "size=" + std::to_string(capacity);
    for (const bool folderReadOnly : {true, false}) {
        SCOPED_TRACE(folderReadOnly ? "read-only folder" : "fOut a mount point");
        fault::writeBytes(backing, "earlier", 7);
        fault::writeBytes(output, "", 0);
        if (::mount(backing.c_str(), output.c_str(), nullptr, MS_BIND, nullptr) != 0) {
            GTEST_SKIP() << "cannot mount a file onto fOut here: " << std::strerror(errno);
        }
        if (folderReadOnly &&
            ::mount(nullptr, mountPoint.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, options.c_str()) != 0) {
            const int error = errno;
            ::umount2(output.c_str(), MNT_DETACH);
            GTEST_SKIP() << "cannot make the small filesystem read-only here: " << std::strerror(error);
        }
        const RunResult run = runProgram(args("0", output));
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.output, "");
        EXPECT_TRUE(fault::readAll(backing) == fault::readAll(expected));
        EXPECT_EQ(fault::filesIn(mountPoint), std::set<std::string>{"out.raw"});
        ::umount2(output.c_str(), MNT_DETACH);
        if (folderReadOnly) ::mount(nullptr, mountPoint.c_str(), nullptr, MS_REMOUNT, options.c_str());
        std::remove(output.c_str());
    }
}

// fOut a mount point on the small filesystem, with room for the new file
// but not for the copy that takes the place of the refused rename: the
// run fails as a write in place that fills the disk does, and no new file
// stays.
TEST_F(OwnMounts, MountPointThatTheCopyCannotFillIsAShortWrite) {
    const std::string backing = mountPoint + "/backing.raw";
    fault::writeBytes(backing, "earlier", 7);
    fault::writeBytes(output, "", 0);
    if (::mount(backing.c_str(), output.c_str(), nullptr, MS_BIND, nullptr) != 0) {
        GTEST_SKIP() << "cannot mount a file onto fOut here: " << std::strerror(errno);
    }
    fillUp();
    // 32 KiB of room: the new file's 24,000 bytes fit, the copy does not.
    const std::string filler = mountPoint + "/filler";
    struct stat st {};
    ASSERT_EQ(::stat(filler.c_str(), &st), 0);
    ASSERT_EQ(::truncate(filler.c_str(), st.st_size - 32768), 0);
    fault::writeFloats(input, someSamples(1500));
    expectFailure(runProgram(args("0", output)), "Could not write all data! (1)\n");
    EXPECT_EQ(fault::filesIn(mountPoint), (std::set<std::string>{"backing.raw", "filler", "out.raw"}));
    ::umount2(output.c_str(), MNT_DETACH);
}

// Device nodes of this test's own (a full and a null device in the small
// filesystem, never the machine's): written in place, directly and through
// a link, and never replaced by a regular file.
TEST_F(OwnMounts, DevicesAreWrittenInPlace) {
    const std::string full = mountPoint + "/full", null = mountPoint + "/null", link = mountPoint + "/to-null";
    if (::mknod(full.c_str(), S_IFCHR | 0666, makedev(1, 7)) != 0 ||
        ::mknod(null.c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0) {
        GTEST_SKIP() << "cannot make device nodes here: " << std::strerror(errno);
    }
    ASSERT_EQ(::symlink(null.c_str(), link.c_str()), 0);
    auto isDevice = [](const std::string& path) {
        struct stat st {};
        return ::lstat(path.c_str(), &st) == 0 && S_ISCHR(st.st_mode);
    };
    for (const std::size_t M : {10u, 20000u}) {  // failing at close, and in a write
        SCOPED_TRACE(M);
        fault::writeFloats(input, someSamples(M));
        expectFailure(runProgram(args("0", full)), "Could not write all data! (1)\n");
        for (const std::string& to : {null, link}) {
            const RunResult run = runProgram(args("0", to));
            EXPECT_EQ(run.status, 0) << to;
            EXPECT_EQ(run.output, "") << to;
        }
        EXPECT_TRUE(isDevice(full));
        EXPECT_TRUE(isDevice(null));
        EXPECT_EQ(fault::filesIn(mountPoint), (std::set<std::string>{"full", "null", "to-null"}));
    }
}

}  // namespace
