// Fuzz target for decoded audio in memory: any bytes must either be refused
// with an exception or probe and decode into a sample whose channel ranges
// lie inside its values. Over-claiming headers are decoded too: the decoder
// bounds what it allocates by the bytes present (for a compressed format, by
// the most they can expand to) and by the decode limit, which this target
// sets low (one second) so that the fuzzer reaches it. A file whose chunks
// reach past its bytes or over-claim their entries, or whose rate or channel
// count is absurd, must be refused before a reader parses it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>

#include "tamber/audiosample/DecodeLimit.h"
#include "tamber/audiosample/TamberAudioSample.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 262144)
        return 0;
    Vantor::setMaxDecodedSeconds(1);
    try
    {
        (void)Vantor::cAudioSampleInfo(static_cast<int>(size), data);
    }
    catch (const std::exception&)
    {
    }
    try
    {
        // The first half, as the header probe of a long file reads it.
        (void)Vantor::cAudioSampleInfo(static_cast<int>(size / 2), data, static_cast<int64_t>(size));
    }
    catch (const std::exception&)
    {
    }
    try
    {
        const Vantor::cAudioSample sample(static_cast<int>(size), data);
        if (static_cast<int64_t>(sample.fData.size()) > Vantor::maxDecodedFrames(sample.fSampleRate) * 2)
            std::abort();
        // Whatever the header claims, no format expands a byte into more than 8192 frames.
        if (static_cast<int64_t>(sample.fNumFrames) > static_cast<int64_t>(size) * 8192)
            std::abort();
        if (sample.fSampleRate < 1000 || sample.fSampleRate > 768000)
            std::abort();
        if (sample.fNumChannels < 1 || sample.fNumChannels > 2)
            std::abort();
        if (sample.fChannelRanges.size() != size_t(2 * sample.fNumChannels))
            std::abort();
        const float* end = sample.fData.data() + sample.fData.size();
        for (const float* p : sample.fChannelRanges)
            if (p < sample.fData.data() || p > end)
                std::abort();
        for (float v : sample.fData)
            if (!(v >= -16.0f && v <= 16.0f))
                std::abort();
        (void)sample.getMonoData();
    }
    catch (const std::exception&)
    {
    }
    return 0;
}
