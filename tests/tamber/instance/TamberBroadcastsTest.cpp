/*
 * Checks that a broadcast text is copied into the queue of each live callback object, and that a
 * queue stays within its limits. Creating a callback registers it and destroying it ends that,
 * while the texts wait until the owner takes them, oldest first. The limit tests call
 * actionListenerCallback directly, so they fill one queue without sending to other listeners.
 */
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tamber/instance/TamberBroadcasts.h"

namespace
{
/** Takes every text left in callback's queue, oldest first. */
std::vector<std::string> takeAll(cTamberBroadcastCallback& callback)
{
    std::vector<std::string> texts;
    while (std::optional<std::string> text = callback.queue().take())
        texts.push_back(*text);
    return texts;
}
} // namespace

TEST(TamberBroadcastsTest, EveryLiveCallbackQueuesOneCopyInArrivalOrder)
{
    // The listener count is shared by the whole process, so expectations are relative to what was
    // registered before.
    const size_t before = getBroadcastListenerCount();
    auto first = std::make_unique<cTamberBroadcastCallback>();
    auto second = std::make_unique<cTamberBroadcastCallback>();
    EXPECT_EQ(getBroadcastListenerCount(), before + 2);

    EXPECT_EQ(sendTamberBroadcast("one"), before + 2);
    EXPECT_EQ(sendTamberBroadcast("two"), before + 2);
    // Taking from one callback's queue leaves the other's whole.
    EXPECT_EQ(takeAll(*first), (std::vector<std::string>{"one", "two"}));
    EXPECT_EQ(takeAll(*first), std::vector<std::string>{});
    EXPECT_EQ(takeAll(*second), (std::vector<std::string>{"one", "two"}));

    // A destroyed callback receives nothing more.
    first.reset();
    EXPECT_EQ(sendTamberBroadcast("three"), before + 1);
    EXPECT_EQ(takeAll(*second), std::vector<std::string>{"three"});
}

TEST(TamberBroadcastsTest, QueueIsBoundedAndDropsTheOldest)
{
    cTamberBroadcastCallback callback;
    // Ten texts too many: "text 0" to "text 9" are pushed out, which leaves "text 10" as the
    // oldest.
    for (size_t i = 0; i < kBroadcastQueueLimit + 10; ++i)
        callback.actionListenerCallback("text " + std::to_string(i));
    EXPECT_EQ(callback.queue().size(), kBroadcastQueueLimit);
    EXPECT_EQ(callback.queue().droppedCount(), 10u);
    EXPECT_EQ(callback.queue().take(), "text 10");
}

TEST(TamberBroadcastsTest, QueueIsBoundedInBytesDroppingTheOldestAndCountingThem)
{
    {
        // Three quarters of the byte limit each: every new text pushes out the one before it.
        cTamberBroadcastCallback callback;
        const size_t large = kBroadcastQueueByteLimit / 4 * 3;
        callback.actionListenerCallback("small");
        callback.actionListenerCallback(std::string(large, 'a'));
        EXPECT_EQ(callback.queue().droppedCount(), 0u) << "it still fits beside the small one";
        callback.actionListenerCallback(std::string(large, 'b'));
        // The two large texts come to about one and a half times the limit. Dropping "small" is
        // not enough, so the first large text goes too, which makes 2 dropped.
        EXPECT_EQ(callback.queue().droppedCount(), 2u) << "the oldest go first until the new one fits";
        EXPECT_EQ(callback.queue().bytes(), large);
        EXPECT_EQ(callback.queue().take(), std::string(large, 'b'));
    }
    {
        // A text larger than the whole limit could never fit: it alone is dropped.
        cTamberBroadcastCallback callback;
        callback.actionListenerCallback("kept");
        callback.actionListenerCallback(std::string(kBroadcastQueueByteLimit + 1, 'x'));
        // The size is checked before room is made, or "kept" would have been pushed out for a text
        // that cannot fit.
        EXPECT_EQ(callback.queue().droppedCount(), 1u);
        EXPECT_EQ(takeAll(callback), std::vector<std::string>{"kept"});
        callback.actionListenerCallback(std::string(kBroadcastQueueByteLimit, 'y'));
        EXPECT_EQ(callback.queue().size(), 1u) << "a text of exactly the limit fits";
    }
}

TEST(TamberBroadcastsTest, EmptyQueueGivesNothing)
{
    cTamberBroadcastCallback callback;
    EXPECT_FALSE(callback.queue().take().has_value());
    // The length is given because a std::string built from the bare literal would stop at the NUL.
    callback.actionListenerCallback(std::string("a\0b", 3));
    EXPECT_EQ(callback.queue().take(), std::string("a\0b", 3)) << "texts are bytes, kept whole";
}
