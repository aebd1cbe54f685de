// A float's or a double's bits as an integer of the same width, and back.
// Copied with std::memcpy, the one well-defined way in C++17; compilers
// make each a plain register move, or nothing inside a loop of vectors.
//
// The signed forms serve masks and selections (a positive value's bits are
// a positive integer, an all-ones mask is -1); the unsigned forms serve bit
// fields, patterns written in hexadecimal, hashes and byte order.
//
// In an unnamed namespace: a file compiled for another instruction set
// (after a target pragma) keeps its own copy, which the linker never
// exchanges for another file's.
#pragma once

#include <cstdint>
#include <cstring>
#include <type_traits>

namespace vannorel {
namespace {

template <class To, class From>
inline To bitCast(const From& from) {
    static_assert(sizeof(To) == sizeof(From), "a bit cast keeps the width");
    static_assert(std::is_trivially_copyable<To>::value && std::is_trivially_copyable<From>::value,
                  "a bit cast copies plain values");
    To to;
    std::memcpy(&to, &from, sizeof to);
    return to;
}

inline std::int32_t bitsOf(float x) { return bitCast<std::int32_t>(x); }
inline std::int64_t bitsOf(double x) { return bitCast<std::int64_t>(x); }
inline std::uint32_t unsignedBitsOf(float x) { return bitCast<std::uint32_t>(x); }
inline std::uint64_t unsignedBitsOf(double x) { return bitCast<std::uint64_t>(x); }

// The bits of the float at p, read from memory as an integer: a loop over
// an array of floats whose bits it tests stays in integer vectors.
inline std::int32_t bitsAt(const float* p) {
    std::int32_t bits;
    std::memcpy(&bits, p, sizeof bits);
    return bits;
}
inline std::uint32_t unsignedBitsAt(const float* p) {
    std::uint32_t bits;
    std::memcpy(&bits, p, sizeof bits);
    return bits;
}

inline float floatOf(std::int32_t bits) { return bitCast<float>(bits); }
inline float floatOf(std::uint32_t bits) { return bitCast<float>(bits); }
inline double doubleOf(std::int64_t bits) { return bitCast<double>(bits); }
inline double doubleOf(std::uint64_t bits) { return bitCast<double>(bits); }

}  // namespace
}  // namespace vannorel
