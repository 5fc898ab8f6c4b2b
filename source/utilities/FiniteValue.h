#pragma once
// The rule for floats that come from outside (store values, saved states,
// script numbers): a NaN or an infinity stands for a finite value the reader
// chooses, a fixed fallback or the last finite value it was given, so that
// nothing derived from it has to guard against one.

#include <cmath>
#include <cstdint>
#include <cstring>

/** x, or fallback when x is NaN or infinite: for store values a block reads without a float wrap. */
inline float finiteOr(float x, float fallback) noexcept
{
    return std::isfinite(x) ? x : fallback;
}

/** The flag bit of nonFiniteFlag. */
constexpr uint32_t kNonFiniteFlag = 0x80000000u;

/** kNonFiniteFlag set exactly when x is infinite or NaN (the other bits mean nothing). Or-ed together over a
    run of samples and tested once, it finds any infinity or NaN with integer operations only, so such a scan
    vectorises: with the sign masked off, adding the lowest exponent bit carries into bit 31 only from an
    exponent of all ones. */
inline uint32_t nonFiniteFlag(float x) noexcept
{
    uint32_t word;
    std::memcpy(&word, &x, sizeof word);
    return (word & 0x7fffffffu) + 0x00800000u;
}

/** The last finite value given: a NaN or infinite value reads as the one before it (at first the start
    value, or 0 when that is no finite number). The store's float wrappers give their blocks this. */
class cLastFinite
{
public:
    explicit cLastFinite(float start = 0.0f) noexcept : last(finiteOr(start, 0.0f)) {}

    /** Starts again from start (0 when that is no finite number). */
    void reset(float start) noexcept { last = finiteOr(start, 0.0f); }
    /** Takes value when it is finite; returns the last finite value. */
    float take(float value) noexcept
    {
        last = finiteOr(value, last);
        return last;
    }
    /** The last finite value. */
    float get() const noexcept { return last; }

private:
    float last;
};
