// The window's MIDI-file procedures as scripts call them: files through player
// slots, hex text and Lua tables, saved files read back byte by byte, the
// offline pattern pass between two slots, and events appended to an object.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "../beats/MidiCsvText.h"
#include "../beats/PlayerEventTestData.h"
#include "../../platform/PlugWrap/NotePairChecker.h"
#include "GUIWindowFixture.h"
#include "platform/midi/MidiFilterMapWithModel.h"
#include "platform/midi/MidiPlayerBlock.h"
#include "tamber/beats/MidiFile.h"
#include "tamber/beats/MidiParserStreams.h"
#include "tamber/globals/TamberGlobals.h"

namespace
{
using LuaBind::LuaValue;
using LuaBind::LuaValueList;

class LuaGGUIWindowMidiProcsTest : public GUIWindowFixture
{
protected:
    /** The four objects of a player slot, plus an event object per extra slot. */
    static void makeSlot(const Model::pStore& store, const std::string& prefix, int slots = 1)
    {
        for (int k = 1; k <= slots; ++k)
            store->create((prefix + "_Events_" + std::to_string(k)).c_str(), Model::kTypeString);
        store->create((prefix + "_LengthPPQ").c_str(), Model::kTypeFloat);
        store->create((prefix + "_TempoBPM").c_str(), Model::kTypeFloat);
        store->create((prefix + "_TimeSign").c_str(), Model::kTypeString);
    }
    static std::vector<PlugWrap::cMidiEvent> eventsOf(const Model::pStore& store, const std::string& name)
    {
        const int id = Model::getIdOrThrow(store, name.c_str());
        std::vector<PlugWrap::cMidiEvent> events(static_cast<size_t>(store->getStringSize(id)) / 8);
        if (!events.empty())
            store->copyString(id, reinterpret_cast<char*>(events.data()), static_cast<int>(events.size() * 8));
        return events;
    }
    static void setEvents(const Model::pStore& store, const std::string& name,
                          const std::vector<PlugWrap::cMidiEvent>& events)
    {
        store->setString(Model::getIdOrThrow(store, name.c_str()), reinterpret_cast<const char*>(events.data()),
                         static_cast<int>(events.size() * 8));
    }
    static PlugWrap::cMidiEvent event(int32_t time, int status, int data1, int data2)
    {
        return playerEvent(time, status, data1, data2);
    }
    /** A one-track file of the events (division 960) as hex text. */
    static std::string hexTextOf(const std::vector<PlugWrap::cMidiEvent>& events)
    {
        cMidiFile file;
        file.tracks.emplace_back();
        file.tracks.back().events = events;
        std::vector<char> text;
        cMidiParserWriteTextMem sink(text);
        file.write(&sink, 0, nullptr);
        return std::string(text.begin(), text.end());
    }
    /** A file of division 960 with one track per list of (delta, status, data1, data2) events. */
    static std::string fileText(const std::vector<std::vector<PlugWrap::cMidiEvent>>& tracks)
    {
        cMidiFile file;
        for (const auto& events : tracks)
        {
            file.tracks.emplace_back();
            file.tracks.back().events = events;
        }
        std::vector<uint8_t> bytes;
        cMidiParserWriteStreamMem sink(bytes);
        file.write(&sink, 0, nullptr);
        return std::string(bytes.begin(), bytes.end());
    }
    std::vector<uint8_t> resource(const char* domain, const char* path)
    {
        std::vector<uint8_t> out;
        getTamberGlobals()->getRawResource(domain, path, false, out, true);
        return out;
    }
};

bool holds(const std::vector<uint8_t>& bytes, std::initializer_list<uint8_t> run)
{
    return std::search(bytes.begin(), bytes.end(), run.begin(), run.end()) != bytes.end();
}

} // namespace

