// The built program, run end to end on real files in a scratch directory:
// usage, argument conversion, the input file, the storage, the opening of
// the output, every message with its exit status, and what is (and is not)
// on disk afterwards.
#include "cli_support.h"

namespace cli_run {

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

}  // namespace cli_run
