// Helpers shared by the fault tests: scratch directories, whole files, and
// running the built program in a child process whose limits the test sets.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace fault {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool addressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool addressSanitizer = true;
#else
constexpr bool addressSanitizer = false;
#endif
#else
constexpr bool addressSanitizer = false;
#endif

// A fresh directory under base (with its trailing slash), by default the
// test temporary directory.
inline std::string makeScratchDir(const std::string& base = ::testing::TempDir()) {
    std::string pattern = base + "vannorel-fault-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
        ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
        return "/nonexistent";
    }
    return pattern;
}

inline void writeBytes(const std::string& path, const void* data, std::size_t size) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(::write(fd, data, size), static_cast<ssize_t>(size)) << path;
    ::close(fd);
}

inline void writeFloats(const std::string& path, const std::vector<float>& values) {
    writeBytes(path, values.data(), values.size() * sizeof(float));
}

inline bool exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

inline std::string readAll(const std::string& path) {
    std::string content;
    const int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0) return content;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0) content.append(buffer, static_cast<std::size_t>(n));
    ::close(fd);
    return content;
}

// The names in a directory, without . and ..
inline std::set<std::string> filesIn(const std::string& dir) {
    std::set<std::string> names;
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return names;
    while (const dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (name != "." && name != "..") names.insert(name);
    }
    ::closedir(d);
    return names;
}

// Removes a scratch directory and everything directly in it.
inline void removeScratchDir(const std::string& dir) {
    const std::string command = "rm -rf '" + dir + "'";
    if (std::system(command.c_str()) != 0) ADD_FAILURE() << "could not remove " << dir;
}

struct RunResult {
    bool exited = false;  // ended by exit(), not by a signal
    int status = -1;      // exit status when exited
    int signal = 0;       // terminating signal otherwise
    std::string output;   // everything written to standard output
};

// Runs the built program with args; childSetup runs in the child just before
// exec (limits, signal dispositions). Standard error is left alone.
inline RunResult runProgram(const std::vector<std::string>& args,
                            const std::function<void()>& childSetup = {}) {
    RunResult result;
    int pipeFds[2];
    if (::pipe(pipeFds) != 0) {
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
        return result;
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(pipeFds[1], STDOUT_FILENO);
        ::close(pipeFds[0]);
        ::close(pipeFds[1]);
        // A sanitizer build would abort on an allocation it cannot meet; the
        // program's own answer to that is what is under test.
        ::setenv("ASAN_OPTIONS", "allocator_may_return_null=1", 1);
        if (childSetup) childSetup();
        std::vector<char*> argv;
        std::string program = VANNOREL_PROGRAM;
        argv.push_back(program.data());
        std::vector<std::string> copies(args);
        for (auto& a : copies) argv.push_back(a.data());
        argv.push_back(nullptr);
        ::execv(program.c_str(), argv.data());
        std::_Exit(127);
    }
    ::close(pipeFds[1]);
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0) {
        result.output.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(pipeFds[0]);
    int wstatus = 0;
    ::waitpid(pid, &wstatus, 0);
    result.exited = WIFEXITED(wstatus);
    result.status = result.exited ? WEXITSTATUS(wstatus) : -1;
    result.signal = WIFSIGNALED(wstatus) ? WTERMSIG(wstatus) : 0;
    return result;
}

// Child setup: a file-size limit. With SIGXFSZ ignored a write past the
// limit fails with EFBIG; with its default action (as a shell under
// ulimit -f leaves it) the signal would end the process.
inline std::function<void()> fileSizeLimit(rlim_t bytes, bool ignoreSignal = true) {
    return [bytes, ignoreSignal] {
        std::signal(SIGXFSZ, ignoreSignal ? SIG_IGN : SIG_DFL);
        const struct rlimit limit {bytes, bytes};
        ::setrlimit(RLIMIT_FSIZE, &limit);
    };
}

// Child setup: an address-space limit, so that a large storage request is
// refused for real, whatever the system's overcommit policy.
inline std::function<void()> addressSpaceLimit(rlim_t bytes) {
    return [bytes] {
        const struct rlimit limit {bytes, bytes};
        ::setrlimit(RLIMIT_AS, &limit);
    };
}

}  // namespace fault
