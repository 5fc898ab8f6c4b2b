// The transient trigger's shell: arguments, ports, store keys and their
// reactions, prepare (fingerprint latency, max delay, "Latency" rewrite, a
// start from rest that still ends a sounding note),
// the once-per-stamp batch, sleep after silence, bypass, the look-ahead delay
// of the audio and the drive registration.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <cstdint>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "../dynamics/ChainBlockTestSupport.h"
#include "platform/midi/MidiBlocks.h"
#include "platform/midi/TransientTrigBlock.h"
#include "platform/blocks/BlockSystemFactory.h"
#include "platform/model/ModelSets.h"
#include "platform/blocks/BlockDriveManager.h"
#include "utilities/OrboThreads.h"

namespace
{

using Block::cTransientTrigBlock;

// Batch length in samples; waves and recordings count positions in it, so batch b covers samples
// 64 * b to 64 * b + 63. A hit at 10 * kTrigBatch + 3 therefore begins at sample 3 of the eleventh
// batch.
constexpr int kTrigBatch = 64;

/** Objects a trigger needs in the store besides its window: measured with some room to spare. */
constexpr int kStoreObjectsWithoutWindow = 260;

/** A sharp broadband hit at sample start (noise decaying over about 20 ms), silence before. */
float hitAt(int64_t n, int64_t start, float level = 0.7f)
{
    // This guard must come first: the cast below is unsigned, so a negative n - start would wrap
    // to a huge k.
    if (n < start)
        return 0.0f;
    const auto k = static_cast<uint32_t>(n - start);
    // The noise depends on k alone, so two hits with the same level are sample for sample the same
    // wherever they start; cTwoHits builds on that to get one fingerprint twice. The remainder 0
    // to 20000 maps to -1 to 1. At k = 0 the hash is 0 and the noise -1, so the hit's first sample
    // is already non-zero, which the alignment test needs to find the onset.
    const uint32_t hash = (k * 2654435761u) ^ (k >> 7);
    const float noise = static_cast<float>(hash % 20001) / 10000.0f - 1.0f;
    return level * std::exp(-static_cast<float>(k) / 800.0f) * noise;
}

/** The engine's batch around one trigger: store, handles, drive manager and a function source. */
struct cTrigBench
{
    // windowSize has to match the "wsize" of the argument given to make later, because the store's
    // capacity is fixed here: a window of 128 asks for 260 + 3 * 128 = 644 objects, three for each
    // point. An idleRate of 0 leaves "TamberIdleRate" out of the store.
    explicit cTrigBench(int windowSize = 0, float idleRate = 30.0f)
        : store(Model::createStore(kStoreObjectsWithoutWindow + 3 * windowSize)),
          first(store->createObserverHandle(nullptr, false, -1)),
          second(store->createObserverHandle(nullptr, false, -1)), drive(std::make_shared<Block::cDriveManager>())
    {
        set("TimeStamp", 0.0f);
        set("SampleRate", 44100.0f);
        if (idleRate > 0.0f)
            set("TamberIdleRate", idleRate);
    }
    // trig and block are two references to one object, so both have to go before the observer
    // handles that the block was created with are released. The source and the drive manager
    // follow with the remaining members.
    ~cTrigBench()
    {
        trig.reset();
        block.reset();
        first.reset();
        second.reset();
    }

    // Blocks made from these arguments share the bench's store, both observer handles and the
    // drive manager; they differ in path, prefix and argument. A test can so place a second
    // trigger next to the first one.
    Block::cCreateArguments args(const std::string& path, const std::string& prefix, const std::string& argument)
    {
        return Block::cCreateArguments{.fPath = path,
                                       .fTypeName = "cTransientTrig",
                                       .fStore = store,
                                       .fObserverHandle = first,
                                       .fParamObserverHandle = second,
                                       .fPrefix = prefix,
                                       .fArgument = argument,
                                       .fAddToStateSet = true,
                                       .fAddToPrefixSet = true,
                                       .fDriveManager = drive};
    }

    /** Makes the trigger "T_" with argument, fed by wave on channels channels; prepare at rate unless 0. */
    cTransientTrigBlock& make(const std::string& argument, std::function<float(int64_t, int32_t)> wave,
                              float rate = 44100.0f, int32_t channels = 2)
    {
        // The source is made first, then the trigger, then the connection, and prepare comes last,
        // so that the drive list is rebuilt with the connected block in it. The trigger's keys
        // carry the prefix "T_" that the tests spell out.
        source = std::make_shared<ChainTest::cFunctionSource>(args("Root/Src", "Src_", ""), std::move(wave), channels);
        block = Block::createTransientTrigBlock(args("Root/Trig", "T_", argument));
        trig = std::dynamic_pointer_cast<cTransientTrigBlock>(block);
        block->getPortManager()->addConnection(Block::cConnection(source, "out", block, "in", true));
        // A rate of 0 leaves the block created but not prepared, for tests that look at the state
        // creation alone leaves behind. Such a test must call prepare itself before it steps.
        if (rate > 0.0f)
            prepare(rate);
        return *trig;
    }
    // Can be called again in the middle of a run: the time stamp, the store and the source stay as
    // they are, so the sample index runs on across the second prepare.
    void prepare(float rate)
    {
        this->rate = rate;
        block->prepare(rate);
        drive->rebuild(); // as the engine's prepare does
        // Two channels at least, even for a mono trigger, so a test that reads the second channel
        // of the output finds one.
        output.setNumChannels(trig->getNumChannels() > 2 ? trig->getNumChannels() : 2);
    }

    /** One engine batch: stamp, both handles, the drive list, a pull of "out" and of "outMidi". */
    const Block::cAudioBatchBuffer& step()
    {
        // The order matters: the stamp and the test's own store changes are delivered before the
        // drive list runs, and the audio is pulled after it. "outMidi" is asked last with the same
        // stamp, so it hands out the notes of the batch already done.
        cScopedDenormalsOff denormals;
        set("TimeStamp", static_cast<float>(timeStamp));
        deliver();
        drive->drive(timeStamp);
        ChainTest::pullBatch(block, "out", output, timeStamp);
        // A new MIDI batch for each step, so fCount holds the events of this batch and can be
        // added up. The total counts note-ons and note-offs alike: one finished note adds 2.
        Block::cMidiBatch midi;
        midi.fTimeStamp = timeStamp;
        block->processMidi(cTransientTrigBlock::kOutMidiPort, midi);
        events += midi.fCount;
        // Advanced at the end, so between steps timeStamp is the stamp of the batch still to come.
        // Tests that need the stamp of the batch they are about to run must read it before calling
        // step.
        timeStamp = Block::nextTimeStamp(timeStamp);
        return output;
    }
    void run(int batches)
    {
        // The output of these batches is dropped except for the last, which stays in output; the
        // events are still counted.
        for (int b = 0; b < batches; ++b)
            step();
    }

    void set(const std::string& name, float value) const
    {
        // Makes the key if it is absent, so a test can set a value before make; the latency tests
        // count on the block keeping such a value. A reaction to the change comes with the next
        // deliver, which step also does.
        store->setFloat(store->create(name.c_str(), Model::kTypeFloat), value);
    }
    float get(const std::string& name) const
    {
        // Looks the key up without creating it, so reading does not change what the store holds. A
        // missing key gives NaN, which is unequal to everything and so fails an equality check
        // instead of passing as 0.
        const int id = store->find(name.c_str());
        return id < 0 ? std::numeric_limits<float>::quiet_NaN() : store->getFloat(id);
    }
    bool has(const std::string& name) const { return store->find(name.c_str()) >= 0; }
    int deliver() const { return store->deliverQueued(second) + store->deliverQueued(first); }

    // Declared ahead of the handles because members are initialised in the order of declaration
    // and both handles are created from the store.
    Model::pStore store;
    Model::ObserverHandle first;
    Model::ObserverHandle second;
    Block::pDriveManager drive;
    std::shared_ptr<ChainTest::cFunctionSource> source;
    Block::pBlock block;
    std::shared_ptr<cTransientTrigBlock> trig;
    Block::cAudioBatchBuffer output;
    float rate = 44100.0f;
    int32_t timeStamp = 0;
    int events = 0;
};

// Zero samples from a connected source. Tests that want the trigger to fall asleep set
// source->silent instead of using this wave.
float silence(int64_t, int32_t)
{
    return 0.0f;
}

TEST(TransientTrigBlockTest, ArgumentsAreScannedCellByCell)
{
    // Two channels and no window are the defaults that show through wherever a value is missing or
    // a keyword has no cell after it. Numbers out of range are limited rather than refused:
    // channels to 1 up to kMaxChannels, the window to 0 up to kMaxWindowPoints. 99999999999 does
    // not fit in 32 bits, so it must end at the upper limit and not wrap.
    const struct
    {
        const char* text;
        int32_t channels;
        bool fromInput;
        int32_t window;
    } cases[] = {
        {"ch,3,wsize,128", 3, false, 128},
        {"wsize,64,ch", 2, false, 64},     // a keyword in the last cell is ignored
        {"foo,wsize,10", 2, false, 10},    // an unknown cell is skipped on its own
        {"ch,in,wsize,256", 2, true, 256},
        {"ch,0", 1, false, 0},
        {"ch,-3", 1, false, 0},
        {"ch,1000", Block::cTransientTrigArguments::kMaxChannels, false, 0},
        {"wsize,-5", 2, false, 0},
        {"wsize,99999999999", 2, false, Block::cTransientTrigArguments::kMaxWindowPoints},
        {"", 2, false, 0},
        {"\"ch\",\"1\"\nwsize,9", 1, false, 0}, // quoted cells; only the first row counts
    };
    for (const auto& c : cases)
    {
        const Block::cTransientTrigArguments parsed = Block::parseTransientTrigArgument(c.text);
        EXPECT_EQ(parsed.fChannels, c.channels) << c.text;
        EXPECT_EQ(parsed.fChannelsFromInput, c.fromInput) << c.text;
        EXPECT_EQ(parsed.fWindowSize, c.window) << c.text;
    }
}

TEST(TransientTrigBlockTest, ChannelsAndWindowReachPortsAndArrays)
{
    // Rows taken from the parser test, now followed into the built block. The source is given the
    // same channel count as the argument.
    const struct
    {
        const char* text;
        int32_t channels;
        int32_t window;
    } cases[] = {{"ch,3,wsize,128", 3, 128}, {"wsize,64,ch", 2, 64}, {"foo,wsize,10", 2, 10}, {"ch,0", 1, 0},
                 {"ch,-3", 1, 0}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.text);
        cTrigBench bench(c.window);
        cTransientTrigBlock& trig = bench.make(c.text, silence, 44100.0f, c.channels);
        const Block::pPortManager ports = bench.block->getPortManager();
        // The order of the list is part of what is checked: the input first, then audio out, then
        // MIDI out, although 1000 is below 1001.
        EXPECT_EQ(ports->getPorts(), (std::vector<int32_t>{0, 1001, 1000}));
        EXPECT_EQ(ports->findPort("in"), 0);
        EXPECT_EQ(ports->findPort("out"), 1001);
        EXPECT_EQ(ports->findPort("outMidi"), 1000);
        EXPECT_EQ(ports->getPortChannels(0), c.channels);
        EXPECT_EQ(ports->getPortChannels(1001), c.channels);
        // The MIDI port carries no audio, so it reports no channels.
        EXPECT_EQ(ports->getPortChannels(1000), 0);
        EXPECT_EQ(trig.getNumChannels(), c.channels);
        EXPECT_EQ(trig.getWindowSize(), c.window);
        EXPECT_EQ(trig.hasPeakWindow(), c.window > 0);
        if (c.window > 0)
        {
            EXPECT_EQ(bench.get("T_AudioPeakBufL.Size"), static_cast<float>(c.window));
            // Elements of the peak arrays are numbered from 1 up to the window size, unlike the
            // fingerprint arrays, whose nine elements run from 0 to 8.
            EXPECT_TRUE(bench.has("T_AudioPeakBufTrig_" + std::to_string(c.window)));
            EXPECT_FALSE(bench.has("T_AudioPeakBufTrig_" + std::to_string(c.window + 1)));
        }
        else
            EXPECT_FALSE(bench.has("T_AudioPeakBufL"));
        // A few batches, to run the processing with this channel count and window as well as build
        // it.
        bench.run(3);
    }
}

