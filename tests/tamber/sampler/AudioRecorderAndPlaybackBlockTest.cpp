// The recorder with playback on the effect bench: ring and playback sizes,
// the recording modes, playback with its fades, the triggers, the WAV export
// and wave points over the ring and the histories (reader threads:
// the scratch-pad file of this folder).

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <new>
#include <stdexcept>
#include <thread>
#include <vector>

#include "../../imaging/CappedChild.h"
#include "../../platform/effects/EffectBlockTestSupport.h"
#include "../../utilities/AllocationCounter.h"
#include "../../utilities/CommaLocale.h"
#include "LargestStep.h"
#include "RecorderBenches.h"
#include "RecorderTestSupport.h"
#include "platform/model/ModelAudioScratchPad.h"
#include "tamber/sampler/AudioRecorderAndPlaybackBlock.h"

using namespace RecorderTest;

TEST(AudioRecorderAndPlaybackBlockTest, SizesTheRingFadesAndPlayback)
{
    cPlaybackBench bench;
    EXPECT_EQ(bench.pb().getRingBatches(), 690);
    EXPECT_EQ(bench.pb().getRingFrames(), 44160);
    EXPECT_EQ(bench.pb().getPlayLengthBatches(), 206);
    EXPECT_EQ(bench.pb().getFadeInFrames(), 256);
    EXPECT_EQ(bench.pb().getFadeOutFrames(), 1600);
    EXPECT_EQ(bench.block->getPortManager()->findPort("in"), 0);
    EXPECT_EQ(bench.block->getPortManager()->findPort("out"), 1000);
    EXPECT_EQ(bench.get("Pb_PlayOffset"), 0.5f);
    EXPECT_EQ(bench.get("Pb_PlayLengthMs"), 300.0f);
    EXPECT_EQ(bench.get("Pb_PlayCurrPos.AudioToGui"), 1.0f);
    EXPECT_EQ(bench.get("Pb_SyncRecToHostPlay.AudioToGui"), 1.0f);
    EXPECT_TRUE(std::isnan(bench.get("Pb_ManualRecMode.AudioToGui")));
    EXPECT_EQ(bench.pb().getDriveKey(), 80001);
    EXPECT_EQ(bench.drive->getDriveOrder(), std::vector<int32_t>{80001});

    // The ring holds two batches at least; missing values take 1000 ms and 0 ms.
    cPlaybackBench tiny("size,0");
    EXPECT_EQ(tiny.pb().getRingFrames(), 128);
    cPlaybackBench bare("");
    EXPECT_EQ(bare.pb().getRingFrames(), 44160);
}

TEST(AudioRecorderAndPlaybackBlockTest, ArgumentsAreReadFromTheLeft)
{
    const struct
    {
        const char* text;
        float size;
        int32_t delay;
        bool hasSize;
        bool hasDelay;
        bool waveExport;
        size_t histories;
    } cases[] = {
        {"", 1000.0f, 0, false, false, false, 0},
        {"size,250.5,delay,20", 250.5f, 20, true, true, false, 0},
        {"foo,size,500,bar", 500.0f, 0, true, false, false, 0},
        {"size", 1000.0f, 0, false, false, false, 0},                   // a key without its value ends the reading
        {"size,abc,delay,x", 0.0f, 0, true, true, false, 0},            // no number: 0
        {"size,-3,delay,-5", 0.0f, -5, true, true, false, 0},
        {"size,1e12,delay,99999999", 600000.0f, 600000, true, true, false, 0},
        {"enablewaveexport,0", 1000.0f, 0, false, false, false, 0},
        {"enablewaveexport,7", 1000.0f, 0, false, false, true, 0},
        {"audiovizconf,8,80,audiomarkerconf,4,40", 1000.0f, 0, false, false, false, 2},
        {"audiovizconf,8,size,200", 1000.0f, 0, false, false, false, 1}, // takes two values, whatever they are
        {"audiovizconf,8", 1000.0f, 0, false, false, false, 0},
    };
    for (const auto& c : cases)
    {
        const auto parsed = Block::parseAudioRecorderAndPlaybackArguments(c.text);
        EXPECT_EQ(parsed.sizeMs, c.size) << c.text;
        EXPECT_EQ(parsed.delayMs, c.delay) << c.text;
        EXPECT_EQ(parsed.hasSize, c.hasSize) << c.text;
        EXPECT_EQ(parsed.hasDelay, c.hasDelay) << c.text;
        EXPECT_EQ(parsed.waveExport, c.waveExport) << c.text;
        EXPECT_EQ(parsed.histories.size(), c.histories) << c.text;
    }
    const auto marker = Block::parseAudioRecorderAndPlaybackArguments("audiovizconf,8,80,audiomarkerconf,4,40");
    EXPECT_FALSE(marker.histories[0].marker);
    EXPECT_TRUE(marker.histories[1].marker);
    EXPECT_EQ(marker.histories[1].entries, 4);
    EXPECT_EQ(marker.histories[1].spanMs, 40);
}

TEST(AudioRecorderAndPlaybackBlockTest, SizeReadsThePointUnderACommaLocale)
{
    cCommaLocale locale;
    ASSERT_COMMA_LOCALE(locale);
    EXPECT_EQ(Block::parseAudioRecorderAndPlaybackArguments("size,250.5").sizeMs, 250.5f);
}

