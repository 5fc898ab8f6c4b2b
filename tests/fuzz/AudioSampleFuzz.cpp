// Fuzz target for decoded audio in memory: any bytes must either be refused
// with an exception or probe and decode into a sample whose channel ranges
// lie inside its values. Over-claiming headers are decoded too: the decoder
// bounds what it allocates by the bytes present and by the decode limit,
// which this target sets low so that the fuzzer reaches it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>

#include "tamber/audiosample/DecodeLimit.h"
#include "tamber/audiosample/TamberAudioSample.h"

namespace
{
constexpr int64_t kFuzzDecodeLimit = int64_t{1} << 22;
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 262144)
        return 0;
    Vantor::setMaxDecodedValues(kFuzzDecodeLimit);
    try
    {
        (void)Vantor::cAudioSampleInfo(static_cast<int>(size), data);
    }
    catch (const std::exception&)
    {
    }
    try
    {
        const Vantor::cAudioSample sample(static_cast<int>(size), data);
        if (static_cast<int64_t>(sample.fData.size()) > kFuzzDecodeLimit)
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
