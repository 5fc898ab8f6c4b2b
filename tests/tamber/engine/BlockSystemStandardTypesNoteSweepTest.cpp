// Every standard block type with a MIDI output, driven the way a session
// drives it at its worst: a seeded stream of notes (overlapping, the same key
// struck twice, every velocity, several channels, the sustain pedal, pitch
// bend) while its settings move at random instants, the transport stops and
// starts, all-notes-off and all-sound-off come in, the block is prepared again
// at another rate and one batch floods past the room. What leaves is heard as a
// receiver hears it, per channel and key, in time order: every note-on it lets
// through (a key struck twice sounds twice) must be ended, and nothing may sound
// once the input ended its notes and a few more batches passed. Types the check
// does not fit say why.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <exception>
#include <initializer_list>
#include <iterator>
#include <map>
#include <memory>
#include <ostream>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "../../platform/PlugWrap/NotePairChecker.h"
#include "../../platform/midi/MidiTestSupport.h"
#include "platform/blocks/BlockDriveManager.h"
#include "platform/blocks/BlockPrepareContext.h"
#include "platform/blocks/BlockSystemFactory.h"
#include "tamber/engine/BlockSystemStandardTypes.h"

namespace
{

using BlockTest::midi;
using PlugWrap::cMidiEvent;

/** A key-trigger record: key, then up to 20 layered notes. */
std::string keyTrigRecord(uint8_t key, const std::vector<uint8_t>& notes)
{
    std::string bytes(21, '\0');
    bytes[0] = static_cast<char>(key);
    for (size_t i = 0; i < notes.size() && i < 20; ++i)
        bytes[1 + i] = static_cast<char>(notes[i]);
    return bytes;
}

/** A player pattern of 8-byte records (ticks of 1/1920 quarter note): overlapping notes of one key and others. */
std::string playerPattern()
{
    struct cRecord
    {
        int32_t tick;
        uint8_t status;
        uint8_t data1;
        uint8_t data2;
        uint8_t extra;
    };
    static_assert(sizeof(cRecord) == 8);
    const cRecord records[] = {{0, 0x90, 36, 100, 0},    {100, 0x90, 38, 80, 0},  {240, 0x90, 36, 60, 0},
                               {300, 0x80, 38, 0, 0},    {480, 0x80, 36, 0, 0},   {500, 0x91, 40, 127, 0},
                               {900, 0x80, 36, 0, 0},    {1200, 0x81, 40, 0, 0},  {1500, 0x99, 42, 1, 0},
                               {1910, 0x89, 42, 0, 0}};
    return std::string(reinterpret_cast<const char*>(records), sizeof(records));
}

/** A filter-map table: keys 0 … 59 play the kick, key 44 a cymbal choked by 45. */
std::string filterMapTable()
{
    std::string text = "KitPieceSlot,MasterMapNoteNr,ChokeNoteNr\nnot,read,here\n";
    for (int i = 0; i < 60; ++i)
        text += i == 44 ? std::string("KPS_Cym1,44,45\n") : "KPS_Kick," + std::to_string(i) + ",0\n";
    return text;
}

struct cSweepRow
{
    const char* type;
    std::string argument;
    /** Objects set before the block is made. */
    void (*before)(const Model::pStore& store) = nullptr;
    /** What the end of the stream also does (a player's pattern stops). */
    void (*finish)(const Model::pStore& store) = nullptr;
};

void setBytes(const Model::pStore& store, const char* name, const std::string& bytes)
{
    store->setString(store->create(name, Model::kTypeString), bytes.data(), static_cast<int>(bytes.size()));
}

const std::vector<cSweepRow>& sweepRows()
{
    static const std::vector<cSweepRow> rows = {
        {"cMidiPlayer", "",
         [](const Model::pStore& store) {
             MidiTest::set(store, "B_HandlesMidiIn", 1.0f);
             MidiTest::set(store, "B_LengthPPQ", 1920.0f);
             MidiTest::set(store, "B_TempoBPM", 480.0f);
             MidiTest::set(store, "B_Play", 1.0f);
             setBytes(store, "B_Events_1", playerPattern());
         },
         [](const Model::pStore& store) { MidiTest::set(store, "B_Play", 0.0f); }},
        {"cMidiRecorder", "", [](const Model::pStore& store) { MidiTest::set(store, "AutoRecordMidi", 1.0f); }},
        {"cMidiSustain", ""},
        {"cMidiNoteToFeedback", ""},
        {"cMidiNoteCount", ""},
        {"cMidiTrig", ""},
        {"cMidiChordTransform", ""},
        {"cMidiXMod", ""},
        {"cMidiFilterMap", filterMapTable()},
        {"cMidiTool", ""},
        {"cMidiToParam", "note-on,36,B_Targets,B_Sources\n"},
        {"cLuaMidiProcessor", "function process(t, s, d1, d2, x) cppProc.pushMidiEvent(t, s, d1, d2, x) end"},
    };
    return rows;
}

/** Registered types with no MIDI to judge, and why. */
const std::map<std::string, std::string>& typesOutsideTheSweep()
{
    static const std::map<std::string, std::string> outside = {
        {"cTransientTrig", "makes its notes from audio transients; its note endings are checked in its own suite"},
        {"cAudioRecorder", "its MIDI output carries no events"},
        {"cAudioRecorderAndPlayback", "its MIDI output carries no events"},
    };
    return outside;
}

/** Values a setting is moved to: the choice entries of the blocks' switches and modes, and the ends of ranges. */
constexpr float kSettingValues[] = {0.0f, 1.0f, 2.0f, 3.0f, 4.0f, 5.0f, 6.0f, 7.0f, 8.0f, 12.0f,
                                    -12.0f, -1.0f, 0.5f, 16.0f, 24.0f, 127.0f, 65535.0f};

/** Pulls "outMidi" of block for batch's time stamp. */
void pullOutMidi(const Block::pBlock& block, Block::cMidiBatch& batch)
{
    block->processMidi(block->getPortManager()->findPort("outMidi"), batch);
}

/** One seeded run of a row: the block, its input, its settings and the checker of its output. */
class cSweepRun
{
public:
    cSweepRun(const cSweepRow& row, uint32_t seed) : fRow(row), fRandom(seed)
    {
        if (row.before)
            row.before(fStore);
        const int firstId = fStore->getObjectCount();
        Block::cCreateArguments args = MidiTest::makeArgs(fStore, "B", row.argument, fDriveManager);
        args.fTypeName = row.type;
        args.fObserverHandle = fHandle;
        fBlock = fFactory->createBlock(args);
        for (int id = firstId; id < fStore->getObjectCount(); ++id)
            if (fStore->getType(id) == Model::kTypeFloat)
                settings.push_back(id);
        // The block's own settings and those it reads globally, in name order for stable traces.
        std::sort(settings.begin(), settings.end(), [this](int a, int b) {
            return std::string(fStore->getName(a)) < std::string(fStore->getName(b));
        });
        for (const int id : settings)
            fDefaults[id] = fStore->getFloat(id);
        prepare(48000.0f);
        fSource = std::make_shared<BlockTest::cMidiScheduleSource>(MidiTest::makeArgs(fStore, "Src"));
        BlockTest::prepareWithPorts(fSource, 48000.0f);
        BlockTest::connect(fSource, "outMidi", fBlock, "inMidi");
        if (hasPort("inMidiChord"))
        {
            fChordSource = std::make_shared<BlockTest::cMidiScheduleSource>(MidiTest::makeArgs(fStore, "Chord"));
            BlockTest::prepareWithPorts(fChordSource, 48000.0f);
            BlockTest::connect(fChordSource, "outMidi", fBlock, "inMidiChord");
        }
    }
    ~cSweepRun()
    {
        fBlock.reset();
        fSource.reset();
        fChordSource.reset();
    }