TEST(TransientTrigBlockTest, ChannelsFromInputAreLimitedToThePorts)
{
    // "ch,in" keeps two channels on the ports and takes the number to process from
    // "NumInChannels", limited to 1 up to 2: 5 becomes 2, and 0 or -4 becomes 1. Without the key
    // both channels are used.
    const struct
    {
        float numIn; // NaN: the key is absent
        int32_t channels;
    } cases[] = {{1.0f, 1}, {2.0f, 2}, {5.0f, 2}, {0.0f, 1}, {-4.0f, 1},
                 {std::numeric_limits<float>::quiet_NaN(), 2}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.numIn);
        cTrigBench bench;
        if (!std::isnan(c.numIn))
            bench.set("NumInChannels", c.numIn);
        // One channel carries a hit, the other silence: only channel 0 is read with one channel.
        cTransientTrigBlock& trig =
            bench.make("ch,in", [](int64_t n, int32_t ch) { return ch == 0 ? hitAt(n, 640) : 0.0f; });
        // The check bites in the NaN row alone; in the other rows the test itself made the key, so
        // there is nothing to ask.
        EXPECT_FALSE(std::isnan(c.numIn) ? bench.has("NumInChannels") : false); // looked up, never made
        EXPECT_EQ(bench.block->getPortManager()->getPortChannels(0), 2);
        EXPECT_EQ(trig.getNumChannels(), c.channels);
        // The hit begins at sample 640, the start of batch 10, so twenty batches include it.
        bench.run(20);
        EXPECT_GT(trig.getDetectedBatches(), 0);
    }
}

TEST(TransientTrigBlockTest, StoreNeedsRoomForItsWindow)
{
    // Every key of the table, three peak arrays of the window and nine-element fingerprint arrays.
    for (const int window : {1, 64, 256})
    {
        cTrigBench bench(window);
        bench.make("wsize," + std::to_string(window), silence);
        // Held from both sides so that the constant stays honest: for a window of 64 the count
        // must lie between 3 * 64 + 150 = 342 and 260 + 3 * 64 = 452. Keys added to the block
        // raise the count and may call for a larger kStoreObjectsWithoutWindow.
        const int used = bench.store->getObjectCount();
        EXPECT_LE(used, kStoreObjectsWithoutWindow + 3 * window) << window;
        EXPECT_GE(used, 3 * window + 150) << window;
    }
    // 150 objects are too few even without a window. Creation has to throw instead of returning a
    // block that lacks some of its keys.
    const Model::pStore small = Model::createStore(150);
    EXPECT_THROW(Block::createTransientTrigBlock(Block::cCreateArguments{.fPath = "Root/Trig",
                                                                         .fTypeName = "cTransientTrig",
                                                                         .fStore = small,
                                                                         .fPrefix = "T_"}),
                 std::exception);
}

TEST(TransientTrigBlockTest, KeysAreMadeWithDefaultsAndTargetsInSets)
{
    cTrigBench bench;
    // Rate 0: not prepared, so the values are those creation leaves, before a prepare could
    // rewrite "Latency".
    bench.make("", silence, 0.0f);
    const struct
    {
        const char* key;
        float value;
    } defaults[] = {
        {"T_AudioPeakBufMsPP", 11.609977f}, {"T_Enable", 1.0f}, {"T_Sense", 0.5f}, {"T_Hold", 0.2222f},
        {"T_Floor", 0.6f}, {"T_NoiseFloor", -50.0f}, {"T_Latency", -0.1f}, {"T_InternalInputGain", 1.0f},
        {"T_RetrigInhibitDecayTime", 0.03f}, {"T_HPFilterinputFreq", 0.11111111f}, {"T_SteerSigLevel", 0.5f},
        {"T_midiVsAudioBalance", 0.5f}, {"T_outAudioGain", 1.0f}, {"T_SrcOutGain", 1.0f},
        {"T_FingerprintTriggered1", -1.0f}, {"T_FingerprintTriggered4", -1.0f}, {"T_fp3_FingerprintTrigNote", -1.0f},
        {"T_DefaultTrigNote", 38.0f}, {"T_SplitVelocityTrigCrossing", 0.5f}, {"T_SetLastFingerprintFromHistory", -1.0f},
        {"T_AudioPeakVizTimeDivide", 0.0f}, {"T_NonSilenceTick", 1.0f}, {"T_GuiFeedback", 0.0f},
        {"T_FingerprintVizTarget2", 0.0f}, {"T_FingerprintVizTarget2.Size", 0.0f}, {"T_FingerprintVizTarget2_8", 0.0f},
        {"T_FingerprintVizLast_0", 0.0f}, {"T_AutoLearnProgress.AudioToGui", 1.0f}, {"T_GuiFeedback.AudioToGui", 1.0f},
        {"T_FingerprintVizTarget1.AudioToGui", 1.0f},
    };
    for (const auto& d : defaults)
        EXPECT_FLOAT_EQ(bench.get(d.key), d.value) << d.key;
    // Nine elements, 0 to 8, so number 9 must not exist.
    EXPECT_FALSE(bench.has("T_FingerprintVizTarget1_9"));
    EXPECT_FALSE(bench.has("T_AutoLearnFingerprintGainNormQuote.AudioToGui"));

    // The target arrays travel with the state; the last fingerprint does not.
    const std::vector<int32_t> state = Model::readSetMembers(bench.store, bench.store->find("Set_State"));
    auto inState = [&](const char* key) {
        return std::find(state.begin(), state.end(), bench.store->find(key)) != state.end();
    };
    EXPECT_TRUE(inState("T_FingerprintVizTarget3"));
    EXPECT_TRUE(inState("T_FingerprintVizTarget3_0"));
    EXPECT_TRUE(inState("T_Sense"));
    EXPECT_FALSE(inState("T_FingerprintVizLast"));
    EXPECT_FALSE(inState("T_FingerprintVizLast_0"));

    // "Conf" of a fingerprint array: -1, the ".Size" id, then the nine element ids.
    const int confId = bench.store->find("T_FingerprintVizTarget1Conf");
    // The value is binary data held as a string and may contain zero bytes, so its length comes
    // from the store and not from a terminator.
    std::string conf(static_cast<size_t>(bench.store->getStringSize(confId)), '\0');
    bench.store->copyString(confId, conf.data(), static_cast<int>(conf.size()));
    ASSERT_EQ(conf.size(), 11 * sizeof(int32_t));
    std::vector<int32_t> ids(11);
    // Copied rather than cast, since a character buffer gives no promise of the alignment an
    // int32_t needs. Eleven ids take 44 bytes.
    std::memcpy(ids.data(), conf.data(), conf.size());
    EXPECT_EQ(ids[0], -1);
    EXPECT_EQ(ids[1], bench.store->find("T_FingerprintVizTarget1.Size"));
    EXPECT_EQ(ids[2], bench.store->find("T_FingerprintVizTarget1_0"));
    EXPECT_EQ(ids[10], bench.store->find("T_FingerprintVizTarget1_8"));
}

TEST(TransientTrigBlockTest, PrepareSetsFingerprintLatencyAndMaxDelay)
{
    // The longest delay is 0.1 s in whole batches, rounded up, but not below the fingerprint
    // latency. At 44100 that is 4410 / 64 = 68.9, so 69; at 96000 exactly 9600 / 64 = 150. At 8000
    // it would be 13, and the fingerprint latency of 16 takes its place.
    const struct
    {
        float rate;
        int32_t latency;
        int32_t maxDelay;
    } cases[] = {{44100.0f, 32, 69}, {48000.0f, 32, 75}, {30000.0f, 16, 47}, {96000.0f, 64, 150},
                 {8000.0f, 16, 16}};
    for (const auto& c : cases)
    {
        cTrigBench bench;
        cTransientTrigBlock& trig = bench.make("", silence, c.rate);
        EXPECT_EQ(trig.getFingerprintLatency(), c.latency) << c.rate;
        EXPECT_EQ(trig.getMaxDelay(), c.maxDelay) << c.rate;
    }
}

