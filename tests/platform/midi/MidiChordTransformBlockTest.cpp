// The chord transform block: chords from the second input (gathering window,
// bass rule, release time), the arpeggio orders, single-note repeat, chord
// voicing with its pedal handling, and the guards against stray note-offs
// and octave counts below one.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "../PlugWrap/NotePairChecker.h"
#include "MidiTestSupport.h"
#include "platform/midi/MidiBlocks.h"
#include "platform/midi/MidiChordTransformBlock.h"
#include "platform/blocks/BlockSystemFactory.h"

namespace
{

using BlockTest::midi;
using namespace MidiTest;

using Events = std::vector<PlugWrap::cMidiEvent>;

// Runs the block between two scheduled MIDI sources, one for the played notes and one for the
// chord keys. A test sets parameters in the shared store, sends batches at chosen times and
// compares the events that leave, or reads the chord that the block reports back through the
// store.
class MidiChordTransformBlockTest : public testing::Test
{
protected:
    // Blocks are prepared before they are connected, and the collector comes last because it takes
    // the finished chain. The names given to makeArgs prefix the store entries, so parameters of
    // the block under test are found under "Chord_".
    MidiChordTransformBlockTest()
    {
        block = std::make_shared<Block::cMidiChordTransformBlock>(makeArgs(store, "Chord"));
        BlockTest::prepareWithPorts(block, 48000.0f);
        mainSource = std::make_shared<BlockTest::cMidiScheduleSource>(makeArgs(store, "Main"));
        chordSource = std::make_shared<BlockTest::cMidiScheduleSource>(makeArgs(store, "Keys"));
        BlockTest::prepareWithPorts(mainSource, 48000.0f);
        BlockTest::prepareWithPorts(chordSource, 48000.0f);
        BlockTest::connect(mainSource, "outMidi", block, "inMidi");
        BlockTest::connect(chordSource, "outMidi", block, "inMidiChord");
        collector = std::make_unique<BlockTest::cMidiCollector>(block, mainSource.get());
    }
    /** Sends main and chord events in the next batch at GlobalTime seconds and returns what leaves. */
    Events send(float seconds, const Events& main, const Events& chord = {})
    {
        set(store, "GlobalTime", seconds);
        // Both lists go to the stamp that the collector runs next, so they meet in the same batch.
        // GlobalTime is set before the run because the block measures its gathering and release
        // times with it; it stays wherever the last send put it.
        mainSource->at(collector->nextStamp, main);
        chordSource->at(collector->nextStamp, chord);
        // The collector is given only the main source, so the chord source has to be announced for
        // the stamp separately.
        chordSource->announce(collector->nextStamp);
        Events out;
        for (const auto& r : collector->run(1))
            out.push_back(r.event);
        return out;
    }
    /** Sets a parameter of the block (delivered at its next batch). */
    void param(const std::string& name, float value) { set(store, "Chord_" + name, value); }
    /** Holds chord keys at 1.0 s and lets them be evaluated at 1.1 s. */
    void holdChord(const std::vector<uint8_t>& keys)
    {
        // The keys arrive together at sample 0. The empty batch 100 ms later lies well past the 40
        // ms gathering time, so the chord is complete when this returns, and GlobalTime is left at
        // 1.1 s.
        Events ons;
        for (const uint8_t key : keys)
            ons.push_back(midi(0, 0x90, key, 100));
        send(1.0f, {}, ons);
        send(1.1f, {});
    }
    // A note-on with velocity 0 is a release in MIDI, so it is not counted as a struck key.
    static std::vector<int> noteOnKeys(const Events& events)
    {
        std::vector<int> keys;
        for (const auto& e : events)
            if ((e.fStatus & 0xF0) == 0x90 && e.fData2 > 0)
                keys.push_back(e.fData1);
        return keys;
    }
    static void expectEvents(const Events& got, const Events& expected, const char* note = "")
    {
        // The events are compared in the order they were emitted, which need not be the order of
        // their sample offsets: re-voicing, for example, emits an event at offset 0 after one at
        // 5.
        SCOPED_TRACE(note);
        // A length mismatch leaves this helper before the loop could index past the shorter list.
        // It ends only the helper, so the calling test goes on.
        ASSERT_EQ(got.size(), expected.size());
        for (size_t i = 0; i < got.size(); ++i)
        {
            SCOPED_TRACE(i);
            EXPECT_EQ(got[i].fSampleOffset, expected[i].fSampleOffset);
            EXPECT_EQ(got[i].fStatus, expected[i].fStatus);
            EXPECT_EQ(got[i].fData1, expected[i].fData1);
            EXPECT_EQ(got[i].fData2, expected[i].fData2);
            EXPECT_EQ(got[i].fReserved, 0);
        }
    }
    // The value packs the chord: bit n is set for pitch class n, and the root's pitch class plus
    // one is added times 65536. C major gives 1 + 16 + 128 + 65536. Such sums stay far below 2^24,
    // so a float holds them exactly and EXPECT_EQ is fine.
    float chordFeedback() const { return get(store, "Chord_ChordAndBassFeedback"); }
    // The root's pitch class plus one, so that 0 is free to mean that no chord is active: C gives
    // 1, D gives 3.
    float bassFeedback() const { return get(store, "Chord_BassFeedback"); }

