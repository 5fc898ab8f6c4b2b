// The basic sampler: slots with samples handed over through the store, MIDI
// timing with per-slot delays, mute, solo, blocking and mute groups, the
// voice pool, and the two output layouts.

#include "tamber/sampler/BasicSamplerBlock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "../../platform/midi/MidiTestSupport.h"
#include "../../utilities/AllocationCounter.h"
#include "../../utilities/TraceCapture.h"
#include "SampleSourceTestPublisher.h"
#include "platform/blocks/BlockDriveManager.h"
#include "platform/model/ModelParamMeta.h"

namespace
{

using BlockTest::midi;
using Block::cBasicSamplerBlock;

constexpr float kRate = 44100.0f;

// A MidiDelay that truncates to exactly `samples` at 44100 Hz.
float delayFor(int samples)
{
    return (static_cast<float>(samples) + 0.5f) / kRate;
}

class cSamplerBench
{
public:
    explicit cSamplerBench(int slots, int voices = 8, const std::string& argument = "", bool withDrive = false,
                           int capacity = 8000, float rate = kRate)
        : store(MidiTest::makeHostStore(capacity))
    {
        MidiTest::set(store, "BS_NumSlots", static_cast<float>(slots));
        MidiTest::set(store, "BS_NumVoices", static_cast<float>(voices));
        if (withDrive)
            drive = std::make_shared<Block::cDriveManager>();
        Block::cCreateArguments args = MidiTest::makeArgs(store, "BS", argument, drive);
        args.fTypeName = "cBasicSampler";
        args.fObserverHandle = blockHandle;
        args.fParamObserverHandle = paramHandle;
        block = std::make_shared<cBasicSamplerBlock>(args);
        source = std::make_shared<BlockTest::cMidiScheduleSource>(MidiTest::makeArgs(store, "Src"));
        BlockTest::prepareWithPorts(block, rate);
        BlockTest::prepareWithPorts(source, rate);
        BlockTest::connect(source, "outMidi", block, "inMidi");
        if (drive)
            drive->rebuild();
        flush();
    }
    ~cSamplerBench()
    {
        block.reset();
        publisher.reset();
    }

    std::string slotKey(int slot, const char* name) const { return "BS_Slot" + std::to_string(slot) + "_" + name; }
    void set(int slot, const char* name, float value) { MidiTest::set(store, slotKey(slot, name), value); }
    float get(int slot, const char* name) const { return MidiTest::get(store, slotKey(slot, name)); }
    /** Publishes values (planar) to slot and lets the block take it over. */
    void publish(int slot, const std::vector<float>& planar, int channels = 1)
    {
        publisher->swap(BlockTest::makeSample(planar, channels), slotKey(slot, "SampleSourcePtr"));
    }
    void flush()
    {
        store->deliverQueued(paramHandle);
        store->deliverQueued(blockHandle);
        publisher->flush();
    }
    /** One batch: the engine's flush, the MIDI of this stamp, the pull of "out". */
    Block::cAudioBatchBuffer& run(const std::vector<PlugWrap::cMidiEvent>& events = {})
    {
        flush();
        if (!events.empty())
            source->at(stamp, events);
        source->announce(stamp);
        BlockTest::pull(block, "out", out, stamp);
        stamp = Block::nextTimeStamp(stamp);
        return out;
    }
    /** Index of the first non-zero left sample of the last batch, -1 when silent. */
    int firstSound() const
    {
        for (int i = 0; i < 64; ++i)
            if (out.channel(0)[static_cast<size_t>(i)] != 0.0f)
                return i;
        return -1;
    }
    int soundingVoices() const
    {
        int n = 0;
        for (int32_t v = 0; v < block->getVoiceCount(); ++v)
            n += block->getVoice(v).isSounding() ? 1 : 0;
        return n;
    }

