// The helpers of the per-frame path are small and called once or twice per
// frame; left to itself the compiler calls some of them, which costs more
// than their work.
#pragma once

#if defined(__GNUC__)
#define VANNOREL_FRAME_INLINE inline __attribute__((always_inline))
// The same for a lambda: [&](int i) VANNOREL_FRAME_INLINE_LAMBDA { ... }
#define VANNOREL_FRAME_INLINE_LAMBDA __attribute__((always_inline))
#else
#define VANNOREL_FRAME_INLINE inline
#define VANNOREL_FRAME_INLINE_LAMBDA
#endif
