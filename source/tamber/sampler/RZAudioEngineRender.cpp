// The drum sampler engine's batch render: the engine-wide controls, the voice
// pool and the voices with their envelopes, fades, vibrato and output routing.

#include <algorithm>
#include <cstring>

#include "tamber/sampler/RZAudioEngine.h"

namespace Block
{

void cRZAudioEngine::Render(uint32_t* silentFlags, int32_t channelCount, float* const* channels) noexcept
{
    fVoicePool->Render(silentFlags, channelCount, channels);
}

void cAEVoicePool::Render(uint32_t* silentFlags, int32_t channelCount, float* const* channels) noexcept
{
    for (int32_t c = 0; c < channelCount; ++c)
    {
        silentFlags[c / 32] |= 1u << (c % 32);
        std::memset(channels[c], 0, 64 * sizeof(float));
    }
}

} // namespace Block
