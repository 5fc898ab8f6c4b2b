/*
 * Feeds patterned audio batches to a history that condenses them into points and keeps those in a
 * ring inside a value store. The rig's init binds the history before giving it a sample rate; a
 * test then fills the batch, calls process and reads the result back through cursor and element,
 * so the stored keys are checked along with the object's getters. Several tests use 1 ms per point
 * at 64000 Hz: that is 64 samples, exactly one batch, so a single process call completes one
 * point.
 */
#include "platform/effects/AudioVizHistory.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "EffectBlockTestSupport.h"

namespace
{

// A history on the bench's store under prefix "Fx_", and a one-channel batch to feed it.
struct cHistoryRig
{
    EffectTest::cEffectBench bench;
    cAudioVizHistory history;
    Block::cAudioBatchBuffer batch{2};

    void init(int32_t points, int32_t mode, float msPerPoint, float rate)
    {
        // The "1" becomes the suffix of the stored keys, as in Fx_AudioVizHistory_1, which cursor
        // and element rely on.
        history.init(bench.args("cEffect", "Root/Fx", "Fx_"), points, "1", mode, msPerPoint);
        history.setSampleRate(rate);
        batch.fGain = 1.0f;
    }
    void fill(const std::vector<float>& pattern)
    {
        // The second channel runs one sample ahead in the pattern, so with more than one value the
        // two channels differ at the same index.
        for (int32_t c = 0; c < 2; ++c)
            for (int32_t i = 0; i < Block::kBatchSize; ++i)
                batch.fChannels[c][i] = pattern[static_cast<size_t>(i + c) % pattern.size()];
    }
    float cursor() const { return bench.get("Fx_AudioVizHistory_1"); }
    // Element keys count from 1 while the cursor counts from 0: cursor 0 belongs to element 1.
    float element(int n) const { return bench.get(("Fx_AudioVizHistory_1_" + std::to_string(n)).c_str()); }
};

} // namespace

TEST(AudioVizHistoryTest, PointsFollowTheTimePerPointAtEachRate)
{
    struct cCase
    {
        float rate;
        int32_t samplesPerPoint;
        std::vector<int> pointBatches; // 1-based batches after which a point is written
    };
    // 11.609977 ms is 512 samples at 44100 Hz, or 8 batches of 64. At 48000 Hz it is 557.28, cut
    // to 557, and the surplus samples carry over: the fourth point is due at sample 2228, inside
    // batch 35, whereas restarting the count at each point would give batch 36.
    const cCase cases[] = {{44100.0f, 512, {8, 16, 24, 32}}, {48000.0f, 557, {9, 18, 27, 35}}};
    for (const cCase& c : cases)
    {
        cHistoryRig rig;
        rig.init(100, cAudioVizHistory::kModeSmallest, 11.609977f, c.rate);
        EXPECT_EQ(rig.history.getSamplesPerPoint(), c.samplesPerPoint) << c.rate;
        rig.fill({0.5f});
        std::vector<int> written;
        float last = rig.cursor();
        for (int b = 1; b <= 35; ++b)
        {
            rig.history.process(rig.batch);
            // A moved cursor marks a written point; with 100 elements it cannot wrap within these
            // 35 batches.
            if (rig.cursor() != last)
                written.push_back(b);
            last = rig.cursor();
        }
        EXPECT_EQ(written, c.pointBatches) << c.rate;
        EXPECT_EQ(rig.bench.get("Fx_AudioVizNonSilenceTick_1"), 35.0f) << "the tick counts batches";
        EXPECT_EQ(rig.history.getTickCount(), 35);
    }
}

// The cursor advances before the write, so from 0 the first point goes to element 2, and the
// fourth wraps round to element 1 with the cursor back at 0.
TEST(AudioVizHistoryTest, TheFirstPointLandsInTheSecondElement)
{
    cHistoryRig rig;
    rig.init(4, cAudioVizHistory::kModePeak, 1.0f, 64000.0f); // one point per batch
    for (float v : {0.1f, 0.2f, 0.3f, 0.4f})
    {
        rig.fill({v});
        rig.history.process(rig.batch);
    }
    EXPECT_FLOAT_EQ(rig.element(2), 0.1f);
    EXPECT_FLOAT_EQ(rig.element(3), 0.2f);
    EXPECT_FLOAT_EQ(rig.element(4), 0.3f);
    EXPECT_FLOAT_EQ(rig.element(1), 0.4f);
    EXPECT_EQ(rig.cursor(), 0.0f);
    rig.fill({0.5f});
    rig.history.process(rig.batch);
    EXPECT_FLOAT_EQ(rig.element(2), 0.5f);
}

