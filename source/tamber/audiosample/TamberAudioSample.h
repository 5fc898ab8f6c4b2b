#pragma once
// Decoded audio in memory: a whole recording as planar 32-bit floats (all
// frames of channel 0, then all of channel 1) with the start and end of every
// channel, built from an encoded file in memory (WAV, AIFF, FLAC, Ogg Vorbis:
// JUCE's basic formats on Linux, MP3 left out) or from float values another
// decoder produced. A sample is complete when its constructor returns and never
// changes afterwards, so any thread may read it, the audio thread included,
// while a shared owner keeps it alive.

#include <cstdint>
#include <vector>

namespace Vantor
{
/** What an encoded file in memory holds, found without decoding its samples. */
class cAudioSampleInfo
{
public:
    /**
     * Probes size bytes at data (borrowed for the call); throws "juce
     * AudioFormatReader UNKNOWN FORMAT", and refuses what the decoder does
     * (AudioFileChecks.h) before it reads a chunk: chunks past the bytes, rates
     * outside 1 kHz to 768 kHz, more than 64 channels.
     */
    cAudioSampleInfo(int size, const void* data);
    /**
     * The same from the first size bytes of a WAV or AIFF file of fileSize bytes, without the rest: its frames
     * are those the whole file's bytes carry. Refuses, as above, what those bytes show, and also other formats and
     * a file whose samples do not start inside them ("Cannot probe audio file (its samples do not start in its
     * first <size> bytes)"): only the whole file tells those. Chunks after the samples' start are not seen.
     */
    cAudioSampleInfo(int size, const void* data, int64_t fileSize);

    /** Frames per channel the file holds: its header's length, or for a file cut short the frames its bytes
        carry (for a compressed file, the most its bytes can expand to; at most 2^32 - 1). */
    uint32_t fNumFrames = 0;
    /** The channel count the header states. */
    uint32_t fNumChannels = 0;
    /** Hz, truncated toward zero. */
    uint32_t fSampleRate = 0;
};

/**
 * Refuses, as the decoder does before it allocates anything, a file of what info tells: other than one or two
 * channels, a length beyond the decode limit at its rate or int32, floats beyond maxBytes (0 or less: no
 * budget). Throws the decoder's "Cannot decode audio file (<why>)"; nothing for a file it would decode.
 */
void refuseUndecodable(const cAudioSampleInfo& info, int64_t maxBytes);

/** A whole sample, planar, with two range pointers per channel into its values. */
class cAudioSample
{
public:
    /**
     * Decodes the whole encoded file of size bytes at data (borrowed for the
     * call, not copied). Throws "juce AudioFormatReader UNKNOWN FORMAT" when
     * no reader knows the bytes; refuses, before a reader parses them, chunks
     * that reach past the bytes or claim more entries than they hold
     * (AudioFileChecks.h); refuses, before allocating, files of no or more
     * than two channels, rates outside 1 kHz to 768 kHz, and lengths beyond
     * the decode limit at the file's rate (DecodeLimit.h) or int32. An
     * uncompressed file decodes at most the frames its bytes hold, and a
     * compressed one at most the frames its bytes can expand to, whatever
     * its header claims. Samples of 12 or 20 bits decode from the whole
     * bytes each takes; WAV or AIFF samples packed across bytes are refused.
     */
    cAudioSample(int size, const void* data);
    /** The same, refused also when its floats would take more than maxBytes (0 or less: no budget). */
    cAudioSample(int size, const void* data, int64_t maxBytes);
    /** Takes decoded values through setData (planar unless interleaved). */
    cAudioSample(const std::vector<float>& values, int channels, uint32_t sampleRate, bool interleaved);
    /** Takes planar decoded values as its own, cleaned in place as setData cleans them (no copy is made). */
    cAudioSample(std::vector<float>&& planarValues, int channels, uint32_t sampleRate);
    // The ranges point into fData: a copy would point into the original.
    cAudioSample(const cAudioSample&) = delete;
    cAudioSample& operator=(const cAudioSample&) = delete;

    /**
     * Fills the sample once: values / channels frames per channel (leftover
     * values stay at the end, in no channel); every value cleaned (NaN,
     * infinities and subnormals become 0) and clamped to -16..16, each change
     * traced with verbose tracing; two range entries per channel. Needs at
     * least one channel.
     */
    void setData(const std::vector<float>& values, int channels, uint32_t sampleRate, bool interleaved);
    /** One value per frame: channel 0 of a mono sample, else the mean of channels 0 and 1. */
    std::vector<float> getMonoData() const;

    /** All values, planar: channel c at c x fNumFrames up to (c + 1) x fNumFrames. */
    std::vector<float> fData;
    /** Per channel, in order: its first value and one past its last. */
    std::vector<float*> fChannelRanges;
    int32_t fNumFrames = 0;
    int32_t fNumChannels = 0;
    uint32_t fSampleRate = 0;
    /** The largest magnitude the decoder delivered before cleaning (NaNs skipped, an infinity kept); 0 for values
        given through setData. The values themselves are clamped to -16..16, so this is the level the file holds. */
    float fPeakAsDecoded = 0.0f;

private:
    /** Two range entries per channel over fData. */
    void setRanges();
};
/**
 * The sample as a 24-bit integer PCM WAV file in memory (a 44-byte header, no metadata): its rate, channels and
 * frames, each value rounded to nearest at 24 bits and clipped to the format's range (`PcmWav::floatToPcm`).
 * Throws for more than two channels, a rate below 1 Hz or above 2^31 - 1, and a file beyond 4 GiB.
 */
std::vector<char> encodeWav24(const cAudioSample& sample);

/**
 * count output values read from the count input values at input with a fresh Lagrange interpolator advancing
 * speedRatio input samples per output (input rate / output rate); input past its end reads as 0. A count or
 * output count below 1, or a ratio that is not a positive finite number, gives an empty vector.
 */
std::vector<float> resampleLagrange(const float* input, int32_t inputCount, double speedRatio, int32_t outputCount);
} // namespace Vantor
