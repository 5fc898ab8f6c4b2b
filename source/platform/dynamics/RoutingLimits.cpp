/*
 * Parses in long long, where strtoll saturates on overflow, so a text of thirty nines still clamps
 * to high.
 */
#include "platform/dynamics/RoutingLimits.h"

#include <algorithm>
#include <cstdlib>

#include "utilities/SaturatingCast.h"

namespace Block
{

int32_t routingCount(const char* cell, int32_t low, int32_t high) noexcept
{
    char* end = nullptr;
    const long long value = std::strtoll(cell, &end, 10);
    return clampedInt32(end == cell ? 0 : value, low, high);
}

} // namespace Block
