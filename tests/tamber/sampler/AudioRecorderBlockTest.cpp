// The audio recorder block on the effect bench: buffer sizing, takes started
// by "Recording", note-ons and the play state, the silence gate, overflow, the
// 24-bit image each save converts and the wave points (reader threads:
// the scratch-pad file of this folder).

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <functional>
#include <new>
#include <thread>
#include <vector>

#include "../../imaging/CappedChild.h"
#include "../../platform/blocks/BlockTestBlocks.h"
#include "../../platform/effects/EffectBlockTestSupport.h"
#include "../../utilities/AllocationCounter.h"
#include "RecorderBenches.h"
#include "RecorderTestSupport.h"
#include "platform/model/ModelAudioScratchPad.h"
#include "tamber/sampler/AudioRecorderBlock.h"

using namespace RecorderTest;

TEST(AudioRecorderBlockTest, DefaultsSizeTheBufferAndMakeTheKeys)
{
    cRecorderBench bench;
    cAudioRecorderBlock& rec = bench.recorder();
    EXPECT_EQ(rec.getCapacityFrames(), 661500);
    EXPECT_EQ(rec.getBufferBytes(), 661500u * 8u + 44u + 661500u * 6u) << "the take's floats and the image";
    EXPECT_EQ(rec.getGateOffSamples(), 2205);
    for (const char* key : {"Rec_Recording", "Rec_BufferOverflow", "Rec_AutoRecord", "Rec_AutoRecordMode",
                            "Rec_RecordingStoppedCount", "Rec_GlobalPlayState", "NoteOnCount", "TimeStamp"})
        EXPECT_EQ(bench.get(key), 0.0f) << key;
    EXPECT_EQ(bench.get("Rec_Recording.AudioToGui"), 1.0f);
    EXPECT_EQ(bench.get("Rec_BufferOverflow.AudioToGui"), 1.0f);
    EXPECT_EQ(bench.store->getUserPointer("Effect"), static_cast<void*>(static_cast<Model::iAudioScratchPad*>(&rec)));
    EXPECT_FALSE(rec.hasData());

    // Passes the input on unchanged, recording or not.
    bench.wave = loud;
    const Block::cAudioBatchBuffer& out = bench.batch();
    EXPECT_EQ(out.fGain, 1.0f);
    EXPECT_EQ(out.fChannels[1][5], loud(5, 1));
    EXPECT_EQ(bench.frames(), 0);
}

TEST(AudioRecorderBlockTest, ArgumentsAreKeyValueFieldsWithBounds)
{
    const struct
    {
        const char* text;
        const char* playState;
        int32_t buffer;
        int32_t gate;
    } cases[] = {
        {"", "", 15000, 50},
        {"msBufferLength,1000,msGateOffSilence,20", "", 1000, 20},
        {"foo,msBufferLength,20", "", 20, 50},            // a field that is no key is skipped
        {"msBufferLength", "", 15000, 50},                // a key in the last field ends the reading
        {"msBufferLength,abc", "", 0, 50},                // no number: 0
        {"msBufferLength, -5", "", 0, 50},                // negative: no buffer
        {"msBufferLength,99999999", "", 600000, 50},      // at most ten minutes
        {"msGateOffSilence,-3", "", 15000, 0},            // the gate is never negative
        {"msbufferlength,10", "", 15000, 50},             // keys match exactly
        {"GlobalPlayState,Transport_Play", "Transport_Play", 15000, 50},
        {"\"msBufferLength\",\"30\"\nmsGateOffSilence,9", "", 30, 50}, // only the first row counts
    };
    for (const auto& c : cases)
    {
        const Block::cAudioRecorderArguments parsed = Block::parseAudioRecorderArguments(c.text);
        EXPECT_EQ(parsed.playStateName, c.playState) << c.text;
        EXPECT_EQ(parsed.msBufferLength, c.buffer) << c.text;
        EXPECT_EQ(parsed.msGateOffSilence, c.gate) << c.text;
    }

    // A named play state is used without the prefix, and the block listens to it.
    cRecorderBench bench(44100.0f, "GlobalPlayState,Transport_Play");
    EXPECT_GE(bench.store->find("Transport_Play"), 0);
    EXPECT_LT(bench.store->find("Rec_GlobalPlayState"), 0);
}

TEST(AudioRecorderBlockTest, GateEndsATakeAfter34QuietBatches)
{
    cRecorderBench bench;
    bench.set("Rec_AutoRecord", 1.0f);
    bench.set("Rec_AutoRecordMode", 1.0f); // note-ons come from "inMidi"
    bench.wave = loud;
    bench.noteOn(100);
    bench.batch();
    EXPECT_EQ(bench.get("Rec_Recording"), 1.0f) << "a note-on starts an auto-recording";
    EXPECT_EQ(bench.frames(), 64);

    bench.wave = quiet;
    bench.batches(34);
    EXPECT_EQ(bench.frames(), 64 * 35) << "34 quiet batches go on";
    EXPECT_EQ(bench.get("Rec_Recording"), 1.0f);
    bench.batch();
    EXPECT_EQ(bench.frames(), 64 * 35) << "the 35th is not appended";
    EXPECT_EQ(bench.get("Rec_Recording"), 0.0f);
    EXPECT_EQ(bench.get("Rec_RecordingStoppedCount"), 1.0f);
    bench.batch();
    EXPECT_FALSE(bench.recorder().isRecordingActive()) << "the take ends in the next batch";
    EXPECT_EQ(bench.frames(), 64 * 35);
}

