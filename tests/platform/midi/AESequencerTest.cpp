// The pattern sequencer against a model of our own: events, loop and stop at
// the pattern length, and the host transport while synced. Ticks per batch
// come from the closed form at 120 bpm and 48000 Hz (5.12 ticks a batch).

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <vector>

#include "../PlugWrap/NotePairChecker.h"
#include "platform/midi/AESequencer.h"

namespace
{

using Block::cSequencerEvent;

class cTestModel final : public Block::iModelTransfer
{
public:
    void GetTransport(Block::cSequencerTransport* out) override { *out = transport; }
    void GetSlot(int32_t slot, Block::cSequencerSlot* out) override
    {
        out->fTempo = 120.0f;
        out->fLength = length;
        out->fEventCount = slot == 0 ? static_cast<int32_t>(events.size()) : 0;
        out->fEvents = slot == 0 && !events.empty() ? events.data() : nullptr;
    }
    void SetTransport(const Block::cSequencerTransport* in) override
    {
        transport = *in;
        ++writes;
    }
    void PushMidiEvent(const PlugWrap::cMidiEvent* event) override { pushed.push_back({batch, *event}); }

    struct cPushed
    {
        int32_t batch;
        PlugWrap::cMidiEvent event;
    };
    Block::cSequencerTransport transport;
    std::vector<cSequencerEvent> events;
    int32_t length = 1920;
    std::vector<cPushed> pushed;
    int32_t batch = 0;
    int writes = 0;
};

/** Whole ticks of batch b at 120 bpm and 48000 Hz: floor(5.12 (b + 1)) - floor(5.12 b). */
int32_t ticksOfBatch(int32_t b)
{
    return static_cast<int32_t>(std::floor(5.12 * (b + 1)) - std::floor(5.12 * b));
}

/** Drives batches first … first+count-1 as the player does. */
void drive(Block::cAESequencer& sequencer, cTestModel& model, int32_t first, int32_t count)
{
    for (int32_t b = first; b < first + count; ++b)
    {
        model.batch = b;
        sequencer.InternalDriveSequencer(0, 64, sequencer.fPosition, ticksOfBatch(b));
    }
}

/** Drives count batches of 64 samples, batch b walking ticksOf(b) ticks. */
void driveTicks(Block::cAESequencer& sequencer, cTestModel& model, int32_t count,
                const std::function<int32_t(int32_t)>& ticksOf)
{
    for (int32_t b = 0; b < count; ++b)
    {
        model.batch = b;
        sequencer.InternalDriveSequencer(0, 64, sequencer.fPosition, ticksOf(b));
    }
}

/** The sample at which a pushed event sounds. */
int64_t sampleOf(const cTestModel::cPushed& p)
{
    return int64_t{p.batch} * 64 + p.event.fSampleOffset;
}

struct cSequencerFixture
{
    cSequencerFixture(std::vector<cSequencerEvent> events, int32_t length, bool looped, bool synced = false)
    {
        model.events = std::move(events);
        model.length = length;
        model.transport.fPlay = true;
        model.transport.fLooped = looped;
        model.transport.fSynced = synced;
        model.transport.fPositionValid = true;
        sequencer.SetModelTransfer(&model, 1, 0);
    }
    cTestModel model;
    Block::cAESequencer sequencer;
};

} // namespace

TEST(cAESequencerTest, EventReachedAtABatchEndComesAtOffsetZeroOfTheNextBatch)
{
    cSequencerFixture f({{5, 0x90, 60, 100, 0}}, 1920, true);
    drive(f.sequencer, f.model, 0, 1);
    EXPECT_TRUE(f.model.pushed.empty()) << "the position reaches 5 exactly at the end of batch 1";
    drive(f.sequencer, f.model, 1, 2);
    ASSERT_EQ(f.model.pushed.size(), 1u) << "never twice";
    EXPECT_EQ(f.model.pushed[0].batch, 1);
    EXPECT_EQ(f.model.pushed[0].event.fSampleOffset, 0);
    EXPECT_EQ(f.model.pushed[0].event.fData1, 60);
    EXPECT_EQ(f.model.transport.fPosition, 15);
    EXPECT_TRUE(f.model.transport.fPlay);
}

