#include "tamber/audiosample/TamberAudioSample.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <stdexcept>

#include <juce_audio_formats/juce_audio_formats.h>

#include "utilities/Exceptions.h"
#include "utilities/Trace.h"

namespace Vantor
{
namespace
{
// A reader for the bytes, or the logging throw. The manager is the caller's,
// so that it outlives the reader.
std::unique_ptr<juce::AudioFormatReader> createReader(juce::AudioFormatManager& manager, int size, const void* data)
{
    manager.registerBasicFormats();
    // Wrapped without a copy: the bytes are borrowed for the call.
    auto stream = std::make_unique<juce::MemoryInputStream>(data, static_cast<size_t>(std::max(size, 0)), false);
    std::unique_ptr<juce::AudioFormatReader> reader(manager.createReaderFor(std::move(stream)));
    if (!reader)
        TRACED_THROW(std::runtime_error("juce AudioFormatReader UNKNOWN FORMAT"));
    return reader;
}

// The decoder's rate truncated toward zero; a rate no uint32 holds (a
// header's NaN, infinity or negative value) gives 0 instead of an undefined
// conversion.
uint32_t truncatedRate(double rate)
{
    if (!(rate >= 0.0 && rate < 4294967296.0))
        return 0;
    return static_cast<uint32_t>(rate);
}

float clean(float x)
{
    float y = (x == 0.0f || std::isnormal(x)) ? x : 0.0f;
    y = std::clamp(y, -16.0f, 16.0f);
    if (gTraceFlag.load(std::memory_order_relaxed) && (y != x || std::isnan(x)))
        trace("invalid sample data value %f", static_cast<double>(x));
    return y;
}
} // namespace

cAudioSampleInfo::cAudioSampleInfo(int size, const void* data)
{
    juce::AudioFormatManager manager;
    const auto reader = createReader(manager, size, data);
    fNumFrames = static_cast<uint32_t>(static_cast<uint64_t>(reader->lengthInSamples));
    fNumChannels = reader->numChannels;
    fSampleRate = truncatedRate(reader->sampleRate);
}

cAudioSample::cAudioSample(int size, const void* data)
{
    juce::AudioFormatManager manager;
    const auto reader = createReader(manager, size, data);
    const int64_t length = reader->lengthInSamples;
    const int channels = static_cast<int>(reader->numChannels);
    // Header values are outside input. The decoder's buffer takes two channel
    // starts at most and setData divides by the channel count; the values of
    // all channels must be countable in int32.
    if (channels < 1 || channels > 2)
        TRACED_THROW(std::runtime_error("Cannot decode audio file (only one or two channels are supported)"));
    if (length < 0 || length * channels > std::numeric_limits<int32_t>::max())
        TRACED_THROW(std::runtime_error("Cannot decode audio file (too long)"));
    const int frames = static_cast<int>(length);

    std::vector<float> values(static_cast<size_t>(channels) * static_cast<size_t>(frames), 0.0f);
    if (frames > 0)
    {
        // The decoder writes straight into the planar values.
        float* starts[2] = {values.data(), values.data() + frames};
        juce::AudioBuffer<float> buffer(starts, channels, frames);
        reader->read(&buffer, 0, frames, 0, true, channels == 2);
    }
    setData(values, channels, truncatedRate(reader->sampleRate), false);
}

cAudioSample::cAudioSample(const std::vector<float>& values, int channels, uint32_t sampleRate, bool interleaved)
{
    setData(values, channels, sampleRate, interleaved);
}

void cAudioSample::setData(const std::vector<float>& values, int channels, uint32_t sampleRate, bool interleaved)
{
    if (channels < 1)
        TRACED_THROW(std::runtime_error("cAudioSample::setData needs at least one channel"));
    if (values.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max()))
        TRACED_THROW(std::runtime_error("cAudioSample::setData: too many values"));
    const int32_t count = static_cast<int32_t>(values.size());
    fNumFrames = count / channels;
    fNumChannels = channels;
    fSampleRate = sampleRate;
    fData.assign(values.size(), 0.0f);
    if (channels == 2 && interleaved)
    {
        for (int32_t i = 0; i < fNumFrames; ++i)
        {
            fData[static_cast<size_t>(i)] = clean(values[static_cast<size_t>(2 * i)]);
            fData[static_cast<size_t>(fNumFrames + i)] = clean(values[static_cast<size_t>(2 * i + 1)]);
        }
    }
    else
    {
        for (size_t k = 0; k < values.size(); ++k)
            fData[k] = clean(values[k]);
    }
    fChannelRanges.clear();
    for (int32_t c = 0; c < channels; ++c)
    {
        fChannelRanges.push_back(fData.data() + static_cast<size_t>(c) * static_cast<size_t>(fNumFrames));
        fChannelRanges.push_back(fData.data() + static_cast<size_t>(c + 1) * static_cast<size_t>(fNumFrames));
    }
}

std::vector<float> cAudioSample::getMonoData() const
{
    if (fNumChannels == 1)
        return fData;
    std::vector<float> mono(static_cast<size_t>(fNumFrames));
    const float* left = fData.data();
    const float* right = fData.data() + fNumFrames;
    for (int32_t i = 0; i < fNumFrames; ++i)
        mono[static_cast<size_t>(i)] = (left[i] + right[i]) * 0.5f;
    return mono;
}
} // namespace Vantor
