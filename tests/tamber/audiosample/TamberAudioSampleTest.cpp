#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "../../utilities/TraceCapture.h"
#include "../../utilities/WAVTestFiles.h"
#include "../samples/OBACTestFiles.h"
#include "tamber/audiosample/TamberAudioSample.h"
#include "tamber/samples/OBACReader.h"

using Vantor::cAudioSample;
using Vantor::cAudioSampleInfo;
using namespace WAVTest;

namespace
{
constexpr double kPi = 3.14159265358979323846;

std::unique_ptr<cAudioSample> decodeBytes(const std::vector<uint8_t>& bytes)
{
    return std::make_unique<cAudioSample>(static_cast<int>(bytes.size()), bytes.data());
}

std::string errorOf(const std::function<void()>& action)
{
    try
    {
        action();
    }
    catch (const std::exception& e)
    {
        return e.what();
    }
    return "no error";
}

// Amplitude of the 1000 Hz component of frames [from, to) at 44100 Hz, by
// correlation with a sine and a cosine: independent of the codecs' delay.
double amplitudeAt1kHz(const float* values, int from, int to)
{
    double s = 0.0, c = 0.0;
    for (int i = from; i < to; ++i)
    {
        const double phase = 2.0 * kPi * 1000.0 * i / 44100.0;
        s += values[i] * std::sin(phase);
        c += values[i] * std::cos(phase);
    }
    const int n = to - from;
    return 2.0 * std::sqrt(s * s + c * c) / n;
}
} // namespace

class AudioSampleTest : public TraceFixture
{
};

TEST_F(AudioSampleTest, ValuesAreCleanedAndClampedWithOneVerboseLineEach)
{
    TraceCapture capture;
    capture.install();
    gTraceFlag = true;
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case
    {
        float in;
        float out;
        bool traced;
    };
    const Case cases[] = {{20.0f, 16.0f, true},  {-300.0f, -16.0f, true}, {nan, 0.0f, true},   {inf, 0.0f, true},
                          {-inf, 0.0f, true},    {1e-40f, 0.0f, true},    {-0.0f, -0.0f, false}, {16.0f, 16.0f, false},
                          {-16.0f, -16.0f, false}, {0.25f, 0.25f, false}, {1.17549435e-38f, 1.17549435e-38f, false}};
    std::vector<float> values;
    for (const Case& c : cases)
        values.push_back(c.in);
    const cAudioSample sample(values, 1, 44100, false);
    gTraceFlag = false;

    size_t tracedCount = 0;
    for (size_t i = 0; i < std::size(cases); ++i)
    {
        EXPECT_EQ(cases[i].out, sample.fData[i]) << "value " << cases[i].in;
        EXPECT_EQ(std::signbit(cases[i].out), std::signbit(sample.fData[i])) << "value " << cases[i].in;
        tracedCount += cases[i].traced;
    }
    size_t lines = 0;
    for (const std::string& text : capture.texts())
        lines += text.rfind("invalid sample data value ", 0) == 0;
    EXPECT_EQ(tracedCount, lines);
    EXPECT_TRUE(capture.anyContains("invalid sample data value 20.000000"));
    EXPECT_TRUE(capture.anyContains("invalid sample data value -300.000000"));

    capture.clear();
    const cAudioSample quiet(std::vector<float>{50.0f}, 1, 44100, false);
    EXPECT_EQ(16.0f, quiet.fData[0]);
    EXPECT_FALSE(capture.anyContains("invalid sample data value")) << "the lines are verbose only";
}

TEST_F(AudioSampleTest, ChannelRangesOfPlanarAndInterleavedValues)
{
    // Five values for two channels: two frames, the fifth outside both ranges.
    const cAudioSample planar(std::vector<float>{1, 2, 3, 4, 5}, 2, 48000, false);
    EXPECT_EQ(2, planar.fNumFrames);
    EXPECT_EQ(2, planar.fNumChannels);
    EXPECT_EQ(48000u, planar.fSampleRate);
    EXPECT_EQ((std::vector<float>{1, 2, 3, 4, 5}), planar.fData);
    ASSERT_EQ(4u, planar.fChannelRanges.size());
    EXPECT_EQ(planar.fData.data(), planar.fChannelRanges[0]);
    EXPECT_EQ(planar.fData.data() + 2, planar.fChannelRanges[1]);
    EXPECT_EQ(planar.fChannelRanges[1], planar.fChannelRanges[2]);
    EXPECT_EQ(planar.fData.data() + 4, planar.fChannelRanges[3]);

    const cAudioSample interleaved(std::vector<float>{1, -1, 2, -2, 3, -3}, 2, 44100, true);
    EXPECT_EQ((std::vector<float>{1, 2, 3, -1, -2, -3}), interleaved.fData);

    // More than two interleaved channels stay as they are.
    const cAudioSample three(std::vector<float>{1, 2, 3, 4, 5, 6}, 3, 44100, true);
    EXPECT_EQ((std::vector<float>{1, 2, 3, 4, 5, 6}), three.fData);
    EXPECT_EQ(6u, three.fChannelRanges.size());

    EXPECT_EQ("cAudioSample::setData needs at least one channel",
              errorOf([] { cAudioSample(std::vector<float>{1}, 0, 44100, false); }));
}

