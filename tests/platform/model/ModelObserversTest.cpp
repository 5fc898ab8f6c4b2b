/*
 * Checks how changes of values reach observers. A listener ties an object and a userId to a
 * handle: direct ones are called inside the write, queued ones leave a pending item that
 * deliverQueued() later turns into one call. The single-threaded tests cover merging, order,
 * disabling, removal, limits, exceptions and calls back into the store from an observer. The
 * concurrent tests at the end run writers against a draining thread, and their last checks come
 * after all threads have been joined.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "ModelTestObservers.h"
#include "platform/model/Model.h"

using ModelTest::cRecordingObserver;
using Calls = std::vector<std::pair<int, int>>;

namespace
{
// Compared character by character with the exception's text in the listener limit test.
const char* const kLimitText =
    "c.fNotificationItemsFree.empty()  (you need to set a higher MaxListeners for this observer)";

// Gives each test a store with two floats and one handle of either kind, with room for 16
// listeners each. Members are destroyed in reverse order, so the handles go before the observers
// they were created with, and the store goes last.
class ObserverTest : public ::testing::Test
{
protected:
    Model::pStore store = Model::createStore(100);
    int a = store->create("A", Model::kTypeFloat);
    int b = store->create("B", Model::kTypeFloat);
    cRecordingObserver queuedObserver;
    cRecordingObserver directObserver;
    Model::ObserverHandle queued = store->createObserverHandle(&queuedObserver, false, 16);
    Model::ObserverHandle direct = store->createObserverHandle(&directObserver, true, 16);
};
} // namespace

TEST_F(ObserverTest, QueuedDeliveryCoalescesChanges)
{
    cRecordingObserver second;
    store->addListener(queued, a, 1, nullptr, false);
    // An observer passed here is called instead of the handle's own, while the item still waits in
    // the handle's queue.
    store->addListener(queued, a, 2, &second, false);
    store->addListener(direct, a, 3, nullptr, false);
    // Five writes leave only two pending items, one for each queued listener; the direct listener
    // is called five times.
    for (int i = 1; i <= 5; ++i)
        store->setFloat(a, static_cast<float>(i));

    EXPECT_EQ(5u, directObserver.count()) << "direct listeners are called for every change";
    EXPECT_EQ(0u, queuedObserver.count()) << "queued listeners wait for the drain";
    EXPECT_EQ(2, store->countQueued(queued));
    EXPECT_EQ(2, queued->countQueued()) << "the handle counts what the store counts";
    EXPECT_EQ(0, direct->countQueued());
    EXPECT_EQ(2, store->deliverQueued(queued)) << "one call per listener";
    EXPECT_EQ(0, queued->countQueued());
    EXPECT_EQ((Calls{{a, 1}}), queuedObserver.received());
    EXPECT_EQ((Calls{{a, 2}}), second.received());
    EXPECT_EQ(0, store->deliverQueued(queued));
    EXPECT_EQ(0, store->deliverQueued(direct));

    store->setFloat(a, 6.0f);
    EXPECT_EQ(2, store->deliverQueued(queued)) << "a drained item queues again on the next change";
}

TEST_F(ObserverTest, DisabledListenersReceiveNothing)
{
    store->addListener(queued, a, 1, nullptr, false);
    store->addListener(direct, a, 2, nullptr, false);
    store->setFloat(a, 1.0f); // queued item now pending
    store->enableListener(queued, a, 1, false, nullptr);
    store->enableListener(direct, a, 2, false, nullptr);
    // Heard by neither listener: the direct one still has only the call for 1.0.
    store->setFloat(a, 2.0f);
    EXPECT_EQ(0, store->deliverQueued(queued)) << "an item disabled while pending is not delivered";
    EXPECT_EQ((Calls{{a, 2}}), directObserver.received());

    store->enableListener(queued, a, 1, true, nullptr);
    store->enableListener(direct, a, 2, true, nullptr);
    store->setFloat(a, 3.0f);
    EXPECT_EQ(1, store->deliverQueued(queued));
    EXPECT_EQ(2u, directObserver.count());

    store->enableListener(queued, a, 99, false, nullptr); // no such listener: nothing happens
    store->setFloat(a, 4.0f);
    EXPECT_EQ(1, store->deliverQueued(queued));
}

TEST_F(ObserverTest, RemovingAPendingListenerFreesItsItemAtTheDrain)
{
    // Room for a single item, so an item lost by the removal would make the second addListener()
    // throw.
    auto single = store->createObserverHandle(&queuedObserver, false, 1);
    store->addListener(single, a, 7, nullptr, false);
    store->setFloat(a, 1.0f);
    store->removeListener(single, a, 7, nullptr);
    // Delivers nothing but must run: the removed listener's item is still in the queue, and this
    // drain makes it available again.
    EXPECT_EQ(0, store->deliverQueued(single));
    EXPECT_EQ(0u, queuedObserver.count());

    store->addListener(single, b, 8, nullptr, false); // the one item is free again
    // Listener 7 is gone, so only the write to b queues something.
    store->setFloat(a, 2.0f);
    store->setFloat(b, 2.0f);
    EXPECT_EQ(1, store->deliverQueued(single));
    EXPECT_EQ((Calls{{b, 8}}), queuedObserver.received());
}

TEST_F(ObserverTest, RemoveListenerMatchesHandleIdUserIdAndObserver)
{
    cRecordingObserver other;
    // Two listeners with the same object, handle and userId; only the observer tells them apart.
    // The three removals that follow each get one part wrong and must leave both in place.
    store->addListener(direct, a, 1, nullptr, false);
    store->addListener(direct, a, 1, &other, false);
    store->removeListener(direct, a, 2, nullptr);        // wrong userId
    store->removeListener(queued, a, 1, nullptr);        // wrong handle
    store->removeListener(direct, a, 1, &queuedObserver); // wrong observer
    store->setFloat(a, 1.0f);
    EXPECT_EQ(1u, directObserver.count());
    EXPECT_EQ(1u, other.count());

    store->removeListener(direct, a, 1, &other);
    store->setFloat(a, 2.0f);
    EXPECT_EQ(2u, directObserver.count());
    EXPECT_EQ(1u, other.count());
}

// A write to an object nobody listens to skips the notification step: the last listener removed, a
// listener added again into the freed place must still hear every change.
TEST_F(ObserverTest, ListenersAddedAfterTheLastWasRemovedAreNotified)
{
    store->addListener(direct, a, 1, nullptr, false);
    store->addListener(queued, a, 2, nullptr, false);
    store->removeListener(direct, a, 1, nullptr);
    store->removeListener(queued, a, 2, nullptr);
    store->setFloat(a, 1.0f);
    EXPECT_EQ(0u, directObserver.count());
    EXPECT_EQ(0, store->deliverQueued(queued));

    store->addListener(direct, a, 3, nullptr, false); // the freed places are taken again
    store->addListener(queued, a, 4, nullptr, false);
    store->setFloat(a, 2.0f);
    EXPECT_EQ((Calls{{a, 3}}), directObserver.received());
    EXPECT_EQ(1, store->deliverQueued(queued));
    EXPECT_EQ((Calls{{a, 4}}), queuedObserver.received());

    store->removeListener(direct, a, 3, nullptr);
    store->setFloat(a, 3.0f);
    EXPECT_EQ(1u, directObserver.count()) << "removed";
    EXPECT_EQ(1, store->deliverQueued(queued)) << "the other listener still hears";
}

TEST_F(ObserverTest, ListenerLimitThrowsAndRegistersNothing)
{
    // The limit counts listeners per handle over all objects: one on a and one on b use it up.
    auto two = store->createObserverHandle(&queuedObserver, false, 2);
    store->addListener(two, a, 1, nullptr, false);
    store->addListener(two, b, 2, nullptr, false);
    // Caught by hand rather than with EXPECT_THROW, because the message is compared too.
    try
    {
        store->addListener(two, a, 3, nullptr, false);
        FAIL() << "no exception";
    }
    catch (const std::runtime_error& e)
    {
        EXPECT_STREQ(kLimitText, e.what());
    }
    // Only listener 1 is called, so the refused listener 3 left nothing behind on a and the
    // earlier one still works.
    store->setFloat(a, 1.0f);
    EXPECT_EQ(1, store->deliverQueued(two));
    EXPECT_EQ((Calls{{a, 1}}), queuedObserver.received());

    // A limit of 0 is accepted at creation and fails only at the first listener, while a negative
    // limit is refused at once.
    auto none = store->createObserverHandle(&queuedObserver, true, 0);
    EXPECT_THROW(store->addListener(none, a, 1, nullptr, false), std::runtime_error);
    EXPECT_THROW(store->createObserverHandle(&queuedObserver, true, -2), std::invalid_argument);
}

TEST_F(ObserverTest, ForceDirectOnAQueuedHandleCallsInTheWritersThread)
{
    std::thread::id calledIn;
    queuedObserver.hook = [&](int, int) { calledIn = std::this_thread::get_id(); };
    store->addListener(queued, a, 1, nullptr, true);
    std::thread writer([&] { store->setFloat(a, 1.0f); });
    // Read before join(), since a joined thread object no longer has the id.
    const std::thread::id writerId = writer.get_id();
    writer.join();
    EXPECT_EQ(writerId, calledIn);
    EXPECT_EQ(0, store->deliverQueued(queued));
    EXPECT_EQ(1u, queuedObserver.count());
}

TEST_F(ObserverTest, DeliveryFollowsTheOrderItemsBecamePending)
{
    // Added in the order a, b but written in the order b, a, so the expected order can only come
    // from the writes.
    store->addListener(queued, a, 1, nullptr, false);
    store->addListener(queued, b, 2, nullptr, false);
    store->setFloat(b, 1.0f);
    store->setFloat(a, 1.0f);
    store->setFloat(b, 2.0f); // already pending: keeps its place
    EXPECT_EQ(2, store->deliverQueued(queued));
    EXPECT_EQ((Calls{{b, 2}, {a, 1}}), queuedObserver.received());
}

TEST_F(ObserverTest, DestroyingAHandleRemovesItsListeners)
{
    cRecordingObserver gone;
    auto temporary = store->createObserverHandle(&gone, true, 4);
    auto temporaryQueued = store->createObserverHandle(&gone, false, 4);
    store->addListener(temporary, a, 1, nullptr, false);
    store->addListener(temporaryQueued, a, 2, nullptr, false);
    store->addListener(direct, a, 3, nullptr, false);
    store->setFloat(a, 1.0f); // leaves the queued item pending
    temporary.reset();
    temporaryQueued.reset();
    // The first write already called the direct listener; forget that call so that only calls
    // after the handles' end would count.
    gone.clear();
    store->setFloat(a, 2.0f);
    EXPECT_EQ(0u, gone.count());
    EXPECT_EQ(2u, directObserver.count()) << "other handles keep their listeners";
}

TEST_F(ObserverTest, DirectListenerMayChangeListenersOfTheNotifyingObject)
{
    cRecordingObserver added;
    directObserver.hook = [&](int id, int userId) {
        if (userId != 1)
            return;
        // The listener removes itself while it is being called, so the write must not hold on to a
        // list that this changes.
        store->removeListener(direct, id, 1, nullptr);
        store->addListener(direct, id, 2, &added, false);
        store->setFloat(b, store->getFloat(id)); // writes inside a callback are fine too
    };
    store->addListener(direct, a, 1, nullptr, false);
    store->setFloat(a, 5.0f);
    EXPECT_EQ(5.0f, store->getFloat(b));
    directObserver.clear();
    store->setFloat(a, 6.0f);
    // Exactly one call after two writes: a listener added during a notification does not hear the
    // change being notified, only the next one.
    EXPECT_EQ((Calls{{a, 2}}), added.received());
    EXPECT_EQ(0u, directObserver.count());
}

TEST_F(ObserverTest, ObserverExceptionsReachTheCallerAndLoseNothing)
{
    directObserver.hook = [](int, int) { throw std::runtime_error("direct failed"); };
    store->addListener(direct, a, 1, nullptr, false);
    EXPECT_THROW(store->setFloat(a, 1.0f), std::runtime_error);
    EXPECT_EQ(1.0f, store->getFloat(a)) << "the value is published before listeners run";
    store->removeListener(direct, a, 1, nullptr); // the object's lock was released

    // Makes only the first queued call throw, so that the second drain can succeed.
    bool failOnce = true;
    queuedObserver.hook = [&](int, int) {
        if (failOnce)
        {
            failOnce = false;
            throw std::runtime_error("queued failed");
        }
    };
    store->addListener(queued, a, 1, nullptr, false);
    store->addListener(queued, b, 2, nullptr, false);
    store->setFloat(a, 2.0f);
    store->setFloat(b, 2.0f);
    EXPECT_THROW(store->deliverQueued(queued), std::runtime_error);
    EXPECT_EQ(1, store->deliverQueued(queued)) << "the item after the failing one is still delivered";
    // The failing call was recorded before the hook threw and is not repeated: its item was used
    // up.
    EXPECT_EQ((Calls{{a, 1}, {b, 2}}), queuedObserver.received());
}

TEST_F(ObserverTest, NestedDrainOfTheSameHandleDoesNothing)
{
    // -1 means that no nested drain was tried yet; the hook then tries it on the first call only.
    int nested = -1;
    queuedObserver.hook = [&](int, int) {
        if (nested == -1)
            nested = store->deliverQueued(queued);
    };
    store->addListener(queued, a, 1, nullptr, false);
    store->addListener(queued, b, 2, nullptr, false);
    store->setFloat(a, 1.0f);
    store->setFloat(b, 1.0f);
    // The outer drain still delivers both items, although the nested attempt came while the second
    // was pending.
    EXPECT_EQ(2, store->deliverQueued(queued));
    EXPECT_EQ(0, nested);
}

TEST_F(ObserverTest, HandlesAreCheckedAgainstTheStore)
{
    auto otherStore = Model::createStore(10);
    auto foreign = otherStore->createObserverHandle(&queuedObserver, false, 4);
    EXPECT_THROW(store->addListener(foreign, a, 1, nullptr, false), std::invalid_argument);
    EXPECT_THROW(store->deliverQueued(foreign), std::invalid_argument);
    EXPECT_THROW(store->addListener(Model::ObserverHandle(), a, 1, nullptr, false), std::invalid_argument);
    // Neither the handle nor the listener names an observer, so there would be nobody to call. A
    // handle without one works when each listener brings its own, as in the last test.
    auto anonymous = store->createObserverHandle(nullptr, true, 4);
    EXPECT_THROW(store->addListener(anonymous, a, 1, nullptr, false), std::invalid_argument);
}

// The audio-thread pattern: one thread writes, another drains; every change
// must eventually be seen, and the final drain must see the final values.
TEST(ObserverConcurrentTest, ConcurrentWritesAndQueuedDelivery)
{
    auto store = Model::createStore(64);
    constexpr int kObjects = 8;
    std::vector<int> ids;
    for (int i = 0; i < kObjects; ++i)
        ids.push_back(store->create(std::string(1, 'p').append(std::to_string(i)).c_str(), Model::kTypeFloat));
    // Starts at -1, which no writer writes, so an object that was never delivered shows up. Only
    // the thread that drains touches this vector: the drainer first, the main thread after the
    // join.
    std::vector<float> seen(kObjects, -1.0f);
    cRecordingObserver observer;
    // The call carries no value, so the hook reads the current one; this is how one call can stand
    // for several merged writes.
    observer.hook = [&](int id, int userId) { seen[static_cast<size_t>(userId)] = store->getFloat(id); };
    auto handle = store->createObserverHandle(&observer, false, 32);
    for (int i = 0; i < kObjects; ++i)
        store->addListener(handle, ids[static_cast<size_t>(i)], i, nullptr, false);

    std::atomic<bool> done{false};
    std::thread drainer([&] {
        while (!done.load())
            store->deliverQueued(handle);
    });
    std::vector<std::thread> writers;
    for (int w = 0; w < 2; ++w)
        writers.emplace_back([&, w] {
            // Both writers go round all eight objects. Writer 0 writes even values and writer 1
            // odd ones: for n = 1 they put 2 into object 1 and 3 into object 2. The largest value,
            // 40001, is still exact in a float.
            for (int n = 1; n <= 20000; ++n)
                store->setFloat(ids[static_cast<size_t>((n + w) % kObjects)], static_cast<float>(n * 2 + w));
        });
    for (auto& writer : writers)
        writer.join();
    done.store(true);
    drainer.join();
    // The drainer may stop with items still pending, so drain until nothing comes; without this
    // the last values could be missing from seen.
    while (store->deliverQueued(handle) > 0)
    {
    }
    // Which writer wrote an object last depends on timing, so the expected value is taken from the
    // store.
    for (int i = 0; i < kObjects; ++i)
        EXPECT_EQ(store->getFloat(ids[static_cast<size_t>(i)]), seen[static_cast<size_t>(i)]) << i;
}

// Listeners are removed (and their observers destroyed at once) while another
// thread keeps draining the handle: a removed listener must never be called.
// Items removed while pending come back only through a drain, which a loaded
// machine may hold off for a long time, so the handle has an item per round.
TEST(ObserverConcurrentTest, ConcurrentRemoveWhileDraining)
{
    auto store = Model::createStore(16);
    const int id = store->create("x", Model::kTypeFloat);
    // Created without an observer, since each round's listener brings its own; 2048 items are
    // enough for the 2000 rounds even if none comes back in time.
    auto handle = store->createObserverHandle(nullptr, false, 2048);
    std::atomic<bool> done{false};
    std::atomic<bool> draining{false};
    std::thread drainer([&] {
        while (!done.load())
        {
            store->deliverQueued(handle);
            draining.store(true);
        }
    });
    // Waits for the first finished drain, so that the rounds really run against an active drainer.
    while (!draining.load())
        std::this_thread::yield();
    // Writes without pause, so that listeners are often removed while their item is pending or
    // being delivered.
    std::thread writer([&] {
        for (int n = 0; !done.load(); ++n)
            store->setFloat(id, static_cast<float>(n));
    });
    for (int round = 0; round < 2000; ++round)
    {
        auto observer = std::make_unique<cRecordingObserver>();
        store->addListener(handle, id, round, observer.get(), false);
        std::this_thread::yield();
        // Null matches the listener although it was added with its own observer. When this
        // returns, no call to that observer may be running or still to come, or the reset below
        // would destroy it in use.
        store->removeListener(handle, id, round, nullptr);
        observer.reset(); // a late call would touch freed memory
    }
    done.store(true);
    writer.join();
    drainer.join();
    // Items left by removed listeners may still be queued, but they must not count as deliveries.
    EXPECT_EQ(0, store->deliverQueued(handle));
}