TEST_F(LuaGGUIWindowMidiProcsTest, LoadMidiFileMergesIntoATableOrFillsASlot)
{
    auto window = makeWindow();
    const Model::pStore store = stores.back();
    makeSlot(store, "P");
    write("user", "two.mid", fileText({{event(0, 0x99, 36, 100), event(480, 0x89, 36, 64)},
                                       {event(240, 0x99, 38, 90), event(480, 0x89, 38, 64)}}));
    const LuaValueList table = call(*window, "loadMidiFile", {"user", "two.mid", false});
    ASSERT_EQ(table.size(), 1u);
    const LuaValue& tracks = table[0][LuaValue("tracks")];
    EXPECT_EQ(tracks[LuaValue(1)][LuaValue("events")].asTable().size(), 4u);
    EXPECT_EQ(tracks[LuaValue(2)].type(), LUA_TNIL);

    EXPECT_TRUE(call(*window, "loadMidiFile", {"user", "two.mid", false, "P"}).empty());
    const std::vector<PlugWrap::cMidiEvent> slot = eventsOf(store, "P_Events_1");
    ASSERT_EQ(slot.size(), 4u);
    // 960 file ticks per quarter are 1920 player ticks.
    EXPECT_EQ(slot[1].fSampleOffset, 480);
    EXPECT_EQ(slot[1].fData1, 38);
    EXPECT_EQ(number(store, "P_TempoBPM"), 120.0f);

    // A file whose header names no tracks gives nil, as a table and as hex text.
    write("user", "none.mid", std::string("MThd\0\0\0\x06\0\0\0\0\x03\xC0", 14));
    EXPECT_EQ(call(*window, "loadMidiFileToHex", {"user", "none.mid", false}).at(0).type(), LUA_TNIL);
    EXPECT_EQ(call(*window, "loadMidiFile", {"user", "none.mid", false}).at(0).type(), LUA_TNIL);
    const LuaValue hex = call(*window, "loadMidiFileToHex", {"user", "two.mid", false}).at(0);
    EXPECT_EQ(hex.asString().substr(0, 8), "4D546864"); // "MThd"
}

TEST_F(LuaGGUIWindowMidiProcsTest, HexTextIntoASlotAndSavedWithoutTempo)
{
    auto window = makeWindow();
    const Model::pStore store = stores.back();
    makeSlot(store, "P");
    store->create("Hex", Model::kTypeString);
    setEvents(store, "P_Events_1", {event(5, 0x90, 1, 1)});
    const LuaValueList empty = call(*window, "setTextMidiFile", {"Hex", "P"});
    ASSERT_EQ(empty.size(), 3u);
    EXPECT_EQ(empty[0].asString(), "4/4");
    EXPECT_EQ(empty[1].asNumber(), 120.0);
    EXPECT_EQ(empty[2].asString(), "");
    EXPECT_TRUE(eventsOf(store, "P_Events_1").empty());

    // A hex text saved with a name and without tempo and time signature.
    store->setString(store->find("Hex"), hexTextOf({event(0, 0x99, 36, 100), event(480, 0x89, 36, 64)}).c_str(), -1);
    call(*window, "saveMidiFileFromHex", {"Hex", "out.mid", "Groove", true});
    const std::vector<uint8_t> saved = resource("user", "out.mid");
    EXPECT_TRUE(holds(saved, {0x00, 0xFF, 0x03, 6, 'G', 'r', 'o', 'o', 'v', 'e'}));
    EXPECT_FALSE(holds(saved, {0xFF, 0x51, 0x03}));
    EXPECT_FALSE(holds(saved, {0xFF, 0x58, 0x04}));
}

TEST_F(LuaGGUIWindowMidiProcsTest, SaveFromEventsStartsWithTheNameWhenBare)
{
    auto window = makeWindow();
    const Model::pStore store = stores.back();
    makeSlot(store, "P");
    setEvents(store, "P_Events_1", {event(0, 0x99, 36, 100), event(960, 0x89, 36, 64)});
    setNumber(store, "P_LengthPPQ", 7680.0f);
    setNumber(store, "P_TempoBPM", 100.0f);
    call(*window, "saveMidiFileFromEvents", {"P", 1, "bare.mid", "Kick", true});
    const std::vector<uint8_t> bare = resource("user", "bare.mid");
    const uint8_t trackStart[] = {'M', 'T', 'r', 'k'};
    const auto track = std::search(bare.begin(), bare.end(), std::begin(trackStart), std::end(trackStart));
    ASSERT_NE(track, bare.end());
    ASSERT_GT(bare.end() - track, 11);
    EXPECT_EQ(std::vector<uint8_t>(track + 8, track + 12), (std::vector<uint8_t>{0x00, 0xFF, 0x03, 4}));
    EXPECT_FALSE(holds(bare, {0xFF, 0x51, 0x03}));
    EXPECT_FALSE(holds(bare, {0xFF, 0x58, 0x04}));

    call(*window, "saveMidiFileFromEvents", {"P", 1, "full.mid", "Kick"});
    const std::vector<uint8_t> full = resource("user", "full.mid");
    EXPECT_TRUE(holds(full, {0xFF, 0x51, 0x03, 0x09, 0x27, 0xC0})); // 600000 us per quarter: 100 BPM
    EXPECT_EQ("No such model param: Q_Events_1",
              errorOf([&] { call(*window, "saveMidiFileFromEvents", {"Q", 1, "x.mid", "Kick"}); }));
}