TEST(AudioRecorderBlockTest, GateRunsWhilePlayingOnlyInMode3)
{
    for (const float mode : {1.0f, 3.0f})
    {
        cRecorderBench bench;
        bench.set("Rec_AutoRecord", 1.0f);
        bench.set("Rec_AutoRecordMode", mode);
        bench.set("Rec_GlobalPlayState", 1.0f);
        bench.wave = loud;
        bench.noteOn(100);
        bench.batch();
        bench.wave = quiet;
        bench.batches(40);
        EXPECT_EQ(bench.get("Rec_Recording"), mode == 3.0f ? 0.0f : 1.0f) << "mode " << mode;
        EXPECT_EQ(bench.frames(), mode == 3.0f ? 64 * 35 : 64 * 41) << "mode " << mode;
    }
}

TEST(AudioRecorderBlockTest, NoteOnOfAnyVelocityStartsAutoRecording)
{
    for (uint8_t velocity : {uint8_t(0), uint8_t(1), uint8_t(127)})
    {
        cRecorderBench bench;
        bench.set("Rec_AutoRecord", 1.0f);
        bench.set("Rec_AutoRecordMode", 3.0f);
        bench.wave = loud;
        bench.batch();
        EXPECT_EQ(bench.frames(), 0) << "armed, no note yet";
        bench.noteOn(velocity);
        bench.batch();
        EXPECT_EQ(bench.get("Rec_Recording"), 1.0f) << int(velocity);
        EXPECT_EQ(bench.frames(), 64) << int(velocity);
    }

    // Mode 0 counts "NoteOnCount" instead of the MIDI input.
    cRecorderBench bench;
    bench.set("Rec_AutoRecord", 1.0f);
    bench.wave = loud;
    bench.noteOn(100);
    bench.batch();
    EXPECT_EQ(bench.frames(), 0) << "mode 0 ignores inMidi";
    bench.set("NoteOnCount", 3.0f);
    bench.batch();
    EXPECT_EQ(bench.frames(), 64);
}

// In mode 0 "NoteOnCount" is how many keys are held: a take starts when it rises, and a stop, by the user or
// by a save, holds while the keys stay down.
TEST(AudioRecorderBlockTest, Mode0StartsOnARiseOfHeldKeysAndAStopHolds)
{
    {
        cRecorderBench bench;
        bench.set("Rec_AutoRecord", 1.0f);
        bench.wave = loud;
        bench.set("NoteOnCount", 1.0f);
        bench.batches(3);
        EXPECT_EQ(bench.frames(), 192);
        EXPECT_EQ(bench.get("Rec_Recording"), 1.0f);

        bench.set("Rec_Recording", 0.0f); // the user stops with the key still down
        bench.batches(5);
        EXPECT_EQ(bench.get("Rec_Recording"), 0.0f) << "the stop holds";
        EXPECT_FALSE(bench.recorder().isRecordingActive());
        EXPECT_EQ(bench.frames(), 192) << "the take stopped growing";

        bench.set("NoteOnCount", 2.0f); // a second key
        bench.batches(2);
        EXPECT_EQ(bench.get("Rec_Recording"), 1.0f);
        EXPECT_EQ(bench.frames(), 128) << "a new take from frame 0";

        bench.set("Rec_Recording", 0.0f);
        bench.batch();
        bench.set("NoteOnCount", 0.0f); // both released, then one pressed again
        bench.batch();
        EXPECT_EQ(bench.frames(), 128);
        bench.set("NoteOnCount", 1.0f);
        bench.batch();
        EXPECT_EQ(bench.frames(), 64);
    }
    {
        // A take the user started; a key goes down during it and is still down at the stop.
        cRecorderBench bench;
        bench.set("Rec_AutoRecord", 1.0f);
        bench.wave = loud;
        bench.set("Rec_Recording", 1.0f);
        bench.batch();
        bench.set("NoteOnCount", 1.0f);
        bench.batches(2);
        bench.set("Rec_Recording", 0.0f);
        bench.batches(4);
        EXPECT_EQ(bench.get("Rec_Recording"), 0.0f);
        EXPECT_EQ(bench.frames(), 192);

        // Disarmed, the key is let go; armed again, the next key starts a take.
        bench.set("Rec_AutoRecord", 0.0f);
        bench.set("NoteOnCount", 0.0f);
        bench.batch();
        bench.set("Rec_AutoRecord", 1.0f);
        bench.batch();
        EXPECT_EQ(bench.frames(), 192);
        bench.set("NoteOnCount", 1.0f);
        bench.batch();
        EXPECT_EQ(bench.get("Rec_Recording"), 1.0f);
        EXPECT_EQ(bench.frames(), 64);
    }
}