TEST(TransientTrigBlockTest, LatencyBelowTheFingerprintLatencyIsRewritten)
{
    // A look-ahead shorter than the fingerprint latency would let a note leave before its
    // fingerprint is known. At 44100 the limit is 32 batches: -0.01 s is 441 samples or 7 batches
    // and gets rewritten, -31 counts batches and is one short, while -32 meets the limit exactly
    // and stays. At 30000 the limit is 16 and -0.01 s gives 5.
    const struct
    {
        float latency;
        float rate;
        bool rewritten;
    } cases[] = {{-0.1f, 44100.0f, false}, {-0.01f, 44100.0f, true}, {0.0f, 44100.0f, true},
                 {-31.0f, 44100.0f, true},  {-32.0f, 44100.0f, false}, {-0.01f, 30000.0f, true}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(testing::Message() << c.latency << " at " << c.rate);
        cTrigBench bench;
        bench.set("T_Latency", c.latency);
        cTransientTrigBlock& trig = bench.make("", silence, c.rate);
        const int32_t f = trig.getFingerprintLatency();
        const float after = bench.get("T_Latency");
        if (c.rewritten)
        {
            // The new value is in seconds with a negative sign: 32 / (44100 / 64) is about 0.0464,
            // so -0.0464. Converted back it must give the fingerprint latency again, as one batch
            // less would call for another rewrite.
            EXPECT_FLOAT_EQ(after, -static_cast<float>(f / (c.rate / 64.0)));
            EXPECT_EQ(Block::transientLookAheadBatches(after, c.rate), f);
        }
        else
            EXPECT_EQ(after, c.latency);
    }
}

