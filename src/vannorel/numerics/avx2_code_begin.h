// Compiles the functions that follow, up to avx2_code_end.h, for AVX2; with
// POPCNT too where the file defines VANNOREL_POPCNT first. Such a file hands
// out that code only where processorHasAvx2 (or processorHasAvx2AndPopcnt)
// holds, so the same program still runs on every x86 processor.
//
// Every header with code for the rest of the program comes before the switch:
// its inline functions, compiled here for AVX2, could otherwise be the copy
// that the linker keeps for every caller. The processor checks are such code,
// and so come in here before it.
//
// No include guard, on purpose: this is not a set of declarations but the
// opening half of a switch, which has to take effect wherever it is written.
// Elsewhere than x86 it is empty.
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))

#include "vannorel/numerics/processor_features.h"

#if defined(__clang__)
#if defined(VANNOREL_POPCNT)
#pragma clang attribute push(__attribute__((target("avx2,popcnt"))), apply_to = function)
#else
#pragma clang attribute push(__attribute__((target("avx2"))), apply_to = function)
#endif
#else
#pragma GCC push_options
#if defined(VANNOREL_POPCNT)
#pragma GCC target("avx2,popcnt")
#else
#pragma GCC target("avx2")
#endif
#endif

#endif
