#pragma once
// The effect block types that need the framework's services (sample sets,
// the sample player), listed once for a block factory.

#include "platform/blocks/BlockSystemFactory.h"

namespace Block
{

/** The effect block types that play the services' sample sets (the noise blocks). */
tBlockTypes tamberEffectBlockTypes();

} // namespace Block
