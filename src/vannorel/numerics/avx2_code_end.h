// Closes the switch of avx2_code_begin.h: the functions that follow are
// compiled for the program's own target again. No include guard, on
// purpose (see avx2_code_begin.h).
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif
#endif
