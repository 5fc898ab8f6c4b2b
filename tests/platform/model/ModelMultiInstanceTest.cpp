/*
 * Checks what several live stores share: the instance count, the numbering of instances, and the
 * calls that read or write one name in all stores. Each store shows its id and the count as
 * ordinary float objects. Expected values are relative to the count at the start of a test, so
 * stores living elsewhere do not disturb them.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ModelTestObservers.h"
#include "platform/model/Model.h"

namespace
{
float instanceId(const Model::pStore& store)
{
    return store->getFloat(store->find("InstanceId"));
}

float instanceCount(const Model::pStore& store)
{
    return store->getFloat(store->find("InstanceCount"));
}
} // namespace

TEST(MultiInstanceTest, InstanceIdsAndCountsFollowLiveStores)
{
    auto first = Model::createStore(10);
    const int live = first->getInstanceCount(); // other tests' stores are gone, but be robust
    const float firstId = instanceId(first);
    EXPECT_EQ(static_cast<float>(live), instanceCount(first));

    auto second = Model::createStore(10);
    EXPECT_EQ(firstId + 1, instanceId(second));
    EXPECT_EQ(static_cast<float>(live + 1), instanceCount(first));
    EXPECT_EQ(static_cast<float>(live + 1), instanceCount(second));
    EXPECT_EQ(live + 1, second->getInstanceCount());

    auto third = Model::createStore(10);
    EXPECT_EQ(firstId + 2, instanceId(third));
    // The braces copy the store pointers only for the loop; a copy that lived longer would keep
    // the first store alive past the reset below.
    for (const auto& store : {first, second, third})
        EXPECT_EQ(static_cast<float>(live + 2), instanceCount(store));

    first.reset();
    EXPECT_EQ(static_cast<float>(live + 1), instanceCount(second));
    EXPECT_EQ(static_cast<float>(live + 1), instanceCount(third));

    auto fourth = Model::createStore(10);
    EXPECT_EQ(firstId + 3, instanceId(fourth)) << "instance ids are never reused";
    EXPECT_EQ(firstId + 1, instanceId(second)) << "an instance id never changes";
}

TEST(MultiInstanceTest, AllInstancesReadAndWriteTheSameName)
{
    auto a = Model::createStore(10);
    auto b = Model::createStore(10);
    auto c = Model::createStore(10);
    const int live = a->getInstanceCount();
    // With 5 live stores mine is 2, so a, b and c are at 2, 3 and 4.
    const size_t mine = static_cast<size_t>(live - 3); // a, b, c are the last three in the list

    const int onlyA = a->create("OnlyA", Model::kTypeFloat);
    a->setFloat(onlyA, 4.0f);
    // Starts with a stray entry to show that the call replaces the contents instead of appending.
    std::vector<float> floats{99.0f};
    a->getFloatAllInstances(onlyA, floats);
    ASSERT_EQ(static_cast<size_t>(live), floats.size());
    EXPECT_EQ(4.0f, floats[mine]);
    // Stores without the name still get an entry, 0 for floats and an empty text for strings, so
    // positions match the stores.
    EXPECT_EQ(0.0f, floats[mine + 1]);
    EXPECT_EQ(0.0f, floats[mine + 2]);

    const int gainA = a->create("Gain", Model::kTypeFloat);
    const int gainC = c->create("Gain", Model::kTypeFloat);
    ModelTest::cRecordingObserver observerC;
    auto handleC = c->createObserverHandle(&observerC, true, 4);
    // A direct listener, so it has been called by the time setFloatAllInstances() returns.
    c->addListener(handleC, gainC, 5, nullptr, false);
    a->setFloatAllInstances(gainA, 0.75f);
    EXPECT_EQ(0.75f, a->getFloat(gainA));
    EXPECT_EQ(0.75f, c->getFloat(gainC));
    EXPECT_EQ(-1, b->find("Gain")) << "stores without the name are skipped, not extended";
    EXPECT_EQ((std::vector<std::pair<int, int>>{{gainC, 5}}), observerC.received());

    const int textB = b->create("Text", Model::kTypeString);
    c->create("Text", Model::kTypeString);
    b->setStringAllInstances(textB, "hello");
    std::vector<std::string> texts;
    c->getStringAllInstances(c->find("Text"), texts);
    ASSERT_EQ(static_cast<size_t>(live), texts.size());
    EXPECT_EQ("", texts[mine]);
    EXPECT_EQ("hello", texts[mine + 1]);
    EXPECT_EQ("hello", texts[mine + 2]);
    // Five letters plus the terminating zero.
    EXPECT_EQ(6, b->getStringSize(textB));
}