// After a save the recorder holds the take that was saved: a second save (to another file) and the waveform
// drawn after the save show the same frames.
TEST(AudioRecorderBlockTest, ASaveEndsTheTakeAtTheSavedFrames)
{
    const auto saveAll = [](cRecorderBench& bench) {
        uint32_t size = 0;
        const uint8_t* image = bench.recorder().lockWavData(size, 0, 0, 0.0f, 1.0f, false);
        std::vector<uint8_t> bytes;
        if (image)
            bytes.assign(image, image + size);
        bench.recorder().unlockWavData(image);
        return bytes;
    };
    const auto loudFrames = [](int64_t from, int64_t to) {
        std::vector<float> expected;
        for (int64_t f = from; f < to; ++f)
            for (int32_t c = 0; c < 2; ++c)
                expected.push_back(loud(f, c));
        return expected;
    };

    // Mode 0 with a key held through the save and after it.
    {
        cRecorderBench bench;
        bench.set("Rec_AutoRecord", 1.0f);
        bench.wave = loud;
        bench.set("NoteOnCount", 1.0f);
        bench.batches(4);
        const std::vector<uint8_t> first = saveAll(bench);
        RecorderTest::checkWavImage(first.data(), static_cast<uint32_t>(first.size()), 44100, loudFrames(0, 256));
        bench.batches(5);
        EXPECT_EQ(bench.get("Rec_Recording"), 0.0f);
        EXPECT_FALSE(bench.recorder().isRecordingActive());
        EXPECT_EQ(bench.frames(), 256);
        EXPECT_TRUE(saveAll(bench) == first) << "the second save is the first";
    }

    // The save lands after the batch's store changes were delivered and before the graph runs: that batch still
    // reads "Recording" as 1.
    {
        cRecorderBench bench;
        bench.wave = loud;
        bench.set("Rec_Recording", 1.0f);
        bench.batches(4);
        const int32_t timeStamp = bench.timeStamp;
        bench.set("TimeStamp", static_cast<float>(timeStamp));
        bench.deliver();
        const std::vector<uint8_t> first = saveAll(bench);
        ASSERT_EQ(first.size(), 44u + 6u * 256u);
        bench.midi->announce(timeStamp);
        bench.drive->drive(timeStamp);
        ChainTest::pullBatch(bench.block, "out", bench.output, timeStamp);
        bench.timeStamp = Block::nextTimeStamp(timeStamp);
        bench.batches(3);
        EXPECT_FALSE(bench.recorder().isRecordingActive());
        EXPECT_EQ(bench.frames(), 256);
        EXPECT_TRUE(saveAll(bench) == first) << "the second save is the first";
    }

    // Auto-recording on "inMidi": a hit in the batch right after the save starts the next take with its own
    // audio instead of growing the saved one.
    {
        cRecorderBench bench;
        bench.set("Rec_AutoRecord", 1.0f);
        bench.set("Rec_AutoRecordMode", 1.0f);
        bench.wave = loud;
        bench.noteOn(100);
        bench.batches(4);
        const std::vector<uint8_t> first = saveAll(bench);
        ASSERT_EQ(first.size(), 44u + 6u * 256u);
        bench.noteOn(100);
        bench.batches(2);
        EXPECT_EQ(bench.get("Rec_Recording"), 1.0f);
        EXPECT_EQ(bench.frames(), 128);
        const std::vector<uint8_t> next = saveAll(bench);
        RecorderTest::checkWavImage(next.data(), static_cast<uint32_t>(next.size()), 44100, loudFrames(256, 384));
    }
}