TEST(TransientTrigBlockTest, LookAheadBatchesFromLatency)
{
    // The sign chooses the rounding, not a direction: 0.05 and -0.05 are both 2205 samples or
    // 34.45 batches, and give 34 and 35. From -1 downwards the number is a count of batches
    // instead of seconds. NaN has to end at 0 and not reach the conversion to an integer.
    const struct
    {
        float latency;
        float rate;
        int32_t batches;
    } cases[] = {
        {-0.1f, 44100.0f, 69},  // 4410.5 samples rounded up to 4416
        {0.05f, 44100.0f, 34},  // 2205 samples, truncated to whole batches
        {-0.05f, 44100.0f, 35}, // rounded up
        {-1.0f, 44100.0f, 1},   // -1 counts batches
        {-3.0f, 96000.0f, 3},
        {0.0f, 44100.0f, 0},
        {std::numeric_limits<float>::quiet_NaN(), 44100.0f, 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Block::transientLookAheadBatches(c.latency, c.rate), c.batches) << c.latency;
}

TEST(TransientTrigBlockTest, StoreReactions)
{
    cTrigBench bench;
    cTransientTrigBlock& trig = bench.make("", silence);
    // Delivers what creation and prepare may have left queued, so that the reactions seen below
    // come from the values this test sets.
    bench.deliver();

    // The gains follow min(1, 2 * balance) for the audio and min(1, 2 * (1 - balance)) for the
    // source: 0.25 gives 0.5 and 1, 0.75 gives 1 and 0.5. In the middle both are at full level,
    // and at 0 the audio is off.
    const struct
    {
        float balance;
        float audioGain;
        float srcGain;
    } balances[] = {{0.25f, 0.5f, 1.0f}, {0.75f, 1.0f, 0.5f}, {0.5f, 1.0f, 1.0f}, {0.0f, 0.0f, 1.0f}};
    for (const auto& b : balances)
    {
        bench.set("T_midiVsAudioBalance", b.balance);
        bench.deliver();
        EXPECT_FLOAT_EQ(bench.get("T_outAudioGain"), b.audioGain) << b.balance;
        EXPECT_FLOAT_EQ(bench.get("T_SrcOutGain"), b.srcGain) << b.balance;
    }

    // Read before the change, because the reaction to "SteerSigLevel" is also expected to move the
    // tick on by exactly one.
    const float tick = bench.get("T_NonSilenceTick");
    bench.set("T_SteerSigLevel", 1.0f);
    bench.deliver();
    // The level's range from 0 to 1 stands for -18 to +18 dB. The upper end gives 10^(18/20),
    // about 7.943, the lower end about 0.126, and the default of 0.5 matches the default gain of
    // 1.
    EXPECT_NEAR(bench.get("T_InternalInputGain"), std::pow(10.0, 18.0 / 20.0), 1e-5);
    EXPECT_NEAR(bench.get("T_InternalInputGain"), 7.943f, 1e-3f);
    EXPECT_EQ(bench.get("T_NonSilenceTick"), tick + 1.0f);
    bench.set("T_SteerSigLevel", 0.0f);
    bench.deliver();
    EXPECT_NEAR(bench.get("T_InternalInputGain"), std::pow(10.0, -18.0 / 20.0), 1e-6);

    // The default is already 0, so the test goes to 1 first; the later 0 is then a real change.
    // Before this the time per point was still its own default of 11.609977 ms, not a value
    // derived from this key.
    bench.set("T_AudioPeakVizTimeDivide", 1.0f);
    bench.deliver();
    EXPECT_NEAR(bench.get("T_AudioPeakBufMsPP"), 16.6667f, 1e-4f);
    bench.set("T_AudioPeakVizTimeDivide", 0.0f);
    bench.deliver();
    EXPECT_NEAR(bench.get("T_AudioPeakBufMsPP"), 3.3333f, 1e-4f);

    bench.set("T_HPFilterinputFreq", 1.0f);
    bench.deliver();
    // The key counts in kHz: 1.0 means 1000 Hz, for which 2 * sin(pi * 1000 / 44100) is about
    // 0.1424. It shows that the reaction reaches the detector and uses the prepared rate.
    EXPECT_NEAR(trig.getDetector().getHighPassF(), 2.0 * std::sin(M_PI * 1000.0 / 44100.0), 1e-6);
}

TEST(TransientTrigBlockTest, SamplesPerPointAndLearningWindow)
{
    // Milliseconds become the nearest whole number of samples, at least 1: 3.3333 ms * 44.1 is
    // 146.9985, so 147. The lower limit keeps 0 and negative values from giving points without
    // samples.
    const struct
    {
        float msPerPoint;
        int32_t samples;
    } cases[] = {{11.609977f, 512}, {3.3333f, 147}, {0.0f, 1}, {-5.0f, 1},
                 // No finite number: the default of 11.609977 ms.
                 {std::numeric_limits<float>::infinity(), 512}, {std::numeric_limits<float>::quiet_NaN(), 512}};
    for (const auto& c : cases)
    {
        cTrigBench bench(256);
        bench.set("T_AudioPeakBufMsPP", c.msPerPoint);
        cTransientTrigBlock& trig = bench.make("wsize,256", silence);
        EXPECT_EQ(trig.getSamplesPerPoint(), c.samples) << c.msPerPoint;
        // A point is made from whole batches, so its length is rounded up before it is multiplied
        // by the 256 points: 512 samples are 8 batches and 2048 in total, 147 samples are 3
        // batches and 768, and a single sample still costs one batch for each point.
        EXPECT_EQ(trig.getLearningWindowBatches(), ((c.samples + 63) / 64) * 256) << c.msPerPoint;
    }
}

TEST(TransientTrigBlockTest, TickCountsWhileProcessing)
{
    // 44100 / 64 is about 689 batches a second, and the expected dividers fit three ticks for each
    // idle period: 689 / (3 * 30) = 7.66, cut to 7. A missing rate or one below 1 counts as 1,
    // giving 229. At 1000 the quotient falls below 1 and the divider stays at 1.
    const struct
    {
        float idleRate; // 0: the key is absent
        int32_t divider;
    } cases[] = {{30.0f, 7}, {0.0f, 229}, {0.5f, 229}, {1000.0f, 1}};
    for (const auto& c : cases)
    {
        cTrigBench bench(0, c.idleRate);
        if (c.idleRate == 0.5f)
            bench.set("TamberIdleRate", 0.5f);
        // A tone that goes on without a pause keeps the trigger awake, so no tick is lost to
        // sleep.
        cTransientTrigBlock& trig = bench.make("", [](int64_t n, int32_t) { return 0.1f * std::sin(0.01f * n); });
        EXPECT_EQ(trig.getTickDivider(), c.divider) << c.idleRate;
        const float before = bench.get("T_NonSilenceTick");
        bench.run(c.divider * 3);
        EXPECT_EQ(bench.get("T_NonSilenceTick"), before + 3.0f) << c.idleRate;
    }
}

TEST(TransientTrigBlockTest, HitStartsAnIdleAnalyser)
{
    cTrigBench bench;
    // The hit starts at sample 3 of batch 10. The ten batches run first are therefore free of it,
    // and the next one both detects it and starts the analyser.
    cTransientTrigBlock& trig = bench.make("", [](int64_t n, int32_t) { return hitAt(n, 10 * kTrigBatch + 3); });
    bench.run(10);
    EXPECT_FALSE(trig.getLastCandidate().hit);
    // A countdown of 0 means the analyser is idle and free for a hit.
    EXPECT_EQ(trig.getAnalyserCountdown(0), 0);
    bench.run(1);
    EXPECT_TRUE(trig.getLastCandidate().hit);
    EXPECT_EQ(trig.getLastCandidate().event.fStatus, 0x90);
    EXPECT_EQ(trig.getLastCandidate().event.fData1, 38);
    // Started with the fingerprint latency and fed the hit's own batch at once.
    EXPECT_EQ(trig.getAnalyserCountdown(0), trig.getFingerprintLatency() - 1);
    EXPECT_EQ(trig.getAnalyserCountdown(1), 0);
    // One batch was already fed with the hit, so 31 more complete the 32 at this rate.
    bench.run(trig.getFingerprintLatency() - 1);
    EXPECT_EQ(trig.getAnalyserCountdown(0), 0);
    EXPECT_TRUE(trig.getLastFingerprint().valid);
    // The tag is the stamp at which the hit's batch begins, 640, and not the sample of the hit
    // itself, 643.
    EXPECT_EQ(trig.getLastFingerprint().tag, static_cast<uint32_t>(10 * kTrigBatch));
}

TEST(TransientTrigBlockTest, OutIsTheInputDelayedByTheLookAhead)
{
    // The three look-aheads are 69, 34 and 40 batches. None is below the fingerprint latency of
    // 32, so the latency is not rewritten and the delay computed in the test holds.
    for (const float latency : {-0.1f, 0.05f, -40.0f})
    {
        SCOPED_TRACE(latency);
        cTrigBench bench;
        bench.set("T_Latency", latency);
        // A ramp without zeros, scaled by the channel, so a shift by one sample, a swapped channel
        // or a dropped batch shows. Its period of 1000 samples lines up with whole batches again
        // after 8000 samples, or 125 batches, more than a delay here can be.
        auto wave = [](int64_t n, int32_t ch) { return (ch + 1) * 0.001f * static_cast<float>(n % 1000 + 1); };
        cTransientTrigBlock& trig = bench.make("", wave);
        const int32_t delay = Block::transientLookAheadBatches(latency, 44100.0f);
        std::vector<float> left, right;
        for (int b = 0; b < delay + 10; ++b)
        {
            const Block::cAudioBatchBuffer& out = bench.step();
            for (int i = 0; i < kTrigBatch; ++i)
            {
                // With a gain of 0 the buffer counts as silent and its samples are not read;
                // otherwise the gain has to be applied to get the value heard.
                left.push_back(out.fGain == 0.0f ? 0.0f : out.fChannels[0][i] * out.fGain);
                right.push_back(out.fGain == 0.0f ? 0.0f : out.fChannels[1][i] * out.fGain);
            }
        }
        EXPECT_EQ(trig.getAudioDelay(), delay);
        for (size_t n = 0; n < left.size(); ++n)
        {
            // Signed arithmetic is needed, as the result is negative for the first delay * 64
            // samples, where the line has to give zeros. The comparison below is exact: the delay
            // may move samples but not alter them.
            const int64_t source = static_cast<int64_t>(n) - static_cast<int64_t>(delay) * kTrigBatch;
            ASSERT_EQ(left[n], source < 0 ? 0.0f : wave(source, 0)) << n;
            ASSERT_EQ(right[n], source < 0 ? 0.0f : wave(source, 1)) << n;
        }
    }
}

TEST(TransientTrigBlockTest, SleepsAfterTheLookAheadAndTheLastNoteAreFlushed)
{
    // A hit (note length 20), then silence from batch 30 on: 69 + 20 batches run on, then the block sleeps.
    cTrigBench bench;
    cTransientTrigBlock& trig = bench.make("", [](int64_t n, int32_t) { return hitAt(n, 640); });
    // A new block is asleep until a signal arrives.
    EXPECT_TRUE(trig.isAsleep());
    bench.run(30);
    bench.source->silent = true;
    EXPECT_FALSE(trig.isAsleep());
    EXPECT_EQ(trig.getDetector().getNoteLength(), 20);
    const int64_t before = trig.getDetectedBatches();
    // Silence starts at batch 30. The trigger must go on for 69 batches to empty the delayed audio
    // and for 20 more so that a note from the last audible batch can get its note-off; the batch
    // after those 89 is the first one slept through.
    bench.run(89);
    EXPECT_FALSE(trig.isAsleep());
    EXPECT_EQ(trig.getDetectedBatches() - before, 89);
    bench.run(1);
    EXPECT_TRUE(trig.isAsleep());
    bench.run(50);
    EXPECT_EQ(trig.getDetectedBatches() - before, 89);
    const float tick = bench.get("T_NonSilenceTick");
    // Thirty batches are over four times the divider of 7, so a running trigger would have ticked
    // several times.
    bench.run(30);
    EXPECT_EQ(bench.get("T_NonSilenceTick"), tick); // nothing ticks while asleep

    // Signal wakes it at once.
    bench.source->silent = false;
    bench.source->wake(0, bench.timeStamp); // as the engine's audio input wakes its consumers
    bench.step();
    EXPECT_FALSE(trig.isAsleep());
    // Of the batches since the silence began 89 were processed before the sleep and one after
    // waking; the 81 slept batches add nothing.
    EXPECT_EQ(trig.getDetectedBatches() - before, 90);
}

TEST(TransientTrigBlockTest, DisabledPassesTheInputUndelayedAndResetsOnReturn)
{
    cTrigBench bench;
    // The hit returns every 100 batches, first in batch 10. The 200 batches with the trigger off
    // thus hold two more hits that must not be detected.
    auto wave = [](int64_t n, int32_t) { return hitAt(n % 6400, 640); };
    cTransientTrigBlock& trig = bench.make("", wave);
    bench.run(20);
    // Switched off at batch 20, while the first hit's note, due at batch 79, is still waiting. The
    // check for no events below shows that this note is dropped and not sent late.
    bench.set("T_Enable", 0.0f);
    const int64_t detected = trig.getDetectedBatches();
    const int32_t delay = trig.getAudioDelay();
    for (int b = 0; b < 200; ++b)
    {
        // Taken before step, which moves the stamp on. The output is compared with the input at
        // the same position, so it has no delay at all while the trigger is off.
        const int32_t stamp = bench.timeStamp;
        const Block::cAudioBatchBuffer& out = bench.step();
        for (int i = 0; i < kTrigBatch; i += 9)
            ASSERT_EQ(out.fChannels[0][i] * out.fGain, wave(stamp + i, 0)) << b;
    }
    EXPECT_EQ(trig.getDetectedBatches(), detected); // no detection, no line moving
    EXPECT_EQ(bench.events, 0);
    EXPECT_TRUE(trig.getDetector().isResetPending());

    // Back on: the first batch starts from reset envelopes, as a fresh detector does.
    bench.set("T_Enable", 1.0f);
    // The reference detector gets the rate and the high-pass default the block was built with, and
    // is then fed the very batch the block processes next. This batch lies 640 samples into a hit,
    // so the peaks compared are not zero.
    cTransientDetector fresh;
    fresh.prepare(44100.0f, 0.11111111f);
    std::vector<float> left(kTrigBatch), right(kTrigBatch);
    for (int i = 0; i < kTrigBatch; ++i)
        left[i] = right[i] = wave(bench.timeStamp + i, 0);
    float* channels[] = {left.data(), right.data()};
    const cTransientCandidate expected = fresh.process(cTransientDetectorSettings{}, channels, 2);
    bench.step();
    EXPECT_FALSE(trig.getDetector().isResetPending());
    EXPECT_EQ(trig.getLastCandidate().curvePeak, expected.curvePeak);
    EXPECT_EQ(trig.getLastCandidate().rawPeak, expected.rawPeak);
    // Having been off does not change the delay in use.
    EXPECT_EQ(trig.getAudioDelay(), delay);
}

TEST(TransientTrigBlockTest, OneBatchPerTimeStamp)
{
    cTrigBench bench;
    cTransientTrigBlock& trig = bench.make("", [](int64_t n, int32_t) { return 0.2f * std::sin(0.05f * n); });
    bench.step();
    const int pulls = bench.source->pulls;
    const int64_t detected = trig.getDetectedBatches();
    Block::cAudioBatchBuffer again(2);
    // Stamp 0 is the batch that step has just run. It is asked for again through each way into the
    // block: the audio port, the MIDI port and the drive.
    again.fTimeStamp = 0;
    bench.block->process(cTransientTrigBlock::kOutPort, again);
    Block::cMidiBatch midi;
    midi.fTimeStamp = 0;
    bench.block->processMidi(cTransientTrigBlock::kOutMidiPort, midi);
    bench.block->drive(0);
    EXPECT_EQ(bench.source->pulls, pulls);
    EXPECT_EQ(trig.getDetectedBatches(), detected);
    // A repeated pull still gets an answer, namely the result of the batch already done.
    EXPECT_EQ(again.fGain, bench.output.fGain);
    bench.step();
    EXPECT_EQ(trig.getDetectedBatches(), detected + 1);
}

TEST(TransientTrigBlockTest, DriveRegistrationAndRemoval)
{
    cTrigBench bench(100); // room for two blocks
    bench.make("", silence);
    EXPECT_EQ(bench.trig->getDriveKey(), 80001);
    Block::pBlock second = Block::createTransientTrigBlock(bench.args("Root/Trig2", "T2_", ""));
    // Keys are handed out in the order of creation, and each block needs its own entry in the
    // shared drive manager.
    EXPECT_EQ(std::dynamic_pointer_cast<cTransientTrigBlock>(second)->getDriveKey(), 80002);
    EXPECT_TRUE(bench.drive->findEntry(80002).has_value());
    // This is the last reference to the second block, so it is destroyed here and has to take its
    // entry out; otherwise the drive list would keep calling an object that is gone. The first
    // block's entry must stay.
    second.reset();
    EXPECT_FALSE(bench.drive->findEntry(80002).has_value());
    EXPECT_TRUE(bench.drive->findEntry(80001).has_value());
}

TEST(TransientTrigBlockTest, InputWokenAfterTheDriveRunsTheBatchWhenPulled)
{
    // The source's connection sleeps when the drive ticks; the source wakes it later in the same batch.
    cTrigBench bench;
    cTransientTrigBlock& trig = bench.make("", [](int64_t, int32_t) { return 0.3f; });
    bench.source->silent = true;
    bench.run(5);
    ASSERT_TRUE(trig.isAsleep());
    bench.source->silent = false;
    // The batch is taken apart by hand, because step drives and pulls without a gap and the source
    // has to wake in between.
    const int32_t stamp = bench.timeStamp;
    bench.drive->drive(stamp);
    EXPECT_TRUE(trig.isAsleep());
    bench.source->wake(0, stamp);
    Block::cAudioBatchBuffer out(2);
    ChainTest::pullBatch(bench.block, "out", out, stamp);
    EXPECT_FALSE(trig.isAsleep());
    // The five silent batches were slept through, so this one is the first counted. The pull had
    // to run the detection itself, since the drive had passed the block while it slept.
    EXPECT_EQ(trig.getDetectedBatches(), 1);
}

TEST(TransientTrigBlockTest, RegisteredUnderItsTypeName)
{
    Block::cBlockFactory factory;
    factory.registerTypes(Block::midiBlockTypes());
    cTrigBench bench;
    // The bench serves here just for its store, handles and drive manager; the block is neither
    // connected nor prepared. A window of 8 needs 24 elements, which fit into the spare room of
    // the default size.
    Block::cCreateArguments args = bench.args("Root/T", "T_", "wsize,8");
    args.fTypeName = "cTransientTrig";
    const Block::pBlock block = factory.createBlock(args);
    ASSERT_NE(std::dynamic_pointer_cast<cTransientTrigBlock>(block), nullptr);
}

} // namespace

