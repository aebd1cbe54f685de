// Running the built program end to end in a scratch directory: the one
// function that starts it, the texts it prints, sample and cue bytes, and
// the fixture that gives each test a folder of its own.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#if defined(_WIN32)
#include <process.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>
#endif

namespace fs = std::filesystem;

namespace cli_run {

// What one run left behind. status keeps -1 when the program could not be started or waited for, a
// value no POSIX exit status takes.
struct RunResult {
    int status = -1;
    std::string out;
    std::string err;
};

// Binary mode keeps line ends and cue bytes as they are on disk. A file that cannot be opened
// reads as an empty string, so callers that must tell the two apart check for existence
// themselves.
inline std::string readWholeFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The process number separates test programs running at the same time, the counter the calls
// within one. The counter is a plain int, so names are to be drawn from one thread only.
inline std::string scratchName(const char* what) {
    static int counter = 0;
#if defined(_WIN32)
    const int pid = _getpid();
#else
    const int pid = static_cast<int>(getpid());
#endif
    return std::string("vannorel-") + what + "-" + std::to_string(pid) + "-" + std::to_string(counter++);
}

// The one place that starts the program: the built vannorel (under the
// cross-target emulator, when the build names one) with args, stdinData on
// its standard input, both output streams captured.
inline RunResult runProgram(const std::vector<std::string>& args, const std::string& stdinData = "") {
    const fs::path dir = fs::temp_directory_path();
    const fs::path inPath = dir / scratchName("stdin");
    const fs::path outPath = dir / scratchName("stdout");
    const fs::path errPath = dir / scratchName("stderr");
    RunResult result;
#if defined(_WIN32)
    {
        // The temporary stream is closed at the end of the statement, so the data is complete
        // before the file is reopened as standard input.
        std::ofstream(inPath, std::ios::binary) << stdinData;
    }
    // Quoted as the C runtime splits a command line: backslashes double only before a quote.
    auto quote = [](const std::string& a) {
        std::string q = "\"";
        std::size_t slashes = 0;
        for (char ch : a) {
            if (ch == '\\') {
                ++slashes;
                continue;
            }
            // Before a quote, n backslashes become 2n + 1, the last one escaping the quote; before
            // any other character they stay n.
            q.append(ch == '"' ? 2 * slashes + 1 : slashes, '\\');
            slashes = 0;
            q += ch;
        }
        q.append(2 * slashes, '\\');
        return q + "\"";
    };
    std::string commandLine = quote(VANNOREL_PROGRAM);
    for (const auto& a : args) commandLine += " " + quote(a);
    // The child can use the three handles only if they are inheritable, and CreateProcessA is told
    // to inherit them.
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    auto openHandle = [&inherit](const fs::path& p, bool write) {
        return CreateFileW(p.wstring().c_str(), write ? GENERIC_WRITE : GENERIC_READ,
                           FILE_SHARE_READ, &inherit,
                           write ? CREATE_ALWAYS : OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    };
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = openHandle(inPath, false);
    startup.hStdOutput = openHandle(outPath, true);
    startup.hStdError = openHandle(errPath, true);
    PROCESS_INFORMATION process{};
    if (CreateProcessA(nullptr, &commandLine[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                       &startup, &process)) {
        WaitForSingleObject(process.hProcess, INFINITE);
        DWORD code = 0;
        GetExitCodeProcess(process.hProcess, &code);
        result.status = static_cast<int>(code);
        CloseHandle(process.hProcess);
        CloseHandle(process.hThread);
    }
    CloseHandle(startup.hStdInput);
    CloseHandle(startup.hStdOutput);
    CloseHandle(startup.hStdError);
#else
    std::vector<std::string> command;
    std::stringstream emulator(VANNOREL_EMULATOR);  // '|'-separated, empty when native
    for (std::string part; std::getline(emulator, part, '|');) {
        if (!part.empty()) command.push_back(part);
    }
    command.push_back(VANNOREL_PROGRAM);
    command.insert(command.end(), args.begin(), args.end());
    // The pointers lead into the strings of command, which must not change from here on; execv
    // needs the null pointer at the end.
    std::vector<char*> argv;
    for (auto& c : command) argv.push_back(&c[0]);
    argv.push_back(nullptr);

    // Standard input is a pipe: small data fits its buffer, written before the start.
    int feed[2];
    if (pipe(feed) != 0) return result;
    // Nobody reads yet, so data beyond the pipe's capacity would block here for good. Callers keep
    // stdinData small and pass long signals as files.
    const auto fed = write(feed[1], stdinData.data(), stdinData.size());
    // Closed before the fork, so that the child holds no write end and meets the end of its input
    // after the data.
    close(feed[1]);
    if (fed != static_cast<ssize_t>(stdinData.size())) return result;
    const pid_t child = fork();
    if (child == 0) {
        dup2(feed[0], 0);
        dup2(open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), 1);
        dup2(open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), 2);
        execv(argv[0], argv.data());
        // Reached only if execv failed. _exit skips the exit handlers and stream buffers copied
        // from the test program, which would otherwise run or be printed twice.
        _exit(127);
    }
    close(feed[0]);
    int wstatus = 0;
    if (child > 0 && waitpid(child, &wstatus, 0) == child) {
        // A death by signal is reported as 128 plus its number, as shells do: SIGPIPE, 13 on
        // Linux, gives 141 and cannot pass for the program's own status 1.
        result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    }
#endif
    // Read only after the program has ended, when both files are complete.
    result.out = readWholeFile(outPath);
    result.err = readWholeFile(errPath);
    std::error_code ignored;
    fs::remove(inPath, ignored);
    fs::remove(outPath, ignored);
    fs::remove(errPath, ignored);
    return result;
}

// Standard output is text: the platform's line end.
#if defined(_WIN32)
inline const std::string eol = "\r\n";
#else
inline const std::string eol = "\n";
#endif

// Every text gets a line end, the last one too, so an empty text makes a blank line.
inline std::string lines(std::initializer_list<const char*> texts) {
    std::string s;
    for (const char* t : texts) s += std::string(t) + eol;
    return s;
}

// Tests compare the whole output, so the blank line at the end counts. eol has to stay defined
// above, since these strings are built from it at start-up.
inline const std::string usageText = lines({
    "Usage:",
    "  vannorel <fs> <maxild> <maxitds> <a> <a1> <a2> <fIn> <fOut>",
    "    fs      = sampling frequency [Hz]",
    "    maxild  = range of ild [dB]",
    "    maxitds = range of itd [samples]",
    "    a       = smoothing constant for ic computation",
    "    a1      = smoothing constant for ild computation",
    "    a2      = smoothing constant for itd computation",
    "    fIn     = input data file",
    "    fOut    = output data file",
    "",
});
inline const std::string cannotOpenInput = lines({"Could not open input file!"});
inline const std::string wrongLength = lines({"Input file has not a correct length!"});
// Not built with lines(), because this message comes without a line end.
inline const std::string allocationProblem = "Memory allocation problem!";
inline const std::string cannotOpenOutput = lines({"Could not open file for saving results!"});
inline const std::string shortWrite = lines({"Could not write all data! (1)"});

// The bytes are in the machine's own order. The check for empty keeps a possibly null data() away
// from memcpy.
inline std::string floatBytes(const std::vector<float>& values) {
    std::string s(values.size() * sizeof(float), '\0');
    if (!values.empty()) std::memcpy(&s[0], values.data(), s.size());
    return s;
}

// Bytes beyond the last whole float are dropped, so tests check the size of the result or of the
// file as well.
inline std::vector<float> bytesToFloats(const std::string& bytes) {
    std::vector<float> v(bytes.size() / sizeof(float));
    if (!v.empty()) std::memcpy(v.data(), bytes.data(), v.size() * sizeof(float));
    return v;
}

// Repeatable samples in [-1, 1): the upper 24 bits, scaled by 2^-23 and lowered by 1, are exact in
// single precision. The same seed gives the same start whatever n is, so different channels need
// different seeds.
inline std::vector<float> noise(std::size_t n, std::uint32_t seed) {
    std::vector<float> v(n);
    for (auto& x : v) {
        seed = seed * 1664525u + 1013904223u;
        x = static_cast<float>(seed >> 8) * 0x1p-23f - 1.0f;
    }
    return v;
}

class CommandLine : public ::testing::Test {
protected:
    fs::path dir;

