// Compiles the functions that follow, up to avx512_code_end.h, for AVX-512F,
// with GCC preferring whole 512-bit vectors where it vectorises a loop
// itself. A file that defines VANNOREL_AVX512_VL_DQ_BW first gets AVX-512 F,
// VL, DQ and BW with POPCNT instead, at GCC's own vector width. Such a file
// hands out that code only where processorHasAvx512f (or
// processorHasAvx512WithVlDqBw) holds, so the same program still runs on every
// x86-64 processor.
//
// Every header with code for the rest of the program comes before the switch:
// its inline functions, compiled here for AVX-512, could otherwise be the copy
// that the linker keeps for every caller. The processor checks are such code,
// and so come in here before it.
//
// No include guard, on purpose: this is not a set of declarations but the
// opening half of a switch, which has to take effect wherever it is written.
// Elsewhere than x86-64 it is empty.
#if defined(__GNUC__) && defined(__x86_64__)

#include "vannorel/numerics/processor_features.h"

#if defined(__clang__)
#if defined(VANNOREL_AVX512_VL_DQ_BW)
#pragma clang attribute push(                                                 \
    __attribute__((target("avx2,popcnt,avx512f,avx512vl,avx512dq,avx512bw"))), \
    apply_to = function)
#else
#pragma clang attribute push(__attribute__((target("avx512f"))), apply_to = function)
#endif
#else
#pragma GCC push_options
#if defined(VANNOREL_AVX512_VL_DQ_BW)
#pragma GCC target("avx2,popcnt,avx512f,avx512vl,avx512dq,avx512bw")
// GCC's AVX-512 intrinsics fill the lanes they leave alone from a register
// that they initialise from itself, which its own warning then reports.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#else
#pragma GCC target("avx512f,prefer-vector-width=512")
#endif
#endif

#endif