    std::string nameOf(int id) const { return fStore->getName(id); }

    /** Plays the stream, moving the settings of moving (ids) at random batches, then lets it end. */
    void play(const std::vector<int>& moving, int batches)
    {
        // Each moving setting moves three times, at random batches.
        std::multimap<int, int> moves;
        for (const int id : moving)
            for (int n = 0; n < 3; ++n)
                moves.emplace(range(0, batches - 1), id);
        for (int b = 0; b < batches; ++b)
        {
            for (auto [move, end] = moves.equal_range(b); move != end; ++move)
                moveSetting(move->second);
            if (chance(0.02))
                toggleTransport();
            if (chance(0.015))
                allOff();
            if (chance(0.01))
                prepare(pickOf({44100.0f, 96000.0f, 48000.0f, 22050.0f}));
            if (std::string(fRow.type) == "cMidiTrig" && chance(0.05))
                injectKeyTrig();
            if (b == batches / 2)
                flood();
            playNotes();
            runBatch();
        }
        // The input ends its notes (none lasts longer than seven batches) and lifts its pedals; then a few more.
        for (uint8_t channel = 0; channel < 16; ++channel)
            at(fNow + 1, midi(0, static_cast<uint8_t>(0xB0 | channel), 64, 0));
        if (fRow.finish)
            fRow.finish(fStore);
        if (fChordSource)
            for (uint8_t key = 0; key < 128; ++key)
                if (fChordHeld[key])
                    fChordSource->at(fStamp, {midi(0, 0x80, key, 0)});
        for (int b = 0; b < 40; ++b)
            runBatch();
    }