// A save is a stop of the user's, never an automatic one, wherever in a batch it lands, and a "Recording" 1
// written after it (a script that saves and records on) starts the next take with its own audio. The save
// lands after the batch's store changes were delivered and before the graph runs (the batch still reads the
// old "Recording" 1), or between two batches; each way twice in a row, on different audio.
TEST(AudioRecorderBlockTest, ASaveIsNoAutomaticStopAndARecordingAfterItStartsTheNextTake)
{
    const auto saveAll = [](cRecorderBench& bench) {
        uint32_t size = 0;
        const uint8_t* image = bench.recorder().lockWavData(size, 0, 0, 0.0f, 1.0f, false);
        std::vector<uint8_t> bytes;
        if (image)
            bytes.assign(image, image + size);
        bench.recorder().unlockWavData(image);
        return bytes;
    };
    // One batch with what happens between the delivery of its store changes and the graph's run.
    const auto batchWith = [](cRecorderBench& bench, const std::function<void()>& inWindow) {
        const int32_t timeStamp = bench.timeStamp;
        bench.set("TimeStamp", static_cast<float>(timeStamp));
        bench.deliver();
        inWindow();
        bench.midi->announce(timeStamp);
        bench.drive->drive(timeStamp);
        ChainTest::pullBatch(bench.block, "out", bench.output, timeStamp);
        bench.timeStamp = Block::nextTimeStamp(timeStamp);
    };
    const auto expectTake = [](const std::vector<uint8_t>& image, int64_t from, int64_t to, float scale) {
        std::vector<float> expected;
        for (int64_t f = from; f < to; ++f)
            for (int32_t c = 0; c < 2; ++c)
                expected.push_back(loud(f, c) * scale);
        RecorderTest::checkWavImage(image.data(), static_cast<uint32_t>(image.size()), 44100, expected);
    };
    const struct
    {
        const char* name;
        float armed;
        float mode;
        bool held; // mode 0: a key stays down ("NoteOnCount" 1) through the takes
    } starts[] = {
        {"by hand", 0.0f, 0.0f, false},
        {"by hand, armed in mode 3", 1.0f, 3.0f, false},
        {"by hand, armed in mode 0 with a key down", 1.0f, 0.0f, true},
    };
    for (const auto& start : starts)
        for (const bool inWindow : {true, false})
        {
            SCOPED_TRACE(testing::Message() << start.name << (inWindow ? ", inside a batch" : ", between batches"));
            cRecorderBench bench;
            bench.set("Rec_AutoRecord", start.armed);
            bench.set("Rec_AutoRecordMode", start.mode);
            bench.set("NoteOnCount", start.held ? 1.0f : 0.0f);
            float scale = 1.0f;
            bench.wave = [&scale](int64_t n, int32_t c) { return loud(n, c) * scale; };
            bench.set("Rec_Recording", 1.0f);
            bench.batches(4);
            ASSERT_EQ(bench.frames(), 256);

            // A save alone ends the take at its frames and counts no automatic stop.
            std::vector<uint8_t> first;
            if (inWindow)
                batchWith(bench, [&] { first = saveAll(bench); });
            else
            {
                first = saveAll(bench);
                bench.batch();
            }
            expectTake(first, 0, 256, 1.0f);
            bench.batches(2);
            EXPECT_FALSE(bench.recorder().isRecordingActive());
            EXPECT_EQ(bench.get("Rec_Recording"), 0.0f);
            EXPECT_EQ(bench.get("Rec_RecordingStoppedCount"), 0.0f) << "a save is no automatic stop";
            EXPECT_EQ(bench.frames(), 256);

            // A new take, saved, and "Recording" 1 at once after the save: the next take runs on other audio.
            bench.set("Rec_Recording", 1.0f);
            bench.batches(3);
            ASSERT_EQ(bench.frames(), 192);
            scale = 0.5f;
            const int64_t nextFrom = 10 * 64; // the first frame of the save's batch: ten batches ran before it
            std::vector<uint8_t> second;
            const auto saveAndRecord = [&] {
                second = saveAll(bench);
                bench.set("Rec_Recording", 1.0f);
            };
            if (inWindow)
                batchWith(bench, saveAndRecord);
            else
            {
                saveAndRecord();
                bench.batch();
            }
            EXPECT_EQ(second.size(), 44u + 6u * 192u);
            bench.batches(2);
            EXPECT_EQ(bench.get("Rec_Recording"), 1.0f) << "the request after the save holds";
            EXPECT_TRUE(bench.recorder().isRecordingActive());
            EXPECT_EQ(bench.get("Rec_RecordingStoppedCount"), 0.0f);
            EXPECT_EQ(bench.frames(), 192) << "the next take from frame 0: the save's batch and two more";
            expectTake(saveAll(bench), nextFrom, nextFrom + 192, 0.5f);
        }
}

// The note-on figure a take starts on is measured from where it last fell, whether auto-recording was armed
// then or not: keys let go (mode 0) or a stop in a batch with hits (inMidi) while disarmed must not hide the
// hit of the batch that arms again, or the take misses its first hit.
TEST(AudioRecorderBlockTest, AHitInTheBatchThatArmsStartsTheTake)
{
    for (const float mode : {0.0f, 1.0f})
    {
        SCOPED_TRACE(testing::Message() << "mode " << mode);
        cRecorderBench bench;
        bench.set("Rec_AutoRecordMode", mode);
        bench.wave = loud;
        const auto hit = [&](int keys) {
            if (mode == 0.0f)
                bench.set("NoteOnCount", static_cast<float>(keys));
            else
                for (int k = 0; k < keys; ++k)
                    bench.noteOn(100);
        };
        if (mode == 0.0f)
        {
            // Armed, two keys start a take; the user stops it with the keys still down.
            bench.set("Rec_AutoRecord", 1.0f);
            hit(2);
            bench.batches(2);
            ASSERT_EQ(bench.get("Rec_Recording"), 1.0f);
            bench.set("Rec_Recording", 0.0f);
            bench.batch();
        }
        else
        {
            // A take by hand, stopped by the user in a batch with two hits, auto-recording off.
            bench.set("Rec_Recording", 1.0f);
            bench.batches(2);
            bench.set("Rec_Recording", 0.0f);
            hit(2);
            bench.batch();
        }
        ASSERT_FALSE(bench.recorder().isRecordingActive());
        // Disarmed, the keys are let go; then auto-recording is armed with one hit in the same batch.
        bench.set("Rec_AutoRecord", 0.0f);
        hit(0);
        bench.batches(2);
        bench.set("Rec_AutoRecord", 1.0f);
        hit(1);
        bench.batch();
        EXPECT_EQ(bench.get("Rec_Recording"), 1.0f) << "the hit that came with the arming starts the take";
        EXPECT_EQ(bench.frames(), 64) << "from the hit's batch on";
    }
}

