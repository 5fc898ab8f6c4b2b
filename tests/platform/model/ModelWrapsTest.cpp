#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <thread>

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

// What a block derives from a value is recomputed once per change: the first call, a new value seen
// through the handle, a forgotten application; NaN and infinity are no new value.
TEST(WrapsTest, FloatWrapChangedOncePerNewValue)
{
    auto store = Model::createStore(16);
    ModelTest::cRecordingObserver owner;
    auto queued = store->createObserverHandle(&owner, false, 4);
    const int id = store->create("Rate", Model::kTypeFloat);
    store->setFloat(id, 0.5f);
    Model::cFloatWrap rate;
    rate.init(store, id, queued);

    EXPECT_TRUE(rate.changed()) << "nothing applied yet";
    EXPECT_FALSE(rate.changed());
    store->setFloat(id, 0.5f);
    store->deliverQueued(queued);
    EXPECT_FALSE(rate.changed()) << "a write of the same value changes nothing derived";
    store->setFloat(id, 0.25f);
    EXPECT_FALSE(rate.changed()) << "not seen before the handle delivers";
    store->deliverQueued(queued);
    EXPECT_TRUE(rate.changed());
    EXPECT_FALSE(rate.changed());
    rate.forgetApplied();
    EXPECT_TRUE(rate.changed()) << "forgotten: applied again";

    // A value that is no finite number reads as the last real one, so nothing derived changes.
    for (const float bad : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()})
    {
        store->setFloat(id, bad);
        store->deliverQueued(queued);
        EXPECT_EQ(rate.get(), 0.25f) << bad;
        EXPECT_FALSE(rate.changed()) << bad;
    }
    store->setFloat(id, 0.75f);
    store->deliverQueued(queued);
    EXPECT_TRUE(rate.changed()) << "a real value again";
    EXPECT_FALSE(rate.changed());
}

// Before any finite value was read, NaN and infinity read as the fallback given at binding (a block's
// default), with or without a handle; the store keeps what was written.
TEST(WrapsTest, FloatWrapReadsItsFallbackUntilAFiniteValueArrives)
{
    auto store = Model::createStore(16);
    const int id = store->create("Rate", Model::kTypeFloat);
    store->setFloat(id, -std::numeric_limits<float>::infinity());
    Model::cFloatWrap rate;
    rate.init(store, id, nullptr, 0.3f);
    EXPECT_EQ(rate.get(), 0.3f);
    EXPECT_TRUE(std::isinf(store->getFloat(id)));
    store->setFloat(id, 0.6f);
    EXPECT_EQ(rate.get(), 0.6f);
    rate = std::numeric_limits<float>::quiet_NaN();
    EXPECT_EQ(rate.get(), 0.6f) << "a write through the wrap too";
    EXPECT_TRUE(std::isnan(store->getFloat(id)));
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

// The monitor counts every read that reaches the store: a watched float reaches it once after each write,
// on every read asked to read fresh, and on every read without a handle to listen through.
TEST(WrapsTest, WatchedFloatReadsTheStoreOnlyAfterAWrite)
{
    auto store = Model::createStore(16);
    ModelTest::cRecordingObserver owner;
    auto queued = store->createObserverHandle(&owner, false, 1);
    const int id = store->create("Tempo", Model::kTypeFloat);
    store->setFloat(id, 120.0f);
    store->setMonitor(true, nullptr);

    Model::cWatchedFloat watched;
    watched.init(store, id, queued);
    store->resetMonitorGetCount();
    EXPECT_EQ(120.0f, watched.get(false));
    EXPECT_EQ(120.0f, watched.get(false));
    EXPECT_EQ(1, store->getMonitorGetCount()) << "the second read left the store alone";
    store->setFloat(id, 90.0f);
    EXPECT_EQ(90.0f, watched.get(false)) << "a write is seen by the next read, no delivery needed";
    EXPECT_EQ(90.0f, watched.get(false));
    EXPECT_EQ(2, store->getMonitorGetCount());
    EXPECT_EQ(90.0f, watched.get(true));
    EXPECT_EQ(90.0f, watched.get(true));
    EXPECT_EQ(4, store->getMonitorGetCount()) << "fresh reads always reach the store";
    store->setFloat(id, 90.0f);
    EXPECT_EQ(90.0f, watched.get(false)) << "an equal value is no write";
    EXPECT_EQ(4, store->getMonitorGetCount());
    EXPECT_EQ(0, store->countQueued(queued)) << "the listener is direct: nothing waits in the queue";

    Model::cWatchedFloat unheard;
    unheard.init(store, id, nullptr);
    EXPECT_EQ(90.0f, unheard.get(false));
    EXPECT_EQ(90.0f, unheard.get(false));
    EXPECT_EQ(6, store->getMonitorGetCount()) << "no handle: read every time";

    Model::cWatchedFloat unbound;
    EXPECT_EQ(0.0f, unbound.get(false));

    // Rebinding and destruction give the handle's one item back.
    const int other = store->create("Other", Model::kTypeFloat);
    watched.init(store, other, queued);
    store->setFloat(other, 3.0f);
    EXPECT_EQ(3.0f, watched.get(false));
    {
        Model::cWatchedFloat scoped;
        EXPECT_THROW(scoped.init(store, id, queued), std::exception) << "the handle's one item is taken";
    }
    watched.init(store, id, nullptr);
    Model::cWatchedFloat again;
    EXPECT_NO_THROW(again.init(store, id, queued));
}

// A write that has returned on another thread is seen by the owner's next read, however the two interleave.
TEST(WrapsTest, ConcurrentWatchedFloatSeesEveryWriteThatReturned)
{
    auto store = Model::createStore(16);
    ModelTest::cRecordingObserver owner;
    auto handle = store->createObserverHandle(&owner, false, 4);
    const int id = store->create("Position", Model::kTypeFloat);
    Model::cWatchedFloat watched;
    watched.init(store, id, handle);

    constexpr int kWrites = 20000;
    std::atomic<int> written{0};
    std::thread writer([&] {
        for (int k = 1; k <= kWrites; ++k)
        {
            store->setFloat(id, static_cast<float>(k));
            written.store(k);
        }
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    int stale = 0;
    for (int seen = 0; seen < kWrites && std::chrono::steady_clock::now() < deadline;)
    {
        seen = written.load();
        if (watched.get(false) < static_cast<float>(seen))
            ++stale;
    }
    writer.join();
    EXPECT_EQ(0, stale);
    EXPECT_EQ(static_cast<float>(kWrites), watched.get(false));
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
