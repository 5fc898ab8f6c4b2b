/*
 * Drives the delay plug directly, block by block, and checks its audio together with the delay,
 * ring and glide state it exposes. Settings go in through setParam, prepare turns them into whole
 * samples and a ring for the given block size, channel count and rate, and process then works in
 * place on 64-frame blocks. The silent flag travels both ways: the caller says whether its input
 * is silent, and the plug answers whether its output is. Mono calls mostly pass the left buffer as
 * both pointers. Because the buffers are overwritten, tests that compare against the input keep a
 * copy or use samples whose values can be predicted.
 */
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "../../utilities/AllocationCounter.h"
#include "platform/plugs/AEPlugRegistry.h"
#include "platform/plugs/DelayPlug.h"

namespace
{

// The fields stand in the order of the plug's parameter indexes 0 to 3, so a braced list such as
// {10, 500, 64, 0} reads as time, maxTime, roundTo, legacyReset. The times are in milliseconds;
// roundTo is a step in samples.
struct cDelaySettings
{
    float time = 100.0f;
    float maxTime = 500.0f;
    float roundTo = 0.0f;
    float legacyReset = 0.0f;
};

void applySettings(cAEDelayPlug& plug, const cDelaySettings& s)
{
    // The limit goes in before the time it limits, so the time is set under its intended maximum
    // and not under the previous one.
    plug.setParam(1, s.maxTime);
    plug.setParam(0, s.time);
    plug.setParam(2, s.roundTo);
    plug.setParam(3, s.legacyReset);
}

/** Index of the first sample whose magnitude exceeds 0.5, or -1. */
long firstLoud(const std::vector<float>& samples)
{
    // The impulses fed in have magnitude 1, so 0.5 finds a delayed copy of either sign while
    // ignoring small residue.
    for (size_t i = 0; i < samples.size(); ++i)
        if (std::fabs(samples[i]) > 0.5f)
            return static_cast<long>(i);
    return -1;
}

/** An impulse at sample 0 of length samples, run through in 64-frame calls (mono or stereo). */
std::vector<std::vector<float>> impulseThrough(cAEDelayPlug& plug, size_t length, bool stereo)
{
    std::vector<std::vector<float>> out(stereo ? 2 : 1, std::vector<float>(length, 0.0f));
    out[0][0] = 1.0f;
    if (stereo)
        out[1][0] = -1.0f;
    // Only whole blocks are run, so up to 63 samples at the end keep their initial zeros. Callers
    // therefore ask for the delay plus 256 samples: for 441 that is 697, of which 640 are
    // processed, still well past the expected impulse.
    for (size_t at = 0; at + 64 <= length; at += 64)
    {
        bool silent = false;
        float* l = out[0].data() + at;
        // In mono both pointers name the same buffer.
        plug.process(64, false, silent, l, stereo ? out[1].data() + at : l);
    }
    return out;
}

TEST(AEDelayPlugTest, ParameterTable)
{
    cAEDelayPlug plug;
    EXPECT_TRUE(plug.supportsStereo());
    EXPECT_EQ(plug.getNumParams(), 4);
    EXPECT_EQ(plug.getNumMeters(), 0);
    const char* names[] = {"time", "maxTime", "roundTo", "legacyReset"};
    for (int32_t i = 0; i < 4; ++i)
        EXPECT_EQ(plug.getParamIndex(names[i]), i);
    for (const char* other : {"", "Time", "times", "maxtime"})
        EXPECT_EQ(plug.getParamIndex(other), -1) << other;
    // Indexes 4 and -1 lie outside the table, yet they must report the same range as the real
    // ones.
    for (const int32_t index : {0, 3, 4, -1})
    {
        // Both start at -1, a value the plug must overwrite, so a call that leaves them alone
        // fails the checks.
        float min = -1.0f, max = -1.0f;
        plug.getParamRange(index, min, max);
        EXPECT_EQ(min, 0.0f);
        EXPECT_EQ(max, 10000.0f);
        std::string text = "kept";
        EXPECT_FALSE(plug.paramToText(index, text, 1.0f));
        EXPECT_EQ(text, "kept");
    }
    // The registry name must produce this very class, not just some plug.
    EXPECT_NE(dynamic_cast<cAEDelayPlug*>(createAEPlug("delay").get()), nullptr);
}

TEST(AEDelayPlugTest, TimesBecomeWholeSamples)
{
    struct cCase
    {
        float rate;
        cDelaySettings settings;
        int32_t target;
    };
    std::vector<cCase> cases;
    // 10 ms at 44.1 kHz is 441 samples, which is not a multiple of 64; the rounding step moves it
    // to 7 * 64 = 448.
    cases.push_back({44100.0f, {10.0f, 500.0f, 64.0f, 0.0f}, 448});
    cases.push_back({44100.0f, {10.0f, 500.0f, 0.0f, 0.0f}, 441});
    cases.push_back({44100.0f, {0.0f, 500.0f, 64.0f, 0.0f}, 0});
    // maxTime wins over a longer time: 200 ms, not 300 ms, gives 8820 samples.
    cases.push_back({44100.0f, {300.0f, 200.0f, 0.0f, 0.0f}, 8820});
    // These two sit on either side of half a sample: 0.0104 ms is 0.499 samples and becomes 0,
    // 0.0105 ms is 0.504 and becomes 1.
    cases.push_back({48000.0f, {0.0104f, 500.0f, 0.0f, 0.0f}, 0});
    cases.push_back({48000.0f, {0.0105f, 500.0f, 0.0f, 0.0f}, 1});
    // A second or more with a rounding step converts like every other time.
    cases.push_back({44100.0f, {1500.0f, 2000.0f, 64.0f, 0.0f}, 66176});
    cases.push_back({44100.0f, {1000.0f, 2000.0f, 100.0f, 0.0f}, 44100});
    for (const cCase& c : cases)
    {
        cAEDelayPlug plug;
        applySettings(plug, c.settings);
        plug.prepare(64, false, c.rate);
        EXPECT_EQ(plug.getTargetDelay(), static_cast<float>(c.target)) << c.settings.time;
        // Straight after prepare the current delay already equals the target, so no glide from an
        // older value is heard.
        EXPECT_EQ(plug.getCurrentDelay(), static_cast<float>(c.target)) << c.settings.time;
        // The impulse run is left out for a zero delay and for the very long ones, where the two
        // getters alone are checked.
        if (c.target > 0 && c.target < 20000)
        {
            const auto out = impulseThrough(plug, static_cast<size_t>(c.target) + 256, false);
            EXPECT_EQ(firstLoud(out[0]), c.target) << c.settings.time;
        }
    }
}

TEST(AEDelayPlugTest, RingSizedForTheLongestDelayAndTheBlock)
{
    cAEDelayPlug plug;
    applySettings(plug, {10.0f, 100.0f, 0.0f, 0.0f});
    plug.prepare(64, true, 44100.0f);
    // The length follows maxTime, not time: 100 ms is 4410 samples, plus one block of 64, for two
    // channels, makes 8948. The capacity checked below, 16384, is the next power of two.
    EXPECT_EQ(plug.getRequiredLength(), (4410 + 64) * 2);
    EXPECT_EQ(plug.getRing().maxLength, (4410 + 64) * 2);
    EXPECT_EQ(plug.getRing().capacity, 16384);
    // A fresh ring counts as silent over its whole length, so there is no tail to play before the
    // first sound.
    EXPECT_EQ(plug.getRing().silentLength, plug.getRing().maxLength);
    plug.prepare(64, false, 44100.0f);
    EXPECT_EQ(plug.getRing().maxLength, 4410 + 64);
}

// 10 -> 20 ms at 48 kHz: once per call the delay moves by the 5 Hz one-pole
// toward 960 samples; inside a call the read moves on a straight line.
TEST(AEDelayPlugTest, GlideOncePerCallLinearInside)
{
    cAEDelayPlug plug;
    applySettings(plug, {10.0f, 50.0f, 0.0f, 0.0f});
    plug.prepare(64, false, 48000.0f);
    ASSERT_EQ(plug.getCurrentDelay(), 480.0f);
    // The one-pole step for a whole 64-frame call, about 0.041. The first call after the change
    // therefore moves the delay from 480 by 480 * 0.041 to roughly 499.7 samples.
    const float g = 1.0f - std::exp(-2.0f * 3.14159265f * 5.0f * 64.0f / 48000.0f);
    EXPECT_NEAR(plug.getGlideCoefficient(), g, 1e-6f);
    // A ramp whose sample values are their own indexes: the output tells the delay of each sample.
    std::vector<float> ramp(64 * 200);
    for (size_t i = 0; i < ramp.size(); ++i)
        ramp[i] = static_cast<float>(i);
    size_t at = 0;
    // These 1280 samples of history exceed the longest delay of 960, so every read during the
    // glide lands on ramp values already recorded.
    for (; at < 64 * 20; at += 64)
    {
        bool silent = false;
        plug.process(64, false, silent, ramp.data() + at, ramp.data() + at);
    }
    plug.setParam(0, 20.0f);
    EXPECT_EQ(plug.getTargetDelay(), 960.0f);
    double reference = 480.0;
    for (int call = 0; call < 60; ++call, at += 64)
    {
        const float c0 = plug.getCurrentDelay();
        bool silent = false;
        plug.process(64, false, silent, ramp.data() + at, ramp.data() + at);
        const float c1 = plug.getCurrentDelay();
        reference += (960.0 - reference) * g;
        ASSERT_NEAR(c1, reference, 1e-2) << call;
        for (int i = 0; i < 64; ++i)
        {
            // Output is the ramp value from some samples ago, so index minus value is the delay.
            // It is cut to a whole number, with no blending between neighbours, and c1 itself is
            // only reached at the start of the next call.
            const int expected = static_cast<int>(c0 + (c1 - c0) * static_cast<float>(i) / 64.0f);
            ASSERT_EQ(static_cast<long>(at + i) - static_cast<long>(ramp[at + i]), expected) << call << " " << i;
        }
    }
    // Ensures the loop covered most of the glide: after 60 calls the reference is near 921 of 960.
    EXPECT_GT(reference, 900.0);
}

TEST(AEDelayPlugTest, ZeroDelayKeepsTheInput)
{
    cAEDelayPlug plug;
    applySettings(plug, {0.0f, 10.0f, 0.0f, 0.0f});
    plug.prepare(64, true, 44100.0f);
    std::vector<float> left(64), right(64);
    for (int i = 0; i < 64; ++i)
    {
        left[i] = 0.01f * static_cast<float>(i);
        right[i] = -0.02f * static_cast<float>(i);
    }
    // Copies are needed because process writes over its input; the comparison is exact, not
    // approximate.
    const std::vector<float> inLeft = left, inRight = right;
    bool silent = false;
    plug.process(64, false, silent, left.data(), right.data());
    EXPECT_EQ(left, inLeft);
    EXPECT_EQ(right, inRight);
    EXPECT_FALSE(silent);
}

// The tail plays max(d0, d1) + frames samples per channel after the input
// turns silent; the next block is zeroed and flagged; later flagged blocks pass.
TEST(AEDelayPlugTest, SilenceTail)
{
    for (const bool stereo : {false, true})
    {
        cAEDelayPlug plug;
        applySettings(plug, {10.0f, 20.0f, 0.0f, 0.0f}); // 441 samples
        plug.prepare(64, stereo, 44100.0f);
        std::mt19937 generator(1);
        std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
        for (int call = 0; call < 20; ++call)
        {
            std::vector<float> l(64), r(64);
            for (int i = 0; i < 64; ++i)
                l[i] = r[i] = uniform(generator);
            bool silent = false;
            plug.process(64, false, silent, l.data(), stereo ? r.data() : l.data());
        }
        // 441 + 64 = 505 samples of tail per channel: silent counts 64 .. 448 still play, 512 does not.
        for (int call = 1; call <= 7; ++call)
        {
            std::vector<float> l(64, 0.0f), r(64, 0.0f);
            bool silent = true;
            plug.process(64, false, silent, l.data(), stereo ? r.data() : l.data());
            EXPECT_FALSE(silent) << stereo << " " << call;
            // Up to call 6 the output is entirely delayed noise. Call 7 is mixed: its first 57
            // samples are noise and its last 7 are already silence.
            if (call <= 6)
            {
                float energy = 0.0f;
                for (float s : l)
                    energy += s * s;
                EXPECT_GT(energy, 0.0f) << stereo << " " << call;
            }
        }
        // Sound in the middle of silence must restart the whole tail, hence the same count of 8
        // calls below: 7 * 64 = 448 is within 505, 8 * 64 = 512 is not.
        std::vector<float> l(64, 0.3f), r(64, 0.3f);
        bool silent = false;
        plug.process(64, false, silent, l.data(), stereo ? r.data() : l.data());
        // A block with sound resets the count; feed silence again and wait for the end.
        int calls = 0;
        for (;;)
        {
            std::vector<float> zl(64, 0.0f), zr(64, 0.0f);
            silent = true;
            plug.process(64, false, silent, zl.data(), stereo ? zr.data() : zl.data());
            ++calls;
            if (silent)
                break;
            // Stops the loop if the plug never reports silence.
            ASSERT_LT(calls, 100);
        }
        EXPECT_EQ(calls, 8) << stereo;
        // The first block past the tail was zeroed; now a flagged block with junk passes untouched.
        std::vector<float> junkLeft(64, 5.0f), junkRight(64, 6.0f);
        silent = true;
        plug.process(64, false, silent, junkLeft.data(), stereo ? junkRight.data() : junkLeft.data());
        EXPECT_TRUE(silent);
        EXPECT_EQ(junkLeft, std::vector<float>(64, 5.0f));
        EXPECT_EQ(junkRight, std::vector<float>(64, 6.0f));
    }
}

// The block past the tail is zeroed even when the caller did not flag it silent.
TEST(AEDelayPlugTest, TailEndZeroesUnflaggedSilence)
{
    cAEDelayPlug plug;
    applySettings(plug, {1.0f, 2.0f, 0.0f, 0.0f}); // 44 samples
    plug.prepare(64, false, 44100.0f);
    std::vector<float> loud(64, 0.7f);
    bool silent = false;
    plug.process(64, false, silent, loud.data(), loud.data());
    std::vector<float> flagged(64, 0.0f);
    silent = true;
    plug.process(64, false, silent, flagged.data(), flagged.data());
    EXPECT_FALSE(silent) << "44 + 64 samples of tail";
    // The tail is 44 + 64 = 108 samples. The previous call brought the silent count to 64, within
    // it; this one brings it to 128, past it.
    std::vector<float> tail(64, 0.0f);
    silent = true;
    plug.process(64, false, silent, tail.data(), tail.data());
    EXPECT_TRUE(silent);
}

TEST(AEDelayPlugTest, BypassRecordsSoLeavingPlaysAtOnce)
{
    cAEDelayPlug plug;
    applySettings(plug, {2.0f, 10.0f, 0.0f, 0.0f}); // 88 samples
    plug.prepare(64, true, 44100.0f);
    std::vector<float> left(64 * 10), right(64 * 10);
    for (size_t i = 0; i < left.size(); ++i)
    {
        // The added 1 keeps every sample away from zero, so an unrecorded stretch of ring cannot
        // pass for input, and the opposite signs expose swapped channels.
        left[i] = static_cast<float>(i) + 1.0f;
        right[i] = -static_cast<float>(i) - 1.0f;
    }
    const std::vector<float> inLeft = left, inRight = right;
    for (size_t at = 0; at < 64 * 9; at += 64)
    {
        bool silent = false;
        plug.process(64, true, silent, left.data() + at, right.data() + at);
        EXPECT_FALSE(silent);
    }
    EXPECT_TRUE(std::equal(left.begin(), left.begin() + 64 * 9, inLeft.begin()));
    EXPECT_TRUE(std::equal(right.begin(), right.begin() + 64 * 9, inRight.begin()));
    bool silent = false;
    const size_t at = 64 * 9;
    plug.process(64, false, silent, left.data() + at, right.data() + at);
    for (size_t i = 0; i < 64; ++i)
    {
        // The first active block reads indexes 488 to 551, all of them recorded while bypassed. A
        // bypass that skipped the ring would play something else here.
        EXPECT_EQ(left[at + i], inLeft[at + i - 88]) << i;
        EXPECT_EQ(right[at + i], inRight[at + i - 88]) << i;
    }
}

// In mono the right pointer is never read or written: here it points at a page no one may touch.
TEST(AEDelayPlugTest, MonoNeverTouchesRight)
{
    const long page = sysconf(_SC_PAGESIZE);
    // With PROT_NONE, a single read or write through this pointer ends the test process with a
    // memory fault.
    void* guard = mmap(nullptr, static_cast<size_t>(page), PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(guard, MAP_FAILED);
    float* poisoned = static_cast<float*>(guard);
    cAEDelayPlug plug;
    applySettings(plug, {1.0f, 3.0f, 0.0f, 0.0f});
    plug.prepare(64, false, 44100.0f);
    std::vector<float> left(64, 0.5f);
    for (int call = 0; call < 10; ++call)
    {
        // The calls walk through different paths: sound, bypass in call 1, the tail from call 3,
        // then flagged silence past its end. The time change afterwards adds a gliding delay.
        bool silent = call >= 3;
        if (silent)
            std::fill(left.begin(), left.end(), 0.0f);
        plug.process(64, call == 1, silent, left.data(), poisoned);
    }
    plug.setParam(0, 2.0f);
    for (int call = 0; call < 3; ++call)
    {
        bool silent = false;
        plug.process(64, false, silent, left.data(), poisoned);
    }
    munmap(guard, static_cast<size_t>(page));
}

TEST(AEDelayPlugTest, ResetJumpsUnlessLegacy)
{
    for (const bool legacy : {false, true})
    {
        cAEDelayPlug plug;
        applySettings(plug, {10.0f, 50.0f, 0.0f, legacy ? 1.0f : 0.0f});
        plug.prepare(64, false, 44100.0f);
        plug.setParam(0, 30.0f);
        std::vector<float> block(64, 0.1f);
        bool silent = false;
        // One call moves the delay only about 39 of the 882 samples toward 1323, so reset is
        // called in mid-glide.
        plug.process(64, false, silent, block.data(), block.data());
        const float gliding = plug.getCurrentDelay();
        ASSERT_GT(gliding, 441.0f);
        ASSERT_LT(gliding, 1323.0f);
        plug.reset();
        // Without legacyReset, reset jumps to the target; with it, the half-finished glide value
        // stays. The ring restarts in both cases.
        EXPECT_EQ(plug.getCurrentDelay(), legacy ? gliding : 1323.0f) << legacy;
        EXPECT_EQ(plug.getRing().writePos, 0);
        EXPECT_EQ(plug.getRing().silentLength, plug.getRing().maxLength);
    }
}

// After prepare, setParam runs on the audio thread: a longer maxTime keeps
// the ring (nothing is allocated) and limits the delay to what it holds; the
// next prepare makes the ring it asks for.
TEST(AEDelayPlugTest, LongerMaxTimeAfterPrepareAllocatesNothing)
{
    if (!cAllocationCountScope::available())
        GTEST_SKIP() << "operator new is not counted in sanitizer builds";
    cAEDelayPlug plug;
    applySettings(plug, {50.0f, 100.0f, 0.0f, 0.0f});
    plug.prepare(64, false, 44100.0f);
    ASSERT_EQ(plug.getRing().capacity, 8192);
    const float* ringBefore = plug.getRing().samples.get();
    // Made before the counting scope opens, so that its own allocation is not counted.
    std::vector<float> block(64, 0.0f);
    {
        cAllocationCountScope scope;
        plug.setParam(1, 1000.0f);
        plug.setParam(0, 500.0f);
        plug.setParam(2, 7.0f);
        plug.setParam(2, 0.0f);
        plug.reset();
        bool silent = false;
        plug.process(64, false, silent, block.data(), block.data());
        EXPECT_EQ(scope.count(), 0);
    }
    EXPECT_EQ(plug.getRing().samples.get(), ringBefore);
    EXPECT_EQ(plug.getRing().capacity, 8192);
    // 500 ms would be 22050 samples, but the limit is the ring's capacity less one block, 8128.
    // The required length already tells what the next prepare will make.
    EXPECT_EQ(plug.getTargetDelay(), 8192.0f - 64.0f);
    EXPECT_EQ(plug.getRequiredLength(), 44100 + 64);
    // The reset ends the glide, so the impulse meets the full 8128 samples from its first block.
    plug.reset();
    const auto limited = impulseThrough(plug, 8192 + 256, false);
    EXPECT_EQ(firstLoud(limited[0]), 8192 - 64);

    plug.prepare(64, false, 44100.0f);
    EXPECT_EQ(plug.getRing().maxLength, 44100 + 64);
    EXPECT_EQ(plug.getTargetDelay(), 22050.0f);
    const auto honoured = impulseThrough(plug, 22050 + 256, false);
    EXPECT_EQ(firstLoud(honoured[0]), 22050);

    // A shorter need keeps the larger ring.
    plug.setParam(1, 10.0f);
    EXPECT_EQ(plug.getRing().maxLength, 44100 + 64);
    // The time is still 500 ms; the new maxTime of 10 ms now cuts it to 441 samples without a
    // prepare.
    EXPECT_EQ(plug.getTargetDelay(), 441.0f);
}

} // namespace
