/*
 * Checks the sample type that keeps its whole decoded audio in memory, built either straight from
 * float vectors or from WAV bytes. Built samples have values chosen so that each output frame can
 * be predicted; decoded ones go from bytes through a stream, a byte reader and the WAV reader, and
 * are compared with stored float values or with the integers they were written from. Many
 * destination buffers are filled with 99 before a read, so a frame left unwritten cannot pass for
 * silence. The last test drives the byte reader alone, over a six-byte stream.
 */
#include <gtest/gtest.h>

#include <regex>

#include "../../utilities/AllocationCounter.h"
#include "../../utilities/WAVTestFiles.h"
#include "OBACTestFiles.h"
#include "tamber/samples/AERawSample.h"
#include "utilities/Exceptions.h"

using namespace WAVTest;

namespace
{
// Each channel gets a shared vector of its own even when the contents are equal, which the IsMono
// check further down depends on.
std::unique_ptr<cAERawSample> rawSample(std::vector<float> left, std::vector<float> right, float rate = 44100.0f)
{
    return std::make_unique<cAERawSample>(std::make_shared<const std::vector<float>>(std::move(left)),
                                          std::make_shared<const std::vector<float>>(std::move(right)), rate);
}

// Decodes bytes the way the sample manager does: a resource stream, its byte
// reader, the WAV reader.
std::unique_ptr<cAERawSample> decode(const std::vector<uint8_t>& bytes)
{
    auto stream = OBACTest::streamOf(bytes);
    cInputStreamByteReader byteReader(stream.get());
    // The WAV reader works through byteReader and that through the stream, so all three must live
    // until decoding returns. The sample is used after they are gone.
    OrboAudioFiles::WAVReader reader(&byteReader);
    return std::unique_ptr<cAERawSample>(decodeWAVToRawSample(reader, stream->getSize()));
}
} // namespace

TEST(AERawSampleTest, ReadStereoPadsWithSilenceOutsideTheSample)
{
    const auto sample = rawSample({1, 2, 3, 4, 5}, {-1, -2, -3, -4, -5});
    std::vector<float> left(20, 99.0f), right(20, 99.0f);
    // Output index i holds source frame i - 10: indices 0 to 9 lie before the sample, 10 to 14 are
    // its five frames, 15 to 19 lie past the end. The returned count includes the padding.
    EXPECT_EQ(20, sample->ReadStereo(-10, 20, left.data(), right.data()));
    for (int i = 0; i < 20; ++i)
    {
        // Index 10 expects 1 and index 14 expects 5. The right channel is the negation, so swapped
        // channels would show; in the silent part -0.0f compares equal to 0.0f.
        const float expected = (i >= 10 && i < 15) ? float(i - 9) : 0.0f;
        EXPECT_EQ(expected, left[size_t(i)]) << i;
        EXPECT_EQ(-expected, right[size_t(i)]) << i;
    }

    std::vector<float> l(64, 99.0f), r(64, 99.0f);
    EXPECT_EQ(64, sample->ReadStereo(sample->GetLength(), 64, l.data(), r.data()));
    EXPECT_EQ(std::vector<float>(64, 0.0f), l);
    EXPECT_EQ(std::vector<float>(64, 0.0f), r);

    std::vector<float> tail(4, 99.0f), tailRight(4, 99.0f);
    // Frames 3 and 4 hold the values 4 and 5; the other two lie past the end.
    EXPECT_EQ(4, sample->ReadStereo(3, 4, tail.data(), tailRight.data()));
    EXPECT_EQ((std::vector<float>{4, 5, 0, 0}), tail);

    // Offsets near the int32 limits: positions must not wrap into the sample.
    std::vector<float> far(8, 99.0f), farRight(8, 99.0f);
    EXPECT_EQ(8, sample->ReadStereo(INT32_MAX - 3, 8, far.data(), farRight.data()));
    EXPECT_EQ(std::vector<float>(8, 0.0f), far);
    EXPECT_EQ(8, sample->ReadStereo(INT32_MIN, 8, far.data(), farRight.data()));
    EXPECT_EQ(std::vector<float>(8, 0.0f), far);

    // A count of zero or less comes back as it was given and nothing is written, so a single float
    // is enough as the target.
    float untouched = 99.0f;
    EXPECT_EQ(0, sample->ReadStereo(0, 0, &untouched, &untouched));
    EXPECT_EQ(-3, sample->ReadStereo(0, -3, &untouched, &untouched));
    EXPECT_EQ(99.0f, untouched);
}