    // Declared first, so it exists before the constructor body builds blocks on it and is
    // destroyed after them.
    Model::pStore store = makeHostStore(1000);
    std::shared_ptr<Block::cMidiChordTransformBlock> block;
    std::shared_ptr<BlockTest::cMidiScheduleSource> mainSource;
    std::shared_ptr<BlockTest::cMidiScheduleSource> chordSource;
    // Built on a raw pointer to the main source; being declared last, it is destroyed before that
    // source.
    std::unique_ptr<BlockTest::cMidiCollector> collector;
};

} // namespace

TEST_F(MidiChordTransformBlockTest, ObjectsAndFactoryRegistration)
{
    // Parameters are numbered 1 to 16, one set per MIDI channel. Mode 8 is the pass-through
    // default, which is why tests that set no mode see their input unchanged.
    EXPECT_EQ(get(store, "Chord_Mode_1"), 8.0f);
    EXPECT_EQ(get(store, "Chord_Mode_16"), 8.0f);
    EXPECT_EQ(get(store, "Chord_NumOctaves_16"), 1.0f);
    EXPECT_EQ(get(store, "Chord_SingleNoteRepeat_16"), 1.0f);
    EXPECT_EQ(get(store, "Chord_ChordReleaseTime"), 0.0f);
    // A negative index from find means that the store has no such entry.
    EXPECT_LT(store->find("Chord_Mode_17"), 0);
    EXPECT_GE(store->find("GlobalTime"), 0);
    EXPECT_EQ(block->getPortManager()->findPort("inMidiChord"), 1);

    Block::cBlockFactory factory;
    factory.registerTypes(Block::midiBlockTypes());
    Block::cCreateArguments args = makeArgs(store, "Made");
    args.fTypeName = "cMidiChordTransform";
    // The pointer returned by createBlock is a temporary that lives until the end of this
    // statement, so the cast must be checked here and not kept for later.
    EXPECT_NE(dynamic_cast<Block::cMidiChordTransformBlock*>(factory.createBlock(args).get()), nullptr);
}

TEST_F(MidiChordTransformBlockTest, PassThroughByDefaultAndTheChordInputMakesNoOutput)
{
    const Events main = {midi(1, 0x90, 60, 100), midi(2, 0xB3, 7, 90), midi(5, 0x80, 60, 0), midi(9, 0xE0, 0, 64)};
    expectEvents(send(1.0f, main, {midi(0, 0x90, 48, 100), midi(3, 0x90, 52, 100)}), main);
    expectEvents(send(1.1f, {}, {midi(0, 0x80, 48, 0)}), {});
}