    void SetUp() override {
        dir = fs::temp_directory_path() /
              scratchName(::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(dir);
    }
    // Also runs after a failed assertion. Symbolic links are removed without being followed, so
    // what they name outside the folder stays.
    void TearDown() override { fs::remove_all(dir); }

    std::string path(const char* name) const { return (dir / name).string(); }

    void writeFile(const char* name, const std::string& bytes) const {
        // Replaces an earlier file of that name and closes it at once, so the program can read it
        // straight away.
        std::ofstream(dir / name, std::ios::binary) << bytes;
    }
    // A sample file: the left block, then the right block.
    std::string writeSamples(const char* name, const std::vector<float>& left,
                             const std::vector<float>& right) const {
        writeFile(name, floatBytes(left) + floatBytes(right));
        return path(name);
    }
    std::string contents(const char* name) const { return readWholeFile(dir / name); }

    // Only the folder's own entries, links and subfolders included, without descending. A set
    // makes the comparison independent of the order in which the system lists them.
    std::set<std::string> filesInDir() const {
        std::set<std::string> names;
        for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
        return names;
    }

    // The usual parameters with the two paths.
    static std::vector<std::string> args(const std::string& fIn, const std::string& fOut,
                                         const char* maxitds = "3") {
        // In the order of the usage text, so tests can replace an argument by its position. The
        // default maxitds of 3 costs 2 x 3 samples: 50 per channel give 44 frames, 16 x 44 bytes
        // of cues.
        return {"44100", "20", maxitds, "0.05", "0.05", "0.02", fIn, fOut};
    }
};

}  // namespace cli_run