namespace
{

/** Runs batches and keeps every event with the batch it came in, and the output samples of channel 0. */
struct cRecording
{
    // The batch is counted from the start of the recording, not from the start of the bench. A
    // test that records after other batches has to add those to get the absolute position.
    std::vector<std::pair<int, PlugWrap::cMidiEvent>> events;
    std::vector<float> audio;
};

// Runs the same sequence as cTrigBench::step, but keeps the events instead of counting them:
// bench.events does not move here. A change to the order of calls in step belongs here too.
cRecording transientRecord(cTrigBench& bench, int batches)
{
    cRecording out;
    for (int b = 0; b < batches; ++b)
    {
        const int32_t stamp = bench.timeStamp;
        bench.set("TimeStamp", static_cast<float>(stamp));
        bench.deliver();
        bench.drive->drive(stamp);
        ChainTest::pullBatch(bench.block, "out", bench.output, stamp);
        Block::cMidiBatch midi;
        midi.fTimeStamp = stamp;
        bench.block->processMidi(cTransientTrigBlock::kOutMidiPort, midi);
        for (const PlugWrap::cMidiEvent& e : midi.events())
            out.events.emplace_back(b, e);
        // A gain of 0 is stored as zeros, so that audio holds 64 samples for each batch and an
        // index into it is a sample position.
        for (int i = 0; i < kTrigBatch; ++i)
            out.audio.push_back(bench.output.fGain == 0.0f ? 0.0f : bench.output.fChannels[0][i] * bench.output.fGain);
        bench.timeStamp = Block::nextTimeStamp(stamp);
    }
    return out;
}

TEST(TransientTrigBlockTest, OneHitGivesOneNoteAlignedWithTheDelayedAudio)
{
    // The hit starts at sample 21 of batch 40.
    const int64_t start = 40 * kTrigBatch + 21;
    cTrigBench bench;
    bench.make("", [&](int64_t n, int32_t) { return hitAt(n, start); });
    const cRecording rec = transientRecord(bench, 200);
    ASSERT_EQ(rec.events.size(), 2u);
    const auto& [onBatch, on] = rec.events[0];
    const auto& [offBatch, off] = rec.events[1];
    EXPECT_EQ(on.fStatus, 0x90);
    EXPECT_EQ(on.fData1, 38);
    // Detected in batch 40 and sent after the look-ahead of 69, so in batch 109.
    EXPECT_EQ(onBatch, 40 + 69);
    EXPECT_EQ(off.fStatus, 0x80);
    EXPECT_EQ(off.fData1, 38);
    EXPECT_EQ(off.fData2, 1);
    // On and off share the offset inside their batches, which makes the note exactly 20 batches or
    // 1280 samples long.
    EXPECT_EQ(off.fSampleOffset, on.fSampleOffset);
    EXPECT_EQ(offBatch, onBatch + 20);
    EXPECT_FLOAT_EQ(bench.get("T_GuiFeedback"), on.fData2 / 127.0f);
    // The delayed audio's first non-zero sample lies at the note's offset (within the crossing's reach).
    size_t first = 0;
    while (first < rec.audio.size() && rec.audio[first] == 0.0f)
        ++first;
    // 2581 + 69 * 64 = 6997. The hit's first sample is not zero, so its delayed start can be found
    // exactly.
    EXPECT_EQ(first, static_cast<size_t>(start + 69 * kTrigBatch));
    // Batch and offset joined into one position: 109 * 64 + 21 = 6997 for a note right on the
    // onset. The detection may place it up to two samples beside that.
    const int64_t notePosition = static_cast<int64_t>(onBatch) * kTrigBatch + on.fSampleOffset;
    EXPECT_NEAR(static_cast<double>(notePosition), static_cast<double>(first), 2.0);
}

TEST(TransientTrigBlockTest, EventDelayFromLatencyAndTimeOffset)
{
    // The time offset moves the notes and leaves the audio delay alone. A positive one sends them
    // earlier: 1.0 takes 17 batches off the 69. The result is limited at both ends, below by the
    // fingerprint latency of 32, since the verdict must be known before the note leaves, and above
    // by the longest delay of 69.
    const struct
    {
        float latency;
        float timeOffset;
        int32_t audioDelay;
        int32_t eventDelay;
    } cases[] = {{-0.1f, 0.0f, 69, 69}, {-0.1f, 1.0f, 69, 52}, {0.05f, 0.0f, 34, 34}, {-0.1f, 10.0f, 69, 32},
                 {-0.1f, -10.0f, 69, 69}};
    for (const auto& c : cases)
    {
        cTrigBench bench;
        bench.set("T_Latency", c.latency);
        bench.set("T_TimeOffset", c.timeOffset);
        cTransientTrigBlock& trig = bench.make("", [](int64_t n, int32_t) { return 0.1f * std::sin(0.02f * n); });
        bench.run(2);
        EXPECT_EQ(trig.getAudioDelay(), c.audioDelay) << c.latency << " " << c.timeOffset;
        EXPECT_EQ(trig.getEventDelay(), c.eventDelay) << c.latency << " " << c.timeOffset;
    }
}

TEST(TransientTrigBlockTest, PeakPointsEveryPeriodWithTriggerMarks)
{
    // 512 samples a point at 44.1 kHz: a point every 8 batches.
    cTrigBench bench(32);
    bench.make("wsize,32", [](int64_t n, int32_t) { return hitAt(n, 10 * kTrigBatch); });
    // The array's own value changes when a point is written, so watching it tells the batch of
    // each point without reading the elements.
    const int id = bench.store->find("T_AudioPeakBufL");
    std::vector<int> pointBatches;
    float last = bench.store->getFloat(id);
    int pointsWritten = 0;
    // 200 batches make about 25 points, fewer than the 32 of the window, so the hit's mark and
    // stamp are not overwritten before they are checked.
    for (int b = 0; b < 200; ++b)
    {
        bench.step();
        const float now = bench.store->getFloat(id);
        if (now != last)
        {
            pointBatches.push_back(b);
            ++pointsWritten;
        }
        last = now;
    }
    ASSERT_GE(pointBatches.size(), 3u);
    for (size_t i = 1; i < pointBatches.size(); ++i)
        EXPECT_EQ(pointBatches[i] - pointBatches[i - 1], 8);
    // The hit's point carries the mark 1 + hit peak (the peak is below full scale).
    float mark = 0.0f;
    // Element names start at 1. The largest value is taken, because points without a hit are
    // marked 0.
    for (int k = 1; k <= 32; ++k)
        mark = std::max(mark, bench.get("T_AudioPeakBufTrig_" + std::to_string(k)));
    EXPECT_GT(mark, 1.0f);
    EXPECT_LE(mark, 2.0f);
    bool stamped = false;
    // The list holds the stamps of hit batches, so the hit is found under 640.
    for (const int32_t s : bench.trig->getStampList())
        stamped = stamped || s == 10 * kTrigBatch;
    EXPECT_TRUE(stamped);
}

TEST(TransientTrigBlockTest, PointsSharingASlotMarkEachHitOnce)
{
    // At 48 kHz a point is 557 samples: 8 or 9 batches apart, each made of the 9 oldest slots, so
    // consecutive points share a slot (about one slot in thirty). Sixty hits 41 batches apart fall on
    // every phase of that pattern, shared slots included.
    constexpr int kHits = 60;
    constexpr int kSpacing = 41;
    // 11.609977 ms * 48 is 557.3 samples, or 8.7 batches, which is why the distance between two
    // points changes between 8 and 9.
    cTrigBench bench(64);
    bench.make("wsize,64",
               [](int64_t n, int32_t) { return hitAt((n + 20 * kTrigBatch) % (kSpacing * kTrigBatch), 5); }, 48000.0f);
    EXPECT_EQ(bench.trig->getSamplesPerPoint(), 557);
    const int positionId = bench.store->find("T_AudioPeakBufTrig");
    float position = bench.store->getFloat(positionId);
    int lastPoint = -1;
    int marks = 0;
    // The shift of 20 batches in the wave puts the first hit into batch 21, and the others follow
    // every 41. The run ends after 41 * 60 - 10 = 2450 batches, with hits 59 and 60 in batches
    // 2399 and 2440.
    for (int b = 0; b < kSpacing * kHits - 10; ++b)
    {
        bench.step();
        const float now = bench.store->getFloat(positionId);
        // The position moves with each new point; as long as it stands still there is nothing new
        // to look at.
        if (now == position)
            continue;
        position = now;
        if (lastPoint >= 0)
        {
            EXPECT_TRUE(b - lastPoint == 8 || b - lastPoint == 9) << b;
        }
        lastPoint = b;
        // The position counts from 0 and the element names from 1, hence the + 1. A hit in a slot
        // shared by two points must be marked in just one of them, or marks would exceed the notes
        // heard.
        if (bench.get("T_AudioPeakBufTrig_" + std::to_string(static_cast<int>(now) + 1)) != 0.0f)
            ++marks;
    }
    // The last two hits are still in the 75-batch look-ahead; the last note-off (22 batches after its
    // note) is still to come.
    const int heard = kHits - 2;
    // Hit 58 falls in batch 2358: its note-on leaves at 2433, its note-off would come at 2455,
    // after the end. So 58 note-ons and 57 note-offs are counted.
    EXPECT_EQ(bench.events, heard + heard - 1);
    EXPECT_EQ(marks, heard);
}

TEST(TransientTrigBlockTest, StrayChangeCountsOfThePeakArraysStayInRange)
{
    // The change count doubles as the write position, and the store lets anyone set it. A
    // negative, huge or NaN value must not lead to an element outside the window.
    for (const float stray : {-7.0f, 1e9f, std::numeric_limits<float>::quiet_NaN()})
    {
        cTrigBench bench(16);
        bench.make("wsize,16", [](int64_t n, int32_t) { return 0.3f * std::sin(0.01f * n); });
        bench.run(70); // the window's oldest slots now hold input
        bench.set("T_AudioPeakBufL", stray);
        bench.set("T_AudioPeakBufTrig", stray);
        // A point comes every 8 batches here, so nine contain at least one write after the stray
        // value.
        bench.run(9);
        const float position = bench.get("T_AudioPeakBufL");
        EXPECT_GE(position, 0.0f) << stray;
        EXPECT_LT(position, 16.0f) << stray;
        // The element that the repaired position names holds a real peak, so the point was written
        // inside the window and not skipped.
        EXPECT_GT(bench.get("T_AudioPeakBufL_" + std::to_string(static_cast<int>(position) + 1)), 0.0f) << stray;
    }
}

} // namespace

