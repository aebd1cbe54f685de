// The command line and the run sequence of vannorel.
#pragma once

#include <cstddef>
#include <cstdint>

#include "cue_analysis.h"

// Reads a decimal integer from the start of text (leading white space and a
// sign allowed, the rest ignored). False when no digits start the number or
// the value lies outside the 32-bit signed range.
bool readIntArgument(const char* text, std::int32_t& value);

// Reads a floating-point number from the start of text (leading white space
// and a sign allowed, the rest ignored), correctly rounded to single with
// ties to even, subnormals included: decimal or hexadecimal ("0x1.8p3")
// digits with an optional exponent, or inf, infinity, nan and nan(...) in
// any case. Beyond the largest single it gives infinity, below half the
// smallest subnormal zero. False when no number starts the text. The same on
// every platform: the C library's own reading is not used.
bool readFloatArgument(const char* text, float& value);

// Runs the whole program on argv[1..argc-1]; returns the exit status.
int runVannorel(int argc, const char* const* argv);

// The frame loop of a run: all M frames of the signal into the series.
using CueFrameRunner = void (*)(const CueParams& params, const StereoSignal& signal,
                                CueFrameState& state, CueSeries& series);
// The same run sequence with another frame loop in place of runCueFrames
// (benchmark drivers that hold the run to one kernel set).
int runVannorelWith(CueFrameRunner runFrames, int argc, const char* const* argv);

#if defined(VANNOREL_FAULT_HOOKS)
// Fault-test builds only (never the shipped program): when set, every
// request of the working storage goes to this function instead of malloc,
// so that a test can make any one of them fail.
extern void* (*storageAllocatorForTests)(std::size_t bytes);
#endif
