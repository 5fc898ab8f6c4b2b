#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

/** A float truncated toward zero into int32, as store values holding counts, stamps and indices are
    read: a value beyond the int32 range holds at the nearer limit and a NaN gives 0, where a plain
    conversion would be undefined. */
inline int32_t truncatedInt32(float value) noexcept
{
    if (std::isnan(value))
        return 0;
    if (value >= 2147483520.0f) // the largest float below 2^31
        return INT32_MAX;
    if (value <= -2147483648.0f)
        return INT32_MIN;
    return static_cast<int32_t>(value);
}

/** The same for a double (a product of a store value and a rate, say). */
inline int32_t truncatedInt32(double value) noexcept
{
    if (std::isnan(value))
        return 0;
    if (value >= 2147483647.0)
        return INT32_MAX;
    if (value <= -2147483648.0)
        return INT32_MIN;
    return static_cast<int32_t>(value);
}

/** A double as a float: one beyond the float range becomes an infinity of its sign, NaN stays NaN (a script's
    number read into a float setting). */
inline float saturatedFloat(double value) noexcept
{
    if (value > std::numeric_limits<float>::max())
        return std::numeric_limits<float>::infinity();
    if (value < -std::numeric_limits<float>::max())
        return -std::numeric_limits<float>::infinity();
    return static_cast<float>(value);
}

/** A 64-bit integer held inside the int32 range: a value beyond it gives the nearer limit. */
constexpr int32_t saturatedInt32(int64_t value) noexcept
{
    return static_cast<int32_t>(std::clamp<int64_t>(value, INT32_MIN, INT32_MAX));
}

/** A 64-bit integer held inside low … high (low ≤ high), as counts and settings read from text are bounded. */
constexpr int32_t clampedInt32(int64_t value, int32_t low, int32_t high) noexcept
{
    return static_cast<int32_t>(std::clamp<int64_t>(value, low, high));
}