TEST(AudioRecorderAndPlaybackBlockTest, PlaybackReachesBackByTheDelay)
{
    // 10 ms at 44.1 kHz: 441 frames behind the nominal position.
    cPlaybackBench bench("size,1000,delay,10");
    bench.wave = ramp;
    bench.record(700);
    const int64_t w = bench.pb().getWritePos();
    const std::vector<float> ring = bench.pb().getRingLeft();
    bench.set("Pb_PlayOffset", 0.0f);
    bench.set("Pb_PlayTrig", 1.0f);
    const std::vector<float> played = bench.run(3);
    const int64_t span = 44160 - 64;
    for (int64_t b = 0; b < 3; ++b)
    {
        const int64_t r = ((b * 64 + w - 441) % span + span) % span;
        for (int64_t i = 0; i < 64; ++i)
        {
            const float fadeIn = static_cast<float>(b * 64 + i) / 256.0f;
            ASSERT_NEAR(played[static_cast<size_t>(b * 64 + i)], ring[static_cast<size_t>(r + i)] * fadeIn, 1e-5f)
                << "batch " << b << " frame " << i;
        }
    }
}

TEST(AudioRecorderAndPlaybackBlockTest, PlaybackFadesInAndOutInWholeBatches)
{
    // The length as prepared (300 ms: 206 batches), and lengths the user set since: each playback fades in from
    // silence once, at its start, and out over its last 1600 frames.
    const struct
    {
        float lengthMs;
        size_t batches; // trunc(ms × 689 / 1000)
    } cases[] = {{300.0f, 206}, {200.0f, 137}, {600.0f, 413}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.lengthMs);
        cPlaybackBench bench;
        bench.wave = [](int64_t, int32_t) { return 1.0f; };
        bench.record(690);
        bench.source->silent = true;
        bench.set("Pb_PlayLengthMs", c.lengthMs);
        bench.set("Pb_PlayTrig", 1.0f);

        const std::vector<float> played = bench.run(static_cast<int32_t>(c.batches));
        ASSERT_EQ(played.size(), c.batches * 64u);
        for (size_t j = 0; j < played.size(); ++j)
        {
            double expected = 1.0;
            if (j < 256)
                expected = static_cast<double>(j) / 256.0;
            const size_t fadeOutStart = played.size() - 1600;
            if (j >= fadeOutStart)
                expected = 1.0 - static_cast<double>(j - fadeOutStart) / 1600.0;
            ASSERT_NEAR(played[j], expected, 1e-4) << "frame " << j;
        }
        EXPECT_EQ(bench.pb().getPlayBatch(), -1);
        EXPECT_EQ(bench.get("Pb_Playing"), 0.0f) << "the end of a playback is published";
        const Block::cAudioBatchBuffer& after = bench.step();
        EXPECT_EQ(after.fGain, 0.0f) << "then the (silent) input passes again";
    }
}

// A playback stopped by "Playing" (in its fade-in, at full level, in its own fade-out) fades out as the end of a
// playback does: no step louder than the fades' own, silence once it has ended.
TEST(AudioRecorderAndPlaybackBlockTest, StoppedPlaybackFadesOut)
{
    const struct
    {
        const char* when;
        int32_t stopAfter; // batches played before the stop
    } cases[] = {{"in the fade-in", 2}, {"at full level", 50}, {"in its own fade-out", 190}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.when);
        cPlaybackBench bench;
        bench.wave = [](int64_t, int32_t) { return 1.0f; };
        bench.record(690);
        bench.source->silent = true;
        bench.set("Pb_Playing", 1.0f);
        std::vector<float> heard = bench.run(c.stopAfter);
        bench.set("Pb_Playing", 0.0f);
        const std::vector<float> rest = bench.run(30);
        heard.insert(heard.end(), rest.begin(), rest.end());
        const cLargestStep step = largestStepIn(heard);
        EXPECT_LE(step.size, 1.0f / 256.0f + 1e-4f) << "a click at the stop, frame " << step.at;
        EXPECT_EQ(bench.pb().getPlayBatch(), -1) << "ended within the fade-out's 25 batches";
        EXPECT_EQ(bench.get("Pb_Playing"), 0.0f);
        for (size_t j = heard.size() - 5 * 64; j < heard.size(); ++j)
            ASSERT_EQ(heard[j], 0.0f) << "frame " << j;
    }
}