TEST_F(MidiChordTransformBlockTest, ChordEvaluationSetAndRoot)
{
    struct Case
    {
        // The keys are pressed together. For {48, 64} the same 16 semitone gap leaves 48 in the
        // set, because the bass rule does not apply to two keys: bits 0 and 4 are both reported.
        std::vector<uint8_t> keys;
        float chord;
        float bass;
    };
    // 48 lies 16 semitones under the rest of three keys: the bass, not a chord tone.
    for (const Case& c : {Case{{48, 64, 67}, 16 + 128 + 65536, 1}, Case{{60, 64, 67}, 1 + 16 + 128 + 65536, 1},
                          Case{{50, 53, 57}, 4 + 32 + 512 + 3 * 65536, 3}, Case{{48, 64}, 1 + 16 + 65536, 1}})
    {
        SCOPED_TRACE(c.chord);
        // Moves the schedule well past the previous case, while GlobalTime goes back to 1.0 s in
        // holdChord.
        collector->nextStamp += 64 * 1000;
        Events offs;
        for (const uint8_t key : c.keys)
            offs.push_back(midi(0, 0x80, key, 0));
        holdChord(c.keys);
        EXPECT_EQ(chordFeedback(), c.chord);
        EXPECT_EQ(bassFeedback(), c.bass);
        // The keys must be released here, or they would still be held and would join the next
        // case's chord.
        send(2.0f, {}, offs);
        send(2.1f, {});
        EXPECT_EQ(bassFeedback(), 0.0f) << "release time 0: the chord ends after its release";
    }
}

TEST_F(MidiChordTransformBlockTest, KeysWithinTheGatheringTimeAreOneChord)
{
    // Each new key restarts the 40 ms window. Counted from 1.00 s it would have closed at 1.04 s;
    // counted from the second key it closes at 1.06 s, between the two checks at 1.055 s and 1.065
    // s.
    send(1.00f, {}, {midi(0, 0x90, 60, 100)});
    send(1.02f, {}, {midi(0, 0x90, 64, 100)});
    send(1.055f, {});
    EXPECT_EQ(bassFeedback(), 0.0f) << "35 ms after the last key: still gathering";
    send(1.065f, {});
    EXPECT_EQ(chordFeedback(), 1 + 16 + 65536) << "both keys, evaluated together";
}

TEST_F(MidiChordTransformBlockTest, KeysReleasedWithinTheGatheringTimeTakeNothingOverAndTheOldChordEndsLater)
{
    // With the default release time of 0 the old chord would already end at the first release, and
    // there would be nothing left to keep.
    param("ChordReleaseTime", 0.5f);
    holdChord({60, 64, 67});
    ASSERT_EQ(chordFeedback(), 1 + 16 + 128 + 65536);
    send(2.0f, {}, {midi(0, 0x80, 60, 0), midi(1, 0x80, 64, 0), midi(2, 0x80, 67, 0)});
    send(2.01f, {}, {midi(0, 0x90, 62, 100), midi(1, 0x90, 65, 100)});
    // The quick keys are up 10 ms after they went down, before their gathering time is over, so no
    // chord is formed from them. Their release still restarts the release time: the old chord now
    // ends at 2.02 + 0.5 = 2.52 s, not at 2.5 s.
    send(2.02f, {}, {midi(0, 0x80, 62, 0), midi(1, 0x80, 65, 0)});
    send(2.03f, {});
    EXPECT_EQ(chordFeedback(), 1 + 16 + 128 + 65536) << "the quick keys are not taken over";
    send(2.5f, {});
    EXPECT_EQ(bassFeedback(), 1.0f) << "0.48 s after the last release";
    send(2.53f, {});
    EXPECT_EQ(bassFeedback(), 0.0f);
    EXPECT_EQ(chordFeedback(), 0.0f);
}