TEST(cAESequencerTest, LoopedQuarterNotePatternRepeatsItsNoteEveryQuarterNote)
{
    cSequencerFixture f({{0, 0x90, 36, 127, 0}}, 1920, true);
    // Ten quarter notes: 24000 samples each.
    const int32_t batches = 10 * 24000 / 64;
    drive(f.sequencer, f.model, 0, batches);
    ASSERT_EQ(f.model.pushed.size(), 10u);
    for (size_t n = 0; n < f.model.pushed.size(); ++n)
    {
        const auto& p = f.model.pushed[n];
        const int64_t sample = int64_t{p.batch} * 64 + p.event.fSampleOffset;
        // Within one tick (12.5 samples) of the closed form.
        EXPECT_NEAR(static_cast<double>(sample), 24000.0 * static_cast<double>(n), 12.5) << "note " << n;
        EXPECT_GE(p.event.fSampleOffset, 0);
        EXPECT_LT(p.event.fSampleOffset, 64);
    }
}

TEST(cAESequencerTest, NotLoopedPatternStopsAtItsLength)
{
    cSequencerFixture f({{0, 0x90, 36, 127, 0}, {1920, 0x90, 38, 100, 0}, {3839, 0x80, 38, 0, 0}}, 3840, false);
    drive(f.sequencer, f.model, 0, 800);
    ASSERT_EQ(f.model.pushed.size(), 3u);
    EXPECT_EQ(f.model.pushed[2].event.fStatus, 0x80);
    EXPECT_FALSE(f.model.transport.fPlay);
    EXPECT_EQ(f.model.transport.fPosition, 3840);
    // 3840 ticks take 750 batches; the stop comes in the batch that passes the length.
    const int writesAtStop = f.model.writes;
    drive(f.sequencer, f.model, 800, 10);
    EXPECT_EQ(f.model.writes, writesAtStop) << "stopped, it writes nothing more";
}

TEST(cAESequencerTest, SyncedHostStartRelocates)
{
    struct Case
    {
        bool looped;
        int32_t hostPosition;
        int32_t firstBeatOffset;
        int32_t expected;
    };
    const Case cases[] = {
        {true, 5000, 0, 5000 % 1920},
        {true, 5000, 2000, (5000 - 2000 % 1920) % 1920},
        {true, 10, 100, 1830}, // a negative difference wraps into the pattern
        {false, 5000, 0, 0},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::Message() << c.looped << " " << c.hostPosition << " " << c.firstBeatOffset);
        cSequencerFixture f({{0, 0x90, 36, 127, 0}}, 1920, c.looped, true);
        f.model.transport.fPlay = false;
        f.sequencer.ReadTransport();
        f.sequencer.UpdateHostTransport(true, c.hostPosition, c.firstBeatOffset, 130.0f);
        EXPECT_TRUE(f.model.transport.fPlay) << "the host's start starts the pattern";
        EXPECT_EQ(f.model.transport.fPosition, c.expected);
        EXPECT_EQ(f.sequencer.fPosition, c.expected);
        EXPECT_FLOAT_EQ(f.sequencer.fHostTempo, 130.0f);
        // The host stops: play follows, the position stays.
        f.sequencer.UpdateHostTransport(false, c.hostPosition + 100, c.firstBeatOffset, 130.0f);
        EXPECT_FALSE(f.model.transport.fPlay);
        EXPECT_FALSE(f.model.transport.fPositionValid);
    }
}

TEST(cAESequencerTest, UnchangedHostPositionWritesNothing)
{
    cSequencerFixture f({{0, 0x90, 36, 127, 0}}, 1920, true, true);
    f.sequencer.UpdateHostTransport(true, 3000, 0, 120.0f);
    const int writes = f.model.writes;
    f.sequencer.UpdateHostTransport(true, 3000, 0, 90.0f);
    f.sequencer.UpdateHostTransport(true, 3000, 0, 200.0f);
    EXPECT_EQ(f.model.writes, writes);
    EXPECT_FLOAT_EQ(f.sequencer.fHostTempo, 200.0f) << "the tempo is still taken";
    // A jump while playing relocates.
    f.sequencer.UpdateHostTransport(true, 4000, 0, 120.0f);
    EXPECT_EQ(f.model.writes, writes + 1);
    EXPECT_EQ(f.model.transport.fPosition, 4000 % 1920);

    // Not synced, a host jump changes nothing.
    cSequencerFixture free({{0, 0x90, 36, 127, 0}}, 1920, true, false);
    free.sequencer.UpdateHostTransport(true, 3000, 0, 120.0f);
    EXPECT_EQ(free.model.writes, 0);
}

