// The drum sampler block: ports and drive entry from the configuration, one
// render per time stamp, the smoothers after skipped batches, which consumers
// a batch of MIDI wakes, and the failures that leave no block. Voices play
// probe suppliers from given stacks.

#include "tamber/sampler/KTSamplerBlock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../../platform/midi/MidiTestSupport.h"
#include "../../utilities/AllocationCounter.h"
#include "../globals/TamberGlobalsFixture.h"
#include "../samples/SampleSupplierTestSupport.h"
#include "KPSlotTestSupport.h"
#include "platform/blocks/BlockDriveManager.h"
#include "tamber/engine/BlockSystemStandardTypes.h"
#include "utilities/Exceptions.h"
#include "KTSamplerStrokeLookup.h"

namespace
{
using Block::cKTSamplerBlock;
using BlockTest::midi;
using SupplierTest::cProbeSupplier;

constexpr int32_t kSamplerHit = 127; // stroke "A"

int32_t samplerStrokeLookup(iTamberGlobals*, const std::string& stroke)
{
    return stroke == "A" ? kSamplerHit : -1;
}

const char* const kSlotHeader = "KPSlotName\tVoiceStealingGroup\tMonoMix\tClose_L\tClose_R\n";
const char* const kKeymapHeader = "Note\tSlot\tStroke\tGroup\tGroup2\tGain\tCCGain\n";

// Port "A" carries AL, AR (global 0, 1), port "B" carries BL, BR (2, 3); the kick's mono layer plays on AL,
// the snare's on BL.
std::string twoPorts()
{
    return std::string("OutPortName\tNumChannels\tChannels\nA\t2\tAL\tAR\nB\t2\tBL\tBR\n---\n") + kSlotHeader +
           "Kick\tK\tAL\tAL\tAR\nSnare\tS\tBL\tBL\tBR\n---\n" + kKeymapHeader + "36\tKick\tA\n38\tSnare\tA\n";
}

/** The block with a scheduled MIDI source on "inMidi" and a pass filter behind each of "A" and "B". */
struct cRig
{
    std::shared_ptr<cKTSamplerBlock> block;
    std::shared_ptr<BlockTest::cMidiScheduleSource> source;
    std::shared_ptr<BlockTest::cPassFilter> consumerA;
    std::shared_ptr<BlockTest::cPassFilter> consumerB;
    Block::cAudioBatchBuffer outA{2};
    Block::cAudioBatchBuffer outB{2};
};

class KTSamplerBlockTest : public TamberGlobalsFixture
{
protected:
    void SetUp() override
    {
        TamberGlobalsFixture::SetUp();
        setSampleSetScannerFactory(factory);
        previousLookup = Block::getStrokeTypeIdLookup();
        Block::setStrokeTypeIdLookup(&samplerStrokeLookup);
        store = Model::createStore(16384);
        store->setFloat(store->create("SampleRate", Model::kTypeFloat), 44100.0f);
        handle = store->createObserverHandle(nullptr, true, -1); // direct: slot changes act at once
        driveManager = std::make_shared<Block::cDriveManager>();
    }
    void TearDown() override
    {
        rigs.clear();
        blocks.clear();
        Block::setStrokeTypeIdLookup(previousLookup);
        setSampleSetScannerFactory(nullptr);
        TamberGlobalsFixture::TearDown();
    }

