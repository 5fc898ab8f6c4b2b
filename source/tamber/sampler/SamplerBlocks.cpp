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

tBlockTypes samplerBlockTypes()
{
    static constexpr cBlockType kTypes[] = {
        // Playing one named sample on demand.
        {"cAudioPlayer", &createAudioPlayerBlock},
        // Samples handed over by the window: the multi-slot sampler and the looper.
        {"cBasicSampler", &createBasicSamplerBlock},
        {"cLooper", &createLooperBlock},
        // Recorders: takes for the window, and a ring that plays back.
        {"cAudioRecorder", &createAudioRecorderBlock},
        {"cAudioRecorderAndPlayback", &createAudioRecorderAndPlaybackBlock},
        // MIDI-played tones and grains: the simple synth and the granular sampler.
        {"cSimpleSynth", &createSimpleSynthBlock},
        {"cGranularSampler", &createGranularSamplerBlock},
        // The drum sampler: kit-piece slots played by the multi-layer voice engine.
        {"cKTSampler", &createKTSamplerBlock},
    };
    return kTypes;
}

} // namespace Block