TEST(AudioRecorderBlockTest, FullBufferSetsOverflowAndKeepsRecording)
{
    {
        // 4 ms at 32 kHz: 128 frames. The second batch brings 64 + 64 to the capacity: appended whole.
        cRecorderBench bench(32000.0f, "msBufferLength,4");
        bench.wave = loud;
        bench.set("Rec_Recording", 1.0f);
        bench.batch();
        EXPECT_EQ(bench.get("Rec_BufferOverflow"), 0.0f);
        bench.batch();
        EXPECT_EQ(bench.frames(), 128);
        EXPECT_EQ(bench.get("Rec_BufferOverflow"), 1.0f);
        bench.batch();
        EXPECT_EQ(bench.frames(), 128);
        EXPECT_EQ(bench.get("Rec_Recording"), 1.0f) << "a full buffer does not end the take";
    }
    {
        // 3 ms at 44.1 kHz: 132 frames; the third batch appends the 4 that are left.
        cRecorderBench bench(44100.0f, "msBufferLength,3");
        bench.wave = loud;
        bench.set("Rec_Recording", 1.0f);
        bench.batches(2);
        EXPECT_EQ(bench.frames(), 128);
        EXPECT_EQ(bench.get("Rec_BufferOverflow"), 0.0f);
        bench.batch();
        EXPECT_EQ(bench.frames(), 132);
        EXPECT_EQ(bench.get("Rec_BufferOverflow"), 1.0f);
    }
    {
        // No buffer: every batch of a take overflows and nothing is ever held.
        cRecorderBench bench(44100.0f, "msBufferLength,0");
        EXPECT_EQ(bench.recorder().getCapacityFrames(), 0);
        bench.wave = loud;
        bench.set("Rec_Recording", 1.0f);
        for (int i = 0; i < 3; ++i)
        {
            bench.set("Rec_BufferOverflow", 0.0f);
            bench.batch();
            EXPECT_EQ(bench.get("Rec_BufferOverflow"), 1.0f);
            EXPECT_FALSE(bench.recorder().hasData());
        }
        uint32_t size = 99;
        EXPECT_EQ(bench.recorder().lockWavData(size, 0, 0, 0.0f, 1.0f, false), nullptr);
        EXPECT_EQ(size, 0u);
    }
}

TEST(AudioRecorderBlockTest, Mode2RecordsZerosWhilePlayingAndDisarmsAtTheStop)
{
    cRecorderBench bench;
    bench.source->silent = true;
    bench.set("Rec_AutoRecord", 1.0f);
    bench.set("Rec_AutoRecordMode", 2.0f);
    bench.set("Rec_GlobalPlayState", 1.0f);
    for (int i = 1; i <= 3; ++i)
    {
        const Block::cAudioBatchBuffer& out = bench.batch();
        EXPECT_EQ(out.fGain, 1.0f) << "zeros marked as signal";
        for (int c = 0; c < 2; ++c)
            for (float s : out.channel(c))
                ASSERT_EQ(s, 0.0f);
        EXPECT_EQ(bench.frames(), 64 * i);
    }
    EXPECT_EQ(bench.get("Rec_Recording"), 1.0f);
    bench.set("Rec_GlobalPlayState", 0.0f);
    bench.batch();
    EXPECT_EQ(bench.get("Rec_Recording"), 0.0f);
    EXPECT_EQ(bench.get("Rec_AutoRecord"), 0.0f) << "auto-recording is disarmed";
}

TEST(AudioRecorderBlockTest, RecordingWithAClosedGateStopsInTheFirstBatch)
{
    {
        cRecorderBench bench;
        bench.set("Rec_AutoRecord", 1.0f);
        bench.set("Rec_AutoRecordMode", 1.0f);
        bench.wave = quiet;
        bench.set("Rec_Recording", 1.0f);
        bench.batch();
        EXPECT_EQ(bench.get("Rec_Recording"), 0.0f);
        EXPECT_EQ(bench.frames(), 0);
        EXPECT_EQ(bench.get("Rec_RecordingStoppedCount"), 1.0f);
    }
    {
        // A silent batch instead: one batch of zeros is appended.
        cRecorderBench bench;
        bench.set("Rec_AutoRecord", 1.0f);
        bench.set("Rec_AutoRecordMode", 1.0f);
        bench.source->silent = true;
        bench.set("Rec_Recording", 1.0f);
        bench.batch();
        EXPECT_EQ(bench.get("Rec_Recording"), 0.0f);
        EXPECT_EQ(bench.frames(), 64);
        std::vector<float> points;
        bench.recorder().getWavePoints(0, 0, false, 1, points);
        EXPECT_EQ(points, std::vector<float>{0.0f});
    }
}

