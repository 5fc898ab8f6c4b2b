/*
 * Pins down, value by value, the conversions from floating-point and 64-bit numbers to integers
 * that hold at a limit where a plain cast would be undefined or cut bits. Fractions are cut toward
 * zero and NaN gives 0, except in the variants that take bounds or a fallback. Many inputs sit at
 * or next to a power of two, where the spacing of floats decides the result.
 */
#include "utilities/SaturatingCast.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

TEST(SaturatingCastTest, TruncatesTowardZeroAndHoldsAtTheInt32Limits)
{
    const float inf = std::numeric_limits<float>::infinity();
    // Between 2^30 and 2^31 floats are 128 apart, so 2147483520 = 2^31 - 128 is the last one below
    // the limit and INT32_MAX itself is not a float. -2^31 is one, so the negative side needs no
    // early hold.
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
    // Keeping only the low 32 bits would turn 2^40 into 0 and INT64_MAX into -1; both must give
    // the limit on their own side.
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
    // The comparison has to be made in 64 bits: 2^40 narrowed first would be 0 and pass as inside
    // 0 .. INT32_MAX. Equal bounds are allowed and leave one possible result, as 7 in 3 .. 3
    // shows.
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

TEST(SaturatingCastTest, DoublesTruncateTowardZeroAndHoldAtTheLimitsOfTheirType)
{
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // A double holds every int32 exactly, with fractions between them, so values right up to the
    // limit are truncated normally: 2147483646.9 gives 2147483646.
    const struct
    {
        double in;
        int32_t out;
    } cases[] = {
        {2.9, 2},
        {-0.5, 0},
        {-2.9, -2},
        {2147483646.9, 2147483646},
        {2147483647.0, INT32_MAX},
        {2147483520.0, 2147483520}, // a double keeps what a float cannot
        {2147483648.5, INT32_MAX},
        {-2147483648.5, INT32_MIN},
        {-2147483647.5, -2147483647},
        {1e30, INT32_MAX},
        {-1e30, INT32_MIN},
        {inf, INT32_MAX},
        {-inf, INT32_MIN},
        {nan, 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(truncatedInt32(c.in), c.out) << c.in;

    // Other integer types hold at their own limits.
    EXPECT_EQ(truncatedTo<uint32_t>(-3.5), 0u);
    // One below the maximum after truncation, which shows that a value near the limit is not
    // pulled onto it.
    EXPECT_EQ(truncatedTo<uint32_t>(4294967294.9), 4294967294u);
    EXPECT_EQ(truncatedTo<uint32_t>(4294967296.0), UINT32_MAX);
    EXPECT_EQ(truncatedTo<uint64_t>(18446744073709551616.0), UINT64_MAX); // 2^64: the type's max as a double
    // INT64_MAX has no exact double and rounds up to 2^63, so a value equal to the converted limit
    // is already out of range and must not reach the cast.
    EXPECT_EQ(truncatedTo<int64_t>(9223372036854775808.0), INT64_MAX);
    EXPECT_EQ(truncatedTo<int64_t>(-9223372036854775808.0), INT64_MIN);
    // This is -(2^52 + 1), still an exact double, so it has to come back unchanged.
    EXPECT_EQ(truncatedTo<int64_t>(-4503599627370497.0), -4503599627370497);
    EXPECT_EQ(truncatedTo<uint8_t>(255.9), 255);
    EXPECT_EQ(truncatedTo<int16_t>(-40000.0), INT16_MIN);
    EXPECT_EQ(truncatedTo<uint64_t>(nan), 0u);
}

TEST(SaturatingCastTest, TheExactFormKeepsEveryFloatInsideTheRange)
{
    const float inf = std::numeric_limits<float>::infinity();
    const struct
    {
        float in;
        // Result of truncatedInt32, which holds one float early: 2147483520 becomes 2147483647,
        // 127 too high.
        int32_t plain;
        // Result of truncatedInt32Exact, which keeps that last float as it is.
        int32_t exact;
    } cases[] = {
        {2147483520.0f, INT32_MAX, 2147483520}, // the one value where the two forms part
        {2147483648.0f, INT32_MAX, INT32_MAX},
        {-2147483520.0f, -2147483520, -2147483520},
        {-2147483648.0f, INT32_MIN, INT32_MIN},
        {1.5f, 1, 1},
        {-1.5f, -1, -1},
        {inf, INT32_MAX, INT32_MAX},
        {-inf, INT32_MIN, INT32_MIN},
        {std::numeric_limits<float>::quiet_NaN(), 0, 0},
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ(truncatedInt32(c.in), c.plain) << c.in;
        EXPECT_EQ(truncatedInt32Exact(c.in), c.exact) << c.in;
    }
}

TEST(SaturatingCastTest, WithinHoldsTheBoundsAndGivesNaNTheValueNearestZero)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // NaN gives 0 where the bounds include it, otherwise the bound closer to zero: 5 for 5 .. 9
    // and -5 for -9 .. -5. So the result stays within the bounds for NaN too.
    const struct
    {
        float in;
        int32_t low;
        int32_t high;
        int32_t out;
    } cases[] = {
        {12.7f, 0, 255, 12},
        {-0.9f, 0, 255, 0},
        {-5.0f, 0, 255, 0},
        {300.0f, 0, 255, 255},
        {1e30f, -100, 100, 100},
        {-1e30f, -100, 100, -100},
        {-99.5f, -100, 100, -99},
        {nan, 0, 255, 0},
        {nan, -100, 100, 0},
        {nan, 5, 9, 5},
        {nan, -9, -5, -5},
        // A bound no float holds: 2^31 - 64 rounds up to 2^31 as a float, and nothing between them is a float.
        {2147483520.0f, 0, 2147483584, 2147483520},
        {2147483648.0f, 0, 2147483584, 2147483584},
        {std::numeric_limits<float>::infinity(), 0, 2147483584, 2147483584},
    };
    for (const auto& c : cases)
        EXPECT_EQ(truncatedInt32Within(c.in, c.low, c.high), c.out) << c.in << " in " << c.low << " .. " << c.high;
}

TEST(SaturatingCastTest, OrGivesTheFallbackForValuesOutsideItsBound)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // A value converts only strictly between -bound and bound. Just below 1e9 floats are 64 apart,
    // so 999999936 is the last one inside, while 1e9 itself gives the fallback.
    const struct
    {
        float in;
        float bound;
        int32_t out;
    } cases[] = {
        {3.9f, 2147483648.0f, 3},
        {-3.9f, 2147483648.0f, -3},
        {2147483520.0f, 2147483648.0f, 2147483520},
        {2147483648.0f, 2147483648.0f, -7},
        {-2147483520.0f, 2147483648.0f, -2147483520},
        {-2147483648.0f, 2147483648.0f, -7}, // representable, but at the bound: outside
        {inf, 2147483648.0f, -7},
        {nan, 2147483648.0f, -7},
        {999999936.0f, 1e9f, 999999936},
        {1e9f, 1e9f, -7},
        {-1073741760.0f, 1073741824.0f, -1073741760},
        {1073741824.0f, 1073741824.0f, -7},
    };
    // The fallback -7 is not the truncation of any input here, so it shows clearly which path was
    // taken.
    for (const auto& c : cases)
        EXPECT_EQ(truncatedInt32Or(c.in, -7, c.bound), c.out) << c.in << " bound " << c.bound;
    EXPECT_EQ(truncatedInt32Or(5.5f, -7), 5) << "the bound is the int32 range unless given";

    // A double: every value whose truncation is an int32 converts, also just below -2^31.
    EXPECT_EQ(truncatedInt32Or(-2147483648.9, 0), INT32_MIN);
    // For doubles the accepted range is open from -2^31 - 1 to 2^31: -2147483648.9 is cut to
    // INT32_MIN, while -2147483649.0 is the first value out.
    EXPECT_EQ(truncatedInt32Or(-2147483649.0, 0), 0);
    EXPECT_EQ(truncatedInt32Or(2147483647.9, 0), INT32_MAX);
    EXPECT_EQ(truncatedInt32Or(2147483648.0, 0), 0);
    // NaN takes the fallback, not 0 as in truncatedInt32.
    EXPECT_EQ(truncatedInt32Or(std::numeric_limits<double>::quiet_NaN(), 3), 3);
}
