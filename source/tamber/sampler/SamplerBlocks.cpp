// The sampler block types: each family adds its registration here.

#include "tamber/sampler/SamplerBlocks.h"

#include "platform/blocks/BlockSystemFactory.h"
#include "tamber/sampler/AudioPlayerBlock.h"
#include "tamber/sampler/AudioRecorderAndPlaybackBlock.h"
#include "tamber/sampler/AudioRecorderBlock.h"
#include "tamber/sampler/BasicSamplerBlock.h"
#include "tamber/sampler/GranularSamplerBlock.h"
#include "tamber/sampler/KTSamplerBlock.h"
#include "tamber/sampler/LooperBlock.h"
#include "tamber/sampler/SimpleSynthBlock.h"

namespace Block
{

void registerSamplerBlocks(cBlockFactory& factory)
{
    // Playing one named sample on demand.
    factory.registerType("cAudioPlayer", createAudioPlayerBlock);
    // Samples handed over by the window: the multi-slot sampler and the looper.
    factory.registerType("cBasicSampler", &createBasicSamplerBlock);
    factory.registerType("cLooper", &createLooperBlock);
    // Recorders: takes for the window, and a ring that plays back.
    factory.registerType("cAudioRecorder", &createAudioRecorderBlock);
    factory.registerType("cAudioRecorderAndPlayback", &createAudioRecorderAndPlaybackBlock);
    // MIDI-played tones and grains: the simple synth and the granular sampler.
    factory.registerType("cSimpleSynth", &createSimpleSynthBlock);
    factory.registerType("cGranularSampler", &createGranularSamplerBlock);
    // The drum sampler: kit-piece slots played by the multi-layer voice engine.
    factory.registerType("cKTSampler", &createKTSamplerBlock);
}

} // namespace Block
