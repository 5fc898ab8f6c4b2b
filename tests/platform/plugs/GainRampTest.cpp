/*
 * Checks applyGainRamp, which scales one or two buffers in place while it moves a gain held by the
 * caller towards a target. A target within 0.0001 of the gain is taken over at once for the whole
 * block. Otherwise a sounding block ramps in groups of four samples with the ramp coefficient, and
 * a silent or bypassed block moves the gain by one step of the block coefficient. The gain and the
 * silent flag are updated in the caller's variables, so a call continues from where the last one
 * stopped. Expected ramps are computed in double precision from closed forms.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "platform/plugs/GainRamp.h"

namespace
{
// Distinct, non-trivial samples so that a wrong index or factor shows.
std::vector<float> signal(size_t frames, float sign)
{
    // Over 64 frames the magnitudes run from 0.5 to 1.13 and none is 0, so a cleared sample cannot
    // pass for an untouched one.
    std::vector<float> samples(frames);
    for (size_t i = 0; i < frames; ++i)
        samples[i] = sign * (0.5f + 0.01f * static_cast<float>(i));
    return samples;
}

// The gain of sample i of a ramp from c towards t, in closed form: the group
// gain after k groups is t + (c - t)(1 - r)^k, and a group's step is
// (t - g) r, spread over its four samples by j / 4.
double rampFactor(size_t i, double c, double t, double r)
{
    // Integer division finds the group and the remainder the place in it. For c = 1, t = 0.5, r =
    // 0.01, sample 5 has k = 1 and j = 1: g is 0.995, the group's step -0.00495, and the factor
    // 0.995 - 0.00495 / 4, about 0.99376.
    const double k = static_cast<double>(i / 4);
    const double j = static_cast<double>(i % 4);
    const double g = t + (c - t) * std::pow(1.0 - r, k);
    return g + (t - g) * r * j / 4.0;
}

double rampGainAfterGroups(double groups, double c, double t, double r)
{
    // Each group keeps 1 - r of the distance, so 16 groups from 1.0 towards 0.5 with r = 0.01 end
    // at 0.5 + 0.5 * 0.851, about 0.926.
    return t + (c - t) * std::pow(1.0 - r, groups);
}
} // namespace

TEST(GainRampTest, SettledTargetsMultiplyClearOrLeave)
{
    struct cCase
    {
        const char* name;
        float current;
        float target;
        bool bypass;
        bool silentIn;
        float expectedGain;     // the current gain after the call
        float expectedFactor;   // what every sample is multiplied by; NAN: untouched
        bool expectedSilent;
    };
    // A settled gain takes the target's value, so the first case multiplies by 0.50005 and not by
    // 0.5. Targets near 0 of either sign are stored as exactly 0. Bypass at a gain of 0 must not
    // raise the silent flag, because the buffers still hold sound.
    const std::vector<cCase> cases = {
        {"within 0.0001 settles and multiplies", 0.5f, 0.50005f, false, false, 0.50005f, 0.50005f, false},
        {"target near 0 clears and sets silent", 0.00005f, 2e-10f, false, false, 0.0f, 0.0f, true},
        {"negative target near 0 clears too", 0.0f, -5e-10f, false, false, 0.0f, 0.0f, true},
        {"target exactly 1 leaves the buffers", 0.99995f, 1.0f, false, false, 1.0f, NAN, false},
        {"bypass leaves the buffers", 0.5f, 0.5f, true, false, 0.5f, NAN, false},
        {"silent leaves the buffers", 0.0f, 0.0f, false, true, 0.0f, NAN, true},
        {"settled bypass at 0 does not set silent", 0.0f, 0.0f, true, false, 0.0f, NAN, false},
    };
    for (const cCase& c : cases)
    {
        const std::vector<float> leftIn = signal(64, 1.0f);
        const std::vector<float> rightIn = signal(64, -1.0f);
        std::vector<float> left = leftIn;
        std::vector<float> right = rightIn;
        float gain = c.current;
        bool silent = c.silentIn;
        // Both coefficients are well below 1, so a settled call that took a step instead would
        // show: with the block coefficient the first case would end at 0.500005.
        applyGainRamp(64, c.bypass, silent, left.data(), right.data(), gain, c.target, 0.01f, 0.1f);
        EXPECT_EQ(c.expectedGain, gain) << c.name;
        EXPECT_EQ(c.expectedSilent, silent) << c.name;
        for (size_t i = 0; i < 64; ++i)
        {
            // NAN compares unequal even to itself, so the marker needs isnan. A factor of 1 then
            // demands bit-exact samples.
            const float factor = std::isnan(c.expectedFactor) ? 1.0f : c.expectedFactor;
            ASSERT_EQ(leftIn[i] * factor, left[i]) << c.name << " left " << i;
            ASSERT_EQ(rightIn[i] * factor, right[i]) << c.name << " right " << i;
        }
    }
}

TEST(GainRampTest, RampWhileSilentOrBypassedMovesTheGainOnceAndLeavesTheBuffers)
{
    for (const bool bypass : {false, true})
    {
        const std::vector<float> leftIn = signal(64, 1.0f);
        std::vector<float> left = leftIn;
        std::vector<float> right = signal(64, -1.0f);
        const std::vector<float> rightIn = right;
        float gain = 1.0f;
        // Exactly one of the two conditions holds in each pass, which shows that either is enough
        // without the other.
        bool silent = !bypass;
        applyGainRamp(64, bypass, silent, left.data(), right.data(), gain, 0.5f, 0.01f, 0.2f);
        // One block step gives 1.0 - 0.5 * 0.2 = 0.9; sixteen group steps with 0.01 would end near
        // 0.926 instead.
        EXPECT_FLOAT_EQ(1.0f + (0.5f - 1.0f) * 0.2f, gain);
        EXPECT_EQ(!bypass, silent);
        EXPECT_EQ(leftIn, left);
        EXPECT_EQ(rightIn, right);

        // A second call moves by the block coefficient of what remains.
        applyGainRamp(64, bypass, silent, left.data(), right.data(), gain, 0.5f, 0.01f, 0.2f);
        // The remaining distance is now 0.4, so the gain goes to 0.9 - 0.4 * 0.2 = 0.82.
        EXPECT_NEAR(0.5 + 0.5 * 0.8 * 0.8, gain, 1e-6);
    }
}

TEST(GainRampTest, RampScalesEachGroupBetweenItsStepsAgainstClosedForm)
{
    struct cCase
    {
        float current;
        float target;
        float rampCoefficient;
    };
    // 0.0002 away is already a ramp: the first sample keeps the current gain.
    for (const cCase& c : {cCase{1.0f, 0.5f, 0.01f}, cCase{0.0f, 1.0f, 0.05f}, cCase{0.25f, 2.0f, 0.3f},
                           cCase{0.5f, 0.5002f, 0.5f}})
    {
        const std::vector<float> leftIn = signal(64, 1.0f);
        const std::vector<float> rightIn = signal(64, -1.0f);
        std::vector<float> left = leftIn;
        std::vector<float> right = rightIn;
        float gain = c.current;
        bool silent = false;
        // Whether to ramp is decided once per call. In the last case the distance shrinks from
        // 0.0002 to 0.00005 after two groups, but the ramp must go on by halves; settling there
        // would miss the closed form by more than the tolerance.
        applyGainRamp(64, false, silent, left.data(), right.data(), gain, c.target, c.rampCoefficient, 0.5f);
        EXPECT_FALSE(silent);
        for (size_t i = 0; i < 64; ++i)
        {
            const double factor = rampFactor(i, c.current, c.target, c.rampCoefficient);
            ASSERT_NEAR(leftIn[i] * factor, left[i], 2e-6) << "left sample " << i;
            ASSERT_NEAR(rightIn[i] * factor, right[i], 2e-6) << "right sample " << i;
        }
        EXPECT_NEAR(rampGainAfterGroups(16, c.current, c.target, c.rampCoefficient), gain, 2e-6);
    }
}

TEST(GainRampTest, MonoBufferIsScaledOnce)
{
    // Settled and ramping: equal pointers are one channel.
    std::vector<float> settled = signal(64, 1.0f);
    float gain = 0.5f;
    bool silent = false;
    // Scaling the shared buffer once for each pointer would leave a quarter of the input instead
    // of half.
    applyGainRamp(64, false, silent, settled.data(), settled.data(), gain, 0.5f, 0.01f, 0.1f);
    const std::vector<float> input = signal(64, 1.0f);
    for (size_t i = 0; i < 64; ++i)
        ASSERT_EQ(input[i] * 0.5f, settled[i]) << i;

    std::vector<float> ramped = signal(64, 1.0f);
    gain = 1.0f;
    // Here a second pass would square the ramp's factors, which the comparison below would catch
    // from the second sample on.
    applyGainRamp(64, false, silent, ramped.data(), ramped.data(), gain, 0.5f, 0.1f, 0.1f);
    for (size_t i = 0; i < 64; ++i)
        ASSERT_NEAR(input[i] * rampFactor(i, 1.0, 0.5, 0.1), ramped[i], 2e-6) << i;
    EXPECT_NEAR(rampGainAfterGroups(16, 1.0, 0.5, 0.1), gain, 2e-6);
}

TEST(GainRampTest, FrameCountsNotAMultipleOfFourStayInsideTheBuffers)
{
    constexpr float kGuard = 123.0f;
    for (const int32_t frames : {1, 2, 3, 5, 7})
    {
        const size_t n = static_cast<size_t>(frames);
        // Ramping: the last short group takes the group's factors, and the gain
        // moves on by the part of the step it covered, so the next call continues
        // the same line.
        std::vector<float> left = signal(n + 4, 1.0f);
        std::vector<float> right = signal(n + 4, -1.0f);
        // The four guard samples make up one full group, so a ramp that completed its last group
        // instead of stopping at the frame count would overwrite some of them.
        for (size_t i = n; i < n + 4; ++i)
            left[i] = right[i] = kGuard;
        const std::vector<float> leftIn = left;
        float gain = 1.0f;
        bool silent = false;
        applyGainRamp(frames, false, silent, left.data(), right.data(), gain, 0.0f, 0.1f, 0.1f);
        for (size_t i = 0; i < n; ++i)
        {
            ASSERT_NEAR(leftIn[i] * rampFactor(i, 1.0, 0.0, 0.1), left[i], 2e-6) << frames << " frames, " << i;
            ASSERT_NEAR(-leftIn[i] * rampFactor(i, 1.0, 0.0, 0.1), right[i], 2e-6) << frames << " frames, " << i;
        }
        for (size_t i = n; i < n + 4; ++i)
        {
            ASSERT_EQ(kGuard, left[i]) << frames << " frames wrote past the end";
            ASSERT_EQ(kGuard, right[i]) << frames << " frames wrote past the end";
        }
        const double wholeGroups = static_cast<double>(n / 4);
        const double lastGroupGain = rampGainAfterGroups(wholeGroups, 1.0, 0.0, 0.1);
        // For 7 frames one whole group brings the gain to 0.9, and three of the next four samples
        // take it on by 0.09 * 3 / 4, to 0.8325.
        const double expectedGain = lastGroupGain - lastGroupGain * 0.1 * static_cast<double>(n % 4) / 4.0;
        EXPECT_NEAR(expectedGain, gain, 2e-6) << frames << " frames";

        // Settled: clearing and multiplying stop at the frame count too.
        for (const float target : {0.0f, 0.5f})
        {
            // On ones the settled result equals the target itself, so one comparison serves both
            // clearing and multiplying. The gain starts at the target to rule out a ramp.
            std::vector<float> buffer(n + 4, 1.0f);
            std::fill(buffer.begin() + frames, buffer.end(), kGuard);
            float settledGain = target;
            bool settledSilent = false;
            applyGainRamp(frames, false, settledSilent, buffer.data(), buffer.data(), settledGain, target, 0.1f, 0.1f);
            for (size_t i = 0; i < n; ++i)
                ASSERT_EQ(target, buffer[i]) << frames << " frames, target " << target;
            for (size_t i = n; i < n + 4; ++i)
                ASSERT_EQ(kGuard, buffer[i]) << frames << " frames, target " << target;
        }
    }
}