// A slot saved while its take still holds a key: the file ends that note on the slot's length, so no program plays
// it forever. Saved again with other events whose notes are paired, nothing is added to those.
TEST_F(LuaGGUIWindowMidiProcsTest, SaveFromEventsEndsANoteTheSlotNeverEnds)
{
    auto window = makeWindow();
    const Model::pStore store = stores.back();
    makeSlot(store, "P");
    setNumber(store, "P_LengthPPQ", 3840.0f);
    setNumber(store, "P_TempoBPM", 120.0f);
    auto saved = [&](const std::vector<PlugWrap::cMidiEvent>& events) {
        setEvents(store, "P_Events_1", events);
        call(*window, "saveMidiFileFromEvents", {"P", 1, "take.mid", "Take"});
        const std::vector<uint8_t> bytes = resource("user", "take.mid");
        cMidiFile file;
        cMidiParserReadStreamMem in(static_cast<uint32_t>(bytes.size()), bytes.data());
        EXPECT_EQ(cMidiFile::kReadOk, file.read(&in)) << file.readError;
        std::vector<PlugWrap::cMidiEvent> absolute;
        uint32_t tick = 0;
        for (const cMidiTrack& track : file.tracks)
            for (PlugWrap::cMidiEvent e : track.events)
            {
                tick += midiEventDelta(e);
                e.fSampleOffset = static_cast<int32_t>(tick);
                if (e.fStatus >= 0x80 && e.fStatus < 0xF0)
                    absolute.push_back(e);
            }
        return absolute;
    };
    // The kick struck twice, once ended; the snare held: three endings owed, all on the length (1920 file ticks).
    const std::vector<PlugWrap::cMidiEvent> held = saved(
        {event(0, 0x99, 36, 100), event(960, 0x99, 36, 90), event(1000, 0x89, 36, 64), event(1920, 0x99, 38, 100)});
    EXPECT_EQ("", NotePairs::check(held, {.strayNoteOffIsFault = true, .minTime = 0, .maxTime = 1920}));
    ASSERT_EQ(6u, held.size());
    for (size_t k = 4; k < 6; ++k)
    {
        EXPECT_EQ(1920, held[k].fSampleOffset);
        EXPECT_EQ(0x89, held[k].fStatus);
    }

    const std::vector<PlugWrap::cMidiEvent> paired =
        saved({event(0, 0x99, 42, 80), event(480, 0x89, 42, 64), event(960, 0x99, 46, 70), event(1200, 0x99, 46, 0)});
    EXPECT_EQ("", NotePairs::check(paired, {.strayNoteOffIsFault = true, .minTime = 0, .maxTime = 1920}));
    EXPECT_EQ(4u, paired.size());
}

TEST_F(LuaGGUIWindowMidiProcsTest, TrigPresetTakesTheSoftNoteWithoutALoudOne)
{
    auto window = makeWindow();
    const Model::pStore store = stores.back();
    makeSlot(store, "T");
    store->create("T_Trig", Model::kTypeString);
    write("user", "trig.mid", fileText({{event(0, 0x99, 36, 100), event(960, 0x89, 36, 20), event(960, 0x99, 38, 30)}}));
    call(*window, "setTrigPresetMidi", {"trig.mid", "user", false, "T", "Trig", 40, 0, 64});
    const std::vector<PlugWrap::cMidiEvent> all = eventsOf(store, "T_Trig");
    ASSERT_EQ(all.size(), 3u);
    for (const PlugWrap::cMidiEvent& e : all)
        EXPECT_EQ(e.fData1, 40);
    // Times stay in the file's ticks: the last at 1920 ends the pattern at the next 1920 above it.
    EXPECT_EQ(all[2].fSampleOffset, 1920);
    EXPECT_EQ(number(store, "T_LengthPPQ"), 3840.0f);
    EXPECT_EQ(number(store, "T_TempoBPM"), 60.0f);

    call(*window, "setTrigPresetMidi", {"trig.mid", "user", false, "T", "Trig", 40, 50, 64});
    const std::vector<PlugWrap::cMidiEvent> split = eventsOf(store, "T_Trig");
    EXPECT_EQ(split[0].fData1, 50);
    EXPECT_EQ(split[1].fData1, 50) << "the loud note's note-off ends the loud note";
    EXPECT_EQ(split[2].fData1, 40);
}

