// The MIDI-to-parameter block: argument rows, list objects of int32 ids read
// once, copies on matching events of any channel, void and inactive rows, and
// ids that name no float object.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "../../utilities/AllocationCounter.h"
#include "MidiTestSupport.h"
#include "platform/midi/MidiToParamBlock.h"

namespace
{

using BlockTest::midi;
using namespace MidiTest;

using ToParamEvents = std::vector<PlugWrap::cMidiEvent>;

// Drives the block with scheduled MIDI and judges it by what it writes into four float objects of
// a store. Argument rows name a target list and a source list, and a matching event copies each
// source's value into the target at the same position. The lists are read when the block is made,
// so a test writes them with list() before it calls make(). After that, send() plays one batch and
// value() reads the result. The rows tests check the parser alone, without a store or a block.
class MidiToParamBlockTest : public testing::Test
{
protected:
    MidiToParamBlockTest()
    {
        // The four start values all differ, so a value found in a target tells which object it was
        // copied from.
        for (const char* name : {"a1", "a2", "b1", "b2"})
            ids.push_back(store->create(name, Model::kTypeFloat));
        store->setFloat(ids[0], 0.1f);
        store->setFloat(ids[1], 0.2f);
        store->setFloat(ids[2], 0.7f);
        store->setFloat(ids[3], 0.8f);
    }
    /** Writes a list object holding the ids as int32 bytes (plus extra trailing bytes). */
    void list(const char* name, const std::vector<int32_t>& listed, const std::string& extra = "")
    {
        std::string bytes(listed.size() * 4, '\0');
        // An empty vector's data() may be null, which memcpy must not be given even for zero
        // bytes.
        if (!listed.empty())
            std::memcpy(bytes.data(), listed.data(), bytes.size());
        bytes += extra;
        const int id = store->create(name, Model::kTypeString);
        // The length is passed because the bytes are binary: a small id such as 5 contains zero
        // bytes, which would end a C string early.
        store->setString(id, bytes.data(), static_cast<int>(bytes.size()));
    }
    /** Makes the block with the argument rows. */
    void make(const std::string& argument)
    {
        block = std::make_shared<Block::cMidiToParamBlock>(makeArgs(store, "M", argument));
        BlockTest::prepareWithPorts(block, 48000.0f);
        source = std::make_shared<BlockTest::cMidiScheduleSource>(makeArgs(store, "Src"));
        BlockTest::prepareWithPorts(source, 48000.0f);
        BlockTest::connect(source, "outMidi", block, "inMidi");
        collector = std::make_unique<BlockTest::cMidiCollector>(block, source.get());
    }
    /** Sends events in the next batch and returns what leaves. */
    ToParamEvents send(const ToParamEvents& events)
    {
        // The events must be scheduled at the collector's next stamp before run(1), which plays
        // just that one batch.
        source->at(collector->nextStamp, events);
        ToParamEvents out;
        for (const auto& r : collector->run(1))
            out.push_back(r.event);
        return out;
    }
    // Takes a position in ids, not a store id: value(2) reads b1.
    float value(size_t i) const { return store->getFloat(ids[i]); }

    Model::pStore store = makeHostStore();
    std::vector<int> ids; // a1, a2, b1, b2
    // Members are destroyed in reverse order, so the collector goes before the source it was
    // given, and the source before the block it feeds.
    std::shared_ptr<Block::cMidiToParamBlock> block;
    std::shared_ptr<BlockTest::cMidiScheduleSource> source;
    std::unique_ptr<BlockTest::cMidiCollector> collector;
};

} // namespace

