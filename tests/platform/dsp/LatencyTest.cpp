/*
 * Checks how getLatencySamples turns one float and a sample rate into samples. Values from 0 up
 * are seconds, those between -1 and 0 are negated seconds raised to a multiple of 64, and those
 * from -1 down count batches of 64. NaN gives 0.
 */
#include <gtest/gtest.h>

#include <limits>

#include "platform/dsp/Latency.h"

TEST(LatencyTest, SecondsAndBatchesToSamples)
{
    struct
    {
        float value, rate;
        int samples;
    } const cases[] = {
        {0.004f, 44100.0f, 176},   // seconds, rounded to nearest
        {0.0f, 48000.0f, 0},
        {0.5f, 48000.0f, 24000},
        {0.00001f, 48000.0f, 0},   // 0.48 rounds down
        {0.0000105f, 48000.0f, 1}, // 0.504 rounds up
        {-0.001f, 48000.0f, 64},   // 48 samples rounded up to a batch
        {-0.0001f, 44100.0f, 64},
        {-0.002f, 48000.0f, 128},  // 96 -> 128
        {-0.00267f, 48000.0f, 128}, // 128.16 truncates to 128
        {-1.0f, 44100.0f, 64},     // batches from -1 on
        {-2.0f, 48000.0f, 128},
        {-2.4f, 48000.0f, 192},    // 154 rounded up
        {std::numeric_limits<float>::quiet_NaN(), 44100.0f, 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.samples, getLatencySamples(c.value, c.rate)) << c.value << " at " << c.rate;
}

TEST(LatencyTest, HugeValuesStayInRange)
{
    // C++ leaves the conversion of a float beyond int's range undefined, so the value has to be
    // limited first; for huge seconds the limit is itself a multiple of 64.
    const int big = getLatencySamples(1e30f, 48000.0f);
    EXPECT_GT(big, 0);
    EXPECT_EQ(0, big % 64);
    EXPECT_GT(getLatencySamples(-1e30f, 48000.0f), 0);
    EXPECT_GT(getLatencySamples(std::numeric_limits<float>::infinity(), 48000.0f), 0);
}
