// The frame loop's banks over eight arrays of 2D + 1 floats each, in the
// order the tests, benchmarks and fuzzers lay them out: the IC bank (cross
// values, centre and shifted energies), the ITD bank likewise, the level
// bank (left and right powers).
#pragma once

#include <cstdint>
#include <vector>

#include "vannorel/analysis/cue_analysis.h"

// The banks over eight arrays one after another from banks on.
inline vannorel::CueFrameState banksOver(std::int64_t D, float* banks) {
    const std::int64_t K = 2 * D + 1;
    float* b = banks;
    vannorel::CueFrameState state;
    state.icBank = vannorel::CorrelationBank{D, b, b + K, b + 2 * K};
    state.itdBank = vannorel::CorrelationBank{D, b + 3 * K, b + 4 * K, b + 5 * K};
    state.levelBank = vannorel::LevelBank{D, b + 6 * K, b + 7 * K};
    return state;
}

// The banks over eight arrays of their own.
inline vannorel::CueFrameState banksOver(std::int64_t D, std::vector<float> (&banks)[8]) {
    vannorel::CueFrameState state;
    state.icBank = vannorel::CorrelationBank{D, banks[0].data(), banks[1].data(), banks[2].data()};
    state.itdBank = vannorel::CorrelationBank{D, banks[3].data(), banks[4].data(), banks[5].data()};
    state.levelBank = vannorel::LevelBank{D, banks[6].data(), banks[7].data()};
    return state;
}