TEST(AudioRecorderBlockTest, EachSaveConvertsItsOwnRangeAndGainAndLeavesTheTake)
{
    // 5 ms at 20 kHz: a take of exactly 100 frames.
    cRecorderBench bench(20000.0f, "msBufferLength,5");
    bench.wave = [](int64_t n, int32_t c) {
        if (n == 4)
            return c == 0 ? 1.0f : -1.0f;
        return (c == 0 ? 0.001f : -0.002f) * static_cast<float>(n % 50);
    };
    bench.set("Rec_Recording", 1.0f);
    bench.batches(2);
    ASSERT_EQ(bench.frames(), 100);
    cAudioRecorderBlock& rec = bench.recorder();
    std::vector<float> pointsBefore;
    rec.getWavePoints(0, 0, false, 10, pointsBefore);

    uint32_t size = 0;
    const uint8_t* image = rec.lockWavData(size, 5, 0, 0.0f, 1.0f, false);
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(size, 620u) << "96 frames from frame 4";
    EXPECT_EQ(bench.get("Rec_Recording"), 0.0f) << "the take is to end";
    EXPECT_EQ(RecorderTest::sample24(image, 0), 8388607);
    EXPECT_EQ(RecorderTest::sample24(image, 1), -8388608);
    std::vector<float> expected;
    for (int64_t f = 4; f < 100; ++f)
        for (int32_t c = 0; c < 2; ++c)
        {
            expected.push_back(bench.wave(f, c));
            EXPECT_EQ(RecorderTest::sample24(image, 2 * (f - 4) + c), RecorderTest::expected24(bench.wave(f, c)));
        }
    RecorderTest::checkWavImage(image, size, 20000, expected);

    uint32_t second = 7;
    EXPECT_EQ(rec.lockWavData(second, 0, 0, 0.0f, 1.0f, false), nullptr) << "the image is held";
    EXPECT_EQ(second, 0u);
    rec.unlockWavData(nullptr);
    rec.unlockWavData(image + 1);
    EXPECT_EQ(rec.lockWavData(second, 0, 0, 0.0f, 1.0f, false), nullptr) << "only the image releases it";
    rec.unlockWavData(image);

    // The take is as it was: the same wave points, and a second save of another range and gain is that file.
    std::vector<float> pointsAfter;
    rec.getWavePoints(0, 0, false, 10, pointsAfter);
    EXPECT_EQ(pointsAfter, pointsBefore);
    const uint8_t* again = rec.lockWavData(second, 10, 60, 0.0f, 0.5f, false);
    ASSERT_NE(again, nullptr);
    std::vector<float> halved;
    for (int64_t f = 10; f < 60; ++f)
        for (int32_t c = 0; c < 2; ++c)
            halved.push_back(bench.wave(f, c) * 0.5f);
    RecorderTest::checkWavImage(again, second, 20000, halved);
    rec.unlockWavData(again);

    // The take ends in the next batch; "Recording" 1 then starts a new one from frame 0.
    bench.batch();
    EXPECT_FALSE(rec.isRecordingActive());
    bench.set("Rec_Recording", 1.0f);
    bench.batch();
    EXPECT_EQ(bench.frames(), 64);
    const uint8_t* fresh = rec.lockWavData(second, 0, 0, 0.0f, 1.0f, false);
    EXPECT_EQ(second, 44u + 6u * 64u);
    rec.unlockWavData(fresh);
}

TEST(AudioRecorderBlockTest, ValuesExactAt24BitsComeBackBitForBit)
{
    // k / 2^23 from the negative full scale to the largest positive value, both signs near 0 and at half scale.
    const int32_t ks[] = {-8388608, -8388607, -4194305, -4194304, -12345, -2, -1, 0,
                          1,        2,        12345,    4194303,  4194304, 4194305, 8388606, 8388607};
    constexpr int32_t kCount = sizeof(ks) / sizeof(ks[0]);
    cRecorderBench bench(20000.0f, "msBufferLength,5");
    bench.wave = [&](int64_t n, int32_t c) {
        const int32_t k = ks[(n + (c == 0 ? 0 : kCount / 2)) % kCount];
        return static_cast<float>(k) / 8388608.0f;
    };
    bench.set("Rec_Recording", 1.0f);
    bench.batches(2);
    uint32_t size = 0;
    const uint8_t* image = bench.recorder().lockWavData(size, 0, 0, 0.0f, 1.0f, false);
    ASSERT_EQ(size, 44u + 600u);
    for (int64_t f = 0; f < 100; ++f)
        for (int32_t c = 0; c < 2; ++c)
            ASSERT_EQ(RecorderTest::sample24(image, 2 * f + c), ks[(f + (c == 0 ? 0 : kCount / 2)) % kCount])
                << f << ", " << c;
    bench.recorder().unlockWavData(image);
}

