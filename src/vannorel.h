// The command line and the run sequence of vannorel.
#pragma once

#include <cstddef>
#include <cstdint>

#include "cue_analysis.h"

// Reads a decimal integer from the start of text (leading white space and a
// sign allowed, the rest ignored). False when no digits start the number or
// the value lies outside the 32-bit signed range.
bool readIntArgument(const char* text, std::int32_t& value);

// Reads a floating-point number from the start of text, rounded to single
// (the rest ignored). False when no number starts the text.
bool readFloatArgument(const char* text, float& value);

// Runs the whole program on argv[1..argc-1]; returns the exit status.
int runVannorel(int argc, const char* const* argv);

#if defined(VANNOREL_FAULT_HOOKS)
// Fault-test builds only (never the shipped program): when set, every
// request of the working storage goes to this function instead of malloc,
// so that a test can make any one of them fail.
extern void* (*storageAllocatorForTests)(std::size_t bytes);
#endif
