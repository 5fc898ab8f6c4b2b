#include "platform/PlugWrap/BypassDelayLines.h"

#include <algorithm>
#include <cstring>

namespace PlugWrap
{

void cBypassDelayLines::prepare(int32_t numInputs, int32_t latencySamples, bool sampleRateChanged)
{
    const int32_t wanted = std::max(numInputs, 0);
    if (!sampleRateChanged && getNumLines() == wanted)
        return;
    lines.resize(static_cast<size_t>(wanted));
    // A ring holds at least one sample; with no latency the bypass copies straight through.
    latency = std::max(latencySamples, 0);
    for (auto& line : lines)
    {
        line.setMaxSize(latency);
        line.setSize(latency);
    }
}

void cBypassDelayLines::feed(std::span<float* const> inputs, int32_t numSamples) noexcept
{
    if (latency == 0 || numSamples <= 0)
        return;
    const size_t n = std::min(inputs.size(), lines.size());
    for (size_t c = 0; c < n; ++c)
        lines[c].write(inputs[c], numSamples);
}

void cBypassDelayLines::playBypassed(std::span<float* const> channels, int32_t numOutputs,
                                     int32_t numSamples) noexcept
{
    if (numSamples <= 0)
        return;
    const int32_t numChannels = static_cast<int32_t>(channels.size());
    const int32_t numInputs = std::min(getNumLines(), numChannels);
    const int32_t played = numInputs > 0 ? std::clamp(numOutputs, 0, numChannels) : 0;
    for (int32_t c = played; c < numChannels; ++c)
        std::memset(channels[static_cast<size_t>(c)], 0, sizeof(float) * static_cast<size_t>(numSamples));
    if (played == 0)
        return;

    if (latency == 0)
    {
        // Highest channel first so an output beyond the inputs copies its input before that is replaced.
        for (int32_t c = played - 1; c >= numInputs; --c)
            std::memcpy(channels[static_cast<size_t>(c)], channels[static_cast<size_t>(c % numInputs)],
                        sizeof(float) * static_cast<size_t>(numSamples));
        return;
    }

    // Sample by sample, highest channel first: an output beyond the inputs (mono in, stereo out)
    // reads the same delayed sample as its source channel before that channel advances the line.
    for (int32_t s = 0; s < numSamples; ++s)
    {
        for (int32_t c = played - 1; c >= 0; --c)
        {
            auto& line = lines[static_cast<size_t>(c % numInputs)];
            float* channel = channels[static_cast<size_t>(c)];
            const float delayed = line.current();
            if (c < numInputs)
            {
                line.current() = channel[s];
                line.advance();
            }
            channel[s] = delayed;
        }
    }
}

} // namespace PlugWrap