    Model::pStore store;
    // Room for the listeners of the largest block (128 slots).
    Model::ObserverHandle paramHandle = store->createObserverHandle(nullptr, false, 40000);
    Model::ObserverHandle blockHandle = store->createObserverHandle(nullptr, false, 40000);
    Block::pDriveManager drive;
    std::shared_ptr<cBasicSamplerBlock> block;
    std::shared_ptr<BlockTest::cMidiScheduleSource> source;
    std::unique_ptr<BlockTest::cSampleSourceTestPublisher> publisher =
        std::make_unique<BlockTest::cSampleSourceTestPublisher>(store, Block::cSampleSourceHandOver::instance());
    Block::cAudioBatchBuffer out{2};
    int32_t stamp = 0;
};

std::vector<float> constant(int frames, float value = 1.0f)
{
    return std::vector<float>(static_cast<size_t>(frames), value);
}

TEST(BasicSamplerBlockTest, ObjectsPortsAndDefaults)
{
    cSamplerBench bench(2, 4, "\"trigfeedback\",other");
    EXPECT_EQ(bench.block->getSlotCount(), 2);
    EXPECT_EQ(bench.block->getVoiceCount(), 4);
    const Block::pPortManager ports = bench.block->getPortManager();
    EXPECT_EQ(ports->findPort("inMidi"), 0);
    EXPECT_EQ(ports->findPort("out"), 1000);
    EXPECT_EQ(ports->findPort("o00"), -1);
    EXPECT_EQ(bench.store->getType(bench.store->find("BS_Slot2_SampleSourcePtr")), Model::kTypeString);
    EXPECT_EQ(bench.get(2, "SampleSourcePtrCount"), 0.0f);
    EXPECT_EQ(bench.get(1, "SampleEndPos"), -1.0f);
    EXPECT_EQ(bench.get(1, "SampleLoopPos"), -1.0f);
    EXPECT_EQ(bench.get(1, "SampleFadeOut"), 100.0f);
    EXPECT_EQ(bench.get(1, "SampleRate"), 44100.0f);
    EXPECT_EQ(bench.get(1, "NoteNumber"), -1.0f);
    EXPECT_EQ(bench.get(1, "AmpEnvDecay"), 1.0f);
    EXPECT_GE(bench.store->find("BS_Slot1_TriggedFeedback.AudioToGui"), 0);
    EXPECT_FLOAT_EQ(MidiTest::get(bench.store, "BS_MuteSlotsBlockTime"), 0.02f);
    EXPECT_EQ(bench.block->getMuteBlockSamples(), 881);
    EXPECT_EQ(bench.block->getQueueCapacity(), cBasicSamplerBlock::kQueueCapacity);
    EXPECT_FALSE(bench.block->isMultiOut());
}

TEST(BasicSamplerBlockTest, CountsFromTheStoreAreClamped)
{
    cSamplerBench big(100000, 1000000, "", false, 40000);
    EXPECT_EQ(big.block->getSlotCount(), cBasicSamplerBlock::kMaxSlots);
    EXPECT_EQ(big.block->getVoiceCount(), cBasicSamplerBlock::kMaxVoices);
    cSamplerBench negative(-3, -1);
    EXPECT_EQ(negative.block->getSlotCount(), 0);
    EXPECT_EQ(negative.block->getVoiceCount(), 0);
    negative.run({midi(0, 0x90, 60, 100)}); // no voices: nothing starts, nothing breaks
    EXPECT_EQ(negative.out.fGain, 0.0f);
}

TEST(BasicSamplerBlockTest, PlaysAPublishedWavFileExactly)
{
    std::ifstream wav(std::string(TAMBER_TEST_DATA_DIR) + "/audio/pcm16-mono.wav", std::ios::binary);
    const std::vector<char> bytes((std::istreambuf_iterator<char>(wav)), std::istreambuf_iterator<char>());
    std::ifstream raw(std::string(TAMBER_TEST_DATA_DIR) + "/audio/pcm16-mono.f32", std::ios::binary);
    std::vector<float> expected(512);
    raw.read(reinterpret_cast<char*>(expected.data()), 512 * sizeof(float));
    ASSERT_TRUE(raw.good());
    auto sample = std::make_shared<const Vantor::cAudioSample>(static_cast<int>(bytes.size()), bytes.data());
    ASSERT_EQ(sample->fNumFrames, 512);

    cSamplerBench bench(1);
    bench.set(1, "NoteNumber", 60.0f);
    bench.set(1, "SampleFadeOut", 0.0f);
    bench.publisher->swap(sample, "BS_Slot1_SampleSourcePtr");
    std::vector<float> left;
    std::vector<float> right;
    for (int b = 0; b < 9; ++b)
    {
        bench.run(b == 0 ? std::vector<PlugWrap::cMidiEvent>{midi(0, 0x90, 60, 127)} : std::vector<PlugWrap::cMidiEvent>{});
        left.insert(left.end(), bench.out.channel(0).begin(), bench.out.channel(0).end());
        right.insert(right.end(), bench.out.channel(1).begin(), bench.out.channel(1).end());
    }
    for (size_t i = 0; i < 512; ++i)
    {
        ASSERT_EQ(left[i], expected[i]) << i;
        ASSERT_EQ(right[i], expected[i]) << i;
    }
    for (size_t i = 512; i < left.size(); ++i)
        ASSERT_EQ(left[i], 0.0f);
    EXPECT_EQ(bench.get(1, "SampleSourcePtrCount"), 1.0f);
}

TEST(BasicSamplerBlockTest, NoteTimingWithDelays)
{
    struct
    {
        int offset;
        int delay;
        int batch;    // batch in which the voice starts
        int position; // its first sample there
    } cases[] = {{3, 60, 0, 63}, {4, 60, 1, 0}, {7, 120, 1, 63}, {8, 120, 2, 0}, {0, 0, 0, 0}, {63, 0, 0, 63}};
    for (const auto& c : cases)
    {
        cSamplerBench bench(1);
        bench.set(1, "NoteNumber", 60.0f);
        bench.set(1, "MidiDelay", delayFor(c.delay));
        bench.publish(1, constant(5000));
        for (int b = 0; b <= c.batch + 1; ++b)
        {
            bench.run(b == 0 ? std::vector<PlugWrap::cMidiEvent>{midi(c.offset, 0x90, 60, 127)}
                             : std::vector<PlugWrap::cMidiEvent>{});
            if (b < c.batch)
            {
                EXPECT_EQ(bench.firstSound(), -1) << c.offset << "+" << c.delay << " batch " << b;
                EXPECT_EQ(bench.out.fGain, 1.0f) << "a waiting event keeps the output awake";
            }
            else if (b == c.batch)
            {
                EXPECT_EQ(bench.firstSound(), c.position) << c.offset << "+" << c.delay;
            }
        }
        EXPECT_EQ(bench.block->getQueuedCount(), 0u);
    }
}

TEST(BasicSamplerBlockTest, MuteGroupsSpareYoungVoices)
{
    for (const int age : {13, 14})
    {
        cSamplerBench bench(2);
        for (int slot : {1, 2})
        {
            bench.set(slot, "NoteNumber", 58.0f + 2.0f * slot);
            bench.set(slot, "MuteGroup", 1.0f);
            bench.publish(slot, constant(44100));
        }
        bench.run({midi(0, 0x90, 60, 127)});
        for (int b = 1; b < age; ++b)
            bench.run();
        EXPECT_EQ(bench.block->getVoice(0).fAge, age);
        bench.run({midi(0, 0x90, 62, 127)});
        EXPECT_EQ(bench.block->getVoice(0).fReleaseRequested || !bench.block->getVoice(0).isSounding(), age == 14)
            << "age " << age << ": " << age * 64 << " samples against 881";
        EXPECT_TRUE(bench.block->getVoice(1).isSounding());
    }
}

TEST(BasicSamplerBlockTest, SlotRulesForTriggering)
{
    cSamplerBench bench(3, 4);
    for (int slot : {1, 2, 3})
        bench.publish(slot, constant(44100));
    bench.set(1, "NoteNumber", 60.0f);
    bench.set(2, "NoteNumber", 60.0f); // two slots on one note
    bench.run({midi(0, 0x90, 60, 100)});
    EXPECT_EQ(bench.soundingVoices(), 2);
    EXPECT_EQ(bench.block->getVoice(0).fSlotIndex, 0);
    EXPECT_EQ(bench.block->getVoice(1).fSlotIndex, 1);

    // Slot 3 keeps NoteNumber -1: nothing answers note 0 or any other note.
    bench.run({midi(0, 0x90, 0, 100), midi(0, 0x90, 127, 100)});
    EXPECT_EQ(bench.soundingVoices(), 2);

    // BlockedBy the note of any sounding voice (here slot 1's) stops slot 3.
    bench.set(3, "NoteNumber", 64.0f);
    bench.set(3, "BlockedBy", 60.0f);
    bench.run({midi(0, 0x90, 64, 100)});
    EXPECT_EQ(bench.soundingVoices(), 2);
    bench.set(3, "BlockedBy", 61.0f);
    bench.run({midi(0, 0x90, 64, 100)});
    EXPECT_EQ(bench.soundingVoices(), 3);

    // Every voice sounding: a new note takes voice 0.
    bench.run({midi(5, 0x90, 64, 100)});
    EXPECT_EQ(bench.soundingVoices(), 4);
    bench.run({midi(9, 0x90, 64, 90)});
    EXPECT_EQ(bench.block->getVoice(0).fSlotIndex, 2);
    EXPECT_EQ(bench.block->getVoice(0).fNote, 64);
    EXPECT_EQ(bench.block->getVoice(0).fAge, 1);
}

TEST(BasicSamplerBlockTest, MuteSoloAndAllOffControllers)
{
    cSamplerBench bench(2, 8);
    for (int slot : {1, 2})
    {
        bench.publish(slot, constant(44100));
        bench.set(slot, "NoteNumber", 59.0f + slot);
    }
    bench.set(1, "Solo", 1.0f);
    bench.set(1, "Mute", 1.0f);
    bench.run({midi(0, 0x90, 60, 100), midi(0, 0x90, 61, 100)});
    EXPECT_TRUE(bench.block->isAnySoloed());
    EXPECT_EQ(bench.soundingVoices(), 0) << "soloed and muted: silent; not soloed while another is: silent";
    bench.set(1, "Mute", 0.0f);
    bench.run({midi(0, 0x90, 60, 100), midi(0, 0x90, 61, 100)});
    EXPECT_EQ(bench.soundingVoices(), 1);
    EXPECT_EQ(bench.block->getVoice(0).fSlotIndex, 0);
    bench.set(1, "Solo", 0.0f);
    bench.run({midi(0, 0x90, 61, 100)});
    EXPECT_EQ(bench.soundingVoices(), 2);

    MidiTest::set(bench.store, "BS_IgnoreCCAllOff", 1.0f);
    bench.run({midi(0, 0xB0, 120, 0), midi(0, 0xB0, 123, 0)});
    EXPECT_EQ(bench.soundingVoices(), 2);
    EXPECT_FALSE(bench.block->getVoice(0).fReleaseRequested);
    MidiTest::set(bench.store, "BS_IgnoreCCAllOff", 0.0f);
    bench.run({midi(0, 0xB0, 123, 0)});
    EXPECT_TRUE(bench.block->getVoice(0).fReleaseRequested);
    bench.run({midi(0, 0xB0, 120, 0)});
    EXPECT_EQ(bench.soundingVoices(), 0);
    EXPECT_EQ(bench.firstSound(), -1);
}

TEST(BasicSamplerBlockTest, NoteOffReleasesFirstSoundingVoiceOnlyWhenGated)
{
    cSamplerBench bench(1, 4);
    bench.publish(1, constant(44100));
    bench.set(1, "NoteNumber", 60.0f);
    bench.run({midi(0, 0x90, 60, 100), midi(1, 0x90, 60, 100)});
    bench.run({midi(0, 0x80, 60, 0)});
    EXPECT_FALSE(bench.block->getVoice(0).fReleaseRequested) << "no gate: note-off does nothing";
    bench.set(1, "GateOnNoteOff", 1.0f);
    bench.run({midi(0, 0x90, 60, 0)}); // velocity 0 is a note-off
    EXPECT_TRUE(bench.block->getVoice(0).fReleaseRequested);
    EXPECT_FALSE(bench.block->getVoice(1).fReleaseRequested);
    for (int b = 0; b < 10; ++b)
        bench.run();
    EXPECT_FALSE(bench.block->getVoice(0).isSounding());
    EXPECT_TRUE(bench.block->getVoice(1).isSounding());
}

// Looping slots on one note, each with its gate and delay: only a note-off ends a voice here. Every note-on
// starts one voice per slot, held until its note-off, delayed as far as the note-on, has come; then no voice of a
// gated slot sounds while an ungated slot's voice plays on.
TEST(BasicSamplerBlockTest, EveryNoteOffEndsTheVoicesItsNoteStarted)
{
    struct Slot
    {
        bool gated;
        int delay;
    };
    struct Case
    {
        const char* what;
        std::vector<Slot> slots;
        std::vector<int> ons;  // absolute sample times of the note-ons
        std::vector<int> offs; // and of their note-offs, in pairs
    } cases[] = {
        {"two gated slots", {{true, 0}, {true, 0}}, {0}, {200}},
        {"ungated slot before a gated one", {{false, 0}, {true, 0}}, {0}, {200}},
        {"note shorter than its batch, delayed past it", {{true, 30}}, {40}, {60}},
        {"two short notes in one batch, delayed", {{true, 30}}, {0, 40}, {20, 60}},
        {"first slot undelayed, second delayed", {{true, 0}, {true, 200}}, {0}, {100}},
        {"two slots with the same delay", {{true, 100}, {true, 100}}, {0}, {300}},
        {"two slots with different delays", {{true, 30}, {true, 150}}, {40}, {60}},
        {"half a second of delay", {{true, 22050}}, {10}, {1000}},
    };
    for (const Case& c : cases)
    {
        const int slots = static_cast<int>(c.slots.size());
        cSamplerBench bench(slots, 8);
        int lastBatch = 0;
        for (int s = 0; s < slots; ++s)
        {
            bench.set(s + 1, "NoteNumber", 60.0f);
            bench.set(s + 1, "PlayMode", 2.0f);
            bench.set(s + 1, "GateOnNoteOff", c.slots[s].gated ? 1.0f : 0.0f);
            bench.set(s + 1, "MidiDelay", delayFor(c.slots[s].delay));
            bench.publish(s + 1, constant(1000));
            lastBatch = std::max(lastBatch, (c.offs.back() + c.slots[s].delay) / 64);
        }
        std::vector<int> mostHeld(static_cast<size_t>(slots), 0);
        std::vector<bool> sounded(static_cast<size_t>(slots), false);
        std::vector<bool> heldUntilItsNoteOff(static_cast<size_t>(slots), true);
        std::vector<int> heldAfterItsNoteOff(static_cast<size_t>(slots), -1); // the first such batch
        const int batches = lastBatch + 12; // the release takes 10 ms, under 7 batches
        for (int b = 0; b < batches; ++b)
        {
            std::vector<PlugWrap::cMidiEvent> events;
            for (size_t n = 0; n < c.ons.size(); ++n)
            {
                if (c.ons[n] / 64 == b)
                    events.push_back(midi(c.ons[n] % 64, 0x90, 60, 100));
                if (c.offs[n] / 64 == b)
                    events.push_back(midi(c.offs[n] % 64, 0x80, 60, 0));
            }
            std::sort(events.begin(), events.end(), [](const auto& x, const auto& y) {
                return x.fSampleOffset < y.fSampleOffset;
            });
            bench.run(events);
            for (int s = 0; s < slots; ++s)
            {
                const int delay = c.slots[s].delay;
                int held = 0;
                for (int32_t v = 0; v < bench.block->getVoiceCount(); ++v)
                {
                    const Block::cSamplerVoice& voice = bench.block->getVoice(v);
                    if (voice.isSounding() && voice.fSlotIndex == s)
                    {
                        sounded[static_cast<size_t>(s)] = true;
                        held += voice.fReleaseRequested ? 0 : 1;
                    }
                }
                mostHeld[static_cast<size_t>(s)] = std::max(mostHeld[static_cast<size_t>(s)], held);
                // Up to the batch before the last note-off arrives through the delay, its note is held.
                const int releaseBatch = (c.offs.back() + delay) / 64;
                if (b + 1 == releaseBatch && b >= (c.ons.back() + delay) / 64 && held != 1)
                    heldUntilItsNoteOff[static_cast<size_t>(s)] = false;
                if (b >= releaseBatch && c.slots[s].gated && held != 0 && heldAfterItsNoteOff[static_cast<size_t>(s)] < 0)
                    heldAfterItsNoteOff[static_cast<size_t>(s)] = b;
            }
        }
        bool allGated = true;
        for (int s = 0; s < slots; ++s)
        {
            EXPECT_TRUE(sounded[static_cast<size_t>(s)]) << c.what << ", slot " << s + 1;
            EXPECT_TRUE(heldUntilItsNoteOff[static_cast<size_t>(s)]) << c.what << ", slot " << s + 1;
            EXPECT_EQ(heldAfterItsNoteOff[static_cast<size_t>(s)], -1)
                << c.what << ", slot " << s + 1 << ": still held in that batch after its note-off";
            // A note shorter than a batch is released in the batch it starts: held at most, never twice.
            EXPECT_LE(mostHeld[static_cast<size_t>(s)], 1) << c.what << ", slot " << s + 1 << ": one voice a note";
            int sounding = 0;
            for (int32_t v = 0; v < bench.block->getVoiceCount(); ++v)
                sounding += bench.block->getVoice(v).isSounding() && bench.block->getVoice(v).fSlotIndex == s ? 1 : 0;
            EXPECT_EQ(sounding, c.slots[s].gated ? 0 : 1) << c.what << ", slot " << s + 1 << " at the end";
            allGated = allGated && c.slots[s].gated;
        }
        if (allGated)
        {
            EXPECT_EQ(bench.firstSound(), -1) << c.what;
        }
        EXPECT_EQ(bench.block->getQueuedCount(), 0u) << c.what;
    }
}

// A stop or a panic (all sound off, all notes off) also cuts the notes still waiting out their slot's delay;
// a note struck after the controller plays as usual, and with IgnoreCCAllOff the waiting note plays too.
TEST(BasicSamplerBlockTest, AllOffControllersCutNotesWaitingForTheirDelay)
{
    struct Case
    {
        int controller;
        bool ignore;
        bool noteAfter; // a second note-on after the controller, in the same batch
        bool sounds;
    } cases[] = {{120, false, false, false}, {123, false, false, false}, {120, true, false, true},
                 {123, true, false, true},   {120, false, true, true},   {123, false, true, true}};
    for (const Case& c : cases)
    {
        cSamplerBench bench(1, 4);
        bench.set(1, "NoteNumber", 60.0f);
        bench.set(1, "PlayMode", 2.0f);
        bench.set(1, "MidiDelay", 0.5f);
        bench.publish(1, constant(1000));
        MidiTest::set(bench.store, "BS_IgnoreCCAllOff", c.ignore ? 1.0f : 0.0f);
        std::vector<PlugWrap::cMidiEvent> events{midi(0, 0x90, 60, 100), midi(10, 0xB0, c.controller, 0)};
        if (c.noteAfter)
            events.push_back(midi(20, 0x90, 60, 100));
        bench.run(events);
        int soundingBatches = 0;
        for (int b = 0; b < 400; ++b) // 0.58 seconds
        {
            bench.run();
            soundingBatches += bench.firstSound() >= 0 ? 1 : 0;
        }
        const std::string what = "controller " + std::to_string(c.controller) + (c.ignore ? " ignored" : "") +
                                 (c.noteAfter ? ", note after it" : "");
        if (c.sounds)
        {
            EXPECT_GT(soundingBatches, 0) << what;
            EXPECT_EQ(bench.soundingVoices(), 1) << what;
        }
        else
        {
            EXPECT_EQ(soundingBatches, 0) << what;
            EXPECT_EQ(bench.soundingVoices(), 0) << what;
        }
    }
}

TEST(BasicSamplerBlockTest, OffsetChangeStopsVoicesWithoutAcknowledging)
{
    cSamplerBench bench(1, 4);
    bench.publish(1, constant(44100));
    bench.set(1, "NoteNumber", 60.0f);
    bench.run({midi(0, 0x90, 60, 100)});
    EXPECT_EQ(bench.get(1, "SampleSourcePtrCount"), 1.0f);
    const int acknowledgements = bench.publisher->getAcknowledgements();
    EXPECT_EQ(bench.soundingVoices(), 1);
    bench.set(1, "SampleOffset", 100.0f);
    bench.run();
    EXPECT_EQ(bench.soundingVoices(), 0);
    EXPECT_EQ(bench.firstSound(), 0) << "the voice's 5 ms fade-out is heard";
    for (int b = 0; b < 4; ++b)
        bench.run();
    EXPECT_EQ(bench.firstSound(), -1);
    EXPECT_EQ(bench.get(1, "SampleSourcePtrCount"), 1.0f);
    bench.flush();
    EXPECT_EQ(bench.publisher->getAcknowledgements(), acknowledgements);
    EXPECT_EQ(bench.block->getSlot(0).fFrames, 44000);

    // A new sample stops the voices as well and is acknowledged.
    bench.run({midi(0, 0x90, 60, 100)});
    bench.publish(1, constant(300, 0.5f));
    bench.run();
    EXPECT_EQ(bench.soundingVoices(), 0);
    EXPECT_EQ(bench.get(1, "SampleSourcePtrCount"), 2.0f);
    EXPECT_EQ(bench.block->getSlot(0).fFrames, 200);
}

TEST(BasicSamplerBlockTest, TriggerFeedbackCountsAndCarriesVelocity)
{
    cSamplerBench bench(1, 2, "trigfeedback");
    bench.publish(1, constant(1000));
    bench.set(1, "NoteNumber", 60.0f);
    bench.run({midi(0, 0x90, 60, 127)});
    EXPECT_NEAR(bench.get(1, "TriggedFeedback"), 1.999f, 1e-5f);
    bench.run({midi(0, 0x90, 60, 64)});
    EXPECT_NEAR(bench.get(1, "TriggedFeedback"), 2.0f + 64.0f / 127.0f * 0.999f, 1e-5f);
    bench.set(1, "TriggedFeedback", 1000.5f);
    bench.flush();
    bench.run({midi(0, 0x90, 60, 0x7F)});
    EXPECT_NEAR(bench.get(1, "TriggedFeedback"), 1.999f, 1e-5f);
}

TEST(BasicSamplerBlockTest, MultiOutGivesEachSlotItsOutput)
{
    cSamplerBench bench(2, 4, "multiout", true);
    const Block::pPortManager ports = bench.block->getPortManager();
    EXPECT_EQ(ports->findPort("out"), -1);
    EXPECT_EQ(ports->findPort("o00"), 1000);
    EXPECT_EQ(ports->findPort("o01"), 1001);
    const int32_t key = bench.block->getDriveKey();
    ASSERT_GE(key, 60001);
    for (int slot : {1, 2})
    {
        bench.publish(slot, constant(44100, 0.5f * slot));
        bench.set(slot, "NoteNumber", 59.0f + slot);
    }
    bench.flush();
    Block::cAudioBatchBuffer first(2);
    BlockTest::pull(bench.block, "o00", first, bench.stamp); // takes the input's first pull
    bench.stamp = Block::nextTimeStamp(bench.stamp);
    EXPECT_FALSE(bench.drive->isEnabled(key));
    bench.source->at(bench.stamp, {midi(0, 0x90, 61, 127)});
    bench.source->announce(bench.stamp);
    EXPECT_TRUE(bench.drive->isEnabled(key)) << "the wake-up switches the drive entry on";
    bench.drive->drive(bench.stamp);
    EXPECT_FALSE(bench.drive->isEnabled(key)) << "and the drive switches it off";
    Block::cAudioBatchBuffer o0(2);
    Block::cAudioBatchBuffer o1(2);
    BlockTest::fill(o0, 9.0f);
    BlockTest::pull(bench.block, "o00", o0, bench.stamp);
    BlockTest::pull(bench.block, "o01", o1, bench.stamp);
    EXPECT_EQ(o0.fGain, 0.0f);
    bench.block->process(1000, o0); // asked directly, the silent slot delivers zeros
    EXPECT_EQ(o0.fGain, 0.0f);
    for (int c = 0; c < 2; ++c)
        for (float v : o0.channel(c))
            ASSERT_EQ(v, 0.0f);
    EXPECT_EQ(o1.fGain, 1.0f);
    EXPECT_EQ(o1.channel(0)[10], 1.0f);
    EXPECT_EQ(o1.channel(1)[10], 1.0f);
    EXPECT_EQ(bench.soundingVoices(), 1);
}

TEST(BasicSamplerBlockTest, MidiFloodIsBoundedAndCounted)
{
    cSamplerBench bench(1, 4);
    bench.publish(1, constant(1000));
    bench.set(1, "NoteNumber", 60.0f);
    bench.set(1, "MidiDelay", 1.0f); // every note waits a second: the queue fills up
    bench.flush();
    std::vector<PlugWrap::cMidiEvent> flood(20000, midi(0, 0x90, 60, 100));
    long allocations = 0;
    for (int b = 0; b < 60; ++b)
    {
        bench.flush();
        bench.source->at(bench.stamp, flood);
        bench.source->announce(bench.stamp);
        // The first batch lets the test source grow its own event list; the sampler's work is counted after.
        cAllocationCountScope scope;
        BlockTest::pull(bench.block, "out", bench.out, bench.stamp);
        if (b > 0)
            allocations += scope.count();
        bench.stamp = Block::nextTimeStamp(bench.stamp);
    }
    EXPECT_EQ(bench.block->getQueuedCount(), cBasicSamplerBlock::kQueueCapacity);
    EXPECT_EQ(bench.block->getQueueCapacity(), cBasicSamplerBlock::kQueueCapacity);
    EXPECT_GT(bench.block->getDroppedEvents(), 0);
    // A second later the waiting notes fall due in one batch, each taking over a voice whose note fades: the
    // fades rendered ahead stay within their share of the batch, the rest are cut and counted.
    bool finite = true;
    for (int b = 0; b < 700; ++b)
    {
        bench.flush();
        bench.source->announce(bench.stamp);
        cAllocationCountScope scope;
        BlockTest::pull(bench.block, "out", bench.out, bench.stamp);
        allocations += scope.count();
        bench.stamp = Block::nextTimeStamp(bench.stamp);
        for (float v : bench.out.channel(0))
            finite = finite && std::isfinite(v) && std::fabs(v) < 1000.0f;
    }
    EXPECT_EQ(bench.block->getQueuedCount(), 0u);
    EXPECT_GT(bench.block->getCutFades(), 0);
    EXPECT_TRUE(finite);
    if (cAllocationCountScope::available())
    {
        EXPECT_EQ(allocations, 0);
    }
}

// A full delay queue still takes the note-offs of the notes it holds: they push out the latest waiting
// note-ons, so the two voices the flood leaves sounding are released when the note-offs fall due.
TEST(BasicSamplerBlockTest, AFullQueueKeepsTheNoteOffs)
{
    cSamplerBench bench(1, 2);
    bench.publish(1, constant(10 * 44100)); // ten seconds: only a note-off ends a voice in this test
    bench.set(1, "NoteNumber", 60.0f);
    bench.set(1, "GateOnNoteOff", 1.0f);
    bench.set(1, "MidiDelay", 1.0f);
    for (int b = 0; b < 60; ++b) // a flood of note-ons, as many a batch as its input passes
        bench.run(std::vector<PlugWrap::cMidiEvent>(20000, midi(0, 0x90, 60, 100)));
    ASSERT_EQ(bench.block->getQueuedCount(), cBasicSamplerBlock::kQueueCapacity);
    bench.run({midi(0, 0x80, 60, 0), midi(1, 0x80, 60, 0)});
    EXPECT_EQ(bench.block->getQueuedCount(), cBasicSamplerBlock::kQueueCapacity);
    // A second and a half later: the note-ons sounded, the note-offs released both voices.
    for (int b = 0; b < 44100 * 3 / 2 / 64; ++b)
        bench.run();
    EXPECT_EQ(bench.block->getQueuedCount(), 0);
    EXPECT_EQ(bench.soundingVoices(), 0);
}

using BasicSamplerTraceTest = TraceFixture;

TEST_F(BasicSamplerTraceTest, VerboseTakeOverNamesTheListObject)
{
    cSamplerBench bench(1);
    bench.set(1, "NoteNumber", 60.0f);
    bench.publish(1, constant(100));
    bench.run();
    EXPECT_FALSE(capture.anyContains("sample changed")) << "quiet without verbose tracing";
    setTraceFlag(true);
    bench.publish(1, constant(50));
    bench.run();
    setTraceFlag(false);
    EXPECT_TRUE(capture.anyContains("Slot BS_Slot1_SampleSourcePtr (0x"));
    EXPECT_TRUE(capture.anyContains("sample changed: 0x"));
}

} // namespace

