#include "tamber/gui/ModelPtrSlot.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>


namespace
{

/** Counts the changes of one store object, delivered at once. */
class cChangeCounter : public Model::iObserver
{
public:
    void objectChanged(int, int) override { ++changes; }
    int changes = 0;
};

/** A sample-data slot on its own registry, with a sampler's consumer of the list object "PadSampleSourcePtr". */
class ModelPtrSlotTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        consumer.init(store, "Pad", registry);
        handle = store->createObserverHandle(&counter, true, -1);
        store->addListener(handle, consumer.getListId(), 0, nullptr, true);
    }

    static std::shared_ptr<cSampleDataHolder> holderOf(const std::shared_ptr<cTamberSampleData>& sample)
    {
        auto holder = std::make_shared<cSampleDataHolder>();
        if (sample)
            holder->hold(sample);
        return holder;
    }
    static std::shared_ptr<cTamberSampleData> sample(int32_t frames, int channels)
    {
        return std::make_shared<cTamberSampleData>(
            std::vector<float>(static_cast<size_t>(frames * channels), 0.5f), channels, 44100u, false);
    }
    cModelPtrSlot<cSampleDataHolder> makeSlotFor(std::shared_ptr<cSampleDataHolder> first)
    {
        return {consumer.getListId(), std::move(first), cModelPtrSlotHandOver<cSampleDataHolder>(registry)};
    }
    float count() const { return store->getFloat(consumer.getCountId()); }

    Model::pStore store = Model::createStore(100);
    Block::cSampleSourceHandOver registry;
    Block::cSampleSourceConsumer consumer;
    cChangeCounter counter;
    Model::ObserverHandle handle;
};

} // namespace

TEST_F(ModelPtrSlotTest, SampleDataIsPublishedOnlyWhenItChangesAndFreedAfterTheAcknowledgement)
{
    std::weak_ptr<cTamberSampleData> firstSample;
    std::unique_ptr<cModelPtrSlot<cSampleDataHolder>> slot;
    {
        const auto s1 = sample(100, 2);
        firstSample = s1;
        slot = std::make_unique<cModelPtrSlot<cSampleDataHolder>>(
            consumer.getListId(), holderOf(s1), cModelPtrSlotHandOver<cSampleDataHolder>(registry));
        slot->publishIfChanged(store);
        EXPECT_TRUE(slot->isWaiting());
        EXPECT_EQ(counter.changes, 1);
        ASSERT_TRUE(consumer.refresh());
        EXPECT_EQ(consumer.getHeld().fChannels, 2);
        EXPECT_EQ(consumer.getHeld().fFrames, 100);
        EXPECT_EQ(count(), 1.0f);
        slot->acknowledge(store);
        EXPECT_FALSE(slot->isWaiting());

        // Another holder of the same sample: nothing is written, the slot stays idle.
        slot->setPending(holderOf(s1));
        slot->publishIfChanged(store);
        EXPECT_FALSE(slot->isWaiting());
        EXPECT_FALSE(slot->getPending());
        EXPECT_EQ(counter.changes, 1);
    }

    // Another sample goes over; the first is freed once the consumer switched and the slot was acknowledged.
    slot->setPending(holderOf(sample(50, 1)));
    slot->publishIfChanged(store);
    EXPECT_TRUE(slot->isWaiting());
    ASSERT_TRUE(consumer.refresh());
    EXPECT_EQ(consumer.getHeld().fChannels, 1);
    EXPECT_EQ(consumer.getHeld().fFrames, 50);
    EXPECT_EQ(count(), 2.0f);
    EXPECT_EQ(registry.getHeldCount(), 2);
    EXPECT_FALSE(firstSample.expired());
    slot->acknowledge(store);
    EXPECT_EQ(registry.getHeldCount(), 1);
    EXPECT_TRUE(firstSample.expired());

    // No sample: the empty list goes over once; a second empty holder changes nothing.
    slot->setPending(holderOf(nullptr));
    slot->publishIfChanged(store);
    ASSERT_TRUE(consumer.refresh());
    EXPECT_TRUE(consumer.getHeld().isEmpty());
    slot->acknowledge(store);
    EXPECT_EQ(registry.getHeldCount(), 0);
    const int changes = counter.changes;
    slot->setPending(holderOf(nullptr));
    slot->publishIfChanged(store);
    EXPECT_FALSE(slot->isWaiting());
    EXPECT_EQ(counter.changes, changes);
}

TEST_F(ModelPtrSlotTest, WhileWaitingTheNewestPendingObjectIsPublishedAtTheAcknowledgement)
{
    auto slot = makeSlotFor(holderOf(sample(10, 1)));
    slot.publishIfChanged(store);
    const auto second = sample(20, 1);
    slot.setPending(holderOf(second));
    slot.setPending(holderOf(sample(30, 1)));
    EXPECT_EQ(counter.changes, 1) << "nothing is written while the slot waits";
    EXPECT_EQ(registry.getHeldCount(), 1);

    ASSERT_TRUE(consumer.refresh());
    slot.acknowledge(store);
    EXPECT_TRUE(slot.isWaiting()) << "the pending holder went out at once";
    ASSERT_TRUE(consumer.refresh());
    EXPECT_EQ(consumer.getHeld().fFrames, 30) << "the newest pending holder won";
    EXPECT_EQ(second.use_count(), 1) << "the replaced holder was never published";

    // Acknowledging twice does not flip back: only a waiting slot is acknowledged.
    slot.acknowledge(store);
    const uint64_t index = slot.getIndex();
    slot.acknowledge(store);
    EXPECT_EQ(slot.getIndex(), index);
}

TEST_F(ModelPtrSlotTest, AnEmptyHolderOverAnEmptyListIsNotWaitedFor)
{
    // The list object starts empty: nothing would ever acknowledge an empty list written over it.
    auto slot = makeSlotFor(holderOf(nullptr));
    slot.publishIfChanged(store);
    EXPECT_FALSE(slot.isWaiting());
    EXPECT_EQ(counter.changes, 0);

    // A holder without frames counts as no sample.
    slot.setPending(holderOf(sample(0, 1)));
    slot.publishIfChanged(store);
    EXPECT_FALSE(slot.isWaiting());
    EXPECT_EQ(registry.getHeldCount(), 0);
}

TEST_F(ModelPtrSlotTest, EndedSlotReleasesItsSamplesOnceNoConsumerPinsThem)
{
    std::weak_ptr<cTamberSampleData> published;
    {
        const auto s = sample(10, 2);
        published = s;
        auto slot = makeSlotFor(holderOf(s));
        slot.publishIfChanged(store);
        ASSERT_TRUE(consumer.refresh());
    }
    registry.collect();
    EXPECT_FALSE(published.expired()) << "the consumer still pins it";
    EXPECT_EQ(registry.getHeldCount(), 1);
}
