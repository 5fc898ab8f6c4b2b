// The take recorder fed by a real recorder block: an engine graph plays a
// looped pattern through "cMidiRecorder", and the take the idle builds holds
// the pattern's notes at the pattern's own ticks.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "../../platform/midi/MidiEngineTestSupport.h"
#include "../engine/TamberAudioEngineTestSupport.h"
#include "platform/midi/AESequencer.h"
#include "tamber/beats/MidiFile.h"
#include "tamber/beats/MidiParserStreams.h"
#include "tamber/gui/MidiTakeRecorder.h"

namespace
{
using namespace EngineTest;

class MidiTakeRecorderTest : public EngineFixture
{
protected:
    /** The objects the window makes for its take, with the window's defaults. */
    void makeTakeObjects()
    {
        const struct
        {
            const char* name;
            float value;
        } floats[] = {{"TimeStamp", 0.0f},
                      {"SampleRate", 44100.0f},
                      {"HostPosition", 0.0f},
                      {"HostIsPlaying", 0.0f},
                      {"HostTimeSignRatio", 1.0f},
                      {"RecordingMidi", 0.0f},
                      {"RecordingMidiStopOnHostStop", 0.0f},
                      {"RecordingMidiStopOnRewind", 1.0f},
                      {"RecordedMidiTrimBegSecs", -1.0f},
                      {"RecordedMidiTrimEnd", 1.0f},
                      {"RecordedMidiPosition", 0.0f},
                      {"RecordedMidiBeatLength", 1.0f}};
        for (const auto& f : floats)
            if (store->find(f.name) < 0)
                set(f.name, f.value);
        setText("RecordedMidiText", "");
        setText("RecordedMidiEvents", "");
    }
};
} // namespace

TEST_F(MidiTakeRecorderTest, TheTakeHoldsWhatTheRecorderBlockHeard)
{
    set("HostTempo", 120.0f);
    boot(kPlayerThroughRecorderBoot, registerMidiTestBlocks);
    engine->prepare(2, 2, 48000.0f, 512, false);
    makeTakeObjects();
    const std::vector<Block::cSequencerEvent> pattern = {
        {0, 0x90, 36, 127, 0}, {480, 0x80, 36, 0, 0}, {960, 0x90, 38, 100, 0}, {1440, 0x80, 38, 0, 0}};
    store->setString(Model::getIdOrThrow(store, "Player_Events_1"), reinterpret_cast<const char*>(pattern.data()),
                     static_cast<int>(pattern.size() * sizeof(Block::cSequencerEvent)));
    store->getMidiScratchPad()->clear();
    cMidiTakeRecorder take(store);
    const auto silence = [](size_t n) { return std::vector<std::vector<float>>(2, std::vector<float>(n, 0.0f)); };
    run(silence(2048), 2, 512);
    take.idle(false);

    set("RecordingMidi", 1.0f);
    set("Player_Play", 1.0f);
    // Two loops of one quarter note (24000 samples at 120 per minute), an idle after every 4096 samples.
    for (int i = 0; i < 12; ++i)
    {
        run(silence(4096), 2, 512);
        take.idle(false);
    }
    set("Player_Play", 0.0f);
    run(silence(2048), 2, 512);
    take.idle(false);
    set("RecordingMidi", 0.0f);
    take.idle(false);

    std::string hex;
    store->getString(Model::getIdOrThrow(store, "RecordedMidiText"), hex);
    cMidiFile file;
    cMidiParserReadTextMem source(hex.c_str());
    ASSERT_EQ(cMidiFile::kReadOk, file.read(&source)) << file.readError;
    ASSERT_EQ(1u, file.tracks.size());
    EXPECT_EQ(1920, file.deltaTicksPerQuarterNote);
    EXPECT_EQ(500000u, file.tempo);
    // The notes at the pattern's ticks, loop after loop, from the first note-on on.
    struct Note
    {
        int64_t tick;
        uint8_t status, key;
    };
    std::vector<Note> notes;
    int64_t time = 0;
    for (const PlugWrap::cMidiEvent& e : file.tracks[0].events)
    {
        time += midiEventDelta(e);
        if ((e.fStatus & 0xE0) == 0x80)
            notes.push_back({time, static_cast<uint8_t>(e.fStatus & 0xF0), e.fData1});
    }
    ASSERT_GE(notes.size(), 8u) << "two loops";
    const int64_t start = notes[0].tick;
    for (size_t i = 0; i < 8; ++i)
    {
        SCOPED_TRACE(i);
        const Block::cSequencerEvent& expected = pattern[i % 4];
        EXPECT_EQ(expected.fStatus, notes[i].status);
        EXPECT_EQ(expected.fData1, notes[i].key);
        EXPECT_NEAR(static_cast<double>(1920 * static_cast<int64_t>(i / 4) + expected.fTime),
                    static_cast<double>(notes[i].tick - start), 1.0);
    }
    EXPECT_EQ(0, start) << "the take begins at its first note-on";
}
