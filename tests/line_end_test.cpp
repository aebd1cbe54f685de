// Messages and the usage text end their lines with the platform's line end
// for text on standard output: "\r\n" on Windows, "\n" elsewhere.

#include <gtest/gtest.h>

#include <string>

#include "program_runner.h"

namespace {

// Expected texts are written with bare "\n"; each one becomes platformLineEnd and other characters
// are copied, so "a\nb" turns into "a\r\nb" on Windows. A "\r\n" in the input would come out there
// as "\r\r\n".
std::string withLineEnds(const std::string& text) {
    std::string out;
    for (const char c : text) out += (c == '\n') ? std::string(platformLineEnd) : std::string(1, c);
    return out;
}

TEST(PlatformLineEnd, EndsEveryLineOfTheUsageText) {
    // One argument where the program takes eight, so it prints the usage and returns 1.
    const ProgramRun run = runProgram({"44100"});
    EXPECT_EQ(run.status, 1);
    // The whole output is compared, so the blank last line must give two line ends in a row.
    EXPECT_EQ(run.output, withLineEnds("Usage:\n"
                                       "  vannorel <fs> <maxild> <maxitds> <a> <a1> <a2> <fIn> <fOut>\n"
                                       "    fs      = sampling frequency [Hz]\n"
                                       "    maxild  = range of ild [dB]\n"
                                       "    maxitds = range of itd [samples]\n"
                                       "    a       = smoothing constant for ic computation\n"
                                       "    a1      = smoothing constant for ild computation\n"
                                       "    a2      = smoothing constant for itd computation\n"
                                       "    fIn     = input data file\n"
                                       "    fOut    = output data file\n"
                                       "\n"));
}

TEST(PlatformLineEnd, EndsAMessage) {
    // All eight arguments are given, so the run gets past the usage text and stops at the input,
    // whose directory is absent.
    const ProgramRun run =
        runProgram({"44100", "20", "5", "0.1", "0.1", "0.1", "no-such-dir/in.f32", "no-such-dir/out.f32"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.output, withLineEnds("Could not open input file!\n"));
}

}  // namespace
