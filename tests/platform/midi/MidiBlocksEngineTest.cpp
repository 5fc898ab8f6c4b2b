// MIDI blocks as a product's boot script names them, run through the audio
// engine. The test-only "cMidiToAudioTest" turns the notes that reach it into
// samples of "outAudio", so the output shows where each note was played.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "../../utilities/AlertsTestHooks.h"
#include "MidiEngineTestSupport.h"
#include "../../tamber/engine/TamberAudioEngineTestSupport.h"
#include "platform/midi/AESequencer.h"
#include "platform/midi/MidiRecorderBlock.h"

namespace
{

using namespace EngineTest;

class MidiBlocksEngineTest : public EngineFixture
{
protected:
    /**
     * Boots "Player" (a looped quarter-note "cMidiPlayer", playing) -> "Block" -> "Check" (the note checker) ->
     * "outAudio" and prepares for host blocks of hostBlock samples. spec is "<name> <type>" and then, split by
     * '|', settings "key=value" made before the boot and the extra inputs: "chord" (the player into
     * "inMidiChord"), "map" (a filter-map table and a key map), "lua" (a script that passes every event on).
     */
    void bootThroughBlock(const std::string& spec, int32_t hostBlock)
    {
        startOver();
        std::vector<std::string> parts;
        for (size_t start = 0;;)
        {
            const size_t bar = spec.find('|', start);
            parts.push_back(spec.substr(start, bar - start));
            if (bar == std::string::npos)
                break;
            start = bar + 1;
        }
        const std::string type = parts[0].substr(parts[0].find(' ') + 1);
        std::string argument;
        std::string inputs = "cpp:proc('connect', 'Player.outMidi', 'Block.inMidi')\n";
        for (size_t i = 1; i < parts.size(); ++i)
        {
            if (parts[i] == "chord")
                inputs += "cpp:proc('connect', 'Player.outMidi', 'Block.inMidiChord')\n";
            else if (parts[i] == "map")
            {
                argument = "KitPieceSlot,MasterMapNoteNr,ChokeNoteNr\nnot,read,here\n";
                for (int k = 0; k < 10; ++k)
                    argument += "KPS_Kick," + std::to_string(k) + ",0\n";
                set("Block_MAP_Global_Vel_Hi", 1.0f);
                set("Block_MAP_KeyMap_060", 5.0f);
            }
            else if (parts[i] == "lua")
                argument = "function process(t, s, d1, d2, x) cppProc.pushMidiEvent(t, s, d1, d2, x) end";
            else if (parts[i] == "failing lua")
                argument = "function process(t, s, d1, d2, x)\n"
                           "  if cpp:get('Block_Fail') == 1 then error('broken') end\n"
                           "  cppProc.pushMidiEvent(t, s, d1, d2, x)\n"
                           "end";
            else
            {
                const size_t eq = parts[i].find('=');
                set(parts[i].substr(0, eq).c_str(), std::stof(parts[i].substr(eq + 1)));
            }
        }
        const std::string script = "cpp:proc('createBlock', 'Player', 'cMidiPlayer', '', 'Player_')\n"
                                   "cpp:proc('createBlock', 'Block', '" +
                                   type + "', [[" + argument +
                                   "]], 'Block_')\n"
                                   "cpp:proc('createBlock', 'Check', 'cMidiNoteCheckTest', '', 'Check_')\n"
                                   "cpp:set('Player_Play', 1)\n"
                                   "cpp:set('Player_Looped', 1)\n"
                                   "cpp:set('Player_LengthPPQ', 1920)\n" +
                                   inputs +
                                   "cpp:proc('connect', 'Block.outMidi', 'Check.inMidi')\n"
                                   "cpp:proc('connect', 'Check.out', 'outAudio')\n";
        boot(script.c_str(), registerMidiTestBlocks);
        engine->prepare(2, 2, 48000.0f, hostBlock, false);
        if (type == "cMidiTrig")
        {
            const std::vector<uint8_t> layers = {60, 64, 76, 79, 0, 0, 0, 0, 0, 0, 0,
                                                 0,  0,  0,  0,  0, 0, 0, 0, 0, 0};
            store->setString(Model::getIdOrThrow(store, "Block_KeyTrigInjected60"),
                             reinterpret_cast<const char*>(layers.data()), static_cast<int>(layers.size()));
        }
        played = 0;
        hostBlockSize = hostBlock;
    }
    /** Runs host blocks of silence until sample; "GlobalTime" runs as the product's scripts run it. */
    void runTo(size_t sample)
    {
        while (played < sample)
        {
            set("GlobalTime", static_cast<float>(played) / 48000.0f);
            const auto n = static_cast<size_t>(hostBlockSize);
            run({std::vector<float>(n, 0.0f), std::vector<float>(n, 0.0f)}, 2, hostBlockSize);
            played += n;
        }
    }
    size_t played = 0;
    int32_t hostBlockSize = 512;

    /** Writes pattern into the slot of the player "Player" as 8-byte records. */
    void setPattern(const std::vector<Block::cSequencerEvent>& pattern)
    {
        store->setString(Model::getIdOrThrow(store, "Player_Events_1"), reinterpret_cast<const char*>(pattern.data()),
                         static_cast<int>(pattern.size() * sizeof(Block::cSequencerEvent)));
    }
    /** Boots "Player" (looped over a bar of 7680 ticks, set up further by the Lua lines settings) into the note
        checker "Check", prepared for host blocks of hostBlock, playing a bar of long notes: 36, 38 and 40 from
        ticks 0, 1920 and 3840, each for 1500 ticks. */
    void bootPlayerOfLongNotes(const std::string& settings, int32_t hostBlock)
    {
        const std::string script = "cpp:proc('createBlock', 'Player', 'cMidiPlayer', '', 'Player_')\n"
                                   "cpp:proc('createBlock', 'Check', 'cMidiNoteCheckTest', '', 'Check_')\n" +
                                   settings +
                                   "cpp:set('Player_Looped', 1)\n"
                                   "cpp:set('Player_LengthPPQ', 7680)\n"
                                   "cpp:proc('connect', 'Player.outMidi', 'Check.inMidi')\n"
                                   "cpp:proc('connect', 'Check.out', 'outAudio')\n";
        boot(script.c_str(), registerMidiTestBlocks);
        engine->prepare(2, 2, 48000.0f, hostBlock, false);
        setPattern({{0, 0x90, 36, 100, 0},
                    {1500, 0x80, 36, 0, 0},
                    {1920, 0x90, 38, 100, 0},
                    {3420, 0x80, 38, 0, 0},
                    {3840, 0x90, 40, 100, 0},
                    {5340, 0x80, 40, 0, 0}});
    }
};

} // namespace

