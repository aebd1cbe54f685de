// Prints the program's logarithm of each double read from standard input
// (bit patterns in hex, one a line), for tests/reference/log10_agreement.py:
//   log10_probe all    roundedLog10, decibelsOfRatio, (float)(10 * roundedLog10)
//   log10_probe exact  roundedLog10 decided by the exact arithmetic alone
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "vannorel/numerics/bit_casts.h"
#include "vannorel/numerics/rounded_log10.h"

using namespace vannorel;

int main(int argc, char** argv) {
    const bool exact = argc > 1 && std::strcmp(argv[1], "exact") == 0;
    char line[64];
    while (std::fgets(line, sizeof line, stdin)) {
        const std::uint64_t b = std::strtoull(line, nullptr, 16);
        const double x = doubleOf(b);
        const double y = exact ? log10_detail::log10ByExactDecision(x) : roundedLog10(x);
        const std::uint64_t yb = unsignedBitsOf(y);
        if (exact) {
            std::printf("%016" PRIx64 "\n", yb);
            continue;
        }
        const float v = decibelsOfRatio(x);
        const float w = static_cast<float>(10.0 * y);
        std::printf("%016" PRIx64 " %08" PRIx32 " %08" PRIx32 "\n", yb, unsignedBitsOf(v),
                    unsignedBitsOf(w));
    }
    return 0;
}