namespace
{
constexpr double kTwoPi = 6.283185307179586;

// A 441 Hz sine of amplitude 1 starting at phase 0: exactly 100 frames per period at 44100 Hz.
std::vector<float> sine441(int frames)
{
    std::vector<float> values(static_cast<size_t>(frames));
    for (int i = 0; i < frames; ++i)
        values[static_cast<size_t>(i)] = static_cast<float>(std::sin(kTwoPi * 441.0 * i / 44100.0));
    return values;
}

// The sine's own largest step per sample.
constexpr double kSineSlope = kTwoPi * 441.0 / 44100.0;

double largestStep(const std::vector<float>& x)
{
    double step = 0.0;
    for (size_t i = 1; i < x.size(); ++i)
        step = std::max(step, std::fabs(static_cast<double>(x[i]) - x[i - 1]));
    return step;
}

// Frequency from the first and last rising zero crossings of x[from, to), each placed by linear interpolation.
double measuredFrequency(const std::vector<float>& x, size_t from, size_t to, double rate)
{
    double first = -1.0, last = -1.0;
    int crossings = 0;
    for (size_t i = from + 1; i < to; ++i)
        if (x[i - 1] < 0.0f && x[i] >= 0.0f)
        {
            const double at = static_cast<double>(i - 1) + x[i - 1] / (static_cast<double>(x[i - 1]) - x[i]);
            if (first < 0.0)
                first = at;
            last = at;
            ++crossings;
        }
    return crossings > 1 ? (crossings - 1) * rate / (last - first) : 0.0;
}

double cents(double measured, double expected)
{
    return 1200.0 * std::log2(measured / expected);
}

/** Renders batches, with events at their absolute sample times, and returns the left channel. */
std::vector<float> render(cSamplerBench& bench, int batches, const std::vector<std::pair<int, int>>& notesAt = {})
{
    std::vector<float> left;
    for (int b = 0; b < batches; ++b)
    {
        std::vector<PlugWrap::cMidiEvent> events;
        for (const auto& [time, note] : notesAt)
            if (time / 64 == b)
                events.push_back(midi(time % 64, 0x90, note, 127));
        bench.run(events);
        left.insert(left.end(), bench.out.channel(0).begin(), bench.out.channel(0).end());
    }
    return left;
}
} // namespace

