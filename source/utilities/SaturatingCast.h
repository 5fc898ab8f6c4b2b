#pragma once
// Conversions to integers that are defined for every input: a truncation toward zero whose result
// would not fit holds at the nearer limit (or gives a stated fallback), and a NaN gives 0 unless
// said otherwise. A plain conversion of such a value is undefined behaviour. Store values, script
// numbers and products of them can be anything, so every conversion of one goes through here.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

/** A float truncated toward zero into int32, as store values holding counts, stamps and indices are
    read: a value beyond the int32 range holds at the nearer limit (so does the largest float below
    2^31) and a NaN gives 0. */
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

/** A float truncated toward zero into int32 where every value inside the range converts as itself
    (also the largest float below 2^31), beyond it the nearer limit, a NaN 0: for integers whose low
    bits are used (draw-list colours and coordinates, pixel factors). */
inline int32_t truncatedInt32Exact(float value) noexcept
{
    if (std::isnan(value))
        return 0;
    if (value >= 2147483648.0f)
        return INT32_MAX;
    if (value <= -2147483648.0f)
        return INT32_MIN;
    return static_cast<int32_t>(value);
}

/** A double truncated toward zero into the integer type T: a value beyond T's range holds at the
    nearer limit, a NaN gives 0. */
template <typename T>
inline T truncatedTo(double value) noexcept
{
    static_assert(std::numeric_limits<T>::is_integer);
    if (std::isnan(value))
        return 0;
    constexpr double lowest = static_cast<double>(std::numeric_limits<T>::lowest());
    // The largest value of a 64-bit type rounds up to the next power of two as a double, so "at or above" saturates.
    constexpr double highest = static_cast<double>(std::numeric_limits<T>::max());
    if (value <= lowest)
        return std::numeric_limits<T>::lowest();
    if (value >= highest)
        return std::numeric_limits<T>::max();
    return static_cast<T>(value);
}

/** The same for a double into int32 (a product of a store value and a rate, say). */
inline int32_t truncatedInt32(double value) noexcept
{
    return truncatedTo<int32_t>(value);
}

/** A float truncated toward zero into low … high (low ≤ high): at or beyond either end that end; a
    NaN gives the value of the range nearest 0. */
inline int32_t truncatedInt32Within(float value, int32_t low, int32_t high) noexcept
{
    if (std::isnan(value))
        return std::clamp(0, low, high);
    if (value <= static_cast<float>(low))
        return low;
    if (value >= static_cast<float>(high))
        return high;
    return static_cast<int32_t>(value);
}

/** A float truncated toward zero when its magnitude is below bound (at most 2^31), else fallback
    (also for a NaN): where a value out of range means "none" rather than "the most". */
inline int32_t truncatedInt32Or(float value, int32_t fallback, float bound = 2147483648.0f) noexcept
{
    if (!(value > -bound && value < bound))
        return fallback;
    return static_cast<int32_t>(value);
}

/** A double truncated toward zero when the result is an int32, else fallback (also for a NaN). */
inline int32_t truncatedInt32Or(double value, int32_t fallback) noexcept
{
    if (!(value > -2147483649.0 && value < 2147483648.0))
        return fallback;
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