TEST_F(AudioSampleTest, MonoDataIsTheMeanOfTheFirstTwoChannels)
{
    const cAudioSample mono(std::vector<float>{0.5f, -0.25f, 1.0f}, 1, 44100, false);
    EXPECT_EQ(mono.fData, mono.getMonoData());

    std::vector<float> values(2 * 21, 0.0f);
    std::fill(values.begin(), values.begin() + 21, 1.0f);
    const cAudioSample stereo(values, 2, 44100, false);
    EXPECT_EQ(std::vector<float>(21, 0.5f), stereo.getMonoData());

    const cAudioSample mixed(std::vector<float>{0.75f, 0.1f, -0.25f, 0.3f}, 2, 44100, false);
    EXPECT_EQ((std::vector<float>{(0.75f - 0.25f) * 0.5f, (0.1f + 0.3f) * 0.5f}), mixed.getMonoData());

    // Channels beyond the second are ignored.
    const cAudioSample three(std::vector<float>{1, 1, 3, 3, 8, 8}, 3, 44100, false);
    EXPECT_EQ((std::vector<float>{2, 2}), three.getMonoData());
}

TEST_F(AudioSampleTest, AStereoWAVFileDecodesPlanar)
{
    const auto sample = decodeBytes(readFixture("pcm16.wav"));
    const std::vector<float> sox = soxFloats("pcm16");
    ASSERT_EQ(2, sample->fNumChannels);
    ASSERT_EQ(512, sample->fNumFrames);
    EXPECT_EQ(44100u, sample->fSampleRate);
    for (size_t i = 0; i < 512; ++i)
    {
        ASSERT_EQ(sox[2 * i], sample->fData[i]) << i;
        ASSERT_EQ(sox[2 * i + 1], sample->fData[512 + i]) << i;
    }
    ASSERT_EQ(4u, sample->fChannelRanges.size());
    EXPECT_EQ(sample->fChannelRanges[1], sample->fChannelRanges[2]);
    EXPECT_EQ(sample->fData.data() + 1024, sample->fChannelRanges[3]);

    const auto mono = decodeBytes(readFixture("pcm16-mono.wav"));
    EXPECT_EQ(soxFloats("pcm16-mono"), mono->fData);
    ASSERT_EQ(2u, mono->fChannelRanges.size());
    EXPECT_EQ(mono->fData.data(), mono->fChannelRanges[0]);
    EXPECT_EQ(mono->fData.data() + mono->fData.size(), mono->fChannelRanges[1]);
}

TEST_F(AudioSampleTest, EveryFormatDecodesToItsSignalAndProbesAlike)
{
    struct Case
    {
        const char* file;
        bool lossy;
    };
    const Case cases[] = {{"long-pcm16.wav", false}, {"long.aiff", false}, {"long.flac", false},
                          {"long.ogg", true}};
    for (const Case& c : cases)
    {
        const std::vector<uint8_t> bytes = readFixture(c.file);
        const cAudioSampleInfo info(static_cast<int>(bytes.size()), bytes.data());
        const auto sample = decodeBytes(bytes);
        EXPECT_EQ(2u, info.fNumChannels) << c.file;
        EXPECT_EQ(44100u, info.fSampleRate) << c.file;
        EXPECT_EQ(info.fNumFrames, uint32_t(sample->fNumFrames)) << c.file;
        EXPECT_EQ(2, sample->fNumChannels) << c.file;
        EXPECT_EQ(44100u, sample->fSampleRate) << c.file;
        const int frames = sample->fNumFrames;
        const float* left = sample->fData.data();
        const float* right = left + frames;
        if (!c.lossy)
        {
            // 16-bit data without dither: within one step of the sines sox made.
            ASSERT_EQ(8192, frames) << c.file;
            for (int i = 0; i < frames; ++i)
            {
                const double s = std::sin(2.0 * kPi * 1000.0 * i / 44100.0);
                ASSERT_NEAR(0.5 * s, left[i], 1.0 / 32768.0) << c.file << " frame " << i;
                ASSERT_NEAR(0.25 * s, right[i], 1.0 / 32768.0) << c.file << " frame " << i;
            }
        }
        else
        {
            // The codecs keep the tone's level on each channel (they may add
            // a delay and padding frames, so the level is measured inside).
            ASSERT_GE(frames, 8192) << c.file;
            EXPECT_NEAR(0.5, amplitudeAt1kHz(left, 2048, 6144), 0.03) << c.file;
            EXPECT_NEAR(0.25, amplitudeAt1kHz(right, 2048, 6144), 0.02) << c.file;
        }
    }
}

