// The procedures over every instance's store (merge recorded MIDI, set and get
// by name) and the two that prepare MIDI data for this instance: the
// recorded-event list from a MIDI text, and key-trigger records that the
// key-trigger block takes on the audio thread while the window appends.

#include <gtest/gtest.h>

#include <array>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cctype>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "../../platform/blocks/BlockTestBlocks.h"
#include "GUIWindowFixture.h"
#include "platform/midi/MidiTrigBlock.h"
#include "platform/model/ModelSets.h"
#include "tamber/beats/MidiFile.h"
#include "tamber/beats/MidiParserStreams.h"

namespace
{
using LuaBind::LuaValue;
using LuaBind::LuaValueMap;

/** Tick, status, data bytes. */
struct Note
{
    // Position from the start of the track, not the distance from the previous event that the MIDI
    // file itself holds; midiText and tracksOf convert between the two.
    uint32_t tick;
    uint8_t status;
    uint8_t data1;
    uint8_t data2;
    bool operator==(const Note&) const = default;
};

// Lets a failed comparison of notes print their values instead of raw bytes.
std::ostream& operator<<(std::ostream& out, const Note& n)
{
    // The braces turn the bytes into int; streamed as uint8_t they would come out as characters.
    return out << "{" << n.tick << ", " << int{n.status} << ", " << int{n.data1} << ", " << int{n.data2} << "}";
}

/** A MIDI file as hex text with one track per list, notes at absolute ticks (960 per quarter). */
std::string midiText(const std::vector<std::vector<Note>>& tracks)
{
    cMidiFile file;
    for (const auto& notes : tracks)
    {
        // A list without notes still adds a track, so {{}} gives a file with one empty track and
        // {} a file with none.
        cMidiTrack& track = file.tracks.emplace_back();
        uint32_t time = 0;
        for (const Note& n : notes)
        {
            // Events store the distance from the one before, so ticks 0, 480, 1920 are written as
            // 0, 480, 1440. Notes must be listed in ascending ticks: the subtraction is unsigned
            // and an earlier tick would wrap to a huge delta.
            track.events.push_back(makeMidiFileEvent(n.tick - time, n.status, n.data1, n.data2));
            time = n.tick;
        }
    }
    std::vector<char> text;
    cMidiParserWriteTextMem sink(text);
    // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
    // returns a value.
    EXPECT_EQ(cMidiFile::kWriteOk, file.write(&sink, 0, nullptr));
    return std::string(text.begin(), text.end());
}

/** The tracks of a MIDI text, notes at absolute ticks. */
std::vector<std::vector<Note>> tracksOf(const std::string& text)
{
    cMidiFile file;
    cMidiParserReadTextMem source(text.c_str());
    EXPECT_EQ(cMidiFile::kReadOk, file.read(&source)) << file.readError;
    std::vector<std::vector<Note>> out;
    for (const cMidiTrack& track : file.tracks)
    {
        out.emplace_back();
        uint32_t time = 0;
        for (const PlugWrap::cMidiEvent& e : track.events)
        {
            // Summing the deltas restores the absolute ticks, the reverse of midiText: 0, 480,
            // 1440 become 0, 480, 1920.
            time += midiEventDelta(e);
            out.back().push_back({time, e.fStatus, e.fData1, e.fData2});
        }
    }
    return out;
}

class LuaGGUIWindowCrossInstanceProcsTest : public GUIWindowFixture
{
protected:
    static void setText(const Model::pStore& store, const char* name, const std::string& value)
    {
        // Length -1 stores the text up to its zero byte and keeps that zero, so even an empty text
        // occupies one byte. The name may exist already; tests call this again to reset a value.
        store->setString(store->create(name, Model::kTypeString), value.c_str(), -1);
    }
    static std::string bytes(const Model::pStore& store, const char* name)
    {
        // A missing name throws here instead of reading as an empty value.
        const int id = Model::getIdOrThrow(store, name);
        std::string out(static_cast<size_t>(store->getStringSize(id)), '\0');
        // Cut to the number of bytes actually copied, so the result can be compared byte for byte,
        // zeros included.
        out.resize(static_cast<size_t>(store->copyString(id, out.data(), static_cast<int>(out.size()))));
        return out;
    }
};

std::string record(std::vector<uint8_t> values)
{
    // A record is 21 bytes, the key followed by 20 settings. Settings that are not given are zero:
    // {36, 1, 2, 3} is followed by 17 zero bytes.
    values.resize(21, 0);
    return std::string(values.begin(), values.end());
}
} // namespace