TEST(MidiToParamRowsTest, RowsGiveTypeNumberAndListNames)
{
    // Covers a CRLF line end, spaces around a number, a type in the wrong case, a row with only a
    // type and a row with an empty type. None of them drops a row, hence five.
    const auto rows = Block::parseMidiToParamRows("cc,64,T,S\r\nnote-on, 300 ,A\nNote-On,5,X,Y\nnote-off\n,x");
    ASSERT_EQ(5u, rows.size());
    EXPECT_EQ(0xB0, rows[0].statusType);
    EXPECT_EQ(64, rows[0].number);
    EXPECT_EQ("T", rows[0].targetList);
    EXPECT_EQ("S", rows[0].sourceList);
    EXPECT_EQ(0x90, rows[1].statusType);
    // 300 is 256 + 44, so the row holds 44.
    EXPECT_EQ(300 & 0xFF, rows[1].number) << "the low 8 bits of the number";
    EXPECT_EQ("A", rows[1].targetList);
    EXPECT_EQ("", rows[1].sourceList) << "a missing field is an empty name";
    EXPECT_EQ(0xFF, rows[2].statusType) << "the type is case-sensitive";
    EXPECT_EQ(0x80, rows[3].statusType);
    EXPECT_EQ(0, rows[3].number);
    EXPECT_EQ(0xFF, rows[4].statusType);
    EXPECT_TRUE(Block::parseMidiToParamRows("").empty());
}

TEST(MidiToParamRowsTest, RowCountIsBounded)
{
    std::string text;
    for (size_t i = 0; i < Block::cMidiToParamBlock::kMaxRows + 10; ++i)
        text += "cc,1,T,S\n";
    EXPECT_EQ(Block::cMidiToParamBlock::kMaxRows, Block::parseMidiToParamRows(text).size());
}

TEST_F(MidiToParamBlockTest, ControllerRowCopiesSourcesIntoTargetsOnEveryChannel)
{
    list("Targets", {ids[0], ids[1]});
    // One source for two targets: only the first position forms a pair.
    list("Sources", {ids[2]});
    make("cc,64,Targets,Sources");
    // The controller's value is 0 here, yet the copy happens: the event only triggers it, and the
    // number copied comes from the source object.
    EXPECT_TRUE(send({midi(3, 0xB5, 64, 0)}).empty()) << "the block sends nothing on";
    EXPECT_EQ(0.7f, value(0));
    EXPECT_EQ(0.2f, value(1)) << "a target without a source is left alone";

    // The source changes after the block was made, so the 0.3 expected below shows that values are
    // read at the event, unlike the lists.
    store->setFloat(ids[2], 0.3f);
    send({midi(3, 0xB0, 65, 127)});
    EXPECT_EQ(0.7f, value(0)) << "another controller does not match";
    send({midi(3, 0xB0, 64, 127)});
    EXPECT_EQ(0.3f, value(0));
}

TEST_F(MidiToParamBlockTest, OnlyTheNamedEventTypeMatches)
{
    list("Targets", {ids[0]});
    list("Sources", {ids[2]});
    const struct
    {
        const char* row;
        PlugWrap::cMidiEvent event;
        bool copies;
    } cases[] = {
        {"note-on,60,Targets,Sources", midi(0, 0x93, 60, 100), true},
        {"note-on,60,Targets,Sources", midi(0, 0x90, 60, 0), true}, // velocity 0 still counts as a note-on
        {"note-on,60,Targets,Sources", midi(0, 0x80, 60, 0), false},
        {"note-on,60,Targets,Sources", midi(0, 0x90, 61, 100), false},
        {"note-off,60,Targets,Sources", midi(0, 0x8F, 60, 0), true},
        {"Note-On,60,Targets,Sources", midi(0, 0x90, 60, 100), false},
        {"cc,60,Targets,Sources", midi(0, 0xC0, 60, 0), false},  // program change
        {"cc,60,Targets,Sources", midi(0, 0xE0, 60, 60), false}, // pitch bend
        {"cc,60,Missing,Sources", midi(0, 0xB0, 60, 0), false},  // a list that does not exist
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.row);
        SCOPED_TRACE(int(c.event.fStatus));
        // An earlier case may have left 0.7 in the target, which would hide a missing copy.
        store->setFloat(ids[0], 0.1f);
        make(c.row);
        send({c.event});
        EXPECT_EQ(c.copies ? 0.7f : 0.1f, value(0));
    }
}

TEST_F(MidiToParamBlockTest, EmptyArgumentConsumesMidiAndDoesNothing)
{
    make("");
    EXPECT_TRUE(block->getRows().empty());
    EXPECT_TRUE(send({midi(0, 0x90, 60, 100), midi(1, 0xB0, 64, 127)}).empty());
    EXPECT_EQ(0.1f, value(0));
}

