// Faults caused for real around the built program: storage sizes that
// cannot be represented or met, a file-size limit and a device that refuse
// the write, signals in the middle of the write, and the permissions, owner
// and mode of the folder and of an earlier cue file.
#include <grp.h>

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

}  // namespace