TEST(cAESequencerTest, NoModelOrNoLengthDoesNothing)
{
    Block::cAESequencer alone;
    alone.InternalDriveSequencer(0, 64, 0, 5);
    alone.UpdateHostTransport(true, 100, 0, 120.0f);
    EXPECT_EQ(alone.fPosition, 0);

    cSequencerFixture f({{0, 0x90, 36, 127, 0}}, 0, true);
    drive(f.sequencer, f.model, 0, 10);
    EXPECT_TRUE(f.model.pushed.empty());
    EXPECT_EQ(f.model.writes, 0);
}

// A note that ends on the bar line of a looped one-bar pattern ends once in every pass, at the moment the
// pattern starts again and before its first note strikes: whether a batch ends exactly on the length (then
// possibly followed by batches that walk no tick) or spans the wrap. A note-on on the length plays in no pass.
TEST(cAESequencerTest, LoopedNoteEndingOnTheLengthEndsInEveryPass)
{
    struct Case
    {
        const char* name;
        std::function<int32_t(int32_t)> ticksOf;
        int32_t batches; // three and a half passes
    };
    const Case cases[] = {
        {"120 bpm, batches end on the length", ticksOfBatch, 3 * 375 + 187},
        {"7 ticks a batch, a batch spans each wrap", [](int32_t) { return 7; }, 3 * 1920 / 7 + 137},
        {"10 ticks, then a batch of none", [](int32_t b) { return b % 2 == 0 ? 10 : 0; }, 3 * 384 + 192},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        cSequencerFixture f({{0, 0x90, 36, 100, 0}, {1920, 0x80, 36, 0, 0}, {1920, 0x99, 42, 100, 0}}, 1920, true);
        driveTicks(f.sequencer, f.model, c.batches, c.ticksOf);

        NotePairs::cNotePairChecker checker({.strayNoteOffIsFault = true});
        std::vector<int64_t> ons, offs;
        for (const auto& p : f.model.pushed)
        {
            checker.feed(sampleOf(p), p.event);
            EXPECT_EQ(p.event.fData1, 36) << "the note-on on the length never plays";
            ((p.event.fStatus & 0xF0) == 0x90 ? ons : offs).push_back(sampleOf(p));
        }
        ASSERT_EQ(ons.size(), 4u);
        ASSERT_EQ(offs.size(), 3u) << "once a pass, never twice";
        for (size_t n = 0; n < offs.size(); ++n)
            EXPECT_EQ(offs[n], ons[n + 1]) << "pass " << n << " ends as the next begins";
        EXPECT_EQ(checker.sounding(), 1) << "the fourth pass's note sounds";
        EXPECT_EQ(checker.finish(), "channel 1 key 36 left sounding (1)\n");
    }
    // At 120 bpm the pattern is a quarter note: 24000 samples.
    cSequencerFixture f({{0, 0x90, 36, 100, 0}, {1920, 0x80, 36, 0, 0}}, 1920, true);
    drive(f.sequencer, f.model, 0, 3 * 375 + 187);
    std::vector<int64_t> offs;
    for (const auto& p : f.model.pushed)
        if (p.event.fStatus == 0x80)
            offs.push_back(sampleOf(p));
    ASSERT_EQ(offs.size(), 3u);
    for (size_t n = 0; n < offs.size(); ++n)
        EXPECT_NEAR(static_cast<double>(offs[n]), 24000.0 * static_cast<double>(n + 1), 12.5) << "pass " << n;
}