    Block::cCreateArguments args(const std::string& configuration, const std::string& name = "DS")
    {
        if (!services)
        {
            services = getTamberGlobals();
            services->scanSampleSets({"app"});
        }
        Block::cCreateArguments made = MidiTest::makeArgs(store, name, configuration, driveManager);
        made.fTypeName = "cKTSampler";
        made.fObserverHandle = handle;
        made.fGlobals = services;
        return made;
    }
    std::shared_ptr<cKTSamplerBlock> make(const std::string& configuration, const std::string& name = "DS")
    {
        blocks.push_back(
            std::static_pointer_cast<cKTSamplerBlock>(Block::createKTSamplerBlock(args(configuration, name))));
        return blocks.back();
    }
    /** A two-port block in a small graph, prepared at 44.1 kHz, its drive entry placed. */
    cRig& rig(const std::string& name = "DS", const std::string& configuration = twoPorts())
    {
        auto made = std::make_unique<cRig>();
        made->block = make(configuration, name);
        made->source = std::make_shared<BlockTest::cMidiScheduleSource>(MidiTest::makeArgs(store, name + "Src"));
        made->consumerA = std::make_shared<BlockTest::cPassFilter>(MidiTest::makeArgs(store, name + "ConA"));
        made->consumerB = std::make_shared<BlockTest::cPassFilter>(MidiTest::makeArgs(store, name + "ConB"));
        for (const Block::pBlock& b : std::vector<Block::pBlock>{made->block, made->source, made->consumerA,
                                                                 made->consumerB})
            BlockTest::prepareWithPorts(b, 44100.0f);
        BlockTest::connect(made->source, "outMidi", made->block, "inMidi");
        BlockTest::connect(made->block, "A", made->consumerA, "in");
        BlockTest::connect(made->block, "B", made->consumerB, "in");
        driveManager->rebuild();
        rigs.push_back(std::move(made));
        return *rigs.back();
    }
    /** One batch as the engine runs it: MIDI announced, the drive pass, then both consumers pulled. */
    void batch(cRig& r, int32_t stamp, const std::vector<PlugWrap::cMidiEvent>& events = {}, bool pull = true)
    {
        if (!events.empty())
            r.source->at(stamp, events);
        r.source->announce(stamp);
        driveManager->drive(stamp);
        if (pull)
        {
            BlockTest::pull(r.consumerA, "out", r.outA, stamp);
            BlockTest::pull(r.consumerB, "out", r.outB, stamp);
        }
    }

    /** A one-layer stack of kit piece id whose mono place plays a probe supplier. */
    void stack(int32_t id)
    {
        auto made = factory->add(id, kSamplerHit);
        made->layer = std::make_shared<KPSlotTest::cRecordingLayer>();
        probes.push_back(std::make_unique<cProbeSupplier>("probe" + std::to_string(id), 100000));
        // The doubles record what they are asked: room for that up front keeps the audio path free of allocations.
        for (auto* ranges : {&probes.back()->reads, &probes.back()->readyAsked, &probes.back()->requested})
            ranges->reserve(100000);
        probes.back()->peakAsked.reserve(100000);
        made->levels.reserve(20000);
        made->velocities.reserve(20000);
        made->requests.reserve(20000);
        made->layer->slotAsked.reserve(20000);
        made->layer->slot[0] = probes.back().get();
    }
    void set(const std::string& name, float value) { MidiTest::set(store, name, value); }
    float get(const std::string& name) { return store->getFloat(store->find(name.c_str())); }
    /** The kick plays kit piece 5 and the snare kit piece 6 (both scanned on the next services scan). */
    void selectKit(const std::string& prefix = "DS_")
    {
        set(prefix + "Kick_KPSelection", 5.0f);
        set(prefix + "Snare_KPSelection", 6.0f);
        // The probes' right channel is the negated left: the mono mix takes the left alone.
        set(prefix + "Kick_MicBalance", 0.0f);
        set(prefix + "Snare_MicBalance", 0.0f);
        set("IdleTimerTick", get("IdleTimerTick") + 1.0f);
    }

    std::shared_ptr<KPSlotTest::cGivenStacksFactory> factory = std::make_shared<KPSlotTest::cGivenStacksFactory>();
    Block::tStrokeTypeIdLookup previousLookup = nullptr;
    pTamberGlobals services;
    Model::pStore store;
    Model::ObserverHandle handle;
    Block::pDriveManager driveManager;
    std::vector<std::unique_ptr<cProbeSupplier>> probes;
    std::vector<std::shared_ptr<cKTSamplerBlock>> blocks;
    std::vector<std::unique_ptr<cRig>> rigs;
};

} // namespace

