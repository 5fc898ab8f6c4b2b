/*
 * Exercises a WAV reader on files built in memory and on stored fixtures. Opening a file scans its
 * chunks and either refuses it with an exception text or fixes the format and frame count; reads
 * then take a start frame and a frame count and deliver interleaved floats or integers. The tests
 * cover sample conversion, reads split into pieces of limited size, the chunk orders that are
 * accepted, the order in which header faults are reported, and sizes far beyond the real data.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <limits>

#include "AllocationCounter.h"
#include "WAVTestFiles.h"
#include "utilities/OrboAudioFiles.h"

using namespace WAVTest;
using OrboAudioFiles::WAVReader;

namespace
{
// The reader keeps a plain pointer to its byte source: both live here.
struct cOpened
{
    // The reader already parses the header in its constructor, so the source has to be complete by
    // then. Members are constructed in declaration order, which is why source is declared before
    // reader. A copied or moved object would hold a reader that still points at the old source.
    explicit cOpened(std::vector<uint8_t> bytes) : source(std::move(bytes)), reader(&source) {}
    cMemoryByteReader source;
    WAVReader reader;
};

// Returns the text of the reader's exception, or "accepted" if the file opens. Other exception
// types, such as the byte source's std::out_of_range, pass through and fail the calling test.
std::string refusalOf(const std::vector<uint8_t>& bytes)
{
    cMemoryByteReader source(bytes);
    try
    {
        WAVReader reader(&source);
    }
    catch (const OrboAudioFiles::Exception& e)
    {
        return e.what();
    }
    return "accepted";
}

// Takes int values so that bytes such as 0xFF can be listed without a cast; the low eight bits of
// each are kept.
std::vector<uint8_t> bytesOf(std::initializer_list<int> values)
{
    std::vector<uint8_t> out;
    for (int v : values)
        out.push_back(static_cast<uint8_t>(v));
    return out;
}
} // namespace

TEST(WAVReaderTest, IntegerSamplesConvertByTheirContainerWidth)
{
    struct Case
    {
        const char* what;
        uint16_t bits;
        std::vector<uint8_t> data; // one mono sample each
        std::vector<float> expected;
    };
    // The divisor follows from the bytes a sample occupies. An 8-bit 255 becomes (255 - 128) / 128
    // = 0.9921875. The 20-bit sample 00 00 40 is 0x400000 in three bytes, and 4194304 / 8388608 =
    // 0.5. A 32-bit 2147483647 has no exact float, so it rounds up to 2^31 and reads as 1.
    const Case cases[] = {
        {"8-bit is unsigned", 8, bytesOf({0, 128, 255}), {-1.0f, 0.0f, 0.9921875f}},
        {"16-bit", 16, samples16({-32768, 32767, 1}), {-1.0f, 0.999969482421875f, 1.0f / 32768.0f}},
        {"24-bit", 24, bytesOf({0, 0, 0x80, 0xFF, 0xFF, 0x7F, 0xFF, 0xFF, 0xFF}), {-1.0f, float(8388607.0 / 8388608.0), -1.0f / 8388608.0f}},
        {"largest 32-bit value rounds to 1", 32, bytesOf({0xFF, 0xFF, 0xFF, 0x7F, 0, 0, 0, 0x80}), {1.0f, -1.0f}},
        // 20 valid bits left-justified in 3 bytes: the scale is 2^-23, not 2^-19.
        {"20 bits in 3 bytes", 20, bytesOf({0x00, 0x00, 0x40}), {0.5f}},
        {"12 bits in 2 bytes", 12, samples16({0x4000}), {0.5f}},
    };
    for (const Case& c : cases)
    {
        cFormat format;
        format.channels = 1;
        format.bits = c.bits;
        cOpened file(wav(format, c.data));
        ASSERT_EQ(static_cast<int>(c.expected.size()), file.reader.getLengthInFrames()) << c.what;
        // 99 lies outside the range of converted samples, so a sample the read leaves unwritten
        // shows up in the comparison.
        std::vector<float> out(c.expected.size(), 99.0f);
        file.reader.readInterleaved(0, static_cast<int>(out.size()), out.data());
        EXPECT_EQ(c.expected, out) << c.what;
    }
}

TEST(WAVReaderTest, IntegerReadsKeepTheFileWidth)
{
    cFormat format;
    format.channels = 1;
    cOpened file(wav(format, samples16({-32768, 32767, -1})));
    std::vector<int32_t> out(3);
    file.reader.readInterleavedInt(0, 3, out.data());
    // A 16-bit -32768 comes back as -32768, not shifted up to a 24-bit or 32-bit scale.
    EXPECT_EQ((std::vector<int32_t>{-32768, 32767, -1}), out);
}

TEST(WAVReaderTest, FloatDataReadAsIntegersAtThe24BitScale)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // The third and fourth values are half a step at the 2^23 scale, which shows the rounding
    // direction. 300 * 8388608 is 2516582400, above the int32 maximum of 2147483647, so it and its
    // negative show the clamping.
    const std::vector<float> values{0.5f, -0.5f, 1.0f / 16777216.0f, -1.0f / 16777216.0f, 0.3f, 300.0f, -300.0f, nan};
    cFormat format;
    format.tag = 3;
    format.bits = 32;
    format.channels = 1;
    cOpened file(wav(format, samplesFloat(values)));
    ASSERT_TRUE(file.reader.isFloat());
    std::vector<int32_t> out(values.size());
    file.reader.readInterleavedInt(0, static_cast<int>(values.size()), out.data());
    // Stops before the last value: converting NaN to an integer is undefined in C++, so the
    // formula cannot supply an expectation for it.
    for (size_t i = 0; i + 1 < values.size(); ++i)
    {
        // floor(x * 2^23 + 0.5), the product in single precision, clamped to int32.
        const double expected = std::clamp(std::floor(double(values[i] * 8388608.0f) + 0.5), double(INT32_MIN), double(INT32_MAX));
        EXPECT_EQ(static_cast<int32_t>(expected), out[i]) << "value " << values[i];
    }
    EXPECT_EQ(4194304, out[0]);
    EXPECT_EQ(1, out[2]) << "half a step rounds up";
    EXPECT_EQ(0, out[3]) << "minus half a step rounds up to 0";
    EXPECT_EQ(INT32_MAX, out[5]);
    EXPECT_EQ(INT32_MIN, out[6]);
    EXPECT_EQ(0, out.back()) << "NaN has no integer; it reads as 0";

    std::vector<float> floats(values.size());
    file.reader.readInterleaved(0, static_cast<int>(values.size()), floats.data());
    EXPECT_EQ(0.3f, floats[4]) << "float data is copied as stored";
}

TEST(WAVReaderTest, SoxFixturesReadAsSoxReadsThem)
{
    struct Case
    {
        const char* stem;
        int channels;
        int bits;
        bool isFloat;
    };
    const Case cases[] = {{"pcm8", 2, 8, false},        {"pcm16", 2, 16, false}, {"pcm24", 2, 24, false},
                          {"pcm24-tag1", 2, 24, false}, {"pcm32", 2, 32, false}, {"float32", 2, 32, true},
                          {"pcm16-mono", 1, 16, false}};
    for (const Case& c : cases)
    {
        cOpened file(readFixture(std::string(c.stem) + ".wav"));
        const std::vector<float> expected = soxFloats(c.stem);
        EXPECT_EQ(c.channels, file.reader.getNumChannels()) << c.stem;
        EXPECT_EQ(c.bits, file.reader.getBitsPerSample()) << c.stem;
        EXPECT_EQ(c.isFloat, file.reader.isFloat()) << c.stem;
        EXPECT_EQ(44100.0, file.reader.getSampleRate()) << c.stem;
        ASSERT_EQ(512, file.reader.getLengthInFrames()) << c.stem;
        // Sized from the stored expectation, which therefore has to hold 512 frames times the
        // channel count; the read below writes that many floats.
        std::vector<float> out(expected.size());
        file.reader.readInterleaved(0, 512, out.data());
        EXPECT_EQ(expected, out) << c.stem;
        // No single request to the byte source may exceed 8192 bytes, so larger reads have to be
        // split.
        EXPECT_LE(file.source.largestRequest, 8192u) << c.stem;
    }
}

TEST(WAVReaderTest, ExtensibleAndTagOneFilesOfTheSameDataReadAlike)
{
    // The same stereo audio under two kinds of format chunk. 512 frames of two channels make the
    // 1024 values compared, and both read paths have to agree.
    cOpened extensible(readFixture("pcm24.wav"));
    cOpened plain(readFixture("pcm24-tag1.wav"));
    std::vector<int32_t> a(1024), b(1024);
    extensible.reader.readInterleavedInt(0, 512, a.data());
    plain.reader.readInterleavedInt(0, 512, b.data());
    EXPECT_EQ(a, b);
    std::vector<float> fa(1024), fb(1024);
    extensible.reader.readInterleaved(0, 512, fa.data());
    plain.reader.readInterleaved(0, 512, fb.data());
    EXPECT_EQ(fa, fb);
}

TEST(WAVReaderTest, ReadsFromAnyFrameEqualTheSliceOfAWholeRead)
{
    for (const char* name : {"pcm24.wav", "float32.wav", "pcm8.wav"})
    {
        cOpened file(readFixture(name));
        std::vector<float> whole(1024);
        file.reader.readInterleaved(0, 512, whole.data());
        std::vector<int32_t> wholeInt(1024);
        file.reader.readInterleavedInt(0, 512, wholeInt.data());
        // Offsets count frames while the buffers count samples, hence the factor 2: from frame 37
        // the read covers 475 frames, which match the whole read from sample 74 on. The odd starts
        // give byte positions that fall on no round boundary.
        for (int start : {1, 37, 255, 500})
        {
            const int count = 512 - start;
            std::vector<float> part(size_t(2 * count));
            file.reader.readInterleaved(start, count, part.data());
            EXPECT_TRUE(std::equal(part.begin(), part.end(), whole.begin() + 2 * start)) << name << " from " << start;
            std::vector<int32_t> partInt(size_t(2 * count));
            file.reader.readInterleavedInt(start, count, partInt.data());
            EXPECT_TRUE(std::equal(partInt.begin(), partInt.end(), wholeInt.begin() + 2 * start)) << name;
        }
    }
}

TEST(WAVReaderTest, LongReadsGoThroughTheWorkingAreaInPiecesWithoutAllocating)
{
    // 5000 stereo 24-bit frames: several pieces of every read path.
    std::vector<uint8_t> data;
    for (int i = 0; i < 10000; ++i)
        putLE(data, static_cast<uint32_t>(i * 811), 3);
    cFormat format;
    format.bits = 24;
    cOpened file(wav(format, data));
    std::vector<float> out(10000);
    std::vector<int32_t> outInt(10000);
    {
        // The output buffers are allocated before this scope opens, so the count covers the two
        // reads alone. Where counting is not available the check is skipped, but the reads still
        // run for the comparisons below.
        cAllocationCountScope allocations;
        file.reader.readInterleaved(0, 5000, out.data());
        file.reader.readInterleavedInt(0, 5000, outInt.data());
        if (cAllocationCountScope::available())
        {
            EXPECT_EQ(0, allocations.count());
        }
    }
    // The data is 5000 * 6 = 30000 bytes, so each of the two reads needs at least four requests.
    EXPECT_LE(file.source.largestRequest, 8192u);
    for (int i = 0; i < 10000; ++i)
    {
        int32_t v = (i * 811) & 0xFFFFFF;
        if (v & 0x800000)
            v -= 0x1000000;
        ASSERT_EQ(v, outInt[size_t(i)]) << i;
        ASSERT_EQ(static_cast<float>(v / 8388608.0), out[size_t(i)]) << i;
    }
}

TEST(WAVReaderTest, AnIncompleteLastFrameIsDropped)
{
    cFormat format; // 16-bit stereo: 4 bytes a frame
    // Seven bytes hold one whole frame of four; the three left over do not count.
    cOpened file(wav(format, std::vector<uint8_t>(7, 0)));
    EXPECT_EQ(1, file.reader.getLengthInFrames());
}

TEST(WAVReaderTest, AcceptedChunkLayouts)
{
    cFormat format;
    format.channels = 1;
    const std::vector<uint8_t> data = samples16({100, -200});
    struct Case
    {
        const char* what;
        std::vector<uint8_t> bytes;
    };
    // The repeated chunks here come after the scan has met one format and one data chunk, where it
    // stops. A repeat met before that point is refused, as the next test shows. The three-byte
    // chunk needs its pad byte skipped, or the scan would look for the next header one byte early.
    const Case cases[] = {
        {"data before fmt, an odd chunk between them skipped with its pad byte",
         riff({chunk("data", data), chunk("odd ", {1, 2, 3}), fmtChunk(format)})},
        {"a second data chunk after both were found is never seen",
         riff({fmtChunk(format), chunk("data", data), chunk("data", data)})},
        {"a second fmt chunk after both were found is never seen",
         riff({chunk("LIST", {1, 2, 3, 4}), fmtChunk(format), chunk("data", data), fmtChunk(format)})},
    };
    for (const Case& c : cases)
    {
        cOpened file(c.bytes);
        ASSERT_EQ(2, file.reader.getLengthInFrames()) << c.what;
        // The values are read as well as counted, since a wrong data position could still give the
        // right number of frames.
        std::vector<int32_t> out(2);
        file.reader.readInterleavedInt(0, 2, out.data());
        EXPECT_EQ((std::vector<int32_t>{100, -200}), out) << c.what;
    }
}

TEST(WAVReaderTest, RefusalsReportTheFirstFaultMet)
{
    const std::vector<uint8_t> data = samples16({1, 2});
    // Applies one change to a default format and returns it, so each case below shows just the
    // fields that differ from an accepted header.
    auto format = [](auto change) {
        cFormat f;
        change(f);
        return f;
    };
    std::vector<uint8_t> notRiff = wav(cFormat{}, data);
    notRiff[0] = 'X';
    struct Case
    {
        const char* what;
        std::vector<uint8_t> bytes;
        const char* expected;
    };
    // Several cases fix the order of the checks. The bit width is tested before the block align,
    // so a header with both wrong reports the width. A 24-bit float passes the width check and is
    // refused later for its format. A RIFF size of 4 covers just the WAVE word, so the chunks
    // behind it are not looked at. When format and data are both absent, the missing format is the
    // one reported.
    const Case cases[] = {
        {"not RIFF", notRiff, "Invalid WAV file (not valid RIFF WAVE format)"},
        {"RIFF size below 4", riff({}, 3), "Invalid WAV file (not valid RIFF WAVE format)"},
        {"RIFF size 4", riff({fmtChunk(cFormat{}), chunk("data", data)}, 4), "Invalid WAV file (missing format chunk)"},
        {"64-bit float", readFixture("float64.wav"), "Invalid WAV file (unsupported bit resolution)"},
        {"24-bit float", wav(format([](cFormat& f) { f.tag = 3; f.bits = 24; }), data),
         "Cannot read WAV file (unsupported float format)"},
        {"unknown chunk with a negative size", riff({chunk("junk", {}, -2), fmtChunk(cFormat{}), chunk("data", data)}),
         "Invalid WAV file (encountered an invalid chunk size)"},
        {"two data chunks before fmt", riff({chunk("data", data), chunk("data", data), fmtChunk(cFormat{})}),
         "Invalid WAV file (found more than one data chunk)"},
        {"two fmt chunks before data", riff({fmtChunk(cFormat{}), fmtChunk(cFormat{}), chunk("data", data)}),
         "Invalid WAV file (found more than one format chunk)"},
        {"format payload of 14 bytes", wav(format([](cFormat& f) { f.payloadSize = 14; }), data),
         "Invalid WAV file (format chunk too small)"},
        {"bits 0", wav(format([](cFormat& f) { f.bits = 0; f.blockAlign = 4; }), data),
         "Invalid WAV file (unsupported bit resolution)"},
        {"bits 0 beats a bad block align", wav(format([](cFormat& f) { f.bits = 0; f.blockAlign = 7; }), data),
         "Invalid WAV file (unsupported bit resolution)"},
        {"block align", wav(format([](cFormat& f) { f.blockAlign = 3; }), data), "Invalid WAV file (invalid block align)"},
        {"extensible payload below 40", wav(format([](cFormat& f) { f.extensible = true; f.payloadSize = 38; }), data),
         "Invalid WAV file (format chunk too small)"},
        {"extension size below 22", wav(format([](cFormat& f) { f.extensible = true; f.extensionSize = 20; }), data),
         "Invalid WAV file (format chunk too small)"},
        {"sub-format GUID", wav(format([](cFormat& f) { f.extensible = true; f.badGuid = true; }), data),
         "Cannot read WAV file (unsupported waveex sub-format)"},
        {"extensible float of 24 bits", wav(format([](cFormat& f) { f.extensible = true; f.subFormat = 3; f.bits = 24; }), data),
         "Cannot read WAV file (unsupported float format)"},
        {"tag 2", wav(format([](cFormat& f) { f.tag = 2; }), data), "Cannot read WAV file (unsupported format tag)"},
        {"extensible with sub-format 2", wav(format([](cFormat& f) { f.extensible = true; f.subFormat = 2; }), data),
         "Cannot read WAV file (unsupported format tag)"},
        {"no data chunk", riff({fmtChunk(cFormat{})}), "Invalid WAV file (missing data chunk)"},
        {"no chunk at all", riff({}), "Invalid WAV file (missing format chunk)"},
        // Header values nothing may divide by or size a working-area piece with.
        {"no channel, block align 0", wav(format([](cFormat& f) { f.channels = 0; }), data),
         "Invalid WAV file (unsupported channel count)"},
        {"4096 channels", wav(format([](cFormat& f) { f.channels = 4096; f.bits = 8; }), data),
         "Invalid WAV file (unsupported channel count)"},
        {"a channel count negative as int16",
         wav(format([](cFormat& f) { f.channels = 0xFFFF; f.bits = 8; f.blockAlign = 0xFFFF; }), data),
         "Invalid WAV file (unsupported channel count)"},
        {"65 channels", wav(format([](cFormat& f) { f.channels = 65; f.bits = 8; }), data),
         "Invalid WAV file (unsupported channel count)"},
        // Rates no recording has: a damaged or hostile header.
        {"rate 2143289344", wav(format([](cFormat& f) { f.rate = 2143289344; }), data),
         "Invalid WAV file (a sample rate of 2143289344 Hz, outside 1000 to 768000 Hz)"},
        {"rate 999", wav(format([](cFormat& f) { f.rate = 999; }), data),
         "Invalid WAV file (a sample rate of 999 Hz, outside 1000 to 768000 Hz)"},
        {"rate 768001", wav(format([](cFormat& f) { f.rate = 768001; }), data),
         "Invalid WAV file (a sample rate of 768001 Hz, outside 1000 to 768000 Hz)"},
    };
    // A file that opens by mistake compares as "accepted" and fails with the name of its case.
    for (const Case& c : cases)
        EXPECT_EQ(c.expected, refusalOf(c.bytes)) << c.what;
}

TEST(WAVReaderTest, HostileSizesNeitherWrapNorReadOutsideTheFile)
{
    cFormat format;
    // A chunk of 2^31 - 1 bytes: its end lies beyond 4 GiB in 64 bits; the
    // scan stops instead of wrapping around to the start of the file.
    EXPECT_EQ("Invalid WAV file (missing format chunk)",
              refusalOf(riff({chunk("junk", {}, INT32_MAX), fmtChunk(format), chunk("data", {})}, INT32_MAX)));

    // A data size near 2^31 is taken as the header says; reads beyond the
    // bytes there fail in the byte source, not in memory.
    std::vector<uint8_t> bytes = riff({fmtChunk(format), chunk("data", samples16({1, 2}), INT32_MAX - 1)});
    cOpened file(bytes);
    // 2147483646 / 4 is 536870911 whole frames, taken from the declared size although only one
    // frame is present.
    EXPECT_EQ((INT32_MAX - 1) / 4, file.reader.getLengthInFrames());
    std::vector<float> out(2);
    file.reader.readInterleaved(0, 1, out.data());
    EXPECT_EQ(1.0f / 32768.0f, out[0]);
    EXPECT_THROW(file.reader.readInterleaved(1000, 1, out.data()), std::out_of_range);
    // The last declared frame starts 2147483640 bytes into the data; with the header in front, its
    // file position no longer fits in 32 bits, so the position has to be computed in 64.
    EXPECT_THROW(file.reader.readInterleaved(file.reader.getLengthInFrames() - 1, 1, out.data()), std::out_of_range);
    // At 4 bytes a frame this lies 400 bytes before the data, ahead of the first byte of the file.
    // It is reported with the library's own exception type, unlike the reads past the end.
    EXPECT_THROW(file.reader.readInterleaved(-100, 1, out.data()), OrboAudioFiles::Exception) << "before the file";
    // The end also follows the declared size; one cut to the bytes present would lie below 100.
    EXPECT_GT(file.reader.getDataEnd(), int64_t{INT32_MAX} - 100);

    // Short files: the byte source's error passes through the constructor.
    EXPECT_THROW(WAVReader(std::make_unique<cMemoryByteReader>(bytesOf({'R', 'I', 'F', 'F'})).get()), std::out_of_range);
}
