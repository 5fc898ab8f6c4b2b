#pragma once
// The effect block types, listed once for a block factory.

#include "platform/blocks/BlockSystemFactory.h"

namespace Block
{

/** The effect block types (filters, modulation, delays, degraders, the pitch shifter). */
tBlockTypes effectBlockTypes();

} // namespace Block