// Starts, restarts and ends of a playback while the input passes: no step beyond what the two sines themselves
// take between samples plus the fades' own slope (the old code cut from full level to silence: steps near 0.5).
TEST(AudioRecorderAndPlaybackBlockTest, StartsRestartsAndEndsLeaveNoStep)
{
    constexpr double kPi = 3.14159265358979323846;
    const auto sine = [](int64_t n, double period) {
        return static_cast<float>(0.5 * std::sin(2.0 * kPi * static_cast<double>(n) / period));
    };
    struct cTrigger
    {
        int32_t afterBatches; // batches heard before this trigger
        float offset;
    };
    const struct
    {
        const char* what;
        std::vector<cTrigger> triggers;
        int32_t tailBatches;
    } cases[] = {
        {"from the passed input, then back to it at the end", {{20, 0.1f}}, 260},
        {"a restart at full level", {{20, 0.1f}, {50, 0.3f}}, 60},
        {"restarts in every batch of the fade-in", {{20, 0.1f}, {1, 0.2f}, {1, 0.3f}, {1, 0.15f}, {1, 0.25f}}, 60},
        {"a restart in the fade-out", {{20, 0.1f}, {195, 0.3f}}, 60},
    };
    // Sines of 0.5: the largest step of one is 2 × 0.5 × sin(π / period); the fades move 1/256 a frame.
    const float steady = static_cast<float>(std::sin(kPi / 96.0));
    const float bound = steady + 2.0f / 256.0f;
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        cPlaybackBench bench;
        bench.wave = [&](int64_t n, int32_t) { return sine(n, 100.0); };
        bench.record(690); // the whole ring: ring frame k holds the sine of period 100 at k (a restart lands off its zero crossings)
        ASSERT_EQ(bench.pb().getWritePos(), 0);
        ASSERT_NEAR(bench.pb().getRingLeft()[1000], sine(1000, 100.0), 1e-6f);
        bench.wave = [&](int64_t n, int32_t) { return sine(n, 96.0); }; // the input, passed on

        std::vector<float> heard;
        for (const cTrigger& t : c.triggers)
        {
            const std::vector<float> part = bench.run(t.afterBatches);
            heard.insert(heard.end(), part.begin(), part.end());
            bench.set("Pb_PlayOffset", t.offset);
            bench.set("Pb_PlayTrig", bench.get("Pb_PlayTrig") + 1.0f);
        }
        const std::vector<float> tail = bench.run(c.tailBatches);
        heard.insert(heard.end(), tail.begin(), tail.end());

        ASSERT_NEAR(heard[0], sine(690 * 64, 96.0), 1e-6f) << "the input passes before";
        const cLargestStep step = largestStepIn(heard);
        EXPECT_LE(step.size, bound) << "a click at frame " << step.at;

        // What plays after the last start's fade is the ring from its offset: the restart itself is kept.
        if (bench.pb().getPlayBatch() != -1)
        {
            const int32_t startBatch = static_cast<int32_t>(690.0f * c.triggers.back().offset);
            const int32_t playedSince = bench.pb().getPlayBatch() - startBatch; // batches of the last playback
            ASSERT_GE(playedSince, c.tailBatches - 4) << "started within one fade of its trigger";
            ASSERT_LE(playedSince, c.tailBatches);
            const size_t first = heard.size() - static_cast<size_t>(playedSince - 8) * 64; // past fade and cross-fade
            for (size_t j = first; j < heard.size(); ++j)
            {
                const int64_t ringFrame = static_cast<int64_t>(startBatch) * 64 +
                                          static_cast<int64_t>(j - (heard.size() - static_cast<size_t>(playedSince) * 64));
                ASSERT_NEAR(heard[j], sine(ringFrame, 100.0), 1e-5f) << "frame " << j;
            }
        }
        else
        {
            // Ended: the input is back at its full level.
            const int64_t n = static_cast<int64_t>(690 * 64 + heard.size() - 1);
            EXPECT_NEAR(heard.back(), sine(n, 96.0), 1e-6f);
        }
    }
}

// A prepare while a playback runs (the host resets, or changes the rate) ends it over a fade-out from the level
// it had reached, wherever it stood, also a second prepare during that fade-out: the old code let it play one
// batch near full level and then cut to silence.
TEST(AudioRecorderAndPlaybackBlockTest, APrepareDuringAPlaybackFadesItOut)
{
    const struct
    {
        const char* when;
        int32_t prepareAfter; // batches played before the prepare
        bool restart;         // just before it, so it comes in the cross-fade into a restart
    } cases[] = {{"in the fade-in", 2, false},
                 {"at full level", 50, false},
                 {"in its own fade-out", 190, false},
                 {"in the cross-fade of a restart", 50, true}};
    for (const float rate : {44100.0f, 48000.0f})
        for (const auto& c : cases)
        {
            SCOPED_TRACE(testing::Message() << c.when << " at " << rate);
            cPlaybackBench bench;
            bench.wave = [](int64_t, int32_t) { return 1.0f; };
            bench.record(690);
            bench.source->silent = true;
            bench.set("Pb_Playing", 1.0f);
            std::vector<float> heard = bench.run(c.prepareAfter);
            if (c.restart)
            {
                bench.set("Pb_PlayTrig", 1.0f);
                bench.deliver(); // restarted before the prepare, not a frame of it heard
            }
            const float before = heard.back();
            bench.block->prepare(rate);
            const std::vector<float> rest = bench.run(3);
            heard.insert(heard.end(), rest.begin(), rest.end());
            EXPECT_GT(rest[0], before - 2.0f / 256.0f) << "went on from where it was";
            bench.block->prepare(rate == 44100.0f ? 48000.0f : 44100.0f); // and again, in the fade-out
            const std::vector<float> last = bench.run(30);
            heard.insert(heard.end(), last.begin(), last.end());
            const cLargestStep step = largestStepIn(heard);
            // The fades move 1/256 a frame at most; under a cross-fade the replaced playback's fade and this
            // one's fade-out (1/1600 a frame at 44100 Hz, less at 48000) add up.
            const float bound = 1.0f / 256.0f + (c.restart ? 1.0f / 1600.0f : 0.0f) + 1e-4f;
            EXPECT_LE(step.size, bound) << "a click at frame " << step.at;
            EXPECT_EQ(bench.pb().getPlayBatch(), -1) << "ended within the fade-out";
            EXPECT_EQ(bench.get("Pb_Playing"), 0.0f);
            for (size_t j = heard.size() - 3 * 64; j < heard.size(); ++j)
                ASSERT_EQ(heard[j], 0.0f) << "frame " << j;
        }
}

