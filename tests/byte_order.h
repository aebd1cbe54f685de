// Byte order helpers for the tests that compare files across targets.
#pragma once

#include <cstdint>
#include <cstring>

#include "vannorel/numerics/bit_casts.h"

inline bool hostIsBigEndian() {
    const std::uint32_t one = 1;
    unsigned char first = 0;
    std::memcpy(&first, &one, 1);
    return first == 0;
}

inline std::uint32_t reversedBytes(std::uint32_t v) {
    return (v >> 24) | ((v >> 8) & 0x0000FF00u) | ((v << 8) & 0x00FF0000u) | (v << 24);
}