namespace
{

/** A unit band vector whose similarity to print is s: print turned by the angle that gives distance 1 - s. */
std::vector<float> targetAt(const cSpectralFingerprint& print, double s)
{
    // p is taken to have length 1, as the formula for the angle below needs.
    std::vector<double> p(print.values, print.values + 9);
    // A unit vector orthogonal to p (Gram-Schmidt on a fixed direction).
    std::vector<double> u{1, -1, 1, -1, 1, -1, 1, -1, 1};
    double dot = 0.0;
    // The whole product must be known before the loop below changes u. Taking dot * p off then
    // leaves the part of u at right angles to p, and norm its squared length.
    for (int b = 0; b < 9; ++b)
        dot += u[b] * p[b];
    double norm = 0.0;
    for (int b = 0; b < 9; ++b)
    {
        u[b] -= dot * p[b];
        norm += u[b] * u[b];
    }
    const double distance = 1.0 - s;
    // Two unit vectors at distance d have the cosine 1 - d * d / 2. A similarity of 0.9 means d =
    // 0.1 and a cosine of 0.995; 0.3 means d = 0.7 and 0.755. Similarities down to -1, opposite
    // vectors, can be built this way.
    const double cosine = 1.0 - distance * distance / 2.0;
    const double sine = std::sqrt(1.0 - cosine * cosine);
    std::vector<float> out(9);
    for (int b = 0; b < 9; ++b)
        out[b] = static_cast<float>(cosine * p[b] + sine * u[b] / std::sqrt(norm));
    return out;
}

/** Writes a target's nine elements and bumps its change count, as a restored state does. */
void restoreTarget(cTrigBench& bench, int n, const std::vector<float>& values)
{
    // n counts from 1, as the keys do, while the block's getTarget counts from 0. The key must
    // already exist: get would give NaN for a missing one and the raised count would be NaN too.
    const std::string name = "T_FingerprintVizTarget" + std::to_string(n);
    for (int b = 0; b < 9; ++b)
        bench.set(name + "_" + std::to_string(b), values[static_cast<size_t>(b)]);
    // Raised after the nine elements are in place, since it is the change that announces the new
    // values as a whole.
    bench.set(name, bench.get(name) + 1.0f);
}

/** Two identical hits (same fingerprint), the second at batch 200; the first one's fingerprint is taken by batch 100. */
struct cTwoHits
{
    cTrigBench bench;
    cTransientTrigBlock* trig = nullptr;
    cSpectralFingerprint first;

    cTwoHits()
    {
        trig = &bench.make("", [](int64_t n, int32_t) {
            // Both hits start at sample 5 of their batch, so the samples fall into the batches in
            // the same way and the fingerprints agree. The switch at batch 150 lies long after the
            // first hit has died away.
            return n < 150 * kTrigBatch ? hitAt(n, 10 * kTrigBatch + 5) : hitAt(n, 200 * kTrigBatch + 5);
        });
        // One hundred batches are just enough to be done with the first hit: detected in batch 10,
        // its fingerprint ready 31 batches later, its note sent in batch 79 and ended in batch 99.
        // What is recorded afterwards belongs to the second hit.
        bench.run(100);
        first = trig->getLastFingerprint();
    }
    /** The notes (status 0x90) that come out up to batch 400. */
    std::vector<PlugWrap::cMidiEvent> secondNotes()
    {
        // Starts at batch 100, where the constructor stopped, so the second hit of batch 200 plays
        // its note in batch 269 of the bench.
        const cRecording rec = transientRecord(bench, 300);
        std::vector<PlugWrap::cMidiEvent> notes;
        for (const auto& [batch, event] : rec.events)
            if (event.fStatus == 0x90)
                notes.push_back(event);
        return notes;
    }
};

TEST(TransientTrigBlockTest, FingerprintVerdictsDecideWhatPlays)
{
    // The rule behind the rows: a matching reject target drops the hit, a matching normal target
    // plays its own note. With no match the hit is dropped if a normal target is enabled, but
    // keeps the default note 38 if there are reject targets alone.
    const struct
    {
        const char* name;
        double s1; // similarity to target 1 (normal, note 36); < -1: not enabled
        double s2; // similarity to target 2 (reject); < -1: not enabled
        int note;  // -1: dropped
    } cases[] = {
        {"matches target 1", 0.9, 0.5, 36},
        {"matches the reject target", 0.3, 0.8, -1},
        {"matches none while a normal target takes part", 0.4, 0.5, -1},
        {"matches none of only reject targets", -2.0, 0.3, 38},
        {"matches the only reject target", -2.0, 0.8, -1},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        cTwoHits hits;
        ASSERT_TRUE(hits.first.valid);
        cTrigBench& bench = hits.bench;
        // Set in each row, even where the target stays disabled, so the rows differ just in the
        // similarities and in which targets take part.
        bench.set("T_fp1_FingerprintTrigNote", 36.0f);
        bench.set("T_FingerprintRejectTarget2", 1.0f);
        // -2.0 lies outside the possible similarities and serves as the mark for a target that is
        // not enabled.
        if (c.s1 > -1.5)
        {
            restoreTarget(bench, 1, targetAt(hits.first, c.s1));
            bench.set("T_FingerprintEnableTarget1", 1.0f);
        }
        if (c.s2 > -1.5)
        {
            restoreTarget(bench, 2, targetAt(hits.first, c.s2));
            bench.set("T_FingerprintEnableTarget2", 1.0f);
        }
        // Targets and switches must have arrived before the second hit. Reading the counter after
        // this keeps it apart from changes the setup itself makes.
        bench.deliver();
        const float triggered = bench.get("T_FingerprintTriggered1");
        const auto notes = hits.secondNotes();
        if (c.note < 0)
            EXPECT_TRUE(notes.empty());
        else
        {
            ASSERT_EQ(notes.size(), 1u);
            EXPECT_EQ(notes[0].fData1, c.note);
        }
        // The counter rises when target 1 is what let the hit through; a dropped hit or one with
        // the default note leaves it alone.
        EXPECT_EQ(bench.get("T_FingerprintTriggered1") > triggered, c.note == 36);
        // The best similarity among the enabled targets, whatever the verdict. A disabled one
        // stands at -2.0 and so drops out of the maximum: in the fourth row 0.3 remains.
        EXPECT_NEAR(bench.get("T_FingerprintLastValue"), std::max(c.s1, c.s2), 1e-3);
    }
}

TEST(TransientTrigBlockTest, TargetNoteMinusOneKeepsTheDefaultNote)
{
    cTwoHits hits;
    // Target 1 has no note of its own here: its note key is left at the default of -1. The match
    // still lets the hit play, but with note 38 and without the flag that says the note came from
    // a target.
    restoreTarget(hits.bench, 1, targetAt(hits.first, 0.95));
    hits.bench.set("T_FingerprintEnableTarget1", 1.0f);
    hits.bench.deliver();
    const auto notes = hits.secondNotes();
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0].fData1, 38);
    EXPECT_EQ(notes[0].fReserved & TransientFlags::kNoteFromTarget, 0);
}

TEST(TransientTrigBlockTest, TargetCommandsAndRestores)
{
    cTrigBench bench;
    cTransientTrigBlock& trig = bench.make("", silence);
    // No hit was heard yet, so there is no fingerprint to take. The command still has to put
    // itself back to 0, or the next press would be no change.
    bench.set("T_FingerprintSetTarget2", 1.0f);
    bench.deliver();
    EXPECT_FALSE(trig.getTarget(1).valid);
    EXPECT_EQ(bench.get("T_FingerprintSetTarget2"), 0.0f);
    EXPECT_EQ(bench.get("T_FingerprintIsValid2"), 0.0f);

    // Nine zeros have no direction to compare with and cannot make a target valid.
    restoreTarget(bench, 3, std::vector<float>(9, 0.0f));
    bench.deliver();
    EXPECT_FALSE(trig.getTarget(2).valid);
    EXPECT_EQ(bench.get("T_FingerprintIsValid3"), 0.0f);
    restoreTarget(bench, 3, {0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.4f, 0.3f, 0.2f, 0.1f});
    bench.deliver();
    EXPECT_TRUE(trig.getTarget(2).valid);
    EXPECT_EQ(bench.get("T_FingerprintIsValid3"), 1.0f);
    // The values are kept as written: their squares add up to 0.85, and a scaling to length 1
    // would have turned 0.5 into about 0.54.
    EXPECT_FLOAT_EQ(trig.getTarget(2).values[4], 0.5f);
    restoreTarget(bench, 3, std::vector<float>(9, 0.0f)); // zeros leave the validity as it was
    bench.deliver();
    EXPECT_TRUE(trig.getTarget(2).valid);

    bench.set("T_FingerprintClearTarget3", 1.0f);
    bench.deliver();
    // The first delivery runs the command; the second one passes on what the command itself wrote
    // to the store.
    bench.deliver();
    EXPECT_FALSE(trig.getTarget(2).valid);
    EXPECT_EQ(bench.get("T_FingerprintIsValid3"), 0.0f);
    EXPECT_EQ(bench.get("T_FingerprintClearTarget3"), 0.0f);
}