TEST_F(LuaGGUIWindowCrossInstanceProcsTest, MergingJoinsEveryInstancesTakeInTheCallersObject)
{
    auto window = makeWindow();
    // Taken before further stores are made, since back() would then no longer be the window's own
    // store.
    const Model::pStore a = stores.back();
    // With one instance nothing is read or written.
    const std::string mine = midiText({{{0, 0x90, 36, 100}, {960, 0x80, 36, 0}}});
    setText(a, "Take", mine);
    EXPECT_EQ((std::vector<double>{1.0}), numbers(*window, "mergeMidiOfAllPlugInstances", {"Take"}));
    EXPECT_EQ(mine + '\0', bytes(a, "Take"));

    const Model::pStore b = makeStore();
    const Model::pStore c = makeStore(); // holds no take: skipped
    const std::string theirs = midiText({{{0, 0x90, 36, 100}, {480, 0x90, 40, 90}, {1920, 0x80, 40, 0}}});
    setText(b, "Take", theirs);
    setText(c, "Take", "");
    // The result counts all three instances, including the one whose take is empty.
    EXPECT_EQ((std::vector<double>{3.0}), numbers(*window, "mergeMidiOfAllPlugInstances", {"Take"}));
    const std::string merged = bytes(a, "Take");
    ASSERT_FALSE(merged.empty());
    EXPECT_EQ('\0', merged.back()) << "stored with its terminating zero";
    // Union of both takes: 0 and 960 come from the caller, 0, 480 and 1920 from the other
    // instance. The note-on at 0 is identical in both and so appears once, leaving four events.
    const std::vector<std::vector<Note>> expected = {
        {{0, 0x90, 36, 100}, {480, 0x90, 40, 90}, {960, 0x80, 36, 0}, {1920, 0x80, 40, 0}}};
    EXPECT_EQ(expected, tracksOf(merged.c_str())) << "one track in time order, the shared note-on once";
    EXPECT_EQ(theirs + '\0', bytes(b, "Take")) << "only the caller's object changes";

    // Texts that yield no track write nothing.
    setText(a, "Other", "");
    // Neither an empty text nor an unreadable one gives a track, so the caller's object must keep
    // its single zero byte, while the result still counts the instances.
    setText(b, "Other", "not midi");
    EXPECT_EQ((std::vector<double>{3.0}), numbers(*window, "mergeMidiOfAllPlugInstances", {"Other"}));
    EXPECT_EQ(std::string(1, '\0'), bytes(a, "Other"));
    EXPECT_EQ("No such model param: Missing",
              errorOf([&] { call(*window, "mergeMidiOfAllPlugInstances", {"Missing"}); }));
}

TEST_F(LuaGGUIWindowCrossInstanceProcsTest, RecordedEventsComeFromTheFirstTrackWithAbsoluteTimes)
{
    auto window = makeWindow();
    const Model::pStore store = stores.back();
    // The second track is there to be ignored: its event at tick 5 would otherwise show up between
    // 0 and 10.
    const std::string text =
        midiText({{{0, 0x90, 36, 100}, {10, 0xB0, 7, 90}, {15, 0x80, 36, 0}}, {{5, 0x90, 50, 1}}});
    call(*window, "setRecordedMidiEventsFromMidiText", {text});
    const std::string events = bytes(store, "RecordedMidiEvents");
    // Three events of 8 bytes each, with no terminating zero after them.
    ASSERT_EQ(24u, events.size());
    const uint32_t times[] = {0, 10, 15};
    const uint8_t statuses[] = {0x90, 0xB0, 0x80};
    for (size_t i = 0; i < 3; ++i)
    {
        uint32_t time = 0;
        // Each entry starts with a 4-byte time in the machine's byte order, and the status is the
        // byte after it. Copying avoids reading a uint32_t through a char pointer that may not be
        // aligned for it.
        std::memcpy(&time, events.data() + 8 * i, 4);
        EXPECT_EQ(times[i], time);
        EXPECT_EQ(statuses[i], static_cast<uint8_t>(events[8 * i + 4]));
    }
    // Lower-case hex reads the same.
    std::string lower = text;
    // The cast to unsigned char is required because tolower is undefined for negative char values.
    for (char& ch : lower)
        ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    call(*window, "setRecordedMidiEventsFromMidiText", {lower});
    EXPECT_EQ(events, bytes(store, "RecordedMidiEvents"));

    // Whatever is no MIDI file with events empties the list.
    for (const std::string& bad : {std::string("zz"), std::string(), text.substr(0, text.size() - 6),
                                   midiText({{}}), midiText({})})
    {
        SCOPED_TRACE(bad);
        // The list is filled again before each bad text, so the size of 0 below can only come from
        // the bad text having cleared it.
        call(*window, "setRecordedMidiEventsFromMidiText", {text});
        call(*window, "setRecordedMidiEventsFromMidiText", {bad});
        EXPECT_EQ(0, store->getStringSize(store->find("RecordedMidiEvents")));
    }
}

