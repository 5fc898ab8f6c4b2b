#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>

#include "platform/model/ModelFloatParam.h"
#include "platform/model/ModelParamMeta.h"
#include "platform/model/ModelSets.h"
#include "ModelTestObservers.h"

namespace
{

struct FloatParamFixture : ::testing::Test
{
    Model::pStore store = Model::createStore(64);
    ModelTest::cRecordingObserver owner;
    Model::ObserverHandle direct = store->createObserverHandle(&owner, true, 64);
    Model::ObserverHandle queued = store->createObserverHandle(&owner, false, 64);

    std::string text(const char* name)
    {
        std::string out;
        store->getString(store->find(name), out);
        return out;
    }
};

// A smoothing entry written into a parameter's metadata (as a script may): the value goes from 0 to 1 and then
// to 0.25, every update between where it was and the target, never moving back, and arrives within maxUpdates
// to stay there.
void expectSmoothedValueArrives(const char* entry, int maxUpdates)
{
    SCOPED_TRACE(entry);
    const float rate = 44100.0f / 64.0f;
    const Model::pStore own = Model::createStore(16);
    Model::createStringAttribute(own, "Pitch", "meta",
                                 (std::string("{ 0, 0, 0, 1, 0.5, ") + entry + ", \"@format,%f\" }").c_str());
    Model::cFloatParam param;
    param.initSmoothed(own, "Pitch", -1, nullptr, false, 0, "%f", 0.0f, 0.01f, 0.2f, 0, 1, 0.5f);
    ASSERT_TRUE(param.getMetaData().smoothing);
    EXPECT_EQ(0.0f, param.getSmoothed(rate));
    float from = 0.0f;
    for (const float target : {1.0f, 0.25f})
    {
        param = target;
        float value = from;
        int update = 0;
        for (; update < maxUpdates && value != target; ++update)
        {
            const float last = value;
            value = param.getSmoothed(rate);
            ASSERT_GE(value, std::min(from, target)) << "update " << update << " toward " << target;
            ASSERT_LE(value, std::max(from, target)) << "update " << update << " toward " << target;
            ASSERT_GE((value - last) * (target - from), 0.0f) << "moved back at update " << update;
        }
        ASSERT_EQ(target, value) << "after " << update << " updates toward " << target;
        for (int after = 0; after < 100; ++after)
            ASSERT_EQ(target, param.getSmoothed(rate)) << "left the target " << after << " updates after arriving";
        from = value;
    }
}

} // namespace

TEST_F(FloatParamFixture, InitCreatesObjectMetaAndTwin)
{
    Model::cFloatParam param;
    param.init(store, "Freq", -1, direct, Model::makeFloatMeta(1, "%.0f", 0.5f, 20, 20000, 0.5f), true, true);
    const int id = store->find("Freq");
    ASSERT_GE(id, 0);
    EXPECT_EQ(id, param.getId());
    EXPECT_EQ(0.5f, store->getFloat(id)) << "created with the text's default";
    EXPECT_EQ(1.0f, store->getFloat(store->find("Freq.AudioToGui")));
    EXPECT_EQ(0.5f, param.get());
    EXPECT_NEAR(632.456f, param.getScaled(false), 0.01f);
    ASSERT_TRUE(param.getMetaData().format);
    EXPECT_EQ("%.0f", *param.getMetaData().format);
}

TEST_F(FloatParamFixture, ExistingMetaTextWinsAndChangesReparse)
{
    const int id = store->create("Q", Model::kTypeFloat);
    store->setFloat(id, 0.5f);
    const int metaId = Model::createStringAttribute(store, "Q", "meta", "{ 0, 0, 0, 10 }");
    Model::cFloatParam param;
    param.init(store, nullptr, id, direct, Model::makeFloatMeta(0, "%f", 0, 0, 1, 0.5f), false, false);
    EXPECT_EQ("{ 0, 0, 0, 10 }", text("Q.meta"));
    EXPECT_FLOAT_EQ(5.0f, param.getScaled(false));

    store->setString(metaId, "{ 0, 0, 0, 100 }", -1);
    EXPECT_FLOAT_EQ(50.0f, param.getScaled(false)) << "direct handle: re-parsed at once";
    store->setFloat(id, 0.25f);
    EXPECT_FLOAT_EQ(25.0f, param.getScaled(false));
}

TEST_F(FloatParamFixture, QueuedHandleKeepsCachesUntilDrained)
{
    Model::cFloatParam param;
    param.init(store, "Mix", -1, queued, Model::makeFloatMeta(0, "%f", 0.25f, 0, 1, 0.5f), false, false);
    EXPECT_EQ(0.25f, param.get());
    store->setFloat(param.getId(), 0.75f);
    EXPECT_EQ(0.25f, param.get()) << "not drained yet";
    EXPECT_EQ(1, store->deliverQueued(queued));
    EXPECT_EQ(0.75f, param.get());
    param = 0.5f;
    EXPECT_EQ(0.5f, store->getFloat(param.getId()));
    EXPECT_EQ(0.5f, param.get());
}

