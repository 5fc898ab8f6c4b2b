// MIDI blocks as a product's boot script names them, run through the audio
// engine. The test-only "cMidiToAudioTest" turns the notes that reach it into
// samples of "outAudio", so the output shows where each note was played.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "MidiEngineTestSupport.h"
#include "TamberAudioEngineTestSupport.h"
#include "platform/audio/AESequencer.h"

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
