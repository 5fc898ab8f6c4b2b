#include "platform/effects/ModWaveforms.h"

#include <gtest/gtest.h>

#include <cmath>
#include <set>

TEST(ModWaveformsTest, ShapesAtTheirTablePoints)
{
    struct cPoint
    {
        int32_t shape;
        float phase;
        float value;
    };
    const cPoint points[] = {
        {0, 0.0f, 1.0f},     {0, 0.25f, 0.0f},   {0, 0.5f, -1.0f},   {0, 0.75f, 0.0f},  {0, 0.125f, 0.5f},
        {1, 0.0f, 1.0f},     {1, 0.25f, 0.0f},   {1, 0.5f, -1.0f},   {1, 0.75f, 0.0f},
        {2, 0.0f, 1.0f},     {2, 0.49f, 1.0f},   {2, 0.5f, -1.0f},   {2, 0.99f, -1.0f},
        {3, 0.0f, 1.0f},     {3, 0.5f, 0.0f},    {3, 0.75f, -0.5f},
        {4, 0.2f, 1.0f},     {4, 0.34f, 0.0f},   {4, 0.66f, 0.0f},   {4, 0.7f, -1.0f},
        {5, 0.1f, 1.0f},     {5, 0.33f, 0.33f},  {5, 0.49f, 0.33f},  {5, 0.5f, -0.33f}, {5, 0.8f, -1.0f},
        {6, 0.1f, 1.0f},     {6, 0.2f, 0.6f},    {6, 0.4f, 0.2f},    {6, 0.6f, -0.2f},  {6, 0.7f, -0.6f},
        {6, 0.9f, -1.0f}};
    for (const cPoint& point : points)
        for (bool inverted : {false, true})
        {
            cModShapeState state;
            const float value = modWaveform(point.shape, inverted)(state, point.phase);
            EXPECT_NEAR(value, inverted ? -point.value : point.value, 2e-3f)
                << "shape " << point.shape << (inverted ? " inverted" : "") << " at " << point.phase;
        }
    // The cosine against the true cosine over the cycle.
    for (float p = 0.0f; p < 1.0f; p += 0.01f)
    {
        cModShapeState state;
        EXPECT_NEAR(modCosine(state, p), std::cos(2.0 * 3.14159265358979 * p), 1e-3) << p;
    }
    EXPECT_EQ(modWaveform(8, false), nullptr);
    EXPECT_EQ(modWaveform(-1, true), nullptr);
}

// The random step draws only when the cycle wraps, stays in −1 … 1, and is the same shape inverted.
TEST(ModWaveformsTest, RandomStepDrawsAtEachCycleStart)
{
    for (bool inverted : {false, true})
    {
        cModOscillator oscillator;
        oscillator.shape = modWaveform(7, inverted);
        oscillator.secondsPerSample = 1.0f / 1000.0f;
        oscillator.setFrequency(10.0f); // 100 samples a cycle
        oscillator.phase = 0.0f;
        std::set<float> values;
        float held = 0.0f;
        float lastPhase = -1.0f;
        int draws = 0;
        for (int i = 0; i < 5000; ++i)
        {
            const float phase = oscillator.phase;
            const float v = oscillator.step();
            ASSERT_GE(v, -1.0f);
            ASSERT_LE(v, 1.0f);
            if (phase < lastPhase)
                ++draws;
            else
                ASSERT_EQ(v, held) << "held within a cycle, sample " << i;
            held = v;
            lastPhase = phase;
            values.insert(v);
        }
        EXPECT_GE(draws, 49);
        EXPECT_LE(draws, 50);
        EXPECT_GT(values.size(), 40u) << "a new value nearly every cycle";
        double sum = 0.0;
        for (float v : values)
            sum += v;
        EXPECT_LT(std::fabs(sum / values.size()), 0.3) << "centred on 0";
        EXPECT_EQ(modWaveform(7, true), modWaveform(7, false));
    }
}

TEST(ModWaveformsTest, GlideReachesItsTargetInStepsPlusOneBatches)
{
    struct cCase
    {
        float from;
        float to;
        int32_t steps;
        float maximumStep;
        int32_t batches; // until the value equals the target
    };
    const cCase cases[] = {
        {0.5f, 0.0f, 20, 0.05f, 21},   // 0.5/21 per batch, below the maximum
        {0.0f, 1.0f, 68, 0.01f, 100},  // limited: 100 steps of 0.01, the last one on the target
        {0.0f, 1.0f, 34, 0.05f, 35},   // 1/35 per batch, below the maximum
        {0.0f, -1.0f, 10, 0.05f, 20},  // limited: 20 steps of 0.05 downward
        {0.3f, 0.30001f, 10, 1.0f, 1}, // below the minimum step: a jump
    };
    for (const cCase& c : cases)
    {
        cGlide glide;
        glide.steps = c.steps;
        glide.maximumStep = c.maximumStep;
        EXPECT_EQ(glide.update(c.from), c.from) << "the first update jumps";
        float previous = c.from;
        int32_t batches = 0;
        float value = c.from;
        while (value != c.to && batches < 1000)
        {
            value = glide.update(c.to);
            ++batches;
            EXPECT_LE(std::fabs(value - previous), c.maximumStep * 1.0001f + 1e-6f) << "batch " << batches;
            previous = value;
        }
        EXPECT_EQ(batches, c.batches) << c.from << " -> " << c.to;
    }

    cGlide reset;
    reset.steps = 10;
    reset.update(0.0f);
    reset.update(1.0f);
    reset.index = -1;
    EXPECT_EQ(reset.update(0.7f), 0.7f) << "index -1 jumps";
}