// Where the host's start and stop (synced) or "ManualRecActive" switch between recording (output silent) and
// passing the input, the input fades out and back in over 5 ms instead of jumping, also when it switches in
// every batch; the ring keeps the input as it came, and between the switches the output is silent or the input
// exactly. Recording by itself (automatic: when the input has signal) stays silent from its first frame.
TEST(AudioRecorderAndPlaybackBlockTest, SwitchingBetweenRecordingAndPassingLeavesNoStep)
{
    constexpr double kPi = 3.14159265358979323846;
    const auto sine = [](int64_t n) {
        return static_cast<float>(0.5 * std::sin(2.0 * kPi * static_cast<double>(n) / 96.0));
    };
    const struct
    {
        const char* what;
        const char* mode; // the object that switches recording on (1) and off (0)
        float manual;     // "ManualRecMode"
        std::vector<int32_t> switches; // batches heard before each switch (on, off, on, …)
    } cases[] = {
        {"synced: the host starts and stops", "HostIsPlaying", 0.0f, {10, 20, 20}},
        {"synced: start and stop in every batch", "HostIsPlaying", 0.0f, {10, 1, 1, 1, 2, 1, 3}},
        {"manual: on and off", "Pb_ManualRecActive", 1.0f, {10, 20, 20}},
        {"manual: on and off in every batch", "Pb_ManualRecActive", 1.0f, {10, 1, 1, 1, 2, 1, 3}},
    };
    const float steady = static_cast<float>(std::sin(kPi / 96.0));
    const float bound = steady + 1.0f / 256.0f;
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        cPlaybackBench bench;
        bench.wave = [&](int64_t n, int32_t) { return sine(n); };
        bench.set("Pb_ManualRecMode", c.manual);
        bench.set("Pb_SyncRecToHostPlay", c.manual == 0.0f ? 1.0f : 0.0f);
        std::vector<float> heard;
        bool on = false;
        for (const int32_t batches : c.switches)
        {
            const std::vector<float> part = bench.run(batches);
            heard.insert(heard.end(), part.begin(), part.end());
            on = !on;
            bench.set(c.mode, on ? 1.0f : 0.0f);
        }
        const std::vector<float> tail = bench.run(20);
        heard.insert(heard.end(), tail.begin(), tail.end());

        const cLargestStep step = largestStepIn(heard);
        EXPECT_LE(step.size, bound) << "a click at frame " << step.at;
        for (size_t j = 0; j < 10 * 64; ++j)
            ASSERT_FLOAT_EQ(heard[j], sine(static_cast<int64_t>(j))) << "passed before, frame " << j;
        // The tail: 20 batches after the last switch, the last 12 past any fade.
        for (size_t j = heard.size() - 12 * 64; j < heard.size(); ++j)
        {
            const float expected = on ? 0.0f : sine(static_cast<int64_t>(j));
            ASSERT_FLOAT_EQ(heard[j], expected) << (on ? "recording" : "passing") << ", frame " << j;
        }
        // Every recorded frame is the input as it came, faded or not on the way out.
        const int32_t written = bench.pb().getWritePos();
        ASSERT_GT(written, 0);
        const std::vector<float>& ring = bench.pb().getRingLeft();
        for (int32_t k = 0; k < written; ++k)
        {
            const float v = ring[static_cast<size_t>(k)];
            bool found = false;
            for (size_t j = 0; j < heard.size() && !found; ++j)
                found = v == sine(static_cast<int64_t>(j));
            ASSERT_TRUE(found) << "ring frame " << k << " is no frame of the input: " << v;
        }
    }

    // Automatic: silence passes, the first batch with signal is already recorded and unheard.
    cPlaybackBench bench;
    bench.wave = [&](int64_t n, int32_t) { return sine(n) + 0.25f; };
    bench.source->silent = true;
    std::vector<float> heard = bench.run(10);
    bench.source->silent = false;
    bench.source->wake(0, bench.timeStamp); // a source waking its sleeping consumer, as signal comes
    const std::vector<float> rest = bench.run(10);
    heard.insert(heard.end(), rest.begin(), rest.end());
    for (size_t j = 0; j < heard.size(); ++j)
        ASSERT_EQ(heard[j], 0.0f) << "automatic, frame " << j;
    EXPECT_EQ(bench.pb().getWritePos(), 10 * 64);
}

