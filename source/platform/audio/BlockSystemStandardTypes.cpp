// The one list of block-type registrations: every subsystem that brings
// block types registers them here with one call, so a factory made anywhere
// holds the same table.

#include "platform/audio/BlockSystemContainer.h"
#include "platform/audio/BlockSystemFactory.h"
#include "platform/audio/DynamicsBlocks.h"
#include "platform/audio/TransientShaperFXBlock.h"

namespace Block
{

void registerStandardBlockTypes(cBlockFactory& factory)
{
    registerContainerBlocks(factory);
    registerTransientShaperBlocks(factory);
    registerDynamicsBlocks(factory);
}

} // namespace Block