TEST(AudioVizHistoryTest, ModesSummariseThePoint)
{
    struct cCase
    {
        int32_t mode;
        std::vector<float> samples;
        float point;
    };
    // Smallest goes by magnitude: of -0.8 and 0.5 it gives 0.5, not the lower signed value.
    const cCase cases[] = {
        {cAudioVizHistory::kModeSignedExtreme, {-0.8f, 0.5f}, -0.8f},
        {cAudioVizHistory::kModePeak, {-0.8f, 0.5f}, 0.8f},
        {cAudioVizHistory::kModeSmallest, {-0.8f, 0.5f}, 0.5f},
        {cAudioVizHistory::kModeSmallest, {0.0f}, 0.0f},
        {cAudioVizHistory::kModeSmallest, {1.5f, -2.0f, 1.0f}, 1.0f},
        {cAudioVizHistory::kModeSignedExtreme, {0.3f, -0.3f}, 0.3f}, // strictly greater: the first one stays
    };
    for (const cCase& c : cases)
    {
        cHistoryRig rig;
        rig.init(8, c.mode, 1.0f, 64000.0f);
        rig.fill(c.samples);
        rig.history.process(rig.batch);
        EXPECT_FLOAT_EQ(rig.element(2), c.point) << "mode " << c.mode << " first sample " << c.samples[0];
    }
}

TEST(AudioVizHistoryTest, APendingValueReplacesOnePoint)
{
    cHistoryRig rig;
    rig.init(8, cAudioVizHistory::kModePeak, 1.0f, 64000.0f);
    rig.fill({0.25f});
    rig.history.pendingValue = 0.9f;
    rig.history.process(rig.batch);
    EXPECT_FLOAT_EQ(rig.element(2), 0.9f);
    EXPECT_EQ(rig.history.pendingValue, 0.0f);
    rig.history.process(rig.batch);
    EXPECT_FLOAT_EQ(rig.element(3), 0.25f);

    // The batch still holds 0.25, so a zero in the next element shows that the point is written on
    // time but the samples are not read.
    rig.history.scanOff = true;
    rig.history.process(rig.batch);
    EXPECT_FLOAT_EQ(rig.element(4), 0.0f) << "unscanned: the reset value";
}

TEST(AudioVizHistoryTest, KeysAreThoseOfAModelArrayWithItsTick)
{
    cHistoryRig rig;
    rig.init(3, cAudioVizHistory::kModeSmallest, 11.609977f, 44100.0f);
    EXPECT_TRUE(rig.history.enabled);
    const auto& b = rig.bench;
    // The tick is stored as 1 before any batch; the count later replaces this value instead of
    // adding to it, since 35 batches give 35.
    EXPECT_EQ(b.get("Fx_AudioVizNonSilenceTick_1"), 1.0f);
    EXPECT_EQ(b.get("Fx_AudioVizHistory_1"), 0.0f);
    EXPECT_EQ(b.get("Fx_AudioVizHistory_1.AudioToGui"), 1.0f);
    EXPECT_EQ(b.get("Fx_AudioVizHistory_1.SizeMax"), 3.0f);
    EXPECT_EQ(b.get("Fx_AudioVizHistory_1.Size"), 3.0f);
    for (const char* element : {"Fx_AudioVizHistory_1_1", "Fx_AudioVizHistory_1_2", "Fx_AudioVizHistory_1_3"})
        EXPECT_EQ(b.get(element), 0.0f) << element;
    EXPECT_LT(b.store->find("Fx_AudioVizHistory_1_4"), 0);
    const int conf = b.store->find("Fx_AudioVizHistory_1Conf");
    // Must stop the test on failure, because conf is the index used next.
    ASSERT_GE(conf, 0);
    EXPECT_EQ(b.store->getStringSize(conf), 4 * (3 + 3));
    EXPECT_LT(b.store->find("Fx_AudioVizNonSilenceTick_1.AudioToGui"), 0);
    EXPECT_LT(b.store->find("Fx_AudioVizHistory_1.meta"), 0);
    EXPECT_LT(b.store->find("Set_Fx"), 0);
}

TEST(AudioVizHistoryTest, APointCountBelowOneBindsNothing)
{
    for (int32_t points : {0, -3})
    {
        cHistoryRig rig;
        // Taken after the bench is built, so its own objects do not count as created by init.
        const int before = rig.bench.store->getObjectCount();
        rig.init(points, cAudioVizHistory::kModePeak, 1.0f, 64000.0f);
        EXPECT_FALSE(rig.history.enabled);
        EXPECT_FALSE(rig.history.isBound());
        EXPECT_EQ(rig.bench.store->getObjectCount(), before) << points;
        rig.fill({0.5f});
        rig.history.process(rig.batch);
        EXPECT_EQ(rig.history.getTickCount(), 0);
        EXPECT_EQ(rig.bench.store->getObjectCount(), before);
    }
}

// A stored cursor outside the ring, here 57 with four elements, goes to 0 and the point is written
// there, in element 1. A valid cursor of 0 would have advanced to element 2 first.
TEST(AudioVizHistoryTest, AStrayCursorRestartsTheRing)
{
    cHistoryRig rig;
    rig.init(4, cAudioVizHistory::kModePeak, 1.0f, 64000.0f);
    rig.bench.set("Fx_AudioVizHistory_1", 57.0f);
    rig.fill({0.7f});
    rig.history.process(rig.batch);
    EXPECT_FLOAT_EQ(rig.element(1), 0.7f);
    EXPECT_EQ(rig.cursor(), 0.0f);
}
