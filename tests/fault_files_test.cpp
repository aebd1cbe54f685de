// Faults caused for real around the built program: storage sizes that
// cannot be represented or met, a filesystem that fills up while the cue
// file is written, and a file-size limit.
#include <grp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/sysmacros.h>

#include <cstdio>
#include <cstring>
#include <set>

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

// Writing the cue file under a file-size limit: the limit at 0 bytes fails
// the first block, inside the third block a later one, and a limit below a
// cue file small enough to stay in the stream's buffer fails only at close.
// SIGXFSZ ignored (each write past the limit fails with EFBIG) or at its
// default action, as a shell under ulimit -f leaves it: either way the run
// ends with the message, the new file is gone and an earlier fOut is whole.
TEST_F(ProgramFaults, ShortWriteUnderAFileSizeLimitKeepsAnEarlierCueFile) {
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
            for (const bool signalIgnored : {true, false}) {
                SCOPED_TRACE(std::string(c.what) + (outputExists ? ", fOut exists" : "") +
                             (signalIgnored ? ", SIGXFSZ ignored" : ", SIGXFSZ default"));
                fault::writeFloats(input, someSamples(c.M));
                std::remove(output.c_str());
                if (outputExists) fault::writeBytes(output, previous.data(), previous.size());
                expectFailure(runProgram(args("0", output), fault::fileSizeLimit(c.limit, signalIgnored)),
                              "Could not write all data! (1)\n");
                if (outputExists) {
                    EXPECT_EQ(fault::readAll(output), previous);
                    EXPECT_EQ(fault::filesIn(dir), (std::set<std::string>{"in.raw", "out.raw"}));
                } else {
                    EXPECT_EQ(fault::filesIn(dir), std::set<std::string>{"in.raw"});
                }
            }
        }
    }
    // A limit exactly at the size of the cue file is no failure.
    fault::writeFloats(input, someSamples(10));
    const RunResult fits = runProgram(args("0", output), fault::fileSizeLimit(160));
    EXPECT_EQ(fits.status, 0);
    EXPECT_EQ(fits.output, "");
    EXPECT_EQ(fault::readAll(output).size(), 160u);
}

