/*
 * Exercises a listener group laid over a store's observer handle. Listeners added through the
 * grouped handle are noted in the group but live on the store's handle, so both handles report the
 * same listeners and share one queue. Removing the group therefore takes away what came through it
 * and leaves a listener added directly to the handle, and it returns only after a delivery already
 * running has ended.
 */
#include "platform/model/ModelListenerGroup.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "ModelTestObservers.h"

using ModelTest::cRecordingObserver;

namespace
{
/** A queued handle of a store, a second party's listener beside it and a grouped handle over it. */
class ListenerGroupTest : public ::testing::Test
{
protected:
    // Members are initialised in declaration order: the store and the observers must precede the
    // handles, and handle and group must precede grouped, which is built from both.
    Model::pStore store = Model::createStore(20);
    cRecordingObserver handleObserver;
    cRecordingObserver own;
    cRecordingObserver bystander;
    Model::ObserverHandle handle = store->createObserverHandle(&handleObserver, false, 16);
    std::shared_ptr<Model::cListenerGroup> group = std::make_shared<Model::cListenerGroup>();
    Model::ObserverHandle grouped = Model::makeGroupedHandle(handle, group);
    int a = store->create("A", Model::kTypeFloat);
    int b = store->create("B", Model::kTypeFloat);
};
} // namespace

TEST_F(ListenerGroupTest, WhatWasRegisteredThroughTheGroupGoesTogetherAndNothingElse)
{
    EXPECT_EQ(Model::listenerGroupOf(grouped), group);
    EXPECT_EQ(Model::listenerGroupOf(handle), nullptr);
    EXPECT_EQ(Model::asGroupedHandle(Model::makeGroupedHandle(grouped, group))->getTarget(), handle)
        << "grouping a grouped handle stands for the store's own";
    EXPECT_FALSE(Model::makeGroupedHandle(nullptr, group));

    store->addListener(grouped, a, 0, &own, false);
    store->addListener(grouped, b, 0, nullptr, false); // the handle's own observer
    store->addListener(grouped, b, 7, &own, false);
    store->addListener(handle, a, 0, &bystander, false); // same id and user id, another party
    EXPECT_EQ(group->count(), 3);
    EXPECT_EQ(handle->countListeners(), 4);
    EXPECT_EQ(grouped->countListeners(), 4);

    // The listeners on a are own and bystander, those on b the handle's observer and own, so two
    // changes queue four entries, two of them for own.
    store->setFloat(a, 1.0f);
    store->setFloat(b, 1.0f);
    EXPECT_EQ(grouped->countQueued(), 4) << "one queue: the store's handle";
    EXPECT_EQ(store->deliverQueued(grouped), 4);
    EXPECT_EQ(own.count(), 2u);
    EXPECT_EQ(handleObserver.count(), 1u);

    // The entry was added for own, yet it goes with a null observer passed here, and the group's
    // count follows.
    store->removeListener(grouped, b, 7, nullptr);
    EXPECT_EQ(group->count(), 2);
    group->removeAll();
    EXPECT_EQ(group->count(), 0);
    EXPECT_EQ(handle->countListeners(), 1) << "the other party's listener on the same id and user id stays";
    own.clear();
    bystander.clear();
    store->setFloat(a, 2.0f);
    store->setFloat(b, 2.0f);
    store->deliverQueued(handle);
    EXPECT_EQ(own.count(), 0u);
    EXPECT_EQ(bystander.count(), 1u);
    group->removeAll(); // again: nothing more
    EXPECT_EQ(handle->countListeners(), 1);
}

// A delivery running on another thread when the group is removed has ended once removeAll returns, so what the
// observer uses may be destroyed right after.
TEST_F(ListenerGroupTest, ConcurrentRemoveAllWaitsForADeliveryInFlight)
{
    std::atomic<bool> inside{false};
    std::atomic<bool> finished{false};
    own.hook = [&](int, int) {
        // Set first, so that removeAll is called while the delivery is inside the observer. The
        // other flag is set last, so seeing it set shows that removeAll waited.
        inside.store(true);
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        finished.store(true);
    };
    store->addListener(grouped, a, 0, &own, false);
    store->setFloat(a, 1.0f);
    std::thread audio([&] { store->deliverQueued(handle); });
    while (!inside.load())
        std::this_thread::yield();
    group->removeAll();
    EXPECT_TRUE(finished.load());
    audio.join();
    EXPECT_EQ(handle->countListeners(), 0);
}