TEST_F(KTSamplerBlockTest, PortsMixBufferDriveEntryAndTimeStampFollowTheConfiguration)
{
    const int32_t counter = driveManager->getCounter();
    std::shared_ptr<cKTSamplerBlock> block = make(twoPorts());
    const Block::pPortManager ports = block->getPortManager();
    EXPECT_EQ((std::vector<int32_t>{0, 1000, 1001}), ports->getPorts());
    EXPECT_EQ("inMidi", ports->getPortName(0, false));
    EXPECT_EQ("A", ports->getPortName(1000, false));
    EXPECT_EQ("B", ports->getPortName(1001, false));
    EXPECT_EQ(0, ports->getPortChannels(0));
    EXPECT_EQ(2, ports->getPortChannels(1001));
    EXPECT_EQ(4, block->getChannelCount());
    EXPECT_EQ(256, block->getMixBufferSize());
    EXPECT_EQ(block->getMixChannel(0) + 64 * 3, block->getMixChannel(3));
    EXPECT_EQ(-1, block->getLastStamp());

    // "TimeStamp" made with 0 when absent, kept when present.
    ASSERT_GE(store->find("TimeStamp"), 0);
    EXPECT_EQ(0.0f, get("TimeStamp"));
    set("TimeStamp", 4096.0f);
    std::shared_ptr<cKTSamplerBlock> second = make(twoPorts(), "DT");
    EXPECT_EQ(4096.0f, get("TimeStamp"));

    // Keys from the manager's counter, entries switched on, not yet placed.
    EXPECT_EQ(60001 + counter, block->getDriveKey());
    EXPECT_EQ(60002 + counter, second->getDriveKey());
    const auto entry = driveManager->findEntry(block->getDriveKey());
    ASSERT_TRUE(entry.has_value());
    EXPECT_TRUE(entry->fEnabled);
    EXPECT_EQ(-1, entry->fListIndex);

    // A wake or a drive before the entry has a place leaves the drive list alone.
    block->wake(0, 0);
    block->drive(0);
    EXPECT_TRUE(driveManager->getDriveOrder().empty());
    EXPECT_EQ(1, block->getRenderCount());
    driveManager->rebuild();
    EXPECT_TRUE(driveManager->isEnabled(block->getDriveKey())) << "the first drive pass renders once";

    // Destroyed, the block takes its entry with it.
    blocks.clear();
    block.reset();
    second.reset();
    EXPECT_EQ(0u, driveManager->getRegistrationCount());
}

TEST_F(KTSamplerBlockTest, PrepareSetsTheEngineRateTheVoicesAndTheCrossModulationGlide)
{
    struct cCase
    {
        float rate;
        int32_t length; // trunc(rate x 0.02 / 64)
        double maxStep; // 4410 / rate
    };
    std::shared_ptr<cKTSamplerBlock> block = make(twoPorts());
    for (const cCase& c : {cCase{44100.0f, 13, 0.1}, cCase{48000.0f, 15, 0.091875}, cCase{96000.0f, 30, 0.0459375},
                           cCase{22050.0f, 6, 0.2}, cCase{8000.0f, 2, 0.55125}})
    {
        block->prepare(c.rate);
        Block::cRZAudioEngine& engine = block->engine();
        EXPECT_EQ(c.rate, engine.fSampleRate) << c.rate;
        EXPECT_EQ(c.length, engine.fXModRamp.getLength()) << c.rate;
        EXPECT_NEAR(c.maxStep, engine.fXModRamp.getLargestStep(), 1e-7) << c.rate;
        EXPECT_EQ(8, engine.fPitchBendRamp.getLength()) << "the bend keeps its own glide";
        EXPECT_EQ(1000000.0f, engine.fPitchBendRamp.getLargestStep());
        for (size_t v : {size_t{0}, size_t{199}})
            EXPECT_FLOAT_EQ(64.0f / c.rate, engine.voicePool().fVoices[v]->fBatchSeconds) << c.rate << " " << v;
    }
}

