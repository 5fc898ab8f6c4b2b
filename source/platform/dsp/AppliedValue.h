#pragma once
// A value a block derived from several inputs (a rate and the host tempo, a
// shape and a stereo flag) and applied, kept so the work it drives runs only
// when it really changes. A value read straight from one store key uses the
// float wrap's changed() instead.

#include <limits>

struct cAppliedValue
{
    /** The value last applied; NaN before the first and after forget(). */
    float value = std::numeric_limits<float>::quiet_NaN();

    /** True, remembering v, when v differs from the value last applied (always after forget(), and for NaN). */
    bool changed(float v) noexcept
    {
        if (v == value)
            return false;
        value = v;
        return true;
    }
    /** Makes the next changed() true. */
    void forget() noexcept { value = std::numeric_limits<float>::quiet_NaN(); }
};