// A note-off carries its own velocity (0, or a release velocity on either side of the threshold): it ends the note
// its note-on became, loud or soft, so the preset's notes stay in pairs; a key struck twice before its releases
// ends its notes in the order they were struck.
TEST_F(LuaGGUIWindowMidiProcsTest, TrigPresetNoteOffsEndTheNotesTheirNoteOnsBecame)
{
    auto window = makeWindow();
    const Model::pStore store = stores.back();
    makeSlot(store, "T");
    store->create("T_Trig", Model::kTypeString);
    write("user", "trig.mid",
          fileText({{event(0, 0x99, 36, 100), event(0, 0x99, 38, 30), event(480, 0x89, 36, 20), event(0, 0x99, 36, 10),
                     event(240, 0x89, 38, 90), event(240, 0x99, 36, 0), event(0, 0x90, 40, 100),
                     event(10, 0x90, 40, 10), event(10, 0x80, 40, 0), event(10, 0x80, 40, 0)}}));
    const struct
    {
        int soft, loud;
        std::vector<int> keys;
    } cases[] = {{40, 50, {50, 40, 50, 40, 40, 40, 50, 40, 50, 40}}, {40, 0, std::vector<int>(10, 40)}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.loud);
        call(*window, "setTrigPresetMidi", {"trig.mid", "user", false, "T", "Trig", c.soft, c.loud, 64});
        const std::vector<PlugWrap::cMidiEvent> all = eventsOf(store, "T_Trig");
        ASSERT_EQ(all.size(), c.keys.size());
        for (size_t i = 0; i < all.size(); ++i)
            EXPECT_EQ(all[i].fData1, c.keys[i]) << "event " << i;
        EXPECT_EQ(NotePairs::check(all, {.strayNoteOffIsFault = true}), "");
    }
}

TEST_F(LuaGGUIWindowMidiProcsTest, ProcessMidiFileRunsThePassBetweenSlotsOrChangesNothing)
{
    auto window = makeWindow();
    const Model::pStore store = stores.back();
    makeSlot(store, "S");
    makeSlot(store, "D", 2);
    setEvents(store, "S_Events_1", {event(0, 0x99, 36, 100), event(480, 0x99, 36, 0)});
    setNumber(store, "S_LengthPPQ", 7680.0f);
    setNumber(store, "S_TempoBPM", 97.0f);
    const uint32_t timeSign[4] = {3, 2, 24, 8};
    store->setString(store->find("S_TimeSign"), reinterpret_cast<const char*>(timeSign), 16);

    const int timeSignSizeBefore = store->getStringSize(store->find("D_TimeSign"));
    LuaBind::LuaValueMap bad;
    bad[LuaValue("Enable")] = LuaValue(1);
    bad[LuaValue("Swing")] = LuaValue(1);
    EXPECT_EQ("processMidiFile paramparse Failed!",
              errorOf([&] { call(*window, "processMidiFile", {bad, "S", 1, "D", 2}); }));
    EXPECT_EQ(number(store, "D_TempoBPM"), 0.0f);
    EXPECT_EQ(store->getStringSize(store->find("D_TimeSign")), timeSignSizeBefore);
    EXPECT_TRUE(eventsOf(store, "D_Events_2").empty());

    LuaBind::LuaValueMap settings;
    settings[LuaValue("Enable")] = LuaValue(1);
    settings[LuaValue("Speed")] = LuaValue(1);
    call(*window, "processMidiFile", {settings, "S", 1, "D", 2});
    EXPECT_EQ(number(store, "D_TempoBPM"), 97.0f);
    EXPECT_EQ(number(store, "D_LengthPPQ"), 15360.0f);
    EXPECT_EQ(store->getStringSize(store->find("D_TimeSign")), 16);
    const std::vector<PlugWrap::cMidiEvent> out = eventsOf(store, "D_Events_2");
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[1].fSampleOffset, 960);
    EXPECT_EQ(out[1].fStatus, 0x89);
    EXPECT_EQ(out[1].fData2, 64);
    EXPECT_EQ("No such model param: X_Events_1",
              errorOf([&] { call(*window, "processMidiFile", {settings, "X", 1, "D", 2}); }));
}