TEST_F(KTSamplerBlockTest, TwoPortsPulledInOneBatchShareOneRender)
{
    stack(5);
    stack(6);
    cRig& r = rig();
    selectKit();
    r.source->at(0, {midi(0, 0x90, 36, 127), midi(0, 0x90, 38, 127)});
    r.source->announce(0);
    BlockTest::pull(r.block, "A", r.outA, 0);
    BlockTest::pull(r.block, "B", r.outB, 0);
    EXPECT_EQ(1, r.block->getRenderCount());
    EXPECT_EQ(0, r.block->getLastStamp());
    EXPECT_EQ(1.0f, r.outA.fGain);
    EXPECT_EQ(1.0f, r.outB.fGain);
    for (int32_t c = 0; c < 2; ++c)
        for (size_t i = 0; i < 64; ++i)
        {
            ASSERT_EQ(r.block->getMixChannel(c)[i], r.outA.channel(c)[i]) << c << " " << i;
            ASSERT_EQ(r.block->getMixChannel(2 + c)[i], r.outB.channel(c)[i]) << c << " " << i;
        }
    // The kick's mono layer sounds on AL only; AR is copied (zeros) though silent.
    EXPECT_FALSE(r.block->isChannelSilent(0));
    EXPECT_TRUE(r.block->isChannelSilent(1));
    EXPECT_NE(0.0f, r.outA.channel(0)[63]);
    EXPECT_EQ(0.0f, r.outA.channel(1)[63]);

    BlockTest::pull(r.block, "B", r.outB, 64);
    BlockTest::pull(r.block, "A", r.outA, 64);
    EXPECT_EQ(2, r.block->getRenderCount());
}

TEST_F(KTSamplerBlockTest, SmoothersTakeTheirTargetsAtOnceOnlyAfterASkippedBatch)
{
    struct cCase
    {
        int32_t previous; // -1: no batch rendered before
        int32_t stamp;
        bool reset;
    };
    const cCase cases[] = {{-1, 0, false},  {-1, 64, true},  {0, 64, false},
                           {0, 65, true},   {0, 128, true},  {16777152, 0, false} /* the 24-bit wrap */};
    int n = 0;
    for (const cCase& c : cases)
    {
        char name[16];
        std::snprintf(name, sizeof(name), "S%d", n++);
        cRig& r = rig(name);
        Block::cRZAudioEngine& engine = r.block->engine();
        set("PitchBend", 0.5f);
        set("XMod", 0.0f);
        // Straight into the block: the port data would stop pulling it after a silent batch.
        if (c.previous >= 0)
        {
            r.outA.fTimeStamp = c.previous;
            r.block->process(Block::kFirstOutputPort, r.outA);
        }
        // Both smoothers settled at 0, then the controls move: +2 semitones of bend, full cross-modulation.
        for (cLinearBatchRamp* ramp : {&engine.fPitchBendRamp, &engine.fXModRamp})
        {
            ramp->restart();
            ramp->next(0.0f);
        }
        set("PitchBend", 1.0f);
        set("XMod", 1.0f);
        r.outA.fTimeStamp = c.stamp;
        r.block->process(Block::kFirstOutputPort, r.outA);
        // Gliding, the first batch moves one step: 2 / (8 + 1) and 1 / (13 + 1).
        EXPECT_FLOAT_EQ(c.reset ? 2.0f : 2.0f / 9.0f, engine.fPitchBendRamp.getCurrent())
            << c.previous << " -> " << c.stamp;
        EXPECT_FLOAT_EQ(c.reset ? 1.0f : 1.0f / 14.0f, engine.fXModRamp.getCurrent()) << c.previous << " -> " << c.stamp;
    }
}