TEST(TransientTrigBlockTest, SetTargetTakesTheLastFingerprint)
{
    cTwoHits hits;
    hits.bench.set("T_FingerprintSetTarget4", 1.0f);
    hits.bench.deliver();
    hits.bench.deliver();
    // Key 4 is index 3. The target, its array in the store and the array of the last fingerprint
    // must agree after the command.
    EXPECT_TRUE(hits.trig->getTarget(3).valid);
    EXPECT_EQ(hits.bench.get("T_FingerprintIsValid4"), 1.0f);
    EXPECT_FLOAT_EQ(hits.bench.get("T_FingerprintVizTarget4_2"), hits.first.values[2]);
    EXPECT_FLOAT_EQ(hits.bench.get("T_FingerprintVizLast_2"), hits.first.values[2]);
    EXPECT_EQ(hits.bench.get("T_FingerprintSetTarget4"), 0.0f);
}

TEST(TransientTrigBlockTest, VerdictFollowsAHitMovedToAnEarlierBatch)
{
    // Latency 0.05 s: D = 34, below 2F - 2 = 62, so the onset move comes before the fingerprint.
    // A quiet onset at sample 50 of batch 20 (under the floor), the loud part from batch 21 on:
    // the hit is detected in batch 21 with offset -14 and moves one batch older.
    auto onset = [](int64_t n, int64_t start) {
        // Fourteen quiet samples from sample 50 on fill batch 20 to its end, as 50 + 14 = 64, so
        // the loud part starts exactly with batch 21.
        if (n < start)
            return 0.0f;
        if (n < start + 14)
            return 0.05f * (((n * 7919) % 200) / 100.0f - 1.0f);
        return hitAt(n, start + 14);
    };
    cTrigBench bench;
    bench.set("T_Latency", 0.05f);
    cTransientTrigBlock& trig = bench.make("", [&](int64_t n, int32_t) {
        return n < 150 * kTrigBatch ? onset(n, 20 * kTrigBatch + 50) : onset(n, 200 * kTrigBatch + 50);
    });
    bench.run(100);
    const cSpectralFingerprint first = trig.getLastFingerprint();
    ASSERT_TRUE(first.valid);
    // 34 batches pass before the note leaves, just two more than the fingerprint needs.
    EXPECT_EQ(trig.getEventDelay(), 34);
    restoreTarget(bench, 1, targetAt(first, 0.99));
    bench.set("T_FingerprintEnableTarget1", 1.0f);
    bench.set("T_fp1_FingerprintTrigNote", 36.0f);
    bench.deliver();
    const cRecording rec = transientRecord(bench, 200);
    std::vector<PlugWrap::cMidiEvent> notes;
    for (const auto& [batch, event] : rec.events)
        if (event.fStatus == 0x90)
            notes.push_back(event);
    ASSERT_EQ(notes.size(), 1u);
    // The offset of -14 against batch 21 is sample 50 of batch 20.
    EXPECT_EQ(notes[0].fSampleOffset, 50);
    // Note 36 shows that the verdict found the hit at its new place. Left with the batch of the
    // detection, it would not have given the moved hit the note of target 1.
    EXPECT_EQ(notes[0].fData1, 36);
}

TEST(TransientTrigBlockTest, HistoryLookupNamesAPointOrNothing)
{
    cTrigBench bench(32);
    cTransientTrigBlock& trig = bench.make("wsize,32", [](int64_t n, int32_t) { return hitAt(n, 10 * kTrigBatch + 5); });
    bench.run(200);
    // The list runs parallel to the points of the window. 200 batches give about 25 points, so the
    // hit's entry is still there.
    const std::vector<int32_t>& stamps = trig.getStampList();
    const auto hitPoint = std::find(stamps.begin(), stamps.end(), 10 * kTrigBatch);
    ASSERT_NE(hitPoint, stamps.end());
    const int32_t index = static_cast<int32_t>(hitPoint - stamps.begin());
    const float changes = bench.get("T_FingerprintVizLast");
    // Values below, above and far beyond the window, and NaN: the command is put back to -1 and
    // the last fingerprint with its change count stays as it was.
    for (const float bad : {-40.0f, 40.0f, 1e10f, std::numeric_limits<float>::quiet_NaN()})
    {
        bench.set("T_SetLastFingerprintFromHistory", bad);
        bench.deliver();
        EXPECT_EQ(bench.get("T_SetLastFingerprintFromHistory"), -1.0f) << bad;
        EXPECT_EQ(bench.get("T_FingerprintVizLast"), changes) << bad;
    }
    // The value asked for is the index in the stamp list plus 2, so an entry at index 3 is named
    // by 5.
    bench.set("T_SetLastFingerprintFromHistory", static_cast<float>(index + 2));
    bench.deliver();
    EXPECT_EQ(bench.get("T_SetLastFingerprintFromHistory"), -1.0f);
    EXPECT_EQ(bench.get("T_FingerprintVizLast"), changes + 1.0f);
    // The fingerprint is traced back to its hit by the stamp of the batch, 640, although the hit
    // starts at sample 645.
    EXPECT_EQ(trig.getLastFingerprint().tag, static_cast<uint32_t>(10 * kTrigBatch));
}

TEST(TransientTrigBlockTest, LearningTakesTheLoudestOfEightHits)
{
    // 256 points of 512 samples: 2048 batches of waiting, then eight hits 40 batches apart.
    const int64_t firstHit = 2200;
    cTrigBench bench(256);
    cTransientTrigBlock& trig = bench.make("wsize,256", [&](int64_t n, int32_t) {
        const int64_t batch = n / kTrigBatch;
        if (batch < firstHit)
            return 0.3f * std::sin(0.03f * static_cast<float>(n)) * (batch % 300 == 5 ? 1.0f : 0.01f);
        const int64_t k = (batch - firstHit) / 40;
        return hitAt(n, (firstHit + 40 * k) * kTrigBatch + 3, 0.4f + 0.05f * static_cast<float>(k % 8));
    });
    bench.set("T_AutoLearnFingerprintAndGain", 1.0f);
    bench.deliver();
    const cRecording waiting = transientRecord(bench, 2100);
    EXPECT_TRUE(waiting.events.empty());
    // Waiting makes up the first fifth of the progress; the formula gives 0.2 * 2098 / 2048, about
    // 0.205.
    EXPECT_NEAR(bench.get("T_AutoLearnProgress"), 0.2f * (2048.0f - (2048.0f - 2100.0f + 2.0f)) / 2048.0f, 0.25f);
    EXPECT_GT(bench.get("T_AutoLearnFingerprintGainNormQuote"), 0.0f);
    EXPECT_TRUE(std::isfinite(bench.get("T_AutoLearnFingerprintGainNormQuote")));
    // While learning runs no note comes out and the window shows no trigger marks.
    int learningBatches = 0;
    // The command key stays at 1 as long as learning runs and its return to 0 ends the loop; the
    // limit of 1000 stops a run that does not finish. step is used here because it counts the
    // events, which transientRecord does not.
    while (bench.get("T_AutoLearnFingerprintAndGain") == 1.0f && learningBatches < 1000)
    {
        const int events = bench.events;
        bench.step();
        EXPECT_EQ(bench.events, events) << learningBatches;
        ++learningBatches;
    }
    // Between the first and the eighth hit lie 7 * 40 = 280 batches, so a shorter run would have
    // ended without hearing them all.
    EXPECT_GT(learningBatches, 8 * 40 - 40);
    for (int k = 1; k <= 256; ++k)
        EXPECT_EQ(bench.get("T_AudioPeakBufTrig_" + std::to_string(k)), 0.0f) << k;
    EXPECT_EQ(bench.get("T_AutoLearnFingerprintAndGain"), 0.0f);
    EXPECT_EQ(bench.get("T_AutoLearnProgress"), 1.0f);
    bench.deliver();
    // The learned fingerprint goes to target 1, which is index 0.
    EXPECT_TRUE(trig.getTarget(0).valid);
    EXPECT_EQ(bench.get("T_FingerprintIsValid1"), 1.0f);
}

TEST(TransientTrigBlockTest, TriggerMarksTellHitsAboveFullScale)
{
    // Up to full scale the mark is the first argument plus the peak: 1 and 0.5 give 1.5. Above it
    // the sign turns negative and the excess over 1 is added instead: 1 and 1.5 give -1.5. The
    // excess is cut at 0.9999, so 2 and 5 give -2.9999 and the whole part can still be read back.
    EXPECT_FLOAT_EQ(Block::transientTriggerMark(1.0f, 1.5f), -1.5f);
    EXPECT_FLOAT_EQ(Block::transientTriggerMark(1.0f, 0.5f), 1.5f);
    EXPECT_FLOAT_EQ(Block::transientTriggerMark(1.0f, 1.0f), 2.0f);
    EXPECT_FLOAT_EQ(Block::transientTriggerMark(4.0f, 0.25f), 4.25f);
    EXPECT_FLOAT_EQ(Block::transientTriggerMark(2.0f, 5.0f), -2.9999f); // the fraction stays below 1
}

TEST(TransientTrigBlockTest, LearningNeedsAPeakWindow)
{
    cTrigBench bench;
    // A hit every 50 batches gives learning plenty to work with, so it is the lack of a window
    // alone that holds it up. The command stays at 1 and the progress at 0.
    bench.make("", [](int64_t n, int32_t) { return hitAt(n % 3200, 64); });
    bench.set("T_AutoLearnFingerprintAndGain", 1.0f);
    bench.run(300);
    EXPECT_EQ(bench.get("T_AutoLearnProgress"), 0.0f);
    EXPECT_EQ(bench.get("T_AutoLearnFingerprintAndGain"), 1.0f);
}

TEST(TransientTrigBlockTest, LearningOverASilentWindowWritesNoInfiniteQuote)
{
    cTrigBench bench(16);
    bench.make("wsize,16", silence);
    // A known value to recognise later. With a window of zeros the quotient would divide by a peak
    // of 0, so the key has to be left as it is.
    bench.set("T_AutoLearnFingerprintGainNormQuote", 0.25f);
    bench.set("T_AutoLearnFingerprintAndGain", 1.0f);
    // The wait is 8 batches for each of the 16 points, 128 in total, so it is over well within
    // this run; the progress of 0.2 checked below confirms it.
    bench.run(200);
    EXPECT_EQ(bench.get("T_AutoLearnFingerprintGainNormQuote"), 0.25f);
    EXPECT_GT(bench.get("T_AutoLearnProgress"), 0.2f - 1e-6f);
}

} // namespace