TEST(BasicSamplerBlockTest, RetriggeredAndStolenVoicesFadeOutWithoutAClick)
{
    // Each note after the voices are used up takes over voice 0 while its sine is near a peak: cut off there, it
    // would jump by about 1, sixteen times the sine's slope.
    struct Case
    {
        int voices;
        int spacing; // samples between notes: voices x spacing ends about a quarter period past a whole one
    } cases[] = {{1, 625}, {2, 612}, {4, 606}};
    for (const Case& c : cases)
    {
        cSamplerBench bench(1, c.voices);
        bench.set(1, "NoteNumber", 60.0f);
        bench.publish(1, sine441(88200));
        std::vector<std::pair<int, int>> notes;
        for (int n = 0; n < c.voices + 3; ++n)
            notes.emplace_back(100 + n * c.spacing, 60);
        const std::vector<float> out = render(bench, 120, notes);
        // Up to voices + 1 sines (the fading one included) add up; each moves by the sine's slope at most.
        EXPECT_LT(largestStep(out), 1.2 * (c.voices + 1) * kSineSlope) << c.voices << " voices";
        EXPECT_EQ(bench.soundingVoices(), c.voices);
    }
}

// Notes struck faster than a stolen note's 5 ms fade: more fades run at once than there are voices, and every
// one must run to its end. The reference is worked out here: note n (a sine from its start) plays at full level
// until note n + voices takes its voice, then fades out linearly over 5 ms from the start of that batch (from its
// own start when it is taken over in the batch it started in); a fade cut short is a step of up to the sine's
// full level, some fifteen times the sine's own. Both output layouts; all sound off ends the fades at once.
TEST(BasicSamplerBlockTest, StealsFasterThanTheFadeLetEveryFadeEnd)
{
    struct Case
    {
        int voices;
        int spacing; // samples between notes
        bool multiOut = false;
    } cases[] = {{1, 25},  {1, 60}, {1, 150}, {2, 25},       {2, 60},
                 {2, 150}, {4, 25}, {4, 60},  {1, 25, true}, {2, 60, true}};
    constexpr int kNotes = 40;
    constexpr int kBatches = 160;
    const double step = 1.0 / (44100.0 * 0.005);
    for (const Case& c : cases)
    {
        cSamplerBench bench(1, c.voices, c.multiOut ? "multiout" : "", c.multiOut);
        bench.set(1, "NoteNumber", 60.0f);
        bench.publish(1, sine441(88200));
        std::vector<std::pair<int, int>> notes;
        for (int n = 0; n < kNotes; ++n)
            notes.emplace_back(100 + n * c.spacing, 60);
        std::vector<float> out;
        if (!c.multiOut)
            out = render(bench, kBatches, notes);
        else
            for (int b = 0; b < kBatches; ++b)
            {
                std::vector<PlugWrap::cMidiEvent> events;
                for (const auto& [time, note] : notes)
                    if (time / 64 == b)
                        events.push_back(midi(time % 64, 0x90, note, 127));
                bench.flush();
                bench.source->at(bench.stamp, events);
                bench.source->announce(bench.stamp);
                bench.drive->drive(bench.stamp);
                Block::cAudioBatchBuffer slot(2);
                BlockTest::pull(bench.block, "o00", slot, bench.stamp);
                bench.stamp = Block::nextTimeStamp(bench.stamp);
                for (float v : slot.channel(0))
                    out.push_back(slot.fGain == 0.0f ? 0.0f : v * slot.fGain);
            }

        std::vector<double> expected(out.size(), 0.0);
        for (int n = 0; n < kNotes; ++n)
        {
            const int start = 100 + n * c.spacing;
            const int stolenAt = n + c.voices < kNotes ? 100 + (n + c.voices) * c.spacing : -1;
            const int fadeFrom = stolenAt < 0 ? -1 : std::max(start, stolenAt / 64 * 64);
            for (size_t t = static_cast<size_t>(start); t < expected.size(); ++t)
            {
                double gain = 1.0;
                if (fadeFrom >= 0 && static_cast<int>(t) >= fadeFrom)
                    gain = std::max(0.0, 1.0 - (static_cast<double>(t) - fadeFrom + 1.0) * step);
                expected[t] += gain * std::sin(kTwoPi * 441.0 * (static_cast<double>(t) - start) / 44100.0);
            }
        }
        double worst = 0.0;
        size_t at = 0;
        for (size_t t = 0; t < out.size(); ++t)
            if (std::fabs(out[t] - expected[t]) > worst)
            {
                worst = std::fabs(out[t] - expected[t]);
                at = t;
            }
        SCOPED_TRACE(testing::Message() << c.voices << " voices, a note every " << c.spacing << " samples"
                                        << (c.multiOut ? ", multiout" : ""));
        EXPECT_LT(worst, 1e-3) << "off at " << at;
        EXPECT_LT(largestStep(out), 1.2 * largestStep(std::vector<float>(expected.begin(), expected.end())));
        EXPECT_EQ(bench.block->getCutFades(), 0);
    }

    cSamplerBench bench(1, 1);
    bench.set(1, "NoteNumber", 60.0f);
    bench.publish(1, sine441(88200));
    render(bench, 2, {{0, 60}, {25, 60}, {50, 60}, {75, 60}, {100, 60}});
    bench.run({midi(0, 0xB0, 120, 0)});
    EXPECT_EQ(bench.firstSound(), -1) << "all sound off: the fades rendered ahead go too";
}