TEST_F(KTSamplerBlockTest, AMidiBatchWakesOnlyThePortsThatSoundAndEachOnce)
{
    stack(5);
    stack(6);
    cRig& r = rig();
    selectKit();
    // A silent first batch: the consumers' connections fall asleep.
    batch(r, 0);
    EXPECT_EQ(0.0f, r.outA.fGain);
    EXPECT_FALSE(driveManager->isEnabled(r.block->getDriveKey())) << "driven once, then off";

    // MIDI that starts nothing: every channel silent, nobody woken.
    batch(r, 64, {midi(0, 0x90, 50, 100)});
    EXPECT_EQ(2, r.block->getRenderCount());
    EXPECT_EQ(0, r.consumerA->wakes);
    EXPECT_EQ(0, r.consumerB->wakes);
    EXPECT_FALSE(driveManager->isEnabled(r.block->getDriveKey()));

    // The snare sounds only on port B's channels: only B's consumer wakes.
    batch(r, 128, {midi(5, 0x90, 38, 100)}, false);
    EXPECT_EQ(3, r.block->getRenderCount());
    EXPECT_EQ(0, r.consumerA->wakes);
    EXPECT_EQ(1, r.consumerB->wakes);
    // Another note before B was pulled: its connection is awake already and is not woken twice.
    batch(r, 192, {midi(0, 0x90, 38, 90)}, false);
    EXPECT_EQ(1, r.consumerB->wakes);
    EXPECT_EQ(0, r.consumerA->wakes);
    BlockTest::pull(r.consumerB, "out", r.outB, 192);
    EXPECT_EQ(1.0f, r.outB.fGain);
    EXPECT_EQ(4, r.block->getRenderCount()) << "the pull of a driven stamp does not render again";
}

TEST_F(KTSamplerBlockTest, DriveOfAStampAlreadyRenderedOnlySwitchesTheEntryOff)
{
    cRig& r = rig();
    BlockTest::pull(r.block, "A", r.outA, 0);
    EXPECT_EQ(1, r.block->getRenderCount());
    r.block->wake(0, 0);
    EXPECT_TRUE(driveManager->isEnabled(r.block->getDriveKey()));
    r.block->drive(0);
    EXPECT_EQ(1, r.block->getRenderCount());
    EXPECT_FALSE(driveManager->isEnabled(r.block->getDriveKey()));
    r.block->drive(64);
    EXPECT_EQ(2, r.block->getRenderCount());
    EXPECT_EQ(64, r.block->getLastStamp());
}

TEST_F(KTSamplerBlockTest, TheTimeStampObjectDrivesTheBlockWithItsTruncatedValue)
{
    cRig& r = rig();
    const int32_t id = store->find("TimeStamp");
    set("TimeStamp", 640.75f);
    r.block->objectChanged(id, 0);
    EXPECT_EQ(640, r.block->getLastStamp());
    EXPECT_EQ(1, r.block->getRenderCount());
    r.block->objectChanged(store->find("PitchBend"), 0);
    EXPECT_EQ(1, r.block->getRenderCount()) << "other objects are ignored";
    set("TimeStamp", std::numeric_limits<float>::quiet_NaN());
    r.block->objectChanged(id, 0);
    EXPECT_EQ(0, r.block->getLastStamp()) << "a stored NaN counts as stamp 0";
}

TEST_F(KTSamplerBlockTest, NoOutputPortsGiveOnlyTheMidiInputAndNoMixBuffer)
{
    std::shared_ptr<cKTSamplerBlock> block =
        make(std::string("OutPortName\tNumChannels\tChannels\n---\n") + kSlotHeader + "---\n" + kKeymapHeader);
    EXPECT_EQ(std::vector<int32_t>{0}, block->getPortManager()->getPorts());
    EXPECT_EQ(0, block->getChannelCount());
    EXPECT_EQ(0, block->getMixBufferSize());
    block->prepare(44100.0f);
    block->drive(0);
    block->drive(64);
    EXPECT_EQ(2, block->getRenderCount());
}

