#include "platform/PlugWrap/BypassDelayLines.h"

#include <gtest/gtest.h>

#include <vector>

using PlugWrap::cBypassDelayLines;

namespace
{
// A host buffer of numChannels channels; pointers() gives the channel array the wrapper hands on.
struct Buffer
{
    Buffer(int channels, int samples) : data(channels, std::vector<float>(samples, 0.0f))
    {
        for (auto& c : data)
            ptrs.push_back(c.data());
    }
    std::vector<std::vector<float>> data;
    std::vector<float*> ptrs;
};

// Input sample t of channel c: distinct and never zero, so a delay of any length shows.
float inputSample(int c, int t)
{
    return static_cast<float>((c + 1) * 1000 + t + 1);
}

// Expected bypass output: the input of that channel's source, latency samples earlier (0 before the start).
float delayed(int sourceChannel, int t, int latency)
{
    return t - latency >= 0 ? inputSample(sourceChannel, t - latency) : 0.0f;
}
} // namespace

// Mono in, stereo out: processed blocks feed the line, then bypassed blocks give BOTH outputs the
// single input delayed by exactly the latency, continuing across the switch and across block sizes.
TEST(cBypassDelayLinesTest, MonoInStereoOutStaysAlignedWithTheLatency)
{
    constexpr int kLatency = 100;
    cBypassDelayLines lines;
    lines.prepare(1, kLatency, true);
    int t = 0;
    for (int block : {64, 37, 1})
    {
        Buffer b(2, block);
        for (int s = 0; s < block; ++s)
            b.data[0][s] = inputSample(0, t + s);
        lines.feed(std::span<float* const>(b.ptrs.data(), 1), block);
        t += block;
    }
    for (int block : {13, 128, 7, 200})
    {
        Buffer b(2, block);
        for (int s = 0; s < block; ++s)
        {
            b.data[0][s] = inputSample(0, t + s);
            b.data[1][s] = -1.0f; // whatever the host left there
        }
        lines.playBypassed(b.ptrs, 2, block);
        for (int s = 0; s < block; ++s)
        {
            ASSERT_EQ(b.data[0][s], delayed(0, t + s, kLatency)) << "t " << t + s;
            ASSERT_EQ(b.data[1][s], delayed(0, t + s, kLatency)) << "t " << t + s;
        }
        t += block;
    }
}

TEST(cBypassDelayLinesTest, StereoChannelsKeepTheirOwnLines)
{
    constexpr int kLatency = 5;
    cBypassDelayLines lines;
    lines.prepare(2, kLatency, true);
    Buffer b(2, 16);
    for (int c = 0; c < 2; ++c)
        for (int s = 0; s < 16; ++s)
            b.data[c][s] = inputSample(c, s);
    lines.playBypassed(b.ptrs, 2, 16);
    for (int c = 0; c < 2; ++c)
        for (int s = 0; s < 16; ++s)
            EXPECT_EQ(b.data[c][s], delayed(c, s, kLatency)) << c << "," << s;
}

TEST(cBypassDelayLinesTest, NoInputsGiveSilenceAndZeroLatencyPassesThrough)
{
    cBypassDelayLines none;
    none.prepare(0, 64, true);
    Buffer silent(2, 8);
    for (auto& c : silent.data)
        std::fill(c.begin(), c.end(), 0.5f);
    none.playBypassed(silent.ptrs, 2, 8);
    for (auto& c : silent.data)
        for (float v : c)
            EXPECT_EQ(v, 0.0f);

    // A plug without latency is bypassed without delay (a ring cannot be shorter than one sample).
    cBypassDelayLines direct;
    direct.prepare(1, 0, true);
    Buffer b(2, 8);
    for (int s = 0; s < 8; ++s)
        b.data[0][s] = inputSample(0, s);
    direct.feed(std::span<float* const>(b.ptrs.data(), 1), 8);
    direct.playBypassed(b.ptrs, 2, 8);
    for (int s = 0; s < 8; ++s)
    {
        EXPECT_EQ(b.data[0][s], inputSample(0, s));
        EXPECT_EQ(b.data[1][s], inputSample(0, s));
    }
}

// Re-preparing at the same rate with the same inputs keeps the lines' content (and length);
// a new rate re-sizes and clears them.
TEST(cBypassDelayLinesTest, PrepareResizesOnlyOnRateOrChannelChange)
{
    cBypassDelayLines lines;
    lines.prepare(1, 4, true);
    Buffer b(1, 4);
    for (int s = 0; s < 4; ++s)
        b.data[0][s] = inputSample(0, s);
    lines.feed(b.ptrs, 4);

    lines.prepare(1, 9, false);
    EXPECT_EQ(lines.getLatency(), 4);
    Buffer out(1, 4);
    lines.playBypassed(out.ptrs, 1, 4);
    for (int s = 0; s < 4; ++s)
        EXPECT_EQ(out.data[0][s], inputSample(0, s));

    lines.prepare(1, 9, true);
    EXPECT_EQ(lines.getLatency(), 9);
    Buffer cleared(1, 9);
    std::fill(cleared.data[0].begin(), cleared.data[0].end(), 3.0f);
    lines.playBypassed(cleared.ptrs, 1, 9);
    for (float v : cleared.data[0])
        EXPECT_EQ(v, 0.0f);

    lines.prepare(2, 9, false);
    EXPECT_EQ(lines.getNumLines(), 2);
}
