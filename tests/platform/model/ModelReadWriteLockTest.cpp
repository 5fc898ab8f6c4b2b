#include <gtest/gtest.h>

#include <atomic>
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
