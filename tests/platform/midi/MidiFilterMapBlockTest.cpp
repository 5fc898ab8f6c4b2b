// The filter-map block and the store binding of the e-drum filter: chokes
// with their note-off, unmapped and internal events, the pedal window's view
// of skipped batches, parameter changes applied at the next batch, the sample
// rate taken from the engine, and the objects the binding creates.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "../PlugWrap/NotePairChecker.h"
#include "MidiTestSupport.h"
#include "platform/midi/MidiBlocks.h"
#include "platform/midi/MidiFilterMapBlock.h"
#include "platform/blocks/BlockSystemFactory.h"
#include "platform/model/ModelSets.h"

namespace
{

using BlockTest::midi;
using namespace MidiTest;

/** A master-map table of count entries: entry i plays internal note i on the kick, except as given. */
std::string filterMapTable(int count, int special, const char* specialRow)
{
    std::string text = "KitPieceSlot,MasterMapNoteNr,ChokeNoteNr\nnot,read,here\n";
    for (int i = 0; i < count; ++i)
        text += i == special ? std::string(specialRow) + "\n" : "KPS_Kick," + std::to_string(i) + ",0\n";
    return text;
}

class MidiFilterMapBlockTest : public testing::Test
{
protected:
    /** Neutral velocity settings, then the block on table. */
    void make(const std::string& text)
    {
        set(store, "B_MAP_Global_Vel_Hi", 1.0f);
        for (const char* name : {"B_MAP_PosSnare_VelComp", "B_MAP_PosRide1_VelComp", "B_MAP_PosRide2_VelComp"})
            set(store, name, 0.5f);
        block = std::make_shared<Block::cMidiFilterMapBlock>(makeArgs(store, "B", text));
        BlockTest::prepareWithPorts(block, 48000.0f);
        source = std::make_shared<BlockTest::cMidiScheduleSource>(makeArgs(store, "Src"));
        BlockTest::prepareWithPorts(source, 48000.0f);
        BlockTest::connect(source, "outMidi", block, "inMidi");
        collector = std::make_unique<BlockTest::cMidiCollector>(block, source.get());
    }
    std::vector<PlugWrap::cMidiEvent> send(const std::vector<PlugWrap::cMidiEvent>& events)
    {
        source->at(collector->nextStamp, events);
        std::vector<PlugWrap::cMidiEvent> out;
        for (const auto& r : collector->run(1))
            out.push_back(r.event);
        return out;
    }
    cRZMidiFilterEdrummingandCustomMapping& filter() { return block->getMap().filter(); }

    Model::pStore store = makeHostStore(2000);
    std::shared_ptr<Block::cMidiFilterMapBlock> block;
    std::shared_ptr<BlockTest::cMidiScheduleSource> source;
    std::unique_ptr<BlockTest::cMidiCollector> collector;
};

TEST_F(MidiFilterMapBlockTest, ChokeGivesNoteOnAndNoteOffOneSampleLater)
{
    set(store, "B_MAP_KeyMap_049", 34.0f);
    set(store, "B_MAP_ChokeStyle_Cym1", 1.0f);
    make(filterMapTable(40, 34, "KPS_Cym1,49,90"));
    const auto out = send({midi(63, 0xA1, 49, 64)});
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].fSampleOffset, 63);
    EXPECT_EQ(out[0].fStatus, 0x9F);
    EXPECT_EQ(out[0].fData1, 90);
    EXPECT_EQ(out[0].fData2, 64);
    EXPECT_EQ(out[1].fSampleOffset, 64);
    EXPECT_EQ(out[1].fStatus, 0x8F);
    EXPECT_EQ(out[1].fData1, 90);
}

TEST_F(MidiFilterMapBlockTest, FullBatchOfChokesKeepsEveryNoteOff)
{
    set(store, "B_MAP_KeyMap_049", 34.0f);
    set(store, "B_MAP_ChokeStyle_Cym1", 1.0f);
    make(filterMapTable(40, 34, "KPS_Cym1,49,90"));
    std::vector<PlugWrap::cMidiEvent> in;
    for (int i = 0; i < static_cast<int>(Block::kMidiEventCapacity); ++i)
        in.push_back(midi(i % 64, 0xA0, 49, 10));
    EXPECT_EQ(send(in).size(), 2 * in.size());
}

TEST_F(MidiFilterMapBlockTest, UnmappedNotesVanishAndInternalEventsPass)
{
    make(filterMapTable(10, -1, ""));
    EXPECT_TRUE(send({midi(5, 0x90, 40, 100)}).empty());
    const auto out = send({midi(5, 0xCF, 7, 0), midi(9, 0x9F, 20, 100), midi(9, 0xBF, 7, 33)});
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[0].fStatus, 0xCF);
    EXPECT_EQ(out[1].fSampleOffset, 9);
    EXPECT_EQ(out[1].fData1, 20);
    EXPECT_EQ(out[1].fData2, 100);
    EXPECT_EQ(out[2].fData2, 33);
}

TEST_F(MidiFilterMapBlockTest, SkippedBatchesReachThePedalWindow)
{
    set(store, "B_MAP_CCHihat_PedalControllerNumber", 4.0f); // 0 in a new store
    make(filterMapTable(10, -1, ""));
    collector->source->at(0, {midi(0, 0xB0, 4, 100)});
    collector->pull(0);
    collector->source->at(1000, {midi(0, 0xB0, 4, 100)});
    collector->pull(1000);
    // 64 samples of the first batch and the 936 skipped before the second.
    EXPECT_EQ(filter().getWindow().getAge(), 1000);
}

