// The program's own run sequence and frame loop held to one kernel set, so
// that a benchmark can set AVX2 beside AVX-512 on one machine (the program
// itself always takes the fastest set the processor runs; every set gives
// the same bits).
//
// Usage: vannorel_kernels --kernels portable|sse2|avx2|avx512|fastest
//                         fs maxild maxitds a a1 a2 fIn fOut
// Exit status 2, with one line on standard error, when the option is
// missing or names a set that this processor (or the build) lacks.
#include <cstdio>
#include <cstring>

#include "cli/program.h"
#include "vannorel/analysis/kernel_sets.h"

namespace {

using vannorel::LagKernels;

const LagKernels* chosen = nullptr;

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3 || std::strcmp(argv[1], "--kernels") != 0) {
        std::fputs("usage: vannorel_kernels --kernels portable|sse2|avx2|avx512|fastest "
                   "fs maxild maxitds a a1 a2 fIn fOut\n",
                   stderr);
        return 2;
    }
    chosen = vannorel::lagKernelsNamed(argv[2]);
    if (chosen == nullptr) {
        std::fprintf(stderr, "vannorel_kernels: no kernel set '%s' on this processor\n", argv[2]);
        return 2;
    }
    // argv[2] takes the place of the program's name.
    return vannorel::runVannorelWithKernels(*chosen, argc - 2, argv + 2);
}