TEST_F(MidiChordTransformBlockTest, ArpeggioOrders)
{
    struct Case
    {
        const char* name;
        float mode;
        float octaves;
        // The press order matters to mode 4 alone in this table: 67 before 60 plays 67, 60, 67.
        std::vector<uint8_t> chord; // in press order
        std::vector<uint8_t> keys;  // incoming note-ons
        std::vector<int> expected;
    };
    // Up and down does not repeat its turning note: three keys give a cycle of four steps, and one
    // key must not give a cycle of zero. By key, the incoming key picks the tone: 7 mod 3 = 1
    // selects 64, and octave (7 div 3) mod 3 = 2 adds 24, giving 88; key 3 selects 60 one octave
    // up, 72. The random row relies on the generator's fixed sequence, so reordering draws in the
    // block changes its expected notes.
    const Case cases[] = {
        {"up, two octaves", 0, 2, {60, 64}, {30, 31, 32, 33, 34}, {60, 64, 72, 76, 60}},
        {"up and down, n = 1, O = 1", 1, 1, {60}, {30, 31, 32}, {60, 60, 60}},
        {"up and down, three keys", 1, 1, {60, 64, 67}, {30, 31, 32, 33, 34}, {60, 64, 67, 64, 60}},
        {"down, two octaves", 2, 2, {60, 64}, {30, 31, 32, 33, 34}, {76, 72, 64, 60, 76}},
        {"random: indexes 3, 2, 0, 0", 3, 1, {60, 62, 64, 65}, {30, 31, 32, 33}, {65, 64, 60, 60}},
        {"as played", 4, 1, {67, 60}, {30, 31, 32}, {67, 60, 67}},
        {"by key: 7 is index 1, octave (7 div 3) mod 3", 5, 3, {60, 64, 67}, {7, 7, 3}, {88, 88, 72}},
        {"octaves 0 act as one", 0, 0, {60, 64}, {30, 31, 32}, {60, 64, 60}},
        {"octaves below zero act as one", 2, -3, {60, 64}, {30, 31, 32}, {64, 60, 64}},
        {"an unknown mode keeps its step", 9.5f, 1, {60, 64}, {30, 31}, {60, 60}},
    };
    // Each case gets its own channel, so its arpeggio starts at the first step instead of where
    // the previous case stopped.
    int32_t channel = 0;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        collector->nextStamp += 64 * 1000;
        // Parameter names count channels from 1, the status byte from 0.
        const std::string n = std::to_string(channel + 1);
        param("Mode_" + n, c.mode);
        param("NumOctaves_" + n, c.octaves);
        Events ons, offs;
        for (const uint8_t key : c.chord)
        {
            ons.push_back(midi(0, 0x90, key, 100));
            offs.push_back(midi(0, 0x80, key, 0));
        }
        // GlobalTime stays at 1.0 s throughout, so the gathering time never passes: the arpeggio
        // works from the held keys directly and does not wait for the chord evaluation.
        send(1.0f, {}, ons);
        std::vector<int> played;
        for (const uint8_t key : c.keys)
        {
            const auto out = send(1.0f, {midi(4, static_cast<uint8_t>(0x90 | channel), key, 77)});
            // Only note-ons are checked for channel, velocity and offset. Striking key 7 twice
            // also puts out a note-off for its first note, which is skipped here.
            for (const auto& e : out)
                if ((e.fStatus & 0xF0) == 0x90)
                {
                    EXPECT_EQ(e.fStatus, 0x90 | channel);
                    EXPECT_EQ(e.fData2, 77);
                    EXPECT_EQ(e.fSampleOffset, 4);
                }
            const auto keys = noteOnKeys(out);
            played.insert(played.end(), keys.begin(), keys.end());
        }
        EXPECT_EQ(played, c.expected);
        // Releasing the chord and returning the channel to pass mode keeps this case's keys and
        // arpeggio out of the next one.
        send(1.0f, {}, offs);
        param("Mode_" + n, 8.0f);
        ++channel;
    }
}