TEST_F(KTSamplerBlockTest, FailedConfigurationsLeaveNoBlockAndNoDriveEntry)
{
    EXPECT_THROW(make("not a configuration"), xRZFormatException);
    // Made by type name through the engine's factory, the reader's exception leaves the factory as it is.
    const Block::pBlockFactory factory = Block::createStandardBlockFactory();
    EXPECT_THROW(factory->createBlock(args("OutPortName\nMain\tmany\tL\n")), xRZFormatException);
    EXPECT_THROW(make(twoPorts() + "40\tNoSuchSlot\tA\n"), xRZFormatException);
    // Two ports of one name: the port manager refuses the second.
    const std::string duplicate = std::string("OutPortName\tNumChannels\tChannels\nMain\t1\tL\nMain\t1\tR\n---\n") +
                                  kSlotHeader + "---\n" + kKeymapHeader;
    try
    {
        make(duplicate);
        ADD_FAILURE() << "a duplicate port name was taken";
    }
    catch (const Block::cConnectException& e)
    {
        EXPECT_NE(std::string::npos, std::string(e.what()).find("Port already registred")) << e.what();
    }
    EXPECT_TRUE(blocks.empty());
    EXPECT_EQ(0u, driveManager->getRegistrationCount());
    // The failed engines left no listener behind: the idle tick still runs.
    set("IdleTimerTick", 1.0f);
}

TEST_F(KTSamplerBlockTest, AllEventsOfABatchReachTheEngineBeforeItRenders)
{
    stack(5);
    cRig& r = rig();
    selectKit();
    batch(r, 0, {midi(63, 0x90, 36, 127)});
    EXPECT_FALSE(r.block->isChannelSilent(0)) << "a note at the batch's last offset sounds in that batch";
    int32_t active = 0;
    for (auto& voice : r.block->engine().voicePool().fVoices)
        active += voice->fActive ? 1 : 0;
    EXPECT_EQ(1, active);
}

TEST_F(KTSamplerBlockTest, ANoteInTheBatchOfAVoiceCountChangeSoundsInThatBatch)
{
    // A state load or automation writing another polyphony in the batch of a hit: the change resets the voices
    // already sounding, yet the batch's own note plays from its first batch.
    stack(5);
    cRig& r = rig();
    selectKit();
    struct cCase
    {
        const char* key;
        float value;
    };
    int32_t stamp = 0;
    for (const cCase& c : {cCase{"DS_TotalVoiceCount", 30.0f}, cCase{"DS_MinActiveVoiceCount", 2.9f},
                           cCase{"DS_MaxActiveVoiceCount", 12.0f}})
    {
        batch(r, stamp, {midi(0, 0x90, 36, 127)});
        stamp += 64;
        ASSERT_FALSE(r.block->isChannelSilent(0)) << c.key;
        batch(r, stamp, {midi(0, 0x80, 36, 0)});
        stamp += 64;

        set(c.key, c.value);
        batch(r, stamp, {midi(0, 0x90, 36, 127)});
        stamp += 64;
        EXPECT_FALSE(r.block->isChannelSilent(0)) << c.key;
        float peak = 0.0f;
        for (int32_t n = 0; n < 64; ++n)
            peak = std::max(peak, std::fabs(r.outA.channel(0)[n]));
        EXPECT_GT(peak, 0.0f) << c.key << ": the hit is heard";
        int32_t active = 0;
        for (auto& voice : r.block->engine().voicePool().fVoices)
            active += voice->fActive ? 1 : 0;
        EXPECT_EQ(1, active) << c.key << ": the earlier note was reset, the new one plays";
        batch(r, stamp, {midi(0, 0x80, 36, 0)});
        stamp += 64;
    }
}

TEST_F(KTSamplerBlockTest, ProcessAndDriveAllocateNothing)
{
    stack(5);
    stack(6);
    cRig& r = rig();
    selectKit();
    for (int32_t b = 0; b < 100; ++b)
        if (b % 10 == 1)
            r.source->at(b * 64, {midi(b % 64, 0x90, b % 20 == 1 ? 36 : 38, 100)});
    long allocations = 0;
    for (int32_t b = 0; b < 100; ++b)
    {
        cAllocationCountScope scope;
        batch(r, b * 64);
        allocations += scope.count();
    }
    if (cAllocationCountScope::available())
    {
        EXPECT_EQ(0, allocations);
    }
}

