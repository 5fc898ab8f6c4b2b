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

TEST(SaturatingCastTest, SaturatedInt32HoldsSixtyFourBitValuesAtTheInt32Limits)
{
    const struct
    {
        int64_t in;
        int32_t out;
    } cases[] = {
        {0, 0},
        {-1, -1},
        {INT32_MAX, INT32_MAX},
        {int64_t{INT32_MAX} + 1, INT32_MAX},
        {INT32_MIN, INT32_MIN},
        {int64_t{INT32_MIN} - 1, INT32_MIN},
        {int64_t{1} << 40, INT32_MAX},
        {-(int64_t{1} << 40), INT32_MIN},
        {INT64_MAX, INT32_MAX},
        {INT64_MIN, INT32_MIN},
    };
    for (const auto& c : cases)
        EXPECT_EQ(saturatedInt32(c.in), c.out) << c.in;
}

TEST(SaturatingCastTest, ClampedInt32HoldsValuesInsideTheGivenBounds)
{
    const struct
    {
        int64_t in;
        int32_t low;
        int32_t high;
        int32_t out;
    } cases[] = {
        {5, 0, INT32_MAX, 5},
        {-5, 0, INT32_MAX, 0},
        {int64_t{1} << 40, 0, INT32_MAX, INT32_MAX},
        {INT64_MIN, 0, INT32_MAX, 0},
        {999999, -1000000, 1000000, 999999},
        {1000001, -1000000, 1000000, 1000000},
        {-1000001, -1000000, 1000000, -1000000},
        {INT64_MAX, -1000000, 1000000, 1000000},
        {7, 3, 3, 3},
    };
    for (const auto& c : cases)
        EXPECT_EQ(clampedInt32(c.in, c.low, c.high), c.out) << c.in << " in " << c.low << " .. " << c.high;
}