// The player is made by the boot script: only the drive manager the engine passes
// in the create arguments makes it play every batch (nothing else pulls it after the
// first batch), so the pattern sounds, looped, at the pattern's own times.
TEST_F(MidiBlocksEngineTest, PlayerMadeByTheBootScriptPlaysItsPatternLooped)
{
    boot("cpp:proc('createBlock', 'Player', 'cMidiPlayer', '', 'Player_')\n"
         "cpp:proc('createBlock', 'Sink', 'cMidiToAudioTest', '', 'Sink_')\n"
         "cpp:set('Player_Play', 1)\n"
         "cpp:set('Player_Looped', 1)\n"
         "cpp:set('Player_LengthPPQ', 1920)\n"
         "cpp:proc('connect', 'Player.outMidi', 'Sink.inMidi')\n"
         "cpp:proc('connect', 'Sink.out', 'outAudio')\n",
         registerMidiTestBlocks);
    engine->prepare(2, 2, 48000.0f, 512, false);
    ASSERT_EQ(driveManager->getDriveOrder(), std::vector<int32_t>{80001});

    // Four notes a quarter-note pattern, written through the store as 8-byte records.
    const std::vector<Block::cSequencerEvent> pattern = {
        {0, 0x90, 36, 127, 0}, {480, 0x90, 38, 100, 0}, {960, 0x90, 42, 80, 0}, {1440, 0x90, 46, 60, 0}};
    const int eventsId = store->find("Player_Events_1");
    ASSERT_GE(eventsId, 0);
    store->setString(eventsId, reinterpret_cast<const char*>(pattern.data()),
                     static_cast<int>(pattern.size() * sizeof(Block::cSequencerEvent)));

    const size_t length = 60000;
    const auto output = run({std::vector<float>(length, 0.0f), std::vector<float>(length, 0.0f)}, 2, 512);

    // 120 bpm at 48000 Hz: 12.5 samples a tick, 24000 a loop; one batch of latency.
    struct Expected
    {
        double sample;
        float value;
    };
    std::vector<Expected> expected;
    for (int loop = 0; loop < 3; ++loop)
        for (const Block::cSequencerEvent& e : pattern)
        {
            const double sample = 64.0 + 24000.0 * loop + 12.5 * e.fTime;
            if (sample < static_cast<double>(length) - 13.0)
                expected.push_back({sample, static_cast<float>(e.fData2) / 127.0f});
        }
    std::vector<size_t> played;
    for (size_t i = 0; i < length; ++i)
        if (output[0][i] != 0.0f)
            played.push_back(i);
    ASSERT_EQ(played.size(), expected.size());
    for (size_t n = 0; n < played.size(); ++n)
    {
        SCOPED_TRACE(n);
        EXPECT_NEAR(static_cast<double>(played[n]), expected[n].sample, 12.5);
        EXPECT_FLOAT_EQ(output[0][played[n]], expected[n].value);
        EXPECT_FLOAT_EQ(output[1][played[n]], expected[n].value);
    }
    EXPECT_EQ(played.front(), 64u) << "the first note at the first sample, one batch late";
}

// The cross-modulation block made by the boot script between a player and the sink:
// a velocity curve restored before the graph is built shapes the first notes, and
// the engine's queued handles carry its store values.
TEST_F(MidiBlocksEngineTest, CrossModulationShapesThePlayersNotesWithARestoredCurve)
{
    set("GlobalVelocityResponse", 0.8f);
    boot("cpp:proc('createBlock', 'Player', 'cMidiPlayer', '', 'Player_')\n"
         "cpp:proc('createBlock', 'XMod', 'cMidiXMod', '', 'XMod_')\n"
         "cpp:proc('createBlock', 'Sink', 'cMidiToAudioTest', '', 'Sink_')\n"
         "cpp:set('Player_Play', 1)\n"
         "cpp:set('Player_Looped', 1)\n"
         "cpp:set('Player_LengthPPQ', 1920)\n"
         "cpp:proc('connect', 'Player.outMidi', 'XMod.inMidi')\n"
         "cpp:proc('connect', 'XMod.outMidi', 'Sink.inMidi')\n"
         "cpp:proc('connect', 'Sink.out', 'outAudio')\n",
         registerMidiTestBlocks);
    engine->prepare(2, 2, 48000.0f, 512, false);
    const std::vector<Block::cSequencerEvent> pattern = {{0, 0x90, 36, 64, 0}, {960, 0x90, 38, 127, 0}};
    setPattern(pattern);

    const size_t length = 20000;
    const auto output = run({std::vector<float>(length, 0.0f), std::vector<float>(length, 0.0f)}, 2, 512);
    std::vector<float> played;
    for (size_t i = 0; i < length; ++i)
        if (output[0][i] != 0.0f)
            played.push_back(output[0][i]);
    // r = 0.8 at velocity 64 (x = 0.5): y = 0.4 / 0.5 = 0.8, so 1 + trunc(0.8 x 126) = 101; 127 stays 127.
    ASSERT_EQ(played.size(), 2u);
    EXPECT_FLOAT_EQ(played[0], 101.0f / 127.0f);
    EXPECT_FLOAT_EQ(played[1], 1.0f);
    EXPECT_EQ(value("NoteOnCount"), 2.0f);
    EXPECT_EQ(value("MidiLastNoteOn"), 38.0f);
}