TEST_F(LuaGGUIWindowCrossInstanceProcsTest, SetAndGetReachEveryInstanceHoldingTheName)
{
    auto window = makeWindow();
    const Model::pStore a = stores.back();
    const Model::pStore b = makeStore();
    const Model::pStore c = makeStore();
    // Only two of the three stores get the name at first, so the set call has one store to pass
    // over.
    a->create("Gain", Model::kTypeFloat);
    b->create("Gain", Model::kTypeFloat);
    call(*window, "setInAllInstances", {"Gain", 0.25});
    EXPECT_EQ(0.25f, number(a, "Gain"));
    EXPECT_EQ(0.25f, number(b, "Gain"));
    EXPECT_EQ(-1, c->find("Gain")) << "a store without the name is skipped";

    // Each store now holds a different value, so the order of the returned table shows which
    // instance an entry came from.
    setNumber(b, "Gain", 0.5f);
    c->setFloat(c->create("Gain", Model::kTypeFloat), 0.75f);
    const LuaValueMap floats = call(*window, "getFromAllInstances", {"Gain"}).at(0).asTable();
    EXPECT_EQ((LuaValueMap{{LuaValue(1), LuaValue(0.25)}, {LuaValue(2), LuaValue(0.5)}, {LuaValue(3), LuaValue(0.75)}}),
              floats)
        << "oldest instance first";

    setText(a, "Label", "");
    setText(c, "Label", "");
    // The explicit length of 10 keeps the zero in the middle and the text after it; built from the
    // literal alone, the string would already end at "kick".
    call(*window, "setInAllInstances", {"Label", std::string("kick\0snare", 10)});
    EXPECT_EQ("kick", text(a, "Label")) << "a text is stored up to its first zero byte";
    EXPECT_EQ("kick", text(c, "Label"));
    // The second store never got a "Label", yet it keeps its place in the table, so indexes still
    // match the instances.
    const LuaValueMap texts = {
        {LuaValue(1), LuaValue("kick")}, {LuaValue(2), LuaValue("")}, {LuaValue(3), LuaValue("kick")}};
    EXPECT_EQ(texts, call(*window, "getFromAllInstances", {"Label"}).at(0).asTable())
        << "an instance without the name reads as an empty text";

    for (const char* procedure : {"setInAllInstances", "getFromAllInstances"})
        EXPECT_EQ("No such model param: Missing", errorOf([&] { call(*window, procedure, {"Missing", 1}); }))
            << procedure;
    EXPECT_NE("(none)", errorOf([&] { call(*window, "setInAllInstances", {"Gain", true}); }))
        << "a value of another type is refused";
    // The refused call must also leave the earlier value in place.
    EXPECT_EQ(0.25f, number(a, "Gain"));
}

TEST_F(LuaGGUIWindowCrossInstanceProcsTest, KeyTriggerRecordsAreQueuedWholeAndBounded)
{
    auto window = makeWindow();
    const Model::pStore store = stores.back();
    // The empty text still holds one zero byte. The first append has to drop it, or the record
    // would start at offset 1 and the exact comparison below would fail.
    setText(store, "Trig_KeyTrigInjected36", "");
    call(*window, "setKeyTrig", {"Trig_KeyTrigInjected36", 36, 1, 2, 3});
    EXPECT_EQ(record({36, 1, 2, 3}), bytes(store, "Trig_KeyTrigInjected36"));
    // 36 + 256 = 292 wraps to 36, -1 to 255 and 258 to 2, while 4.9 loses its fraction and becomes
    // 4.
    call(*window, "setKeyTrig", {"Trig_KeyTrigInjected36", 36 + 256, -1, 258, 4.9, LuaValue(), 6});
    EXPECT_EQ(record({36, 1, 2, 3}) + record({36, 255, 2, 4, 0, 6}), bytes(store, "Trig_KeyTrigInjected36"))
        << "each value's low 8 bits; nil is 0";

    LuaBind::LuaValueList many = {"Trig_KeyTrigInjected36", 40};
    // 25 settings, five more than a record has room for.
    for (int i = 1; i <= 25; ++i)
        many.emplace_back(i);
    setText(store, "Trig_KeyTrigInjected36", "");
    call(*window, "setKeyTrig", many);
    EXPECT_EQ(record({40, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20}),
              bytes(store, "Trig_KeyTrigInjected36"))
        << "settings after the twentieth are ignored";

    // A partial record a script left is dropped; beyond the block's reserve the oldest records go.
    store->setString(store->find("Trig_KeyTrigInjected36"), "abc", 3);
    // Each record carries its index as key, which makes it visible which ones survive.
    for (int i = 0; i < 70; ++i)
        call(*window, "setKeyTrig", {"Trig_KeyTrigInjected36", i});
    const std::string queued = bytes(store, "Trig_KeyTrigInjected36");
    // 64 of the 70 records remain, so keys 0 to 5 are gone: the first record has key 6 and the
    // last, at offset 63 * 21, has key 69.
    ASSERT_EQ(64u * 21u, queued.size());
    EXPECT_EQ(6, queued.front());
    EXPECT_EQ(69, queued[63 * 21]);

    EXPECT_EQ("No such model param: Missing", errorOf([&] { call(*window, "setKeyTrig", {"Missing", 36}); }));
}