// fOut a symbolic link: the new file goes beside the file it names, which
// stays whole when the write fails; the link stays. A link to a device
// leaves the device alone.
TEST_F(ProgramFaults, ShortWriteThroughASymbolicLinkKeepsTheFileItNames) {
    fault::writeFloats(input, someSamples(20000));
    ASSERT_EQ(::mkdir((dir + "/elsewhere").c_str(), 0755), 0);
    const std::string target = dir + "/elsewhere/target.raw";
    fault::writeBytes(target, "old", 3);
    ASSERT_EQ(::symlink(target.c_str(), output.c_str()), 0);
    expectFailure(runProgram(args("0", output), fault::fileSizeLimit(10000)), "Could not write all data! (1)\n");
    EXPECT_EQ(fault::readAll(target), "old");
    EXPECT_EQ(fault::filesIn(dir + "/elsewhere"), std::set<std::string>{"target.raw"});
    char link[4096] = {};
    EXPECT_EQ(::readlink(output.c_str(), link, sizeof link - 1), static_cast<ssize_t>(target.size()));
    EXPECT_EQ(std::string(link), target);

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

// The paused program (tests/paused_cue_write.cpp) in a child process with
// its standard output and error on one pipe: started, and waited for until
// it has written the first block of the cue file and stopped there.
class PausedRun {
public:
    explicit PausedRun(const std::vector<std::string>& args, const std::function<void()>& childSetup = {}) {
        int fds[2];
        if (::pipe(fds) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(fds[1], STDOUT_FILENO);
            ::dup2(fds[1], STDERR_FILENO);
            ::close(fds[0]);
            ::close(fds[1]);
            if (childSetup) childSetup();
            std::string program = VANNOREL_PAUSED_PROGRAM;
            std::vector<std::string> copies(args);
            std::vector<char*> argv{program.data()};
            for (auto& a : copies) argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execv(program.c_str(), argv.data());
            std::_Exit(127);
        }
        ::close(fds[1]);
        fd_ = fds[0];
        const std::string mark = "paused\n";
        char c;
        while (output_.size() < mark.size() && ::read(fd_, &c, 1) == 1) output_ += c;
        paused_ = output_ == mark;
        output_.clear();
    }
    ~PausedRun() {
        if (pid_ > 0 && !ended_) {
            ::kill(pid_, SIGKILL);
            finish();
        }
        if (fd_ >= 0) ::close(fd_);
    }
    PausedRun(const PausedRun&) = delete;
    PausedRun& operator=(const PausedRun&) = delete;

    bool paused() const { return paused_; }
    void send(int sig) const { ::kill(pid_, sig); }
    // Waits for the end; the output after the pause.
    RunResult finish() {
        RunResult result;
        char buffer[256];
        ssize_t n;
        while ((n = ::read(fd_, buffer, sizeof buffer)) > 0) output_.append(buffer, static_cast<std::size_t>(n));
        int wstatus = 0;
        ::waitpid(pid_, &wstatus, 0);
        ended_ = true;
        result.exited = WIFEXITED(wstatus);
        result.status = result.exited ? WEXITSTATUS(wstatus) : -1;
        result.signal = WIFSIGNALED(wstatus) ? WTERMSIG(wstatus) : 0;
        result.output = output_;
        return result;
    }

private:
    pid_t pid_ = -1;
    int fd_ = -1;
    bool paused_ = false;
    bool ended_ = false;
    std::string output_;
};

bool isNewFileOf(const std::string& name, const std::string& fOutName) {
    const std::string prefix = fOutName + ".partial-";
    return name.compare(0, prefix.size(), prefix) == 0;
}

// SIGINT, SIGTERM and SIGHUP in the middle of the write: the new file,
// there beside fOut while the program writes, is removed, an earlier fOut
// is untouched, and the run ends by that signal.
TEST_F(ProgramFaults, SignalDuringTheWriteRemovesTheNewFileAndKeepsAnEarlierCueFile) {
    fault::writeFloats(input, someSamples(20000));
    const std::string previous(400, 'e');
    for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
        for (const bool outputExists : {false, true}) {
            SCOPED_TRACE(std::string(strsignal(sig)) + (outputExists ? ", fOut exists" : ""));
            std::remove(output.c_str());
            if (outputExists) fault::writeBytes(output, previous.data(), previous.size());
            std::set<std::string> before = fault::filesIn(dir);
            PausedRun run(args("0", output));
            ASSERT_TRUE(run.paused());
            std::set<std::string> during = fault::filesIn(dir);
            ASSERT_EQ(during.size(), before.size() + 1);
            for (const auto& name : before) during.erase(name);
            EXPECT_TRUE(isNewFileOf(*during.begin(), "out.raw")) << *during.begin();
            if (outputExists) {
                EXPECT_EQ(fault::readAll(output), previous);
            }

            run.send(sig);
            const RunResult end = run.finish();
            EXPECT_FALSE(end.exited);
            EXPECT_EQ(end.signal, sig);
            EXPECT_EQ(end.output, "");
            EXPECT_EQ(fault::filesIn(dir), before);
            if (outputExists) {
                EXPECT_EQ(fault::readAll(output), previous);
            }
        }
    }
}

// SIGKILL cannot be caught: the new file stays, named after fOut, and the
// earlier fOut is whole.
TEST_F(ProgramFaults, SigkillDuringTheWriteLeavesAnEarlierCueFileWhole) {
    fault::writeFloats(input, someSamples(20000));
    const std::string previous(400, 'k');
    fault::writeBytes(output, previous.data(), previous.size());
    PausedRun run(args("0", output));
    ASSERT_TRUE(run.paused());
    run.send(SIGKILL);
    EXPECT_EQ(run.finish().signal, SIGKILL);
    EXPECT_EQ(fault::readAll(output), previous);
    std::set<std::string> left = fault::filesIn(dir);
    left.erase("in.raw");
    left.erase("out.raw");
    ASSERT_EQ(left.size(), 1u);
    EXPECT_TRUE(isNewFileOf(*left.begin(), "out.raw")) << *left.begin();
}