// The transient trigger made by the boot script between the host's audio and "outAudio", its notes
// played into the test sink, whose output is summed into "outAudio" too: the output is the input
// delayed by the look-ahead plus one spike of velocity / 127 at each note. Synthetic kicks come out
// as one note each, at the kick's onset in the delayed audio.
TEST_F(MidiBlocksEngineTest, TransientTriggerNotesAlignWithItsDelayedAudio)
{
    boot("cpp:proc('createBlock', 'Trig', 'cTransientTrig', 'wsize,128', 'Trig_')\n"
         "cpp:proc('createBlock', 'Sink', 'cMidiToAudioTest', '', 'Sink_')\n"
         "cpp:set('Trig_HPFilterInputEnable', 0)\n"
         "cpp:proc('connect', 'inAudio', 'Trig.in')\n"
         "cpp:proc('connect', 'Trig.out', 'outAudio')\n"
         "cpp:proc('connect', 'Trig.outMidi', 'Sink.inMidi')\n"
         "cpp:proc('connect', 'Sink.out', 'outAudio')\n",
         registerMidiTestBlocks);
    const float rate = 44100.0f;
    engine->prepare(2, 2, rate, 512, false);

    // A decaying 60 Hz kick every quarter second, as the product-chain test makes them.
    const size_t length = static_cast<size_t>(rate * 3);
    const auto period = static_cast<size_t>(rate / 4.0f);
    std::vector<float> kicks(length);
    for (size_t i = 0; i < length; ++i)
    {
        const double t = static_cast<double>(i % period) / rate;
        kicks[i] = static_cast<float>(0.25 * std::exp(-t * 18.0) * std::sin(2.0 * M_PI * 60.0 * t));
    }
    const auto output = run({kicks, kicks}, 2, 512);

    // The delay at which the output is the input everywhere but at a few spikes.
    size_t delay = 0;
    std::vector<size_t> spikes;
    for (size_t candidate = 69 * 64; candidate <= 71 * 64 && delay == 0; ++candidate)
    {
        std::vector<size_t> differences;
        for (size_t i = candidate; i < length && differences.size() <= 40; ++i)
            if (std::fabs(output[0][i] - kicks[i - candidate]) > 1e-6f)
                differences.push_back(i);
        if (differences.size() <= 40)
        {
            delay = candidate;
            spikes = differences;
        }
    }
    ASSERT_NE(delay, 0u) << "the output is no delayed copy of the input";
    EXPECT_EQ(delay % 64, 0u);

    // One note per kick, at its onset in the delayed audio.
    const size_t kicksHeard = (length - delay + period - 1) / period;
    ASSERT_EQ(spikes.size(), kicksHeard);
    for (size_t k = 0; k < spikes.size(); ++k)
    {
        SCOPED_TRACE(k);
        // The onset is where the crossing curve passes -45 dB: a few samples into the kick's rising sine.
        EXPECT_GE(spikes[k], delay + k * period);
        EXPECT_LE(spikes[k], delay + k * period + 32);
        const float velocity = output[0][spikes[k]] - kicks[spikes[k] - delay];
        EXPECT_GT(velocity, 0.0f);
        EXPECT_NEAR(velocity * 127.0f, std::round(velocity * 127.0f), 1e-3f);
        EXPECT_EQ(output[1][spikes[k]], output[0][spikes[k]]);
    }
}

// A Lua MIDI processor made by the boot script between a player and the sink:
// its script runs on every note the player sends and its pushes are what the
// sink plays. A second processor whose script fails posts its alert and
// passes nothing, and the engine plays on.
TEST_F(MidiBlocksEngineTest, LuaMidiProcessorTransformsThePlayersNotes)
{
    resetAlertsForTesting();
    boot("cpp:proc('createBlock', 'Player', 'cMidiPlayer', '', 'Player_')\n"
         "cpp:proc('createBlock', 'Halve', 'cLuaMidiProcessor', [[\n"
         "  function process(t, s, d1, d2, x) cppProc.pushMidiEvent(t + 3, s, d1, math.floor(d2 / 2), x) end\n"
         "]], 'Halve_')\n"
         "cpp:proc('createBlock', 'Broken', 'cLuaMidiProcessor', 'function process() error(\"broken\") end', "
         "'Broken_')\n"
         "cpp:proc('createBlock', 'Sink', 'cMidiToAudioTest', '', 'Sink_')\n"
         "cpp:set('Player_Play', 1)\n"
         "cpp:set('Player_Looped', 1)\n"
         "cpp:set('Player_LengthPPQ', 1920)\n"
         "cpp:proc('connect', 'Player.outMidi', 'Halve.inMidi')\n"
         "cpp:proc('connect', 'Player.outMidi', 'Broken.inMidi')\n"
         "cpp:proc('connect', 'Halve.outMidi', 'Sink.inMidi')\n"
         "cpp:proc('connect', 'Broken.outMidi', 'Sink.inMidi')\n"
         "cpp:proc('connect', 'Sink.out', 'outAudio')\n",
         registerMidiTestBlocks);
    engine->prepare(2, 2, 48000.0f, 512, false);
    const std::vector<Block::cSequencerEvent> pattern = {{0, 0x90, 36, 100, 0}, {960, 0x90, 38, 127, 0}};
    setPattern(pattern);

    const size_t length = 20000;
    const auto output = run({std::vector<float>(length, 0.0f), std::vector<float>(length, 0.0f)}, 2, 512);
    std::vector<std::pair<size_t, float>> played;
    for (size_t i = 0; i < length; ++i)
        if (output[0][i] != 0.0f)
            played.emplace_back(i, output[0][i]);
    ASSERT_EQ(played.size(), 2u);
    EXPECT_EQ(played[0].first, 64u + 3u) << "the note the script moved three samples on";
    EXPECT_FLOAT_EQ(played[0].second, 50.0f / 127.0f);
    EXPECT_FLOAT_EQ(played[1].second, 63.0f / 127.0f);
    EXPECT_TRUE(hasPostedAlert()) << "the failing script's alert waits for the idle";
    resetAlertsForTesting();
}

