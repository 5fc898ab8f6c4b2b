// MIDI blocks as a product's boot script names them, run through the audio
// engine. The test-only "cMidiToAudioTest" turns the notes that reach it into
// samples of "outAudio", so the output shows where each note was played.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "../../utilities/AlertsTestHooks.h"
#include "MidiEngineTestSupport.h"
#include "../../tamber/engine/TamberAudioEngineTestSupport.h"
#include "platform/midi/AESequencer.h"

namespace
{

using namespace EngineTest;

class MidiBlocksEngineTest : public EngineFixture
{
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
    store->setString(Model::getIdOrThrow(store, "Player_Events_1"), reinterpret_cast<const char*>(pattern.data()),
                     static_cast<int>(pattern.size() * sizeof(Block::cSequencerEvent)));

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
    store->setString(Model::getIdOrThrow(store, "Player_Events_1"), reinterpret_cast<const char*>(pattern.data()),
                     static_cast<int>(pattern.size() * sizeof(Block::cSequencerEvent)));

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
