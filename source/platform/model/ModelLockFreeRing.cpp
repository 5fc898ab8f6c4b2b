/*
 * Checks and computes ring capacities and instantiates the 64-bit word ring once for its users.
 */
#include "platform/model/ModelLockFreeRing.h"

#include <stdexcept>
#include <string>

#include "utilities/Exceptions.h"

namespace Model
{

void checkLockFreeRingCapacity(int capacity)
{
    if (capacity < 1 || (capacity & (capacity - 1)) != 0)
        TRACED_THROW(std::invalid_argument("cLockFreeRing capacity must be a power of two: " +
                                           std::to_string(capacity)));
}

int lockFreeRingPowerOfTwoAbove(int n)
{
    if (n < 0)
        n = 0;
    if (n >= (1 << 30))
        TRACED_THROW(std::length_error("cLockFreeRing capacity too large: " + std::to_string(n)));
    // Strictly greater: 8 gives 16 and 0 gives 1. The limit above keeps p within 2^30.
    int p = 1;
    while (p <= n)
        p <<= 1;
    return p;
}

template class cLockFreeRingOf<uint64_t>;

} // namespace Model