TEST(AERawSampleTest, ReadStereoAllocatesNothing)
{
    const auto sample = rawSample(std::vector<float>(5000, 0.5f), std::vector<float>(5000, -0.5f));
    // Allocated before the counting scope opens, so that only the reads are counted.
    std::vector<float> left(1024), right(1024);
    cAllocationCountScope allocations;
    // Offsets run from -512 to 5632 in steps of 1024: the first read straddles the start, the one
    // at 4608 straddles the end at 5000, and the last lies wholly past it.
    for (int offset = -512; offset < 6000; offset += 1024)
        sample->ReadStereo(offset, 1024, left.data(), right.data());
    if (cAllocationCountScope::available())
    {
        EXPECT_EQ(0, allocations.count());
    }
}

TEST(AERawSampleTest, FixedAnswersOfAResidentSample)
{
    const auto sample = rawSample({1, 2, 3}, {1, 2, 3}, 22050.0f);
    EXPECT_FALSE(sample->IsMono()) << "equal channels in two vectors are not mono";
    EXPECT_EQ(3, sample->GetLength());
    EXPECT_EQ(22050.0f, sample->GetSampleRate());
    // Any start position will do for audio held in memory, so even 1234, far past the three
    // frames, is left as it is.
    EXPECT_EQ(1234, sample->AlignReadLength(1234));
    EXPECT_TRUE(sample->IsRangeReady(-100, 1 << 30));
    // The peak answers do not look at the audio: frame 2 holds 3 but reports 1, and the peak
    // position is 0.
    EXPECT_EQ(1.0f, sample->GetPeakAt(2));
    EXPECT_EQ(0, sample->GetPeakPosition());
    EXPECT_EQ(1, sample->GetFramesPerBlock());
    // Returning the job's cluster count, 17, means that nothing is left to load, so one step
    // completes the job.
    const cAESampleLoadJob job(1, 0, sample.get(), 0, 17);
    EXPECT_EQ(17, sample->ExecuteLoadJob(job, 0));
    EXPECT_TRUE(std::regex_match(sample->GetName(), std::regex("cAERawSample @[0-9a-f]{16}")));
    const auto other = rawSample({1}, {1});
    EXPECT_NE(sample->GetName(), other->GetName());
    char expected[32];
    std::snprintf(expected, sizeof expected, "%016llx", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(sample.get())));
    EXPECT_EQ(std::string("cAERawSample @") + expected, sample->GetName()) << "named by its address";
}

TEST(AERawSampleTest, SoxFixturesDecodeToTheValuesSoxWrote)
{
    for (const char* stem : {"pcm8", "pcm16", "pcm24", "pcm24-tag1", "pcm32", "float32"})
    {
        const auto sample = decode(readFixture(std::string(stem) + ".wav"));
        const std::vector<float> sox = soxFloats(stem);
        // Checked with ASSERT because the loops below rely on 512 frames.
        ASSERT_EQ(512, sample->GetLength()) << stem;
        EXPECT_FALSE(sample->IsMono()) << stem;
        EXPECT_EQ(44100.0f, sample->GetSampleRate());
        std::vector<float> left(512), right(512);
        EXPECT_EQ(512, sample->ReadStereo(0, 512, left.data(), right.data()));
        // The expected floats are interleaved, left at 2i and right at 2i + 1. They are compared
        // exactly, so a different scaling or rounding fails.
        for (size_t i = 0; i < 512; ++i)
        {
            ASSERT_EQ(sox[2 * i], left[i]) << stem << " frame " << i;
            ASSERT_EQ(sox[2 * i + 1], right[i]) << stem << " frame " << i;
        }
    }
}