// A host may prepare the block again at the rate it plays (a new buffer size, a reactivation) while stolen notes
// fades, rendered ahead, are still to be heard: the voices go on, so the fades must too, or each one ends in a
// step of up to the sine's full level. Prepared once or twice, after one batch or two, the output is the one of
// the same notes with no prepare at all.
TEST(BasicSamplerBlockTest, ASameRatePrepareLetsTheFadesRenderedAheadEnd)
{
    const std::vector<std::pair<int, int>> notes{{0, 60}, {25, 60}, {50, 60}, {75, 60}, {100, 60}};
    const auto played = [&](int preparedAfter, int prepares) {
        cSamplerBench bench(1, 1);
        bench.set(1, "NoteNumber", 60.0f);
        bench.publish(1, sine441(88200));
        std::vector<float> out = render(bench, preparedAfter, notes);
        for (int i = 0; i < prepares; ++i)
            BlockTest::prepareWithPorts(bench.block, kRate);
        std::vector<std::pair<int, int>> later;
        for (const auto& [time, note] : notes)
            if (time >= preparedAfter * 64)
                later.emplace_back(time - preparedAfter * 64, note);
        const std::vector<float> rest = render(bench, 10, later);
        out.insert(out.end(), rest.begin(), rest.end());
        return out;
    };
    const std::vector<float> unprepared = played(0, 0);
    ASSERT_GT(largestStep(unprepared), 0.5 * kSineSlope) << "the notes sound";
    for (const auto& [after, prepares] : {std::pair{1, 1}, std::pair{2, 1}, std::pair{2, 2}})
    {
        SCOPED_TRACE(testing::Message() << prepares << " prepare(s) after batch " << after);
        std::vector<float> prepared = played(after, prepares);
        prepared.resize(unprepared.size());
        double worst = 0.0;
        for (size_t t = 0; t < unprepared.size(); ++t)
            worst = std::max(worst, std::fabs(static_cast<double>(prepared[t]) - unprepared[t]));
        EXPECT_LT(worst, 1e-6);
        EXPECT_LT(largestStep(prepared), 1.01 * largestStep(unprepared));
    }
}

