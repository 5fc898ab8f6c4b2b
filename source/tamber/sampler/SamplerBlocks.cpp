// The sampler block types: each family adds its registration here.

#include "tamber/sampler/SamplerBlocks.h"

#include "platform/blocks/BlockSystemFactory.h"
#include "tamber/sampler/BasicSamplerBlock.h"
#include "tamber/sampler/GranularSamplerBlock.h"
#include "tamber/sampler/LooperBlock.h"
#include "tamber/sampler/SimpleSynthBlock.h"

namespace Block
{

void registerSamplerBlocks(cBlockFactory& factory)
{
    // Samples handed over by the window: the multi-slot sampler and the looper.
    factory.registerType("cBasicSampler", &createBasicSamplerBlock);
    factory.registerType("cLooper", &createLooperBlock);
    // MIDI-played tones and grains: the simple synth and the granular sampler.
    factory.registerType("cSimpleSynth", &createSimpleSynthBlock);
    factory.registerType("cGranularSampler", &createGranularSamplerBlock);
}

} // namespace Block
