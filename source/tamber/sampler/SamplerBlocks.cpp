// The sampler block types: each family adds its registration here.

#include "tamber/sampler/SamplerBlocks.h"

#include "platform/blocks/BlockSystemFactory.h"

namespace Block
{

void registerSamplerBlocks(cBlockFactory& factory)
{
    (void)factory;
}

} // namespace Block