TEST_F(MidiFilterMapBlockTest, ParameterChangesArriveAtTheNextBatch)
{
    set(store, "B_MAP_ST038_Vel_Modifier", 0.5f); // 0, the softest, in a new store
    make(filterMapTable(40, 38, "KPS_Snare,6,0"));
    set(store, "B_MAP_KeyMap_036", 38.0f);
    PlugWrap::cMidiEvent early = midi(0, 0x90, 36, 100);
    bool addNoteOff = false;
    EXPECT_FALSE(filter().filterEvent(&early, &addNoteOff, false));
    const auto out = send({midi(3, 0x90, 36, 100)});
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].fStatus, 0x9F);
    EXPECT_EQ(out[0].fData1, 6);
    EXPECT_EQ(out[0].fData2, 100);
}

TEST_F(MidiFilterMapBlockTest, SampleRateComesFromTheEngineObject)
{
    make(filterMapTable(10, -1, ""));
    EXPECT_EQ(filter().getWindow().getWindow(), 6240);
    set(store, "B_MAP_Internal_SampleRate", 96000.0f);
    send({});
    EXPECT_EQ(filter().getWindow().getWindow(), 6240);
    set(store, "SampleRate", 96000.0f);
    send({});
    EXPECT_EQ(filter().getWindow().getWindow(), 12480);
}

TEST_F(MidiFilterMapBlockTest, FactoryMakesItAndItsParametersJoinThePrefixSet)
{
    Block::cBlockFactory factory;
    factory.registerTypes(Block::midiBlockTypes());
    Block::cCreateArguments args = makeArgs(store, "M", filterMapTable(3, -1, ""));
    args.fTypeName = "cMidiFilterMap";
    args.fAddToPrefixSet = true;
    EXPECT_NE(dynamic_cast<Block::cMidiFilterMapBlock*>(factory.createBlock(args).get()), nullptr);
    const std::vector<int32_t> members = Model::readSetMembers(store, store->find("Set_M"));
    EXPECT_EQ(members.size(), 246u + 3u);
    EXPECT_EQ(members.front(), store->find("M_MAP_KeyMap_000"));
    EXPECT_EQ(members.back(), store->find("M_MAP_ST002_Vel_Modifier"));
}

TEST(MidiFilterMapWithModelTest, EmptyTableCreatesTheFixedParametersAndAppliesExistingValues)
{
    const Model::pStore store = Model::createStore(1000);
    set(store, "P_MAP_Internal_NoProcessing", 1.0f);
    cMidiFilterMapWithModel map(store, "P_", "");
    EXPECT_EQ(map.filter().getParamCount(), 246);
    for (int i = 0; i < 246; ++i)
    {
        cRZParamInfo info;
        map.filter().getParamInfo(i, info);
        const int id = store->find((std::string("P_") + info.fName).c_str());
        ASSERT_GE(id, 0) << info.fName;
        EXPECT_EQ(store->getFloat(id), i == 242 ? 1.0f : 0.0f) << info.fName;
    }
    EXPECT_LT(store->find("P_MAP_ST000_Vel_Modifier"), 0);
    EXPECT_EQ(get(store, "SampleRate"), 44100.0f);
    EXPECT_EQ(map.filter().getWindow().getWindow(), 5733);
    // No processing: the note leaves as it came.
    PlugWrap::cMidiEvent e = midi(0, 0x91, 40, 100);
    bool addNoteOff = false;
    EXPECT_TRUE(map.filter().filterEvent(&e, &addNoteOff, true));
    EXPECT_EQ(e.fStatus, 0x91);
}

// A pad struck twice before its note-off sounds its note twice: each strike is owed a note-off on the note it
// became, also when the map moves before the releases (the releases then map elsewhere) or the pad's next strike
// lands on another note. Left alone, both releases pass as before.
TEST_F(MidiFilterMapBlockTest, APadStruckTwiceEndsBothStrikesOnTheirNoteWhateverTheMapBecomes)
{
    const struct
    {
        const char* name;
        float movedTo; // the pad's map entry before the releases (30: unmoved)
        bool thirdStrike;
    } cases[] = {{"unmoved", 30.0f, false}, {"moved", 20.0f, false}, {"moved, struck again", 20.0f, true}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        set(store, "B_MAP_KeyMap_036", 30.0f);
        make(filterMapTable(40, -1, ""));
        NotePairs::cNotePairChecker heard({.strayNoteOffIsFault = !c.thirdStrike, .timesInOrder = false});
        std::vector<PlugWrap::cMidiEvent> out = send({midi(1, 0x90, 36, 100), midi(2, 0x90, 36, 90)});
        heard.feedAll(out);
        ASSERT_EQ(out.size(), 2u);
        EXPECT_EQ(out[1].fStatus, 0x9F);
        EXPECT_EQ(out[1].fData1, 30);
        set(store, "B_MAP_KeyMap_036", c.movedTo);
        if (c.thirdStrike)
        {
            out = send({midi(3, 0x90, 36, 80)});
            heard.feedAll(out);
            EXPECT_EQ(heard.sounding(), 1) << "both strikes on 30 end before the new note";
            // The releases of the strikes ended early find nothing sounding: harmless.
            out = send({midi(4, 0x80, 36, 0), midi(5, 0x80, 36, 0), midi(6, 0x80, 36, 0)});
        }
        else
        {
            out = send({midi(4, 0x80, 36, 0)});
            heard.feedAll(out);
            EXPECT_EQ(heard.sounding(), 1) << "one release ends one strike";
            out = send({midi(5, 0x80, 36, 0)});
        }
        heard.feedAll(out);
        EXPECT_EQ(heard.finish(), "");
    }
}

} // namespace