TEST_F(MidiChordTransformBlockTest, ArpeggioLimitsTheOutputAndEndsTheKeysNote)
{
    param("Mode_1", 0.0f);
    param("NumOctaves_1", 30.0f);
    send(1.0f, {}, {midi(0, 0x90, 60, 100), midi(0, 0x90, 64, 100)});
    // Twenty strikes over two chord keys advance the arpeggio by ten octaves, so the next step is
    // 60 + 120 = 180, beyond the MIDI range, and comes out as 127.
    for (int i = 0; i < 20; ++i)
        send(1.0f, {midi(0, 0x90, 40, 50), midi(1, 0x80, 40, 0)});
    expectEvents(send(1.0f, {midi(2, 0x90, 40, 50)}), {midi(2, 0x90, 127, 50)}, "60 + 12 * 10, limited");
    // The same key again first ends the note it sounds; its note-off ends the new one; a controller is dropped.
    expectEvents(send(1.0f, {midi(3, 0x90, 40, 50), midi(9, 0x80, 40, 0), midi(10, 0xB0, 7, 1)}),
                 {midi(3, 0x80, 127, 64), midi(3, 0x90, 127, 50), midi(9, 0x80, 127, 64)});
}

TEST_F(MidiChordTransformBlockTest, SingleNoteRepeatOffPassesTheChordKeyOncePerArpeggioChannel)
{
    // Two arpeggio channels have the repeat switched off, so a single chord key leaves twice. Both
    // copies keep the status, offset and velocity of the chord event: 0x90, also for channel 3.
    for (const char* n : {"1", "3"})
    {
        param(std::string("Mode_") + n, 0.0f);
        param(std::string("SingleNoteRepeat_") + n, 0.0f);
    }
    param("Mode_2", 2.0f); // repeats single notes: gets no copy
    expectEvents(send(1.0f, {}, {midi(6, 0x90, 60, 90)}), {midi(6, 0x90, 60, 90), midi(6, 0x90, 60, 90)});
    EXPECT_TRUE(send(1.0f, {midi(1, 0x90, 30, 100)}).empty()) << "one chord key: main note-ons are dropped";
    EXPECT_TRUE(send(1.0f, {}, {midi(2, 0x90, 64, 90)}).empty()) << "two keys: nothing passes";
    // With two keys held the arpeggio plays again and starts at the lowest one, 60. That note is
    // still sounding from the passed copy, so a note-off goes out before the new strike, which
    // takes the velocity of the main note.
    expectEvents(send(1.0f, {midi(3, 0x90, 30, 100)}), {midi(3, 0x80, 60, 64), midi(3, 0x90, 60, 100)});
}

TEST_F(MidiChordTransformBlockTest, VoicingMovesNotesToTheNearestFreeChordTone)
{
    param("Mode_1", 6.0f);
    holdChord({50, 53, 57}); // D minor, root D
    // The chord tones around 60 are 57 and 62, at distances 3 and 2, so 62 wins. For 63 the
    // nearest, 62, is then taken, and 65 is next. The voices stay held from line to line, so the
    // order of these sends decides the results.
    expectEvents(send(1.2f, {midi(1, 0x90, 60, 100)}), {midi(1, 0x90, 62, 100)});
    expectEvents(send(1.2f, {midi(1, 0x90, 63, 90)}), {midi(1, 0x90, 65, 90)});
    expectEvents(send(1.2f, {midi(2, 0x90, 61, 80)}), {midi(2, 0x90, 57, 80)}, "62 is taken: 57 (lower first)");
    expectEvents(send(1.2f, {midi(2, 0x90, 40, 80)}), {midi(2, 0x90, 38, 80)}, "below 50 only the root fits");
    expectEvents(send(1.2f, {midi(2, 0x90, 42, 80)}), {midi(2, 0x90, 50, 80)}, "38 taken: the next D");
    expectEvents(send(1.2f, {midi(2, 0x90, 42, 80)}), {}, "a held key is not struck again");
    // A release is looked up by the key that was played, not by the note that sounds: key 61 ends
    // 57, and key 60 ends 62. The note-on with velocity 0 counts as a release, and both go out as
    // note-offs with velocity 64.
    expectEvents(send(1.2f, {midi(3, 0x80, 61, 0), midi(4, 0x90, 60, 0), midi(5, 0xE0, 0, 64)}),
                 {midi(3, 0x80, 57, 64), midi(4, 0x80, 62, 64)}, "releases end the voices; pitch bend is dropped");
}