TEST_F(LuaGGUIWindowMidiProcsTest, SendMidiEventAppendsLast)
{
    auto window = makeWindow();
    const Model::pStore store = stores.back();
    store->create("Queue", Model::kTypeString);
    setEvents(store, "Queue", {event(0, 0x90, 36, 100), event(10, 0x80, 36, 0)});
    call(*window, "sendMidiEvent", {"Queue", 3e10, 0x199, 38, 90});
    const std::vector<PlugWrap::cMidiEvent> events = eventsOf(store, "Queue");
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[2].fSampleOffset, INT32_MAX); // a script's time saturates
    EXPECT_EQ(events[2].fStatus, 0x99);            // bytes keep their low 8 bits
    EXPECT_EQ(events[2].fData1, 38);
    EXPECT_EQ(events[2].fData2, 90);
    EXPECT_EQ(events[2].fReserved, 0);
    EXPECT_TRUE(call(*window, "sendMidiEvent", {"Missing", 0, 0x90, 1, 1}).empty());
}

// The player takes the injection object over on the audio thread (copies it and empties it in one compare-and-set)
// while the window appends: every event sent arrives once, in the order sent, never twice, never wiped unseen.
TEST_F(LuaGGUIWindowMidiProcsTest, ConcurrentSendMidiEventWhileTakenAppendsEachEventOnce)
{
    auto window = makeWindow();
    const Model::pStore store = stores.back();
    const int id = store->create("P_EventsInjected", Model::kTypeString);
    store->setString(id, "", -1);
    constexpr int kEvents = 5000;
    std::atomic<bool> done{false};
    std::vector<PlugWrap::cMidiEvent> taken;
    std::thread player([&] {
        std::vector<char> bytes(64 * 1024);
        for (bool last = false; !last;)
        {
            last = done.load();
            const int size = store->getStringSize(id);
            if (size <= 0 || static_cast<size_t>(size) > bytes.size())
            {
                std::this_thread::yield();
                continue;
            }
            const int copied = store->copyString(id, bytes.data(), size);
            if (store->compareAndSetString(id, bytes.data(), copied, nullptr, 0) != Model::eCompareAndSet::kSet)
            {
                last = false;
                continue;
            }
            for (int at = 0; at + 8 <= copied; at += 8)
            {
                PlugWrap::cMidiEvent event;
                std::memcpy(&event, bytes.data() + at, 8);
                taken.push_back(event);
            }
        }
    });
    for (int n = 0; n < kEvents; ++n)
        call(*window, "sendMidiEvent", {"P_EventsInjected", n, n % 2 == 0 ? 0x90 : 0x80, n / 2 % 128, 1 + n / 256});
    done.store(true);
    player.join();
    ASSERT_EQ(taken.size(), size_t{kEvents}) << "each event once";
    for (int n = 0; n < kEvents; ++n)
        ASSERT_EQ(taken[static_cast<size_t>(n)].fSampleOffset, n) << "in the order sent";
    EXPECT_EQ(store->getStringSize(id), 0);
}

// Nothing takes the events (a host that stopped processing) while a script keeps sending: the object keeps at most
// the cap a player can take beside what it still holds, and what the cap pushes out goes as a receiver misses it
// least: a note-on together with its own note-off, never the note-off of a note that has left already. What left
// before and what waits then still play in pairs, and every event that went is counted.
TEST_F(LuaGGUIWindowMidiProcsTest, SendMidiEventKeepsAnUntakenQueueCappedAndInPairs)
{
    constexpr int kCap = Block::cMidiPlayerBlock::kInjectedWaitingCap;
    struct cCase
    {
        const char* layout;
        std::function<void(const std::function<void(int, int, int)>&)> body; // sends (status, data1, data2)
    };
    const cCase cases[] = {
        {"each note-on, then its note-off",
         [](const auto& send) {
             for (int n = 0; n < kCap / 2 + 500; ++n)
             {
                 send(0x91 + n / 128 % 15, n % 128, 100);
                 send(0x81 + n / 128 % 15, n % 128, 0);
             }
             send(0x80, 64, 0); // the note-off of the note that left first, with the queue full of pairs
         }},
        {"note-ons past the cap, then some note-offs and the all-notes-off",
         [](const auto& send) {
             for (int n = 0; n < kCap + 50; ++n)
                 send(0x91 + n / 128 % 15, n % 128, 100);
             // A note-off of the note that left first arrives with the queue full of note-ons.
             send(0x80, 64, 0);
             for (int n = 0; n < 100; ++n)
                 send(0x81 + n / 128 % 15, n % 128, 0);
             for (int channel = 1; channel < 16; ++channel)
                 send(0xB0 + channel, 123, 0);
         }},
    };
    for (const cCase& c : cases)
    {
        SCOPED_TRACE(c.layout);
        auto window = makeWindow();
        const Model::pStore store = stores.back();
        store->create("Queue", Model::kTypeString);
        uint64_t sent = 0;
        auto send = [&](int status, int data1, int data2) {
            call(*window, "sendMidiEvent", {"Queue", static_cast<int>(sent % 60), status, data1, data2});
            ++sent;
        };
        // One note leaves before the queue fills: its note-off (the body's only event on channel 0) must not be dropped.
        send(0x90, 64, 100);
        const std::vector<PlugWrap::cMidiEvent> left = eventsOf(store, "Queue");
        setEvents(store, "Queue", {});
        c.body(send);

        const int id = store->find("Queue");
        EXPECT_LE(store->getStringSize(id), kCap * 8) << "the waiting text is capped";
        const std::vector<PlugWrap::cMidiEvent> waiting = eventsOf(store, "Queue");
        NotePairs::cNotePairChecker heard(NotePairs::cRules{.strayNoteOffIsFault = true, .timesInOrder = false});
        heard.feedAll(left);
        heard.feedAll(waiting);
        EXPECT_EQ(heard.finish(), "") << "every note-off after its note-on, none left sounding";
        EXPECT_EQ(cLuaGGUIWindowTestAccess::droppedMidiEvents(*window), sent - left.size() - waiting.size())
            << "every drop counted";
        EXPECT_GT(cLuaGGUIWindowTestAccess::droppedMidiEvents(*window), 0u);
    }
}