// The block takes the object over on its own thread (as the engine delivers its notifications between batches)
// while the window appends bursts of records: after each burst the newest record reaches the key's notes, and
// an older one never replaces a newer one.
TEST_F(LuaGGUIWindowCrossInstanceProcsTest, ConcurrentKeyTrigAppendsAndBlockTakesLoseNoNewestRecord)
{
    auto window = makeWindow();
    const Model::pStore store = stores.back();
    const Model::ObserverHandle engineHandle = store->createObserverHandle(nullptr, false, -1);
    Block::cCreateArguments args = BlockTest::makeArgs("Root/Trig", "", store);
    args.fPrefix = "Trig_";
    args.fObserverHandle = engineHandle;
    auto block = std::make_shared<Block::cMidiTrigBlock>(args);
    // Looked up after the block is built, because the test does not create this object itself.
    const int id = store->find("Trig_KeyTrigInjected5");

    std::atomic<bool> done{false};
    std::atomic<int> highestSeen{0};
    std::atomic<bool> wentBack{false};
    // Notes 1 and 2 carry the record's number (0 before the first record).
    const auto numberOf = [](const std::array<uint8_t, 20>& notes) {
        // Record 123 is sent as notes 2 and 24 and decodes to (2 - 1) * 100 + 23. The added 1
        // keeps the first note of a real record from being 0, which stands for no record yet. The
        // 400 bursts send 799 records, so both notes fit in a byte.
        return notes[0] == 0 ? 0 : (notes[0] - 1) * 100 + (notes[1] - 1);
    };
    std::thread audio([&] {
        while (!done.load())
        {
            store->deliverQueued(engineHandle);
            // The next batch takes over what was in another writer's way at its notification.
            block->objectChanged(id, 0);
            const int seen = numberOf(block->getSlot(60));
            if (seen < highestSeen.load())
                wentBack = true;
            // The separate load and store are enough because only this thread writes highestSeen;
            // the test thread just reads it.
            highestSeen = std::max(highestSeen.load(), seen);
        }
    });
    int n = 0;
    int lost = 0;
    for (int burst = 0; burst < 400; ++burst)
    {
        // Bursts of one, two and three records alternate, so the block meets both single and
        // queued records.
        for (int i = 0; i <= burst % 3; ++i)
        {
            ++n;
            call(*window, "setKeyTrig", {"Trig_KeyTrigInjected5", 60, n / 100 + 1, n % 100 + 1});
        }
        // The wait is bounded so that a lost record ends in a failed expectation and not in an
        // endless loop.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (highestSeen.load() < n && std::chrono::steady_clock::now() < until)
            std::this_thread::yield();
        lost += highestSeen.load() < n ? 1 : 0;
        // One loss settles the result; going on could cost two seconds for each remaining burst.
        if (lost > 0)
            break;
    }
    done = true;
    // The block is read directly below, which is only free of a data race once the other thread
    // has ended.
    audio.join();
    EXPECT_EQ(0, lost) << "the newest record of a burst was emptied unseen";
    EXPECT_EQ(n, numberOf(block->getSlot(60)));
    // Everything queued has been taken over, and the emptied object holds no bytes at all.
    EXPECT_EQ(0, store->getStringSize(id));
    EXPECT_FALSE(wentBack.load()) << "an older record never replaced a newer one";
}