TEST_F(MidiChordTransformBlockTest, VoicingVelocityFollowsTheChordInputsModulation)
{
    param("Mode_1", 6.0f);
    holdChord({50, 53, 57});
    // Controller 1 on the chord input scales the velocity by value / 127 x 2. Before one arrives
    // the factor is 1, as the other voicing tests show by getting their velocities back unchanged.
    send(1.2f, {}, {midi(0, 0xB0, 1, 127)});
    expectEvents(send(1.2f, {midi(1, 0x90, 60, 100)}), {midi(1, 0x90, 62, 127)}, "100 x 1 x 2, limited");
    send(1.2f, {}, {midi(0, 0xB0, 1, 0)});
    expectEvents(send(1.2f, {midi(1, 0x90, 65, 100)}), {midi(1, 0x90, 65, 1)}, "at least 1");
}

TEST_F(MidiChordTransformBlockTest, ChordChangeLiftsThePedalAndTheNextNoteRevoices)
{
    param("Mode_1", 6.0f);
    holdChord({60, 64, 67});
    // Right after a chord change the pedal is only noted; the first note presses it, at the note's time.
    expectEvents(send(1.2f, {midi(0, 0xB0, 64, 127), midi(1, 0x90, 60, 100)}),
                 {midi(1, 0xB0, 64, 127), midi(1, 0x90, 60, 100)});
    // New chord D minor; evaluated 10.5 samples past the gathering time.
    send(0.25f, {}, {midi(0, 0x80, 60, 0), midi(0, 0x80, 64, 0), midi(0, 0x80, 67, 0), midi(7, 0x90, 62, 90),
                     midi(7, 0x90, 65, 90), midi(7, 0x90, 69, 90)});
    // The lift is placed at the 10.5 samples since the gathering time ended, cut to 10. The keys'
    // own offset of 7 plays no part, since the time is taken per batch.
    expectEvents(send(0.25f + 0.04f + 10.5f / 48000.0f, {}), {midi(10, 0xB0, 64, 0)});
    EXPECT_EQ(chordFeedback(), 4 + 32 + 512 + 3 * 65536);
    // Re-voicing: pedal down again, the old voice ends and its key moves, at the chord batch time (0 here).
    expectEvents(send(0.3f, {midi(5, 0x90, 64, 80)}),
                 {midi(5, 0xB0, 64, 127), midi(0, 0x80, 60, 64), midi(0, 0x90, 62, 100), midi(5, 0x90, 65, 80)});
    // After re-voicing the pedal is down again at the receiver, so the player's pedal-up is passed
    // on.
    expectEvents(send(0.3f, {midi(6, 0xB0, 64, 0)}), {midi(6, 0xB0, 64, 0)});
}

TEST_F(MidiChordTransformBlockTest, ModeSixAndAHalfVoicesWithoutPedalRelease)
{
    // The half step selects the variant that voices like mode 6 but leaves the pedal alone at a
    // chord change.
    param("Mode_1", 6.5f);
    holdChord({60, 64, 67});
    send(1.2f, {midi(0, 0xB0, 64, 127), midi(1, 0x90, 60, 100)});
    send(0.25f, {}, {midi(0, 0x80, 60, 0), midi(0, 0x80, 64, 0), midi(0, 0x80, 67, 0), midi(7, 0x90, 62, 90),
                     midi(7, 0x90, 65, 90), midi(7, 0x90, 69, 90)});
    expectEvents(send(0.3f, {}), {}, "no pedal release at the chord change");
    // The pedal was not lifted, so re-voicing has none to press again: only the old voice moves
    // from 60 to 62, with its own velocity of 100, and the new key takes 65.
    expectEvents(send(0.3f, {midi(5, 0x90, 64, 80)}),
                 {midi(0, 0x80, 60, 64), midi(0, 0x90, 62, 100), midi(5, 0x90, 65, 80)});
}