TEST_F(LuaGGUIWindowMidiProcsTest, FilterMapsAreDeliveredAndUsedAsAMapOfTheirOwnWouldBe)
{
    auto window = makeWindow();
    const Model::pStore store = stores.back();
    EXPECT_EQ(call(*window, "createMidiFilterMap", {"M", ""}).at(0).asNumber(), 0.0);
    EXPECT_EQ(call(*window, "createMidiFilterMap", {"B", ""}).at(0).asNumber(), 1.0);
    // A change made after the map was made reaches it before its next use.
    setNumber(store, "B_MAP_Internal_NoProcessing", 1.0f);
    cMidiFilterMapWithModel reference(store, "R_", "");

    store->create("Queue", Model::kTypeString);
    call(*window, "sendMidiEvent", {"Queue", 5, 0x91, 40, 100, 1});
    std::vector<PlugWrap::cMidiEvent> queue = eventsOf(store, "Queue");
    ASSERT_EQ(queue.size(), 1u);
    EXPECT_EQ(queue[0].fStatus, 0x91); // bypassed: as sent

    PlugWrap::cMidiEvent expected = event(5, 0x91, 40, 100);
    const bool kept = reference.filter().mapNoteEvent(&expected);
    call(*window, "sendMidiEvent", {"Queue", 5, 0x91, 40, 100, 0});
    queue = eventsOf(store, "Queue");
    ASSERT_EQ(queue.size(), kept ? 2u : 1u);
    if (kept)
    {
        EXPECT_EQ(queue[1].fStatus, expected.fStatus | 0x0F);
        EXPECT_EQ(queue[1].fData1, expected.fData1);
    }

    makeSlot(store, "L");
    store->create("Src", Model::kTypeString);
    store->create("Dst", Model::kTypeString);
    store->create("Raw", Model::kTypeString);
    const std::vector<PlugWrap::cMidiEvent> source = {event(0, 0x99, 36, 100), event(100, 0x89, 36, 64),
                                                      event(200, 0xB9, 4, 60)};
    setEvents(store, "Src", source);
    setNumber(store, "L_LengthPPQ", 7680.0f);
    call(*window, "filterMapMidiFile", {0, "Src", "Dst", "L", true, "Raw"});
    std::vector<PlugWrap::cMidiEvent> mapped = source;
    reference.filter().processEvents(7680, mapped, true);
    const auto bytes = [](const std::vector<PlugWrap::cMidiEvent>& events) {
        std::vector<uint8_t> out(events.size() * 8);
        if (!events.empty())
            std::memcpy(out.data(), events.data(), out.size());
        return out;
    };
    EXPECT_EQ(bytes(eventsOf(store, "Dst")), bytes(mapped));
    EXPECT_EQ(bytes(eventsOf(store, "Raw")), bytes(source));
    EXPECT_EQ(number(store, "L_LengthPPQ"), 7680.0f);
    // A handle outside the list leaves the events unfiltered.
    call(*window, "filterMapMidiFile", {7, "Src", "Dst", "L", true});
    EXPECT_EQ(bytes(eventsOf(store, "Dst")), bytes(source));

    // A hex text saved through the map holds its first track as the map gives it back.
    const std::string hexText = hexTextOf({event(0, 0x99, 36, 100), event(480, 0x89, 36, 64)});
    store->create("Hex", Model::kTypeString);
    store->setString(store->find("Hex"), hexText.c_str(), -1);
    call(*window, "saveMidiFileFromHex", {"Hex", "mapped.mid", "", false, 0});
    cMidiFile expectedFile;
    cMidiParserReadTextMem hexSource(hexText.c_str());
    ASSERT_EQ(expectedFile.read(&hexSource), cMidiFile::kReadOk);
    reference.filter().processEvents(0, expectedFile.tracks.front().events, true);
    std::vector<uint8_t> expectedBytes;
    {
        cMidiParserWriteStreamMem sink(expectedBytes);
        expectedFile.write(&sink, 0, nullptr);
    }
    EXPECT_EQ(resource("user", "mapped.mid"), expectedBytes);
}