TEST_F(FloatParamFixture, RebindingAndDestructionRemoveListeners)
{
    const int a = store->create("A", Model::kTypeFloat);
    const int b = store->create("B", Model::kTypeFloat);
    {
        Model::cFloatParam param;
        param.init(store, nullptr, a, queued, "{ 0, 24 }", false, false);
        param.init(store, nullptr, b, queued, "{ 0, 24 }", false, false);
        store->setFloat(a, 1.0f);
        EXPECT_EQ(0, store->deliverQueued(queued)) << "the old binding listens no more";
        store->setFloat(b, 1.0f);
        EXPECT_EQ(1, store->deliverQueued(queued));
        EXPECT_EQ(1.0f, param.get());
    }
    store->setFloat(b, 0.0f);
    EXPECT_EQ(0, store->deliverQueued(queued));
}

TEST_F(FloatParamFixture, UnboundAndHandlelessParameters)
{
    Model::cFloatParam unbound;
    EXPECT_EQ(0.0f, unbound.get());
    EXPECT_EQ(0.0f, unbound.getScaled(false));
    unbound = 3.0f; // nothing to write to
    EXPECT_EQ(0.0f, unbound.get());

    Model::cFloatParam loose;
    loose.init(store, "Loose", -1, nullptr, "{ 0.5, 24 }", false, false);
    store->setFloat(loose.getId(), 0.125f);
    EXPECT_EQ(0.125f, loose.get()) << "without a handle every read goes to the store";
}

TEST_F(FloatParamFixture, SmoothingSlewsThenSnaps)
{
    Model::cFloatParam param;
    // Full-scale time 0.01 s at 1000 updates per second: at most 1/10 of the range per update.
    param.initSmoothed(store, "Smooth", -1, direct, false, 0, "%f", 0.0f, 0.01f, 0.0f, 0, 1, 0.5f);
    ASSERT_TRUE(param.getMetaData().smoothing);
    EXPECT_EQ(0.0f, param.getSmoothed(1000.0f)) << "the first update jumps to the target";
    param = 1.0f;
    for (int update = 1; update <= 10; ++update)
        EXPECT_NEAR(update * 0.1f, param.getSmoothed(1000.0f), 1e-5f) << update;
    EXPECT_EQ(1.0f, param.getSmoothed(1000.0f));

    // A change below 1e-6 is taken at once.
    param = 1.0f - 5e-7f;
    EXPECT_EQ(1.0f - 5e-7f, param.getSmoothed(1000.0f));

    param = 0.0f;
    param.resetSmoothing();
    EXPECT_EQ(0.0f, param.getSmoothed(1000.0f));
}

TEST_F(FloatParamFixture, SmoothingCoefficients)
{
    Model::cParamSmoothing smoothing;
    smoothing.advance(0.0f, 100.0f);
    EXPECT_FLOAT_EQ(16384.0f, smoothing.follower.maximumStep) << "one full-scale change per update";
    EXPECT_EQ(1.0f, smoothing.follower.coefficient);
    EXPECT_FLOAT_EQ(0.016384f, smoothing.follower.snapDistance);

    smoothing.setTimes(0.0f, 0.5f);
    smoothing.advance(0.0f, 100.0f);
    EXPECT_FLOAT_EQ(1.6384e14f, smoothing.follower.maximumStep) << "no slew limit";

    // Near the target the follower covers the coefficient's share of the distance per update.
    smoothing.setTimes(1.0f, 1000.0f); // max step 16384 / 100 units, below the slew limit here
    smoothing.follower.reset = true;
    smoothing.advance(0.0f, 100.0f);
    const double coefficient = 1.0 - std::exp(-M_PI * (16384.0 / 100.0) / 1000.0);
    EXPECT_NEAR(coefficient, smoothing.follower.coefficient, 1e-6);
    EXPECT_NEAR(0.005 * coefficient, smoothing.advance(0.005f, 100.0f), 1e-7);
}

// Smoothing times come from metadata texts a script may write. Whatever they hold, the smoothed value goes from
// where it was to the new target without passing either, and arrives.
TEST_F(FloatParamFixture, SmoothingWithTimesThatAreNoPositiveNumberStillArrives)
{
    for (const char* entry :
         {"\"@@S-0.01\"", "\"@@S-0.01, 0.2\"", "\"@@S-1, -1\"", "\"@@S0.01, -1\"", "\"@@S-1e-30, 1e-30\""})
        expectSmoothedValueArrives(entry, 200);
}

// Times far beyond any sensible one (written as "1e39" they read as infinity) neither stall the value short of its
// target, where a step below the value's precision would leave it, nor turn it into NaN: the longest full-scale
// change takes 2^20 updates.
TEST_F(FloatParamFixture, SmoothingWithHugeOrInfiniteTimesStillArrives)
{
    constexpr int kLongest = 1 << 20;
    for (const char* entry : {"\"@@S1e39\"", "\"@@S1e5\"", "\"@@S1e30\"", "\"@@S1e6, 1e-6\"", "\"@@S0.01, 1e39\"",
                              "\"@@S1e39, 1e39\"", "\"@@S1e-38, 1e39\"", "\"@@S1e-45, 1e30\"", "\"@@S-1e39, -1e39\""})
        expectSmoothedValueArrives(entry, kLongest + 1000);
}