TEST(AudioRecorderAndPlaybackBlockTest, TriggersStartStopAndRestart)
{
    cPlaybackBench bench;
    bench.wave = ramp;
    bench.record(10);
    bench.set("Pb_PlayTrig", 1.0f);
    bench.step();
    EXPECT_EQ(bench.pb().getPlayBatch(), 346) << "from trunc(690 × 0.5), one batch on";
    EXPECT_FLOAT_EQ(bench.get("Pb_PlayCurrPos"), 346.0f / 690.0f);

    bench.set("Pb_Playing", 0.5f);
    bench.batches(24);
    EXPECT_NE(bench.pb().getPlayBatch(), -1) << "fading out";
    bench.step();
    EXPECT_EQ(bench.pb().getPlayBatch(), -1) << "any value but 1 stops, at the end of the fade-out's 25 batches";

    bench.set("Pb_PlayTrig", 0.0f); // a change to 0 starts too
    bench.deliver();
    EXPECT_EQ(bench.pb().getPlayBatch(), 345);

    bench.set("Pb_Playing", 0.0f);
    bench.deliver();
    bench.set("Pb_PlayOffset", 0.25f);
    bench.set("Pb_Playing", 1.0f);
    bench.deliver();
    EXPECT_EQ(bench.pb().getPlayBatch(), 172) << "restarted from trunc(690 × 0.25)";

    // Offsets outside 0 … 1 land inside the ring; -1 stays "not playing".
    bench.set("Pb_PlayOffset", -0.01f);
    bench.set("Pb_PlayTrig", 5.0f);
    bench.deliver();
    EXPECT_EQ(bench.pb().getPlayBatch(), 690 - 6);

    // A playback of no length plays one batch and ends.
    bench.set("Pb_PlayLengthMs", 0.0f);
    bench.set("Pb_PlayTrig", 6.0f);
    bench.step();
    EXPECT_EQ(bench.pb().getPlayBatch(), -1);
}

TEST(AudioRecorderAndPlaybackBlockTest, RecordingModes)
{
    {
        // Manual mode 2 never records; the input passes.
        cPlaybackBench bench;
        bench.wave = ramp;
        bench.set("Pb_ManualRecMode", 2.0f);
        bench.set("Pb_ManualRecActive", 1.0f);
        const std::vector<float> out = bench.run(3);
        EXPECT_EQ(bench.pb().getWritePos(), 0);
        EXPECT_FALSE(bench.pb().isRecording());
        EXPECT_EQ(out[70], ramp(70, 0));
    }
    {
        // Automatic without sync: batches with signal are recorded (output silent), silent ones pass.
        cPlaybackBench bench;
        bench.wave = ramp;
        const Block::cAudioBatchBuffer& recorded = bench.step();
        EXPECT_EQ(recorded.fGain, 0.0f);
        EXPECT_EQ(bench.pb().getWritePos(), 64);
        EXPECT_EQ(bench.pb().getRingLeft()[5], ramp(5, 0));
        bench.source->silent = true;
        const Block::cAudioBatchBuffer& passed = bench.step();
        EXPECT_EQ(passed.fGain, 0.0f);
        EXPECT_EQ(bench.pb().getWritePos(), 64);
        EXPECT_FALSE(bench.pb().isRecording());
    }
    {
        // Synced with the host stopped: the input passes unchanged; playing, it is recorded.
        cPlaybackBench bench;
        bench.wave = ramp;
        bench.set("Pb_SyncRecToHostPlay", 1.0f);
        const Block::cAudioBatchBuffer& passed = bench.step();
        EXPECT_EQ(passed.fGain, 1.0f);
        EXPECT_EQ(passed.fChannels[1][9], ramp(9, 1));
        EXPECT_EQ(bench.pb().getWritePos(), 0);
        bench.set("HostIsPlaying", 1.0f);
        bench.step();
        EXPECT_EQ(bench.pb().getWritePos(), 64);
    }
}

TEST(AudioRecorderAndPlaybackBlockTest, ClearEmptiesTheRingAndKeepsThePosition)
{
    cPlaybackBench bench;
    bench.wave = ramp;
    bench.record(5);
    ASSERT_EQ(bench.pb().getWritePos(), 320);
    bench.set("Pb_ClearRecTrig", 1.0f);
    bench.deliver();
    EXPECT_EQ(bench.get("Pb_ClearRecTrig"), 0.0f);
    EXPECT_EQ(bench.pb().getWritePos(), 320);

    // The window sees an empty ring at once.
    Model::iAudioScratchPad* pad = static_cast<Model::iAudioScratchPad*>(bench.store->getUserPointer("Effect"));
    std::vector<float> points;
    pad->getWavePoints(0, 0, false, 44160, points);
    ASSERT_EQ(points.size(), 44160u);
    for (float p : points)
        ASSERT_EQ(p, 0.0f);

    // A few batches later the arrays themselves hold zeros (44160 frames, 8192 a batch at most).
    bench.source->silent = true;
    bench.batches(6);
    for (float s : bench.pb().getRingLeft())
        ASSERT_EQ(s, 0.0f);
    for (float s : bench.pb().getRingRight())
        ASSERT_EQ(s, 0.0f);
    EXPECT_EQ(bench.pb().getWritePos(), 320);
}