namespace
{

/** One graph of the note-pairing table: player -> block -> checker, and what changes while notes sound. */
struct cPairingCase
{
    const char* name;
    /** Lua lines that make "Block" (prefix "Block_"), connect its inputs from "Player" and set it up. */
    const char* block;
    /** The player's pattern (one quarter note, 1920 ticks, looped). */
    std::vector<Block::cSequencerEvent> pattern;
    /** Store writes made while the second loop's notes sound. */
    std::vector<std::pair<std::string, float>> midNote;
    /** A key-trigger record written with the mid-note change, when not empty. */
    std::vector<uint8_t> record;
    /** Notes the pattern still holds after its melody's note-offs (a chord held all loop). */
    int heldAfterNoteOffs = 0;
};

/** A 21-byte key-trigger record for key with up to 20 layer notes. */
std::vector<uint8_t> keyTrigRecord(uint8_t key, std::vector<uint8_t> notes)
{
    notes.resize(20, 0);
    notes.insert(notes.begin(), key);
    return notes;
}

/** Three notes on channel 1 at tick 0, ended at tick 960. */
const std::vector<Block::cSequencerEvent> kTriad = {{0, 0x90, 60, 100, 0}, {0, 0x90, 64, 100, 0},
                                                     {0, 0x90, 67, 100, 0}, {960, 0x80, 60, 0, 0},
                                                     {960, 0x80, 64, 0, 0}, {960, 0x80, 67, 0, 0}};

/** One note on channel 1 from tick 0 to 960. */
const std::vector<Block::cSequencerEvent> kSingleNote = {{0, 0x90, 60, 100, 0}, {960, 0x80, 60, 0, 0}};

/** 60 from tick 0, 62 struck at 400 and, at the same tick, 60 released; 62 released at 960. */
const std::vector<Block::cSequencerEvent> kLegatoChordKeys = {
    {0, 0x90, 60, 100, 0}, {400, 0x90, 62, 100, 0}, {400, 0x80, 60, 0, 0}, {960, 0x80, 62, 0, 0}};

/** 60 struck at tick 0 and again at 100, released at 900 and 960. */
const std::vector<Block::cSequencerEvent> kStruckTwice = {
    {0, 0x90, 60, 100, 0}, {100, 0x90, 60, 90, 0}, {900, 0x80, 60, 0, 0}, {960, 0x80, 60, 0, 0}};

/** A chord on channel 2 held all loop, and two notes on channel 1 from tick 480 to 960 that are voiced over it. */
const std::vector<Block::cSequencerEvent> kChordAndMelody = {
    {0, 0x91, 48, 90, 0},   {0, 0x91, 52, 90, 0},   {0, 0x91, 55, 90, 0},   {480, 0x90, 61, 100, 0},
    {480, 0x90, 70, 100, 0}, {960, 0x80, 61, 0, 0}, {960, 0x80, 70, 0, 0},  {1900, 0x81, 48, 0, 0},
    {1900, 0x81, 52, 0, 0}, {1900, 0x81, 55, 0, 0}};

/** The pedal down at tick 0, 20 strikes of one key under it, the pedal lifted at tick 1700. */
std::vector<Block::cSequencerEvent> strikesUnderThePedal()
{
    std::vector<Block::cSequencerEvent> events = {{0, 0xB0, 64, 127, 0}};
    for (int32_t i = 0; i < 20; ++i)
    {
        events.push_back({10 + 40 * i, 0x90, 38, static_cast<uint8_t>(60 + i), 0});
        events.push_back({30 + 40 * i, 0x80, 38, 0, 0});
    }
    events.push_back({1700, 0xB0, 64, 0, 0});
    return events;
}

} // namespace