// Not looped, a note that ends on the length ends before the pattern stops, also when the batch that stops it
// ends exactly there.
TEST(cAESequencerTest, NotLoopedNoteEndingOnTheLengthEndsBeforeTheStop)
{
    struct Case
    {
        const char* name;
        std::function<int32_t(int32_t)> ticksOf;
    };
    const Case cases[] = {
        {"120 bpm, the batch ends on the length", ticksOfBatch},
        {"7 ticks a batch, the length inside one", [](int32_t) { return 7; }},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        cSequencerFixture f({{0, 0x90, 36, 100, 0}, {1920, 0x80, 36, 0, 0}}, 1920, false);
        driveTicks(f.sequencer, f.model, 400, c.ticksOf);
        EXPECT_FALSE(f.model.transport.fPlay);
        ASSERT_EQ(f.model.pushed.size(), 2u);
        EXPECT_EQ(f.model.pushed[1].event.fStatus, 0x80);
        EXPECT_GE(f.model.pushed[1].event.fSampleOffset, 0);
        EXPECT_LT(f.model.pushed[1].event.fSampleOffset, 64) << "inside its batch";
        // 1920 ticks at 64 samples per 5.12 or 7 ticks.
        const double expected = c.ticksOf(0) == 7 ? 1920.0 * 64.0 / 7.0 : 24000.0;
        EXPECT_NEAR(static_cast<double>(sampleOf(f.model.pushed[1])), expected, 64.0 / 5.0);
        NotePairs::cNotePairChecker checker({.strayNoteOffIsFault = true});
        for (const auto& p : f.model.pushed)
            checker.feed(sampleOf(p), p.event);
        EXPECT_EQ(checker.finish(), "");
        const size_t pushed = f.model.pushed.size();
        driveTicks(f.sequencer, f.model, 10, c.ticksOf);
        EXPECT_EQ(f.model.pushed.size(), pushed) << "stopped, nothing more";
    }
}

// A looped pattern whose length was set shorter than its notes (a script, a preset or the user shortens it apart
// from the events) ends at every wrap the notes its pass struck, once each; what lies wholly past the length never
// sounds, and an ending with nothing left to end is not sent.
TEST(cAESequencerTest, LoopedNoteEndingPastTheLengthEndsAtEveryWrap)
{
    struct Case
    {
        const char* name;
        std::vector<cSequencerEvent> events;
    };
    const Case cases[] = {
        {"a half note in a quarter-note loop", {{0, 0x90, 36, 100, 0}, {3840, 0x80, 36, 0, 0}}},
        {"a note wholly past the length, an ending twice, a velocity-0 ending",
         {{0, 0x90, 36, 100, 0},
          {480, 0x99, 42, 90, 0},
          {2000, 0x90, 38, 100, 0},
          {2500, 0x80, 38, 0, 0},
          {3000, 0x80, 36, 0, 0},
          {3840, 0x80, 36, 0, 0},
          {3900, 0x99, 42, 0, 0}}},
    };
    const std::function<int32_t(int32_t)> ticksOf[] = {ticksOfBatch, [](int32_t) { return 7; }};
    for (const Case& c : cases)
    {
        for (const auto& ticks : ticksOf)
        {
            SCOPED_TRACE(testing::Message() << c.name << ", " << (ticks(0) == 7 ? "7 ticks a batch" : "120 bpm"));
            cSequencerFixture f(c.events, 1920, true);
            // Three and a half passes.
            const int32_t batches = ticks(0) == 7 ? 3 * 1920 / 7 + 137 : 3 * 375 + 187;
            driveTicks(f.sequencer, f.model, batches, ticks);

            NotePairs::cNotePairChecker checker({.strayNoteOffIsFault = true});
            std::vector<int64_t> ons, offs;
            for (const auto& p : f.model.pushed)
            {
                checker.feed(sampleOf(p), p.event);
                EXPECT_NE(p.event.fData1, 38) << "a note wholly past the length never sounds";
                if (p.event.fData1 == 36)
                    (p.event.fStatus == 0x90 ? ons : offs).push_back(sampleOf(p));
            }
            ASSERT_EQ(ons.size(), 4u);
            ASSERT_EQ(offs.size(), 3u) << "once a pass";
            for (size_t n = 0; n < offs.size(); ++n)
                EXPECT_EQ(offs[n], ons[n + 1]) << "pass " << n << " ends as the next begins";
            std::string left = "channel 1 key 36 left sounding (1)\n";
            if (c.events.size() > 2)
                left += "channel 10 key 42 left sounding (1)\n";
            EXPECT_EQ(checker.finish(), left) << "only the fourth pass's notes sound";
            EXPECT_TRUE(f.model.transport.fPlay);
            EXPECT_GE(f.model.transport.fPosition, 0);
            EXPECT_LT(f.model.transport.fPosition, 1920) << "the position stays inside the loop";
        }
    }
}
