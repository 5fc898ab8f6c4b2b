#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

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