TEST(AudioRecorderBlockTest, LockFadesGainsAndBringsRangesInside)
{
    cRecorderBench bench(20000.0f, "msBufferLength,5");
    bench.wave = [](int64_t, int32_t) { return 0.5f; };
    bench.set("Rec_Recording", 1.0f);
    bench.batches(2);
    cAudioRecorderBlock& rec = bench.recorder();

    // 0.000125 s at 20 kHz: F = 2, the last four samples scaled by 3/4, 2/4, 1/4 and 0.
    uint32_t size = 0;
    const uint8_t* image = rec.lockWavData(size, 0, 10, 0.000125f, 1.0f, false);
    ASSERT_EQ(size, 44u + 60u);
    for (int s = 0; s < 16; ++s)
        EXPECT_EQ(RecorderTest::sample24(image, s), RecorderTest::expected24(0.5f)) << s;
    const float factors[] = {0.75f, 0.5f, 0.25f, 0.0f};
    for (int k = 0; k < 4; ++k)
        EXPECT_EQ(RecorderTest::sample24(image, 16 + k), RecorderTest::expected24(0.5f * factors[k])) << k;
    rec.unlockWavData(image);

    // Gain, NaN and ranges the window should not ask for, each on a fresh take.
    const struct
    {
        int32_t start;
        int32_t end;
        float gain;
        uint32_t size;
        int32_t first;
    } cases[] = {
        {0, 0, 2.0f, 44 + 600, 8388607},   // 0.5 × 2 clips to full scale
        {0, 500, 1.0f, 44 + 600, 4194304}, // end beyond the take: the take's end
        {-7, 3, 1.0f, 44 + 18, 4194304},   // start below 0: frame 0
        {60, 40, 1.0f, 44 + 0, 0},         // start after end: nothing
        {0, -5, 1.0f, 44 + 0, 0},          // negative end: nothing
        {0, 2, std::nanf(""), 44 + 12, 0}, // NaN becomes 0
    };
    for (const auto& c : cases)
    {
        cRecorderBench fresh(20000.0f, "msBufferLength,5");
        fresh.wave = [](int64_t, int32_t) { return 0.5f; };
        fresh.set("Rec_Recording", 1.0f);
        fresh.batches(2);
        uint32_t got = 0;
        const uint8_t* converted = fresh.recorder().lockWavData(got, c.start, c.end, 0.0f, c.gain, false);
        ASSERT_NE(converted, nullptr);
        EXPECT_EQ(got, c.size) << c.start << ".." << c.end;
        if (got > 44)
        {
            EXPECT_EQ(RecorderTest::sample24(converted, 0), c.first) << c.start << ".." << c.end;
        }
        fresh.recorder().unlockWavData(converted);
    }
}

TEST(AudioRecorderBlockTest, WavePointsAreSignedPeaksOfMidValues)
{
    // 1 ms at 8 kHz: a take of 8 frames; mids -0.3 | 0.5 | 0.2 (a tie, the later wins) | -0.7.
    const float mids[8] = {0.1f, -0.3f, 0.5f, 0.2f, -0.2f, 0.2f, 0.0f, -0.7f};
    cRecorderBench bench(8000.0f, "msBufferLength,1");
    std::vector<float> points;
    bench.recorder().getWavePoints(0, 0, false, 4, points);
    EXPECT_EQ(points, std::vector<float>{0.0f}) << "an empty take gives one 0";

    bench.wave = [&](int64_t n, int32_t c) { return n < 8 ? mids[n] + (c == 0 ? 0.25f : -0.25f) : 0.0f; };
    bench.set("Rec_Recording", 1.0f);
    bench.batch();
    ASSERT_EQ(bench.frames(), 8);
    points = {9.0f};
    bench.recorder().getWavePoints(0, 0, true, 4, points);
    ASSERT_EQ(points.size(), 5u) << "appended to what was there";
    const float expected[4] = {-0.3f, 0.5f, 0.2f, -0.7f};
    for (int i = 0; i < 4; ++i)
        EXPECT_NEAR(points[1 + i], expected[i], 1e-6f) << i;

    points.clear();
    bench.recorder().getWavePoints(0, 0, false, 0, points);
    bench.recorder().getWavePoints(0, 0, false, -3, points);
    EXPECT_TRUE(points.empty()) << "no points asked, none given";
    bench.recorder().getWavePoints(6, 100, false, 1, points);
    EXPECT_EQ(points.size(), 1u) << "the range is brought inside the take";
}

TEST(AudioRecorderBlockTest, BatchesAllocateNothing)
{
    cRecorderBench bench;
    bench.wave = loud;
    bench.set("Rec_AutoRecord", 1.0f);
    bench.set("Rec_AutoRecordMode", 2.0f);
    bench.batch(); // the first batch has run once before counting
    bench.noteOn(90);
    bench.set("Rec_GlobalPlayState", 1.0f);
    {
        cAllocationCountScope allocations;
        bench.batches(4); // an auto-start, the play-state start, recording
        if (cAllocationCountScope::available())
        {
            EXPECT_EQ(allocations.count(), 0);
        }
    }
    EXPECT_EQ(bench.frames(), 4 * 64);
    bench.set("Rec_GlobalPlayState", 0.0f);
    bench.wave = quiet;
    {
        cAllocationCountScope allocations;
        bench.batches(40); // the play-state stop, the gate
        if (cAllocationCountScope::available())
        {
            EXPECT_EQ(allocations.count(), 0);
        }
    }
    EXPECT_EQ(bench.get("Rec_Recording"), 0.0f);
}

TEST(AudioRecorderBlockTest, PrepareDropsTheTakeAndListenersGoWithTheBlock)
{
    cRecorderBench bench;
    bench.wave = loud;
    bench.set("Rec_Recording", 1.0f);
    bench.batches(3);
    EXPECT_EQ(bench.frames(), 192);
    bench.block->prepare(48000.0f);
    EXPECT_EQ(bench.frames(), 0);
    EXPECT_EQ(bench.recorder().getCapacityFrames(), 720000);
    bench.batch();
    EXPECT_EQ(bench.frames(), 64) << "a running take goes on from frame 0";

    // Destroyed: the entry is null and a change of "Recording" reaches nobody.
    bench.block.reset();
    EXPECT_EQ(bench.store->getUserPointer("Effect"), nullptr);
    bench.set("Rec_Recording", 0.0f);
    bench.deliver();
}