TEST_F(MidiChordTransformBlockTest, StrayChordNoteOffLeavesTheCountsUnchanged)
{
    // Both forms of release arrive for a key that is not held, a real note-off and a note-on with
    // velocity 0. Neither may lower a count, or the later releases would not bring the held keys
    // to exactly zero and the chord would not end.
    send(1.0f, {}, {midi(0, 0x80, 60, 0), midi(0, 0x90, 60, 0)});
    holdChord({64, 67});
    EXPECT_EQ(chordFeedback(), 16 + 128 + 5 * 65536) << "60 does not look held";
    send(2.0f, {}, {midi(0, 0x80, 64, 0), midi(0, 0x80, 67, 0)});
    send(2.1f, {});
    EXPECT_EQ(bassFeedback(), 0.0f) << "all keys up: the chord ends";
}

TEST_F(MidiChordTransformBlockTest, BlockModeDropsEverythingOfItsChannel)
{
    // Only channel 2 is set to mode 7. Its note and its pedal are swallowed, while the event on
    // channel 1 goes through with its offset unchanged.
    param("Mode_2", 7.0f);
    expectEvents(send(1.0f, {midi(0, 0x91, 60, 100), midi(1, 0xB1, 64, 127), midi(2, 0x90, 61, 100)}),
                 {midi(2, 0x90, 61, 100)});
}

// A pedal that went out stays liftable whatever the channel's mode becomes: a mode that passes no pedal lifts it at
// the change, and voicing lifts one that went out passed. The receiver never keeps a pedal down for ever.
TEST_F(MidiChordTransformBlockTest, PedalDownWhenTheModeChangesIsLiftedAfterAll)
{
    const struct
    {
        const char* name;
        float from;
        float to;
    } cases[] = {{"pass to block", 8.0f, 7.0f},     {"pass to arpeggio", 8.0f, 0.0f},
                 {"pass to voicing", 8.0f, 6.0f},   {"voicing to block", 6.0f, 7.0f},
                 {"voicing to arpeggio", 6.0f, 3.0f}};
    int32_t channel = 0;
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // A channel of its own for each case.
        const std::string mode = "Mode_" + std::to_string(channel + 1);
        const auto cc = static_cast<uint8_t>(0xB0 | channel);
        const auto on = static_cast<uint8_t>(0x90 | channel);
        const auto off = static_cast<uint8_t>(0x80 | channel);
        ++channel;
        param(mode, c.from);
        // Collects what the receiver hears and reports unpaired notes at the end. Time order is
        // not demanded, because re-voicing may emit earlier offsets after later ones.
        NotePairs::cNotePairChecker heard({.timesInOrder = false});
        int pedal = 0;
        // Keeps the last pedal value sent on this case's channel, which is the state a receiver
        // would be in.
        auto listen = [&](const Events& out) {
            heard.feedAll(out);
            for (const auto& e : out)
                if (e.fStatus == cc && e.fData1 == 64)
                    pedal = e.fData2;
        };
        // The note is needed for the cases that start in voicing: there the pedal is only noted
        // until a first note sends it out.
        listen(send(1.0f, {midi(0, cc, 64, 127), midi(1, on, 60, 100), midi(2, off, 60, 0)}));
        ASSERT_EQ(pedal, 127);
        param(mode, c.to);
        // The empty batch lets the block see the new mode with no event to trigger it. Modes that
        // pass no pedal lift it here; under voicing, the player's own pedal-up in the next batch
        // does.
        listen(send(1.0f, {}));
        listen(send(1.0f, {midi(3, cc, 64, 0)}));
        EXPECT_EQ(pedal, 0) << "the receiver's pedal is up";
        // A later chord change re-voicing another channel presses no pedal on this one.
        param("Mode_16", 6.0f);
        // Channel 16 is used by none of the cases, so its voicing note can only affect this
        // channel's pedal through state that the block has kept.
        holdChord({60, 64, 67});
        listen(send(1.2f, {midi(4, 0x9F, 60, 100), midi(5, 0x8F, 60, 0)}));
        EXPECT_EQ(pedal, 0);
        EXPECT_EQ(heard.finish(), "");
        send(2.0f, {}, {midi(0, 0x80, 60, 0), midi(0, 0x80, 64, 0), midi(0, 0x80, 67, 0)});
        send(2.1f, {});
        // Takes channel 16 out of voicing again, so that the next case starts without it.
        param("Mode_16", 8.0f);
    }
}

