#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "platform/model/ModelReadWriteLock.h"

using Model::cReadWriteLock;
using Model::cScopedReadLock;
using Model::cScopedWriteLock;

TEST(ReadWriteLockTest, OneThreadMayNestEveryKindOfHold)
{
    cReadWriteLock lock;
    {
        cScopedReadLock read(lock);
        cScopedReadLock again(lock);
        cScopedWriteLock upgrade(lock); // the only reader may write
        cScopedWriteLock nested(lock);
        cScopedReadLock readWhileWriting(lock);
    }
    // Everything was released: another thread can write.
    std::thread other([&] { cScopedWriteLock write(lock); });
    other.join();
}

TEST(ReadWriteLockTest, ConcurrentWritersExcludeReadersAndEachOther)
{
    cReadWriteLock lock;
    long first = 0, second = 0; // changed together under the write lock
    std::atomic<int> torn{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int w = 0; w < 2; ++w)
        threads.emplace_back([&, w] {
            for (int i = 0; i < 2000; ++i)
            {
                // Writer 0 upgrades a read hold, writer 1 writes plainly: the
                // upgrade must get through while the plain writer waits.
                cReadWriteLock* readFirst = w == 0 ? &lock : nullptr;
                Model::cReadHold hold;
                if (readFirst != nullptr)
                    readFirst->enterRead(hold);
                {
                    cScopedWriteLock write(lock);
                    ++first;
                    std::this_thread::yield();
                    ++second;
                }
                if (readFirst != nullptr)
                    readFirst->exitRead(hold);
            }
        });
    for (int r = 0; r < 3; ++r)
        threads.emplace_back([&] {
            while (!stop.load())
            {
                cScopedReadLock read(lock);
                cScopedReadLock nested(lock);
                if (first != second)
                    torn.fetch_add(1);
            }
        });
    threads[0].join();
    threads[1].join();
    stop.store(true);
    for (size_t i = 2; i < threads.size(); ++i)
        threads[i].join();
    EXPECT_EQ(0, torn.load());
    EXPECT_EQ(4000, first);
    EXPECT_EQ(4000, second);
}

// Two threads notifying one object at once, each from a listener that then changes that object's
// listeners: both hold it for reading and both ask to write. Neither may wait for the other.
TEST(ReadWriteLockTest, ConcurrentReadersThatBothAskToWriteBothFinish)
{
    for (int repeat = 0; repeat < 50; ++repeat)
    {
        cReadWriteLock lock;
        std::atomic<int> reading{0};
        std::atomic<int> done{0};
        int inside = 0; // written only under the write hold
        int overlaps = 0;
        auto upgrader = [&] {
            cScopedReadLock read(lock);
            ++reading;
            while (reading.load() < 2)
                std::this_thread::yield();
            {
                cScopedWriteLock write(lock);
                overlaps += inside++ != 0;
                std::this_thread::yield();
                --inside;
            }
            ++done;
        };
        std::thread first(upgrader), second(upgrader);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (done.load() < 2 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (done.load() < 2)
        {
            first.detach();
            second.detach();
            FAIL() << "two readers asking to write waited for each other (repeat " << repeat << ")";
        }
        first.join();
        second.join();
        EXPECT_EQ(overlaps, 0) << "the writes excluded each other";
    }
}
