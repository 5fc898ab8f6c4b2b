#include <gtest/gtest.h>

#include <vector>

#include "platform/plugs/VerbDelayMemory.h"

namespace
{

TEST(VerbDelayMemoryTest, OffsetsWrapAndAlignDown)
{
    cVerbDelayMemory memory;
    memory.setEntry(0, 0, false, true);
    memory.setEntry(1, -587, true, false);
    memory.setEntry(2, 65536 + 9, true, true);
    memory.setEntry(3, -3 * 65536 - 1, true, true);
    EXPECT_EQ(memory.getNumEntries(), 4);
    EXPECT_EQ(memory.getEntry(0).offset, 0);
    EXPECT_EQ(memory.getEntry(1).offset, 65536 - 588);
    EXPECT_EQ(memory.getEntry(2).offset, 8);
    EXPECT_EQ(memory.getEntry(3).offset, 65532);
    EXPECT_EQ(memory.distance(0, 1), 588);
    EXPECT_EQ(memory.getEntry(1).read, 1);
    EXPECT_EQ(memory.getEntry(1).write, 0);
    EXPECT_EQ(sizeof(cVerbDelayMemory::cEntry), 8u);
}

// A line written at one entry and read at the next, run past the memory's end
// many times in blocks of changing length, delays by exactly its length: the
// guard serves runs across the end and what is written there comes back to
// the start. A second line read right where the first is read shows that the
// read region is free for the next line's input.
TEST(VerbDelayMemoryTest, LinesDelayByTheirLengthAcrossTheEnd)
{
    cVerbDelayMemory memory;
    memory.setEntry(0, 0, false, true);
    memory.setEntry(1, -100, true, true);
    memory.setEntry(2, -100 - 64, true, false);
    const int32_t blocks[] = {64, 37, 13, 64, 4, 50};
    std::vector<float> input, first, second;
    float value = 1.0f;
    size_t block = 0;
    while (input.size() < 3u * 65536u)
    {
        const int32_t n = blocks[block++ % 6];
        memory.beginBlock(n);
        float* in = memory.run(0);
        float* middle = memory.run(1);
        const float* out = memory.run(2);
        for (int32_t j = 0; j < n; ++j)
        {
            first.push_back(middle[j]);
            second.push_back(out[j]);
            middle[j] = middle[j] * 2.0f;
            in[j] = value;
            input.push_back(value);
            value += 1.0f;
            if (value > 1e6f)
                value = 1.0f;
        }
        memory.endBlock(n);
    }
    for (size_t i = 0; i < input.size(); ++i)
    {
        ASSERT_EQ(first[i], i >= 100 ? input[i - 100] : 0.0f) << i;
        ASSERT_EQ(second[i], i >= 164 ? 2.0f * input[i - 164] : 0.0f) << i;
    }
}

} // namespace
