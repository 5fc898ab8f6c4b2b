#include "tamber/samples/AERawSample.h"

#include <algorithm>
#include <limits>

#include "utilities/Exceptions.h"
#include "utilities/StringUtils.h"

cAERawSample::cAERawSample(pChannel left, pChannel right, float sampleRate)
    : fSampleRate(sampleRate), fLeft(std::move(left)), fRight(std::move(right)),
      fName("cAERawSample @" + toFixedHexString64(reinterpret_cast<uintptr_t>(this), 16))
{
}

int32_t cAERawSample::ReadStereo(int32_t offset, int32_t count, float* left, float* right)
{
    const int64_t length = static_cast<int64_t>(fLeft->size());
    const float* l = fLeft->data();
    const float* r = fRight->data();
    int32_t i = 0;
    // Positions in 64 bits: offset + i must not wrap near the int32 limits.
    while (i < count && static_cast<int64_t>(offset) + i < 0)
    {
        left[i] = 0.0f;
        right[i] = 0.0f;
        ++i;
    }
    while (i < count && static_cast<int64_t>(offset) + i < length)
    {
        const int64_t at = static_cast<int64_t>(offset) + i;
        left[i] = l[at];
        right[i] = r[at];
        ++i;
    }
    for (; i < count; ++i)
    {
        left[i] = 0.0f;
        right[i] = 0.0f;
    }
    return count;
}

cAERawSample* decodeWAVToRawSample(OrboAudioFiles::AudioReader& reader, int64_t sourceSize)
{
    constexpr int kPiece = 2048;
    const int frames = reader.getLengthInFrames();
    const int channels = reader.getNumChannels();
    const float rate = static_cast<float>(reader.getSampleRate());
    if (channels != 1 && channels != 2)
        throw xRZException("More than two channels in wav file");
    // The header's frame count is outside input: a data chunk running past the
    // end of the source is refused as the source would refuse the read,
    // before the claimed size is allocated.
    if (sourceSize >= 0 && reader.getDataEnd() > sourceSize)
        throw xRZEOFException("End of file error (trying to read beyond end of data)");

    auto left = std::make_shared<std::vector<float>>(static_cast<size_t>(frames), 0.0f);
    if (channels == 1)
    {
        for (int p = 0; p < frames; p += kPiece)
            reader.readInterleaved(p, std::min(kPiece, frames - p), left->data() + p);
        return new cAERawSample(left, left, rate);
    }
    auto right = std::make_shared<std::vector<float>>(static_cast<size_t>(frames), 0.0f);
    float piece[2 * kPiece];
    for (int p = 0; p < frames; p += kPiece)
    {
        const int n = std::min(kPiece, frames - p);
        reader.readInterleaved(p, n, piece);
        for (int i = 0; i < n; ++i)
        {
            (*left)[static_cast<size_t>(p + i)] = piece[2 * i];
            (*right)[static_cast<size_t>(p + i)] = piece[2 * i + 1];
        }
    }
    return new cAERawSample(left, right, rate);
}

void cInputStreamByteReader::read(uint32_t offset, uint32_t count, void* destination)
{
    // The stream takes a signed 32-bit count, and files are limited to 2 GiB:
    // what does not fit is refused before the call instead of wrapping.
    constexpr uint32_t kLimit = static_cast<uint32_t>(std::numeric_limits<int32_t>::max());
    if (offset > kLimit || count > kLimit)
        throw xRZEOFException("Seek error (position unreachable)");
    fStream->setPosition(static_cast<int64_t>(offset));
    fStream->read(static_cast<int32_t>(count), destination);
}

cInputStreamByteReader::~cInputStreamByteReader() = default;