TEST(AERawSampleTest, AMonoFileIsMonoAndFillsBothChannelsAlike)
{
    const auto sample = decode(readFixture("pcm16-mono.wav"));
    const std::vector<float> sox = soxFloats("pcm16-mono");
    EXPECT_TRUE(sample->IsMono());
    std::vector<float> left(512), right(512);
    sample->ReadStereo(0, 512, left.data(), right.data());
    EXPECT_EQ(sox, left);
    EXPECT_EQ(sox, right);
}

TEST(AERawSampleTest, DecodingRunsInPiecesAcrossLongFiles)
{
    // 5000 stereo frames: three pieces, the last one short.
    std::vector<int16_t> values;
    for (int i = 0; i < 5000; ++i)
    {
        // Left counts up while right counts down, so a piece written to the wrong place shows at
        // once.
        values.push_back(static_cast<int16_t>(i));
        values.push_back(static_cast<int16_t>(-i));
    }
    const auto sample = decode(wav(cFormat{}, samples16(values)));
    ASSERT_EQ(5000, sample->GetLength());
    std::vector<float> left(5000), right(5000);
    sample->ReadStereo(0, 5000, left.data(), right.data());
    for (int i = 0; i < 5000; ++i)
    {
        ASSERT_EQ(float(i) / 32768.0f, left[size_t(i)]) << i;
        ASSERT_EQ(float(-i) / 32768.0f, right[size_t(i)]) << i;
    }
}

TEST(AERawSampleTest, AFileWithoutFramesIsSilence)
{
    const auto sample = decode(wav(cFormat{}, {}));
    EXPECT_EQ(0, sample->GetLength());
    std::vector<float> left(8, 99.0f), right(8, 99.0f);
    EXPECT_EQ(8, sample->ReadStereo(0, 8, left.data(), right.data()));
    EXPECT_EQ(std::vector<float>(8, 0.0f), left);
}

TEST(AERawSampleTest, RefusedFiles)
{
    try
    {
        decode(readFixture("six-channels.wav"));
        // Reached only if decode returned. FAIL leaves the test without throwing an xRZException,
        // so the handler below cannot swallow it.
        FAIL() << "six channels accepted";
    }
    catch (const xRZException& e)
    {
        EXPECT_STREQ("More than two channels in wav file", e.what());
    }

    // A data chunk that claims a million frames in a file of a few bytes is
    // refused as the stream would refuse the read, before the claimed size
    // is allocated.
    const std::vector<uint8_t> bytes = riff({fmtChunk(cFormat{}), chunk("data", samples16({1, 2}), 4000000)});
    // The header claims 4,000,000 bytes, four for each stereo frame, while only one such frame
    // follows.
    EXPECT_THROW(decode(bytes), xRZEOFException);

    // Errors of the WAV reader pass through unchanged.
    EXPECT_THROW(decode(riff({})), OrboAudioFiles::Exception);
}

TEST(InputStreamByteReaderTest, PositionsThenReadsAndRefusesWhatTheStreamCannotTake)
{
    auto stream = OBACTest::streamOf({10, 11, 12, 13, 14, 15});
    cInputStreamByteReader reader(stream.get());
    uint8_t out[3] = {};
    // The arguments are position, byte count and destination: three bytes from position 2 are 12,
    // 13 and 14.
    reader.read(2, 3, out);
    EXPECT_EQ(12, out[0]);
    EXPECT_EQ(14, out[2]);
    reader.read(0, 1, out);
    EXPECT_EQ(10, out[0]) << "every read sets its own position";

    // A short read can never pass as success: the stream throws.
    EXPECT_ANY_THROW(reader.read(4, 3, out));
    // Beyond int32 the stream's count and the 2 GiB file limit end: refused before the call.
    EXPECT_THROW(reader.read(0x80000000u, 1, out), xRZEOFException);
    // Position and count are limited separately; 0x80000000 is one more than INT32_MAX. The
    // refusal must come before any write, since out has room for three bytes.
    EXPECT_THROW(reader.read(0, 0x80000000u, out), xRZEOFException);
}