    std::vector<int> settings;
    // Heard in time order, batch by batch; a note-off with nothing sounding is no fault (a receiver ignores it).
    NotePairs::cNotePairChecker checker;

private:
    bool chance(double p) { return std::uniform_real_distribution<double>(0.0, 1.0)(fRandom) < p; }
    size_t pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(fRandom); }
    float pickOf(std::initializer_list<float> values) { return *(values.begin() + pick(values.size())); }
    int range(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(fRandom); }

    bool hasPort(const char* name) const
    {
        const Block::pPortManager manager = fBlock->getPortManager();
        return manager->findPort(name) >= 0;
    }
    void prepare(float rate)
    {
        MidiTest::set(fStore, "SampleRate", rate);
        BlockTest::prepareWithPorts(fBlock, rate);
    }
    void moveSetting(int id)
    {
        const float now = fStore->getFloat(id);
        float next = now;
        while (next == now)
            next = chance(0.15) ? fDefaults[id] : kSettingValues[pick(std::size(kSettingValues))];
        fStore->setFloat(id, next);
    }
    void toggleTransport()
    {
        const int id = fStore->find("HostIsPlaying");
        fStore->setFloat(id, fStore->getFloat(id) > 0.5f ? 0.0f : 1.0f);
    }
    /** An event at absolute sample time (this batch or later). */
    void at(int64_t time, const cMidiEvent& event)
    {
        if (time < fNow + Block::kBatchSize)
        {
            cMidiEvent now = event;
            now.fSampleOffset = static_cast<int32_t>(time - fNow);
            fThisBatch.push_back(now);
        }
        else
            fPending.emplace(time, event);
    }
    void allOff()
    {
        const uint8_t channel = pickChannel();
        at(fNow + range(0, 63), midi(0, static_cast<uint8_t>(0xB0 | channel), chance(0.5) ? 123 : 120, 0));
    }
    uint8_t pickChannel()
    {
        static constexpr uint8_t kChannels[] = {0, 1, 9, 15};
        return kChannels[pick(std::size(kChannels))];
    }
    void injectKeyTrig()
    {
        const uint8_t key = static_cast<uint8_t>(range(36, 47));
        std::vector<uint8_t> notes;
        for (int n = range(0, 3); n > 0; --n)
            notes.push_back(static_cast<uint8_t>(range(30, 90)));
        const std::string name = "B_KeyTrigInjected" + std::to_string(range(0, 127));
        setBytes(fStore, name.c_str(), keyTrigRecord(key, notes));
    }
    /** More note-ons and note-offs in one batch than a batch has room for, every pair inside it. */
    void flood()
    {
        for (int i = 0; i < 300; ++i)
        {
            const uint8_t status = static_cast<uint8_t>(i % 16);
            const uint8_t key = static_cast<uint8_t>(30 + i % 60);
            at(fNow + i % 32, midi(0, static_cast<uint8_t>(0x90 | status), key, static_cast<uint8_t>(1 + i % 127)));
            at(fNow + 32 + i % 32, midi(0, static_cast<uint8_t>(0x80 | status), key, 0));
        }
    }
    void playNotes()
    {
        for (int n = range(0, 2); n > 0; --n)
        {
            // Now and then the key of the last note, still held, is struck again.
            const bool again = fLastEnd > fNow + Block::kBatchSize && chance(0.3);
            const uint8_t channel = again ? fLastChannel : pickChannel();
            const uint8_t key = again ? fLastKey : static_cast<uint8_t>(range(36, 47));
            const int64_t start = fNow + range(0, 63);
            const int64_t end = start + range(0, 400);
            at(start, midi(0, static_cast<uint8_t>(0x90 | channel), key, static_cast<uint8_t>(range(1, 127))));
            at(end, midi(0, static_cast<uint8_t>(0x80 | channel), key, 0));
            fLastChannel = channel;
            fLastKey = key;
            fLastEnd = end;
        }
        if (chance(0.05))
            at(fNow + range(0, 63), midi(0, static_cast<uint8_t>(0xB0 | pickChannel()), 64,
                                         static_cast<uint8_t>(chance(0.5) ? 127 : 0)));
        if (chance(0.05))
            at(fNow + range(0, 63), midi(0, static_cast<uint8_t>(0xE0 | pickChannel()),
                                         static_cast<uint8_t>(range(0, 127)), static_cast<uint8_t>(range(0, 127))));
        if (fChordSource && chance(0.05))
        {
            const uint8_t key = static_cast<uint8_t>(range(48, 72));
            const bool on = !fChordHeld[key];
            fChordHeld[key] = on;
            fChordSource->at(fStamp, {midi(range(0, 63), on ? 0x90 : 0x80, key, on ? 90 : 0)});
        }
    }
    void runBatch()
    {
        while (!fPending.empty() && fPending.begin()->first < fNow + Block::kBatchSize)
        {
            at(fPending.begin()->first, fPending.begin()->second);
            fPending.erase(fPending.begin());
        }
        std::stable_sort(fThisBatch.begin(), fThisBatch.end(),
                         [](const cMidiEvent& a, const cMidiEvent& b) { return a.fSampleOffset < b.fSampleOffset; });
        fSource->at(fStamp, fThisBatch);
        fThisBatch.clear();
        MidiTest::set(fStore, "TimeStamp", static_cast<float>(fStamp));
        MidiTest::set(fStore, "GlobalTime", static_cast<float>(fNow) / 48000.0f);
        fStore->deliverQueued(fHandle);
        fSource->announce(fStamp);
        if (fChordSource)
            fChordSource->announce(fStamp);
        Block::cMidiBatch batch;
        batch.fTimeStamp = fStamp;
        pullOutMidi(fBlock, batch);
        // A receiver hears a batch's events at their offsets, whatever order the list has them in.
        std::vector<cMidiEvent> heard(batch.events().begin(), batch.events().end());
        std::stable_sort(heard.begin(), heard.end(), [](const cMidiEvent& a, const cMidiEvent& b) {
            return std::max(a.fSampleOffset, 0) < std::max(b.fSampleOffset, 0);
        });
        for (const cMidiEvent& event : heard)
            checker.feed(fNow + std::max(event.fSampleOffset, 0), event);
        fSource->schedule.erase(fStamp);
        if (fChordSource)
            fChordSource->schedule.erase(fStamp);
        fStamp = Block::nextTimeStamp(fStamp);
        fNow += Block::kBatchSize;
    }