// A clear of a long ring: heard and exported as silence at once, a new take after it intact, and no batch
// zeroing more than a bounded run of the ring (the whole of it in one batch is a spike on the audio thread).
TEST(AudioRecorderAndPlaybackBlockTest, ClearOfALongRingIsSpreadOverBatches)
{
    cPlaybackBench bench("size,10000,delay,0,enablewaveexport,1");
    const int32_t ringBatches = bench.pb().getRingBatches();
    const int32_t R = bench.pb().getRingFrames();
    ASSERT_EQ(ringBatches, 6891);
    bench.wave = [](int64_t, int32_t c) { return c == 0 ? 0.5f : -0.25f; };
    bench.record(ringBatches + ringBatches / 2); // the whole ring holds the old take; writing goes on mid-ring
    const int32_t w0 = bench.pb().getWritePos();
    ASSERT_EQ(w0, (ringBatches / 2) * 64);

    // The most frames of one channel a batch may zero: a bound far below the ring's 441024 frames.
    const size_t bound = 8192 + 64;
    std::vector<float> before = bench.pb().getRingLeft();
    auto zeroedSince = [&]() {
        const std::vector<float>& now = bench.pb().getRingLeft();
        size_t changed = 0;
        for (size_t i = 0; i < now.size(); ++i)
            changed += now[i] != before[i] ? 1u : 0u;
        before = now;
        return changed;
    };

    bench.set("Pb_ClearRecTrig", 1.0f);
    bench.step();
    EXPECT_LE(zeroedSince(), bound) << "the batch of the clear";

    // A new take of 10 batches right after the clear.
    bench.wave = ramp;
    bench.record(10);
    const int32_t w = bench.pb().getWritePos();
    ASSERT_EQ(w, w0 + 640);
    const std::vector<float> take(bench.pb().getRingLeft().begin() + (w - 640), bench.pb().getRingLeft().begin() + w);
    const std::vector<float> takeRight(bench.pb().getRingRight().begin() + (w - 640),
                                       bench.pb().getRingRight().begin() + w);
    // The ramp as the source played it: distinct values, none of them the old take's.
    ASSERT_NEAR(take[1] - take[0], 0.001f * (take[1] > take[0] ? 1.0f : -996.0f), 1e-6f);
    for (size_t i = 0; i < take.size(); ++i)
        ASSERT_NEAR(takeRight[i], -0.5f * take[i], 1e-6f) << i;
    before = bench.pb().getRingLeft();

    // The export: silence from the oldest frame up to the take, then the take.
    Model::iAudioScratchPad* pad = static_cast<Model::iAudioScratchPad*>(bench.store->getUserPointer("Effect"));
    std::vector<float> expected(2 * static_cast<size_t>(R), 0.0f);
    for (int64_t i = 0; i < 640; ++i)
    {
        expected[static_cast<size_t>(2 * (R - 640 + i))] = take[static_cast<size_t>(i)];
        expected[static_cast<size_t>(2 * (R - 640 + i) + 1)] = takeRight[static_cast<size_t>(i)];
    }
    uint32_t size = 0;
    const uint8_t* image = pad->lockWavData(size, 0, 0, 0.0f, 1.0f, false);
    RecorderTest::checkWavImage(image, size, 44100, expected);
    pad->unlockWavData(image);

    // Played back from 5 batches before the take to 5 batches past it (the oldest, cleared, frames).
    bench.source->silent = true;
    const int32_t startBatch = ringBatches - 16; // reads from (startBatch × 64 + w) mod (R − 64) = w − 960
    bench.set("Pb_PlayOffset", (static_cast<float>(startBatch) + 0.5f) / static_cast<float>(ringBatches));
    bench.set("Pb_PlayTrig", 1.0f);
    const std::vector<float> heard = bench.run(20);
    EXPECT_LE(zeroedSince(), 20 * bound);
    for (size_t j = 0; j < heard.size(); ++j)
    {
        const float want = j >= 320 && j < 960 ? take[j - 320] : 0.0f; // past the 256-frame fade-in
        ASSERT_EQ(heard[j], want) << "frame " << j;
    }

    // The arrays are zeroed over the following batches, a bounded run each, the take kept.
    bench.set("Pb_Playing", 0.0f);
    int batches = 0;
    bool clean = false;
    while (!clean && batches < 200)
    {
        bench.step();
        ++batches;
        ASSERT_LE(zeroedSince(), bound) << "batch " << batches;
        const std::vector<float>& ring = bench.pb().getRingLeft();
        clean = std::all_of(ring.begin(), ring.begin() + (w - 640), [](float s) { return s == 0.0f; }) &&
                std::all_of(ring.begin() + w, ring.end(), [](float s) { return s == 0.0f; });
    }
    EXPECT_TRUE(clean) << "zeroed within 200 batches";
    EXPECT_TRUE(std::equal(take.begin(), take.end(), bench.pb().getRingLeft().begin() + (w - 640)));
    EXPECT_TRUE(std::equal(takeRight.begin(), takeRight.end(), bench.pb().getRingRight().begin() + (w - 640)));
    for (size_t i = 0; i < bench.pb().getRingRight().size(); ++i)
        if (static_cast<int32_t>(i) < w - 640 || static_cast<int32_t>(i) >= w)
            ASSERT_EQ(bench.pb().getRingRight()[i], 0.0f) << i;
}

