#pragma once
// The global cross-modulation value ("XMod") pushes a control of an effect:
// its push setting (0.5 leaves it alone) scales how far XMod moves the value
// toward 1 (push above 0.5) or toward 0 (push below). An XMod that is no
// finite number counts as 0, its default: it is read straight from the store.

#include <cmath>

namespace Block
{

/** v (0 … 1) pushed by xmod with the push setting push. */
inline float crossModPushed(float v, float push, float xmod) noexcept
{
    if (xmod == 0.0f || push == 0.5f || !std::isfinite(xmod))
        return v;
    const float t = (push - 0.5f) * 2.0f * xmod;
    return t > 0.0f ? v + (1.0f - v) * t : v * (t + 1.0f);
}

} // namespace Block
