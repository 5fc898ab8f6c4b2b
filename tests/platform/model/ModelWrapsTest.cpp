#include <gtest/gtest.h>

#include "platform/model/ModelWraps.h"
#include "ModelTestObservers.h"

TEST(WrapsTest, FloatWrapCachesUntilNotified)
{
    auto store = Model::createStore(16);
    ModelTest::cRecordingObserver owner;
    auto queued = store->createObserverHandle(&owner, false, 4);
    const int id = store->create("Gain", Model::kTypeFloat);
    store->setFloat(id, 0.5f);

    Model::cFloatWrap cached;
    cached.init(store, id, queued);
    Model::cFloatWrap fresh;
    fresh.init(store, id, nullptr);
    EXPECT_EQ(0.5f, cached.get());
    store->setFloat(id, 0.25f);
    EXPECT_EQ(0.5f, cached.get()) << "cache kept until the handle is drained";
    EXPECT_EQ(0.25f, fresh.get()) << "no handle: read every time";
    EXPECT_EQ(1, store->deliverQueued(queued));
    EXPECT_EQ(0.25f, cached.get());

    fresh = 0.75f;
    EXPECT_EQ(0.75f, store->getFloat(id));
    store->deliverQueued(queued);
    EXPECT_EQ(0.75f, cached.get());

    // Rebinding moves the listener.
    const int other = store->create("Other", Model::kTypeFloat);
    cached.init(store, other, queued);
    store->setFloat(id, 0.0f);
    EXPECT_EQ(0, store->deliverQueued(queued));

    Model::cFloatWrap unbound;
    EXPECT_EQ(0.0f, unbound.get());
    unbound = 1.0f;
    EXPECT_EQ(0.0f, unbound.get());
}

TEST(WrapsTest, FloatWrapDestructionRemovesItsListener)
{
    auto store = Model::createStore(16);
    ModelTest::cRecordingObserver owner;
    auto queued = store->createObserverHandle(&owner, false, 1);
    const int id = store->create("Gain", Model::kTypeFloat);
    {
        Model::cFloatWrap wrap;
        wrap.init(store, id, queued);
    }
    Model::cFloatWrap again; // the one item of the handle is free again
    EXPECT_NO_THROW(again.init(store, id, queued));
}

TEST(WrapsTest, StringWrapReadsFreshAndBindsMissingNamesToNothing)
{
    auto store = Model::createStore(16);
    const int id = store->create("Title", Model::kTypeString);
    Model::cStringWrap wrap;
    wrap.initByName(store, "Title");
    EXPECT_EQ(id, wrap.id);
    wrap.set("Kick");
    EXPECT_EQ("Kick", wrap.get());
    store->setString(id, "Snare", -1);
    EXPECT_STREQ("Snare", wrap.c_str());

    Model::cStringWrap missing;
    missing.initByName(store, "Absent");
    EXPECT_EQ(-1, missing.id);
    missing.set("x");
    EXPECT_EQ("", missing.get());
    EXPECT_EQ(-1, store->find("Absent"));

    Model::cStringWrap byId;
    byId.initById(store, id);
    EXPECT_EQ("Snare", byId.get());
}
