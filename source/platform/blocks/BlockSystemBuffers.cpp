/*
 * Owns and combines the sample storage of audio batches. One aligned allocation holds the samples
 * and, behind them, a table of channel pointers; fChannels normally equals that table, while
 * cChannelNarrowing points it further in for a time. Mixing looks at the gain flag before it
 * touches samples, so leftovers in a silent buffer are not summed.
 */
#include "platform/blocks/BlockSystemBuffers.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>
#include <utility>

#include "utilities/FiniteValue.h"

namespace Block
{

namespace
{

// Channel storage starts on a cache line, so four-wide (and wider) loads of a
// channel never straddle one.
constexpr std::align_val_t kStorageAlignment{64};
constexpr size_t kChannelBytes = sizeof(float) * kBatchSize;

} // namespace

cAudioBatchBuffer::cAudioBatchBuffer(int32_t channels)
{
    setNumChannels(channels);
    clear();
}

cAudioBatchBuffer::~cAudioBatchBuffer()
{
    release();
}

cAudioBatchBuffer::cAudioBatchBuffer(cAudioBatchBuffer&& other) noexcept
    : fChannels(std::exchange(other.fChannels, nullptr)),
      fNumChannels(std::exchange(other.fNumChannels, 0)),
      fGain(std::exchange(other.fGain, 0.0f)),
      fTimeStamp(std::exchange(other.fTimeStamp, -1)),
      fData(std::exchange(other.fData, nullptr)),
      fTable(std::exchange(other.fTable, nullptr)),
      fAllocatedChannels(std::exchange(other.fAllocatedChannels, 0))
{
}

cAudioBatchBuffer& cAudioBatchBuffer::operator=(cAudioBatchBuffer&& other) noexcept
{
    // Moving a buffer onto itself would free the storage before taking it over.
    if (this != &other)
    {
        release();
        fChannels = std::exchange(other.fChannels, nullptr);
        fNumChannels = std::exchange(other.fNumChannels, 0);
        fGain = std::exchange(other.fGain, 0.0f);
        fTimeStamp = std::exchange(other.fTimeStamp, -1);
        fData = std::exchange(other.fData, nullptr);
        fTable = std::exchange(other.fTable, nullptr);
        fAllocatedChannels = std::exchange(other.fAllocatedChannels, 0);
    }
    return *this;
}

void cAudioBatchBuffer::release() noexcept
{
    // Memory from the aligned operator new must go back through the aligned delete; the pointer
    // table lies in the same block and needs no freeing of its own.
    if (fData)
        ::operator delete(fData, kStorageAlignment);
    fData = nullptr;
    fTable = nullptr;
    fChannels = nullptr;
    fNumChannels = 0;
    fAllocatedChannels = 0;
}

void cAudioBatchBuffer::setNumChannels(int32_t channels)
{
    channels = std::max(channels, 0);
    if (channels > fAllocatedChannels)
    {
        const size_t count = static_cast<size_t>(channels);
        // Two channels take 2 × 256 bytes of samples, then two pointers. Whole 256-byte channels
        // keep every channel start on a 64-byte boundary.
        const size_t bytes = count * kChannelBytes + count * sizeof(float*);
        auto* data = static_cast<float*>(::operator new(bytes, kStorageAlignment));
        std::memset(data, 0, count * kChannelBytes);
        auto** table = reinterpret_cast<float**>(data + count * kBatchSize);
        for (size_t c = 0; c < count; ++c)
            table[c] = data + c * kBatchSize;
        // Freed only once the new block is ready, so an allocation that throws leaves the buffer
        // as it was. It must precede the assignments below, because it resets the same fields. Old
        // samples are not carried over.
        release();
        fData = data;
        fTable = table;
        fAllocatedChannels = channels;
    }
    // Shrinking keeps the storage, and a narrowed view ends here. Channels that come back into use
    // without a reallocation still hold their old samples.
    fChannels = fTable;
    fNumChannels = channels;
}

void cAudioBatchBuffer::clear() noexcept
{
    clearChannelsFrom(0);
}

void cAudioBatchBuffer::clearChannelsFrom(int32_t first) noexcept
{
    // A first at or past the channel count clears nothing, which copyFrom relies on when the
    // source has enough channels.
    for (int32_t c = std::max(first, 0); c < fNumChannels; ++c)
        std::memset(fChannels[c], 0, kChannelBytes);
}

bool cAudioBatchBuffer::isFinite() const noexcept
{
    // Integer operations or-ed together: no chain of float additions through one sum, so the scan runs
    // four (or more) samples an instruction.
    uint32_t flags = nonFiniteFlag(fGain);
    for (int32_t c = 0; c < fNumChannels; ++c)
    {
        const float* samples = fChannels[c];
        uint32_t channelFlags = 0;
        for (int32_t i = 0; i < kBatchSize; ++i)
            channelFlags |= nonFiniteFlag(samples[i]);
        flags |= channelFlags;
    }
    return (flags & kNonFiniteFlag) == 0;
}

void cAudioBatchBuffer::applyGain(float gain) noexcept
{
    for (int32_t c = 0; c < fNumChannels; ++c)
    {
        float* samples = fChannels[c];
        for (int32_t i = 0; i < kBatchSize; ++i)
            samples[i] *= gain;
    }
}

void cAudioBatchBuffer::copyFrom(const cAudioBatchBuffer& source) noexcept
{
    const int32_t shared = std::min(fNumChannels, source.fNumChannels);
    for (int32_t c = 0; c < shared; ++c)
        std::memcpy(fChannels[c], source.fChannels[c], kChannelBytes);
    clearChannelsFrom(shared);
    fGain = source.fGain;
}

void cAudioBatchBuffer::mix(const cAudioBatchBuffer& source) noexcept
{
    if (source.fGain == 0.0f)
        return;
    // The samples here mean nothing while the gain is 0, so they are overwritten instead of added
    // to.
    if (fGain == 0.0f)
    {
        copyFrom(source);
        return;
    }
    const int32_t shared = std::min(fNumChannels, source.fNumChannels);
    // Equal gains factor out: 0.5a + 0.5b is 0.5(a + b), so raw samples are added and the gain
    // stays. Channels beyond the source's need no work for the same reason.
    if (fGain == source.fGain)
    {
        for (int32_t c = 0; c < shared; ++c)
        {
            float* out = fChannels[c];
            const float* in = source.fChannels[c];
            for (int32_t i = 0; i < kBatchSize; ++i)
                out[i] += in[i];
        }
        return;
    }
    // Unequal gains: bake both in and leave the sum at unity. Channels the source does not have get their own
    // gain baked in too, or they would sound at unity from now on.
    const float ownGain = fGain;
    const float sourceGain = source.fGain;
    for (int32_t c = 0; c < shared; ++c)
    {
        float* out = fChannels[c];
        const float* in = source.fChannels[c];
        // With own gain 0.5 and source gain 2, samples 0.4 and 0.1 give 0.2 + 0.2 = 0.4 at unity.
        for (int32_t i = 0; i < kBatchSize; ++i)
            out[i] = out[i] * ownGain + in[i] * sourceGain;
    }
    for (int32_t c = shared; c < fNumChannels; ++c)
    {
        float* out = fChannels[c];
        for (int32_t i = 0; i < kBatchSize; ++i)
            out[i] *= ownGain;
    }
    fGain = 1.0f;
}

void cAudioBatchBuffer::exchangeStorage(cAudioBatchBuffer& other) noexcept
{
    // Since the channel counts stay behind, each buffer's count must fit the storage it receives,
    // or its loops would read past the pointer table.
    std::swap(fData, other.fData);
    std::swap(fTable, other.fTable);
    std::swap(fChannels, other.fChannels);
    std::swap(fAllocatedChannels, other.fAllocatedChannels);
    std::swap(fGain, other.fGain);
}

cChannelNarrowing::cChannelNarrowing(cAudioBatchBuffer& batch, int32_t first, int32_t count) noexcept
    : fBatch(batch), fSavedChannels(batch.fChannels), fSavedNumChannels(batch.fNumChannels)
{
    // Counted from the owned table, not from the current view, so a nested narrowing does not add
    // to the outer one. With first 2, channel 0 is the third stored channel. The storage must not
    // be replaced meanwhile, as the destructor puts the saved pointer back.
    fBatch.fChannels = fBatch.getOwnChannelTable() + first;
    fBatch.fNumChannels = count;
}

cChannelNarrowing::~cChannelNarrowing()
{
    fBatch.fChannels = fSavedChannels;
    fBatch.fNumChannels = fSavedNumChannels;
}

} // namespace Block
