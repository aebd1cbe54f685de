// Closes the switch of avx512_code_begin.h: the functions that follow are
// compiled for the program's own target again. No include guard, on
// purpose (see avx512_code_begin.h).
#if defined(__GNUC__) && defined(__x86_64__)
#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif
#endif