// Notes come in pairs through every block that remaps, filters or holds notes: after the notes' own note-offs
// (and a setting changed while they sounded) every note has ended at the checker, and after the player is
// switched off mid-note (its all-sound-off and all-notes-off) nothing sounds either.
TEST_F(MidiBlocksEngineTest, EveryNoteOnThatLeavesANoteBlockIsEnded)
{
    const std::vector<cPairingCase> cases = {
        {"arpeggio, stopped", "Block cMidiChordTransform|Block_Mode_1=0|chord", kTriad, {}, {}},
        {"arpeggio, mode changed to pass", "Block cMidiChordTransform|Block_Mode_1=0|chord", kTriad,
         {{"Block_Mode_1", 8.0f}}, {}},
        {"arpeggio, mode changed to block", "Block cMidiChordTransform|Block_Mode_1=0|chord", kTriad,
         {{"Block_Mode_1", 7.0f}}, {}},
        {"voicing, stopped", "Block cMidiChordTransform|Block_Mode_1=6|chord", kChordAndMelody, {}, {}, 3},
        {"voicing, mode changed to arpeggio", "Block cMidiChordTransform|Block_Mode_1=6|chord", kChordAndMelody,
         {{"Block_Mode_1", 0.0f}}, {}, 3},
        {"pass, mode changed to voicing", "Block cMidiChordTransform|Block_Mode_1=8|chord", kChordAndMelody,
         {{"Block_Mode_1", 6.0f}}, {}, 3},
        {"tool, stopped", "Block cMidiTool", kTriad, {}, {}},
        {"tool, transposed", "Block cMidiTool", kTriad, {{"Block_Transpose", 5.0f}}, {}},
        {"tool, transposed without the fix", "Block cMidiTool|Block_FixNoteOnNoteOff=0", kTriad,
         {{"Block_Transpose", -7.0f}}, {}},
        {"tool, key range", "Block cMidiTool", kTriad,
         {{"Block_BlockOutsideNNRangeBegin", 62.0f}, {"Block_BlockOutsideNNRangeEnd", 65.0f}}, {}},
        {"tool, channel mask", "Block cMidiTool", kTriad, {{"Block_ChannelBlockMask", 1.0f}}, {}},
        {"tool, key switch", "Block cMidiTool", kTriad, {{"Block_KeySwitchMode", 1.0f}}, {}},
        {"tool, channel matrix", "Block cMidiTool", kTriad, {{"Block_ChannelMatrix01", 5.0f}}, {}},
        {"tool, block all without the fix", "Block cMidiTool|Block_FixNoteOnNoteOff=0", kTriad,
         {{"Block_BlockAll", 1.0f}}, {}},
        {"tool, block notes without the fix", "Block cMidiTool|Block_FixNoteOnNoteOff=0", kTriad,
         {{"Block_BlockNotes", 1.0f}}, {}},
        {"key trigger, stopped", "Block cMidiTrig", kTriad, {}, {}},
        {"key trigger, list changed", "Block cMidiTrig", kTriad, {}, keyTrigRecord(60, {72})},
        {"key trigger, list emptied", "Block cMidiTrig", kTriad, {}, keyTrigRecord(60, {})},
        {"sustain, 20 strikes, pedal lifted and stopped", "Block cMidiSustain", strikesUnderThePedal(), {}, {}},
        {"filter map, stopped", "Block cMidiFilterMap|map", {{0, 0x90, 60, 100, 0}, {960, 0x80, 60, 0, 0}}, {}, {}},
        {"filter map, key map changed", "Block cMidiFilterMap|map", {{0, 0x90, 60, 100, 0}, {960, 0x80, 60, 0, 0}},
         {{"Block_MAP_KeyMap_060", 7.0f}}, {}},
        {"cross-modulation, stopped", "Block cMidiXMod", kTriad, {}, {}},
        {"cross-modulation, response changed", "Block cMidiXMod", kTriad, {{"GlobalVelocityResponse", 0.9f}}, {}},
        {"recorder while it records, stopped", "Block cMidiRecorder|RecordingMidi=1", kTriad,
         {{"RecordingMidi", 0.0f}}, {}},
        {"Lua processor, stopped", "Block cLuaMidiProcessor|lua", kTriad, {}, {}},
        {"Lua processor failing from mid-note on", "Block cLuaMidiProcessor|Block_Fail=0|failing lua", kTriad,
         {{"Block_Fail", 1.0f}}, {}},
        {"arpeggio, a single chord key passed, mode changed to block",
         "Block cMidiChordTransform|Block_Mode_1=0|Block_SingleNoteRepeat_1=0|chord", kSingleNote,
         {{"Block_Mode_1", 7.0f}}, {}},
        {"arpeggio, a single chord key passed, repeat switched on",
         "Block cMidiChordTransform|Block_Mode_1=0|Block_SingleNoteRepeat_1=0|chord", kSingleNote,
         {{"Block_SingleNoteRepeat_1", 1.0f}}, {}},
        {"arpeggio, a second chord key struck before the first is released",
         "Block cMidiChordTransform|Block_Mode_1=0|Block_SingleNoteRepeat_1=0|chord", kLegatoChordKeys, {}, {}},
        {"key trigger, key struck again before its release", "Block cMidiTrig", kStruckTwice, {}, {}},
    };
    for (const cPairingCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        bootThroughBlock(c.block, 512);
        setPattern(c.pattern);

        // 12.5 samples a tick at 120 bpm and 48 kHz.
        runTo(24000 + 600 * 13); // into the second loop, its notes sounding (tick ~600)
        ASSERT_GT(value("Check_NoteOns"), 0.0f) << "the block let notes through";
        ASSERT_GT(value("Check_Sounding"), 0.0f);
        for (const auto& [name, v] : c.midNote)
            set(name.c_str(), v);
        if (!c.record.empty())
            store->setString(Model::getIdOrThrow(store, "Block_KeyTrigInjected60"),
                             reinterpret_cast<const char*>(c.record.data()), static_cast<int>(c.record.size()));
        runTo(24000 + 1800 * 13); // past the pattern's note-offs (and pedal), before the chord's
        EXPECT_EQ(value("Check_Sounding"), static_cast<float>(c.heldAfterNoteOffs))
            << "the note-offs that came after the change ended every note they belong to";
        // Into the next loop, then the player is switched off while notes sound.
        runTo(3 * 24000 + 600 * 13);
        set("Player_Play", 0.0f);
        runTo(3 * 24000 + 600 * 13 + 4096);
        EXPECT_EQ(value("Check_Sounding"), 0.0f) << "switching the player off ended every note";
    }
}

// The transient trigger's note ends when the block is switched off while it sounds.
TEST_F(MidiBlocksEngineTest, TransientTriggerSwitchedOffEndsItsNote)
{
    boot("cpp:proc('createBlock', 'Trig', 'cTransientTrig', 'wsize,128', 'Trig_')\n"
         "cpp:proc('createBlock', 'Check', 'cMidiNoteCheckTest', '', 'Check_')\n"
         "cpp:set('Trig_HPFilterInputEnable', 0)\n"
         "cpp:proc('connect', 'inAudio', 'Trig.in')\n"
         "cpp:proc('connect', 'Trig.out', 'outAudio')\n"
         "cpp:proc('connect', 'Trig.outMidi', 'Check.inMidi')\n"
         "cpp:proc('connect', 'Check.out', 'outAudio')\n",
         registerMidiTestBlocks);
    const float rate = 44100.0f;
    engine->prepare(2, 2, rate, 64, false);
    // A decaying kick every half second; the test steps one host block of 64 at a time.
    const auto period = static_cast<size_t>(rate / 2.0f);
    size_t n = 0;
    auto step = [&]() {
        std::vector<float> block(64);
        for (float& x : block)
        {
            const double t = static_cast<double>(n++ % period) / rate;
            x = static_cast<float>(0.25 * std::exp(-t * 18.0) * std::sin(2.0 * M_PI * 60.0 * t));
        }
        run({block, block}, 2, 64);
    };
    while (value("Check_Sounding") == 0.0f && n < static_cast<size_t>(rate * 3))
        step();
    ASSERT_EQ(value("Check_Sounding"), 1.0f) << "a kick made a note";
    set("Trig_Enable", 0.0f);
    for (int i = 0; i < 4; ++i)
        step();
    EXPECT_EQ(value("Check_Sounding"), 0.0f) << "switched off, the note ended";
    const float notes = value("Check_NoteOns");
    for (int i = 0; i < 2000; ++i)
        step();
    EXPECT_EQ(value("Check_NoteOns"), notes) << "off, it makes no notes";
    EXPECT_EQ(value("Check_Sounding"), 0.0f);
}

