// The list of objects kept until they have ended: a release destroys exactly
// the ended ones and keeps the others in order.

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "tamber/gui/RetiredList.h"

namespace
{
// Logs its id when destroyed, which makes the order of destruction visible. The destructor writes
// through the pointer unchecked, so a runner needs its vector set and still alive.
struct cRunner
{
    int id = 0;
    bool running = true;
    std::vector<int>* destroyed = nullptr;
    ~cRunner() { destroyed->push_back(id); }
};
} // namespace

TEST(RetiredListTest, AReleaseDestroysTheEndedAndKeepsTheRunningInOrder)
{
    // Declared outside the inner block so that it outlives the list, whose runners write to it.
    std::vector<int> destroyed;
    {
        cRetiredList<std::unique_ptr<cRunner>> list;
        for (int id = 1; id <= 4; ++id)
            list.add(std::unique_ptr<cRunner>(new cRunner{id, true, &destroyed}));
        const auto isRunning = [](const std::unique_ptr<cRunner>& runner) { return runner->running; };

        list.releaseEnded(isRunning);
        EXPECT_TRUE(destroyed.empty());

        // Borrowed pointers, since the list owns the runners. Index 0 is id 1 and index 2 is id 3.
        std::vector<cRunner*> items;
        for (const auto& runner : list)
            items.push_back(runner.get());
        items[0]->running = false;
        items[2]->running = false;
        list.releaseEnded(isRunning);
        EXPECT_EQ((std::vector<int>{1, 3}), destroyed);
        std::vector<int> kept;
        for (const auto& runner : list)
            kept.push_back(runner->id);
        EXPECT_EQ((std::vector<int>{2, 4}), kept);
        EXPECT_EQ(2u, list.size());

        list.clear(); // running or not
        EXPECT_TRUE(list.empty());
        // The clear appends 2 and 4 in list order behind the 1 and 3 released earlier.
        EXPECT_EQ((std::vector<int>{1, 3, 2, 4}), destroyed);
    }
}
