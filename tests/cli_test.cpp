// The built program, run end to end on real files in a scratch directory:
// usage, argument conversion, every message with its exit status, and what
// is (and is not) on disk afterwards.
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

namespace {

struct RunResult {
    int status = -1;
    std::string out;
    std::string err;
};

std::string readWholeFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string scratchName(const char* what) {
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
RunResult runProgram(const std::vector<std::string>& args, const std::string& stdinData = "") {
    const fs::path dir = fs::temp_directory_path();
    const fs::path inPath = dir / scratchName("stdin");
    const fs::path outPath = dir / scratchName("stdout");
    const fs::path errPath = dir / scratchName("stderr");
    RunResult result;
#if defined(_WIN32)
    {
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
            q.append(ch == '"' ? 2 * slashes + 1 : slashes, '\\');
            slashes = 0;
            q += ch;
        }
        q.append(2 * slashes, '\\');
        return q + "\"";
    };
    std::string commandLine = quote(VANNOREL_PROGRAM);
    for (const auto& a : args) commandLine += " " + quote(a);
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
    std::vector<char*> argv;
    for (auto& c : command) argv.push_back(&c[0]);
    argv.push_back(nullptr);

    // Standard input is a pipe: small data fits its buffer, written before the start.
    int feed[2];
    if (pipe(feed) != 0) return result;
    const auto fed = write(feed[1], stdinData.data(), stdinData.size());
    close(feed[1]);
    if (fed != static_cast<ssize_t>(stdinData.size())) return result;
    const pid_t child = fork();
    if (child == 0) {
        dup2(feed[0], 0);
        dup2(open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), 1);
        dup2(open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), 2);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(feed[0]);
    int wstatus = 0;
    if (child > 0 && waitpid(child, &wstatus, 0) == child) {
        result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    }
#endif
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
const std::string eol = "\r\n";
#else
const std::string eol = "\n";
#endif

std::string lines(std::initializer_list<const char*> texts) {
    std::string s;
    for (const char* t : texts) s += std::string(t) + eol;
    return s;
}

const std::string usageText = lines({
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
const std::string cannotOpenInput = lines({"Could not open input file!"});
const std::string wrongLength = lines({"Input file has not a correct length!"});
const std::string allocationProblem = "Memory allocation problem!";
const std::string cannotOpenOutput = lines({"Could not open file for saving results!"});
const std::string shortWrite = lines({"Could not write all data! (1)"});

std::string floatBytes(const std::vector<float>& values) {
    std::string s(values.size() * sizeof(float), '\0');
    if (!values.empty()) std::memcpy(&s[0], values.data(), s.size());
    return s;
}

std::vector<float> bytesToFloats(const std::string& bytes) {
    std::vector<float> v(bytes.size() / sizeof(float));
    if (!v.empty()) std::memcpy(v.data(), bytes.data(), v.size() * sizeof(float));
    return v;
}

std::vector<float> noise(std::size_t n, std::uint32_t seed) {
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
    void TearDown() override { fs::remove_all(dir); }

    std::string path(const char* name) const { return (dir / name).string(); }

    void writeFile(const char* name, const std::string& bytes) const {
        std::ofstream(dir / name, std::ios::binary) << bytes;
    }
    // A sample file: the left block, then the right block.
    std::string writeSamples(const char* name, const std::vector<float>& left,
                             const std::vector<float>& right) const {
        writeFile(name, floatBytes(left) + floatBytes(right));
        return path(name);
    }
    std::string contents(const char* name) const { return readWholeFile(dir / name); }

    std::set<std::string> filesInDir() const {
        std::set<std::string> names;
        for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
        return names;
    }

    // The usual parameters with the two paths.
    static std::vector<std::string> args(const std::string& fIn, const std::string& fOut,
                                         const char* maxitds = "3") {
        return {"44100", "20", maxitds, "0.05", "0.05", "0.02", fIn, fOut};
    }
};

TEST_F(CommandLine, WrongArgumentCountPrintsUsageAndTouchesNoFile) {
    const std::string in = writeSamples("in.f32", noise(10, 1), noise(10, 2));
    const std::vector<std::vector<std::string>> calls = {
        {},
        {"44100"},
        {"44100", "20", "3", "0.05", "0.05", "0.02", in},
        {"44100", "20", "3", "0.05", "0.05", "0.02", in, path("out.cue"), path("extra.cue")},
    };
    for (const auto& call : calls) {
        const RunResult r = runProgram(call);
        EXPECT_EQ(r.out, usageText) << call.size() << " arguments";
        EXPECT_EQ(r.status, 1) << call.size() << " arguments";
        EXPECT_EQ(r.err, "");
    }
    EXPECT_EQ(filesInDir(), (std::set<std::string>{"in.f32"}));
}

TEST_F(CommandLine, UnreadableNumberIsReportedBeforeAnyFileIsOpened) {
    struct Case {
        int position;  // 0 = fs ... 5 = a2
        const char* text;
        const char* name;
    } cases[] = {
        {0, "", "fs"},          {0, "Hz44100", "fs"},  {0, "   ", "fs"},
        {0, "2147483648", "fs"}, {0, "-2147483649", "fs"}, {1, "x1", "maxild"},
        {1, "-", "maxild"},     {2, "+", "maxitds"},   {2, "99999999999", "maxitds"},
        {2, ".5", "maxitds"},   {3, "", "a"},          {4, ".", "a1"},
        {5, "e-5", "a2"},
    };
    for (const Case& c : cases) {
        // The input does not exist: had it been opened, the message would say so.
        std::vector<std::string> a = args(path("missing.f32"), path("out.cue"));
        a[static_cast<std::size_t>(c.position)] = c.text;
        const RunResult r = runProgram(a);
        EXPECT_EQ(r.out, "Invalid value for " + std::string(c.name) + ": " + c.text + eol) << c.text;
        EXPECT_EQ(r.status, 1) << c.text;
    }
    EXPECT_TRUE(filesInDir().empty());
}

TEST_F(CommandLine, NumbersAreReadFromTheStartOfTheArgument) {
    const std::vector<float> L = noise(64, 3), R = noise(64, 4);
    const std::string in = writeSamples("in.f32", L, R);
    ASSERT_EQ(runProgram({"44100", "20", "2", "0.05", "0.05", "0.02", in, path("plain.cue")}).status, 0);
    const std::string plain = contents("plain.cue");
    EXPECT_EQ(plain.size(), 16u * (64 - 4));

    const std::vector<std::vector<std::string>> sameRun = {
        {"44100Hz", "20dB", "2.5", "0.05", "0.05", "0.02"},
        {"  44100", " +20", "\t2", "  0.05", "5e-2", "0.2E-1"},
        {"+44100", "2e1", "2samples", "0.050", ".05x", "0.02;"},
    };
    for (const auto& numbers : sameRun) {
        std::vector<std::string> a = numbers;
        a.push_back(in);
        a.push_back(path("other.cue"));
        const RunResult r = runProgram(a);
        EXPECT_EQ(r.status, 0) << numbers[0];
        EXPECT_EQ(r.out, "");
        EXPECT_TRUE(contents("other.cue") == plain) << numbers[0] << " " << numbers[2];
    }
    // The ends of the 32-bit range are values like any other.
    EXPECT_EQ(runProgram({"-2147483648", "20", "2", "0.05", "0.05", "0.02", in, path("low.cue")}).status, 0);
    EXPECT_EQ(runProgram({"2147483647", "20", "2", "0.05", "0.05", "0.02", in, path("high.cue")}).status, 0);
}

TEST_F(CommandLine, InputThatCannotBeOpened) {
    writeFile("existing.cue", "keep me");
    fs::create_directory(dir / "folder");
    for (const std::string& in : {path("missing.f32"), path("folder")}) {
        for (const char* out : {"new.cue", "existing.cue"}) {
            const RunResult r = runProgram(args(in, path(out)));
            EXPECT_EQ(r.out, cannotOpenInput) << in;
            EXPECT_EQ(r.status, 1) << in;
            EXPECT_EQ(r.err, "");
        }
    }
    EXPECT_EQ(filesInDir(), (std::set<std::string>{"existing.cue", "folder"}));
    EXPECT_EQ(contents("existing.cue"), "keep me");
}

TEST_F(CommandLine, InputOfWrongLength) {
    for (std::size_t size : {4u, 7u, 12u, 801u}) {
        writeFile("in.f32", std::string(size, '\x01'));
        const RunResult r = runProgram(args(path("in.f32"), path("out.cue")));
        EXPECT_EQ(r.out, wrongLength) << size;
        EXPECT_EQ(r.status, 1) << size;
    }
    EXPECT_EQ(filesInDir(), (std::set<std::string>{"in.f32"}));
}

#if !defined(_WIN32)
TEST_F(CommandLine, PipeAsInputHasNoLength) {
    // A pipe cannot be positioned, so its size cannot be determined.
    const RunResult r =
        runProgram(args("/dev/stdin", path("out.cue"), "0"), floatBytes(noise(8, 5)));
    EXPECT_EQ(r.out, wrongLength);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(filesInDir().empty());
}
#endif

#if defined(__linux__)
TEST_F(CommandLine, InputShorterThanItsSize) {
    // A sysfs attribute reports a size of one page but reads as a few bytes.
    const char* attribute = "/sys/devices/system/cpu/online";
    std::error_code ec;
    const auto size = fs::file_size(attribute, ec);
    if (ec || size == 0 || size % 8 != 0 || readWholeFile(attribute).size() >= size) {
        GTEST_SKIP() << attribute << " does not read shorter than its size here";
    }
    const RunResult r = runProgram(args(attribute, path("out.cue"), "0"));
    EXPECT_EQ(r.out, lines({"Could not read all input data!"}));
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(filesInDir().empty());
}
#endif

TEST_F(CommandLine, StorageThatCannotBeCreated) {
    // Fewer than 2D samples per channel (M < 0), also with the largest D, and
    // a negative maxitds (K < 1).
    const std::string in = writeSamples("in.f32", noise(3, 1), noise(3, 2));
    const std::string samples = contents("in.f32");
    writeFile("existing.cue", "keep me");
    for (const char* maxitds : {"2", "2147483647", "-3", "-1"}) {
        for (const char* out : {"new.cue", "existing.cue"}) {
            const RunResult r = runProgram(args(in, path(out), maxitds));
            EXPECT_EQ(r.out, allocationProblem) << maxitds;  // no line end
            EXPECT_EQ(r.status, 1) << maxitds;
        }
    }
    EXPECT_EQ(filesInDir(), (std::set<std::string>{"in.f32", "existing.cue"}));
    EXPECT_EQ(contents("existing.cue"), "keep me");
    EXPECT_EQ(contents("in.f32"), samples);
}

TEST_F(CommandLine, OutputThatCannotBeOpened) {
    const std::string in = writeSamples("in.f32", noise(40, 1), noise(40, 2));
    fs::create_directory(dir / "folder");
    for (const std::string& out : {path("no-such-dir/out.cue"), path("folder")}) {
        const RunResult r = runProgram(args(in, out));
        EXPECT_EQ(r.out, cannotOpenOutput) << out;
        EXPECT_EQ(r.status, 1) << out;
    }
    EXPECT_EQ(filesInDir(), (std::set<std::string>{"in.f32", "folder"}));
    EXPECT_TRUE(fs::is_empty(dir / "folder"));
}

#if !defined(_WIN32)
TEST_F(CommandLine, FullDeviceAsOutput) {
    // Reached through a link, so that the device itself is never at stake.
    fs::create_symlink("/dev/full", dir / "full");
    // 10 frames fit the stream's buffer and fail only at close; 5000 fail in a write.
    for (std::size_t n : {16u, 5006u}) {
        const std::string in = writeSamples("in.f32", noise(n, 1), noise(n, 2));
        const RunResult r = runProgram(args(in, path("full")));
        EXPECT_EQ(r.out, shortWrite) << n;
        EXPECT_EQ(r.status, 1) << n;
        // A device is not a partial result: it stays.
        EXPECT_TRUE(fs::is_character_file(dir / "full")) << n;
    }
}
#endif

TEST_F(CommandLine, NoOutputSamplesGiveAnEmptyCueFile) {
    struct Case {
        std::size_t n;
        const char* maxitds;
    } cases[] = {{6, "3"}, {0, "0"}, {0, "0.9"}};
    for (const Case& c : cases) {
        const std::string in = writeSamples("in.f32", noise(c.n, 1), noise(c.n, 2));
        writeFile("existing.cue", "old contents");
        for (const char* out : {"new.cue", "existing.cue"}) {
            const RunResult r = runProgram(args(in, path(out), c.maxitds));
            EXPECT_EQ(r.status, 0) << c.n << " " << out;
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.err, "");
            EXPECT_TRUE(fs::exists(dir / out));
            EXPECT_EQ(fs::file_size(dir / out), 0u) << c.n << " " << out;
        }
        fs::remove(dir / "new.cue");
    }
}

TEST_F(CommandLine, ZeroLagRangeKeepsEverySample) {
    const std::size_t n = 100;
    const std::string in = writeSamples("in.f32", noise(n, 1), noise(n, 2));
    const RunResult r = runProgram(args(in, path("out.cue"), "0"));
    EXPECT_EQ(r.status, 0);
    const std::vector<float> cues = bytesToFloats(contents("out.cue"));
    ASSERT_EQ(cues.size(), 4 * n);
    for (std::size_t k = 0; k < n; ++k) EXPECT_EQ(cues[n + k], 0.0f) << "itd " << k;
}

// One frame worked out by hand. D = 1, N = 3, alpha = 1 everywhere, so each
// bank entry is its latest product. Lag -1 pairs L[1] = 2 with R[0] = -4 and
// lag 0 pairs L[1] with R[1] = -3: both ratios are exactly -1. Lag +1 pairs
// R[1] = -3 with L[0] = -1: cross 3, energies 9 and 1, ratio 1. So ic = 1 and
// itd = 1 sample at 1000 Hz = 1 ms; at that lag the powers are 1 (left) and
// 9 (right): ild = 10 log10(1/9) dB and power = 10 (the ILD's bits worked
// out with Python's decimal module: the correctly rounded log10 of the double
// nearest 1/9, times 10, rounded to single).
TEST_F(CommandLine, OneFrameByHandInBlockOrder) {
    const std::string in = writeSamples("in.f32", {-1, 2, 9}, {-4, -3, 7});
    const RunResult r = runProgram({"1000", "20", "1", "1", "1", "1", in, path("out.cue")});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    const std::vector<float> cues = bytesToFloats(contents("out.cue"));
    const std::vector<float> expected = {-0x1.315b8cp+3f, 1.0f, 1.0f, 10.0f};
    EXPECT_NEAR(expected[0], -9.5424f, 1e-4f);
    EXPECT_EQ(cues, expected);
}

TEST_F(CommandLine, ExistingOutputIsReplacedNotAppended) {
    const std::string in = writeSamples("in.f32", noise(50, 1), noise(50, 2));
    ASSERT_EQ(runProgram(args(in, path("fresh.cue"))).status, 0);
    writeFile("old.cue", std::string(5000, '\xAB'));
    const RunResult r = runProgram(args(in, path("old.cue")));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(fs::file_size(dir / "old.cue"), 16u * 44);
    EXPECT_TRUE(contents("old.cue") == contents("fresh.cue"));
    EXPECT_EQ(filesInDir(), (std::set<std::string>{"in.f32", "fresh.cue", "old.cue"}));
}

TEST_F(CommandLine, SameFileForInputAndOutputIsReplacedByTheCues) {
    const std::string in = writeSamples("in.f32", noise(50, 1), noise(50, 2));
    ASSERT_EQ(runProgram(args(in, path("separate.cue"))).status, 0);
    const RunResult r = runProgram(args(in, in));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(contents("in.f32") == contents("separate.cue"));
    EXPECT_EQ(filesInDir(), (std::set<std::string>{"in.f32", "separate.cue"}));
}

#if !defined(_WIN32)
// The file that a link names is replaced, wherever the link leads: an
// absolute or a relative target (relative to the link's own folder), a
// chain of links, a target not there yet. The links stay as they were.
TEST_F(CommandLine, SymbolicLinkAsOutputReplacesTheFileItNames) {
    const std::string in = writeSamples("in.f32", noise(50, 1), noise(50, 2));
    ASSERT_EQ(runProgram(args(in, path("fresh.cue"))).status, 0);
    fs::create_directory(dir / "data");
    writeFile("data/a.cue", "earlier a");
    writeFile("data/b.cue", "earlier b");
    writeFile("data/c.cue", "earlier c");
    writeFile("data/e.cue", "earlier e");
    struct Case {
        const char* link;
        std::string linkText;
        const char* file;
    };
    const Case cases[] = {
        {"absolute", path("data/a.cue"), "data/a.cue"},
        {"relative", "data/b.cue", "data/b.cue"},
        {"chain", "hop", "data/c.cue"},
        {"dangling", "data/d.cue", "data/d.cue"},
        {"data/inner", "e.cue", "data/e.cue"},
    };
    fs::create_symlink("data/c.cue", dir / "hop");
    for (const Case& c : cases) fs::create_symlink(c.linkText, dir / c.link);
    for (const Case& c : cases) {
        const RunResult r = runProgram(args(in, path(c.link)));
        EXPECT_EQ(r.status, 0) << c.link;
        EXPECT_EQ(r.out, "") << c.link;
        EXPECT_TRUE(contents(c.file) == contents("fresh.cue")) << c.link;
        EXPECT_TRUE(fs::is_symlink(dir / c.link)) << c.link;
        EXPECT_EQ(fs::read_symlink(dir / c.link).string(), c.linkText) << c.link;
    }
    std::set<std::string> data;
    for (const auto& e : fs::directory_iterator(dir / "data")) data.insert(e.path().filename().string());
    EXPECT_EQ(data, (std::set<std::string>{"a.cue", "b.cue", "c.cue", "d.cue", "e.cue", "inner"}));
    EXPECT_EQ(filesInDir(), (std::set<std::string>{"in.f32", "fresh.cue", "data", "hop", "absolute", "relative",
                                                   "chain", "dangling"}));
}

// A FIFO is written in place: a reader that takes everything gets the whole
// cue file, and a reader that closes early makes the write fail with the
// message and status 1 (not a death by SIGPIPE). The FIFO stays a FIFO.
TEST_F(CommandLine, FifoAsOutputIsWrittenInPlace) {
    // 320 KB of cues: more than a pipe holds, so the writer waits on the reader.
    const std::string in = writeSamples("in.f32", noise(20000, 1), noise(20000, 2));
    ASSERT_EQ(runProgram(args(in, path("file.cue"), "0")).status, 0);
    const std::string fifo = path("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    for (const bool readerTakesAll : {true, false}) {
        std::string received;
        std::thread reader([&fifo, &received, readerTakesAll] {
            const int fd = open(fifo.c_str(), O_RDONLY);  // returns once the program opens its end
            char buffer[65536];
            ssize_t n;
            while (readerTakesAll && (n = read(fd, buffer, sizeof buffer)) > 0) {
                received.append(buffer, static_cast<std::size_t>(n));
            }
            close(fd);
        });
        const RunResult r = runProgram(args(in, fifo, "0"));
        reader.join();
        if (readerTakesAll) {
            EXPECT_EQ(r.status, 0);
            EXPECT_EQ(r.out, "");
            EXPECT_TRUE(received == contents("file.cue"));
        } else {
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.out, shortWrite);
        }
        EXPECT_TRUE(fs::is_fifo(dir / "fifo"));
        EXPECT_EQ(filesInDir(), (std::set<std::string>{"in.f32", "file.cue", "fifo"}));
    }
}

// A new cue file gets the mode that the umask leaves of 0666, as any new
// file does; a replaced one keeps its own mode.
TEST_F(CommandLine, NewCueFileFollowsTheUmaskAndAReplacedOneKeepsItsMode) {
    const std::string in = writeSamples("in.f32", noise(50, 1), noise(50, 2));
    struct Case {
        mode_t mask;
        bool exists;
        mode_t existing;
        mode_t expected;
    };
    const Case cases[] = {
        {022, false, 0, 0644}, {077, false, 0, 0600}, {0, false, 0, 0666},
        {022, true, 0640, 0640}, {077, true, 0664, 0664}, {0, true, 0600, 0600},
    };
    for (const Case& c : cases) {
        const std::string out = path("out.cue");
        fs::remove(out);
        if (c.exists) {
            writeFile("out.cue", "earlier");
            ASSERT_EQ(chmod(out.c_str(), c.existing), 0);
        }
        const mode_t saved = umask(c.mask);
        const RunResult r = runProgram(args(in, out));
        umask(saved);
        EXPECT_EQ(r.status, 0);
        struct stat st {};
        ASSERT_EQ(stat(out.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, c.expected) << std::oct << "umask " << c.mask << ", existing " << c.existing;
        EXPECT_EQ(st.st_size, 16 * 44);
    }
}
#endif

}  // namespace