    const cSweepRow& fRow;
    std::mt19937 fRandom;
    Model::pStore fStore = MidiTest::makeHostStore(6000);
    Model::ObserverHandle fHandle = fStore->createObserverHandle(nullptr, false, -1);
    Block::pDriveManager fDriveManager = std::make_shared<Block::cDriveManager>();
    Block::pBlockFactory fFactory = Block::createStandardBlockFactory();
    Block::pBlock fBlock;
    std::shared_ptr<BlockTest::cMidiScheduleSource> fSource;
    std::shared_ptr<BlockTest::cMidiScheduleSource> fChordSource;
    std::map<int, float> fDefaults;
    std::multimap<int64_t, cMidiEvent> fPending;
    std::vector<cMidiEvent> fThisBatch;
    std::array<bool, 128> fChordHeld{};
    uint8_t fLastChannel = 0;
    uint8_t fLastKey = 0;
    int64_t fLastEnd = 0;
    int32_t fStamp = 0;
    int64_t fNow = 0;
};

class BlockSystemStandardTypesNoteSweepTest : public testing::TestWithParam<cSweepRow>
{
};

std::string rowName(const testing::TestParamInfo<cSweepRow>& info) { return info.param.type; }
// A failure names the row by its type, not by its bytes.
void PrintTo(const cSweepRow& row, std::ostream* out) { *out << row.type; }

} // namespace

