#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "tamber/instance/TamberBroadcasts.h"

class TamberBroadcastsTest : public ::testing::Test
{
protected:
    void SetUp() override { clearBroadcastQueue(); }
    void TearDown() override { clearBroadcastQueue(); }
};

TEST_F(TamberBroadcastsTest, EveryLiveCallbackQueuesOneCopyInArrivalOrder)
{
    const size_t before = getBroadcastListenerCount();
    auto first = std::make_unique<cTamberBroadcastCallback>();
    auto second = std::make_unique<cTamberBroadcastCallback>();
    EXPECT_EQ(getBroadcastListenerCount(), before + 2);

    EXPECT_EQ(sendTamberBroadcast("one"), before + 2);
    EXPECT_EQ(sendTamberBroadcast("two"), before + 2);
    EXPECT_EQ(getBroadcastQueueLength(), 2 * (before + 2));
    EXPECT_EQ(takeBroadcastText(), "one");

    // A destroyed callback receives nothing more; what it queued stays.
    first.reset();
    clearBroadcastQueue();
    EXPECT_EQ(sendTamberBroadcast("three"), before + 1);
    EXPECT_EQ(getBroadcastQueueLength(), before + 1);
    EXPECT_EQ(takeBroadcastText(), "three");
}

TEST_F(TamberBroadcastsTest, QueueIsBoundedAndDropsTheOldest)
{
    cTamberBroadcastCallback callback;
    for (size_t i = 0; i < kBroadcastQueueLimit + 10; ++i)
        callback.actionListenerCallback("text " + std::to_string(i));
    EXPECT_EQ(getBroadcastQueueLength(), kBroadcastQueueLimit);
    EXPECT_EQ(takeBroadcastText(), "text 10");
}

TEST_F(TamberBroadcastsTest, EmptyQueueGivesNothing)
{
    EXPECT_FALSE(takeBroadcastText().has_value());
    cTamberBroadcastCallback callback;
    callback.actionListenerCallback(std::string("a\0b", 3));
    EXPECT_EQ(takeBroadcastText(), std::string("a\0b", 3)) << "texts are bytes, kept whole";
}