// Three voices, five held notes, each on its own slot with a level of its own (1, 2, 4, 8, 16): once the voices
// are used up, every new note takes the voice of the note struck longest ago, whether the notes come a batch
// apart or all within one batch, so what sounds at the end is the newest three (4 + 8 + 16). The stolen notes'
// note-offs end nothing else; the others' note-offs end their notes.
TEST(BasicSamplerBlockTest, AStolenVoiceIsTheOneOfTheOldestNote)
{
    struct Case
    {
        const char* what;
        int spacing; // samples between the note-ons
    } cases[] = {{"a batch apart", 64}, {"ten batches apart", 640}, {"within one batch", 10}, {"at once", 0}};
    for (const Case& c : cases)
    {
        cSamplerBench bench(5, 3);
        for (int s = 0; s < 5; ++s)
        {
            bench.set(s + 1, "NoteNumber", static_cast<float>(60 + s));
            bench.set(s + 1, "GateOnNoteOff", 1.0f);
            bench.publish(s + 1, constant(20000, static_cast<float>(1 << s))); // longer than the test
        }
        const auto level = [&bench]() { return bench.out.channel(0)[63]; };
        for (int b = 0; b <= 4 * c.spacing / 64 + 12; ++b) // the 5 ms fades end within 4 batches
        {
            std::vector<PlugWrap::cMidiEvent> events;
            for (int n = 0; n < 5; ++n)
                if (n * c.spacing / 64 == b)
                    events.push_back(midi(n * c.spacing % 64, 0x90, 60 + n, 127));
            bench.run(events);
        }
        EXPECT_FLOAT_EQ(level(), 4.0f + 8.0f + 16.0f) << c.what;

        bench.run({midi(0, 0x80, 60, 0), midi(0, 0x80, 61, 0)}); // the stolen notes' note-offs
        for (int b = 0; b < 12; ++b)
            bench.run();
        EXPECT_FLOAT_EQ(level(), 4.0f + 8.0f + 16.0f) << c.what << ": the stolen notes' note-offs ended another";
        bench.run({midi(0, 0x80, 62, 0), midi(0, 0x80, 63, 0), midi(0, 0x80, 64, 0)});
        for (int b = 0; b < 12; ++b)
            bench.run();
        EXPECT_EQ(bench.firstSound(), -1) << c.what << ": a note still sounds after its note-off";
        EXPECT_EQ(bench.soundingVoices(), 0) << c.what;
    }
}

TEST(BasicSamplerBlockTest, ASeamlessLoopStaysSeamlessAndKeepsItsLevel)
{
    // 3000 frames of whole periods, looping from frame 1000: the wrap is seamless in the sample itself.
    cSamplerBench bench(1);
    bench.set(1, "NoteNumber", 60.0f);
    bench.set(1, "PlayMode", 2.0f);
    bench.set(1, "SampleLoopPos", 1000.0f);
    bench.publish(1, sine441(3000));
    const std::vector<float> out = render(bench, 160, {{0, 60}});
    EXPECT_LT(largestStep(out), 1.5 * kSineSlope);
    // Every period's peak: the old fade-out-then-in dipped to silence at each wrap.
    for (size_t period = 0; period + 100 <= out.size(); period += 100)
    {
        float peak = 0.0f;
        for (size_t i = period; i < period + 100; ++i)
            peak = std::max(peak, std::fabs(out[i]));
        ASSERT_GT(peak, 0.95f) << "period at " << period;
        ASSERT_LT(peak, 1.42f) << "period at " << period;
    }
}

