// The recorder blocks as a boot script names them, between inAudio and
// outAudio, with their takes taken out through the scratch-pad face as a
// reader would, checked by our WAV reader and by sox.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "RecorderTestSupport.h"
#include "../engine/TamberAudioEngineTestSupport.h"
#include "platform/model/ModelAudioScratchPad.h"

namespace
{

using namespace EngineTest;

// Fixture that boots an engine from a script, plays input through it and then reads a recorder's
// take as WAV bytes. takeImage fetches the bytes, and findOffset aligns them with the known input,
// because the take need not start at input frame 0.
class RecorderBlocksEngineTest : public EngineFixture
{
protected:
    /** Copies the image of recorder name (locked with the range, unlocked after) into image. */
    void takeImage(const char* name, int32_t start, int32_t end, std::vector<uint8_t>& image)
    {
        // A fatal assertion in the lambda leaves just the lambda, so on failure image stays as the
        // caller passed it and the caller's own size check must stop the test. The bytes are
        // copied before the unlock because the pointer belongs to the pad.
        Model::useAudioScratchPad(*store, name, [&](Model::iAudioScratchPad* pad) {
            ASSERT_NE(pad, nullptr);
            ASSERT_TRUE(pad->hasData());
            uint32_t size = 0;
            const uint8_t* bytes = pad->lockWavData(size, start, end, 0.0f, 1.0f, false);
            ASSERT_NE(bytes, nullptr);
            image.assign(bytes, bytes + size);
            pad->unlockWavData(bytes);
        });
    }

    /** The offset d at which left[d + k] gives the image's frames from frame `from` on, or -1. */
    static int64_t findOffset(const std::vector<uint8_t>& image, int64_t from, const std::vector<float>& left)
    {
        // Samples are interleaved, so the left samples of frames from and from + 1 sit at 2 * from
        // and 2 * from + 2. Matching two neighbours makes a chance hit in noise unlikely.
        for (size_t d = 0; d + 2 < left.size(); ++d)
            if (RecorderTest::sample24(image.data(), 2 * from) == RecorderTest::expected24(left[d]) &&
                RecorderTest::sample24(image.data(), 2 * from + 2) == RecorderTest::expected24(left[d + 1]))
                return static_cast<int64_t>(d);
        return -1;
    }
};

} // namespace

TEST_F(RecorderBlocksEngineTest, AudioRecorderPassesAndRecordsATake)
{
    boot("cpp:proc('createBlock', 'Rec', 'cAudioRecorder', '', 'Rec_')\n"
         "cpp:proc('connect', 'inAudio', 'Rec.in')\n"
         "cpp:proc('connect', 'Rec.out', 'outAudio')\n");
    engine->prepare(2, 2, 44100.0f, 512, false);
    set("Rec_Recording", 1.0f);

    const size_t length = 8192;
    const std::vector<float> left = makeNoise(length, 5);
    const std::vector<float> right = makeNoise(length, 6);
    const std::vector<std::vector<float>> output = run({left, right}, 2, 512);
    EXPECT_EQ(countDelayMismatches(left, output[0], 64), 0u) << "the input passes unchanged";
    EXPECT_EQ(countDelayMismatches(right, output[1], 64), 0u);

    std::vector<uint8_t> image;
    takeImage("Rec", 0, 0, image);
    ASSERT_GT(image.size(), 44u);
    // A 44-byte header precedes frames of 2 channels × 3 bytes, so an image of 48812 bytes holds
    // 8128 frames.
    const int64_t frames = (static_cast<int64_t>(image.size()) - 44) / 6;
    EXPECT_GE(frames, static_cast<int64_t>(length) - 128);
    const int64_t d = findOffset(image, 0, left);
    ASSERT_GE(d, 0) << "the take is a run of the input";
    // Keeps the indices d + k of the loop below inside the input vectors.
    ASSERT_LE(d + frames, static_cast<int64_t>(length));
    std::vector<float> expected;
    for (int64_t k = 0; k < frames; ++k)
    {
        expected.push_back(left[static_cast<size_t>(d + k)]);
        expected.push_back(right[static_cast<size_t>(d + k)]);
    }
    // A failed assertion or the skip without sox returns from the helper alone, so the check after
    // it still runs.
    RecorderTest::checkWavImage(image.data(), static_cast<uint32_t>(image.size()), 44100, expected);
    EXPECT_EQ(value("Rec_Recording"), 0.0f) << "taking the image ends the take";
}

TEST_F(RecorderBlocksEngineTest, RecorderWithPlaybackRecordsPlaysAndExports)
{
    boot("cpp:proc('createBlock', 'Pb', 'cAudioRecorderAndPlayback', 'size,1000,delay,0,enablewaveexport,1', 'Pb_')\n"
         "cpp:proc('connect', 'inAudio', 'Pb.in')\n"
         "cpp:proc('connect', 'Pb.out', 'outAudio')\n");
    engine->prepare(2, 2, 44100.0f, 512, false);

    // Automatic mode: what has signal is recorded and the output is silent.
    const size_t length = 8192;
    const std::vector<float> left = makeNoise(length, 7);
    const std::vector<float> right = makeNoise(length, 8);
    std::vector<std::vector<float>> output = run({left, right}, 2, 512);
    for (size_t i = 128; i < length; ++i)
        ASSERT_EQ(output[0][i], 0.0f) << i;

    std::vector<uint8_t> image;
    takeImage("Pb", 0, 0, image);
    // 44160 is 690 × 64, the first multiple of 64 at or above 44100. The image spans this whole
    // length although far fewer frames were played in.
    ASSERT_EQ(image.size(), 44u + 6u * 44160u);
    int64_t z = 0;
    // Counts the leading frames whose left sample is zero, which is the part of the ring not yet
    // recorded. The bound is tested first so that an all-zero image ends the loop.
    while (z < 44160 && RecorderTest::sample24(image.data(), 2 * z) == 0)
        ++z;
    const int64_t recorded = 44160 - z;
    EXPECT_GE(recorded, static_cast<int64_t>(length) - 128);
    const int64_t d = findOffset(image, z, left);
    ASSERT_GE(d, 0);
    // Two zeros per unrecorded frame, one for each channel, come before the recorded run.
    std::vector<float> expected(static_cast<size_t>(2 * z), 0.0f);
    for (int64_t k = 0; k < recorded; ++k)
    {
        expected.push_back(left[static_cast<size_t>(d + k)]);
        expected.push_back(right[static_cast<size_t>(d + k)]);
    }
    RecorderTest::checkWavImage(image.data(), static_cast<uint32_t>(image.size()), 44100, expected);

    // A playback of the newest part of the ring, then the input passes again.
    set("Pb_PlayOffset", 0.9f);
    set("Pb_PlayTrig", 1.0f);
    // The input is 14208 silent frames, so energy in the output can come from the ring alone.
    const std::vector<float> silence(206 * 64 + 1024, 0.0f);
    output = run({silence, silence}, 2, 512);
    double energy = 0.0;
    for (float s : output[0])
        energy += static_cast<double>(s) * s;
    EXPECT_GT(energy, 1.0) << "the playback is heard";
    EXPECT_EQ(value("Pb_Playing"), 0.0f);
    EXPECT_EQ(output[0].back(), 0.0f) << "and ends";

    set("Pb_ManualRecMode", 2.0f);
    output = run({left, right}, 2, 512);
    // Up to 128 differing samples are tolerated here because the mode has just changed, whereas
    // the first test accepts none.
    EXPECT_LE(countDelayMismatches(left, output[0], 64), 128u) << "the input passes while nothing records or plays";
}
