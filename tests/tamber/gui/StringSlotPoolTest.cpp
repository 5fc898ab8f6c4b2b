/*
 * Stores text lines in a pool shared by the whole process and reads them back by age, first from
 * one thread and then with four writers racing one reader. What one case stores is still there for
 * the next, so the cases compare counts relatively or push old lines out first. Reading takes two
 * steps: fetch the line count, then ask for the i-th newest line as of that count.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tamber/gui/StringSlotPool.h"

namespace
{
// Here i counts from 1, the line stored last. The buffer starts full of x, so an empty result
// means that the read itself wrote the terminator.
std::string newest(int32_t i)
{
    std::vector<char> line(cStringSlotPool::kSlotBytes, 'x');
    cStringSlotPool::readNewest(cStringSlotPool::getLineCount(), i, line.data());
    return std::string(line.data());
}

TEST(StringSlotPoolTest, ALongLineKeepsItsFirst4095Bytes)
{
    std::string line(5000, 'q');
    // The e at index 4094 is the last byte kept and the X at 4095 the first one dropped, so a
    // limit wrong by one either way changes the result.
    line[4094] = 'e';
    line[4095] = 'X';
    cStringSlotPool::store(line.c_str());
    EXPECT_EQ(newest(1), line.substr(0, 4095));
}

TEST(StringSlotPoolTest, NewestFirstAndTheTenthLineReplacesTheOldest)
{
    const int32_t before = cStringSlotPool::getLineCount();
    for (const char* line : {"a", "b", "c"})
        cStringSlotPool::store(line);
    EXPECT_EQ(cStringSlotPool::getLineCount(), before + 3);
    EXPECT_EQ(newest(1), "c");
    EXPECT_EQ(newest(2), "b");
    EXPECT_EQ(newest(3), "a");

    for (int n = 1; n <= 9; ++n)
        cStringSlotPool::store(("line " + std::to_string(n)).c_str());
    for (int i = 1; i <= 9; ++i)
        EXPECT_EQ(newest(i), "line " + std::to_string(10 - i)) << i;
    cStringSlotPool::store("line 10");
    EXPECT_EQ(newest(1), "line 10");
    EXPECT_EQ(newest(9), "line 2") << "line 1, the oldest, was replaced";
    // Consecutive lines go to consecutive pools: the pool of line 10 held line 1.
    cStringSlotPool::store(nullptr);
    // Storing null counts as storing an empty line.
    EXPECT_EQ(newest(1), "");
}

TEST(StringSlotPoolTest, ConcurrentWritersNeverTearALineForAReader)
{
    // The pool is the process's: lines an earlier case (or trace) left are cleared, so every line read is a writer's.
    for (int i = 0; i < 64; ++i)
        cStringSlotPool::store(nullptr);
    std::atomic<bool> stop{false};
    std::vector<std::thread> writers;
    for (int w = 0; w < 4; ++w)
        writers.emplace_back([w, &stop] {
            std::string line;
            for (int n = 0; !stop.load(); ++n)
            {
                // A line states its own length, so the reader can judge it without knowing its
                // writer. For w = 1 and n = 2 it is 279: followed by 279 times d. The longest
                // stays below the 4095 bytes kept, so truncation can't pass for tearing.
                const size_t length = static_cast<size_t>((n * 131 + w * 17) % 4000);
                line.assign(std::to_string(length) + ":");
                line.append(length, static_cast<char>('a' + (n + w) % 26));
                cStringSlotPool::store(line.c_str());
            }
        });
    std::vector<char> buffer(cStringSlotPool::kSlotBytes);
    int torn = 0;
    // A time bound rather than a count: sanitizer builds run the same test many times slower.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    // Goes on until both 200 rounds and the 500 milliseconds are done.
    for (int round = 0; round < 200 || std::chrono::steady_clock::now() < end; ++round)
    {
        // One count serves nine reads while the writers go on storing, so a slot may be refilled
        // during its read.
        const int32_t count = cStringSlotPool::getLineCount();
        for (int32_t i = 1; i <= 9; ++i)
        {
            cStringSlotPool::readNewest(count, i, buffer.data());
            const std::string line(buffer.data());
            const size_t colon = line.find(':');
            if (line.empty() || colon == std::string::npos)
                continue; // written before this test by another one, or not at all
            const std::string body = line.substr(colon + 1);
            // A line is torn when its prefix is not all digits, when its body has another length
            // than stated, or when the body mixes letters.
            if (line.find_first_not_of("0123456789") != colon || std::to_string(body.size()) != line.substr(0, colon) ||
                (!body.empty() && body.find_first_not_of(body[0]) != std::string::npos))
                ++torn;
        }
    }
    // Must come before the joins, because the writers loop until they see it.
    stop = true;
    for (std::thread& t : writers)
        t.join();
    EXPECT_EQ(torn, 0);
}
} // namespace
