#include "cli/argument_reading.h"

#include <charconv>
#include <cstdint>
#include <cstring>
#include <limits>
#include <system_error>

namespace vannorel {

namespace {

// White space as the C library's "C" locale has it.
bool isSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Skips leading white space and one sign; true when the sign was '-'.
bool skipSpaceAndSign(const char*& p) {
    while (isSpace(*p)) ++p;
    const bool negative = *p == '-';
    if (*p == '+' || *p == '-') ++p;
    return negative;
}

bool isDigit(char c, bool hex) {
    if (c >= '0' && c <= '9') return true;
    return hex && ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'));
}

// Whether a number whose magnitude lies outside the single range (the digits
// and exponent at p, decimal or hexadecimal) is large rather than tiny: the
// position of its first nonzero digit plus its exponent, which is far from
// zero either way.
bool beyondLargest(const char* p, bool hex) {
    long order = 0;
    bool seenNonzero = false;
    bool afterPoint = false;
    for (;; ++p) {
        if (*p == '.' && !afterPoint) {
            afterPoint = true;
        } else if (isDigit(*p, hex)) {
            if (*p != '0') seenNonzero = true;
            if (!afterPoint && seenNonzero) ++order;
            if (afterPoint && !seenNonzero) --order;
        } else {
            break;
        }
    }
    if (hex) order *= 4;
    const char mark = hex ? 'p' : 'e';
    if (*p == mark || *p == mark - 32) {
        const char* q = p + 1;
        const bool negative = *q == '-';
        if (*q == '+' || *q == '-') ++q;
        long exponent = 0;
        for (; *q >= '0' && *q <= '9'; ++q) {
            if (exponent < 100000) exponent = exponent * 10 + (*q - '0');
        }
        order += negative ? -exponent : exponent;
    }
    return order > 0;
}

// The end of the number whose digits start at p: the digits with at most one
// point, then an exponent where its mark is followed by at most one sign and
// a digit ("2p+-7" is the number 2). Text without digits (inf, nan) is left
// whole to the conversion.
const char* endOfDigits(const char* p, const char* end, bool hex) {
    const char* q = p;
    bool digits = false;
    bool afterPoint = false;
    for (; q < end; ++q) {
        if (*q == '.' && !afterPoint) {
            afterPoint = true;
        } else if (isDigit(*q, hex)) {
            digits = true;
        } else {
            break;
        }
    }
    if (!digits) return end;
    const char mark = hex ? 'p' : 'e';
    if (q < end && (*q == mark || *q == mark - 32)) {
        const char* e = q + 1;
        if (e < end && (*e == '+' || *e == '-')) ++e;
        if (e < end && *e >= '0' && *e <= '9') {
            while (e < end && *e >= '0' && *e <= '9') ++e;
            return e;
        }
    }
    return q;
}

}  // namespace

bool readIntArgument(const char* text, std::int32_t& value) {
    const char* p = text;
    const bool negative = skipSpaceAndSign(p);
    std::uint64_t magnitude = 0;
    const auto read = std::from_chars(p, p + std::strlen(p), magnitude, 10);
    if (read.ec == std::errc::invalid_argument) return false;
    const std::uint64_t limit = negative ? std::uint64_t{1} << 31 : (std::uint64_t{1} << 31) - 1;
    if (read.ec != std::errc() || magnitude > limit) return false;
    value = negative ? static_cast<std::int32_t>(-static_cast<std::int64_t>(magnitude))
                     : static_cast<std::int32_t>(magnitude);
    return true;
}

bool readFloatArgument(const char* text, float& value) {
    const char* p = text;
    const bool negative = skipSpaceAndSign(p);
    const char* const end = p + std::strlen(p);
    // "0x" starts a hexadecimal number when a hexadecimal digit follows
    // (after a point, perhaps); otherwise the number is the 0 before the x.
    const bool hex = p[0] == '0' && (p[1] == 'x' || p[1] == 'X') &&
                     (isDigit(p[2], true) || (p[2] == '.' && isDigit(p[3], true)));
    if (hex) p += 2;
    if (*p == '+' || *p == '-') return false;  // one sign only
    float v = 0.0f;
    const auto read = std::from_chars(p, endOfDigits(p, end, hex), v,
                                      hex ? std::chars_format::hex : std::chars_format::general);
    if (read.ec == std::errc::invalid_argument) return false;
    if (read.ec == std::errc::result_out_of_range) {
        v = beyondLargest(p, hex) ? std::numeric_limits<float>::infinity() : 0.0f;
    }
    value = negative ? -v : v;
    return true;
}

}  // namespace vannorel