// A signal that the caller ignores (nohup ignores SIGHUP; a shell's
// background job, SIGINT) stays ignored, and the run completes.
TEST_F(ProgramFaults, SignalThatTheCallerIgnoresStaysIgnoredDuringTheWrite) {
    fault::writeFloats(input, someSamples(20000));
    const std::string expected = dir + "/expected.raw";
    ASSERT_EQ(runProgram(args("0", expected)).status, 0);
    for (const int sig : {SIGHUP, SIGINT}) {
        SCOPED_TRACE(strsignal(sig));
        std::remove(output.c_str());
        PausedRun run(args("0", output), [sig] { std::signal(sig, SIG_IGN); });
        ASSERT_TRUE(run.paused());
        run.send(sig);
        run.send(SIGUSR1);
        const RunResult end = run.finish();
        EXPECT_TRUE(end.exited) << "ended by signal " << end.signal;
        EXPECT_EQ(end.status, 0);
        EXPECT_EQ(end.output, "");
        EXPECT_TRUE(fault::readAll(output) == fault::readAll(expected));
        EXPECT_EQ(fault::filesIn(dir), (std::set<std::string>{"expected.raw", "in.raw", "out.raw"}));
    }
}

// Child setup: the run as an ordinary user (nobody) when the tests run as
// root, whose writes no permission stops; as it is otherwise.
std::function<void()> asOrdinaryUser() {
    return [] {
        if (::geteuid() != 0) return;
        if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) std::_Exit(126);
    };
}

// Permissions decide as they did when fOut was opened in place: a writable
// fOut in a folder that takes no new file is written in place, and a
// read-only fOut is refused even where its folder could take a new file.
TEST_F(ProgramFaults, PermissionsOfTheFolderAndOfAnEarlierCueFile) {
    ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
    fault::writeFloats(input, someSamples(100));
    const std::string expected = dir + "/expected.raw";
    ASSERT_EQ(runProgram(args("0", expected)).status, 0);
    const std::string box = dir + "/box", cues = box + "/out.raw";
    struct Case {
        mode_t folder;
        bool outputExists;
        mode_t file;
        bool written;
        const char* what;
    };
    const Case cases[] = {
        {0555, true, 0666, true, "a writable fOut in a folder that takes no new file: written in place"},
        {0777, true, 0444, false, "a read-only fOut in a writable folder: refused"},
        {0555, false, 0, false, "no fOut in a folder that takes no new file: refused"},
    };
    const std::string previous(64, 'r');
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fault::removeScratchDir(box);
        ASSERT_EQ(::mkdir(box.c_str(), 0755), 0);
        if (c.outputExists) {
            fault::writeBytes(cues, previous.data(), previous.size());
            ASSERT_EQ(::chmod(cues.c_str(), c.file), 0);
        }
        ASSERT_EQ(::chmod(box.c_str(), c.folder), 0);
        const RunResult run = runProgram(args("0", cues), asOrdinaryUser());
        if (c.written) {
            EXPECT_EQ(run.status, 0);
            EXPECT_EQ(run.output, "");
            EXPECT_TRUE(fault::readAll(cues) == fault::readAll(expected));
        } else {
            expectFailure(run, "Could not open file for saving results!\n");
            if (c.outputExists) {
                EXPECT_EQ(fault::readAll(cues), previous);
            }
        }
        EXPECT_EQ(fault::filesIn(box).size(), c.outputExists ? 1u : 0u);
        ::chmod(box.c_str(), 0755);
    }
}

// A replaced fOut keeps its owner, group and mode, as a file truncated in
// place does (changing the owner needs root).
TEST_F(ProgramFaults, ReplacedCueFileKeepsItsOwnerAndMode) {
    if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
    fault::writeFloats(input, someSamples(100));
    fault::writeBytes(output, "old", 3);
    ASSERT_EQ(::chown(output.c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chmod(output.c_str(), 0604), 0);
    const RunResult run = runProgram(args("0", output));
    EXPECT_EQ(run.status, 0);
    struct stat st {};
    ASSERT_EQ(::stat(output.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 1600);
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(st.st_gid, 65534u);
    EXPECT_EQ(st.st_mode & 07777, 0604u);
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
