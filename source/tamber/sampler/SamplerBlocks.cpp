// The sampler block types: each family adds its registration here.

#include "tamber/sampler/SamplerBlocks.h"

#include "platform/blocks/BlockSystemFactory.h"
#include "tamber/sampler/AudioPlayerBlock.h"

namespace Block
{

void registerSamplerBlocks(cBlockFactory& factory)
{
    // Playing one named sample on demand.
    factory.registerType("cAudioPlayer", createAudioPlayerBlock);
}

} // namespace Block
