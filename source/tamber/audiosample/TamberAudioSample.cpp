#include "tamber/audiosample/TamberAudioSample.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <juce_audio_formats/juce_audio_formats.h>

#include "tamber/audiosample/AudioFileChecks.h"
#include "tamber/audiosample/DecodeLimit.h"
#include "utilities/AudioFileLimits.h"
#include "utilities/Exceptions.h"
#include "utilities/PcmWav.h"
#include "utilities/Trace.h"

namespace Vantor
{
namespace
{
// The borrowed bytes of a file as a stream that reads a few of them as other
// values (AudioFileChecks.h: the sample size of 12- or 20-bit files).
class cOverriddenMemoryStream : public juce::MemoryInputStream
{
public:
    cOverriddenMemoryStream(const void* data, size_t size, std::vector<cByteOverride> overrides)
        : juce::MemoryInputStream(data, size, false), fOverrides(std::move(overrides))
    {
    }

    int read(void* destination, int maxBytesToRead) override
    {
        const juce::int64 start = getPosition();
        const int count = juce::MemoryInputStream::read(destination, maxBytesToRead);
        for (const cByteOverride& o : fOverrides)
            if (o.at >= start && o.at < start + count)
                static_cast<uint8_t*>(destination)[o.at - start] = o.value;
        return count;
    }

private:
    std::vector<cByteOverride> fOverrides;
};

// A reader for the bytes, or the logging throw: the chunks of a WAV or AIFF
// file are checked against the bytes first, and what any reader then says of
// rate and channels. The manager is the caller's, so that it outlives the
// reader.
std::unique_ptr<juce::AudioFormatReader> createReader(juce::AudioFormatManager& manager, int size, const void* data)
{
    const auto* bytes = static_cast<const uint8_t*>(data);
    checkAudioFileChunks(bytes, std::max(size, 0));
    manager.registerBasicFormats();
    // Wrapped without a copy: the bytes are borrowed for the call. A sample size between whole bytes is read as
    // the bytes it takes: the decoders read other sizes as silence.
    auto stream = std::make_unique<cOverriddenMemoryStream>(data, static_cast<size_t>(std::max(size, 0)),
                                                            wholeByteSampleSizes(bytes, std::max(size, 0)));
    std::unique_ptr<juce::AudioFormatReader> reader(manager.createReaderFor(std::move(stream)));
    if (!reader)
        TRACED_THROW(std::runtime_error("juce AudioFormatReader UNKNOWN FORMAT"));
    if (reader->numChannels > static_cast<unsigned>(kMaxAudioFileChannels))
        TRACED_THROW(std::runtime_error("Cannot decode audio file (" + std::to_string(reader->numChannels) +
                                        " channels, outside 1 to " + std::to_string(kMaxAudioFileChannels) + ")"));
    // What is left (samples packed across bytes) would decode as silence, and load as if it were the sound.
    const juce::String format = reader->getFormatName();
    const unsigned bits = reader->bitsPerSample;
    if ((format == "WAV file" || format == "AIFF file") && bits != 8 && bits != 16 && bits != 24 && bits != 32)
        TRACED_THROW(std::runtime_error("Cannot decode audio file (" + std::to_string(bits) +
                                        " bits a sample, packed across bytes)"));
    return reader;
}

// The decoder's rate truncated toward zero. A rate that is not a finite
// number of at least 1 Hz (a header's 0, negative value, NaN or infinity)
// cannot time a sample, and one outside what recordings use is a damaged or
// hostile header: both are refused when the file is opened.
uint32_t checkedRate(double rate)
{
    if (!(rate >= 1.0 && rate < 4294967296.0))
        TRACED_THROW(std::runtime_error("Cannot decode audio file (the sample rate is not a positive number)"));
    if (!isAudioFileRate(rate))
        TRACED_THROW(std::runtime_error("Cannot decode audio file (" + audioFileRateRefusal(rate) + ")"));
    return static_cast<uint32_t>(rate);
}

// Where a RIFF file's "data" chunk payload starts: walks the chunks from byte 12 with 32-bit unsigned sizes in
// 64-bit positions, so that no size, however large, wraps. 0 when no data chunk header lies inside the bytes.
int64_t riffDataStart(const uint8_t* bytes, int64_t size)
{
    int64_t position = 12;
    while (position + 8 <= size)
    {
        const uint8_t* chunk = bytes + position;
        const int64_t length = int64_t{chunk[4]} | int64_t{chunk[5]} << 8 | int64_t{chunk[6]} << 16 |
                               int64_t{chunk[7]} << 24;
        if (std::memcmp(chunk, "data", 4) == 0)
            return position + 8;
        position += 8 + length + (length & 1);
    }
    return 0;
}

// The most frames a byte of a compressed file can stand for. A FLAC frame of
// at most 65,535 samples takes at least ten bytes (header, one constant
// subframe, checksum) and an Ogg Vorbis packet of at most 4,096 samples at
// least two (its lacing value and one byte), so no real file comes near this.
constexpr int64_t kMostCompressedFramesPerByte = 8192;

// The frames the decoder may deliver: never more than the header claims, and
// for uncompressed formats never more than the bytes after the data's start
// hold (a truncated file loads at its real length). Compressed formats are
// bounded by what their bytes could expand to at the most: a header of a few
// bytes claiming minutes must not cost the memory of minutes of audio.
// The bytes given are the first size of a file of fileSize bytes (at least size).
int64_t framesTheBytesCarry(const juce::AudioFormatReader& reader, int size, const void* data, int64_t fileSize)
{
    const int64_t claimed = std::max<int64_t>(reader.lengthInSamples, 0);
    const juce::String format = reader.getFormatName();
    const bool uncompressed = format == "WAV file" || format == "AIFF file";
    if (!uncompressed)
        return std::min(claimed, fileSize * kMostCompressedFramesPerByte);
    const int64_t bytesPerSample = std::max(1, (static_cast<int>(reader.bitsPerSample) + 7) / 8);
    const int64_t bytesPerFrame = bytesPerSample * std::max(1, static_cast<int>(reader.numChannels));
    const auto* bytes = static_cast<const uint8_t*>(data);
    if (format == "AIFF file")
    {
        // The decoder counts the sound chunk's offset and block size fields, and the bytes its offset skips, as
        // frames: the frames end where the chunk does, not in the chunk after it.
        const cAudioBytes sound = aiffSoundBytes(bytes, std::max(size, 0), fileSize);
        return std::min(claimed, (sound.end - sound.start) / bytesPerFrame);
    }
    // A WAV file's frames lie after its data chunk's start.
    const int64_t dataStart = riffDataStart(bytes, size);
    return std::min(claimed, std::max<int64_t>(0, fileSize - dataStart) / bytesPerFrame);
}

// What a probe tells of the file of fileSize bytes whose first size bytes the reader reads.
void describe(cAudioSampleInfo& info, const juce::AudioFormatReader& reader, int size, const void* data,
              int64_t fileSize)
{
    // What the file holds, not what its header claims: a cut file has the frames its bytes carry.
    info.fNumFrames = static_cast<uint32_t>(
        static_cast<uint64_t>(std::min<int64_t>(framesTheBytesCarry(reader, size, data, fileSize), 0xFFFFFFFFll)));
    // The WAV and AIFF channel fields are 16 bits, which the decoder reads as signed: 65,535 would come out as
    // 2^32 - 1. Their own 16 bits are the count the header states.
    info.fNumChannels = reader.numChannels & 0xFFFFu;
    info.fSampleRate = checkedRate(reader.sampleRate);
}

// The refusals of a decode before anything is allocated: header values are outside input. The decoder's buffer
// takes two channel starts at most, and the length is what the bytes can carry, not what the header claims.
void refuseUndecodable(int64_t frames, int64_t channels, uint32_t rate, int64_t maxBytes)
{
    if (channels < 1 || channels > 2)
        TRACED_THROW(std::runtime_error("Cannot decode audio file (only one or two channels are supported)"));
    if (const std::string refusal = decodeRefusal(frames, channels, rate, maxBytes); !refusal.empty())
        TRACED_THROW(std::runtime_error("Cannot decode audio file (" + refusal + ")"));
    if (frames * channels > std::numeric_limits<int32_t>::max())
        TRACED_THROW(std::runtime_error("Cannot decode audio file (too long)"));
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
    describe(*this, *reader, size, data, std::max(size, 0));
}

cAudioSampleInfo::cAudioSampleInfo(int size, const void* data, int64_t fileSize)
{
    const int64_t given = std::max(size, 0);
    if (!audioSamplesStartWithin(static_cast<const uint8_t*>(data), given))
        TRACED_THROW(std::runtime_error("Cannot probe audio file (its samples do not start in its first " +
                                        std::to_string(given) + " bytes)"));
    juce::AudioFormatManager manager;
    const auto reader = createReader(manager, size, data);
    describe(*this, *reader, size, data, std::max(given, fileSize));
}

void refuseUndecodable(const cAudioSampleInfo& info, int64_t maxBytes)
{
    refuseUndecodable(int64_t{info.fNumFrames}, int64_t{info.fNumChannels}, info.fSampleRate, maxBytes);
}

cAudioSample::cAudioSample(int size, const void* data) : cAudioSample(size, data, 0)
{
}

cAudioSample::cAudioSample(int size, const void* data, int64_t maxBytes)
{
    juce::AudioFormatManager manager;
    const auto reader = createReader(manager, size, data);
    const uint32_t rate = checkedRate(reader->sampleRate);
    const int channels = static_cast<int>(reader->numChannels);
    // The values are allocated before the decoder runs.
    const int64_t frames64 = framesTheBytesCarry(*reader, size, data, std::max(size, 0));
    refuseUndecodable(frames64, channels, rate, maxBytes);
    const int frames = static_cast<int>(frames64);

    // Decoded straight into the sample's own values, then cleaned in place:
    // the sample is held once, not copied.
    fData.assign(static_cast<size_t>(channels) * static_cast<size_t>(frames), 0.0f);
    if (frames > 0)
    {
        float* starts[2] = {fData.data(), fData.data() + frames};
        juce::AudioBuffer<float> buffer(starts, channels, frames);
        reader->read(&buffer, 0, frames, 0, true, channels == 2);
    }
    for (float& value : fData)
    {
        if (!std::isnan(value))
            fPeakAsDecoded = std::max(fPeakAsDecoded, std::fabs(value));
        value = clean(value);
    }
    fNumFrames = frames;
    fNumChannels = channels;
    fSampleRate = rate;
    setRanges();
}

cAudioSample::cAudioSample(const std::vector<float>& values, int channels, uint32_t sampleRate, bool interleaved)
{
    setData(values, channels, sampleRate, interleaved);
}

cAudioSample::cAudioSample(std::vector<float>&& planarValues, int channels, uint32_t sampleRate)
{
    if (channels < 1)
        TRACED_THROW(std::runtime_error("cAudioSample::setData needs at least one channel"));
    if (planarValues.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max()))
        TRACED_THROW(std::runtime_error("cAudioSample::setData: too many values"));
    fData = std::move(planarValues);
    for (float& value : fData)
        value = clean(value);
    fNumFrames = static_cast<int32_t>(fData.size()) / channels;
    fNumChannels = channels;
    fSampleRate = sampleRate;
    setRanges();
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
    setRanges();
}

void cAudioSample::setRanges()
{
    fChannelRanges.clear();
    for (int32_t c = 0; c < fNumChannels; ++c)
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
std::vector<char> encodeWav24(const cAudioSample& sample)
{
    constexpr int kBits = 24;
    const int channels = sample.fNumChannels;
    if (channels < 1 || channels > 2)
        TRACED_THROW(std::runtime_error("Cannot encode WAV (only one or two channels are written)"));
    if (sample.fSampleRate < 1 || sample.fSampleRate > static_cast<uint32_t>(std::numeric_limits<int32_t>::max()))
        TRACED_THROW(std::runtime_error("Cannot encode WAV (no writer takes a rate of " +
                                        std::to_string(sample.fSampleRate) + " Hz)"));
    const int frames = std::max(sample.fNumFrames, 0);
    // The data and the header's sizes must fit the 32-bit size fields.
    if (int64_t{frames} * channels * (kBits / 8) + PcmWav::kHeaderBytes > int64_t{std::numeric_limits<uint32_t>::max()})
        TRACED_THROW(std::runtime_error("Cannot encode WAV (larger than 4 GiB)"));
    if (sample.fChannelRanges.size() < static_cast<size_t>(2 * channels) ||
        sample.fData.size() < static_cast<size_t>(channels) * static_cast<size_t>(frames))
        TRACED_THROW(std::runtime_error("Cannot encode WAV (the sample holds fewer values than it claims)"));

    // Written here rather than by an audio-format writer: those truncate to 24 bits, which puts exact values
    // one step low; ours rounds to nearest so every value exact at 24 bits comes back as it was.
    const auto dataBytes = static_cast<uint32_t>(int64_t{frames} * channels * (kBits / 8));
    std::vector<char> wav(static_cast<size_t>(PcmWav::kHeaderBytes) + dataBytes);
    auto* out = reinterpret_cast<uint8_t*>(wav.data());
    PcmWav::writeHeader(out, channels, static_cast<int32_t>(sample.fSampleRate), kBits, dataBytes);
    out += PcmWav::kHeaderBytes;
    for (int frame = 0; frame < frames; ++frame)
        for (int channel = 0; channel < channels; ++channel)
        {
            PcmWav::storeSample(out, PcmWav::floatToPcm(sample.fChannelRanges[2 * channel][frame], kBits), kBits);
            out += kBits / 8;
        }
    return wav;
}
std::vector<float> resampleLagrange(const float* input, int32_t inputCount, double speedRatio, int32_t outputCount)
{
    if (input == nullptr || inputCount < 1 || outputCount < 1 || !std::isfinite(speedRatio) || speedRatio <= 0.0)
        return {};
    std::vector<float> output(static_cast<size_t>(outputCount), 0.0f);
    juce::LagrangeInterpolator interpolator;
    interpolator.reset();
    // No wrap-around: an interpolator that wants input past the end reads zeros rather than memory beyond it.
    interpolator.process(speedRatio, input, output.data(), outputCount, inputCount, 0);
    return output;
}
} // namespace Vantor