TEST_F(KTSamplerBlockTest, ConcurrentDestructionWhileTheDriveListTicksNeverDrivesAHalfDestroyedBlock)
{
    stack(5);
    std::shared_ptr<cKTSamplerBlock> block = make(twoPorts());
    block->prepare(44100.0f);
    driveManager->rebuild();
    selectKit();
    block->engine().HandleMidiEvent(midi(0, 0x90, 36, 127));
    const int32_t key = block->getDriveKey();
    std::atomic<bool> stop{false};
    std::atomic<int32_t> ticks{0};
    // The audio side: switches the entry on (as a MIDI wake-up would) and ticks the drive list, without pause.
    std::thread audio([&] {
        int32_t stamp = 0;
        while (!stop.load())
        {
            driveManager->setEnabled(key, true);
            driveManager->drive(stamp);
            stamp = Block::nextTimeStamp(stamp);
            ticks.fetch_add(1);
        }
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (ticks.load() < 50 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    EXPECT_GE(ticks.load(), 50);
    blocks.clear();
    block.reset(); // its destructor takes the entry out before anything of the engine goes
    const int32_t after = ticks.load();
    while (ticks.load() < after + 50 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    stop.store(true);
    audio.join();
    EXPECT_EQ(0u, driveManager->getRegistrationCount());
}

TEST_F(KTSamplerBlockTest, NoteStormsPedalsChokesAndRateChangesAllocateNothing)
{
    // More notes in a batch than the block has voices, the sustain pedal, a choke group, a voice-count change and a
    // prepare at a new rate while voices sound: the batches allocate nothing and the pool keeps its limits.
    stack(5);
    stack(6);
    cRig& r = rig("DS", std::string("OutPortName\tNumChannels\tChannels\nA\t2\tAL\tAR\nB\t2\tBL\tBR\n---\n") +
                            kSlotHeader + "Kick\tK\tAL\tAL\tAR\nSnare\tS\tBL\tBL\tBR\n---\n" + kKeymapHeader +
                            "36\tKick\tA\tX\n38\tSnare\tA\t-\tX\n");
    selectKit();
    std::vector<PlugWrap::cMidiEvent> storm;
    for (int32_t n = 0; n < 300; ++n)
        storm.push_back(midi(n % 64, 0x90, n % 3 == 0 ? 38 : 36, static_cast<uint8_t>(1 + n % 127)));
    const std::vector<PlugWrap::cMidiEvent> pedalDown{midi(0, 0xB0, 64, 127)};
    const std::vector<PlugWrap::cMidiEvent> pedalUp{midi(0, 0xB0, 64, 0)};
    const std::vector<PlugWrap::cMidiEvent> none;
    long allocations = 0;
    int32_t stamp = 0;
    const auto run = [&](const std::vector<PlugWrap::cMidiEvent>& events) {
        Block::cRZAudioEngine& engine = r.block->engine();
        cAllocationCountScope scope;
        for (const PlugWrap::cMidiEvent& event : events)
            engine.HandleMidiEvent(event);
        BlockTest::pull(r.block, "A", r.outA, stamp);
        BlockTest::pull(r.block, "B", r.outB, stamp);
        allocations += scope.count();
        stamp += 64;
    };
    run(pedalDown); // the first batch after prepare
    for (int32_t b = 0; b < 10; ++b)
        run(storm);
    run(pedalUp);
    set("DS_TotalVoiceCount", 120.0f);
    run(storm);
    r.block->prepare(48000.0f);
    run(storm);
    for (int32_t b = 0; b < 50; ++b)
        run(none);
    if (cAllocationCountScope::available())
    {
        EXPECT_EQ(0, allocations);
    }
    int32_t active = 0;
    for (auto& voice : r.block->engine().voicePool().fVoices)
        active += voice->fActive ? 1 : 0;
    EXPECT_GT(active, 0);
    // Voices that new notes took over finish their fades in the release voices.
    EXPECT_LE(active, 120 + Block::kAEReleaseVoiceCount);
}

TEST_F(KTSamplerBlockTest, AStoredTimeStampAtTheIntegerLimitFollowedByAnyOtherRendersWithoutOverflow)
{
    cRig& r = rig();
    const int32_t id = store->find("TimeStamp");
    for (const float value : {3e9f, 0.0f, -3e9f, 64.0f, 3e9f, -3e9f})
    {
        set("TimeStamp", value);
        r.block->objectChanged(id, 0);
    }
    EXPECT_EQ(INT32_MIN, r.block->getLastStamp());
    EXPECT_EQ(6, r.block->getRenderCount());
}

TEST_F(KTSamplerBlockTest, AMixerSendingOneLaneToSeventeenChannelsOfAFortyChannelPortFillsEachOfThem)
{
    // Forty global channels (two words of silent flags); the slot's 17 columns on channels 23..39, and a mixer
    // that sends the mono layer's lane to all of them: its channel and the 16 further outputs a lane may have.
    std::string text = "OutPortName\tNumChannels\tChannels\nWide\t40";
    for (int c = 0; c < 40; ++c)
        text += "\tC" + std::to_string(c);
    text += "\n---\nKPSlotName\tVoiceStealingGroup\tMonoMix";
    for (int p = 1; p <= 8; ++p)
        text += "\tP" + std::to_string(p) + "_L\tP" + std::to_string(p) + "_R";
    text += "\nKick\tK";
    for (int c = 23; c < 40; ++c)
        text += "\tC" + std::to_string(c);
    text += "\n---\n" + std::string(kKeymapHeader) + "36\tKick\tA\n";
    store->setString(store->create("DS_Kick_ChannelMixer", Model::kTypeString),
                     "0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 ", -1);
    stack(5);
    std::shared_ptr<cKTSamplerBlock> block = make(text);
    block->prepare(44100.0f);
    set("DS_Kick_KPSelection", 5.0f);
    set("DS_Kick_MicBalance", 0.0f);
    set("IdleTimerTick", get("IdleTimerTick") + 1.0f);
    block->engine().HandleMidiEvent(midi(0, 0x90, 36, 127));
    Block::cAudioBatchBuffer out(40);
    out.fTimeStamp = 0;
    block->process(Block::kFirstOutputPort, out);
    EXPECT_EQ(1.0f, out.fGain);
    for (int32_t c = 0; c < 40; ++c)
    {
        EXPECT_EQ(c < 23, block->isChannelSilent(c)) << c;
        for (size_t i = 0; i < 64; ++i)
            ASSERT_EQ(c < 23 ? 0.0f : block->getMixChannel(39)[i], out.channel(c)[i]) << c << " " << i;
    }
    EXPECT_NE(0.0f, out.channel(39)[63]);
}

TEST_F(KTSamplerBlockTest, MoreSlotsThanTheStoreHoldsLeaveNoBlockAndNoListener)
{
    // Each slot makes its keys: two hundred slots fill the store, and the slots already made withdraw their
    // listeners as the failed block goes.
    std::string text = std::string("OutPortName\tNumChannels\tChannels\nA\t2\tAL\tAR\n---\n") + kSlotHeader;
    for (int s = 0; s < 200; ++s)
        text += "S" + std::to_string(s) + "\tK\tAL\tAL\tAR\n";
    text += "---\n" + std::string(kKeymapHeader) + "36\tS0\tA\n";
    EXPECT_ANY_THROW(make(text));
    EXPECT_TRUE(blocks.empty());
    EXPECT_EQ(0u, driveManager->getRegistrationCount());
    const int32_t level = store->find("DS_S0_Level");
    ASSERT_GE(level, 0) << "the first slot made its keys";
    store->setFloat(level, 0.3f); // no listener of a destroyed slot hears it
    set("IdleTimerTick", 1.0f);
}
