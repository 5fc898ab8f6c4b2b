#pragma once
// What travels between the blocks of the audio graph: one batch of 64 samples
// per channel with a lazy gain and a time stamp, and one batch of MIDI events.
//
// The gain `fGain` is the batch's signal flag: 0 marks a silent batch whose
// samples mean nothing (they are not cleared), any other value multiplies
// every stored sample, so gain stages and silent branches need not touch the
// samples. Time stamps count samples in steps of 64 and wrap at 2^24; -1 means
// "no batch yet".

#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/PlugWrap/MidiEvent.h"

namespace Block
{

/** Samples per channel in one batch. */
constexpr int32_t kBatchSize = 64;
/** Port numbers from this one up are outputs; below it inputs. */
constexpr int32_t kFirstOutputPort = 1000;
/** Time stamps are kept modulo this. */
constexpr int32_t kTimeStampWrap = 1 << 24;
/** Events a MIDI batch holder keeps room for at least; a graph's prepare may give more (BlockPrepareContext.h).
    Merges never grow past the room on the audio thread. */
constexpr size_t kMidiEventCapacity = 256;

/** The time stamp a store float holds; anything that is no stamp gives 0 instead of an undefined conversion. */
constexpr int32_t timeStampFromFloat(float value) noexcept
{
    return value >= 0.0f && value < static_cast<float>(kTimeStampWrap) ? static_cast<int32_t>(value) : 0;
}

/** True for an output port number. */
constexpr bool isOutputPort(int32_t port) noexcept
{
    return port >= kFirstOutputPort;
}

/** The time stamp one batch after timeStamp, wrapped at 2^24. */
constexpr int32_t nextTimeStamp(int32_t timeStamp) noexcept
{
    return (timeStamp + kBatchSize) & (kTimeStampWrap - 1);
}

/** One batch of audio: channels of 64 floats, a lazy gain and a time stamp. */
class cAudioBatchBuffer
{
public:
    /** A buffer without storage or channels, gain 0, time stamp -1. */
    cAudioBatchBuffer() noexcept = default;
    /** A buffer owning storage for channels channels, all cleared, gain 0. */
    explicit cAudioBatchBuffer(int32_t channels);
    /** Frees the owned storage. */
    ~cAudioBatchBuffer();

    cAudioBatchBuffer(const cAudioBatchBuffer&) = delete;
    cAudioBatchBuffer& operator=(const cAudioBatchBuffer&) = delete;
    /** Takes over other's storage, channels, gain and time stamp; other is left empty. */
    cAudioBatchBuffer(cAudioBatchBuffer&& other) noexcept;
    /** Frees this storage and takes over other's. */
    cAudioBatchBuffer& operator=(cAudioBatchBuffer&& other) noexcept;

    /** Sets the channel count, growing the owned storage when it is too small (allocates; never on the audio thread). */
    void setNumChannels(int32_t channels);
    /** Channels the owned storage has room for. */
    int32_t getAllocatedChannels() const noexcept { return fAllocatedChannels; }
    /** The start of the owned channel pointer table (null without storage). */
    float** getOwnChannelTable() const noexcept { return fTable; }

    /** The 64 samples of channel index. */
    std::span<float, kBatchSize> channel(int32_t index) const noexcept
    {
        return std::span<float, kBatchSize>(fChannels[index], kBatchSize);
    }
    /** Sets every sample of every channel to 0 (the gain is left alone). */
    void clear() noexcept;
    /** Sets every sample of channels first … count-1 to 0. */
    void clearChannelsFrom(int32_t first) noexcept;
    /** Multiplies every sample of every channel by gain; fGain is left unchanged. */
    void applyGain(float gain) noexcept;
    /** Puts the lazy gain into the samples where a block needs them as they sound: a batch with signal
        ends at gain 1, its samples scaled; a silent batch (gain 0) and one at gain 1 are left alone. */
    void applyLazyGain() noexcept
    {
        if (fGain != 0.0f && fGain != 1.0f)
        {
            applyGain(fGain);
            fGain = 1.0f;
        }
    }
    /** True when the gain and every sample of every channel are finite. */
    bool isFinite() const noexcept;
    /** Copies min(channels) channels from source, clears the rest and takes its gain. */
    void copyFrom(const cAudioBatchBuffer& source) noexcept;
    /** Adds source into this buffer, honouring both lazy gains (silent source: no change); channels beyond the
        source's keep what they sound like. */
    void mix(const cAudioBatchBuffer& source) noexcept;
    /** Exchanges storage, channel pointers, capacity and gain with other; channel counts and time stamps stay. */
    void exchangeStorage(cAudioBatchBuffer& other) noexcept;

    /** The channel pointer table in use: the own table, or a narrowed view into it. */
    float** fChannels = nullptr;
    /** Number of channels in use. */
    int32_t fNumChannels = 0;
    /** 0: silent (samples undefined); otherwise the factor that applies to every sample. */
    float fGain = 0.0f;
    /** Batch time stamp (0 … 2^24-64 in steps of 64), -1 when none. */
    int32_t fTimeStamp = -1;

private:
    /** Frees the storage and forgets channels. */
    void release() noexcept;

    float* fData = nullptr;    // fAllocatedChannels × 64 samples, then the pointer table
    float** fTable = nullptr;  // the owned pointer table inside fData
    int32_t fAllocatedChannels = 0;
};

/**
 * Narrows a buffer to count channels starting first channels into its own
 * storage for the guard's lifetime, then restores the pointer table and the
 * channel count it found.
 */
class cChannelNarrowing
{
public:
    /** Narrows batch; first + count must not exceed its allocated channels. */
    cChannelNarrowing(cAudioBatchBuffer& batch, int32_t first, int32_t count) noexcept;
    /** Restores the channel pointers and count. */
    ~cChannelNarrowing();

    cChannelNarrowing(const cChannelNarrowing&) = delete;
    cChannelNarrowing& operator=(const cChannelNarrowing&) = delete;

private:
    cAudioBatchBuffer& fBatch;
    float** fSavedChannels;
    int32_t fSavedNumChannels;
};

/** One batch of MIDI: events that belong to the processor that delivered them. */
struct cMidiBatch
{
    /** The events, null when there are none; valid until the deliverer's next time stamp. */
    const PlugWrap::cMidiEvent* fEvents = nullptr;
    /** Number of events. */
    int32_t fCount = 0;
    /** Time stamp of the batch asked for. */
    int32_t fTimeStamp = -1;

    /** The events as a span. */
    std::span<const PlugWrap::cMidiEvent> events() const noexcept
    {
        return fEvents ? std::span<const PlugWrap::cMidiEvent>(fEvents, static_cast<size_t>(fCount))
                       : std::span<const PlugWrap::cMidiEvent>();
    }
};

} // namespace Block