TEST_F(AudioSampleTest, ACompressedHeaderClaimingMinutesCostsNoMoreThanItsBytesCanHold)
{
    // The FLAC fixture's stream information, made to claim 170 seconds (under the decode limit) of its 8192
    // frames; the file is then cut after its header, or a little after it.
    std::vector<uint8_t> flac = readFixture("long.flac");
    ASSERT_EQ(0, std::memcmp(flac.data(), "fLaC", 4));
    const uint64_t claim = 44100ull * 170;
    flac[21] = uint8_t((flac[21] & 0xF0) | ((claim >> 32) & 0x0F));
    for (int i = 0; i < 4; ++i)
        flac[22 + i] = uint8_t(claim >> (24 - 8 * i));
    for (const size_t keep : {size_t(42), size_t(200)})
    {
        const std::vector<uint8_t> cut(flac.begin(), flac.begin() + std::ptrdiff_t(keep));
        // No FLAC frame holds more than 65,536 samples, and none takes fewer than 6 bytes.
        const int64_t most = int64_t(keep) / 6 * 65536;
        const cAudioSampleInfo info(static_cast<int>(cut.size()), cut.data());
        EXPECT_LE(int64_t(info.fNumFrames), most) << keep << " bytes";
        const auto sample = decodeBytes(cut);
        EXPECT_EQ(2, sample->fNumChannels);
        EXPECT_LE(int64_t(sample->fNumFrames), most) << keep << " bytes";
        EXPECT_EQ(int64_t(info.fNumFrames), sample->fNumFrames) << keep << " bytes";
        EXPECT_EQ(size_t(2) * size_t(sample->fNumFrames), sample->fData.size());
    }
    // The whole file still decodes what it holds: its real frames come first, as they were.
    const auto whole = decodeBytes(flac);
    ASSERT_GE(whole->fNumFrames, 8192);
    for (int i = 0; i < 8192; ++i)
        ASSERT_NEAR(0.5 * std::sin(2.0 * kPi * 1000.0 * i / 44100.0), whole->fData[size_t(i)], 1.0 / 32768.0) << i;
}

TEST_F(AudioSampleTest, BytesThatAreNoAudioFileAreRefused)
{
    const std::vector<uint8_t> text{'n', 'o', ' ', 'a', 'u', 'd', 'i', 'o', ' ', 'h', 'e', 'r', 'e'};
    // MP3 is not decoded at all: no product asks for it.
    for (const std::vector<uint8_t>& bytes : {text, std::vector<uint8_t>{}, readFixture("long.mp3")})
    {
        EXPECT_EQ("juce AudioFormatReader UNKNOWN FORMAT",
                  errorOf([&] { cAudioSampleInfo(static_cast<int>(bytes.size()), bytes.data()); }));
        EXPECT_EQ("juce AudioFormatReader UNKNOWN FORMAT", errorOf([&] { decodeBytes(bytes); }));
    }
}

TEST_F(AudioSampleTest, FilesOfNoOrMoreThanTwoChannelsAreRefusedBeforeDecoding)
{
    const std::vector<uint8_t> six = readFixture("six-channels.wav");
    const cAudioSampleInfo info(static_cast<int>(six.size()), six.data());
    EXPECT_EQ(6u, info.fNumChannels) << "the probe reports what the file holds";
    EXPECT_EQ(48000u, info.fSampleRate);
    EXPECT_EQ("Cannot decode audio file (only one or two channels are supported)", errorOf([&] { decodeBytes(six); }));
}

TEST_F(AudioSampleTest, AnOBACFileBecomesAPlanarSample)
{
    // A stereo OBAC file of two silent clusters and its decodeAll output.
    OBACTest::cFile file;
    file.version = 2;
    file.channels = 2;
    file.frameCount = 4000;
    file.sampleRate = 32000.7f;
    file.clusters.resize(2);
    cOBACReader reader(OBACTest::streamOf(OBACTest::write(file)), nullptr);
    std::vector<float> values = reader.decodeAll(false);
    values[0] = 0.5f;                // left, first frame
    values[values.size() / 2] = -0.5f; // right, first frame
    const cAudioSample sample(values, reader.isMono() ? 1 : 2, static_cast<uint32_t>(reader.getSampleRate()), false);
    EXPECT_EQ(2, sample.fNumChannels);
    EXPECT_EQ(32000u, sample.fSampleRate);
    EXPECT_EQ(4096, sample.fNumFrames);
    EXPECT_EQ(0.5f, *sample.fChannelRanges[0]);
    EXPECT_EQ(-0.5f, *sample.fChannelRanges[2]);
}

namespace
{
uint32_t littleEndian(const std::vector<char>& bytes, size_t at, int count)
{
    uint32_t value = 0;
    for (int i = 0; i < count; ++i)
        value |= static_cast<uint32_t>(static_cast<uint8_t>(bytes[at + static_cast<size_t>(i)])) << (8 * i);
    return value;
}

/** The payload offset and size of the first chunk named id of a RIFF file; (0, 0) when it has none. */
std::pair<size_t, size_t> findChunk(const std::vector<char>& bytes, const char* id)
{
    for (size_t at = 12; at + 8 <= bytes.size();)
    {
        const size_t size = littleEndian(bytes, at + 4, 4);
        if (std::memcmp(bytes.data() + at, id, 4) == 0)
            return {at + 8, size};
        at += 8 + size + (size & 1);
    }
    return {0, 0};
}
} // namespace