// Asked again for the same prefix and table, a script gets the map it has, not one more filter and store observer
// for every idle to deliver to; past kMaxMidiFilterMaps maps a new one is refused with an error the script sees,
// and the maps it has are still answered.
TEST_F(LuaGGUIWindowMidiProcsTest, FilterMapsAreMadeOncePerPrefixAndTableAndCapped)
{
    auto window = makeWindow();
    struct Case
    {
        const char* prefix;
        const char* table;
        double handle;
    };
    const Case cases[] = {{"M", "", 0}, {"M", "", 0}, {"B", "", 1}, {"M", "a,b", 2}, {"B", "", 1}, {"M", "", 0}};
    for (const Case& c : cases)
        EXPECT_EQ(call(*window, "createMidiFilterMap", {c.prefix, c.table}).at(0).asNumber(), c.handle)
            << c.prefix << " " << c.table;

    const size_t cap = cLuaGGUIWindow::kMaxMidiFilterMaps;
    for (size_t k = 3; k < cap; ++k)
        EXPECT_EQ(call(*window, "createMidiFilterMap", {"M", "table " + std::to_string(k)}).at(0).asNumber(),
                  double(k));
    const std::string refused = scriptError(*window, "cpp:proc('createMidiFilterMap', 'M', 'one more')");
    EXPECT_TRUE(contains(refused, "createMidiFilterMap: a window makes at most " + std::to_string(cap) +
                                      " filter maps"))
        << refused;
    EXPECT_EQ(lua(*window, "return cpp:proc('createMidiFilterMap', 'M', 'a,b')").asNumber(), 2.0);
    EXPECT_EQ(lua(*window, "return cpp:proc('createMidiFilterMap', 'M', 'table " + std::to_string(cap - 1) + "')")
                  .asNumber(),
              double(cap - 1));
}

