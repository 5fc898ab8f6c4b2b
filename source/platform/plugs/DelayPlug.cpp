#include "platform/plugs/DelayPlug.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

#include "platform/dsp/ScalarDsp.h"
#include "platform/plugs/PlugParamLookup.h"
#include "utilities/SaturatingCast.h"

namespace
{

/** A delay position in whole samples: trunc, limited to 0..limit (NaN gives 0). */
inline int32_t delaySamples(float position, int32_t limit) noexcept
{
    if (!(position > 0.0f))
        return 0;
    if (position >= static_cast<float>(limit))
        return limit;
    return static_cast<int32_t>(position);
}

} // namespace

int32_t cAEDelayPlug::getParamIndex(const std::string& name)
{
    if (name == "time")
        return 0;
    if (name == "maxTime")
        return 1;
    if (name == "roundTo")
        return 2;
    if (name == "legacyReset")
        return 3;
    return -1;
}

void cAEDelayPlug::getParamRange(int32_t, float& min, float& max)
{
    min = 0.0f;
    max = 10000.0f;
}

bool cAEDelayPlug::paramToText(int32_t, std::string&, float)
{
    return false;
}

int32_t cAEDelayPlug::samplesForTime(float milliseconds) const noexcept
{
    const float t = milliseconds * 0.001f;
    const float position = t * sampleRate + 0.5f;
    // Every time converts the same way, a rounding step or not, long or short.
    const int64_t m = delaySamples(std::trunc(position), cAEDelay::kMaxLength);
    int64_t n = m;
    if (roundTo != 0)
    {
        // Up to the next multiple of the step (the remainder takes the dividend's sign).
        const int64_t r = roundTo;
        n = (m + r - 1) - ((m + r - 1) % r);
    }
    return static_cast<int32_t>(std::min<int64_t>(std::max<int64_t>(n, 0), cAEDelay::kMaxLength));
}

void cAEDelayPlug::recompute() noexcept
{
    const int64_t channels = stereo ? 2 : 1;
    const int64_t longest = samplesForTime(maxTime);
    requiredLength = static_cast<int32_t>(
        std::min<int64_t>((longest + std::max(blockSize, 0)) * channels, int64_t{cAEDelay::kMaxLength}));
    // Until the first prepare the chain is being built on its own thread: the ring may follow
    // the settings. Afterwards setParam runs on the audio thread and the ring stays as it is.
    if (!prepared)
    {
        try
        {
            ring.setMaxLength(requiredLength, 1);
        }
        catch (const std::bad_alloc&)
        {
            // prepare tries again, and reports it.
        }
    }
    const float wanted = static_cast<float>(samplesForTime(std::min(time, maxTime)));
    const int32_t usable = std::max(ring.capacity / static_cast<int32_t>(channels) - blockSize, 0);
    targetDelay = std::min(wanted, static_cast<float>(usable));
}

void cAEDelayPlug::setParam(int32_t index, float value) noexcept
{
    if (!finiteAEPlugParam(value))
        return;
    if (index == 0)
        time = value;
    else if (index == 1)
        maxTime = value;
    else if (index == 2)
        roundTo = truncatedInt32Or(value, INT32_MIN); // NaN and huge values: no valid choice
    else if (index == 3)
        legacyReset = value >= 0.5f;
    recompute();
}

void cAEDelayPlug::prepare(int32_t maxFrames, bool isStereo, float rate)
{
    blockSize = maxFrames;
    stereo = isStereo;
    sampleRate = rate;
    glideCoefficient = 1.0f - std::exp(-6.2831855f * 5.0f * static_cast<float>(blockSize) / sampleRate);
    prepared = false;
    recompute();
    // The ring must exist once prepared: a failed allocation is reported here, off the audio thread.
    ring.setMaxLength(requiredLength, 1);
    prepared = true;
    recompute();
    currentDelay = targetDelay;
    ring.clear();
}

void cAEDelayPlug::reset()
{
    if (!legacyReset)
        currentDelay = targetDelay;
    ring.clear();
}

void cAEDelayPlug::write(uint32_t count, bool silentInput, const float* left, const float* right) noexcept
{
    float* const samples = ring.samples.get();
    const uint32_t mask = static_cast<uint32_t>(ring.capacity) - 1u;
    const uint32_t start = static_cast<uint32_t>(ring.writePos);
    const uint32_t total = stereo ? 2u * count : count;
    if (silentInput)
    {
        const uint32_t first = std::min(total, mask + 1u - (start & mask));
        std::fill_n(samples + (start & mask), first, 0.0f);
        std::fill_n(samples, std::min(total - first, mask + 1u), 0.0f);
        ring.silentLength = static_cast<int32_t>(
            std::min<int64_t>(static_cast<int64_t>(ring.silentLength) + total, requiredLength));
    }
    else
    {
        if (stereo)
        {
            for (uint32_t i = 0; i < count; ++i)
            {
                samples[(start + 2u * i) & mask] = left[i];
                samples[(start + 2u * i + 1u) & mask] = right[i];
            }
        }
        else if ((start & mask) + count <= mask + 1u)
        {
            std::memcpy(samples + (start & mask), left, count * sizeof(float));
        }
        else
        {
            for (uint32_t i = 0; i < count; ++i)
                samples[(start + i) & mask] = left[i];
        }
        ring.silentLength = 0;
    }
    // Runs over modulo 2^32; the mask makes the wrap invisible.
    ring.writePos = static_cast<int32_t>(start + total);
}

void cAEDelayPlug::process(uint32_t frames, bool bypass, bool& silent, float* left, float* right) noexcept
{
    if (!ring.samples)
        return;
    const float c0 = currentDelay;
    const float c1 = c0 + flushTiny(targetDelay - c0) * glideCoefficient;
    currentDelay = c1;
    const int32_t channels = stereo ? 2 : 1;
    // What the ring holds: no read may reach back past its oldest sample.
    const int32_t limit = std::max(ring.capacity / channels - static_cast<int32_t>(frames), 0);
    const int32_t d0 = delaySamples(c0, limit);
    const int32_t d1 = delaySamples(c1, limit);

    write(frames, silent, left, right);
    if (bypass)
        return;

    const int64_t quietSpan = (static_cast<int64_t>(std::max(d0, d1)) + frames) * channels;
    if (ring.silentLength >= quietSpan)
    {
        if (silent)
            return;
        std::fill_n(left, frames, 0.0f);
        if (stereo)
            std::fill_n(right, frames, 0.0f);
        silent = true;
        return;
    }

    if (d0 != 0 || d1 != 0)
    {
        const float* const samples = ring.samples.get();
        const uint32_t mask = static_cast<uint32_t>(ring.capacity) - 1u;
        const uint32_t step = static_cast<uint32_t>(channels);
        const uint32_t first = static_cast<uint32_t>(ring.writePos) - step * frames;
        const float framesF = static_cast<float>(frames);
        for (uint32_t i = 0; i < frames; ++i)
        {
            const int32_t d =
                d0 == d1 ? d0 : delaySamples(c0 + (c1 - c0) * static_cast<float>(i) / framesF, limit);
            const uint32_t at = first + step * i - step * static_cast<uint32_t>(d);
            left[i] = samples[at & mask];
            if (stereo)
                right[i] = samples[(at + 1u) & mask];
        }
    }
    silent = false;
}
