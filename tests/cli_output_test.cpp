// The built program, run end to end on real files in a scratch directory:
// the cues of one frame worked out by hand, and how the cue file is
// written: an earlier file replaced, the sample file given as output,
// symbolic links, a FIFO, the mode of a new and of a replaced file, and a
// signal long enough to be read and written in several parts.
#include "cli_support.h"

namespace cli_run {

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

// A signal of several parts (the program reads and analyses 16384 samples
// at a time, and writes each series in stretches of 65536 values that end
// on 256 KiB boundaries of the cue file, so at different values in each
// block) made of segments of 6000 samples, none aligned with a part or a
// stretch: in each the right channel is the left one delayed by a known
// number of samples and scaled by a known gain. Once the banks have
// forgotten the segment before (600 samples at a = 0.05), every frame whose
// lags stay in its segment has that delay as its ITD, -20 log10(gain) as its
// ILD and an IC of 1: a run of values written to the wrong place in the cue
// file, or a part analysed with the wrong samples, shows there. Two lengths:
// a few parts within one stretch, and several stretches of every block.
TEST_F(CommandLine, SignalOfSeveralPartsHasEachSegmentsDelayAndGainAtItsPlace) {
    constexpr int fs = 8000, D = 6, segment = 6000, settle = 600;
    const int delays[] = {-5, 3, 0, 6, -2, 4, -6, 1, 2};
    const float gains[] = {1.0f, 0.5f, 2.0f, 0.25f, 1.0f, 3.0f, 0.7f, 1.5f, 0.4f};
    for (const std::size_t N : {std::size_t{3 * 16384 + 4321}, std::size_t{3 * 65536 + 4321}}) {
        SCOPED_TRACE(std::to_string(N) + " samples");
        const std::size_t M = N - 2 * D;
        // Segment s has the delay and the gain of entry s % 9.
        auto delayOf = [&delays](std::size_t s) { return delays[s % 9]; };
        auto gainOf = [&gains](std::size_t s) { return gains[s % 9]; };
        const std::vector<float> left = noise(N, 7);
        std::vector<float> right(N, 0.0f);
        for (std::size_t t = 0; t < N; ++t) {
            const std::size_t s = t / segment;
            const long from = static_cast<long>(t) - delayOf(s);  // right[t] = gain * left[t - delay]
            if (from >= 0 && from < static_cast<long>(N)) right[t] = gainOf(s) * left[static_cast<std::size_t>(from)];
        }
        const std::string in = writeSamples("in.f32", left, right);
        const RunResult r = runProgram({std::to_string(fs), "20", std::to_string(D), "0.05", "0.05", "0.04", in,
                                        path("out.cue")});
        ASSERT_EQ(r.status, 0);
        ASSERT_EQ(r.out, "");
        const std::vector<float> cues = bytesToFloats(contents("out.cue"));
        ASSERT_EQ(cues.size(), 4 * M);
        std::size_t checked = 0;
        for (std::size_t k = 0; k < M; ++k) {
            const std::size_t centre = k + D, s = centre / segment;
            const std::size_t first = s * segment, end = std::min(N, first + segment);
            if (centre < first + settle || centre + 2 * D >= end) continue;
            SCOPED_TRACE("frame " + std::to_string(k));
            ASSERT_NEAR(cues[k], -20.0 * std::log10(gainOf(s)), 1e-3);           // ild
            ASSERT_NEAR(cues[M + k], delayOf(s) * 1000.0 / fs, 1e-5);            // itd, ms
            ASSERT_GT(cues[2 * M + k], 0.9999f);                                 // ic
            ASSERT_GT(cues[3 * M + k], 0.0f);                                    // power
            ++checked;
        }
        EXPECT_GT(checked, M * 8 / 10);
#if !defined(_WIN32)
        // Standard output is written in place, the whole signal held at once:
        // the same bytes.
        const RunResult whole = runProgram({std::to_string(fs), "20", std::to_string(D), "0.05", "0.05", "0.04",
                                            in, "/dev/stdout"});
        EXPECT_EQ(whole.status, 0);
        EXPECT_TRUE(whole.out == contents("out.cue"));
#endif
    }
}

}  // namespace cli_run