TEST(BasicSamplerBlockTest, PitchAndGlobalPitchCoverTwelveSemitonesEachWay)
{
    struct Case
    {
        const char* key;
        double semitones;
    } cases[] = {{"BS_Slot1_Pitch", 7.0}, {"BS_Slot1_Pitch", -12.0}, {"BS_GlobalPitch", 7.0}, {"BS_GlobalPitch", -12.0}};
    for (const Case& c : cases)
    {
        cSamplerBench bench(1);
        bench.set(1, "NoteNumber", 60.0f);
        // The raw value runs linearly over -12 .. 12 semitones.
        MidiTest::set(bench.store, c.key, static_cast<float>((c.semitones + 12.0) / 24.0));
        bench.publish(1, sine441(88200));
        const std::vector<float> out = render(bench, 300, {{0, 60}});
        const double expected = 441.0 * std::pow(2.0, c.semitones / 12.0);
        EXPECT_NEAR(cents(measuredFrequency(out, 4096, out.size(), kRate), expected), 0.0, 1.0)
            << c.key << " " << c.semitones;
        // The readout says the same.
        char text[64] = {};
        const int id = bench.store->find(c.key);
        ASSERT_GE(id, 0);
        Model::cMetaData meta;
        ASSERT_TRUE(Model::loadMeta(bench.store, id, meta));
        meta.formatValue(text, MidiTest::get(bench.store, c.key));
        EXPECT_NEAR(std::atof(text), c.semitones, 0.05) << text;
    }
}

TEST(BasicSamplerBlockTest, ASlotSampleRateChangeReachesAPlayingVoiceByTheNextBatch)
{
    cSamplerBench bench(1);
    bench.set(1, "NoteNumber", 60.0f);
    bench.publish(1, sine441(88200));
    render(bench, 20, {{0, 60}});
    bench.set(1, "SampleRate", 48000.0f);
    const std::vector<float> out = render(bench, 200);
    // 441 Hz recorded at 48 kHz plays at 480 Hz on a 44.1 kHz engine.
    EXPECT_NEAR(cents(measuredFrequency(out, 64, out.size(), kRate), 441.0 * 48000.0 / 44100.0), 0.0, 1.0);
    // From the first batch on: its first period is already the new one.
    EXPECT_NEAR(cents(measuredFrequency(out, 0, 400, kRate), 480.0), 0.0, 5.0);
}

namespace
{

/** Both channels of a run of batches. */
struct cStereoRun
{
    std::vector<float> left;
    std::vector<float> right;
    const std::vector<float>& channel(int c) const { return c == 0 ? left : right; }
};

void renderInto(cSamplerBench& bench, int batches, cStereoRun& run,
                const std::vector<PlugWrap::cMidiEvent>& firstEvents = {})
{
    for (int b = 0; b < batches; ++b)
    {
        bench.run(b == 0 ? firstEvents : std::vector<PlugWrap::cMidiEvent>{});
        run.left.insert(run.left.end(), bench.out.channel(0).begin(), bench.out.channel(0).end());
        run.right.insert(run.right.end(), bench.out.channel(1).begin(), bench.out.channel(1).end());
    }
}

std::vector<float> slice(const std::vector<float>& x, size_t from, size_t to)
{
    return std::vector<float>(x.begin() + static_cast<std::ptrdiff_t>(from),
                              x.begin() + static_cast<std::ptrdiff_t>(to));
}

// A two-channel sample at rate: the left channel a 441 Hz sine of amplitude 1, the right one at 331 Hz and
// amplitude 0.5, so that each output tells which channel reached it at which level.
struct cTwoSines
{
    explicit cTwoSines(double rate, int frames) : rate(rate)
    {
        for (int i = 0; i < frames; ++i)
            planar.push_back(static_cast<float>(std::sin(kTwoPi * 441.0 * i / rate)));
        for (int i = 0; i < frames; ++i)
            planar.push_back(static_cast<float>(0.5 * std::sin(kTwoPi * 331.0 * i / rate)));
    }
    double left(size_t n) const { return std::sin(kTwoPi * 441.0 * static_cast<double>(n) / rate); }
    double right(size_t n) const { return 0.5 * std::sin(kTwoPi * 331.0 * static_cast<double>(n) / rate); }
    double rate;
    std::vector<float> planar;
};

} // namespace

TEST(BasicSamplerBlockTest, MovingALevelUnderASustainedVoiceDoesNotClick)
{
    // A level moved while a note sounds, and later moved back: the output must move no faster than the sustained
    // sound moves by itself before and after, and must settle at the new level within a few milliseconds.
    struct Case
    {
        const char* level;
        float from;
        float to;
        int channel; // the output the level feeds
        bool cross;  // from the other channel of the sample
    } cases[] = {{"LevelLL", 1.0f, 0.2f, 0, false}, {"LevelRR", 1.0f, 0.2f, 1, false},
                 {"LevelLR", 0.0f, 1.0f, 1, true}, {"LevelRL", 0.0f, 1.0f, 0, true}};
    constexpr int kBatches = 40; // per stretch: before, moved, moved back
    for (const double rate : {44100.0, 48000.0, 96000.0})
        for (const Case& c : cases)
        {
            cSamplerBench bench(1, 8, "", false, 8000, static_cast<float>(rate));
            bench.set(1, "NoteNumber", 60.0f);
            bench.set(1, "SampleRate", static_cast<float>(rate)); // read at unity rate
            bench.set(1, c.level, c.from);
            const cTwoSines sample(rate, 3 * kBatches * 64 + 4096);
            bench.publish(1, sample.planar, 2);
            cStereoRun run;
            renderInto(bench, kBatches, run, {midi(0, 0x90, 60, 127)});
            bench.set(1, c.level, c.to);
            renderInto(bench, kBatches, run);
            bench.set(1, c.level, c.from);
            renderInto(bench, kBatches, run);

            const std::vector<float>& out = run.channel(c.channel);
            const size_t stretch = kBatches * 64;
            const size_t settle = static_cast<size_t>(0.01 * rate); // 10 ms after a move
            const double before = largestStep(slice(out, 0, stretch));
            const double moved = largestStep(slice(out, stretch + settle, 2 * stretch));
            const double back = largestStep(slice(out, 2 * stretch + settle, 3 * stretch));
            const double steady = std::max({before, moved, back});
            EXPECT_LT(largestStep(out), 1.3 * steady) << c.level << " at " << rate;

            // Past the settling time every sample is the 2 x 2 matrix at the level now set.
            for (size_t n = 0; n < out.size(); ++n)
            {
                const bool inMove =
                    (n >= stretch && n < stretch + settle) || (n >= 2 * stretch && n < 2 * stretch + settle);
                if (inMove)
                    continue;
                const bool isMoved = n >= stretch && n < 2 * stretch;
                const double level = isMoved ? c.to : c.from;
                const double own = c.channel == 0 ? sample.left(n) : sample.right(n);
                const double other = c.channel == 0 ? sample.right(n) : sample.left(n);
                // The default matrix: straight levels 1, cross levels 0.
                const double expected = c.cross ? own + level * other : level * own;
                ASSERT_NEAR(out[n], expected, 1e-5) << c.level << " at " << rate << ", sample " << n;
            }
        }
}