// A synced player the host starts at position 0 in its very first block plays the pattern's downbeat in the
// first loop, at the host's first sample, and every later note at its own time.
TEST_F(MidiBlocksEngineTest, SyncedPlayerStartedAtZeroPlaysTheDownbeatOfTheFirstLoop)
{
    for (const int32_t hostBlock : {512, 64, 100})
    {
        SCOPED_TRACE(hostBlock);
        startOver();
        boot("cpp:proc('createBlock', 'Player', 'cMidiPlayer', '', 'Player_')\n"
             "cpp:proc('createBlock', 'Sink', 'cMidiToAudioTest', '', 'Sink_')\n"
             "cpp:set('Player_Synced', 1)\n"
             "cpp:set('Player_Looped', 1)\n"
             "cpp:set('Player_LengthPPQ', 1920)\n"
             "cpp:proc('connect', 'Player.outMidi', 'Sink.inMidi')\n"
             "cpp:proc('connect', 'Sink.out', 'outAudio')\n",
             registerMidiTestBlocks);
        engine->prepare(2, 2, 48000.0f, 512, false);
        setPattern({{0, 0x90, 36, 127, 0}, {960, 0x90, 38, 100, 0}});

        // The host plays from 0 at 120 bpm, giving its position at the start of each block.
        const size_t length = 60000;
        std::vector<float> heard;
        for (size_t start = 0; start < length; start += static_cast<size_t>(hostBlock))
        {
            engine->setHostTransport(120.0f, 4, 4, true, static_cast<double>(start) / 24000.0, start == 0);
            const auto out = run({std::vector<float>(static_cast<size_t>(hostBlock), 0.0f),
                                  std::vector<float>(static_cast<size_t>(hostBlock), 0.0f)},
                                 2, hostBlock);
            heard.insert(heard.end(), out[0].begin(), out[0].end());
        }
        std::vector<std::pair<size_t, float>> played;
        for (size_t i = 0; i < heard.size(); ++i)
            if (heard[i] != 0.0f)
                played.emplace_back(i, heard[i]);
        // Notes every 12000 samples (half a quarter note), the downbeat first: 36 at 127, then 38 at 100.
        ASSERT_GE(played.size(), 5u);
        EXPECT_FLOAT_EQ(played[0].second, 1.0f) << "the downbeat of the first loop";
        EXPECT_LE(played[0].first, 64u);
        for (size_t n = 1; n < 5; ++n)
        {
            SCOPED_TRACE(n);
            EXPECT_NEAR(static_cast<double>(played[n].first), 12000.0 * static_cast<double>(n), 64.0 + 12.5);
            EXPECT_FLOAT_EQ(played[n].second, n % 2 == 0 ? 1.0f : 100.0f / 127.0f);
        }
    }
}

// The recorder behind a player: the player's start and stop controllers (made outside a batch) and its notes are
// recorded with deltas that add up to the time between them in the host's ticks; none is near 2^24 samples.
TEST_F(MidiBlocksEngineTest, RecorderAfterPlayerRecordsTheGapsBetweenEvents)
{
    set("HostTempo", 120.0f);
    boot(kPlayerThroughRecorderBoot, registerMidiTestBlocks);
    engine->prepare(2, 2, 48000.0f, 512, false);
    setPattern({{0, 0x90, 36, 127, 0}, {480, 0x80, 36, 0, 0}, {960, 0x90, 38, 100, 0}, {1440, 0x80, 38, 0, 0}});
    store->getMidiScratchPad()->clear();
    const auto silence = [](size_t n) { return std::vector<std::vector<float>>(2, std::vector<float>(n, 0.0f)); };
    run(silence(2048), 2, 512);
    // The recording and the player start in one batch: the player's start controllers come at its start.
    set("RecordingMidi", 1.0f);
    set("Player_Play", 1.0f);
    run(silence(24000 * 2 + 5000), 2, 512); // two loops and a fifth of one
    set("Player_Play", 0.0f);
    run(silence(2048), 2, 512);

    struct cRecord
    {
        int32_t delta;
        uint8_t status, data1;
    };
    std::vector<cRecord> records;
    int64_t total = 0;
    uint64_t word = 0;
    int starts = 0;
    while (store->getMidiScratchPad()->pop(&word))
    {
        PlugWrap::cMidiEvent e;
        std::memcpy(static_cast<void*>(&e), &word, sizeof e); // the pad stores events as words
        if (e.fStatus == Block::cMidiRecorderBlock::kTakeStartStatus)
        {
            EXPECT_TRUE(records.empty()) << "the take's start record comes first";
            ++starts;
            continue;
        }
        records.push_back({e.fSampleOffset, e.fStatus, e.fData1});
        total += e.fSampleOffset;
    }
    EXPECT_EQ(starts, 1);
    ASSERT_FALSE(records.empty());
    // 1920 ticks a quarter note at the host's 120 bpm: the player's own ticks.
    int64_t noteTime = -1;
    int64_t time = 0;
    int notes = 0;
    for (const cRecord& r : records)
    {
        SCOPED_TRACE(testing::Message() << "status " << int{r.status} << " key " << int{r.data1});
        EXPECT_GE(r.delta, 0);
        EXPECT_LE(r.delta, 480 + 1) << "no delta beyond the longest gap in the take";
        time += r.delta;
        if ((r.status & 0xF0) == 0x90 || (r.status & 0xF0) == 0x80)
        {
            if (noteTime >= 0)
            {
                EXPECT_NEAR(static_cast<double>(time - noteTime), 480.0, 1.0) << "notes 480 ticks apart";
            }
            noteTime = time;
            ++notes;
        }
    }
    EXPECT_EQ(notes, 2 * 4 + 1) << "two loops and the first note of the third";
    // The take spans the time from the start of the recording to the stop controllers.
    EXPECT_NEAR(static_cast<double>(total), (24000.0 * 2 + 5000.0) * 1920.0 / 24000.0, 1920.0 / 24000.0 * 128.0);
}

namespace
{

/** Every key of channels first ... last struck at tick 0; at tick 480 a note-off for every key of every channel
    and an all-notes-off on each: a storm beyond any batch's room, then a host's panic. */
std::vector<Block::cSequencerEvent> stormThenPanic(int first, int last)
{
    std::vector<Block::cSequencerEvent> events;
    for (int channel = first; channel <= last; ++channel)
        for (int key = 0; key < 128; ++key)
            events.push_back({0, static_cast<uint8_t>(0x90 | channel), static_cast<uint8_t>(key), 100, 0});
    for (int channel = 0; channel < 16; ++channel)
        for (int key = 0; key < 128; ++key)
            events.push_back({480, static_cast<uint8_t>(0x80 | channel), static_cast<uint8_t>(key), 0, 0});
    for (int channel = 0; channel < 16; ++channel)
        events.push_back({480, static_cast<uint8_t>(0xB0 | channel), 123, 0, 0});
    return events;
}

} // namespace

