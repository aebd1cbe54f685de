// Starting, feeding and finishing the frame loop; the frames themselves run
// in the kernel files (frame_loop.h).
#include "vannorel/analysis/frame_loop_state.h"

#include <cmath>
#include <cstdint>
#include <limits>

#include "vannorel/analysis/bank_updates.h"
#include "vannorel/analysis/entry_history.h"
#include "vannorel/analysis/level_stage.h"
#include "vannorel/numerics/bit_casts.h"

namespace vannorel {

namespace {

// On the bits, so that the compiler can test several samples per step: an
// exponent field of all ones (infinity or NaN) carries into the sign bit
// when one more unit of exponent is added to it, every other does not.
bool allFinite(const float* values, std::int64_t count) {
    constexpr std::uint32_t exponentField = 0x7f800000u;
    constexpr std::uint32_t exponentUnit = 0x00800000u;
    std::uint32_t carried = 0;
    for (std::int64_t i = 0; i < count; ++i) {
        carried |= (unsignedBitsAt(values + i) & exponentField) + exponentUnit;
    }
    return (carried & 0x80000000u) == 0;
}

}  // namespace

// On the bits: a magnitude's bits order as its value does, and every NaN's
// lie above those of infinity.
// Sixteen running maxima, so that the compiler keeps several vectors of
// them, each step waiting on its own.
double largestMagnitude(const float* values, std::int64_t n) {
    constexpr std::int32_t infinityBits = 0x7f800000;
    constexpr int ways = 16;
    std::int32_t largestOf[ways] = {};
    auto magnitudeBits = [values](std::int64_t i) { return bitsAt(values + i) & 0x7fffffff; };
    std::int64_t i = 0;
    for (; i + ways <= n; i += ways) {
        for (int m = 0; m < ways; ++m) {
            const std::int32_t bits = magnitudeBits(i + m);
            largestOf[m] = bits > largestOf[m] ? bits : largestOf[m];
        }
    }
    std::int32_t largest = 0;
    for (; i < n; ++i) {
        const std::int32_t bits = magnitudeBits(i);
        largest = bits > largest ? bits : largest;
    }
    for (const std::int32_t bits : largestOf) largest = bits > largest ? bits : largest;
    if (largest > infinityBits) return std::numeric_limits<double>::quiet_NaN();
    return static_cast<double>(floatOf(largest));
}

void startFrameLoop(FrameLoop& loop, const CueParams& params, CueFrameState& state) {
    startRunningBank(loop.ic, state.icBank, params.a);
    startRunningBank(loop.itd, state.itdBank, params.a2);
    loop.itdIsIc = sameBits(params.a, params.a2);
    startRunningLevel(loop.level, state.levelBank, params.a1,
                      levelSource(params.a1, loop.ic, loop.itdIsIc ? loop.ic : loop.itd));
    loop.D = state.icBank.D;
    loop.fs = params.fs;
    loop.maxild = params.maxild;
    loop.chosenLag = state.chosenLag;
    loop.itdLag = -1;
    loop.itdValue = 0.0f;
    loop.finiteSoFar = true;
    loop.frames = 0;
    loop.farSkippedFrames = 0;
    loop.steadyFrames = 0;
    loop.steadyFarFrames = 0;
    loop.steadyBankFrames = 0;
    loop.neighbours = PeakNeighbours{nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    loop.neighbourEnergy = nullptr;
}

void admitSamples(FrameLoop& loop, const float* left, const float* right, std::int64_t n) {
    if (!loop.finiteSoFar) return;
    if (!allFinite(left, n) || !allFinite(right, n)) {
        loop.finiteSoFar = false;
        stopLevelSharing(loop.level);
    }
}

void finishFrameLoop(FrameLoop& loop, CueFrameState& state) {
    // The level bank may read the IC bank, so it goes first.
    finishLevel(loop.level);
    finishRunningBank(loop.ic);
    if (loop.itdIsIc) {
        copyBank(state.icBank, state.itdBank);
    } else {
        finishRunningBank(loop.itd);
    }
    state.chosenLag = loop.chosenLag;
}

}  // namespace vannorel
