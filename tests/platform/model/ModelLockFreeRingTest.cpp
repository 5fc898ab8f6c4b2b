#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include "ModelLockFreeRingTestAccess.h"
#include "platform/model/ModelLockFreeRing.h"

TEST(LockFreeRingTest, BoundedPushAndOrderedPop)
{
    Model::cLockFreeRing ring(4);
    const uint64_t words[] = {10, 11, 12, 13, 14, 15};
    EXPECT_EQ(4, ring.push(6, words));
    EXPECT_EQ(0, ring.push(1, words)) << "full";
    uint64_t out[3] = {};
    EXPECT_EQ(3, ring.pop(3, out));
    EXPECT_EQ((std::vector<uint64_t>{10, 11, 12}), std::vector<uint64_t>(out, out + 3));
    EXPECT_EQ(1, ring.count());
    EXPECT_EQ(2, ring.push(2, words + 4)) << "slots wrap around";
    EXPECT_EQ(2, ring.pop(2, nullptr)) << "popping without a destination drops";
    EXPECT_EQ(1, ring.pop(5, out));
    EXPECT_EQ(15u, out[0]);
    EXPECT_EQ(0, ring.pop(1, out));
    EXPECT_EQ(0, ring.count());
}

TEST(LockFreeRingTest, CapacityMustBeAPowerOfTwo)
{
    for (int capacity : {0, 3, 6, -4})
        EXPECT_THROW(Model::cLockFreeRing ring(capacity), std::invalid_argument) << capacity;
    EXPECT_EQ(1, Model::cLockFreeRing::powerOfTwoAbove(0));
    EXPECT_EQ(4, Model::cLockFreeRing::powerOfTwoAbove(2));
    EXPECT_EQ(4, Model::cLockFreeRing::powerOfTwoAbove(3));
    EXPECT_EQ(16384, Model::cLockFreeRing::powerOfTwoAbove(8192));
}

TEST(LockFreeRingTest, ConcurrentProducersAndConsumersPassEveryWordOnce)
{
    Model::cLockFreeRing ring(64);
    constexpr int kProducers = 3, kConsumers = 3, kPerProducer = 5000;
    std::vector<std::atomic<int>> received(kProducers * kPerProducer);
    std::atomic<int> total{0};
    std::vector<std::thread> threads;
    for (int p = 0; p < kProducers; ++p)
        threads.emplace_back([&, p] {
            for (int i = 0; i < kPerProducer;)
            {
                const uint64_t words[2] = {static_cast<uint64_t>(p * kPerProducer + i),
                                           static_cast<uint64_t>(p * kPerProducer + i + 1)};
                const int n = ring.push(i + 1 < kPerProducer ? 2 : 1, words);
                if (n == 0)
                    std::this_thread::yield();
                i += n;
            }
        });
    for (int c = 0; c < kConsumers; ++c)
        threads.emplace_back([&] {
            uint64_t words[5];
            while (total.load() < kProducers * kPerProducer)
            {
                const int n = ring.pop(5, words);
                for (int i = 0; i < n; ++i)
                    received[static_cast<size_t>(words[i])].fetch_add(1);
                total.fetch_add(n);
            }
        });
    for (auto& thread : threads)
        thread.join();
    int wrong = 0;
    for (auto& count : received)
        wrong += count.load() != 1;
    EXPECT_EQ(0, wrong);
    EXPECT_EQ(0, ring.count());
}

namespace
{
/** An element wider than a word, as the sample manager's load jobs are. */
struct cRecord
{
    int32_t producer = -1;
    int64_t serial = -1;
    const void* tag = nullptr;
};
} // namespace

TEST(LockFreeRingTest, RecordsMoveWholeWithinTheRoomThereIs)
{
    Model::cLockFreeRingOf<cRecord> ring(8);
    std::vector<cRecord> records;
    for (int i = 0; i < 13; ++i)
        records.push_back({1, 100 + i, &ring});
    EXPECT_EQ(8, ring.push(12, records.data())) << "what fits of a push larger than the room";
    EXPECT_EQ(0, ring.push(1, records.data())) << "a full ring";
    cRecord out[12];
    EXPECT_EQ(5, ring.pop(5, out));
    EXPECT_EQ(3, ring.count());
    EXPECT_EQ(5, ring.push(5, records.data() + 8)) << "room again";
    EXPECT_EQ(8, ring.pop(12, out)) << "only what is ready";
    for (int i = 0; i < 8; ++i)
    {
        EXPECT_EQ(105 + i, out[i].serial);
        EXPECT_EQ(&ring, out[i].tag);
    }
    EXPECT_EQ(0, ring.pop(1, out)) << "an empty ring";
}

TEST(LockFreeRingTest, CountersKeepWorkingAcrossTheirWrap)
{
    Model::cLockFreeRingOf<cRecord> ring(16);
    Model::cLockFreeRingTestAccess::presetCounters(ring, 0xFFFFFFFFu - 9); // 2^32 - 10
    int64_t pushed = 0, popped = 0;
    cRecord batch[9];
    // Many rounds of uneven pushes and pops carry every counter past 2^32.
    for (int round = 0; round < 20; ++round)
    {
        for (int i = 0; i < 7; ++i)
            batch[i] = {0, pushed + i, nullptr};
        const int n = ring.push(7, batch);
        EXPECT_EQ(std::min<int64_t>(7, 16 - (pushed - popped)), n) << round;
        pushed += n;
        const int taken = ring.pop(round % 2 == 0 ? 3 : 9, batch);
        for (int i = 0; i < taken; ++i)
            ASSERT_EQ(popped + i, batch[i].serial) << round;
        popped += taken;
        EXPECT_EQ(pushed - popped, ring.count()) << round;
    }
    EXPECT_GT(pushed, 10) << "the wrap was crossed";
}

TEST(LockFreeRingTest, ConcurrentProducersEachBatchArrivesWholeAndInClaimOrder)
{
    constexpr int kBatch = 700;
    for (int attempt = 0; attempt < 50; ++attempt)
    {
        Model::cLockFreeRingOf<cRecord> ring(2048);
        std::atomic<int> ready{0};
        std::vector<std::thread> producers;
        for (int p = 0; p < 2; ++p)
            producers.emplace_back([&, p] {
                std::vector<cRecord> batch;
                for (int i = 0; i < kBatch; ++i)
                    batch.push_back({p, i, nullptr});
                ready.fetch_add(1);
                while (ready.load() < 2)
                    std::this_thread::yield();
                EXPECT_EQ(kBatch, ring.push(kBatch, batch.data()));
            });
        for (std::thread& producer : producers)
            producer.join();
        std::vector<cRecord> out(2 * kBatch);
        ASSERT_EQ(2 * kBatch, ring.pop(2 * kBatch, out.data()));
        // One batch after the other, each whole and in its own order.
        const int first = out[0].producer;
        for (int i = 0; i < 2 * kBatch; ++i)
        {
            ASSERT_EQ(i < kBatch ? first : 1 - first, out[static_cast<size_t>(i)].producer) << attempt << ":" << i;
            ASSERT_EQ(i % kBatch, out[static_cast<size_t>(i)].serial) << attempt << ":" << i;
        }
    }
}