// A clear still spreading when the engine is prepared again, and a second clear over a new take.
TEST(AudioRecorderAndPlaybackBlockTest, ClearHoldsAcrossPrepareAndASecondClear)
{
    cPlaybackBench bench;
    bench.wave = [](int64_t, int32_t c) { return c == 0 ? 0.5f : -0.25f; };
    bench.record(700);
    bench.set("Pb_ClearRecTrig", 1.0f);
    bench.step();
    bench.block->prepare(48000.0f); // a longer ring: the frames kept must be silent too
    ASSERT_EQ(bench.pb().getRingFrames(), 48000);
    for (float s : bench.pb().getRingLeft())
        ASSERT_EQ(s, 0.0f);
    for (float s : bench.pb().getRingRight())
        ASSERT_EQ(s, 0.0f);

    Model::iAudioScratchPad* pad = static_cast<Model::iAudioScratchPad*>(bench.store->getUserPointer("Effect"));
    for (int round = 0; round < 2; ++round)
    {
        SCOPED_TRACE(round);
        bench.record(3 + round);
        std::vector<float> points;
        pad->getWavePoints(0, 0, false, 48000, points);
        EXPECT_NE(points.back(), 0.0f) << "the new take is there";
        bench.set("Pb_ClearRecTrig", 1.0f);
        bench.step();
        points.clear();
        pad->getWavePoints(0, 0, false, 48000, points);
        ASSERT_EQ(points.size(), 48000u);
        EXPECT_TRUE(std::all_of(points.begin(), points.end(), [](float p) { return p == 0.0f; }));
    }
}

TEST(AudioRecorderAndPlaybackBlockTest, ExportGivesTheRingFromTheOldestFrame)
{
    cPlaybackBench bench;
    bench.wave = ramp;
    bench.record(700); // wraps: the oldest frame is at the write position
    const int64_t written = 700 * 64;
    ASSERT_EQ(bench.pb().getWritePos(), static_cast<int32_t>(written % 44160));

    std::vector<float> expected;
    for (int64_t n = written - 44160; n < written; ++n)
        for (int32_t c = 0; c < 2; ++c)
            expected.push_back(ramp(n, c));

    Model::iAudioScratchPad* pad = static_cast<Model::iAudioScratchPad*>(bench.store->getUserPointer("Effect"));
    ASSERT_EQ(pad, static_cast<Model::iAudioScratchPad*>(&bench.pb()));
    EXPECT_TRUE(pad->hasData());
    EXPECT_EQ(pad->getNumFrames(), 44160);
    uint32_t size = 0;
    const uint8_t* image = pad->lockWavData(size, 0, 0, 0.0f, 1.0f, false);
    ASSERT_EQ(size, 44u + 6u * 44160u);
    RecorderTest::checkWavImage(image, size, 44100, expected);
    const std::vector<uint8_t> first(image, image + size);
    uint32_t refused = 5;
    EXPECT_EQ(pad->lockWavData(refused, 0, 0, 0.0f, 1.0f, false), nullptr) << "held by the first reader";
    EXPECT_EQ(refused, 0u);
    pad->unlockWavData(image);

    image = pad->lockWavData(size, -1, -1, 0.0f, 1.0f, true);
    ASSERT_EQ(size, first.size());
    EXPECT_EQ(std::memcmp(image, first.data(), size), 0) << "absolute -1 … -1 is the same ring";
    pad->unlockWavData(image);

    // Absolute indices: ring frames 100 … 164.
    image = pad->lockWavData(size, 100, 164, 0.0f, 1.0f, true);
    ASSERT_EQ(size, 44u + 6u * 64u);
    for (int f = 0; f < 64; ++f)
        EXPECT_EQ(RecorderTest::sample24(image, 2 * f), RecorderTest::expected24(bench.pb().getRingLeft()[100 + f]));
    pad->unlockWavData(image);

    // One point per frame when as many are asked as the ring holds.
    std::vector<float> points;
    pad->getWavePoints(0, 0, false, 44160, points);
    ASSERT_EQ(points.size(), 44160u);
    for (size_t f = 0; f < points.size(); f += 101)
        ASSERT_FLOAT_EQ(points[f], std::fabs((expected[2 * f] + expected[2 * f + 1]) * 0.5f)) << f;
    points.clear();
    pad->getWavePoints(0, 0, false, 0, points);
    EXPECT_TRUE(points.empty()) << "no points asked, none given";
}

TEST(AudioRecorderAndPlaybackBlockTest, WithoutExportNothingIsRegistered)
{
    for (const char* argument : {"size,100,delay,0", "size,100,delay,0,enablewaveexport,0"})
    {
        cPlaybackBench bench(argument);
        EXPECT_THROW(bench.store->getUserPointer("Effect"), std::out_of_range) << argument;
    }
    cPlaybackBench bench;
    EXPECT_NE(bench.store->getUserPointer("Effect"), nullptr);
    bench.block.reset();
    EXPECT_EQ(bench.store->getUserPointer("Effect"), nullptr) << "the entry goes with the block";
    EXPECT_FALSE(bench.drive->findEntry(80001).has_value()) << "and so does its drive entry";
}

