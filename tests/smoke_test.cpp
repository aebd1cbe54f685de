/*
 * Checks reading integers from argument text that merely begins with a number.
 */
#include <gtest/gtest.h>

#include "cli/argument_reading.h"

using namespace vannorel;

TEST(ArgumentConversion, IgnoresTrailingText) {
    std::int32_t v = 0;
    ASSERT_TRUE(readIntArgument("44100Hz", v));
    EXPECT_EQ(v, 44100);
    ASSERT_TRUE(readIntArgument(" 2.5", v));
    EXPECT_EQ(v, 2);
    EXPECT_FALSE(readIntArgument("", v));
    // One above the int32_t maximum, 2147483647: refused, not wrapped.
    EXPECT_FALSE(readIntArgument("2147483648", v));
}