TEST(BasicSamplerBlockTest, ANewNoteStartsAtTheLevelSetWhileNothingSounded)
{
    // A voice that last played at level 1 takes a note after the level fell to 0.2: the note's very first samples
    // are at 0.2, not faded down from the level the voice last applied.
    cSamplerBench bench(1, 1);
    bench.set(1, "NoteNumber", 60.0f);
    bench.publish(1, sine441(88200));
    render(bench, 10, {{0, 60}});
    bench.run({midi(0, 0xB0, 120, 0)}); // all sound off: the voice stops at once
    ASSERT_EQ(bench.soundingVoices(), 0);
    bench.set(1, "LevelLL", 0.2f);
    const std::vector<float> out = render(bench, 2, {{0, 60}});
    for (size_t n = 0; n < out.size(); ++n)
        ASSERT_NEAR(out[n], 0.2 * std::sin(kTwoPi * 441.0 * static_cast<double>(n) / 44100.0), 1e-6) << n;
}

TEST(BasicSamplerBlockTest, ALevelThatIsNoNumberLeavesTheVoiceAtItsLastLevel)
{
    // A level written as NaN or infinite mid-note, then set to a number again: the voice never sounds NaN or
    // infinite, plays on at the level it had, and takes the new level once there is one.
    for (const float bad : {std::nanf(""), INFINITY, -INFINITY})
    {
        cSamplerBench bench(1);
        bench.set(1, "NoteNumber", 60.0f);
        bench.set(1, "LevelLL", 0.5f);
        bench.publish(1, sine441(88200));
        std::vector<float> out = render(bench, 20, {{0, 60}});
        bench.set(1, "LevelLL", bad);
        const std::vector<float> during = render(bench, 20);
        bench.set(1, "LevelLL", 1.0f);
        const std::vector<float> after = render(bench, 40);
        out.insert(out.end(), during.begin(), during.end());
        out.insert(out.end(), after.begin(), after.end());
        for (size_t n = 0; n < out.size(); ++n)
        {
            ASSERT_TRUE(std::isfinite(out[n])) << bad << " sample " << n;
            const double signal = std::sin(kTwoPi * 441.0 * static_cast<double>(n) / 44100.0);
            if (n < 40 * 64)
                ASSERT_NEAR(out[n], 0.5 * signal, 1e-5) << bad << " sample " << n;
            else if (n >= 40 * 64 + 441)
                ASSERT_NEAR(out[n], signal, 1e-5) << bad << " sample " << n;
        }
        EXPECT_LT(largestStep(out), 1.3 * kSineSlope) << bad;
    }
}

namespace
{

TEST(BasicSamplerBlockTest, ASlotSampleRateThatIsNoRateKeepsTheVoiceAtTheLastOne)
{
    // A one-second 441 Hz sample, its rate written mid-note as something no sample has (0, negative, NaN,
    // infinite): the voice plays on at the rate it had and ends with its sample; a number again is taken up.
    for (const float bad : {0.0f, -44100.0f, std::nanf(""), INFINITY, -INFINITY})
    {
        SCOPED_TRACE(bad);
        cSamplerBench bench(1);
        bench.set(1, "NoteNumber", 60.0f);
        bench.publish(1, sine441(44100));
        std::vector<float> out = render(bench, 100, {{0, 60}});
        bench.set(1, "SampleRate", bad);
        const std::vector<float> rest = render(bench, 700);
        out.insert(out.end(), rest.begin(), rest.end());
        EXPECT_EQ(bench.soundingVoices(), 0) << "the voice ends with its sample";
        EXPECT_NEAR(cents(measuredFrequency(out, 0, 44000, kRate), 441.0), 0.0, 1.0);
        EXPECT_LT(largestStep(out), 1.01 * kSineSlope);
        size_t last = 0;
        for (size_t n = 0; n < out.size(); ++n)
            if (out[n] != 0.0f)
                last = n;
        EXPECT_NEAR(static_cast<double>(last), 44100.0, 64.0) << "the sample plays once, at its own rate";

        bench.set(1, "SampleRate", 48000.0f);
        const std::vector<float> again = render(bench, 100, {{0, 60}});
        EXPECT_NEAR(cents(measuredFrequency(again, 0, again.size(), kRate), 480.0), 0.0, 1.0);
    }
}

// A new sample, start offset or end for a slot ends its sounding voices: each fades out over the 5 ms of a stolen
// voice, on the sample and the region it was playing (the new ones count from the next note on), where a cut
// would step by up to the sine's full level. Reference: the slot's notes (sines from their starts) at full level
// until the batch of the change, then fading linearly from its first sample. The new sample is the old one
// negated, so a fade that read it would be far off. Both output layouts.
TEST(BasicSamplerBlockTest, ANewSampleOffsetOrEndFadesTheSlotsVoicesOutOnWhatTheyPlayed)
{
    struct Case
    {
        const char* change;
        bool multiOut = false;
    } cases[] = {{"sample"}, {"SampleOffset"}, {"SampleEndPos"}, {"sample", true}, {"SampleOffset", true}};
    constexpr int kChangeBatch = 20;
    constexpr int kBatches = 30;
    const double step = 1.0 / (44100.0 * 0.005);
    const std::vector<int> starts = {0, 130};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::Message() << c.change << (c.multiOut ? ", multiout" : ""));
        cSamplerBench bench(1, 4, c.multiOut ? "multiout" : "", c.multiOut);
        bench.set(1, "NoteNumber", 60.0f);
        bench.publish(1, sine441(88200));
        std::vector<float> out;
        for (int b = 0; b < kBatches; ++b)
        {
            if (b == kChangeBatch)
            {
                if (std::string(c.change) == "sample")
                {
                    std::vector<float> negated = sine441(88200);
                    for (float& v : negated)
                        v = -v;
                    bench.publish(1, negated);
                }
                else
                    bench.set(1, c.change, 3000.0f);
            }
            std::vector<PlugWrap::cMidiEvent> events;
            for (int start : starts)
                if (start / 64 == b)
                    events.push_back(midi(start % 64, 0x90, 60, 127));
            if (!c.multiOut)
            {
                bench.run(events);
                out.insert(out.end(), bench.out.channel(0).begin(), bench.out.channel(0).end());
                continue;
            }
            bench.flush();
            bench.source->at(bench.stamp, events);
            bench.source->announce(bench.stamp);
            bench.drive->drive(bench.stamp);
            Block::cAudioBatchBuffer slot(2);
            BlockTest::pull(bench.block, "o00", slot, bench.stamp);
            bench.stamp = Block::nextTimeStamp(bench.stamp);
            for (float v : slot.channel(0))
                out.push_back(slot.fGain == 0.0f ? 0.0f : v * slot.fGain);
        }
        EXPECT_EQ(bench.soundingVoices(), 0);

        std::vector<double> expected(out.size(), 0.0);
        const int fadeFrom = kChangeBatch * 64;
        for (int start : starts)
            for (size_t t = static_cast<size_t>(start); t < expected.size(); ++t)
            {
                const double gain =
                    static_cast<int>(t) < fadeFrom ? 1.0 : std::max(0.0, 1.0 - (static_cast<double>(t) - fadeFrom + 1.0) * step);
                expected[t] += gain * std::sin(kTwoPi * 441.0 * (static_cast<double>(t) - start) / 44100.0);
            }
        double worst = 0.0;
        size_t at = 0;
        for (size_t t = 0; t < out.size(); ++t)
            if (std::fabs(out[t] - expected[t]) > worst)
            {
                worst = std::fabs(out[t] - expected[t]);
                at = t;
            }
        EXPECT_LT(worst, 1e-3) << "off at " << at;
        // Past the first note's start the output moves by the two sines' slopes at most.
        EXPECT_LT(largestStep(std::vector<float>(out.begin() + 1, out.end())), 2.2 * kSineSlope);
        EXPECT_EQ(bench.block->getCutFades(), 0);
    }
}

} // namespace
