// What the processor running the program reports, for the files whose code
// is compiled for an instruction set of their own (avx2_code_begin.h,
// avx512_code_begin.h): each check names the set that one switch turns on,
// and a file hands out its code only where its check holds. x86 only.
#pragma once

#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))

namespace vannorel {

inline bool processorHasAvx2() { return __builtin_cpu_supports("avx2"); }

inline bool processorHasAvx2AndPopcnt() {
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("popcnt");
}

inline bool processorHasAvx512f() { return __builtin_cpu_supports("avx512f"); }

// AVX-512 F, VL, DQ and BW, with POPCNT.
inline bool processorHasAvx512WithVlDqBw() {
    return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl") &&
           __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512bw") &&
           __builtin_cpu_supports("popcnt");
}

}  // namespace vannorel

#endif
