// The granular sampler: adoption of handed-over samples, the scrub with and
// without auto-advance, grain emission in interval and chain modes, the
// output level law and ramp, MIDI notes and controllers, and hostile store
// values that must never lead a read outside the sample.

#include "tamber/sampler/GranularSamplerBlock.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "../../platform/midi/MidiTestSupport.h"
#include "../../utilities/AllocationCounter.h"
#include "LargestStep.h"
#include "SampleSourceTestPublisher.h"

namespace
{

using BlockTest::midi;
using Block::cGranularEngine;
using Block::cGranularSamplerBlock;

// Wires a store, the sampler block and a scheduled MIDI source into one graph that a test steps
// batch by batch. Parameters live in the store under the "G_" prefix, which set(), get() and the
// presets add themselves, so tests pass bare names.
class cGranularBench
{
public:
    // The handles and the publisher have member initialisers, so they already exist when this body
    // runs and can go into the block's arguments.
    explicit cGranularBench(float rate = 44100.0f, const std::vector<std::pair<std::string, float>>& preset = {})
        : store(MidiTest::makeHostStore(500))
    {
        // Presets go into the store before the block is constructed, so a test's first batch
        // already starts from them rather than changing over from the defaults.
        for (const auto& [name, value] : preset)
            MidiTest::set(store, "G_" + name, value);
        Block::cCreateArguments args = MidiTest::makeArgs(store, "G");
        args.fTypeName = "cGranularSampler";
        // The block and its parameters observe the store through separate handles, and run() has
        // to deliver the queue of both.
        args.fObserverHandle = blockHandle;
        args.fParamObserverHandle = paramHandle;
        block = std::make_shared<cGranularSamplerBlock>(args);
        source = std::make_shared<BlockTest::cMidiScheduleSource>(MidiTest::makeArgs(store, "Src"));
        BlockTest::prepareWithPorts(block, rate);
        BlockTest::prepareWithPorts(source, rate);
        BlockTest::connect(source, "outMidi", block, "inMidi");
    }
    // Lets go of the block before the publisher. Left to the implicit order, members die in
    // reverse of their declaration and the publisher would go first.
    ~cGranularBench()
    {
        block.reset();
        publisher.reset();
    }

    void set(const char* name, float value) { MidiTest::set(store, std::string("G_") + name, value); }
    float get(const char* name) const { return MidiTest::get(store, std::string("G_") + name); }
    // Queues a sample whose channels lie one after the other in `planar`: 2000 values with 2
    // channels are 1000 frames of the first, then 1000 of the second. The block takes it up in a
    // later run().
    void publish(const std::vector<float>& planar, int channels = 1)
    {
        publisher->swap(BlockTest::makeSample(planar, channels), "G_SampleSourcePtr");
    }
    cGranularEngine& engine() { return block->getEngine(); }

    /** Calls the block's process directly: the port's own sleep and per-stamp cache are the graph's business. */
    void pull(Block::cAudioBatchBuffer& batch, int32_t timeStamp)
    {
        // The stamp is set before process() so that the block works on the same batch for which
        // the source announced its MIDI.
        batch.fTimeStamp = timeStamp;
        block->process(Block::kFirstOutputPort, batch);
    }

    /** One batch: the engine's flush, the MIDI of this stamp, the pull of "out". */
    Block::cAudioBatchBuffer& run(const std::vector<PlugWrap::cMidiEvent>& events = {})
    {
        // Store changes are delivered ahead of the pull, so a value set between two batches acts
        // in the very next one.
        store->deliverQueued(paramHandle);
        store->deliverQueued(blockHandle);
        publisher->flush();
        // Events are scheduled at the current stamp and must be in place before announce() and the
        // pull of that stamp.
        if (!events.empty())
            source->at(stamp, events);
        source->announce(stamp);
        pull(out, stamp);
        stamp = Block::nextTimeStamp(stamp);
        return out;
    }

