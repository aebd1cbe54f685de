// Shared by the tests of faults caused around the built program: a sample
// file's contents, the expected failure, and the fixture that gives each
// test a scratch folder with the usual arguments.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "fault_support.h"

namespace fault {

inline std::vector<float> someSamples(std::size_t perChannel) {
    std::vector<float> samples(2 * perChannel);
    std::uint32_t state = 12345;
    for (auto& s : samples) {
        state = state * 1664525u + 1013904223u;
        s = static_cast<float>(state >> 8) / 16777216.0f - 0.5f;
    }
    return samples;
}

inline void expectFailure(const RunResult& run, const std::string& message) {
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

}  // namespace fault
