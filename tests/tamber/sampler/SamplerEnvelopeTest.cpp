/*
 * Checks how envelope parameters held in a store become amplitude and transient shapes, and how a
 * state advances along such a shape one sample per step. The parameter tests write store values,
 * build both shapes at 44100 Hz and compare levels and rates with formulas in double precision;
 * the later tests fill shapes by hand and need no store. A state is started at the shape's first
 * level before it is stepped, except in the idle check. Bound parameters cache their values, so a
 * store change reaches a build only after a manual notification or through a freshly bound object.
 */
#include "tamber/sampler/SamplerEnvelope.h"

#include <gtest/gtest.h>

#include <cmath>

#include "platform/model/Model.h"
#include "tamber/sampler/SamplerEnvelopeParams.h"

namespace
{

using Block::cAEEnvelopeShape;
using Block::cAEEnvelopeState;
using Block::envelopeStep;

class SamplerEnvelopeParamsTest : public ::testing::Test
{
protected:
    SamplerEnvelopeParamsTest()
    {
        args.fStore = store;
        args.fPrefix = "S_Slot1_";
        // Binding puts the parameters into the store under the prefix, so it has to come before
        // set(), which only looks names up. The store itself is ready by now, since member
        // initializers run before the constructor's body.
        params.bind(args, nullptr, 0);
    }
    void set(const char* name, float value)
    {
        // Changes the store alone; the values cached in params stay as they were.
        store->setFloat(store->find((std::string("S_Slot1_") + name).c_str()), value);
    }
    void build()
    {
        // The parameters cache until their handle delivers; these are unbound, so re-read by hand.
        params.build(44100.0f, amplitude, transient);
    }

