// The sampler block types: each family adds its registration here.

#include "tamber/sampler/SamplerBlocks.h"

#include "platform/blocks/BlockSystemFactory.h"
#include "tamber/sampler/AudioRecorderAndPlaybackBlock.h"
#include "tamber/sampler/AudioRecorderBlock.h"

namespace Block
{

void registerSamplerBlocks(cBlockFactory& factory)
{
    // Recorders: takes for the window, and a ring that plays back.
    factory.registerType("cAudioRecorder", createAudioRecorderBlock);
    factory.registerType("cAudioRecorderAndPlayback", createAudioRecorderAndPlaybackBlock);
}

} // namespace Block