    // Must stay the first data member: members initialise in declaration order, and the handles
    // and the publisher below are made from it.
    Model::pStore store;
    Model::ObserverHandle paramHandle = store->createObserverHandle(nullptr, false, 2000);
    Model::ObserverHandle blockHandle = store->createObserverHandle(nullptr, false, 2000);
    std::shared_ptr<cGranularSamplerBlock> block;
    std::shared_ptr<BlockTest::cMidiScheduleSource> source;
    std::unique_ptr<BlockTest::cSampleSourceTestPublisher> publisher =
        std::make_unique<BlockTest::cSampleSourceTestPublisher>(store, Block::cSampleSourceHandOver::instance());
    Block::cAudioBatchBuffer out{2};
    int32_t stamp = 0;
};

// Frame i holds i * scale, so dividing an output value by level and scale gives back the frame
// that was read. This is how the tests below see the read position.
std::vector<float> ramp(int frames, float scale = 1.0f)
{
    std::vector<float> values(static_cast<size_t>(frames));
    for (int i = 0; i < frames; ++i)
        values[static_cast<size_t>(i)] = static_cast<float>(i) * scale;
    return values;
}

// The law in decibels is 40a - 29 - 1/a. For a = 1 that is +10 dB, a factor of 3.1623; for a =
// 0.758 it is 30.32 - 29 - 1.319, almost 0 dB, so the default amplitude plays at about unity.
double levelReference(double a)
{
    return std::pow(10.0, (40.0 * a - 29.0 - 1.0 / a) / 20.0);
}

TEST(GranularSamplerBlockTest, StoreKeysDefaultsAndPorts)
{
    cGranularBench bench;
    const Block::pPortManager ports = bench.block->getPortManager();
    EXPECT_EQ(ports->findPort("inMidi"), 0);
    EXPECT_EQ(ports->findPort("out"), Block::kFirstOutputPort);
    struct cKey
    {
        const char* name;
        float value;
    };
    // No preset was given, so the values read back are the defaults.
    for (const cKey& key : {cKey{"SampleSourcePtrCount", 0.0f}, cKey{"SampleStart", 0.0f}, cKey{"SampleLength", 0.0f},
                            cKey{"Amplitude", 0.758f}, cKey{"EmitInterval", 5.0f}, cKey{"PlayMode", 0.0f},
                            cKey{"PlayPosFiltered", 0.0f}, cKey{"PlayPos", 0.0f}, cKey{"PlayRate", 1.0f},
                            cKey{"DestPosJitter", 0.0f}, cKey{"SourcePosJitter", 0.5f}, cKey{"GrainLength", 0.5f},
                            cKey{"GrainLengthJitter", 0.0f}, cKey{"GrainPlayRate", 1.0f},
                            cKey{"GrainPlayRateJitter", 0.0f}, cKey{"GrainFade", 0.5f}, cKey{"Interpolate", 1.0f},
                            cKey{"PitchSmoothness", 0.005f}})
        EXPECT_FLOAT_EQ(bench.get(key.name), key.value) << key.name;
    // The hand-over key is present from the start but holds an empty string until a sample is
    // published.
    const int list = bench.store->find("G_SampleSourcePtr");
    ASSERT_GE(list, 0);
    EXPECT_EQ(bench.store->getStringSize(list), 0);
    // The three string parameters scale into their ranges: the ends are the metadata's minimum and maximum.
    bench.set("SourcePosJitter", 1.0f);
    bench.set("GrainLength", 0.0f);
    bench.set("GrainFade", 1.0f);
    // The three writes above are still queued; the engine sees them once run() has delivered them.
    bench.run();
    EXPECT_FLOAT_EQ(bench.engine().fSourcePosJitter.getScaled(false), 10.0f);
    EXPECT_FLOAT_EQ(bench.engine().fGrainLength.getScaled(false), 1.0f);
    EXPECT_FLOAT_EQ(bench.engine().fGrainFade.getScaled(false), 0.5f);
}

TEST(GranularSamplerBlockTest, AmplitudeLawAgainstTheDecibelForm)
{
    EXPECT_NEAR(cGranularEngine::levelFor(0.758f), 1.0001, 1e-4);
    EXPECT_NEAR(cGranularEngine::levelFor(1.0f), 3.1623, 1e-4);
    // The law is cut off below 0.01: 0.009 gives exact zero, while 0.01 in the list below still
    // follows the curve.
    EXPECT_EQ(cGranularEngine::levelFor(0.009f), 0.0f);
    EXPECT_EQ(cGranularEngine::levelFor(std::nanf("")), 0.0f);
    EXPECT_EQ(cGranularEngine::levelFor(3.0e38f), cGranularEngine::levelFor(1.0f)) << "beyond the scale plays at its top";
    // The tolerance is relative to the reference. At a = 0.01 the level is only about 4e-7, and a
    // fixed tolerance of 1e-5 would let a zero pass there.
    for (double a : {0.01, 0.05, 0.2, 0.5, 0.758, 0.9, 1.0})
        EXPECT_NEAR(cGranularEngine::levelFor(static_cast<float>(a)), levelReference(a), 1e-5 * levelReference(a))
            << a;
}

// With PlayRate 0 the head advances 64 data frames per 64-frame batch. The sample has 44100
// frames, so it lasts about 689 batches, and the loop of 720 runs well past its end.
TEST(GranularSamplerBlockTest, ScrubWithAutoAdvancePlaysTheDataAtItsOwnSpeedThenFallsSilent)
{
    cGranularBench bench(44100.0f, {{"PlayMode", 1.0f}, {"PlayRate", 0.0f}});
    bench.publish(ramp(44100, 1.0f / 44100.0f));
    const double level = levelReference(0.758);
    int sounding = 0;
    int lastSounding = -1;
    for (int b = 0; b < 720; ++b)
    {
        const Block::cAudioBatchBuffer& out = bench.run();
        if (b == 0)
        {
            EXPECT_EQ(bench.get("SampleSourcePtrCount"), 1.0f);
            EXPECT_EQ(bench.get("SampleLength"), 44100.0f);
            // The position read after a batch is the one at its end: one batch has moved the head
            // 64 frames.
            EXPECT_NEAR(bench.get("PlayPos"), 64.0 / 44100.0, 1e-7);
        }
        if (b == 99)
        {
            // Looser than the check after the first batch, since a hundred float additions have
            // gone into the position by now.
            EXPECT_NEAR(bench.get("PlayPos"), 6400.0 / 44100.0, 1e-5);
        }
        // A gain of 0 marks a silent batch, which is left out of the count and of the sample
        // checks.
        if (out.fGain == 0.0f)
            continue;
        ++sounding;
        lastSounding = b;
        if (b == 0 || b > 600)
            continue; // the first batch fades the sample in; near the end the read stops short of the last frame
        for (int j = 0; j < 64; ++j)
        {
            // Dividing by the level and multiplying by 44100 undoes the ramp's scale, which leaves
            // the data frame that was read.
            const double frame = out.channel(0)[static_cast<size_t>(j)] / level * 44100.0;
            // One data frame per output frame, from one frame past the batch's head.
            ASSERT_NEAR(frame, b * 64 + j + 1, 1.0) << b << " " << j;
            // Neighbouring outputs must lie one data frame apart. This catches a stutter or a jump
            // that the one-frame tolerance on the absolute position would let through.
            if (j > 0)
            {
                ASSERT_NEAR((out.channel(0)[static_cast<size_t>(j)] - out.channel(0)[static_cast<size_t>(j - 1)]) /
                                level * 44100.0,
                            1.0, 0.02)
                    << b << " " << j;
            }
            // The sample has one channel, which must reach both outputs bit for bit.
            ASSERT_EQ(out.channel(1)[static_cast<size_t>(j)], out.channel(0)[static_cast<size_t>(j)]);
        }
    }
    EXPECT_NEAR(sounding, 689, 1);
    // Equality also rules out gaps: a silent batch between sounding ones would make the count
    // smaller than the last index plus one.
    EXPECT_EQ(lastSounding + 1, sounding) << "silent once the head reached the end";
    EXPECT_EQ(bench.get("PlayPos"), 1.0f);
}

// In mode 0 the read position closes a fixed share of the distance to PlayPos in each batch. With
// smoothness 0.25 and a target of 0.5 it goes from 0 to 0.125, then by a quarter of the remaining
// 0.375 to 0.21875.
TEST(GranularSamplerBlockTest, ScrubWithoutAdvanceGlidesByPitchSmoothness)
{
    cGranularBench bench(44100.0f, {{"PlayPos", 0.5f}, {"PitchSmoothness", 0.25f}});
    bench.publish(ramp(1000, 0.001f)); // sample values stay within -16 … 16
    bench.run();
    EXPECT_FLOAT_EQ(bench.get("PlayPosFiltered"), 0.125f);
    // The head moved 125 frames over the batch: x runs from 0 by 125/64 per frame, faded in as the first batch
    // of a sample is (j / 64).
    const double level = levelReference(0.758);
    // The last frame, for example: 64 * 125 / 64 = 125 data frames, times a fade of 63 / 64, gives
    // about 123.05.
    for (int j = 0; j < 64; ++j)
        ASSERT_NEAR(bench.out.channel(0)[static_cast<size_t>(j)] / level * 1000.0, (j + 1) * 125.0 / 64.0 * j / 64.0,
                    1e-3)
            << j;
    bench.run();
    EXPECT_FLOAT_EQ(bench.get("PlayPosFiltered"), 0.125f + (0.5f - 0.125f) * 0.25f);
}

// The default interval of 5 ms is 240 frames at 48 kHz, which does not divide into 64-frame
// batches, so grains have to start in mid-batch and the distance must carry over from one batch to
// the next.
TEST(GranularSamplerBlockTest, IntervalModeEmitsAGrainEvery240FramesAt48kHz)
{
    cGranularBench bench(48000.0f,
                         {{"PlayMode", 2.0f}, {"PlayPos", 0.5f}, {"GrainLength", 1.0f}, {"SourcePosJitter", 0.0f}});
    // The run covers 20 * 64 = 1280 frames, fewer than the 3840 of one grain, so no grain ends and
    // each one started stays countable.
    bench.publish(std::vector<float>(48000, 1.0f));
    for (int b = 1; b <= 20; ++b)
    {
        bench.run();
        // A grain's counter is the number of frames it has played. Comparing multisets checks all
        // start times without depending on which slot a grain took.
        std::multiset<int32_t> counters;
        for (int32_t g = 0; g < cGranularEngine::kGrains; ++g)
            if (!bench.engine().getGrain(g).isFree())
                counters.insert(bench.engine().getGrain(g).fCounter);
        std::multiset<int32_t> expected;
        // After batch 4, 256 frames have passed and grains have started at frames 0 and 240, so
        // the counters must be 256 and 16.
        for (int32_t at = 0; at < 64 * b; at += 240)
            expected.insert(64 * b - at);
        ASSERT_EQ(counters, expected) << b;
    }
    EXPECT_EQ(bench.engine().getGrain(0).fLength, 3840) << "80 ms at 48 kHz";
}

TEST(GranularSamplerBlockTest, GrainsStartAtTheHeadAndReadOneRateStepFurtherFirst)
{
    // Parked at 0 for one batch, so the interval mode's level is settled before the grains start.
    cGranularBench bench(44100.0f, {{"PlayMode", 2.0f}, {"SourcePosJitter", 0.0f}, {"GrainFade", 0.0f},
                                    {"GrainLength", 1.0f}, {"EmitInterval", 0.5f}});
    bench.publish(ramp(10000, 0.001f)); // sample values stay within -16 … 16
    bench.run();
    // A head parked at 0 emits no grains, though the interval has come round more than once within
    // the batch.
    EXPECT_EQ(bench.engine().getBusyGrains(), 0);
    // The grains must start from PlayPos in this same batch. PlayPosFiltered is still near 0 here,
    // so a start at frame 5000 also shows that they do not wait for the scrub's glide.
    bench.set("PlayPos", 0.5f);
    bench.run();
    // Dividing by this undoes both the level and the ramp's 0.001 per frame, so the values below
    // are data frame numbers.
    const float gain = bench.engine().getAmplitude() * 0.001f;
    // The interval is 0.5 ms and the grain 80 ms, so some 160 grains overlap; the factor 0.5 / 80
    // keeps their sum near the plain level.
    EXPECT_NEAR(bench.engine().getAmplitude(), levelReference(0.758) * 0.5 / 80.0, 1e-7)
        << "interval mode scales by interval / grain";
    // Grains every 22 frames, each from frame 5000: output frame 0 is the first grain's first read.
    EXPECT_NEAR(bench.out.channel(0)[0] / gain, 5001.0, 1e-2);
    EXPECT_NEAR(bench.out.channel(0)[21] / gain, 5022.0, 1e-2);
    // The interval of 0.5 ms is 22.05 frames, cut to 22. At output frame 22 the first grain reads
    // 5023 while the second makes its first read at 5001, and the output is their sum.
    EXPECT_NEAR(bench.out.channel(0)[22] / gain, 5023.0 + 5001.0, 1e-2);
    EXPECT_EQ(bench.engine().getGrain(0).fPosition, 5064);
    // The second grain has played only 64 - 22 = 42 frames of this batch, so it stands at 5042.
    EXPECT_EQ(bench.engine().getGrain(1).fPosition, 5000 + 64 - 22);

    cGranularBench slower(44100.0f, {{"PlayMode", 2.0f}, {"PlayPos", 0.5f}, {"SourcePosJitter", 0.0f},
                                     {"GrainLength", 1.0f}, {"GrainPlayRate", 0.75f}});
    slower.publish(ramp(10000, 0.001f));
    slower.run();
    // 64 frames at rate 0.75 advance the position by exactly 48, so the fraction must come back to
    // zero.
    EXPECT_EQ(slower.engine().getGrain(0).fPosition, 5000 + 48);
    EXPECT_FLOAT_EQ(slower.engine().getGrain(0).fFraction, 0.0f);
}

// A chained grain starts when its predecessor begins to fade out, at length minus fade length, and
// not after a fixed interval.
TEST(GranularSamplerBlockTest, ChainModeStartsTheNextGrainWhenTheCurrentOneFades)
{
    cGranularBench bench(44100.0f, {{"PlayPos", 0.5f}, {"SourcePosJitter", 0.0f}, {"GrainLength", 0.0f}});
    bench.publish(std::vector<float>(44100, 1.0f));
    // The controller switches to the chain mode at the start of the batch, and the grains checked
    // below already belong to that same batch.
    bench.run({midi(0, 0xB0, 75, 4)});
    EXPECT_EQ(bench.get("PlayMode"), 4.0f) << "controller 75 writes the mode";
    EXPECT_FLOAT_EQ(bench.get("PlayPos"), 0.5f) << "chain without auto-advance: the head stays";
    // The grain in this slot has ended by now, but the slot keeps its length and fade length, and
    // the checks below rely on that.
    const Block::cGrain& first = bench.engine().getGrain(0);
    // One millisecond is 44.1 frames at 44.1 kHz, cut to 44.
    EXPECT_EQ(first.fLength, 44) << "1 ms";
    const int32_t next = first.fLength - first.fFadeLength;
    ASSERT_GT(first.fFadeLength, 0);
    // The second grain must start within this batch, or there would be no counter to compare.
    ASSERT_LT(next, 64);
    // The second grain started `next` frames after the first, when the first began to fade out.
    EXPECT_EQ(bench.engine().getGrain(1).fCounter, 64 - next);
    EXPECT_EQ(bench.engine().getGrain(0).isFree(), true) << "44 frames played";
}

// A fade length of trunc(0.5 * 5) = 2 gives a rise of two frames and leaves three for the fall.
// Falling by 1/2 per frame, the weight reaches zero one frame before the grain ends, and the last
// frame goes below it.
TEST(GranularSamplerBlockTest, OddLengthGrainEndsWithTheNegativeFadeWeight)
{
    // At 1 kHz an output frame is a millisecond: find a grain length setting that gives 5 frames.
    cGranularBench bench(1000.0f, {{"PlayMode", 2.0f}, {"SourcePosJitter", 0.0f}, {"EmitInterval", 1000.0f},
                                   {"GrainFade", 1.0f}});
    bench.publish(std::vector<float>(44100, 1.0f));
    // Zero stands for "not found". It cannot be a valid result, since a setting of 0 gives a
    // length of 1 ms.
    float normalised = 0.0f;
    for (int k = 0; k <= 1000; ++k)
    {
        bench.set("GrainLength", k / 1000.0f);
        // Delivers the parameter alone, without rendering a batch, so the search leaves the output
        // level and the grains untouched.
        bench.store->deliverQueued(bench.paramHandle);
        // Compares the length after truncation to whole milliseconds, which at 1 kHz is also the
        // number of frames.
        if (static_cast<int>(bench.engine().fGrainLength.getScaled(false)) == 5)
        {
            normalised = k / 1000.0f;
            break;
        }
    }
    ASSERT_GT(normalised, 0.0f);
    bench.run(); // parked at 0: the level settles without a grain
    // Leaving 0 starts the grain. The interval of 1000 ms is 1000 frames, so no second grain
    // overlaps the five that are checked.
    bench.set("PlayPos", 0.5f);
    bench.run();
    const Block::cGrain& grain = bench.engine().getGrain(0);
    ASSERT_TRUE(grain.isFree()) << "played out within the batch";
    // Length 5, fade trunc(0.5 * 5) = 2: weights 0.5, 1, 0.5, 0, -0.5.
    const float unit = bench.out.channel(0)[1];
    ASSERT_NE(unit, 0.0f);
    EXPECT_FLOAT_EQ(bench.out.channel(0)[0] / unit, 0.5f);
    EXPECT_FLOAT_EQ(bench.out.channel(0)[2] / unit, 0.5f);
    EXPECT_EQ(bench.out.channel(0)[3], 0.0f);
    EXPECT_FLOAT_EQ(bench.out.channel(0)[4] / unit, -0.5f) << "-1 / fade length";
    EXPECT_EQ(bench.out.channel(0)[5], 0.0f);
}

// A new level is reached by a straight line over one batch. From 1.0001 to 3.1623, frame 32 lies
// halfway at about 2.081, and the target itself first sounds on frame 0 of the batch after.
TEST(GranularSamplerBlockTest, AmplitudeChangesRampFromThePreviousLevel)
{
    cGranularBench bench(44100.0f, {{"PlayPos", 0.5f}, {"PlayPosFiltered", 0.5f}});
    bench.publish(std::vector<float>(44100, 1.0f));
    bench.run(); // fades the sample in
    bench.run();
    const float before = static_cast<float>(levelReference(0.758));
    EXPECT_NEAR(bench.out.channel(0)[10], before, 1e-5);
    bench.set("Amplitude", 1.0f);
    bench.run();
    const double after = levelReference(1.0);
    for (int k = 0; k < 64; ++k)
        ASSERT_NEAR(bench.out.channel(0)[static_cast<size_t>(k)], before + (after - before) * k / 64.0, 1e-4) << k;
    bench.run();
    EXPECT_NEAR(bench.out.channel(0)[0], after, 1e-4);
    // Below the cut-off the batch is silent at once: its gain is 0 and its frames hold zeros.
    bench.set("Amplitude", 0.009f);
    bench.run();
    EXPECT_EQ(bench.out.fGain, 0.0f);
    EXPECT_EQ(bench.out.channel(0)[5], 0.0f);
}

TEST(GranularSamplerBlockTest, ALevelSetAgainAfterSilenceFadesInFromSilence)
{
    // Loud (+10 dB), then silent, then a lower level: the first batch after the silence rises from nothing to
    // the new level, with no burst at the level from before the silence; twice, with different levels.
    cGranularBench bench(44100.0f, {{"PlayPos", 0.5f}, {"PlayPosFiltered", 0.5f}});
    bench.publish(std::vector<float>(44100, 1.0f));
    // The second pass starts from a block that has already been through one silence, and its
    // target is lower, about 0.096 after 0.282.
    for (const float amplitude : {0.5f, 0.3f})
    {
        bench.set("Amplitude", 1.0f);
        // Three batches let the fade-in or the ramp finish, so the +10 dB level is really playing
        // before the silence.
        for (int b = 0; b < 3; ++b)
            bench.run();
        ASSERT_NEAR(bench.out.channel(0)[32], levelReference(1.0), 1e-4) << "+10 dB plays";
        bench.set("Amplitude", 0.0f);
        bench.run();
        ASSERT_EQ(bench.out.fGain, 0.0f);
        bench.set("Amplitude", amplitude);
        const double level = levelReference(amplitude);
        bench.run();
        ASSERT_EQ(bench.out.fGain, 1.0f);
        // The rise starts at exactly 0 on frame 0. A ramp that still remembered the loud level
        // would begin near 3.16 instead.
        for (int k = 0; k < 64; ++k)
            ASSERT_NEAR(bench.out.channel(0)[static_cast<size_t>(k)], level * k / 64.0, 1e-5) << amplitude << " " << k;
        bench.run();
        EXPECT_NEAR(bench.out.channel(0)[0], level, 1e-5) << amplitude;
    }
}

TEST(GranularSamplerBlockTest, SilenceFreesTheGrainsAndANoteOffStopsThem)
{
    cGranularBench bench(44100.0f, {{"PlayMode", 2.0f}, {"PlayPos", 0.5f}});
    bench.publish(std::vector<float>(44100, 1.0f));
    bench.run();
    EXPECT_GT(bench.engine().getBusyGrains(), 0);
    // Amplitude 0 must free the grains within the batch, so none of them resumes in mid-course
    // when the level comes back.
    bench.set("Amplitude", 0.0f);
    bench.run();
    EXPECT_EQ(bench.engine().getBusyGrains(), 0);

    bench.set("Amplitude", 0.758f);
    for (int b = 0; b < 5; ++b)
        bench.run();
    EXPECT_GT(bench.engine().getBusyGrains(), 0);
    // No note-on came before, so no key counts as down. The note-off still stops play: it frees
    // the grains and parks the head at the end, position 1.
    bench.run({midi(0, 0x80, 60, 0)});
    EXPECT_EQ(bench.engine().getBusyGrains(), 0);
    EXPECT_EQ(bench.get("PlayPos"), 1.0f);
    EXPECT_EQ(bench.out.fGain, 0.0f);
}

TEST(GranularSamplerBlockTest, NoteOnRestartsAndANoteOffInTheSameBatchWins)
{
    cGranularBench bench(44100.0f, {{"PlayMode", 1.0f}, {"PlayPos", 0.7f}, {"PlayPosFiltered", 0.7f}});
    bench.publish(std::vector<float>(44100, 1.0f));
    // Both positions start at 0.7, so small values after the note show that it moved the head and
    // the filtered position back to the start. At the default smoothness a mere glide would leave
    // PlayPosFiltered close to 0.7.
    bench.run({midi(5, 0x90, 60, 100)});
    EXPECT_NEAR(bench.get("PlayPos"), 64.0 / 44100.0 * 44100.0 / 44100.0, 1e-3) << "restarted from 0";
    EXPECT_LT(bench.get("PlayPosFiltered"), 0.01f);
    bench.run();
    // A note-on with velocity 0 counts as a note-off, so this batch holds a start followed by a
    // stop of the same key.
    bench.run({midi(0, 0x90, 60, 100), midi(3, 0x90, 60, 0)});
    EXPECT_EQ(bench.get("PlayPos"), 1.0f);
    EXPECT_EQ(bench.out.fGain, 0.0f);
    // Moves the head away from the parked position, so that finding it at 1 again proves a fresh
    // stop.
    bench.set("PlayPos", 0.2f);
    bench.run({midi(0, 0x80, 60, 0), midi(1, 0x90, 61, 100)});
    EXPECT_EQ(bench.get("PlayPos"), 1.0f) << "a later note-on does not undo the stop";
}

TEST(GranularSamplerBlockTest, PlayStopsWhenTheLastKeyDownIsReleased)
{
    // Each case: the MIDI of consecutive batches and whether the sample is heard after each.
    struct cCase
    {
        const char* what;
        std::vector<std::vector<PlugWrap::cMidiEvent>> batches;
        std::vector<bool> heard;
    };
    // Keys are told apart by channel and note number together: note 60 on two channels needs two
    // releases. Controllers 120 and 123 drop the held keys of their own channel, and a release of
    // a key that is not down does not stop one that is held.
    const cCase cases[] = {
        {"legato",
         {{midi(0, 0x90, 60, 100)}, {midi(0, 0x90, 62, 100)}, {midi(0, 0x80, 60, 0)}, {}, {midi(0, 0x80, 62, 0)}, {}},
         {true, true, true, true, false, false}},
        {"legato, released by velocity 0",
         {{midi(0, 0x90, 60, 100)}, {midi(0, 0x90, 62, 100)}, {midi(0, 0x90, 60, 0)}, {midi(0, 0x90, 62, 0)}},
         {true, true, true, false}},
        {"one note on two channels",
         {{midi(0, 0x90, 60, 100)}, {midi(0, 0x91, 60, 100)}, {midi(0, 0x80, 60, 0)}, {midi(0, 0x81, 60, 0)}},
         {true, true, true, false}},
        {"a note-off of a key not down while one is held",
         {{midi(0, 0x90, 60, 100)}, {midi(0, 0x80, 64, 0)}, {midi(0, 0x80, 60, 0)}},
         {true, true, false}},
        {"all notes off, then a new note",
         {{midi(0, 0x90, 60, 100), midi(1, 0x90, 62, 100)}, {midi(0, 0xB0, 123, 0)}, {midi(0, 0x90, 64, 100)},
          {midi(0, 0x80, 64, 0)}},
         {true, false, true, false}},
        {"all sound off",
         {{midi(0, 0x90, 60, 100), midi(1, 0x90, 62, 100)}, {midi(0, 0xB0, 120, 0)}},
         {true, false}},
        {"all notes off of another channel",
         {{midi(0, 0x90, 60, 100)}, {midi(0, 0xB1, 123, 0)}, {midi(0, 0x80, 60, 0)}},
         {true, true, false}},
    };
    const float level = static_cast<float>(levelReference(0.758));
    for (const cCase& c : cases)
    {
        SCOPED_TRACE(c.what);
        // Scrub with auto-advance through a second of constant data: heard at the level until the head ends.
        cGranularBench bench(44100.0f, {{"PlayMode", 1.0f}, {"PlayRate", 0.0f}});
        bench.publish(std::vector<float>(44100, 1.0f));
        bench.run();
        // Puts the head in mid-sample first, so a later position below 0.1 can only come from a
        // note having restarted it.
        bench.set("PlayPos", 0.5f);
        bench.run();
        for (size_t b = 0; b < c.batches.size(); ++b)
        {
            const Block::cAudioBatchBuffer& out = bench.run(c.batches[b]);
            // The loudest frame is used for the silent batches, where one non-zero frame is enough
            // to fail.
            float loudest = 0.0f;
            for (const float sample : out.channel(0))
                loudest = std::max(loudest, std::fabs(sample));
            if (c.heard[b])
            {
                // At the level; a restart after a stop ramps in over the batch.
                EXPECT_NEAR(level, out.channel(0)[63], level / 64.0f + 1e-4f) << "batch " << b;
                // Even six batches after a restart are only 384 of 44100 frames, a position below
                // 0.01.
                EXPECT_LT(bench.get("PlayPos"), 0.1f) << "batch " << b << ": the head plays on from near its start";
            }
            else
            {
                EXPECT_EQ(0.0f, loudest) << "batch " << b;
                EXPECT_EQ(0.0f, out.fGain) << "batch " << b;
                EXPECT_EQ(1.0f, bench.get("PlayPos")) << "batch " << b;
            }
        }
    }
}

// Each row sends one controller to a fresh bench and reads back the key it writes. Scales differ
// by controller: 5 counts in halves, 71 in sixteenths, 73 in tenths, 72 takes the fourth power of
// value / 127, and 75 passes the value on unscaled. Controllers 92 and 93 write the same key.
TEST(GranularSamplerBlockTest, ControllerTable)
{
    struct cCase
    {
        uint8_t controller;
        uint8_t value;
        const char* key;
        float expected;
    };
    const cCase cases[] = {
        {1, 127, "PlayPos", 1.0f},
        {1, 64, "PlayPos", 64.0f / 127.0f},
        {2, 32, "PlayPosFiltered", 32.0f / 127.0f},
        {5, 9, "EmitInterval", 4.5f},
        {71, 16, "PlayRate", 1.0f},
        {72, 64, "GrainPlayRateJitter", std::pow(64.0f / 127.0f, 4.0f)},
        {73, 25, "DestPosJitter", 2.5f},
        {74, 127, "SourcePosJitter", 1.0f},
        {75, 4, "PlayMode", 4.0f},
        {91, 0, "GrainLength", 0.0f},
        {92, 63, "GrainLengthJitter", 0.5f},
        {93, 126, "GrainLengthJitter", 1.0f},
    };
    for (const cCase& c : cases)
    {
        cGranularBench bench;
        // Sent on the fourth channel, while the chain test uses the first, so the channel must not
        // matter. No sample is published, so controllers have to work without one.
        bench.run({midi(0, 0xB3, c.controller, c.value)});
        EXPECT_NEAR(bench.get(c.key), c.expected, 1e-6) << static_cast<int>(c.controller);
    }
    cGranularBench ignored;
    // Controllers 3 and 94 are not mapped. The pitch bend carries 1 as its first data byte, the
    // number of the controller for PlayPos, so it would move the head if the status byte were not
    // looked at.
    ignored.run({midi(0, 0xB0, 3, 100), midi(0, 0xB0, 94, 100), midi(0, 0xE0, 1, 100)});
    EXPECT_FLOAT_EQ(ignored.get("EmitInterval"), 5.0f);
    EXPECT_FLOAT_EQ(ignored.get("GrainLengthJitter"), 0.0f);
    EXPECT_FLOAT_EQ(ignored.get("PlayPos"), 0.0f);
}

// The count goes up once per adopted sample, and adoption resets the region to the whole sample. A
// rewrite of identical bytes must do neither, or a region set in the meantime would be lost.
TEST(GranularSamplerBlockTest, EqualHandOverIsNotAdoptedAgain)
{
    cGranularBench bench(44100.0f, {{"PlayPos", 0.5f}});
    bench.publish(std::vector<float>(1000, 1.0f));
    bench.run();
    EXPECT_EQ(bench.get("SampleSourcePtrCount"), 1.0f);
    EXPECT_EQ(bench.get("SampleLength"), 1000.0f);
    bench.set("SampleStart", 100.0f);
    bench.set("SampleLength", 50.0f);
    // The same bytes written again: no adoption, the script's region stays.
    const int list = bench.store->find("G_SampleSourcePtr");
    char bytes[64];
    const int size = bench.store->copyString(list, bytes, sizeof(bytes));
    // A hand-over for a single sample takes 16 bytes; the rewrite below has to match it in full to
    // count as equal.
    ASSERT_EQ(size, 16);
    bench.store->setString(list, bytes, size);
    bench.run();
    EXPECT_EQ(bench.get("SampleSourcePtrCount"), 1.0f);
    EXPECT_EQ(bench.get("SampleStart"), 100.0f);
    EXPECT_EQ(bench.get("SampleLength"), 50.0f);
    // A new sample resets the region and is acknowledged.
    bench.publish(std::vector<float>(300, 0.5f));
    bench.run();
    EXPECT_EQ(bench.get("SampleSourcePtrCount"), 2.0f);
    EXPECT_EQ(bench.get("SampleStart"), 0.0f);
    EXPECT_EQ(bench.get("SampleLength"), 300.0f);
}

TEST(GranularSamplerBlockTest, TwoSpansFeedTheirChannelsAndOneSpanFeedsBoth)
{
    const double level = levelReference(0.758);
    cGranularBench stereo(44100.0f, {{"PlayPos", 0.5f}, {"PlayPosFiltered", 0.5f}});
    std::vector<float> planar(2000, 0.25f);
    // The data is planar: the first 1000 values feed the left channel and the last 1000 the right.
    // Opposite signs make swapped or mixed channels obvious.
    std::fill(planar.begin() + 1000, planar.end(), -0.5f);
    stereo.publish(planar, 2);
    stereo.run(); // fades the sample in
    stereo.run();
    EXPECT_NEAR(stereo.out.channel(0)[7], 0.25 * level, 1e-6);
    EXPECT_NEAR(stereo.out.channel(1)[7], -0.5 * level, 1e-6);

    cGranularBench mono(44100.0f, {{"PlayPos", 0.5f}, {"PlayPosFiltered", 0.5f}});
    mono.publish(std::vector<float>(1000, 0.25f));
    mono.run();
    mono.run();
    EXPECT_NEAR(mono.out.channel(0)[7], 0.25 * level, 1e-6);
    EXPECT_NEAR(mono.out.channel(1)[7], 0.25 * level, 1e-6);
}

TEST(GranularSamplerBlockTest, SilentUntilASampleArrivesAndForgedHandOversAreNoSource)
{
    cGranularBench bench(44100.0f, {{"PlayMode", 1.0f}});
    // Mode 1 would move the head, yet without a source it has to stay at 0, so that a sample
    // arriving later is not joined partway through.
    for (int b = 0; b < 3; ++b)
        EXPECT_EQ(bench.run().fGain, 0.0f);
    EXPECT_EQ(bench.get("PlayPos"), 0.0f) << "the head waits for a source";
    const int list = bench.store->find("G_SampleSourcePtr");
    // Addresses as the old form had them, a token of nothing, short and long values.
    const float local[4] = {1, 2, 3, 4};
    // Two raw addresses also make up 16 bytes, the size of a genuine hand-over, so the length
    // alone cannot tell them apart.
    uint64_t spans[2] = {reinterpret_cast<uint64_t>(&local[0]), reinterpret_cast<uint64_t>(&local[4])};
    // Correctly encoded, but its token belongs to no published sample, so the lookup has to come
    // back with nothing.
    std::string forged = Block::cSampleSourceHandOver::encodeList(Block::cSampleSourceToken{7, 99}, 2);
    for (const std::string& bytes : {std::string(reinterpret_cast<const char*>(spans), sizeof(spans)), forged,
                                     std::string("SSL1"), std::string(40, '\x01')})
    {
        bench.store->setString(list, bytes.data(), static_cast<int>(bytes.size()));
        const Block::cAudioBatchBuffer& out = bench.run();
        EXPECT_EQ(out.fGain, 0.0f);
        for (float sample : out.channel(0))
            ASSERT_EQ(sample, 0.0f);
    }
}

TEST(GranularSamplerBlockTest, HostileValuesKeepEveryReadInsideTheSample)
{
    struct cCase
    {
        const char* what;
        std::vector<std::pair<std::string, float>> values;
    };
    // Finite, but far beyond the integer range. Converting such a float to an integer is undefined
    // behaviour, so it has to be limited beforehand.
    const float huge = 3.0e38f;
    const float nan = std::nanf("");
    const std::vector<cCase> cases = {
        {"start past the span", {{"SampleStart", 5000.0f}}},
        {"negative start", {{"SampleStart", -300.0f}}},
        {"huge length", {{"SampleLength", huge}}},
        {"NaN length", {{"SampleLength", nan}}},
        {"start and length beyond", {{"SampleStart", 900.0f}, {"SampleLength", 900.0f}}},
        {"grain rate 0", {{"GrainPlayRate", 0.0f}}},
        {"negative grain rate", {{"GrainPlayRate", -2.0f}}},
        {"huge grain rate", {{"GrainPlayRate", huge}}},
        {"jitter wider than the region", {{"SourcePosJitter", 1.0f}, {"SampleLength", 30.0f}}},
        {"huge jitters", {{"DestPosJitter", huge}, {"GrainLengthJitter", huge}, {"GrainPlayRateJitter", huge}}},
        {"huge play position", {{"PlayPos", huge}, {"PlayPosFiltered", -huge}}},
        {"NaN play position", {{"PlayPos", nan}, {"PlayPosFiltered", nan}}},
        {"huge interval", {{"EmitInterval", huge}}},
        {"negative interval", {{"EmitInterval", -5.0f}}},
        {"huge mode", {{"PlayMode", huge}}},
        {"negative mode", {{"PlayMode", -3.0f}}},
        {"huge amplitude", {{"Amplitude", huge}}},
    };
    // Each case is run in seven modes, 0 to 6, because the scrub and the grain modes take
    // different paths to the sample. The two mode cases then overwrite the mode set at the start.
    for (const cCase& c : cases)
        for (float mode : {0.0f, 1.0f, 2.0f, 3.0f, 4.0f, 5.0f, 6.0f})
        {
            cGranularBench bench(44100.0f, {{"PlayMode", mode}, {"PlayPos", 0.5f}, {"PlayRate", 0.3f}});
            bench.publish(std::vector<float>(1000, 1.0f));
            // One batch with ordinary values first, so the odd ones reach a sampler that already
            // holds a sample and is playing it.
            bench.run();
            for (const auto& [name, value] : c.values)
                bench.set(name.c_str(), value);
            for (int b = 0; b < 12; ++b)
            {
                const Block::cAudioBatchBuffer& out = bench.run();
                for (float sample : out.channel(0))
                {
                    // A NaN or infinity in a position, rate or level would carry through the
                    // arithmetic into the output and show up here.
                    ASSERT_TRUE(std::isfinite(sample)) << c.what << " mode " << mode;
                }
            }
        }
}

TEST(GranularSamplerBlockTest, RenderingAllocatesNothing)
{
    cGranularBench bench(44100.0f, {{"PlayMode", 3.0f}, {"PlayPos", 0.1f}, {"PlayRate", 0.1f}});
    bench.publish(std::vector<float>(44100, 1.0f), 1);
    // The sample is taken up in this batch, outside the counted region; what follows measures
    // steady rendering.
    bench.run();
    long allocations = 0;
    // Repeats the steps of run() by hand, so that the counting scope encloses the pull alone and
    // leaves out store delivery and event scheduling.
    for (int b = 0; b < 60; ++b)
    {
        bench.store->deliverQueued(bench.paramHandle);
        // Halfway through, a note-on and a controller arrive, so the MIDI path and its writes to
        // the store are counted too.
        if (b == 30)
            bench.source->at(bench.stamp, {midi(0, 0x90, 60, 100), midi(0, 0xB0, 1, 30)});
        bench.source->announce(bench.stamp);
        cAllocationCountScope scope;
        bench.pull(bench.out, bench.stamp);
        // Read while the scope is still open, and added up over all 60 batches.
        allocations += scope.count();
        bench.stamp = Block::nextTimeStamp(bench.stamp);
    }
    // Without a working counter the total says nothing, so the check is left out there.
    if (cAllocationCountScope::available())
    {
        EXPECT_EQ(allocations, 0);
    }
}

// A sample handed over while the sampler plays: what runs on the old sample fades out, the new one is heard
// after, and nothing steps, in the scrub and in the grain modes, also when a third sample follows in the very
// next batch. Each sample holds one value, so the steady output is flat and any step is the swap's.
TEST(GranularSamplerBlockTest, ASampleHandedOverWhilePlayingTakesOverWithoutAStep)
{
    // The values go from 0.25 to -0.5, and with `twice` on to 1.0 one batch later, while the first
    // change may still be fading.
    struct Case
    {
        float playMode;
        bool twice;
    } cases[] = {{0.0f, false}, {2.0f, false}, {4.0f, false}, {0.0f, true}, {2.0f, true}};
    constexpr int kSwapBatch = 100;
    constexpr int kBatches = 200;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::Message() << "PlayMode " << c.playMode << (c.twice ? ", two swaps" : ""));
        cGranularBench bench(44100.0f, {{"PlayMode", c.playMode}, {"PlayPos", 0.5f}, {"PlayPosFiltered", 0.5f}});
        bench.publish(std::vector<float>(44100, 0.25f));
        const float last = c.twice ? 1.0f : -0.5f;
        std::vector<float> heard;
        for (int b = 0; b < kBatches; ++b)
        {
            if (b == kSwapBatch)
                bench.publish(std::vector<float>(44100, -0.5f));
            if (c.twice && b == kSwapBatch + 1)
                bench.publish(std::vector<float>(44100, last));
            const Block::cAudioBatchBuffer& out = bench.run();
            // The gain is part of what is heard, and a batch with gain 0 counts as silence
            // whatever its frames hold.
            for (float v : out.channel(0))
                heard.push_back(out.fGain == 0.0f ? 0.0f : v * out.fGain);
        }
        // Averaging a batch evens out the ripple of overlapping grains, which a single frame would
        // pick up.
        const auto mean = [&](int batch) {
            double sum = 0.0;
            for (int i = 0; i < 64; ++i)
                sum += heard[static_cast<size_t>(batch * 64 + i)];
            return sum / 64.0;
        };
        const double before = mean(kSwapBatch - 1);
        const double after = mean(kBatches - 1);
        ASSERT_GT(before, 0.0);
        // The ratio cancels the level and the mode's own scaling: -0.5 / 0.25 gives -2 for one
        // swap, and 1.0 / 0.25 gives 4 for two.
        EXPECT_NEAR(after / before, last / 0.25f, 0.05 * std::fabs(last / 0.25f)) << "the new sample is heard";
        // Starts ten batches before the swap, which keeps the fade-in of the first sample out of
        // the search.
        const std::vector<float> around(heard.begin() + (kSwapBatch - 10) * 64, heard.end());
        const cLargestStep step = largestStepIn(around);
        // In the scrub at unity level a hard swap from 0.25 to -0.5 would jump by 0.75 in one
        // frame, while the limit is 0.75 / 16, about 0.047. The offset turns the index back into
        // one counted from the first batch.
        EXPECT_LT(step.size, std::fabs(after - before) / 16.0) << "at " << (kSwapBatch - 10) * 64 + step.at;
    }
}

