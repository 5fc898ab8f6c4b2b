/*
 * Renders a single sampler voice in batches of 64 samples and checks its output along with its own
 * position, gain and sounding state. A test builds a slot over its own sample data, sets the slot
 * or block values it is about, starts the voice and collects the output through renderBatches. The
 * slot is handed over only at start, while the block values go in again with each render. The
 * voice goes on reading the slot after start: some tests write to it between batches and expect
 * the next batch to follow, so the slot has to outlive the rendering.
 */
#include "tamber/sampler/SamplerVoice.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

namespace
{

using Block::cSamplerBlockValues;
using Block::cSamplerSlotValues;
using Block::cSamplerVoice;

// A slot over its own heap copy of the values (exactly sized, so ASan sees any read past them).
struct cTestSlot : cSamplerSlotValues
{
    // Channels lie one after the other, not interleaved: with 200 values and 2 channels, fFrames
    // is 100, left is values 0 to 99 and right is 100 to 199.
    explicit cTestSlot(std::vector<float> values, int channels = 1) : data(new float[values.size()])
    {
        std::copy(values.begin(), values.end(), data.get());
        fChannels = channels;
        fFrames = static_cast<int32_t>(values.size()) / channels;
        fLeft = data.get();
        // A mono slot points both sides at the same frames, so code that reads fRight needs no
        // special case.
        fRight = channels > 1 ? data.get() + fFrames : data.get();
        fFadeOutStart = fFrames;
        // The default loop starts halfway but leaves at least 4 frames before the end where the
        // sample has them: 200 frames give 100, 6 give 2, and 3 would give -1 and are clamped to
        // 0.
        fLoopStart = std::max(0, std::min(fFrames / 2, fFrames - 4));
    }
    // Owns the memory fLeft and fRight point into. The unique_ptr also rules out copying a slot,
    // which would leave the copy's pointers in the buffer of the first.
    std::unique_ptr<float[]> data;
};

// Frame i holds the value i, so an output sample tells directly which frame, or which point
// between two frames, was read.
std::vector<float> voiceRamp(int frames)
{
    std::vector<float> v(static_cast<size_t>(frames));
    for (int i = 0; i < frames; ++i)
        v[static_cast<size_t>(i)] = static_cast<float>(i);
    return v;
}

struct cRendered
{
    std::vector<float> left;
    std::vector<float> right;
};

// The buffers are cleared for every batch, so samples the voice does not write, such as those
// after its end, are collected as 0.
cRendered renderBatches(cSamplerVoice& voice, const cSamplerBlockValues& block, int batches)
{
    cRendered out;
    for (int b = 0; b < batches; ++b)
    {
        float l[64] = {};
        float r[64] = {};
        voice.render(block, l, r);
        out.left.insert(out.left.end(), l, l + 64);
        out.right.insert(out.right.end(), r, r + 64);
    }
    return out;
}

// With d the product of both dynamics, the gain is d parts of (velocity / 127) squared and 1 - d
// parts of 1; 16129 is 127 squared. Velocity 64 with d = 0.5 gives 0.5 * 4096 / 16129 + 0.5, about
// 0.627, and d = 0 makes velocity irrelevant.
TEST(SamplerVoiceTest, VelocityGainFollowsTheSquareLaw)
{
    struct
    {
        int velocity;
        float slotDynamic;
        float blockDynamic;
    } cases[] = {{127, 1.0f, 1.0f}, {64, 1.0f, 1.0f}, {1, 1.0f, 1.0f}, {64, 0.5f, 1.0f}, {100, 0.5f, 0.4f}, {90, 0.0f, 1.0f}};
    for (const auto& c : cases)
    {
        cTestSlot slot(std::vector<float>(200, 0.5f));
        slot.fVelToVol = c.slotDynamic;
        cSamplerBlockValues block;
        block.fVelToVol = c.blockDynamic;
        cSamplerVoice voice;
        voice.start(slot, 0, 0, c.velocity, 60, block);
        const double d = static_cast<double>(c.slotDynamic) * c.blockDynamic;
        const double expected = c.velocity * c.velocity * d / 16129.0 + (1.0 - d);
        EXPECT_NEAR(voice.fVelocityGain, expected, 1e-6) << c.velocity;
        const cRendered out = renderBatches(voice, block, 1);
        EXPECT_NEAR(out.left[10], 0.5 * expected, 1e-6);
        EXPECT_NEAR(out.right[10], 0.5 * expected, 1e-6);
    }
}

TEST(SamplerVoiceTest, VelocityStartOffset)
{
    cTestSlot slot(std::vector<float>(1000, 1.0f));
    slot.fVelToStart = 0.5f;
    cSamplerBlockValues block; // limit 1: every velocity starts at 0
    for (int velocity : {1, 64, 127})
    {
        cSamplerVoice voice;
        voice.start(slot, 0, 0, velocity, 60, block);
        EXPECT_EQ(voice.fLeftPosition, 0);
        // The fade-in is armed even though the position is 0: it does not depend on frames having
        // been skipped.
        EXPECT_TRUE(voice.fFadeInActive);
    }
    block.fVelocityLimit = 127.0f;
    for (const float amount : {0.25f, 0.5f, 1.0f})
    {
        slot.fVelToStart = amount;
        cSamplerVoice voice;
        voice.start(slot, 0, 0, 64, 60, block);
        // Softer notes start further in. For velocity 64 and amount 0.5 this is 0.2 * 1000 * 0.5 *
        // 0.496 = 49.6, cut to frame 49. The factor 0.2 stands where the next test sets
        // fMaxStartOffset to 1; here that field keeps its default.
        const float expected = 0.2f * (1000.0f * (amount * (1.0f - 64.0f / 127.0f)));
        EXPECT_EQ(voice.fLeftPosition, static_cast<int32_t>(expected)) << amount;
        EXPECT_EQ(voice.fRightPosition, voice.fLeftPosition);
        // The start fades in over 64 samples.
        const float gain = voice.fVelocityGain;
        const cRendered out = renderBatches(voice, block, 1);
        // The fade factor of sample i is (i + 1) / 64: the first sample already sounds at 1/64,
        // sample 31 is at one half, and sample 63 has the full gain, hence the exact comparison
        // there.
        EXPECT_NEAR(out.left[0], gain / 64.0f, 1e-6);
        EXPECT_NEAR(out.left[31], gain * 0.5f, 1e-6);
        EXPECT_EQ(out.left[63], gain);
    }
}

TEST(SamplerVoiceTest, StartTooCloseToTheEndDoesNotStart)
{
    // M x frames x a x (1 - 1/127) with frames 100: choose a so the start is 97, then 96.
    cTestSlot slot(std::vector<float>(100, 1.0f));
    cSamplerBlockValues block;
    block.fVelocityLimit = 127.0f;
    block.fMaxStartOffset = 1.0f;
    const float f = 1.0f - 1.0f / 127.0f;
    // Solves the start formula for the amount. The extra 0.2 keeps float rounding from pushing the
    // product below 97, which would truncate to 96 and start the voice after all.
    slot.fVelToStart = 97.2f / (100.0f * f);
    cSamplerVoice voice;
    voice.start(slot, 0, 0, 1, 60, block);
    EXPECT_FALSE(voice.isSounding());
    slot.fVelToStart = 96.2f / (100.0f * f);
    // The refused voice is started again: a start at 96 leaves 4 frames (96 to 99) and is
    // accepted, where 97 left only 3.
    voice.start(slot, 0, 0, 1, 60, block);
    EXPECT_TRUE(voice.isSounding());
    EXPECT_EQ(voice.fLeftPosition, 96);
}

TEST(SamplerVoiceTest, ReverseStartsFourFromTheEndAndStopsBelowZero)
{
    cTestSlot slot(voiceRamp(40));
    slot.fPlayMode = 1;
    cSamplerBlockValues block;
    cSamplerVoice voice;
    voice.start(slot, 0, 0, 127, 60, block);
    // 40 - 4 = 36, so frames 37 to 39 are not heard in reverse. Counting down to and including
    // frame 0 gives 37 samples, and the rest of the batch must be silent.
    EXPECT_EQ(voice.fLeftPosition, 36);
    const cRendered out = renderBatches(voice, block, 1);
    for (int i = 0; i <= 36; ++i)
        EXPECT_EQ(out.left[static_cast<size_t>(i)], static_cast<float>(36 - i)) << i;
    for (int i = 37; i < 64; ++i)
        EXPECT_EQ(out.left[static_cast<size_t>(i)], 0.0f);
    EXPECT_FALSE(voice.isSounding());
}

TEST(SamplerVoiceTest, UnityRateReadsPlainlyToTheLastFrameOtherRatesInterpolate)
{
    cTestSlot slot(voiceRamp(100));
    cSamplerBlockValues block;
    cSamplerVoice voice;
    voice.start(slot, 0, 0, 127, 60, block);
    cRendered out = renderBatches(voice, block, 2);
    for (int i = 0; i < 100; ++i)
        ASSERT_EQ(out.left[static_cast<size_t>(i)], static_cast<float>(i));
    EXPECT_EQ(out.left[100], 0.0f);
    EXPECT_FALSE(voice.isSounding());

    // At a semitone up the cubic reads data[q..q+3] (lying one frame later) and stops 3 frames earlier.
    slot.fPitchFactor = std::pow(2.0f, 1.0f / 12.0f);
    voice.start(slot, 0, 0, 127, 60, block);
    out = renderBatches(voice, block, 2);
    double phase = 0.0;
    int played = 0;
    for (size_t i = 0; i < out.left.size(); ++i)
    {
        // The cubic needs frames q to q + 3, so with 100 frames the last usable q is 96 and
        // reading ends once the phase reaches 97.
        if (phase >= 97.0)
        {
            EXPECT_EQ(out.left[i], 0.0f) << i;
            continue;
        }
        // A linear ramp interpolates exactly: x1 + t.
        EXPECT_NEAR(out.left[i], phase + 1.0, 2e-3) << i;
        ++played;
        phase += slot.fPitchFactor;
    }
    // Counts the steps n from 0 with n * 1.0595 below 97: 97 / 1.0595 is about 91.6, so 92 samples
    // sound.
    EXPECT_EQ(played, static_cast<int>(std::ceil(97.0 / slot.fPitchFactor)));
    EXPECT_FALSE(voice.isSounding());
}

TEST(SamplerVoiceTest, ReleaseTakesTenMilliseconds)
{
    cTestSlot slot(std::vector<float>(5000, 1.0f));
    // The step is what the level loses per sample: 10 ms at 44100 Hz are 441 samples, so 1/441.
    slot.fReleaseStep = 1.0f / (44100.0f * 0.01f);
    cSamplerBlockValues block;
    cSamplerVoice voice;
    voice.start(slot, 0, 0, 127, 60, block);
    voice.requestRelease();
    // The release was requested before the first render, so it begins at sample 0. Eight batches
    // are 512 samples, enough to outlast its 441 steps.
    const cRendered out = renderBatches(voice, block, 8);
    int nonZero = 0;
    for (size_t i = 0; i < out.left.size(); ++i)
    {
        if (out.left[i] > 0.0f)
        {
            ++nonZero;
            EXPECT_NEAR(out.left[i], 1.0 - (i + 1) / 441.0, 1e-4) << i;
        }
    }
    EXPECT_NEAR(nonZero, 440, 1); // the 441st step reaches 0 (within float rounding)
    EXPECT_FALSE(voice.isSounding());
}

TEST(SamplerVoiceTest, LoopCrossFadeBlendsTheEndIntoTheFramesBeforeTheStartAtEqualPower)
{
    // Frame i holds i: the blend's two sources can be told apart.
    std::vector<float> ramp(3000);
    for (size_t i = 0; i < ramp.size(); ++i)
        ramp[i] = static_cast<float>(i);
    cTestSlot slot(ramp);
    slot.fPlayMode = 2;
    slot.fLoopStart = 1000;
    cSamplerBlockValues block;
    cSamplerVoice voice;
    voice.start(slot, 0, 0, 127, 60, block);
    EXPECT_EQ(voice.fLoopLength, 2000);
    const cRendered out = renderBatches(voice, block, 80); // 5120 samples: past the end twice
    const double fade = 441.0; // 10 ms at 44100 Hz
    const double halfPi = 1.5707963267948966;
    for (int n = 0; n < 5120; ++n)
    {
        // The frame a plain loop would read: n = 2999 is frame 2999, n = 3000 jumps back to 1000,
        // and n = 5000 does so again.
        const int q = n < 3000 ? n : 1000 + (n - 3000) % 2000;
        double expected = q;
        // Positive from frame 2560 on, in the first pass as in later ones. At the last frame,
        // 2999, it is 440 of 441, so the blend is all but complete when the position jumps.
        const double into = q - 3000 + fade;
        if (into > 0.0)
        {
            const double angle = halfPi * std::min(into / fade, 1.0);
            // The incoming source lies one loop length back, on frames 560 to 999, so it runs
            // straight on into frame 1000 at the jump. At q = 2780 the angle is about 0.787 and
            // the mix about 0.706 * 2780 + 0.708 * 780, roughly 2515.
            expected = std::cos(angle) * q + std::sin(angle) * (q - 2000);
        }
        ASSERT_NEAR(out.left[static_cast<size_t>(n)], expected, 2e-3 * std::max(1.0, expected)) << n;
    }
    EXPECT_TRUE(voice.isSounding());
}

TEST(SamplerVoiceTest, SubSampleCrossFadeIsSkipped)
{
    cTestSlot slot(std::vector<float>(300, 1.0f));
    slot.fPlayMode = 2;
    slot.fLoopStart = 100;
    slot.fFadeLoopMs = 0.01f; // under one sample at 44100 Hz
    cSamplerBlockValues block;
    cSamplerVoice voice;
    voice.start(slot, 0, 0, 127, 60, block);
    const cRendered out = renderBatches(voice, block, 10);
    // On a constant sample an equal-power blend would show as a bump, since cos + sin reaches 1.41
    // halfway. The 640 samples cross the loop end twice, at 300 and 500.
    for (float v : out.left)
        ASSERT_NEAR(v, 1.0f, 1e-5f); // only the extension ratio 1 / (1 + 0.000001)
}

TEST(SamplerVoiceTest, SlowAttackFromZeroEndsTheVoiceAtOnce)
{
    cTestSlot slot(std::vector<float>(1000, 1.0f));
    slot.fSampleRate = 96000.0f;
    slot.fAmpEnv.fFlag = true;
    slot.fAmpEnv.fStageCount = 2;
    slot.fAmpEnv.fLoopStart = slot.fAmpEnv.fLoopEnd = 1;
    slot.fAmpEnv.fLevels[0] = 0.0f;
    slot.fAmpEnv.fLevels[1] = 1.0f;
    // A rise of 1 over 15 * 96000 = 1440000 samples is about 0.00000069 per sample, which the next
    // line confirms.
    slot.fAmpEnv.fRates[0] = Block::envelopeTimeToRate(1.0f, 0.0f, 15.0f, 96000.0f);
    EXPECT_NEAR(slot.fAmpEnv.fRates[0], 0.0000007, 0.00000005);
    cSamplerBlockValues block;
    cSamplerVoice voice;
    voice.start(slot, 0, 0, 127, 60, block);
    const cRendered out = renderBatches(voice, block, 1);
    // An envelope still this close to 0 counts as finished although it is rising, so the voice
    // ends within its first batch without a sound.
    EXPECT_FALSE(voice.isSounding());
    for (float v : out.left)
        EXPECT_EQ(v, 0.0f);
}

TEST(SamplerVoiceTest, RaisingSpreadMovesAMonoVoiceToTheStereoPath)
{
    cTestSlot slot(voiceRamp(2000));
    cSamplerBlockValues block;
    cSamplerVoice voice;
    voice.start(slot, 0, 0, 127, 60, block);
    EXPECT_FALSE(voice.fStereoPath);
    cRendered out = renderBatches(voice, block, 1);
    EXPECT_EQ(out.left, out.right);
    // Written while the voice sounds and without a new start: the next render has to pick the
    // spread up by itself.
    slot.fSpreadRaw = 0.5f;
    slot.fSpreadScaled = 0.005f;
    slot.fSpreadMode = 1;
    out = renderBatches(voice, block, 1);
    EXPECT_TRUE(voice.fStereoPath);
    // Both heads start from frame 64 and drift apart: left slower, right faster.
    EXPECT_NEAR(out.left[0], 65.0f, 1e-3);
    EXPECT_NEAR(out.right[0], 65.0f, 1e-3);
    EXPECT_LT(out.left[63], out.right[63]);
    out = renderBatches(voice, block, 4);
    EXPECT_GT(voice.fRightPosition, voice.fLeftPosition);
    EXPECT_TRUE(voice.fStereoPath); // stays on
    // Spread back at 0 does not undo the switch: the two heads now stand on different frames, and
    // there is no single position to return to.
    slot.fSpreadRaw = 0.0f;
    renderBatches(voice, block, 1);
    EXPECT_TRUE(voice.fStereoPath);
}

TEST(SamplerVoiceTest, LevelMatrixRoutesChannels)
{
    std::vector<float> stereo(200, 1.0f);
    std::fill(stereo.begin() + 100, stereo.end(), 2.0f);
    cTestSlot slot(stereo, 2);
    // Four different weights make a swapped pair visible. In LR and RL the first letter is the
    // input and the second the output: left is 0.5 * 1 + 1 * 2 = 2.5, right is 0.25 * 2 + 0.125 *
    // 1 = 0.625.
    slot.fLevelLL = 0.5f;
    slot.fLevelRR = 0.25f;
    slot.fLevelLR = 0.125f;
    slot.fLevelRL = 1.0f;
    cSamplerBlockValues block;
    cSamplerVoice voice;
    voice.start(slot, 0, 10, 127, 60, block);
    const cRendered out = renderBatches(voice, block, 1);
    EXPECT_EQ(out.left[9], 0.0f); // before the start offset
    EXPECT_FLOAT_EQ(out.left[10], 0.5f * 1.0f + 1.0f * 2.0f);
    EXPECT_FLOAT_EQ(out.right[10], 0.25f * 2.0f + 0.125f * 1.0f);
}

TEST(SamplerVoiceTest, ShortLoopsAndAlternateMirrorStayInsideTheSample)
{
    for (int frames = 1; frames <= 9; ++frames)
        for (int mode : {2, 3})
            for (float pitch : {1.0f, 1.37f, 0.5f})
                for (int loopStart = 0; loopStart < frames; ++loopStart)
                {
                    cTestSlot slot(voiceRamp(frames));
                    slot.fPlayMode = mode;
                    slot.fLoopStart = loopStart;
                    slot.fPitchFactor = pitch;
                    cSamplerBlockValues block;
                    cSamplerVoice voice;
                    voice.start(slot, 0, 0, 127, 60, block);
                    const cRendered out = renderBatches(voice, block, 6);
                    // The bound is one above the largest value in the ramp, frames - 1. A NaN
                    // would fail it too, as it compares false.
                    for (float v : out.left)
                        ASSERT_LE(std::fabs(v), static_cast<float>(frames)) << frames << " " << mode << " " << loopStart;
                    // Fewer than 4 frames from loop start to end are not looped. The 384 samples
                    // rendered are far more than 9 frames need even at half speed, so the voice
                    // must have ended.
                    if (frames - loopStart < 4)
                    {
                        EXPECT_FALSE(voice.isSounding()) << "too short to loop: played through";
                    }
                }
    // The alternating loop mirrors at a remainder of 0 without reading the end limit.
    cTestSlot slot(voiceRamp(10));
    slot.fPlayMode = 3;
    slot.fLoopStart = 0;
    cSamplerBlockValues block;
    cSamplerVoice voice;
    voice.start(slot, 0, 0, 127, 60, block);
    const cRendered out = renderBatches(voice, block, 2);
    for (float v : out.left)
        EXPECT_LE(std::fabs(v), 9.0f);
}

TEST(SamplerVoiceTest, ALevelThatIsNoNumberKeepsTheLastOneApplied)
{
    // A constant sample at full velocity: each output is its level. A level that is NaN or infinite for a while
    // leaves the voice at the level it had, and a number written again is taken up.
    for (const float bad : {std::nanf(""), INFINITY, -INFINITY})
    {
        cTestSlot slot(std::vector<float>(2000, 1.0f));
        slot.fLevelLL = 0.5f;
        cSamplerBlockValues block;
        cSamplerVoice voice;
        voice.start(slot, 0, 0, 127, 60, block);
        renderBatches(voice, block, 2);
        slot.fLevelLL = bad;
        const cRendered during = renderBatches(voice, block, 2);
        // The comparison is exact from the first sample on, so the bad level may not even start a
        // glide. The right side, whose level was left alone, must stay at 1.
        for (size_t i = 0; i < during.left.size(); ++i)
        {
            ASSERT_EQ(during.left[i], 0.5f) << bad << " " << i;
            ASSERT_EQ(during.right[i], 1.0f) << bad << " " << i;
        }
        slot.fLevelLL = 1.0f;
        const cRendered after = renderBatches(voice, block, 3);
        // The level may glide from 0.5 to 1 but not overshoot, and must have arrived exactly by
        // the end of the 192 samples.
        for (const float v : after.left)
            ASSERT_TRUE(v >= 0.5f && v <= 1.0f) << bad << " " << v;
        EXPECT_EQ(after.left.back(), 1.0f) << bad;
        EXPECT_TRUE(voice.isSounding());
    }
}

} // namespace
