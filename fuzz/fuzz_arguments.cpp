// Fuzz target: any byte string as each numeric argument. Conversion either
// yields a value (an integer checked against a plain digit-by-digit reading,
// a real one against glibc's strtof, which rounds correctly on Linux; NaNs
// by class and sign) or the run stops with "Invalid value for NAME: ARG";
// never a crash or UB.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cli/argument_reading.h"
#include "collected_run.h"

using namespace vannorel;

namespace {

bool isCSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// "%d" as decided for this program: white space, a sign, at least one
// digit, and a value within the 32-bit signed range.
bool expectedInt(const std::string& text, std::int64_t& value) {
    std::size_t i = 0;
    while (i < text.size() && isCSpace(text[i])) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    if (i >= text.size() || text[i] < '0' || text[i] > '9') return false;
    std::int64_t magnitude = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        magnitude = magnitude * 10 + (text[i] - '0');
        if (magnitude > (std::int64_t{1} << 31)) return false;
    }
    value = negative ? -magnitude : magnitude;
    return value >= INT32_MIN && value <= INT32_MAX;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // A command-line argument ends at its first NUL byte.
    const std::string text(reinterpret_cast<const char*>(data), strnlen(reinterpret_cast<const char*>(data), size));

    std::int32_t intValue = 0;
    std::int64_t expected = 0;
    const bool intRead = readIntArgument(text.c_str(), intValue);
    if (intRead != expectedInt(text, expected) || (intRead && intValue != expected)) std::abort();

    float floatValue = 0.0f;
    const bool floatRead = readFloatArgument(text.c_str(), floatValue);
    char* end = nullptr;
    const float libraryValue = std::strtof(text.c_str(), &end);
    if (floatRead != (end != text.c_str())) std::abort();
    if (floatRead) {
        const bool bothNan = std::isnan(floatValue) && std::isnan(libraryValue);
        std::uint32_t a = 0, b = 0;
        std::memcpy(&a, &floatValue, sizeof a);
        std::memcpy(&b, &libraryValue, sizeof b);
        if (bothNan ? (a >> 31) != (b >> 31) : a != b) std::abort();
    }

    static const char* const names[6] = {"fs", "maxild", "maxitds", "a", "a1", "a2"};
    static const bool isInt[6] = {true, false, true, false, false, false};
    for (int position = 0; position < 6; ++position) {
        const char* argv[9] = {"vannorel", "44100", "20", "5", "0.5", "0.5", "0.5",
                               "/nonexistent/vannorel-fuzz-input", "/nonexistent/vannorel-fuzz-output"};
        argv[position + 1] = text.c_str();
        const CollectedRun outcome = runCollected(argv);
        const bool read = isInt[position] ? intRead : floatRead;
        const std::string expectedOutput =
            read ? "Could not open input file!\n"
                 : std::string("Invalid value for ") + names[position] + ": " + text + "\n";
        if (outcome.status != 1 || outcome.output != expectedOutput) std::abort();
    }
    return 0;
}