// The settings move in groups, each group in a run of its own (a block with few settings moves each alone), then
// all of them at once; each run has its own seed.
TEST_P(BlockSystemStandardTypesNoteSweepTest, EveryNoteLetThroughEndsWhateverChangesMeanwhile)
{
    constexpr size_t kGroups = 16;
    const cSweepRow& row = GetParam();
    size_t groups = 0;
    {
        const cSweepRun probe(row, 1);
        groups = std::min(probe.settings.size(), kGroups);
    }
    int64_t noteOns = 0;
    for (size_t r = 0; r <= groups; ++r)
    {
        cSweepRun run(row, static_cast<uint32_t>(1000 + r));
        std::vector<int> moving;
        std::string names;
        for (size_t i = 0; i < run.settings.size(); ++i)
            if (r == groups || i % groups == r)
            {
                moving.push_back(run.settings[i]);
                if (r < groups)
                    names += " " + run.nameOf(run.settings[i]);
            }
        SCOPED_TRACE(std::string(row.type) + ", moving" + (r == groups ? std::string(" every setting") : names));
        run.play(moving, 160);
        noteOns += run.checker.noteOns();
        EXPECT_EQ(run.checker.finish(), "") << "of " << run.checker.noteOns() << " note-ons";
    }
    if (std::string(row.type) != "cMidiToParam")
        EXPECT_GT(noteOns, 0) << "notes pass";
}

INSTANTIATE_TEST_SUITE_P(MidiBlocks, BlockSystemStandardTypesNoteSweepTest, testing::ValuesIn(sweepRows()), rowName);

// A new block type with a MIDI output joins the sweep or says why it stays out.
TEST(BlockSystemStandardTypesNoteSweepCoverageTest, EveryTypeWithAMidiOutputIsSweptOrListed)
{
    std::set<std::string> swept;
    for (const cSweepRow& row : sweepRows())
        swept.insert(row.type);
    const Block::pBlockFactory factory = Block::createStandardBlockFactory();
    for (const std::string& type : static_cast<Block::cBlockFactory&>(*factory).getTypeNames())
    {
        if (swept.count(type) != 0 || typesOutsideTheSweep().count(type) != 0)
            continue;
        const Model::pStore store = MidiTest::makeHostStore(6000);
        Block::cCreateArguments args = MidiTest::makeArgs(store, "B");
        args.fTypeName = type;
        Block::pBlock block;
        try
        {
            block = factory->createBlock(args);
        }
        catch (const std::exception&)
        {
            continue; // needs an argument (a file, a graph) to be made at all: no MIDI block of the standard set does
        }
        EXPECT_LT(block->getPortManager()->findPort("outMidi"), 0) << type << " has a MIDI output";
    }
}