TEST(AudioRecorderAndPlaybackBlockTest, HistoriesFollowTheRecordingAndMarkTheEnd)
{
    cPlaybackBench bench("size,1000,delay,0,audiomarkerconf,4,40,audiovizconf,8,80");
    const auto& histories = bench.pb().getHistories();
    ASSERT_EQ(histories.size(), 2u);
    EXPECT_TRUE(histories[0]->scanOff) << "the marker history";
    EXPECT_FALSE(histories[1]->scanOff);
    EXPECT_GE(bench.store->find("Pb_AudioVizHistory_1"), 0);
    EXPECT_GE(bench.store->find("Pb_AudioVizHistory_2"), 0);
    EXPECT_EQ(histories[1]->getSamplesPerPoint(), 441);

    bench.wave = ramp;
    bench.batches(3);
    EXPECT_EQ(histories[1]->getTickCount(), 3);
    bench.source->silent = true;
    bench.step();
    EXPECT_EQ(histories[0]->pendingValue, 192.0f) << "the end of the take";

    bench.set("Pb_ClearRecTrig", 1.0f);
    bench.deliver();
    EXPECT_EQ(histories[1]->getTickCount(), 4) << "clearing counts a tick";
}

TEST(AudioRecorderAndPlaybackBlockTest, BatchesAllocateNothing)
{
    cPlaybackBench bench("size,100,delay,5,audiomarkerconf,4,40,audiovizconf,8,80");
    bench.wave = ramp;
    bench.step();
    bench.set("Pb_PlayTrig", 1.0f);
    bench.set("Pb_ClearRecTrig", 1.0f);
    {
        cAllocationCountScope allocations;
        bench.batches(300); // clearing, a playback to its end, then recording again
        if (cAllocationCountScope::available())
        {
            EXPECT_EQ(allocations.count(), 0);
        }
    }
    EXPECT_EQ(bench.get("Pb_Playing"), 0.0f);
    EXPECT_TRUE(bench.pb().isRecording());
}

// A long ring at a host's high rate asks for hundreds of megabytes (ten minutes at 192 kHz, about 0.9 GB). Where
// that memory is not to be had, the prepare goes on with the ring held: recording wraps around it, and the export
// gives what it holds at the new rate; nothing is written past it. Here ten minutes held at 8 kHz (4800000
// frames), then a prepare at 192 kHz under an address-space cap it cannot pass.
TEST(AudioRecorderAndPlaybackBlockTest, APrepareWithoutMemoryForTheNewSizeKeepsTheHeldRing)
{
    // Sanitizer builds keep their own allocator (nothing is counted there), and their shadow memory defeats the cap.
    if (!cAllocationCountScope::available())
        GTEST_SKIP() << "an address-space cap does not work beside a sanitizer's shadow memory";
    constexpr int32_t kHeld = 4800000;
    cPlaybackBench bench("size,600000,delay,0,enablewaveexport,1", 8000.0f);
    ASSERT_EQ(bench.pb().getRingFrames(), kHeld);
    bench.wave = ramp;
    // The child's result: 0, or the first failed check (1: the prepare threw for want of memory).
    const int result = imagingtest::runCapped(size_t{64} << 20, [&]() -> int {
        try
        {
            bench.block->prepare(192000.0f);
        }
        catch (const std::bad_alloc&)
        {
            return 1;
        }
        if (bench.pb().getRingFrames() != kHeld || bench.pb().getRingBatches() != kHeld / Block::kBatchSize)
            return 10;
        if (bench.pb().getRingLeft().size() < size_t{kHeld} || bench.pb().getRingRight().size() < size_t{kHeld})
            return 11;
        constexpr int kBatches = kHeld / Block::kBatchSize + 100; // wraps: the oldest frame is at the write position
        bench.record(kBatches);
        const int64_t written = int64_t{kBatches} * Block::kBatchSize;
        if (bench.pb().getWritePos() != static_cast<int32_t>(written % kHeld))
            return 12;
        auto* pad = static_cast<Model::iAudioScratchPad*>(bench.store->getUserPointer("Effect"));
        if (pad == nullptr || pad->getNumFrames() != kHeld)
            return 13;
        uint32_t size = 0;
        const uint8_t* image = pad->lockWavData(size, 0, 0, 0.0f, 1.0f, false);
        if (image == nullptr)
            return 14;
        int code = 0;
        if (size != 44u + 6u * kHeld)
            code = 15;
        else if (field(image, 24, 4) != 192000u)
            code = 16;
        for (const int64_t f : {int64_t{0}, int64_t{kHeld / 2}, int64_t{kHeld - 1}})
            if (code == 0 && (sample24(image, 2 * f) != expected24(ramp(written - kHeld + f, 0)) ||
                              sample24(image, 2 * f + 1) != expected24(ramp(written - kHeld + f, 1))))
                code = 17;
        pad->unlockWavData(image);
        return code;
    });
    EXPECT_EQ(result, 0) << "1: the prepare threw for want of memory; 2: an allocation failed; 3: the child crashed; "
                            "10 and up: a check of the child failed";
}
