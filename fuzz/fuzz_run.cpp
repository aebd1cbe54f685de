// Fuzz target: the whole run on arbitrary sample-file bytes and parameters.
// Input layout: byte 0 picks maxitds (0..7), bytes 1-4 give fs, then four
// groups of five bytes give maxild, a, a1, a2 (a selector byte: a common
// value from a table, or the raw single that follows); the rest is the
// sample file. Every outcome is checked: the right message and status, and
// after a successful run a cue file of exactly 16 M bytes.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "collected_run.h"
#include "fuzz_input.h"

using namespace vannorel;

namespace {

const std::string scratch = [] {
    struct stat st {};
    const std::string base = stat("/dev/shm", &st) == 0 ? "/dev/shm" : "/tmp";
    return base + "/vannorel-fuzz-" + std::to_string(getpid());
}();
const std::string inputPath = scratch + ".in";
const std::string outputPath = scratch + ".out";

// A value of maxild, a, a1 or a2 as typed: a selector byte, then a single's
// bits; below 0x80 the selector picks a common value, the bits go unused.
std::string single(FuzzInput& in) {
    static const char* const common[] = {"0",   "0.001", "0.01", "0.1", "0.5", "0.9",  "1",
                                         "-0.5", "1.5",  "3",    "20",  "-3",  "1e-30", "inf"};
    const std::uint8_t selector = in.byte();
    const std::uint32_t bits = in.word();
    if (selector < 0x80) return common[selector % (sizeof common / sizeof common[0])];
    float value;
    std::memcpy(&value, &bits, sizeof value);
    char text[64];
    std::snprintf(text, sizeof text, "%.9g", static_cast<double>(value));
    return text;
}

// A failed storage step ends the run with the sample file still open, as
// the program's end would close it. Such runs go to a child process, so
// that the fuzzer does not collect open streams.
CollectedRun runInChild(const char* const* argv) {
    int fds[2];
    if (pipe(fds) != 0) std::abort();
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        const CollectedRun outcome = runCollected(argv);
        if (write(fds[1], outcome.output.data(), outcome.output.size()) < 0) _exit(99);
        _exit(outcome.status);
    }
    close(fds[1]);
    CollectedRun outcome{-1, ""};
    char buffer[256];
    ssize_t n;
    // libFuzzer's timeout alarm interrupts the parent every few seconds;
    // an interrupted read or wait is repeated, never taken for the end.
    // Giving up early would close the pipe under the child's write.
    for (;;) {
        n = read(fds[0], buffer, sizeof buffer);
        if (n > 0) {
            outcome.output.append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0) {
            break;
        } else if (errno != EINTR) {
            std::abort();
        }
    }
    close(fds[0]);
    int wstatus = 0;
    while (waitpid(pid, &wstatus, 0) != pid) {
        if (errno != EINTR) std::abort();
    }
    if (!WIFEXITED(wstatus)) {
        std::fprintf(stderr, "fuzz_run: child ended by signal %d\n", WIFSIGNALED(wstatus) ? WTERMSIG(wstatus) : -1);
        std::abort();
    }
    outcome.status = WEXITSTATUS(wstatus);
    return outcome;
}

long long fileSize(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzInput in{data, size};
    const int D = in.byte() % 8;
    const std::string fs = std::to_string(static_cast<std::int32_t>(in.word()));
    const std::string maxild = single(in), a = single(in), a1 = single(in), a2 = single(in);
    const std::string maxitds = std::to_string(D);

    std::FILE* f = std::fopen(inputPath.c_str(), "wb");
    if (f == nullptr || std::fwrite(in.data, 1, in.size, f) != in.size || std::fclose(f) != 0) std::abort();
    std::remove(outputPath.c_str());

    const char* argv[9] = {"vannorel", fs.c_str(), maxild.c_str(), maxitds.c_str(), a.c_str(),
                           a1.c_str(), a2.c_str(), inputPath.c_str(), outputPath.c_str()};
    const long long N = static_cast<long long>(in.size / 8);
    const long long M = N - 2 * D;
    if (in.size % 8 != 0) {
        const CollectedRun o = runCollected(argv);
        if (o.status != 1 || o.output != "Input file has not a correct length!\n") std::abort();
        if (fileSize(outputPath) != -1) std::abort();
    } else if (M < 0) {
        const CollectedRun o = runInChild(argv);
        if (o.status != 1 || o.output != "Memory allocation problem!") std::abort();
        if (fileSize(outputPath) != -1) std::abort();
    } else {
        const CollectedRun o = runCollected(argv);
        if (o.status != 0 || !o.output.empty()) std::abort();
        if (fileSize(outputPath) != 16 * M) std::abort();
    }
    return 0;
}