// A host that prepares again at the rate it had (a new buffer size, a restart of processing) leaves the user's
// take as it was: a running one goes on, and the save holds every frame recorded before and after.
TEST(AudioRecorderBlockTest, APrepareAtTheSameRateKeepsTheTake)
{
    cRecorderBench bench;
    bench.wave = loud;
    bench.set("Rec_Recording", 1.0f);
    bench.batches(3);
    ASSERT_EQ(bench.frames(), 192);
    bench.block->prepare(44100.0f);
    bench.block->prepare(44100.0f);
    EXPECT_EQ(bench.frames(), 192);
    bench.batches(2);
    EXPECT_EQ(bench.frames(), 320) << "the running take goes on";
    bench.set("Rec_Recording", 0.0f);
    bench.batch();
    bench.block->prepare(44100.0f);
    ASSERT_EQ(bench.frames(), 320);

    uint32_t size = 0;
    const uint8_t* image = bench.recorder().lockWavData(size, 0, 0, 0.0f, 1.0f, false);
    ASSERT_NE(image, nullptr);
    std::vector<float> expected;
    for (int64_t f = 0; f < 320; ++f)
        for (int32_t c = 0; c < 2; ++c)
            expected.push_back(loud(f, c));
    RecorderTest::checkWavImage(image, size, 44100, expected);
    bench.recorder().unlockWavData(image);
}

// A long buffer at a host's high rate asks for hundreds of megabytes (ten minutes at 192 kHz, about 1.6 GB).
// Where that memory is not to be had, the prepare goes on with the buffer held: the sound passes, and a take ends
// where that buffer ends, with the overflow shown, and saves what it holds; nothing is written past it. Here ten
// minutes held at 8 kHz (4800000 frames), then a prepare at 192 kHz under an address-space cap it cannot pass.
TEST(AudioRecorderBlockTest, APrepareWithoutMemoryForTheNewSizeKeepsTheHeldBuffer)
{
    // Sanitizer builds keep their own allocator (nothing is counted there), and their shadow memory defeats the cap.
    if (!cAllocationCountScope::available())
        GTEST_SKIP() << "an address-space cap does not work beside a sanitizer's shadow memory";
    constexpr int32_t kHeld = 4800000;
    cRecorderBench bench(8000.0f, "msBufferLength,600000");
    ASSERT_EQ(bench.recorder().getCapacityFrames(), kHeld);
    bench.wave = loud;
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
        if (bench.recorder().getCapacityFrames() != kHeld)
            return 10;
        if (bench.frames() != 0)
            return 11; // the take of another rate goes
        bench.set("Rec_Recording", 1.0f);
        for (int b = 0; b < kHeld / Block::kBatchSize + 50; ++b)
        {
            const int64_t first = b * int64_t{Block::kBatchSize};
            const Block::cAudioBatchBuffer& out = bench.batch();
            if (out.fGain != 1.0f || out.fChannels[0][0] != loud(first, 0) ||
                out.fChannels[1][63] != loud(first + 63, 1))
                return 12; // the sound passes as it came
        }
        if (bench.frames() != kHeld)
            return 13;
        if (bench.get("Rec_BufferOverflow") != 1.0f)
            return 14;
        uint32_t size = 0;
        const uint8_t* image = bench.recorder().lockWavData(size, 0, 0, 0.0f, 1.0f, false);
        if (image == nullptr)
            return 15;
        int code = 0;
        if (size != 44u + 6u * kHeld)
            code = 16;
        else if (field(image, 24, 4) != 192000u)
            code = 17;
        for (const int64_t f : {int64_t{0}, int64_t{kHeld / 2}, int64_t{kHeld - 1}})
            if (code == 0 && (sample24(image, 2 * f) != expected24(loud(f, 0)) ||
                              sample24(image, 2 * f + 1) != expected24(loud(f, 1))))
                code = 18;
        bench.recorder().unlockWavData(image);
        return code;
    });
    EXPECT_EQ(result, 0) << "1: the prepare threw for want of memory; 2: an allocation failed; 3: the child crashed; "
                            "10 and up: a check of the child failed";
}

TEST(AudioRecorderBlockTest, ALaterBlockOfTheSameNameKeepsItsEntry)
{
    cRecorderBench bench;
    Block::pBlock second = Block::createAudioRecorderBlock(bench.args("cAudioRecorder", "Other/Effect", "Two_"));
    EXPECT_EQ(bench.store->getUserPointer("Effect"),
              static_cast<void*>(static_cast<Model::iAudioScratchPad*>(static_cast<cAudioRecorderBlock*>(second.get()))));
    bench.block.reset();
    EXPECT_NE(bench.store->getUserPointer("Effect"), nullptr) << "the first block's end leaves the second's entry";
    second.reset();
    EXPECT_EQ(bench.store->getUserPointer("Effect"), nullptr);
}