    Model::pStore store = Model::createStore(256);
    Block::cCreateArguments args;
    Block::cSamplerEnvelopeParams params;
    cAEEnvelopeShape amplitude;
    cAEEnvelopeShape transient;
};

// The time curve as a closed form in double precision.
double timeCurve(double v, double min, double max)
{
    // Maps 0 to min and 1 to max, where the fraction is 0.35 / 0.35, and stays short in between:
    // 0.4 on a range of 0 to 1 gives 0.056 / 0.602, about 0.093.
    return min + (max - min) * (0.35 * v * v) / (1.0 - 0.3 * v * v - 0.35);
}

TEST_F(SamplerEnvelopeParamsTest, DefaultsMakeInstantAttackAndThreeLongSegments)
{
    EXPECT_EQ(store->getFloat(store->find("S_Slot1_AmpEnvDecay")), 1.0f);
    EXPECT_FLOAT_EQ(store->getFloat(store->find("S_Slot1_AmpEnvTransientBoostLevel")), 2.16f);
    build();
    EXPECT_FALSE(transient.fFlag);
    ASSERT_TRUE(amplitude.fFlag);
    EXPECT_EQ(amplitude.fStageCount, 5);
    // The loop sits on the last stage, so a finished envelope rests there.
    EXPECT_EQ(amplitude.fLoopStart, 4);
    EXPECT_EQ(amplitude.fLoopEnd, 4);
    const float expectLevels[5] = {0.0f, 1.0f, 1.0f, 1.0f, 0.0f};
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(amplitude.fLevels[i], expectLevels[i]) << i;
    // A rate is the share of a segment covered per sample. The instant attack gets 100, enough to
    // finish in one step, while the others take the full 15 seconds, or 661500 samples.
    EXPECT_EQ(amplitude.fRates[0], 100.0f);
    for (int i = 1; i < 4; ++i)
        EXPECT_NEAR(amplitude.fRates[i], 1.0 / (15.0 * 44100.0), 1e-12) << i;
}

TEST_F(SamplerEnvelopeParamsTest, FullTransientBoostStartsAtThreePointOneSixAndReturnsInTime)
{
    set("AmpEnvTransient", 1.0f);
    // No handle delivers changes here, so the cached value is refreshed by hand; otherwise build()
    // would still use the default.
    params.fTransient.objectChanged(params.fTransient.getId(), 0);
    build();
    ASSERT_TRUE(transient.fFlag);
    // Full boost adds the whole default boost level to unity: 1 + 2.16.
    EXPECT_NEAR(transient.fLevels[0], 3.16f, 1e-6);
    EXPECT_EQ(transient.fStageCount, 2);
    const double seconds = timeCurve(0.4, 0.0, 1.0);
    EXPECT_NEAR(seconds, 0.093, 0.0005);
    const double samples = seconds * 44100.0;
    EXPECT_NEAR(transient.fRates[0], 1.0 / samples, 1e-9);

    cAEEnvelopeState state;
    state.start(transient.fLevels[0]);
    float first = envelopeStep(state, transient);
    EXPECT_GT(first, 3.0f);
    EXPECT_LT(first, 3.16f);
    const int whole = static_cast<int>(samples);
    // The segment lasts about 4102.3 samples. With the first step above, this loop brings the
    // total to 4101, just short of the end; the two steps after the checks make 4103 and cross it.
    for (int i = 1; i < whole - 1; ++i)
        envelopeStep(state, transient);
    EXPECT_EQ(state.fStage, 0);
    EXPECT_GT(state.fValue, 1.0f);
    envelopeStep(state, transient);
    envelopeStep(state, transient);
    EXPECT_EQ(state.fStage, 1);
    EXPECT_EQ(state.fValue, 1.0f);
}

TEST_F(SamplerEnvelopeParamsTest, SwitchesDecideWhichSegmentsExist)
{
    set("AmpEnvTransient", 0.25f);
    set("AmpEnvTransientReduceLevel", 0.5f);
    for (const char* name : {"AmpEnvAttackEnable", "AmpEnvDecayEnable", "AmpEnvSustainEnable", "AmpEnvReleaseEnable"})
        set(name, 0.0f);
    // A newly bound object reads the current store values, which avoids notifying every changed
    // parameter.
    Block::cSamplerEnvelopeParams fresh;
    fresh.bind(args, nullptr, 0);
    fresh.build(44100.0f, amplitude, transient);
    EXPECT_FALSE(amplitude.fFlag);
    ASSERT_TRUE(transient.fFlag);
    // With the transient at 0.25 and the reduce level at 0.5 this is 1 - 0.25 * 2 * 0.5 = 0.75, a
    // start below unity instead of a boost.
    EXPECT_FLOAT_EQ(transient.fLevels[0], 1.0f - 0.25f * 1.0f); // reduce: 1 - (0.5 - x) * 2 * level
    EXPECT_FLOAT_EQ(transient.fCurves[0], 0.1f);

    set("AmpEnvReleaseEnable", 1.0f);
    set("AmpEnvReleaseLevel", 0.25f);
    set("AmpEnvRelease", 0.2f);
    Block::cSamplerEnvelopeParams releaseOnly;
    releaseOnly.bind(args, nullptr, 0);
    releaseOnly.build(44100.0f, amplitude, transient);
    ASSERT_TRUE(amplitude.fFlag);
    // With only the release enabled, one segment from 1 to 0.25 and the stage that holds its end
    // remain.
    EXPECT_EQ(amplitude.fStageCount, 2);
    EXPECT_EQ(amplitude.fLevels[0], 1.0f);
    EXPECT_EQ(amplitude.fLevels[1], 0.25f);
    const double samples = timeCurve(0.2, 0.0, 15.0) * 44100.0;
    EXPECT_NEAR(amplitude.fRates[0], 1.0 / samples, 1e-10);

    // From 1 to the release level along a straight line, then held.
    cAEEnvelopeState state;
    state.start(amplitude.fLevels[0]);
    const double inc = amplitude.fRates[0];
    for (int k = 1; k <= 10000; ++k)
    {
        const float v = envelopeStep(state, amplitude);
        if (k % 1000 == 0)
        {
            // The segment takes about 14516 samples and falls by 0.75, so step 1000 should be near
            // 0.948. The tolerance leaves room for rounding that builds up over thousands of float
            // steps.
            ASSERT_NEAR(v, 1.0 - 0.75 * k * inc, 2e-4) << k;
        }
    }
    // Brings the total to 14520 steps, a few more than the segment needs.
    for (int k = 10000; k < static_cast<int>(samples) + 5; ++k)
        envelopeStep(state, amplitude);
    EXPECT_EQ(state.fValue, 0.25f);
    for (int k = 0; k < 1000; ++k)
        EXPECT_EQ(envelopeStep(state, amplitude), 0.25f);
}

TEST(SamplerEnvelopeTest, ZeroTimeSegmentIsCrossedInOneSample)
{
    cAEEnvelopeShape shape;
    shape.fStageCount = 3;
    shape.fLoopStart = shape.fLoopEnd = 2;
    shape.fLevels[0] = 0.0f;
    shape.fLevels[1] = 1.0f;
    shape.fLevels[2] = 0.5f;
    shape.fRates[0] = Block::envelopeTimeToRate(0.0f, 0.0f, 15.0f, 44100.0f);
    shape.fRates[1] = 0.001f;
    EXPECT_EQ(shape.fRates[0], 100.0f);
    cAEEnvelopeState state;
    state.start(0.0f);
    const float v = envelopeStep(state, shape);
    EXPECT_EQ(state.fStage, 1);
    // The surplus of the rate of 100 must not spill into the next segment. One step there at 0.001
    // would lower the value by just 0.0005, which the limit allows.
    EXPECT_GT(v, 0.99f);
    EXPECT_LE(v, 1.0f);
}

TEST(SamplerEnvelopeTest, CurveFollowsItsClosedForm)
{
    // Values on both sides of 0.5 bend the curve in opposite directions; 0.5 itself would make the
    // denominator 2c - 1 of the closed form zero.
    for (const float c : {0.2f, 0.7f, 0.95f})
    {
        cAEEnvelopeShape shape;
        shape.fStageCount = 2;
        shape.fLoopStart = shape.fLoopEnd = 1;
        shape.fLevels[0] = 0.0f;
        shape.fLevels[1] = 1.0f;
        shape.fRates[0] = 0.01f;
        shape.fCurves[0] = c;
        cAEEnvelopeState state;
        state.start(0.0f);
        // y_k = y* + (1 - y*) B^k, y* = c^2 / (2c - 1), B = (1/c - 1)^(-2 inc).
        const double inc = static_cast<double>(0.01f);
        const double cd = c;
        // For c = 0.2 the fixed point is 0.04 / -0.6, about -0.0667, and the base to the power of
        // 100 is 4^-2 = 1/16. That gives -0.0667 + 1.0667 / 16 = 0, so the curve ends after 100
        // steps.
        const double fixed = cd * cd / (2.0 * cd - 1.0);
        const double base = std::pow(1.0 / cd - 1.0, -2.0 * inc);
        double previous = 1.0;
        for (int k = 1; k < 100; ++k)
        {
            envelopeStep(state, shape);
            const double y = fixed + (1.0 - fixed) * std::pow(base, k);
            ASSERT_NEAR(state.fCurveProgress, y, 1e-9) << "c " << c << " k " << k;
            // The progress runs from 1 down to 0 while the level rises from 0 to 1, hence the
            // complement.
            ASSERT_NEAR(state.fValue, 1.0 - y, 1e-6);
            ASSERT_LT(state.fCurveProgress, previous);
            previous = state.fCurveProgress;
        }
        // About the hundredth step ends the segment at y = 0 (the recursion's end point).
        EXPECT_NEAR(fixed + (1.0 - fixed) * std::pow(base, 100), 0.0, 1e-6);
        // Rounding may move the end by a step, so up to three are allowed, stopping as soon as the
        // stage changes.
        for (int k = 0; k < 3 && state.fStage == 0; ++k)
            envelopeStep(state, shape);
        EXPECT_EQ(state.fStage, 1);
        EXPECT_EQ(state.fValue, 1.0f);
    }
}

TEST(SamplerEnvelopeTest, IdleHoldsAndStraightCurveIsLinear)
{
    // This state is never started, so its stage is -1 and a step must report the stored value
    // unchanged. The outputs begin with other values, which proves that they are written.
    cAEEnvelopeState idle;
    idle.fValue = 0.3f;
    cAEEnvelopeShape shape;
    float value = 0.0f;
    float phase = 1.0f;
    int32_t stage = 0;
    Block::envelopeStep(idle, shape.fStageCount, 0, 0, 1.0f, shape.fLevels, shape.fRates, shape.fCurves, value, phase,
                        stage);
    EXPECT_EQ(value, 0.3f);
    EXPECT_EQ(stage, -1);

    shape.fStageCount = 2;
    shape.fLoopStart = shape.fLoopEnd = 1;
    shape.fLevels[0] = 2.0f;
    shape.fLevels[1] = 1.0f;
    // One eighth per step is exact in binary: step 4 gives value 1.5 and phase 0.5, and the eighth
    // step ends the segment.
    shape.fRates[0] = 0.125f;
    cAEEnvelopeState state;
    state.start(2.0f);
    for (int k = 1; k < 8; ++k)
    {
        Block::envelopeStep(state, 2, 1, 1, 1.0f, shape.fLevels, shape.fRates, shape.fCurves, value, phase, stage);
        EXPECT_FLOAT_EQ(value, 2.0f - 0.125f * k);
        EXPECT_FLOAT_EQ(phase, 0.125f * k);
        EXPECT_EQ(stage, 0);
    }
    Block::envelopeStep(state, 2, 1, 1, 1.0f, shape.fLevels, shape.fRates, shape.fCurves, value, phase, stage);
    EXPECT_EQ(stage, 1);
    EXPECT_EQ(value, 1.0f);
}

TEST(SamplerEnvelopeTest, HeldLoopWaitsAtLoopStageUntilTheGateOpens)
{
    // Four stages waiting at stage 2 while held, as the drum sampler's note-off mode uses them.
    cAEEnvelopeShape shape;
    shape.fStageCount = 4;
    shape.fLoopStart = shape.fLoopEnd = 2;
    const float levels[4] = {0.0f, 1.0f, 0.5f, 0.0f};
    std::copy(levels, levels + 4, shape.fLevels);
    shape.fRates[0] = 0.5f;
    shape.fRates[1] = 0.5f;
    shape.fRates[2] = 0.25f;
    cAEEnvelopeState state;
    state.start(0.0f);
    // Two segments at rate 0.5 need four steps; the remaining ones show that the state stays at
    // stage 2 while held.
    for (int k = 0; k < 20; ++k)
        envelopeStep(state, shape);
    EXPECT_EQ(state.fStage, 2);
    EXPECT_EQ(state.fValue, 0.5f);
    state.fLoop = false; // release
    // Phase and curve progress go back to their starting values so that the release segment runs
    // from its beginning. Its first step covers a quarter of the way from 0.5 to 0, giving 0.375.
    state.fPhase = 0.0f;
    state.fCurveProgress = 1.0;
    EXPECT_FLOAT_EQ(envelopeStep(state, shape), 0.375f);
    for (int k = 0; k < 4; ++k)
        envelopeStep(state, shape);
    EXPECT_EQ(state.fStage, 3);
    EXPECT_EQ(state.fValue, 0.0f);
}

TEST(SamplerEnvelopeTest, ExtremeCurvesStayFinite)
{
    // At both ends the closed form breaks down: 1/c divides by zero at 0, and at 1 the base is
    // zero raised to a negative power. The stepping must still yield finite values between the two
    // levels.
    for (const float c : {0.0f, 1.0f})
    {
        cAEEnvelopeShape shape;
        shape.fStageCount = 2;
        shape.fLoopStart = shape.fLoopEnd = 1;
        shape.fLevels[0] = 0.0f;
        shape.fLevels[1] = 1.0f;
        shape.fRates[0] = 0.01f;
        shape.fCurves[0] = c;
        cAEEnvelopeState state;
        state.start(0.0f);
        // The segment takes about 100 steps at rate 0.01, so 120 also cover its end and the hold
        // that follows.
        for (int k = 0; k < 120; ++k)
        {
            const float v = envelopeStep(state, shape);
            ASSERT_TRUE(std::isfinite(v)) << c;
            ASSERT_GE(v, 0.0f);
            ASSERT_LE(v, 1.0f);
        }
        EXPECT_EQ(state.fValue, 1.0f);
    }
}

} // namespace
