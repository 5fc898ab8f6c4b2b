/*
 * Checks the modulation shapes that modWaveform picks by number and inversion flag. Each is a
 * function called with a cModShapeState and a phase in cycles. Shapes 0 to 6 are compared with
 * fixed points and must change sign when inverted, while shape 7 is run as an oscillator's shape
 * over many cycles, because its value depends on when the phase wraps.
 */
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
            // A fresh state for each call, so nothing kept from an earlier point can affect this
            // one.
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
    // The accepted shapes are 0 to 7, so 8 and -1 are the nearest numbers outside and give a null
    // function.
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
        // Nothing is drawn before the first wrap, so the whole first cycle must return 0; a
        // lastPhase of -1 makes sample 0 count as held.
        float held = 0.0f;
        float lastPhase = -1.0f;
        int draws = 0;
        for (int i = 0; i < 5000; ++i)
        {
            // Read before step, which returns the value for this phase and then advances it.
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
        // 5000 samples at 100 a cycle hold 49 wraps after the start; rounding in the summed phase
        // may bring a fiftieth in just before the end.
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
