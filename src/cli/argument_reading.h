// Reading the numbers of the command line, the same on every platform.
#pragma once

#include <cstdint>

namespace vannorel {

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

}  // namespace vannorel