TEST_F(AudioSampleTest, EncodedWavHolds24BitFramesOfTheSampleRead)
{
    // Planar stereo; values beyond full scale are clipped, the rest rounded to nearest at 24 bits.
    const std::vector<float> left = {0.0f, 0.5f, -0.25f, 1.0f / 8388608.0f, 1.5f, -1.0f, 0.999f, 8388606.0f / 8388608.0f};
    const std::vector<float> right = {-0.5f, 0.125f, 0.0f, -3.0f / 8388608.0f, -2.0f, 1.0f, -0.999f, 2.5f / 8388608.0f};
    std::vector<float> planar = left;
    planar.insert(planar.end(), right.begin(), right.end());
    const cAudioSample sample(planar, 2, 22050, false);

    const std::vector<char> wav = Vantor::encodeWav24(sample);
    ASSERT_GE(wav.size(), 12u);
    EXPECT_EQ(0, std::memcmp(wav.data(), "RIFF", 4));
    EXPECT_EQ(0, std::memcmp(wav.data() + 8, "WAVE", 4));
    EXPECT_EQ(wav.size() - 8, littleEndian(wav, 4, 4));
    const auto [format, formatSize] = findChunk(wav, "fmt ");
    ASSERT_GE(formatSize, 16u);
    EXPECT_EQ(2u, littleEndian(wav, format + 2, 2)) << "channels";
    EXPECT_EQ(22050u, littleEndian(wav, format + 4, 4)) << "rate";
    EXPECT_EQ(6u, littleEndian(wav, format + 12, 2)) << "block align";
    EXPECT_EQ(24u, littleEndian(wav, format + 14, 2)) << "bits";
    EXPECT_EQ(0u, findChunk(wav, "LIST").second + findChunk(wav, "bext").second) << "no metadata";
    const auto [data, dataSize] = findChunk(wav, "data");
    ASSERT_EQ(left.size() * 6, dataSize);
    for (size_t frame = 0; frame < left.size(); ++frame)
    {
        for (int channel = 0; channel < 2; ++channel)
        {
            // Sign-extended 24-bit integers, interleaved, full scale 2^23.
            const uint32_t raw = littleEndian(wav, data + frame * 6 + static_cast<size_t>(channel) * 3, 3);
            const int32_t value = static_cast<int32_t>(raw << 8) / 256;
            const double x = channel == 0 ? left[frame] : right[frame];
            const double expected = std::clamp(x, -1.0, 8388607.0 / 8388608.0);
            EXPECT_NEAR(expected, value / 8388608.0, 0.5 / 8388608.0) << "frame " << frame << " channel " << channel;
            // A value exact at 24 bits is written as that value, positive or negative.
            if (x >= -1.0 && x < 1.0 && x * 8388608.0 == std::floor(x * 8388608.0))
                EXPECT_EQ(x * 8388608.0, value) << "frame " << frame << " channel " << channel;
        }
    }
}

TEST_F(AudioSampleTest, EncodingRefusesWhatNoWavWriterTakes)
{
    const cAudioSample threeChannels(std::vector<float>(30, 0.1f), 3, 44100, false);
    EXPECT_NE("no error", errorOf([&] { Vantor::encodeWav24(threeChannels); }));
    const cAudioSample noRate(std::vector<float>(10, 0.1f), 1, 0, false);
    EXPECT_NE("no error", errorOf([&] { Vantor::encodeWav24(noRate); }));

    // No frames: a valid file with an empty data chunk, which the decoder reads back.
    const cAudioSample empty(std::vector<float>(), 1, 44100, false);
    const std::vector<char> wav = Vantor::encodeWav24(empty);
    EXPECT_EQ(0u, findChunk(wav, "data").second);
    const cAudioSample decoded(static_cast<int>(wav.size()), wav.data());
    EXPECT_EQ(0, decoded.fNumFrames);
    EXPECT_EQ(1, decoded.fNumChannels);
}

TEST_F(AudioSampleTest, LagrangeResamplingKeepsPitchAndLevel)
{
    // One second of 1000 Hz at 48000 Hz read at 44100 Hz: still 1000 cycles per 44100 values, at full level.
    std::vector<float> input(48000);
    for (size_t i = 0; i < input.size(); ++i)
        input[i] = static_cast<float>(std::sin(2.0 * 3.14159265358979323846 * 1000.0 * static_cast<double>(i) / 48000.0));
    const double ratio = 48000.0 / 44100.0;
    const std::vector<float> output = Vantor::resampleLagrange(input.data(), 48000, ratio, 44099);
    ASSERT_EQ(44099u, output.size());
    int crossings = 0;
    float largest = 0.0f;
    for (size_t i = 1000; i < 43100; ++i)
    {
        crossings += (output[i - 1] < 0.0f) != (output[i] < 0.0f) ? 1 : 0;
        largest = std::max(largest, std::fabs(output[i]));
    }
    // 42100 values at 44100 Hz hold 954.6 cycles: 1909 or 1910 sign changes.
    EXPECT_NEAR(1909.3, crossings, 1.0);
    EXPECT_NEAR(1.0f, largest, 0.01f);

    // Past the end of the input the interpolator reads zeros, never beyond it.
    const std::vector<float> ones(10, 1.0f);
    const std::vector<float> longer = Vantor::resampleLagrange(ones.data(), 10, 1.0, 20);
    ASSERT_EQ(20u, longer.size());
    EXPECT_EQ(0.0f, longer.back());
    EXPECT_TRUE(Vantor::resampleLagrange(ones.data(), 10, 1.0, 0).empty());
    EXPECT_TRUE(Vantor::resampleLagrange(ones.data(), 0, 1.0, 5).empty());
    EXPECT_TRUE(Vantor::resampleLagrange(ones.data(), 10, std::nan(""), 5).empty());
}

