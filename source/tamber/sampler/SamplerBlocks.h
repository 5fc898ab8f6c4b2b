#pragma once
// The sampler block types, listed once for a block factory.

#include "platform/blocks/BlockSystemFactory.h"

namespace Block
{

/** The sampler block types (players, samplers, recorders). */
tBlockTypes samplerBlockTypes();

} // namespace Block
