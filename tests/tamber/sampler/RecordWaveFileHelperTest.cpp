// The scratch-pad face on its own, over a ring owned by the test: the image a
// reader gets must hold every sample the face writes, whatever mix of ring
// lengths and channel counts earlier inits left it sized for.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "RecorderTestSupport.h"
#include "platform/model/Model.h"
#include "platform/model/ModelAudioScratchPad.h"
#include "tamber/sampler/RecordWaveFileHelper.h"

namespace
{

// The smallest owner the face allows: it keeps the two channel arrays and withdraws the face before they go.
class cTestRing final : public Block::RecordWaveFileHelper
{
public:
    explicit cTestRing(const Model::pStore& store) : RecordWaveFileHelper(store) {}
    ~cTestRing() { withdraw(); }

    // Fresh arrays of frames frames with values of their own, and the face taken over them.
    void start(int32_t channels, int32_t frames)
    {
        left.assign(static_cast<size_t>(frames), 0.0f);
        right.assign(static_cast<size_t>(frames), 0.0f);
        for (int32_t i = 0; i < frames; ++i)
        {
            left[static_cast<size_t>(i)] = static_cast<float>(i + 1) / 1024.0f;
            right[static_cast<size_t>(i)] = -static_cast<float>(i + 1) / 2048.0f;
        }
        Model::cAudioScratchPadGuard guard;
        init(channels, 48000, frames, left.data(), right.data(), &writePos, "take");
    }

    std::vector<float> left;
    std::vector<float> right;
    std::atomic<int32_t> writePos{0};
};

class RecordWaveFileHelperTest : public ::testing::Test
{
protected:
    Model::pStore store = Model::createStore(64);
};

} // namespace

// A face that was first taken over a mono ring and then over a stereo one (or a longer ring with fewer channels
// before a shorter one with more) writes more samples than the first image held: it must grow rather than write past
// it. Each image is checked sample by sample against the ring it was made from.
TEST_F(RecordWaveFileHelperTest, EveryInitHoldsTheWholeTakeWhateverCameBefore)
{
    struct Init
    {
        int32_t channels;
        int32_t frames;
    };
    const std::vector<std::vector<Init>> sequences = {
        {{1, 1000}, {2, 1000}},           // the same length in stereo
        {{1, 1000}, {2, 600}},            // shorter, yet more samples
        {{2, 1000}, {1, 1000}, {2, 1000}}, // back to stereo after mono
        {{1, 10}, {2, 10}, {1, 4000}, {2, 3000}},
    };
    for (size_t s = 0; s < sequences.size(); ++s)
    {
        cTestRing ring(store);
        for (size_t step = 0; step < sequences[s].size(); ++step)
        {
            const Init& init = sequences[s][step];
            SCOPED_TRACE("sequence " + std::to_string(s) + ", init " + std::to_string(step) + ": " +
                         std::to_string(init.channels) + " channels, " + std::to_string(init.frames) + " frames");
            ring.start(init.channels, init.frames);
            uint32_t size = 0;
            const uint8_t* image = ring.lockWavData(size, 0, 0, 0.0f, 1.0f, false);
            ASSERT_NE(nullptr, image);
            const int64_t samples = static_cast<int64_t>(init.frames) * init.channels;
            EXPECT_EQ(static_cast<uint32_t>(44 + 3 * samples), size);
            EXPECT_EQ(static_cast<uint32_t>(init.channels), RecorderTest::field(image, 22, 2));
            EXPECT_EQ(static_cast<uint32_t>(3 * samples), RecorderTest::field(image, 40, 4));
            int mismatches = 0;
            for (int32_t i = 0; i < init.frames; ++i)
                for (int32_t c = 0; c < init.channels; ++c)
                {
                    const float x = (c == 0 ? ring.left : ring.right)[static_cast<size_t>(i)];
                    if (RecorderTest::sample24(image, static_cast<int64_t>(i) * init.channels + c) !=
                        RecorderTest::expected24(x))
                        ++mismatches;
                }
            EXPECT_EQ(0, mismatches);
            ring.unlockWavData(image);
        }
    }
}
