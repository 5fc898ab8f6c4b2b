#include "utilities/SaturatingCast.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

TEST(SaturatingCastTest, TruncatesTowardZeroAndHoldsAtTheInt32Limits)
{
    const float inf = std::numeric_limits<float>::infinity();
    const struct
    {
        float in;
        int32_t out;
    } cases[] = {
        {0.0f, 0},
        {-0.0f, 0},
        {1.9f, 1},
        {-1.9f, -1},
        {16777216.0f, 16777216},
        {2147483520.0f, INT32_MAX}, // the largest float below 2^31 already holds at the limit
        {2147483648.0f, INT32_MAX},
        {3e9f, INT32_MAX},
        {inf, INT32_MAX},
        {-2147483520.0f, -2147483520},
        {-2147483648.0f, INT32_MIN},
        {-3e9f, INT32_MIN},
        {-inf, INT32_MIN},
        {std::numeric_limits<float>::quiet_NaN(), 0},
        {-std::numeric_limits<float>::quiet_NaN(), 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(truncatedInt32(c.in), c.out) << c.in;
}