namespace
{
/** Left-justified in its container: value k of bits bits as the container's integer, k x 2^(8 x bytes - bits). */
int64_t leftJustified(int32_t k, int bits, int bytes)
{
    return int64_t{k} * (int64_t{1} << (8 * bytes - bits));
}

/** Frames of samples (channels interleaved) of bits bits as a plain PCM WAV file, each in ceil(bits / 8) bytes. */
std::vector<uint8_t> wavOfSampleSize(int bits, uint16_t channels, const std::vector<int32_t>& samples)
{
    WAVTest::cFormat format;
    format.channels = channels;
    format.bits = static_cast<uint16_t>(bits);
    const int bytes = (bits + 7) / 8;
    std::vector<uint8_t> data;
    for (int32_t k : samples)
        WAVTest::putLE(data, static_cast<uint64_t>(leftJustified(k, bits, bytes)), bytes);
    return WAVTest::wav(format, data);
}

/** The same as an AIFF file: big-endian samples after the sound chunk's offset and block size. */
std::vector<uint8_t> aiffOfSampleSize(int bits, int16_t channels, const std::vector<int32_t>& samples)
{
    const int bytes = (bits + 7) / 8;
    std::vector<uint8_t> comm = WAVTest::commChunk(channels, static_cast<uint32_t>(samples.size() / channels), 44100.0);
    comm[8 + 6] = static_cast<uint8_t>(bits >> 8), comm[8 + 7] = static_cast<uint8_t>(bits); // the sample size
    std::vector<uint8_t> sound(8, 0);
    for (int32_t k : samples)
        WAVTest::putBE(sound, static_cast<uint64_t>(leftJustified(k, bits, bytes)), bytes);
    return WAVTest::aiff({comm, WAVTest::aiffChunk("SSND", sound)});
}
} // namespace

TEST_F(AudioSampleTest, SampleSizesBetweenWholeBytesDecodeToTheirValues)
{
    // 12-bit sounds (old samplers' drums) and 20-bit recordings: each sample left-justified in the smallest
    // whole number of bytes. Value k of b bits is k / 2^(b - 1) of full scale, whatever the container.
    struct Case
    {
        const char* name;
        std::vector<uint8_t> bytes;
        int bits;
        int channels;
    };
    const std::vector<int32_t> samples{0, 1, -1, 100, -100, 2047, -2048, 1000, -999, 3};
    std::vector<int32_t> wide;
    for (int32_t k : samples)
        wide.push_back(k * 200 + (k & 1)); // uses the bits 12 would not have, within 20 bits
    const Case cases[] = {
        {"12-bit mono AIFF", aiffOfSampleSize(12, 1, samples), 12, 1},
        {"12-bit stereo AIFF", aiffOfSampleSize(12, 2, samples), 12, 2},
        {"20-bit stereo AIFF", aiffOfSampleSize(20, 2, wide), 20, 2},
        {"12-bit mono WAV", wavOfSampleSize(12, 1, samples), 12, 1},
        {"20-bit stereo WAV", wavOfSampleSize(20, 2, wide), 20, 2},
        {"20-bit mono WAV", wavOfSampleSize(20, 1, wide), 20, 1},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const std::vector<int32_t>& values = c.bits == 12 ? samples : wide;
        const int frames = static_cast<int>(values.size()) / c.channels;
        const cAudioSampleInfo info(static_cast<int>(c.bytes.size()), c.bytes.data());
        EXPECT_EQ(uint32_t(frames), info.fNumFrames);
        EXPECT_EQ(uint32_t(c.channels), info.fNumChannels);
        const auto sample = decodeBytes(c.bytes);
        ASSERT_EQ(frames, sample->fNumFrames);
        ASSERT_EQ(c.channels, sample->fNumChannels);
        for (int f = 0; f < frames; ++f)
            for (int ch = 0; ch < c.channels; ++ch)
                ASSERT_EQ(std::ldexp(double(values[size_t(f * c.channels + ch)]), 1 - c.bits),
                          double(sample->fData[size_t(ch * frames + f)]))
                    << "frame " << f << " channel " << ch;
    }

    // Samples packed across bytes (20-bit stereo frames of 5 bytes) are no layout in use: refused, not silence.
    WAVTest::cFormat packed;
    packed.bits = 20;
    packed.blockAlign = 5;
    const std::vector<uint8_t> packedWav = WAVTest::wav(packed, std::vector<uint8_t>(50, 0x55));
    const std::string refusal = "Cannot decode audio file (20 bits a sample, packed across bytes)";
    EXPECT_EQ(refusal, errorOf([&] { cAudioSampleInfo(static_cast<int>(packedWav.size()), packedWav.data()); }));
    EXPECT_EQ(refusal, errorOf([&] { decodeBytes(packedWav); }));
}

