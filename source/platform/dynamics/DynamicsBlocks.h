#pragma once
// The product chain's block types, listed once for a block factory.

#include "platform/blocks/BlockSystemFactory.h"

namespace Block
{

/** The dynamics block types (the product's transient shaper among them) and the meter and routing blocks. */
tBlockTypes dynamicsBlockTypes();

} // namespace Block
