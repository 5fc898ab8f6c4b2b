// The key trigger block: injected 21-byte records set a key's layered notes;
// every event of that key is followed by its copies.

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "MidiTestSupport.h"
#include "platform/midi/MidiTrigBlock.h"

namespace
{

using BlockTest::midi;
using namespace MidiTest;

// Byte 0 holds the key and bytes 1 to 20 the notes; places not filled stay 0 and notes past the
// twentieth are dropped. record(60, {64, 67}) gives 60, 64, 67 and eighteen zeros.
std::string record(uint8_t key, const std::vector<uint8_t>& notes)
{
    std::string bytes(21, '\0');
    bytes[0] = static_cast<char>(key);
    for (size_t i = 0; i < notes.size() && i < 20; ++i)
        bytes[1 + i] = static_cast<char>(notes[i]);
    return bytes;
}

class MidiTrigBlockTest : public testing::Test
{
protected:
    MidiTrigBlockTest()
    {
        Block::cCreateArguments args = makeArgs(store, "Trig");
        args.fObserverHandle = handle;
        block = std::make_shared<Block::cMidiTrigBlock>(args);
        BlockTest::prepareWithPorts(block, 48000.0f);
        source = std::make_shared<BlockTest::cMidiScheduleSource>(makeArgs(store, "Src"));
        BlockTest::prepareWithPorts(source, 48000.0f);
        BlockTest::connect(source, "outMidi", block, "inMidi");
        collector = std::make_unique<BlockTest::cMidiCollector>(block, source.get());
    }
    /** Appends bytes to injection object n, as the window's procedure does. */
    void inject(int n, const std::string& bytes)
    {
        const int id = store->find(("Trig_KeyTrigInjected" + std::to_string(n)).c_str());
        std::vector<char> old(static_cast<size_t>(store->getStringSize(id)));
        store->copyString(id, old.data(), static_cast<int>(old.size()));
        // A newly made object holds a single NUL byte, which has to count as empty here. Kept, it
        // would shift the first record by one byte and the block would read key 0.
        std::string text = old.size() == 1 && old[0] == '\0' ? std::string() : std::string(old.begin(), old.end());
        text += bytes;
        store->setString(id, text.data(), static_cast<int>(text.size()));
    }
    /** Delivers the engine's handle, then sends events in the next batch and returns what leaves. */
    std::vector<PlugWrap::cMidiEvent> send(const std::vector<PlugWrap::cMidiEvent>& events)
    {
        // Store changes wait on the handle until they are delivered, so an injection has to be
        // delivered before the batch runs for the events of that batch to meet it.
        store->deliverQueued(handle);
        source->at(collector->nextStamp, events);
        std::vector<PlugWrap::cMidiEvent> out;
        for (const auto& r : collector->run(1))
            out.push_back(r.event);
        return out;
    }

    // The order of these members matters: handle is created from store, and destruction runs
    // backwards, so the collector, which was given source as a bare pointer, goes before source
    // does.
    Model::pStore store = makeHostStore(1000);
    Model::ObserverHandle handle = store->createObserverHandle(nullptr, false, -1);
    std::shared_ptr<Block::cMidiTrigBlock> block;
    std::shared_ptr<BlockTest::cMidiScheduleSource> source;
    std::unique_ptr<BlockTest::cMidiCollector> collector;
};

} // namespace

TEST_F(MidiTrigBlockTest, RecordLayersNoteOnsAndNoteOffsAlike)
{
    EXPECT_EQ(store->getStringSize(store->find("Trig_KeyTrigInjected127")), 1) << "made empty: one NUL byte";
    inject(3, record(60, {64, 67}));
    const auto out = send({midi(5, 0x91, 60, 100), midi(9, 0x81, 60, 0), midi(10, 0xB0, 61, 1)});
    // Two layers turn each event of key 60 into three: 3 for the note-on, 3 for the note-off and 1
    // for the controller, whose first data byte is 61. Copies keep the offset, channel and second
    // data byte of their event.
    ASSERT_EQ(out.size(), 7u);
    const uint8_t keys[] = {60, 64, 67, 60, 64, 67, 61};
    for (size_t i = 0; i < out.size(); ++i)
    {
        SCOPED_TRACE(i);
        EXPECT_EQ(out[i].fData1, keys[i]);
        EXPECT_EQ(out[i].fSampleOffset, i < 3 ? 5 : (i < 6 ? 9 : 10));
        EXPECT_EQ(out[i].fStatus, i < 3 ? 0x91 : (i < 6 ? 0x81 : 0xB0));
        EXPECT_EQ(out[i].fData2, i < 3 ? 100 : (i < 6 ? 0 : 1));
    }
    EXPECT_EQ(store->getStringSize(store->find("Trig_KeyTrigInjected3")), 0) << "taken over and emptied";
}