namespace
{
/** An RF64 file: its ds64 chunk (RIFF size, data size as given, frame count), a 16-bit stereo format chunk, a data
    chunk of data whose own size field says "see ds64", then the chunks after. */
std::vector<uint8_t> rf64(const std::vector<uint8_t>& data, uint64_t dataClaim,
                          const std::vector<std::vector<uint8_t>>& after)
{
    std::vector<uint8_t> body;
    const std::vector<uint8_t> format = WAVTest::fmtChunk(WAVTest::cFormat{});
    body.insert(body.end(), format.begin(), format.end());
    const std::vector<uint8_t> audio = WAVTest::chunk("data", data, -1);
    body.insert(body.end(), audio.begin(), audio.end());
    for (const auto& c : after)
        body.insert(body.end(), c.begin(), c.end());
    std::vector<uint8_t> out{'R', 'F', '6', '4', 0xFF, 0xFF, 0xFF, 0xFF, 'W', 'A', 'V', 'E', 'd', 's', '6', '4'};
    WAVTest::putLE(out, 28, 4);
    WAVTest::putLE(out, 4 + 36 + body.size(), 8); // the RIFF size
    WAVTest::putLE(out, dataClaim, 8);
    WAVTest::putLE(out, dataClaim / 4, 8);
    WAVTest::putLE(out, 0, 4); // no table
    out.insert(out.end(), body.begin(), body.end());
    return out;
}
} // namespace

namespace
{
/** bytes with the container size of their RIFF or FORM header set to end `into` bytes into the chunk at at. */
std::vector<uint8_t> endingInsideTheChunkAt(std::vector<uint8_t> bytes, size_t at, int into, bool bigEndian)
{
    const auto size = static_cast<uint32_t>(at + into - 8);
    for (int i = 0; i < 4; ++i)
        bytes[4 + size_t(i)] = static_cast<uint8_t>(size >> (bigEndian ? 24 - 8 * i : 8 * i));
    return bytes;
}
} // namespace