// A sample handed over while none is held fades in from the silence before it, wherever the head stands (the
// scrub reads mid-sample at once), also a second sample after the first was withdrawn. Each sample holds one
// value, so the steady output is flat and any step is the arrival's.
TEST(GranularSamplerBlockTest, ASampleArrivingAfterSilenceFadesIn)
{
    for (const float playMode : {0.0f, 1.0f, 2.0f})
    {
        SCOPED_TRACE(testing::Message() << "PlayMode " << playMode);
        cGranularBench bench(44100.0f, {{"PlayMode", playMode}, {"PlayPos", 0.5f}, {"PlayPosFiltered", 0.5f}});
        std::vector<float> heard;
        for (int b = 0; b < 150; ++b)
        {
            // Three empty batches first, so the sample arrives after real silence and not at the
            // very start.
            if (b == 3)
                bench.publish(std::vector<float>(44100, 0.25f));
            // Handing over no sample withdraws the current one. The thirty batches that follow
            // leave time for its fade-out to end.
            if (b == 60)
                bench.publisher->swap(nullptr, "G_SampleSourcePtr");
            if (b == 90)
                bench.publish(std::vector<float>(44100, -0.5f));
            const Block::cAudioBatchBuffer& out = bench.run();
            for (float v : out.channel(0))
                heard.push_back(out.fGain == 0.0f ? 0.0f : v * out.fGain);
        }
        // Means over the twenty batches up to last (grains come in a pattern of their own).
        const auto mean = [&](int last) {
            double sum = 0.0;
            for (size_t i = static_cast<size_t>(last - 19) * 64; i < static_cast<size_t>(last + 1) * 64; ++i)
                sum += heard[i];
            return sum / (20.0 * 64.0);
        };
        const double first = mean(59);
        ASSERT_GT(first, 0.0) << "the first sample is heard";
        EXPECT_EQ(mean(89), 0.0) << "silent once it is withdrawn";
        EXPECT_NEAR(mean(149) / first, -2.0, 0.1) << "the second sample is heard";
        const cLargestStep step = largestStepIn(heard);
        // The whole run is searched, so both arrivals and the withdrawal must stay below an eighth
        // of the steady level. An unfaded arrival in the scrub would step by the full level.
        EXPECT_LT(step.size, first / 8.0) << "at batch " << step.at / 64 << ", frame " << step.at % 64;
    }
}

} // namespace