TEST_F(MidiTrigBlockTest, LastOfSeveralRecordsApplies)
{
    inject(0, record(60, {70}));
    inject(0, record(60, {72, 74}));
    // Both records lie in one object as 42 bytes. The first alone would give 2 events and a merged
    // list 4; the second alone gives 60, 72 and 74.
    EXPECT_EQ(send({midi(0, 0x90, 60, 1)}).size(), 3u);
    EXPECT_EQ(send({midi(1, 0x80, 60, 0)}).size(), 3u);
    inject(0, record(60, {}));
    EXPECT_EQ(send({midi(0, 0x90, 60, 1)}).size(), 1u) << "a list starting with 0 empties the slot";
}

TEST_F(MidiTrigBlockTest, ANoteOffEndsTheLayersItsNoteOnStartedWhateverTheListHoldsNow)
{
    inject(0, record(60, {64, 67}));
    send({midi(0, 0x91, 60, 100)});
    inject(0, record(60, {72}));
    // The list already holds 72 only, but the sounding layers are 64 and 67, so these have to be
    // ended or they would hang.
    const auto off = send({midi(3, 0x81, 60, 0)});
    ASSERT_EQ(off.size(), 3u);
    EXPECT_EQ((std::vector<int>{off[0].fData1, off[1].fData1, off[2].fData1}), (std::vector<int>{60, 64, 67}));
    // Struck again while its note sounds, a key first ends the layers its new list no longer plays.
    send({midi(0, 0x91, 60, 100)});
    inject(0, record(60, {67, 76}));
    // The strike before this one started 72. The new one sends the key itself, then the note-off
    // for 72, then note-ons for 67 and 76: four events.
    const auto again = send({midi(5, 0x91, 60, 90)});
    ASSERT_EQ(again.size(), 4u);
    EXPECT_EQ(again[0].fStatus, 0x91);
    EXPECT_EQ((std::vector<int>{again[1].fStatus, again[1].fData1}), (std::vector<int>{0x81, 72}));
    EXPECT_EQ((std::vector<int>{again[2].fData1, again[3].fData1}), (std::vector<int>{67, 76}));
    const auto last = send({midi(6, 0x81, 60, 0)});
    ASSERT_EQ(last.size(), 3u);
    EXPECT_EQ((std::vector<int>{last[1].fData1, last[2].fData1}), (std::vector<int>{67, 76}));
}

TEST_F(MidiTrigBlockTest, PartialTextKeepsItsWholeRecord)
{
    // These are 30 bytes: one whole record of 21 and nine bytes that make none. The nine are
    // discarded with the rest when the object is emptied.
    inject(9, record(40, {41}) + std::string(9, '\x05'));
    EXPECT_EQ(send({midi(0, 0x90, 40, 1)}).size(), 2u);
    EXPECT_EQ(store->getStringSize(store->find("Trig_KeyTrigInjected9")), 0);
}

TEST_F(MidiTrigBlockTest, KeyOutsideTheSlotsAndEmptySlotsChangeNothing)
{
    // Key 127 gets no layers although its record is well formed, and 200 is no MIDI key at all.
    inject(1, record(127, {1, 2, 3}));
    inject(2, record(200, {1, 2, 3}));
    const auto out = send({midi(0, 0x90, 127, 1), midi(1, 0x90, 10, 1)});
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].fData1, 127);
    EXPECT_EQ(out[1].fData1, 10);
}

TEST_F(MidiTrigBlockTest, TwentyNotesGiveTwentyCopies)
{
    std::vector<uint8_t> notes;
    for (uint8_t n = 1; n <= 20; ++n)
        notes.push_back(static_cast<uint8_t>(80 + n));
    inject(0, record(33, notes));
    const auto out = send({midi(4, 0x99, 33, 90)});
    // The key's own event comes first, so index 20 is the twentieth copy, with note 80 + 20 = 100.
    ASSERT_EQ(out.size(), 21u);
    EXPECT_EQ(out[20].fData1, 100);
    EXPECT_EQ(out[20].fData2, 90);
}

TEST_F(MidiTrigBlockTest, TextBeyondTheReserveIsDroppedWithoutEffect)
{
    std::string text;
    // The <= makes one record more than the reserve. Each first note lies in 51 to 70 and is never
    // 0, so if even one record were applied, the note-on would leave with a copy.
    for (size_t i = 0; i <= Block::cMidiTrigBlock::kRecordReserve; ++i)
        text += record(50, {static_cast<uint8_t>(51 + i % 20)});
    inject(4, text);
    EXPECT_EQ(send({midi(0, 0x90, 50, 1)}).size(), 1u);
    // The object is emptied even when its text is refused; otherwise the next injection would be
    // appended to the oversized text and be refused with it.
    EXPECT_EQ(store->getStringSize(store->find("Trig_KeyTrigInjected4")), 0);
    // A text within the reserve after it is taken.
    inject(4, record(50, {52}));
    EXPECT_EQ(send({midi(0, 0x90, 50, 1)}).size(), 2u);
}