TEST_F(AudioSampleTest, EveryChunkTheDecoderReadsIsCheckedAgainstTheBytes)
{
    // The decoder reads every chunk whose header starts before the end its container gives (an RF64 file's
    // ds64 chunk gives the data size, and it reads on after the audio by that), whatever the chunk claims.
    // A sampler chunk claiming 1 MiB and 2^31 - 1 loops cost it that allocation and seconds of loops filling
    // its metadata from bytes the file does not have (a claim of 2 GiB: hours and gigabytes); a marker or
    // comment chunk claiming tens of thousands, a second or more for each read.
    std::vector<uint8_t> frames;
    for (int i = 0; i < 64; ++i)
        WAVTest::putLE(frames, static_cast<uint16_t>(static_cast<int16_t>(i * 256 - 8192)), 2);
    std::vector<uint8_t> sampler(36, 0);
    sampler[28] = sampler[29] = sampler[30] = 0xFF, sampler[31] = 0x7F; // 2^31 - 1 loops
    const std::vector<uint8_t> smplClaim = WAVTest::chunk("smpl", sampler, 1 << 20);
    std::vector<uint8_t> cues(4, 0);
    cues[0] = 0xA0, cues[1] = 0x86, cues[2] = 0x01; // 100,000 cue points in no bytes
    const std::vector<uint8_t> info = WAVTest::chunk("LIST", {'I', 'N', 'F', 'O'});
    // A RIFF file of 32 stereo frames, then one more chunk, whose RIFF size ends a byte into that chunk's header.
    const auto riffEndingInside = [&](const std::vector<uint8_t>& last) {
        const std::vector<uint8_t> format = WAVTest::fmtChunk(WAVTest::cFormat{});
        const std::vector<uint8_t> bytes = WAVTest::riff({format, WAVTest::chunk("data", frames), last});
        return endingInsideTheChunkAt(bytes, 12 + format.size() + 8 + frames.size(), 1, false);
    };
    // An AIFF file of 16 frames, then 65,535 markers in a chunk of none, its form ending a byte into that chunk.
    std::vector<uint8_t> markers = WAVTest::aiffFile(16, 44100.0, {});
    const size_t markersAt = markers.size();
    const std::vector<uint8_t> markChunk = WAVTest::aiffChunk("MARK", {0xFF, 0xFF});
    markers.insert(markers.end(), markChunk.begin(), markChunk.end());
    markers = endingInsideTheChunkAt(markers, markersAt, 1, true);
    struct Case
    {
        const char* name;
        std::vector<uint8_t> bytes;
        int32_t frames; // -1: refused
        const char* reason;
    };
    const Case cases[] = {
        {"RF64: a sampler chunk after the audio", rf64(frames, frames.size(), {smplClaim}), -1,
         "'smpl' chunk claims 1048576 bytes"},
        {"RF64: cue points after the audio", rf64(frames, frames.size(), {WAVTest::chunk("cue ", cues)}), -1,
         "claims 100000 cue points"},
        {"RF64: a list after the audio", rf64(frames, frames.size(), {info}), 32, ""},
        {"RF64: audio cut short", rf64(frames, 4000, {}), 32, ""},
        {"RIFF: a sampler chunk across the RIFF end", riffEndingInside(smplClaim), -1,
         "'smpl' chunk claims 1048576 bytes"},
        {"RIFF: a list across the RIFF end", riffEndingInside(info), 32, ""},
        {"AIFF: markers across the form's end", markers, -1, "claims 65535 markers"},
        // The decoder reads the count from the bytes after a chunk too short to hold it: here the pad byte.
        {"AIFF: comments counted past a chunk of one byte",
         WAVTest::aiffFile(16, 44100.0, {WAVTest::aiffChunk("COMT", {0xEC})}), -1, "claims 60416 comments"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const std::string error = errorOf([&] {
            const cAudioSampleInfo probe(static_cast<int>(c.bytes.size()), c.bytes.data());
            const auto sample = decodeBytes(c.bytes);
            EXPECT_EQ(uint32_t(c.frames), probe.fNumFrames);
            ASSERT_EQ(c.frames, sample->fNumFrames);
            for (int i = 0; i < 32; ++i)
                ASSERT_EQ((2 * i * 256 - 8192) / 32768.0f, sample->fData[size_t(i)]) << i;
        });
        if (c.frames < 0)
            EXPECT_NE(std::string::npos, error.find(c.reason)) << error;
        else
            EXPECT_EQ("no error", error);
    }
}

TEST_F(AudioSampleTest, AWavFileWhoseAudioComesBeforeItsFormatIsRefusedNotLoadedEmpty)
{
    // The decoder sizes the audio by the format it has met: this file loaded as a sample of no frames.
    const std::vector<uint8_t> frames = WAVTest::samples16({1000, -1000, 2000, -2000, 3000, -3000});
    const std::vector<uint8_t> dataFirst =
        WAVTest::riff({WAVTest::chunk("data", frames), WAVTest::fmtChunk(WAVTest::cFormat{})});
    const std::string refusal = "Cannot decode audio file (its data chunk comes before its format chunk)";
    EXPECT_EQ(refusal, errorOf([&] { cAudioSampleInfo(static_cast<int>(dataFirst.size()), dataFirst.data()); }));
    EXPECT_EQ(refusal, errorOf([&] { decodeBytes(dataFirst); }));

    // In the usual order, with other chunks before either, the same frames load as they are.
    const std::vector<uint8_t> usual = WAVTest::riff({WAVTest::chunk("LIST", {'I', 'N', 'F', 'O'}),
                                                      WAVTest::fmtChunk(WAVTest::cFormat{}),
                                                      WAVTest::chunk("data", frames)});
    const auto sample = decodeBytes(usual);
    ASSERT_EQ(3, sample->fNumFrames);
    EXPECT_EQ((std::vector<float>{1000 / 32768.0f, 2000 / 32768.0f, 3000 / 32768.0f, -1000 / 32768.0f,
                                  -2000 / 32768.0f, -3000 / 32768.0f}),
              sample->fData);
}

namespace
{
/** A 16-bit mono AIFF file whose COMM chunk claims claimedFrames, with a sound chunk of the offset field given, then
    pad bytes and samples, and the chunks after it. */
std::vector<uint8_t> aiffWithSoundOffset(uint32_t claimedFrames, uint32_t offset, size_t pad,
                                         const std::vector<int16_t>& samples,
                                         const std::vector<std::vector<uint8_t>>& after = {})
{
    std::vector<uint8_t> sound;
    WAVTest::putBE(sound, offset, 4);
    WAVTest::putBE(sound, 0, 4); // block size
    sound.insert(sound.end(), pad, 0x7F);
    for (int16_t v : samples)
        WAVTest::putBE(sound, static_cast<uint16_t>(v), 2);
    std::vector<std::vector<uint8_t>> chunks{WAVTest::commChunk(1, claimedFrames, 44100.0),
                                             WAVTest::aiffChunk("SSND", sound)};
    chunks.insert(chunks.end(), after.begin(), after.end());
    return WAVTest::aiff(chunks);
}
} // namespace

TEST_F(AudioSampleTest, AnAiffFilePlaysOnlyTheSamplesOfItsSoundChunk)
{
    // The sound chunk's samples start after its offset and block size fields and the bytes its offset skips, and
    // end with the chunk. An offset the decoder read as negative played the file's header as audio, one past the
    // chunk the chunk after it; a frame count claimed beyond the chunk played the chunk after it, or the sound
    // chunk's own fields counted as frames left silence at the end of a file cut short.
    const std::vector<int16_t> samples{1000, -2000, 3000, -4000};
    const std::vector<uint8_t> annotation =
        WAVTest::aiffChunk("ANNO", {'l', 'o', 'u', 'd', ' ', 'n', 'o', 'i', 's', 'e', ' ', '!'});
    std::vector<int16_t> forty = samples;
    forty.resize(40, 0);
    std::vector<uint8_t> cut = aiffWithSoundOffset(40, 0, 0, forty);
    cut.resize(cut.size() - 72); // the chunks still claim 40 frames; only the first four are there
    struct Case
    {
        const char* name;
        std::vector<uint8_t> bytes;
        const char* refusal; // null: loads the four samples
    };
    const Case cases[] = {
        {"no offset", aiffWithSoundOffset(4, 0, 0, samples), nullptr},
        {"an offset over pad bytes", aiffWithSoundOffset(4, 6, 6, samples), nullptr},
        {"more frames claimed than the chunk holds, a chunk after it",
         aiffWithSoundOffset(40, 0, 0, samples, {annotation}), nullptr},
        {"an offset over pad bytes, more frames claimed, a chunk after it",
         aiffWithSoundOffset(40, 6, 6, samples, {annotation}), nullptr},
        {"cut short after four frames", cut, nullptr},
        {"an offset of -16 (into the header)", aiffWithSoundOffset(4, 0xFFFFFFF0u, 0, samples),
         "Cannot decode audio file (its 'SSND' chunk's samples start 4294967280 bytes in, past the 8 it holds)"},
        {"an offset past the chunk, a chunk after it", aiffWithSoundOffset(4, 10, 0, samples, {annotation}),
         "Cannot decode audio file (its 'SSND' chunk's samples start 10 bytes in, past the 8 it holds)"},
        {"a chunk too short for its fields",
         WAVTest::aiff({WAVTest::commChunk(1, 4, 44100.0), WAVTest::aiffChunk("SSND", {0, 0, 0, 0}),
                        annotation}),
         "Cannot decode audio file (its 'SSND' chunk holds 4 bytes, too few for its offset and block size)"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        if (c.refusal != nullptr)
        {
            EXPECT_EQ(c.refusal, errorOf([&] { cAudioSampleInfo(static_cast<int>(c.bytes.size()), c.bytes.data()); }));
            EXPECT_EQ(c.refusal, errorOf([&] { decodeBytes(c.bytes); }));
            continue;
        }
        const cAudioSampleInfo info(static_cast<int>(c.bytes.size()), c.bytes.data());
        EXPECT_EQ(4u, info.fNumFrames);
        const auto sample = decodeBytes(c.bytes);
        EXPECT_EQ((std::vector<float>{1000 / 32768.0f, -2000 / 32768.0f, 3000 / 32768.0f, -4000 / 32768.0f}),
                  sample->fData);
    }

    // A file cut inside the sound chunk's fields holds no samples.
    std::vector<uint8_t> noSamples = aiffWithSoundOffset(4, 0, 0, samples);
    noSamples.resize(noSamples.size() - 8 - 4);
    EXPECT_EQ(0, decodeBytes(noSamples)->fNumFrames);
}

TEST_F(AudioSampleTest, AProbeOfAFilesFirstBytesTellsWhatTheWholeFileHolds)
{
    // A WAV or AIFF header from the first bytes: the frames of the whole file, as the probe of all its bytes gives.
    for (const char* file : {"long-pcm16.wav", "long.aiff"})
    {
        SCOPED_TRACE(file);
        const std::vector<uint8_t> bytes = readFixture(file);
        const cAudioSampleInfo whole(static_cast<int>(bytes.size()), bytes.data());
        const cAudioSampleInfo first(256, bytes.data(), static_cast<int64_t>(bytes.size()));
        EXPECT_EQ(8192u, first.fNumFrames);
        EXPECT_EQ(whole.fNumFrames, first.fNumFrames);
        EXPECT_EQ(whole.fNumChannels, first.fNumChannels);
        EXPECT_EQ(whole.fSampleRate, first.fSampleRate);
        // A file shorter than its header claims holds the frames of its bytes.
        const cAudioSampleInfo cut(256, bytes.data(), static_cast<int64_t>(bytes.size()) - 4 * 192);
        EXPECT_EQ(8192u - 192u, cut.fNumFrames);
    }
    // Compressed files, and headers whose samples start past the bytes given, only the whole file tells.
    const std::vector<uint8_t> flac = readFixture("long.flac");
    const std::vector<uint8_t> ogg = readFixture("long.ogg");
    const std::vector<uint8_t> wav = readFixture("long-pcm16.wav");
    EXPECT_EQ("Cannot probe audio file (its samples do not start in its first 256 bytes)",
              errorOf([&] { cAudioSampleInfo(256, flac.data(), static_cast<int64_t>(flac.size())); }));
    EXPECT_EQ("Cannot probe audio file (its samples do not start in its first 256 bytes)",
              errorOf([&] { cAudioSampleInfo(256, ogg.data(), static_cast<int64_t>(ogg.size())); }));
    EXPECT_EQ("Cannot probe audio file (its samples do not start in its first 20 bytes)",
              errorOf([&] { cAudioSampleInfo(20, wav.data(), static_cast<int64_t>(wav.size())); }));
}

TEST_F(AudioSampleTest, AFlacStreamThatDoesNotKnowItsLengthDecodesWhole)
{
    // A stream's encoder writes a total of 0 when it cannot seek back to fill it in.
    std::vector<uint8_t> flac = readFixture("long.flac");
    ASSERT_EQ(0, std::memcmp(flac.data(), "fLaC", 4));
    flac[21] = uint8_t(flac[21] & 0xF0);
    for (int i = 0; i < 4; ++i)
        flac[22 + i] = 0;
    const cAudioSampleInfo info(static_cast<int>(flac.size()), flac.data());
    EXPECT_EQ(8192u, info.fNumFrames);
    const auto sample = decodeBytes(flac);
    ASSERT_EQ(8192, sample->fNumFrames);
    for (int i = 0; i < 8192; ++i)
        ASSERT_NEAR(0.25 * std::sin(2.0 * kPi * 1000.0 * i / 44100.0), sample->fData[size_t(8192 + i)], 1.0 / 32768.0)
            << i;
}