namespace
{

// Notes set later than the audio (TimeOffset below 0 with a short look-ahead: the longest event delay, 69 batches,
// over an audio delay of 34) leave at their time while the input falls silent, before the block sleeps; none is left
// over to leave when the audio comes back.
TEST(TransientTrigBlockTest, NotesLaterThanTheAudioLeaveBeforeTheSilenceSleeps)
{
    const int64_t start = 40 * kTrigBatch + 21;
    cTrigBench bench;
    bench.set("T_Latency", 0.05f);
    bench.set("T_TimeOffset", -10.0f);
    cTransientTrigBlock& trig = bench.make("", [&](int64_t n, int32_t) { return hitAt(n, start); });
    // Stops two batches after the hit, with its note still 67 batches away.
    const cRecording hit = transientRecord(bench, 42);
    EXPECT_TRUE(hit.events.empty());
    ASSERT_EQ(trig.getAudioDelay(), 34);
    ASSERT_EQ(trig.getEventDelay(), 69);
    bench.source->silent = true;
    const cRecording silence = transientRecord(bench, 300);
    ASSERT_TRUE(trig.isAsleep());
    ASSERT_EQ(silence.events.size(), 2u) << "the hit's note-on and note-off, during the silence";
    const auto& [onBatch, on] = silence.events[0];
    const auto& [offBatch, off] = silence.events[1];
    EXPECT_EQ(on.fStatus, 0x90);
    // The recording starts at batch 42, so the note-on is expected at index 67. Counting the audio
    // delay alone, the block would sleep after 34 + 20 = 54 silent batches, at batch 96, with the
    // note of batch 109 still inside.
    EXPECT_EQ(42 + onBatch, 40 + 69);
    EXPECT_EQ(off.fStatus, 0x80);
    EXPECT_EQ(offBatch, onBatch + trig.getDetector().getNoteLength());

    bench.source->silent = false;
    bench.source->wake(0, bench.timeStamp); // as the engine's audio input wakes its consumers
    // Longer than the longest event delay of 69, so a note left over would show up here.
    const cRecording after = transientRecord(bench, 100);
    EXPECT_FALSE(trig.isAsleep());
    EXPECT_TRUE(after.events.empty()) << "a note of the hit before the silence, sent after it";
}

// A host that changes its rate or buffer size while playing prepares the block again mid-sound; the next sound
// must meet it as a new block meets it. Before the prepare a hit and a steady tone (whose crossing curve stays
// above its level), after it a new hit at once: one note plays, at the hit's onset after the look-ahead, as for a
// twin that heard silence before the same prepare. Rows: the rate prepared again, and both algorithms.
TEST(TransientTrigBlockTest, PrepareStartsTheDetectionFromRest)
{
    const struct
    {
        float rate;
        bool secondAlgorithm;
    } cases[] = {{44100.0f, false}, {96000.0f, false}, {48000.0f, false}, {44100.0f, true}, {96000.0f, true}};
    // The last sample before the second prepare is kEdge - 1: the bench runs exactly 400 batches
    // first, and the new hit begins with the first sample after the prepare.
    constexpr int64_t kEdge = 400 * kTrigBatch;
    constexpr double kTwoPi = 6.283185307179586;
    for (const auto& c : cases)
    {
        SCOPED_TRACE(testing::Message() << "prepared again at " << c.rate
                                        << (c.secondAlgorithm ? ", second algorithm" : ""));
        // The sample index runs on across the prepare, as the engine's time stamps do; the tone goes on over the new hit.
        auto wave = [](int64_t n, int32_t) {
            // The tone's phase follows the sample index and uses 44100 whatever rate is prepared,
            // so both runs of a row get identical samples after the prepare.
            const double tone = n >= 2000 ? 0.3 * std::sin(kTwoPi * 440.0 * static_cast<double>(n) / 44100.0) : 0.0;
            return (n >= kEdge ? hitAt(n, kEdge, 0.5f) : hitAt(n, 640)) + static_cast<float>(tone);
        };
        std::vector<cRecording> after;
        for (const bool heardFirst : {true, false})
        {
            cTrigBench bench;
            bench.set("T_NewTrigAlgo", c.secondAlgorithm ? 1.0f : 0.0f);
            cTransientTrigBlock& trig = bench.make("", wave);
            // Set after make and before the first batch, so the twin's detector has not processed
            // a sample when the prepare comes.
            bench.source->silent = !heardFirst; // the twin hears digital silence instead
            const cRecording before = transientRecord(bench, static_cast<int>(kEdge / kTrigBatch));
            ASSERT_EQ(trig.isAsleep(), !heardFirst);
            if (heardFirst)
            {
                ASSERT_FALSE(before.events.empty()) << "the first hit played";
                // An ended note is a condition for the checks that follow: with a note still
                // sounding the block would stay awake after the prepare to send its note-off.
                ASSERT_EQ(before.events.back().second.fStatus, 0x80) << "its note ended before the prepare";
            }
            bench.prepare(c.rate);
            EXPECT_TRUE(trig.isAsleep()) << "no note sounds: asleep until signal, as a new block";
            EXPECT_FALSE(trig.getDetector().getTriggerState());
            bench.source->silent = false;
            bench.source->wake(0, bench.timeStamp); // as the engine's audio input wakes its consumers
            // 0.3 s at the new rate, three times the look-ahead, so the note and its end fit in,
            // as would a second, unwanted note.
            after.push_back(transientRecord(bench, static_cast<int>(0.3 * c.rate / kTrigBatch)));
        }
        const cRecording& heard = after[0];
        const cRecording& twin = after[1];

        // One note for the one hit, at its onset after the look-ahead (0.1 s in whole batches at the new rate).
        const int64_t lookAhead = (static_cast<int64_t>(0.1 * c.rate + 0.5) + kTrigBatch - 1) / kTrigBatch;
        // Positions count from the prepare, where the hit starts at 0, so the note is expected at
        // the look-ahead itself: 69 * 64 = 4416 at 44100 and 150 * 64 = 9600 at 96000.
        std::vector<int64_t> onsets;
        for (const auto& [batch, event] : heard.events)
            if (event.fStatus == 0x90)
                onsets.push_back(static_cast<int64_t>(batch) * kTrigBatch + event.fSampleOffset);
        ASSERT_EQ(onsets.size(), 1u) << "one hit, one note";
        EXPECT_NEAR(static_cast<double>(onsets[0]), static_cast<double>(lookAhead * kTrigBatch), 2.0);

        ASSERT_EQ(heard.events.size(), twin.events.size());
        // Beyond the right number of notes, velocity, timing and note-offs must agree as well: a
        // leftover in an envelope or threshold could show in the velocity or the offset first.
        for (size_t i = 0; i < heard.events.size(); ++i)
        {
            EXPECT_EQ(heard.events[i].first, twin.events[i].first) << i;
            EXPECT_EQ(heard.events[i].second.fStatus, twin.events[i].second.fStatus) << i;
            EXPECT_EQ(heard.events[i].second.fData1, twin.events[i].second.fData1) << i;
            EXPECT_EQ(heard.events[i].second.fData2, twin.events[i].second.fData2) << i;
            EXPECT_EQ(heard.events[i].second.fSampleOffset, twin.events[i].second.fSampleOffset) << i;
        }
    }
}

// A prepare while a note sounds: its note-off still comes, at once in the first batch after the prepare, whether
// silence follows (the block goes on until it is out, then sleeps) or a new hit (which then plays its own note).
TEST(TransientTrigBlockTest, PrepareWhileANoteSoundsStillEndsIt)
{
    const int64_t start = 40 * kTrigBatch + 21;
    for (const float rate : {44100.0f, 96000.0f})
        for (const bool newHit : {false, true})
        {
            SCOPED_TRACE(testing::Message() << "prepared again at " << rate
                                            << (newHit ? ", a new hit follows" : ", silence follows"));
            // -1 stands for no second hit. The wave captures it by reference, so the value set
            // after the prepare takes effect from the next batch pulled.
            int64_t second = -1;
            cTrigBench bench;
            cTransientTrigBlock& trig = bench.make("", [&](int64_t n, int32_t) {
                return second >= 0 && n >= second ? hitAt(n, second, 0.5f) : hitAt(n, start);
            });
            // The note-on leaves 69 batches after the hit; the prepare comes 5 batches into its 20.
            const cRecording before = transientRecord(bench, 40 + 69 + 6);
            ASSERT_EQ(before.events.size(), 1u);
            ASSERT_EQ(before.events[0].second.fStatus, 0x90);
            const uint8_t note = before.events[0].second.fData1;
            bench.prepare(rate);
            EXPECT_FALSE(trig.isAsleep()) << "a note-off is still due";
            // The hit falls into the first batch after the prepare, the same one that has to send
            // the overdue note-off.
            if (newHit)
                second = bench.timeStamp + 7;
            else
                bench.source->silent = true;
            const cRecording after = transientRecord(bench, static_cast<int>(0.5 * rate / kTrigBatch));
            ASSERT_FALSE(after.events.empty());
            // Index 0 is the first batch after the prepare: the note-off does not wait for the
            // rest of its 20 batches or for a new look-ahead.
            EXPECT_EQ(after.events[0].first, 0);
            EXPECT_EQ(after.events[0].second.fStatus, 0x80);
            EXPECT_EQ(after.events[0].second.fData1, note);
            // Every note-on after it has its note-off, in order.
            int sounding = 0;
            int notes = 0;
            // Starts at 1 because event 0 is the note-off of the old note, whose note-on belongs
            // to the recording before.
            for (size_t i = 1; i < after.events.size(); ++i)
            {
                const PlugWrap::cMidiEvent& e = after.events[i].second;
                if (e.fStatus == 0x90)
                {
                    EXPECT_EQ(sounding, 0) << i;
                    ++sounding;
                    ++notes;
                }
                else if (e.fStatus == 0x80)
                {
                    EXPECT_EQ(sounding, 1) << i;
                    --sounding;
                }
            }
            EXPECT_EQ(sounding, 0);
            EXPECT_EQ(notes, newHit ? 1 : 0);
            // With the old note ended and the input silent nothing holds the block awake any
            // longer.
            if (!newHit)
                EXPECT_TRUE(trig.isAsleep());
        }
}

} // namespace
