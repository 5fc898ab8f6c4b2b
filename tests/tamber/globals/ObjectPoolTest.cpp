#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "tamber/globals/ObjectPool.h"

namespace
{

struct cPooledThing
{
    explicit cPooledThing(int32_t value) : value(value) {}
    int32_t value = 0;
    int32_t cleaned = 0;
};

} // namespace

// One thread keeps the pool growing (every object it takes stays out, so each take makes a new one) while
// others borrow and give back: the return hook must reach the returned object without reading the containers
// the growing thread reallocates. Under ThreadSanitizer a hook run through an index into them is a data race.
TEST(ObjectPoolTest, ConcurrentReturnsWhileThePoolGrows)
{
    std::atomic<int32_t> hookCalls{0};
    cObjectPool<cPooledThing> pool([&](cPooledThing& thing) {
        ++thing.cleaned;
        ++hookCalls;
    });
    constexpr int32_t grownObjects = 4000;
    constexpr int32_t returnsPerThread = 2000;
    std::atomic<bool> growing{true};

    std::vector<std::thread> returners;
    for (int32_t t = 0; t < 3; ++t)
        returners.emplace_back([&pool, &growing] {
            int32_t returns = 0;
            while (returns < returnsPerThread || growing.load())
            {
                cObjectPool<cPooledThing>::tLoan loan = pool.acquireOrCreate(-1);
                loan->value = -1;
                ++returns;
            }
        });

    std::vector<cObjectPool<cPooledThing>::tLoan> kept;
    kept.reserve(grownObjects);
    for (int32_t i = 0; i < grownObjects; ++i)
        kept.push_back(pool.acquireOrCreate(i));
    growing = false;
    for (std::thread& returner : returners)
        returner.join();

    EXPECT_GE(pool.size(), static_cast<size_t>(grownObjects));
    EXPECT_EQ(grownObjects, pool.inUse());
    const int32_t before = hookCalls.load();
    EXPECT_GE(before, 3 * returnsPerThread);

    // Each kept loan gives back its own object: the hook sees exactly that one.
    cPooledThing* third = kept[3].get();
    const int32_t cleanedBefore = third->cleaned;
    kept[3].reset();
    EXPECT_EQ(before + 1, hookCalls.load());
    EXPECT_EQ(cleanedBefore + 1, third->cleaned);
    kept.clear();
    EXPECT_EQ(0, pool.inUse());
}