// More notes in one batch than the room holds, then the endings of all of them in one batch, through every MIDI
// block at 64- and 512-sample host blocks: the notes that reached the checker all end in the batch of the
// endings, and again when the player stops.
TEST_F(MidiBlocksEngineTest, EveryMidiBlockEndsWhatItLetThroughWhenTheRoomOverflows)
{
    const char* const blocks[] = {"Block cMidiTool",
                                  "Block cMidiChordTransform|Block_Mode_1=8|chord",
                                  "Block cMidiChordTransform|Block_Mode_1=0|chord",
                                  "Block cMidiSustain",
                                  "Block cMidiFilterMap|map",
                                  "Block cMidiXMod",
                                  "Block cMidiTrig",
                                  "Block cMidiRecorder|RecordingMidi=1",
                                  "Block cLuaMidiProcessor|lua"};
    for (const int32_t hostBlock : {64, 512})
        for (const char* block : blocks)
        {
            SCOPED_TRACE(std::string(block) + " at " + std::to_string(hostBlock));
            bootThroughBlock(block, hostBlock);
            setPattern(stormThenPanic(0, 15));
            // 12.5 samples a tick: the endings at 6000 samples, a batch of latency.
            runTo(5000);
            ASSERT_GT(value("Check_NoteOns"), 0.0f);
            runTo(6000 + 2 * 64 + static_cast<size_t>(hostBlock));
            EXPECT_EQ(value("Check_Sounding"), 0.0f) << "a note of the storm hangs";
            runTo(24000 + 3000);
            set("Player_Play", 0.0f);
            runTo(24000 + 3000 + 4096);
            EXPECT_EQ(value("Check_Sounding"), 0.0f) << "stopping the player mid-storm ended every note";
        }
}

// A host's panic through a port that merges two players (one for channels 1-8, one for 9-16), at 64- and
// 512-sample blocks: 2 x 2048 note-offs and 2 x 16 all-notes-off in one batch, past the port's room, end every
// note that reached the checker.
TEST_F(MidiBlocksEngineTest, APanicThroughAMergingPortEndsEveryNote)
{
    for (const int32_t hostBlock : {64, 512})
    {
        SCOPED_TRACE(hostBlock);
        startOver();
        boot("cpp:proc('createBlock', 'Low', 'cMidiPlayer', '', 'Low_')\n"
             "cpp:proc('createBlock', 'High', 'cMidiPlayer', '', 'High_')\n"
             "cpp:proc('createBlock', 'Check', 'cMidiNoteCheckTest', '', 'Check_')\n"
             "for _, p in ipairs({'Low_', 'High_'}) do\n"
             "  cpp:set(p .. 'Play', 1) cpp:set(p .. 'Looped', 1) cpp:set(p .. 'LengthPPQ', 1920)\n"
             "end\n"
             "cpp:proc('connect', 'Low.outMidi', 'Check.inMidi')\n"
             "cpp:proc('connect', 'High.outMidi', 'Check.inMidi')\n"
             "cpp:proc('connect', 'Check.out', 'outAudio')\n",
             registerMidiTestBlocks);
        engine->prepare(2, 2, 48000.0f, hostBlock, false);
        for (const auto& [slot, first] : {std::pair<const char*, int>{"Low_Events_1", 0}, {"High_Events_1", 8}})
        {
            const std::vector<Block::cSequencerEvent> pattern = stormThenPanic(first, first + 7);
            store->setString(Model::getIdOrThrow(store, slot), reinterpret_cast<const char*>(pattern.data()),
                             static_cast<int>(pattern.size() * sizeof(Block::cSequencerEvent)));
        }
        played = 0;
        hostBlockSize = hostBlock;
        runTo(5000);
        ASSERT_GT(value("Check_NoteOns"), 0.0f);
        EXPECT_EQ(value("Check_Sounding"), value("Check_NoteOns"));
        runTo(6000 + 2 * 64 + static_cast<size_t>(hostBlock));
        EXPECT_EQ(value("Check_Sounding"), 0.0f) << "a note hangs after the panic";
    }
}

// A synced player whose host jumps while notes sound (back into the middle of a note, forward past the
// note-offs) and whose pattern is replaced mid-note: the notes it started end, at the jump or the change.
TEST_F(MidiBlocksEngineTest, APlayerEndsItsNotesWhenTheHostJumpsOrThePatternChanges)
{
    bootPlayerOfLongNotes("cpp:set('Player_Synced', 1)\n", 512);
    double quarters = 0.0; // the host's position
    bool jumped = true;    // said with the first block after a jump, as a host says it
    auto play = [&](double seconds) {
        for (int i = 0; i < static_cast<int>(seconds * 48000.0 / 512.0); ++i)
        {
            engine->setHostTransport(120.0f, 4, 4, true, quarters, jumped);
            jumped = false;
            run({std::vector<float>(512, 0.0f), std::vector<float>(512, 0.0f)}, 2, 512);
            quarters += 512.0 / 24000.0;
        }
    };
    // 1920 ticks a quarter note; 0.1 s is 384 ticks at 120 per minute.
    play(0.3); // to tick 1152: 36 sounds
    ASSERT_EQ(value("Check_Sounding"), 1.0f);
    quarters = 2.1; // forward into 40, past its note-on (tick 4032)
    jumped = true;
    play(0.2);
    EXPECT_EQ(value("Check_Sounding"), 0.0f) << "36 ended at the jump; 40's note-on was jumped over";
    quarters = 1.9; // to tick 3648, before 40's note-on
    jumped = true;
    play(0.2);
    EXPECT_EQ(value("Check_Sounding"), 1.0f) << "40 sounds";
    quarters = 0.5; // back into 36, past its note-on
    jumped = true;
    play(0.1);
    EXPECT_EQ(value("Check_Sounding"), 0.0f) << "40 ended at the jump";
    play(1.0); // to tick 4224: 38 on and off, 40 on
    EXPECT_EQ(value("Check_Sounding"), 1.0f) << "40 again, from its own note-on";
    setPattern({{0, 0x90, 50, 100, 0}, {960, 0x80, 50, 0, 0}}); // the pattern changes while 40 sounds
    play(0.1);
    EXPECT_EQ(value("Check_Sounding"), 0.0f) << "the old pattern's note ended at the change";
    const float before = value("Check_NoteOns");
    play(4.0);
    EXPECT_GT(value("Check_NoteOns"), before) << "the new pattern plays";
    engine->setHostTransport(120.0f, 4, 4, false, quarters, false);
    run({std::vector<float>(4096, 0.0f), std::vector<float>(4096, 0.0f)}, 2, 512);
    EXPECT_EQ(value("Check_Sounding"), 0.0f);
}

