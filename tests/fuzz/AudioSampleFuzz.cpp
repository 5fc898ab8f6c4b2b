// Fuzz target for decoded audio in memory: any bytes must either be refused
// with an exception or probe and decode into a sample whose channel ranges
// lie inside its values. Files that claim more than 4 million values are
// probed only: decoding them is a legitimate allocation of their size.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>

#include "tamber/audiosample/TamberAudioSample.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 262144)
        return 0;
    try
    {
        const Vantor::cAudioSampleInfo info(static_cast<int>(size), data);
        if (uint64_t{info.fNumFrames} * info.fNumChannels > (uint64_t{1} << 22))
            return 0;
        const Vantor::cAudioSample sample(static_cast<int>(size), data);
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