TEST_F(LuaGGUIWindowMidiProcsTest, SavedTableReadsBackThroughAnotherProgram)
{
    if (std::system("command -v midicsv >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "midicsv is not installed";
    auto window = makeWindow();
    write("user", "one.mid", fileText({{event(0, 0x99, 36, 100), event(480, 0x89, 36, 64), event(240, 0x99, 38, 90),
                                        event(480, 0x89, 38, 0)}}));
    const LuaValue table = call(*window, "loadMidiFile", {"user", "one.mid", false}).at(0);
    call(*window, "saveMidiFile", {"user", "saved.mid", table});
    const std::string lines = midicsvText(resource("user", "saved.mid"), "saved_table.mid");
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(std::string::npos, lines.find("0, 0, Header, 0, 1, 960")) << lines;
    EXPECT_NE(std::string::npos, lines.find("1, 0, Tempo, 500000")) << lines;
    EXPECT_NE(std::string::npos, lines.find("1, 0, Note_on_c, 9, 36, 100")) << lines;
    EXPECT_NE(std::string::npos, lines.find("1, 480, Note_off_c, 9, 36, 64")) << lines;
    EXPECT_NE(std::string::npos, lines.find("1, 720, Note_on_c, 9, 38, 90")) << lines;
    EXPECT_NE(std::string::npos, lines.find("1, 1200, Note_off_c, 9, 38, 0")) << lines;
}

TEST_F(LuaGGUIWindowMidiProcsTest, SavesStayInsideTheUserDomain)
{
    auto window = makeWindow();
    const Model::pStore store = stores.back();
    makeSlot(store, "P");
    store->create("Hex", Model::kTypeString);
    store->setString(store->find("Hex"), hexTextOf({event(0, 0x99, 36, 100)}).c_str(), -1);
    for (const char* path : {"../escaped.mid", "/tmp/escaped.mid"})
    {
        const std::string fromEvents =
            errorOf([&] { call(*window, "saveMidiFileFromEvents", {"P", 1, path, "Kick"}); });
        const std::string fromHex = errorOf([&] { call(*window, "saveMidiFileFromHex", {"Hex", path}); });
        EXPECT_TRUE(contains(fromEvents, "path leaves its domain")) << fromEvents;
        EXPECT_TRUE(contains(fromHex, "path leaves its domain")) << fromHex;
    }
}

// A format-1 file whose tempo changes five times, through every road a script has: the table carries the tempo
// map, a file saved from the table and the hex text keep it at the same ticks (as the independent reader sees
// them), and the player slot, which keeps one tempo, says so in its result instead of playing a wrong speed
// silently; its events still sort a program change before the note-on of its tick.
TEST_F(LuaGGUIWindowMidiProcsTest, AMultiTempoFileKeepsItsTempoMapOnEveryRoad)
{
    if (std::system("command -v midicsv >/dev/null 2>&1 && command -v csvmidi >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "midicsv is not installed";
    const std::vector<uint8_t> bytes = csvmidiBytes("tempo_map_format1.csv");
    ASSERT_FALSE(bytes.empty());
    const auto expected = midicsvTempos(midicsvText(bytes, "tempo_map.mid"));
    ASSERT_EQ(expected.size(), 5u);
    auto window = makeWindow();
    const Model::pStore store = stores.back();
    makeSlot(store, "P");
    write("user", "tempo.mid", std::string(bytes.begin(), bytes.end()));

    // The table.
    const LuaValue table = call(*window, "loadMidiFile", {"user", "tempo.mid", false}).at(0);
    const LuaBind::LuaValueMap& map = table[LuaValue("tempoMap")].asTable();
    ASSERT_EQ(map.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i)
    {
        const LuaValue& change = map.at(LuaValue(i + 1));
        EXPECT_EQ(change[LuaValue("tick")].asNumber(), static_cast<double>(expected[i].first)) << i;
        EXPECT_EQ(change[LuaValue("microsecondsPerQuarterNote")].asNumber(), expected[i].second) << i;
        EXPECT_NEAR(change[LuaValue("tempo")].asNumber(), 60e6 / expected[i].second, 1e-9) << i;
    }

    // Saved from the table, and as hex text.
    call(*window, "saveMidiFile", {"user", "saved_tempo.mid", table});
    EXPECT_EQ(midicsvTempos(midicsvText(resource("user", "saved_tempo.mid"), "saved_tempo.mid")), expected);
    const std::string hex = call(*window, "loadMidiFileToHex", {"user", "tempo.mid", false}).at(0).asString();
    std::vector<uint8_t> hexBytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        hexBytes.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    EXPECT_EQ(midicsvTempos(midicsvText(hexBytes, "hex_tempo.mid")), expected);

    // The slot: one tempo, said so.
    const LuaValueList loaded = call(*window, "loadMidiFile", {"user", "tempo.mid", false, "P"});
    ASSERT_EQ(loaded.size(), 1u);
    EXPECT_NE(loaded[0].asString().find("changes tempo 4 times (first at tick 96)"), std::string::npos)
        << loaded[0].asString();
    // The file's single tempo is the first of the last track that has one: the bass track's 480000.
    EXPECT_EQ(number(store, "P_TempoBPM"), 125.0f);
    EXPECT_NE(loaded[0].asString().find("125.000 BPM"), std::string::npos);
    const LuaValueList set = call(*window, "setMidiFile", {table, "P"});
    ASSERT_EQ(set.size(), 1u);
    EXPECT_NE(set[0].asString().find("a player slot keeps one tempo"), std::string::npos);
    const std::vector<PlugWrap::cMidiEvent> slot = eventsOf(store, "P_Events_1");
    const auto at96 = std::find_if(slot.begin(), slot.end(), [](const auto& e) { return e.fSampleOffset == 1920; });
    ASSERT_NE(at96, slot.end());
    EXPECT_EQ(at96->fStatus, 0xC9) << "the program change of tick 96 comes before its note-on";
}