// A free-running player whose position a script (through the engine's Lua) or the store moves while notes sound:
// what sounds ends in the batch that takes the move, forward past a note-off or back past a note-on, and the
// pattern plays on from there with its own note-ons and note-offs.
TEST_F(MidiBlocksEngineTest, APlayerEndsItsNotesWhenAScriptOrTheStoreMovesItsPosition)
{
    bootPlayerOfLongNotes("", 64);
    set("Player_Play", 1.0f);
    // 5.12 ticks a batch at the pattern's 120 per minute; one host block is one batch.
    auto batches = [&](int n) {
        for (int i = 0; i < n; ++i)
            run({std::vector<float>(64, 0.0f), std::vector<float>(64, 0.0f)}, 2, 64);
    };
    batches(225); // to tick 1152: 36 sounds
    ASSERT_EQ(value("Check_Sounding"), 1.0f);
    struct Move
    {
        const char* what;
        bool byScript;
        float to;
        float soundingAtOnce; // after the batch that takes the move (and the batch of latency)
        int thenBatches;
        float soundingThen;
    };
    const Move moves[] = {
        {"forward into 40, past its note-on", true, 4032.0f, 0.0f, 100, 0.0f},
        {"back before 40's note-on", false, 3648.0f, 0.0f, 100, 1.0f},
        {"back into 36, past its note-on, while 40 sounds", false, 960.0f, 0.0f, 100, 0.0f},
        {"forward past 38's note-on, before its note-off", true, 3000.0f, 0.0f, 200, 1.0f},
    };
    for (const Move& m : moves)
    {
        SCOPED_TRACE(m.what);
        if (m.byScript)
            engine->getLua()->doString(("cpp:set('Player_Position', " + std::to_string(m.to) + ")").c_str(), "", "");
        else
            set("Player_Position", m.to);
        batches(2);
        EXPECT_EQ(value("Check_Sounding"), m.soundingAtOnce);
        batches(m.thenBatches);
        EXPECT_EQ(value("Check_Sounding"), m.soundingThen) << "the pattern plays on from where it was moved";
    }
    set("Player_Play", 0.0f);
    batches(4);
    EXPECT_EQ(value("Check_Sounding"), 0.0f);
}

// A synced player follows the host: its own small corrections to the host's position keep every note whole (a
// long note sounds through its middle, loop after loop), and a move of the host's position that the host does not
// flag as a jump (back into a note, forward past a note-off) still ends what would hang, once the player takes it.
TEST_F(MidiBlocksEngineTest, ASyncedPlayerKeepsItsNotesWholeAndEndsWhatAnUnflaggedHostMoveCuts)
{
    bootPlayerOfLongNotes("cpp:set('Player_Synced', 1)\ncpp:set('Player_UseHostTempo', 1)\n", 64);
    double quarters = 0.0;
    bool jumped = true;
    // One host block of 64 samples: 64 / 24000 quarter notes at 120 per minute.
    auto block = [&]() {
        engine->setHostTransport(120.0f, 4, 4, true, quarters, jumped);
        jumped = false;
        run({std::vector<float>(64, 0.0f), std::vector<float>(64, 0.0f)}, 2, 64);
        quarters += 64.0 / 24000.0;
    };
    // Four loops (16 s): in the middle of each note it sounds alone, between the notes nothing does.
    int cut = 0;
    for (int i = 0; i < 16 * 750; ++i)
    {
        block();
        const double tick = std::fmod(quarters * 1920.0, 7680.0);
        for (const double on : {0.0, 1920.0, 3840.0})
            if (tick > on + 200.0 && tick < on + 1300.0 && value("Check_Sounding") != 1.0f)
                ++cut;
        if (tick > 5540.0 && tick < 7480.0 && value("Check_Sounding") != 0.0f)
            ++cut;
    }
    EXPECT_EQ(cut, 0) << "host blocks where a note was cut or hung";

    // Each case: a flagged jump before a note-on, blocks until the note sounds, then the host's position moves
    // without the flag; the player takes it within 70 batches.
    struct Move
    {
        const char* what;
        double from;      // quarter notes into the loop: the flagged jump
        double to;        // the unflagged move, from the loop the host is in (past 4: into the next loop)
        float sounding;   // 72 blocks after the move
    };
    const Move moves[] = {
        {"back into 36, past its note-on, while 40 sounds", 1.9, 0.25, 0.0f},
        {"forward past 36's note-off", 3.95, 4.79, 0.0f},
        {"a little forward within 38", 0.9, 1.45, 1.0f},
        {"forward over the loop's end, past 40's note-off", 1.9, 4.1, 0.0f},
    };
    for (const Move& m : moves)
    {
        SCOPED_TRACE(m.what);
        const double loop = 4.0 * std::floor(quarters / 4.0) + 4.0;
        quarters = loop + m.from;
        jumped = true;
        for (int i = 0; i < 150; ++i) // 0.4 quarter notes
            block();
        ASSERT_EQ(value("Check_Sounding"), 1.0f);
        quarters = loop + m.to;
        for (int i = 0; i < 72; ++i)
            block();
        EXPECT_EQ(value("Check_Sounding"), m.sounding);
    }
    engine->setHostTransport(120.0f, 4, 4, false, quarters, false);
    run({std::vector<float>(4096, 0.0f), std::vector<float>(4096, 0.0f)}, 2, 64);
    EXPECT_EQ(value("Check_Sounding"), 0.0f);
}