TEST_F(MidiToParamBlockTest, RowsApplyInOrderAndPairsInListOrder)
{
    list("T1", {ids[1], ids[0]});
    list("S1", {ids[2], ids[1]}); // a2 = b1, then a1 = a2 (already written)
    list("T2", {ids[3]});
    list("S2", {ids[0]}); // b2 = a1, by the second row
    make("cc,1,T1,S1\ncc,1,T2,S2");
    send({midi(0, 0xB0, 1, 1)});
    EXPECT_EQ(0.7f, value(1));
    // Had all sources been read before any write, a1 would get a2's old 0.2 instead of 0.7.
    EXPECT_EQ(0.7f, value(0));
    // Had the second row run first, b2 would hold a1's old 0.1.
    EXPECT_EQ(0.7f, value(3));
}

TEST_F(MidiToParamBlockTest, ListsAreReadOnceAndTrailingBytesIgnored)
{
    // Four bytes of id and three extra make seven, which holds one whole id.
    list("Targets", {ids[0]}, "xyz");
    list("Sources", {ids[2]}, "\x01");
    make("cc,7,Targets,Sources");
    ASSERT_EQ(1u, block->getRows().size());
    EXPECT_EQ(1u, block->getRows()[0].targets.size());
    // Rewrites the list between making the block and the event; a block that read it again would
    // write a2 instead of a1.
    list("Targets", {ids[1]});
    send({midi(0, 0xB0, 7, 1)});
    EXPECT_EQ(0.7f, value(0)) << "the list as it was when the block was made";
    EXPECT_EQ(0.2f, value(1));
}

// A list may name anything: a text object, an id past the store or a negative
// one. Such a pair is skipped without fault; the pairs after it stay aligned.
TEST_F(MidiToParamBlockTest, PairsWithoutAFloatObjectAreSkipped)
{
    const int text = store->create("SomeText", Model::kTypeString);
    store->setString(text, "keep me", -1);
    // By position, the pairs are 999999 from b1, the text from b1, a1 from b2, -3 from b1 and a2
    // from the text. Only the third has a float object on both sides. If unusable ids were removed
    // from each list instead, a1 would pair with b1 and become 0.7.
    list("Targets", {999999, text, ids[0], -3, ids[1]});
    list("Sources", {ids[2], ids[2], ids[3], ids[2], text});
    make("note-off,10,Targets,Sources");
    send({midi(0, 0x80, 10, 0)});
    EXPECT_EQ(0.8f, value(0)) << "the third pair, in its place";
    EXPECT_EQ(0.2f, value(1)) << "a text source is not read as a number";
    std::string kept;
    store->getString(text, kept);
    EXPECT_EQ("keep me", kept);
    EXPECT_EQ(Model::kTypeString, store->getType(text));
}

TEST_F(MidiToParamBlockTest, ProcessingAllocatesNothing)
{
    list("Targets", {ids[0], 999999, ids[1]});
    list("Sources", {ids[2], ids[2], ids[3]});
    make("cc,64,Targets,Sources\nnote-on,60,Targets,Sources");
    // The controller matches the first row, the note-on the second, and the note-off neither, so
    // both outcomes run under the count.
    source->at(0, {midi(0, 0xB0, 64, 1), midi(1, 0x90, 60, 1), midi(2, 0x80, 60, 1)});
    Block::cMidiBatch batch;
    batch.fTimeStamp = 0;
    long allocated = 0;
    {
        cAllocationCountScope allocations;
        source->announce(0);
        block->processMidi(Block::kFirstOutputPort, batch);
        // Read inside the scope, while the checks stay outside it so that their own allocations
        // cannot count.
        allocated = allocations.count();
    }
    // Shows that the copies ran, past the skipped middle pair; an idle block would also allocate
    // nothing.
    EXPECT_EQ(0.8f, value(1));
    if (cAllocationCountScope::available())
    {
        EXPECT_EQ(0, allocated);
    }
}