// A key struck twice without a note-off between sounds twice downstream: each strike is owed its note-off, also
// when the channel's mode changes before the releases come. In pass mode both note-offs pass as before.
TEST_F(MidiChordTransformBlockTest, AKeyStruckTwiceInPassModeEndsBothStrikesWhateverTheModeBecomes)
{
    const struct
    {
        const char* name;
        float to;
    } cases[] = {{"stays pass", 8.0f}, {"to block", 7.0f}, {"to arpeggio", 0.0f}, {"to voicing", 6.0f}};
    int32_t channel = 0;
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const std::string mode = "Mode_" + std::to_string(channel + 1);
        const auto on = static_cast<uint8_t>(0x90 | channel);
        const auto off = static_cast<uint8_t>(0x80 | channel);
        ++channel;
        // Here a note-off without a sounding note is a fault too, so the checker catches a strike
        // that is ended twice as well as one that is not ended.
        NotePairs::cNotePairChecker heard({.strayNoteOffIsFault = true, .timesInOrder = false});
        Events out = send(1.0f, {midi(1, on, 60, 100), midi(5, on, 60, 90)});
        heard.feedAll(out);
        expectEvents(out, {midi(1, on, 60, 100), midi(5, on, 60, 90)});
        param(mode, c.to);
        // The release keeps its velocity of 0 under every new mode, so it is the passed note-off
        // itself. The block has to count strikes per key: a plain held flag would be cleared here
        // and the second release would be lost.
        out = send(1.0f, {midi(2, off, 60, 0)});
        heard.feedAll(out);
        expectEvents(out, {midi(2, off, 60, 0)}, "the first release ends one strike");
        out = send(1.0f, {midi(3, off, 60, 0)});
        heard.feedAll(out);
        expectEvents(out, {midi(3, off, 60, 0)}, "the second ends the other");
        EXPECT_EQ(heard.finish(), "");
    }
}

// A key held on an arpeggio channel, struck again once the channel voices chords: the arpeggio's note ends before
// the voice starts, and the key's release ends the voice.
TEST_F(MidiChordTransformBlockTest, AnArpeggioNoteEndsWhenItsKeyIsStruckAgainUnderVoicing)
{
    // Key 40 sounds as 60 through the arpeggio, so the block must remember the sounding note with
    // the key. After the mode change a note-off for 40 would leave 60 hanging.
    param("Mode_1", 0.0f);
    holdChord({60, 64, 67});
    NotePairs::cNotePairChecker heard({.strayNoteOffIsFault = true, .timesInOrder = false});
    Events out = send(1.2f, {midi(1, 0x90, 40, 100)});
    heard.feedAll(out);
    expectEvents(out, {midi(1, 0x90, 60, 100)}, "the arpeggio's first step");
    param("Mode_1", 6.0f);
    out = send(1.2f, {midi(2, 0x90, 40, 90)});
    heard.feedAll(out);
    // The old note ends at the same offset as the new voice starts, and is emitted before it. For
    // key 40 the root C is nearest at 36, four semitones away, against eight for 48.
    expectEvents(out, {midi(2, 0x80, 60, 64), midi(2, 0x90, 36, 90)}, "below 50 only the root fits: 36");
    out = send(1.2f, {midi(3, 0x80, 40, 0)});
    heard.feedAll(out);
    expectEvents(out, {midi(3, 0x80, 36, 64)});
    EXPECT_EQ(heard.finish(), "");
}
