// Fuzz target for the WAV reader: any bytes as a file must either be refused
// with an exception or parse, and then every frame the header claims inside
// the file reads as floats and as integers, and decodes into a resident
// sample, touching nothing outside the buffers.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <stdexcept>
#include <vector>

#include "../tamber/samples/OBACTestFiles.h"
#include "tamber/samples/AERawSample.h"
#include "utilities/OrboAudioFiles.h"

namespace
{
class cBytes : public OrboAudioFiles::ByteReader
{
public:
    cBytes(const uint8_t* data, size_t size) : data(data), size(size) {}
    void read(uint32_t offset, uint32_t count, void* destination) override
    {
        if (count > 8192)
            std::abort(); // the reader promises pieces of its 8192-byte area
        if (uint64_t{offset} + count > size)
            throw std::out_of_range("past the end");
        std::memcpy(destination, data + offset, count);
    }

private:
    const uint8_t* data;
    size_t size;
};
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 65536)
        return 0;
    try
    {
        cBytes bytes(data, size);
        OrboAudioFiles::WAVReader reader(&bytes);
        const int channels = reader.getNumChannels();
        if (channels < 1 || channels > OrboAudioFiles::kMaxChannels)
            std::abort(); // refused by the parse
        // Only frames the file holds: the rest fail in the byte source.
        const int64_t frames = reader.getDataEnd() <= int64_t(size) ? reader.getLengthInFrames()
                                                                    : std::min(reader.getLengthInFrames(), 4);
        constexpr int kPiece = 300;
        std::vector<float> floats(size_t(kPiece) * size_t(channels));
        std::vector<int32_t> ints(floats.size());
        for (int64_t at = 0; at < frames; at += kPiece)
        {
            const int n = int(std::min<int64_t>(kPiece, frames - at));
            reader.readInterleaved(int(at), n, floats.data());
            reader.readInterleavedInt(int(at), n, ints.data());
            for (int i = 0; i < n * channels; ++i)
                if (!reader.isFloat() && !(floats[size_t(i)] >= -1.0f && floats[size_t(i)] <= 1.0f))
                    std::abort();
        }
    }
    catch (const std::exception&)
    {
    }

    // The sample manager's road: a resource stream, its byte reader, a resident sample.
    try
    {
        auto stream = OBACTest::streamOf(std::vector<uint8_t>(data, data + size));
        cInputStreamByteReader byteReader(stream.get());
        OrboAudioFiles::WAVReader reader(&byteReader);
        std::unique_ptr<cAERawSample> sample(decodeWAVToRawSample(reader, stream->getSize()));
        float left[64], right[64];
        for (int32_t at = -64; at < sample->GetLength() + 64; at += 64)
            if (sample->ReadStereo(at, 64, left, right) != 64)
                std::abort();
    }
    catch (const std::exception&)
    {
    }
    return 0;
}
