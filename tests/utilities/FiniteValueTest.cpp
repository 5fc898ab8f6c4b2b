#include "utilities/FiniteValue.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace
{
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();
} // namespace

TEST(FiniteValueTest, FiniteOrReplacesOnlyNaNAndInfinities)
{
    EXPECT_EQ(0.25f, finiteOr(0.25f, 7.0f));
    EXPECT_EQ(-3e38f, finiteOr(-3e38f, 7.0f));
    EXPECT_TRUE(std::signbit(finiteOr(-0.0f, 7.0f)));
    for (const float bad : {kNaN, -kNaN, kInf, -kInf})
        EXPECT_EQ(7.0f, finiteOr(bad, 7.0f)) << bad;
}

// A run of values as a store float wrap reads them: every value that is no finite number reads as the last
// finite one before it, at first the start value (0 for a start that is none).
TEST(FiniteValueTest, LastFiniteHoldsTheLastFiniteValueGiven)
{
    const struct
    {
        float given;
        float read;
    } run[] = {{kNaN, 0.5f}, {1.0f, 1.0f}, {kNaN, 1.0f}, {kInf, 1.0f}, {-kInf, 1.0f},
               {-2.0f, -2.0f}, {3e38f, 3e38f}, {-kNaN, 3e38f}, {0.0f, 0.0f}};
    cLastFinite value(0.5f);
    EXPECT_EQ(0.5f, value.get());
    for (const auto& r : run)
        EXPECT_EQ(r.read, value.take(r.given)) << r.given;

    for (const float start : {kNaN, kInf, -kInf})
    {
        cLastFinite fresh(start);
        EXPECT_EQ(0.0f, fresh.get()) << start;
        EXPECT_EQ(0.0f, fresh.take(kNaN)) << start;
    }
    value.reset(kNaN);
    EXPECT_EQ(0.0f, value.get());
    value.reset(-4.0f);
    EXPECT_EQ(-4.0f, value.take(kInf));
}
