// Reading the numeric arguments: the same values on every target, whatever
// the platform's C library does. Expected singles worked out with exact
// rational arithmetic (Python's fractions and decimal modules); the decimal
// strings are the exact values of odd multiples of 2^-150, halfway between two
// subnormal singles, where rounding half to even decides.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>

#include "cli/argument_reading.h"
#include "vannorel/numerics/bit_casts.h"

using namespace vannorel;

namespace {

const std::string threeHalves =  // 3 * 2^-150
    "2.101947696487225606385594374934874196920392912814773657635602425834686624028790902229957282543182373046875";
const std::string fiveHalves =  // 5 * 2^-150
    "3.503246160812042677309323958224790328200654854691289429392670709724477706714651503716595470905303955078125";
const std::string sevenHalves =  // 7 * 2^-150
    "4.904544625136859748233053541514706459480916796567805201149738993614268789400512105203233659267425537109375";
const std::string oneHalf =  // 2^-150
    "7.00649232162408535461864791644958065640130970938257885878534141944895541342930300743319094181060791015625";

// A hair above or below an exact value written with an exponent.
std::string above(const std::string& digits, const char* exponent) { return digits + "1" + exponent; }
std::string below(const std::string& digits, const char* exponent) {
    return digits.substr(0, digits.size() - 2) + exponent;
}

}  // namespace

TEST(FloatArgument, HalfwaySubnormalsRoundToEven) {
    const struct {
        std::string text;
        std::uint32_t expected;
    } cases[] = {
        {threeHalves + "E-45", 0x2},         {above(threeHalves, "E-45"), 0x2},
        {below(threeHalves, "E-45"), 0x1},   {fiveHalves + "e-45", 0x2},
        {above(fiveHalves, "e-45"), 0x3},    {below(fiveHalves, "e-45"), 0x2},
        {sevenHalves + "e-45", 0x4},         {oneHalf + "e-46", 0x0},
        {above(oneHalf, "e-46"), 0x1},       {"-" + threeHalves + "e-45", 0x80000002},
        // 1 + 2^-24 and 1 + 3 * 2^-24: halfway between normal singles.
        {"1.000000059604644775390625", 0x3f800000},
        {"1.000000178813934326171875", 0x3f800002},
        // The largest single plus half its last unit overflows; just below, not.
        {"340282356779733661637539395458142568448", 0x7f800000},
        {"340282356779733661637539395458142568447", 0x7f7fffff},
    };
    for (const auto& c : cases) {
        float v = 1.0f;
        ASSERT_TRUE(readFloatArgument(c.text.c_str(), v)) << c.text;
        EXPECT_EQ(unsignedBitsOf(v), c.expected) << c.text;
    }
}

TEST(FloatArgument, PrefixesSignsSpecialValuesAndRange) {
    const struct {
        const char* text;
        std::uint32_t expected;
    } cases[] = {
        {"0x1.8p3", 0x41400000},        {"  -0X1P-149", 0x80000001},
        {"0x1.000001p0", 0x3f800000},   {"0x1.000003p0", 0x3f800002},
        {"0x.8p1", 0x3f800000},         {"0x1p", 0x3f800000},
        {"0x", 0x0},                    {"0xg", 0x0},
        {"0x.p1", 0x0},                 {"+0x1P+1dB", 0x40000000},
        {"inf", 0x7f800000},            {"-Infinity", 0xff800000},
        {"INFinity and more", 0x7f800000}, {"infinit", 0x7f800000},
        {"1e39", 0x7f800000},           {"-1e400", 0xff800000},
        {"0x1p128", 0x7f800000},        {"-1e-50", 0x80000000},
        {"1e-400", 0x0},                {"0x1p-151", 0x0},
        {"0.5dB", 0x3f000000},          {"\t\n\v\f\r 2.5e", 0x40200000},
        {"3.4028235e38", 0x7f7fffff},   {"-0", 0x80000000},
        {".25", 0x3e800000},            {"1e+1", 0x41200000},
        // An exponent mark with two signs ends the number before it.
        {"0x2p+-7", 0x40000000},        {"0x2p-+748364", 0x40000000},
        {"1e+-5", 0x3f800000},          {"0x1p-", 0x3f800000},
    };
    for (const auto& c : cases) {
        float v = 1.0f;
        ASSERT_TRUE(readFloatArgument(c.text, v)) << c.text;
        EXPECT_EQ(unsignedBitsOf(v), c.expected) << c.text;
    }
    // Many zeros before the digits, or after them, with no exponent.
    float v = 1.0f;
    ASSERT_TRUE(readFloatArgument(("0." + std::string(400, '0') + "1").c_str(), v));
    EXPECT_EQ(unsignedBitsOf(v), 0x0u);
    ASSERT_TRUE(readFloatArgument(("1" + std::string(400, '0')).c_str(), v));
    EXPECT_EQ(unsignedBitsOf(v), 0x7f800000u);

    for (const char* text : {"nan", "NaN", "nan(123)", "nAn(", "-nan"}) {
        ASSERT_TRUE(readFloatArgument(text, v)) << text;
        EXPECT_TRUE(std::isnan(v)) << text;
        EXPECT_EQ(std::signbit(v), text[0] == '-') << text;
    }
    for (const char* text : {"", " ", "+", "-", "+-1", "-+1", "- 1", ".", "e5", "x1", "in", "na", "--0x1p0"}) {
        EXPECT_FALSE(readFloatArgument(text, v)) << "[" << text << "]";
    }
}

TEST(IntArgument, SignsSpaceAndRange) {
    const struct {
        const char* text;
        bool valid;
        std::int32_t expected;
    } cases[] = {
        {" +42x", true, 42},          {"-2147483648", true, INT32_MIN},
        {"2147483647", true, INT32_MAX}, {"\t-0", true, 0},
        {"0x10", true, 0},            {"007", true, 7},
        {"2147483648", false, 0},     {"-2147483649", false, 0},
        {"99999999999999999999", false, 0}, {"+-1", false, 0},
        {"- 1", false, 0},            {"x1", false, 0},
    };
    for (const auto& c : cases) {
        std::int32_t v = 12345;
        EXPECT_EQ(readIntArgument(c.text, v), c.valid) << c.text;
        if (c.valid) {
            EXPECT_EQ(v, c.expected) << c.text;
        }
    }
}
