// The simple synth: note handling into its packed voice table, the
// three-partial tone against a reference in double precision, the one-pole
// attack and release, voice removal, and the rendering contract of a block
// that is pulled, never driven.

#include "tamber/sampler/SimpleSynthBlock.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <numbers>
#include <utility>
#include <vector>

#include "../../platform/midi/MidiTestSupport.h"
#include "../../utilities/AllocationCounter.h"

namespace
{

using BlockTest::midi;
using Block::cSimpleSynthBlock;

using std::numbers::pi;

// Feeds the synth from a scheduled MIDI source and pulls its output directly. Only run announces
// the stamp to the source, moves it on and records the left channel; a test that calls pull itself
// has to do whatever it needs of that on its own.
class cSynthBench
{
public:
    explicit cSynthBench(float rate = 44100.0f) : store(MidiTest::makeHostStore(200))
    {
        Block::cCreateArguments args = MidiTest::makeArgs(store, "Syn");
        args.fTypeName = "cSimpleSynth";
        block = std::make_shared<cSimpleSynthBlock>(args);
        source = std::make_shared<BlockTest::cMidiScheduleSource>(MidiTest::makeArgs(store, "Src"));
        BlockTest::prepareWithPorts(block, rate);
        BlockTest::prepareWithPorts(source, rate);
        BlockTest::connect(source, "outMidi", block, "inMidi");
    }

    /** Calls the block's process directly: the port's own sleep and per-stamp cache are the graph's business. */
    void pull(Block::cAudioBatchBuffer& batch, int32_t timeStamp)
    {
        batch.fTimeStamp = timeStamp;
        block->process(Block::kFirstOutputPort, batch);
    }

    /** One pull of "out" with the MIDI of this stamp; appends the left channel to `left` when sounding. */
    Block::cAudioBatchBuffer& run(const std::vector<PlugWrap::cMidiEvent>& events = {})
    {
        // Events are put on the schedule before the stamp is announced. The announcement is made
        // for batches without events too.
        if (!events.empty())
            source->at(stamp, events);
        source->announce(stamp);
        pull(out, stamp);
        stamp = Block::nextTimeStamp(stamp);
        // At gain 0 the block leaves the samples of the previous batch in the buffer, so they are
        // recorded as silence instead of being taken at face value.
        for (float sample : out.channel(0))
            left.push_back(out.fGain != 0.0f ? sample : 0.0f);
        return out;
    }
    // Reads the count the block publishes in the store, which the tests compare with the block's
    // own getVoiceCount.
    float numVoices() const { return MidiTest::get(store, "Syn_NumVoices"); }

    // Declared first and therefore destroyed last, after the block and the source that were
    // created with it.
    Model::pStore store;
    std::shared_ptr<cSimpleSynthBlock> block;
    std::shared_ptr<BlockTest::cMidiScheduleSource> source;
    Block::cAudioBatchBuffer out{2};
    std::vector<float> left;
    int32_t stamp = 0;
};

// The tone of one voice in double precision: true sines, the glide as a closed form.
double referenceSample(double increment, int64_t n, double attackFrom, double target)
{
    // Closed form of the per-sample step a += (target - a) * 0.007: the distance to the target
    // shrinks by 0.993 each time. From 0 towards 0.2 the first sample is at 0.0014.
    const double amplitude = target + (attackFrom - target) * std::pow(0.993, static_cast<double>(n));
    const double phase = std::fmod(increment * static_cast<double>(n), 1.0);
    // Partials at one, two and four times the frequency with weights 1, 1 and 0.5, scaled by
    // 0.333.
    return (std::sin(2 * pi * phase) + std::sin(4 * pi * phase) + 0.5 * std::sin(8 * pi * phase)) * 0.333 *
           amplitude;
}

TEST(SimpleSynthBlockTest, SineApproximationMatchesTheSineWithinItsError)
{
    // The approximation peaks about 0.0012 short of 1. These values pin that shape, and the 1.3e-3
    // allowed in the sweep below is just wide enough for it.
    EXPECT_FLOAT_EQ(cSimpleSynthBlock::sine(0.25f), 0.998806179f);
    EXPECT_FLOAT_EQ(cSimpleSynthBlock::sine(0.75f), -0.998806179f);
    EXPECT_NEAR(cSimpleSynthBlock::sine(0.0f), 0.0f, 2e-3f);
    EXPECT_FLOAT_EQ(cSimpleSynthBlock::sine(1.25f), 0.998806179f) << "one cycle per unit";
    // Negative phases wrap as well: -0.75 is the same point of the cycle as 0.25.
    EXPECT_FLOAT_EQ(cSimpleSynthBlock::sine(-0.75f), 0.998806179f);
    for (int i = 0; i <= 200; ++i)
    {
        const double x = i / 200.0;
        EXPECT_NEAR(cSimpleSynthBlock::sine(static_cast<float>(x)), std::sin(2 * pi * x), 1.3e-3) << x;
    }
}

TEST(SimpleSynthBlockTest, PortsAndVoiceCountObject)
{
    cSynthBench bench;
    const Block::pPortManager ports = bench.block->getPortManager();
    EXPECT_EQ(ports->findPort("inMidi"), 0);
    EXPECT_EQ(ports->findPort("out"), Block::kFirstOutputPort);
    EXPECT_EQ(bench.numVoices(), 0.0f);
    // An existing value stays until the block writes its count.
    Model::pStore store = MidiTest::makeHostStore(50);
    // The count object exists before the block is created, so the constructor has to adopt it
    // without resetting its value.
    MidiTest::set(store, "S2_NumVoices", 9.0f);
    cSimpleSynthBlock other(MidiTest::makeArgs(store, "S2"));
    EXPECT_EQ(MidiTest::get(store, "S2_NumVoices"), 9.0f);
}

TEST(SimpleSynthBlockTest, PhaseIncrementFollowsTheNoteAndTheRate)
{
    cSynthBench bench;
    // Offset, channel and velocity differ between the two notes, yet only the key may decide the
    // increment: 69 is 440 Hz, and 81, an octave higher, is 880 Hz.
    bench.run({midi(17, 0x90, 69, 100), midi(0, 0x93, 81, 1)});
    ASSERT_EQ(bench.block->getVoiceCount(), 2);
    EXPECT_NEAR(bench.block->getVoice(0).fPhaseIncrement, 440.0 / 44100.0, 1e-8);
    EXPECT_NEAR(bench.block->getVoice(0).fPhaseIncrement, 0.0099773, 1e-7);
    EXPECT_NEAR(bench.block->getVoice(1).fPhaseIncrement, 880.0 / 44100.0, 1e-8);
    // A new rate applies to the held notes as to later ones.
    bench.block->prepare(48000.0f);
    // The two held voices keep their places in the table and the new note comes third; key 57 is
    // an octave below 440 Hz.
    bench.run({midi(0, 0x90, 57, 100)});
    EXPECT_NEAR(bench.block->getVoice(0).fPhaseIncrement, 440.0 / 48000.0, 1e-8);
    EXPECT_NEAR(bench.block->getVoice(1).fPhaseIncrement, 880.0 / 48000.0, 1e-8);
    EXPECT_NEAR(bench.block->getVoice(2).fPhaseIncrement, 220.0 / 48000.0, 1e-8);
}

// The frequency in [from, to] Hz (steps of 0.25 Hz) where x carries the most power, x sampled at rate.
double strongestFrequency(const std::vector<float>& x, double rate, double from, double to)
{
    // Correlates x with a cosine and a sine at every candidate; the sum of both squares does not
    // depend on the phase of the tone. Starting the best power at -1 lets the first candidate win
    // even on silence, and of equal candidates the lowest is kept.
    double best = from;
    double bestPower = -1.0;
    for (double f = from; f <= to; f += 0.25)
    {
        double re = 0.0;
        double im = 0.0;
        for (size_t n = 0; n < x.size(); ++n)
        {
            re += x[n] * std::cos(2 * pi * f * static_cast<double>(n) / rate);
            im += x[n] * std::sin(2 * pi * f * static_cast<double>(n) / rate);
        }
        if (re * re + im * im > bestPower)
        {
            bestPower = re * re + im * im;
            best = f;
        }
    }
    return best;
}

// A note held while the host prepares at another rate goes on at its own pitch (not the old rate's increment
// at the new rate: 479 Hz for an A at 440 Hz from 44.1 to 48 kHz), down and up.
TEST(SimpleSynthBlockTest, AHeldNoteKeepsItsPitchAcrossAPrepareAtAnotherRate)
{
    for (const auto& [first, second] : {std::pair{44100.0f, 48000.0f}, std::pair{96000.0f, 44100.0f}})
    {
        cSynthBench bench(first);
        bench.run({midi(0, 0x90, 69, 100)});
        // With the note-on batch these make 2624 samples, by which time the attack has settled and
        // the measured tone has a steady level.
        for (int b = 0; b < 40; ++b)
            bench.run();
        bench.block->prepare(second);
        // Drops what was rendered at the first rate, since the measurement assumes one rate for
        // the whole recording.
        bench.left.clear();
        for (int b = 0; b < 100; ++b)
            bench.run();
        // The range leaves out the partials at 880 and 1760 Hz, of which the lower is as strong as
        // the fundamental, but includes the 479 Hz a stale increment would give.
        EXPECT_NEAR(strongestFrequency(bench.left, second, 380.0, 560.0), 440.0, 0.5) << first << " to " << second;
    }
}

TEST(SimpleSynthBlockTest, ToneAndAttackFollowTheReferenceFromTheBatchStart)
{
    cSynthBench bench;
    // The offset is ignored: the note starts at sample 0 of its batch.
    bench.run({midi(40, 0x90, 69, 5)});
    for (int b = 1; b < 10; ++b)
        bench.run();
    ASSERT_EQ(bench.left.size(), 640u);
    // Sample n is compared with reference step n + 1, because phase and amplitude advance before a
    // sample is computed. The target is 0.2 although the velocity is only 5: velocity does not set
    // the loudness.
    for (size_t n = 0; n < bench.left.size(); ++n)
        ASSERT_NEAR(bench.left[n], referenceSample(440.0 / 44100.0, static_cast<int64_t>(n) + 1, 0.0, 0.2), 2e-4)
            << n;
    EXPECT_EQ(bench.out.channel(1)[5], bench.out.channel(0)[5]) << "both channels carry the same tone";

    // From silence the amplitude reaches 90 % of 0.2 after 328 samples.
    cSynthBench attack;
    attack.run({midi(0, 0x90, 60, 100)});
    for (int b = 1; b < 5; ++b)
        attack.run();
    // Five batches end at sample 320, short of the crossing and with the next batch ending past
    // it. The loop below therefore takes the block's amplitude and continues the same recurrence
    // by hand up to 0.18.
    const float after320 = attack.block->getVoice(0).fAmplitude;
    EXPECT_NEAR(after320, 0.2 * (1.0 - std::pow(0.993, 320)), 1e-6);
    int n = 320;
    double amplitude = after320;
    while (amplitude < 0.18)
    {
        amplitude += (0.2 - amplitude) * 0.007;
        ++n;
    }
    EXPECT_EQ(n, 328);
}

TEST(SimpleSynthBlockTest, ReleaseEndsTheVoiceBelowTheThresholdAfter1410Samples)
{
    cSynthBench bench;
    bench.run({midi(0, 0x90, 64, 100)});
    for (int b = 1; b < 150; ++b)
        bench.run();
    ASSERT_NEAR(bench.block->getVoice(0).fAmplitude, 0.2f, 2e-6f) << "settled (single precision stalls a little short)";
    const size_t offAt = bench.left.size();
    bench.run({midi(0, 0x80, 64, 0)});
    // With the note-off batch this makes 21 batches or 1344 samples, 66 short of the end, so the
    // voice must still be counted.
    for (int b = 1; b < 21; ++b)
        bench.run();
    EXPECT_EQ(bench.block->getVoiceCount(), 1);
    EXPECT_EQ(bench.numVoices(), 1.0f);
    // 0.2 * 0.993^k first falls below 0.00001 at k = 1410: that sample is no longer rendered.
    EXPECT_GE(0.2 * std::pow(0.993, 1409), 0.00001);
    EXPECT_LT(0.2 * std::pow(0.993, 1410), 0.00001);
    // After the first of these two runs 1408 samples have passed; the 1410th falls in the second,
    // which is where the voice is removed.
    bench.run();
    bench.run();
    EXPECT_EQ(bench.block->getVoiceCount(), 0);
    EXPECT_EQ(bench.numVoices(), 0.0f);
    EXPECT_EQ(bench.out.fGain, 1.0f) << "the batch in which the voice ended still reports signal";
    size_t last = 0;
    for (size_t i = offAt; i < bench.left.size(); ++i)
        if (bench.left[i] != 0.0f)
            last = i;
    EXPECT_EQ(last - offAt, 1408u) << "samples 1 … 1409 after the note-off sound, the 1410th ends the voice";
    // A leftover value that is not 0 shows that the silent pull really writes the gain.
    bench.out.fGain = 0.5f;
    bench.run();
    EXPECT_EQ(bench.out.fGain, 0.0f);
}

TEST(SimpleSynthBlockTest, NoteOnAndOffInOneBatchMakeNoSound)
{
    // Records the count at every notification. The final 0 alone could not tell a voice that came
    // and went from a note that was ignored.
    struct cCounts : Model::iObserver
    {
        Model::pStore store;
        std::vector<float> seen;
        void objectChanged(int id, int) override { seen.push_back(store->getFloat(id)); }
    } counts;
    cSynthBench bench;
    counts.store = bench.store;
    Model::ObserverHandle handle = bench.store->createObserverHandle(&counts, true, -1);
    bench.store->addListener(handle, bench.store->find("Syn_NumVoices"), 0, &counts, true);
    // Both events take effect before the batch is rendered, whatever their offsets: the voice is
    // released while its amplitude is still 0, so not one sample sounds.
    bench.run({midi(0, 0x90, 60, 100), midi(30, 0x80, 60, 0)});
    for (float sample : bench.out.channel(0))
        ASSERT_EQ(sample, 0.0f);
    EXPECT_EQ(bench.block->getVoiceCount(), 0);
    // The count must be seen as 1 first and as 0 last.
    ASSERT_GE(counts.seen.size(), 2u);
    EXPECT_EQ(counts.seen.front(), 1.0f);
    EXPECT_EQ(counts.seen.back(), 0.0f);
    // Removed while the observer, the handle and the store all still exist.
    bench.store->removeListener(handle, bench.store->find("Syn_NumVoices"), 0, &counts);
}

TEST(SimpleSynthBlockTest, NoteOffReleasesEveryVoiceOfItsNoteAndVelocityZeroIsANoteOff)
{
    cSynthBench bench;
    bench.run({midi(0, 0x90, 60, 100), midi(0, 0x90, 60, 90), midi(0, 0x90, 62, 90), midi(0, 0x91, 64, 90)});
    ASSERT_EQ(bench.block->getVoiceCount(), 4);
    EXPECT_EQ(bench.numVoices(), 4.0f);
    // Three cases in one batch. The note-off on channel 15 releases both voices of key 60, which
    // were played on channel 0; velocity 0 on channel 0 releases key 64 from channel 1; the
    // controller carries 62 as its number and must not touch the voice of that key.
    bench.run({midi(0, 0x8F, 60, 64), midi(0, 0x90, 64, 0), midi(0, 0xB0, 62, 0)});
    // The voices can still be looked up by index after their release, because they fade from the
    // level they reached in one batch and stay in the table meanwhile.
    EXPECT_EQ(bench.block->getVoice(0).fTarget, 0.0f);
    EXPECT_EQ(bench.block->getVoice(1).fTarget, 0.0f);
    EXPECT_EQ(bench.block->getVoice(2).fTarget, 0.2f) << "a controller is not a note-off";
    EXPECT_EQ(bench.block->getVoice(3).fTarget, 0.0f) << "velocity 0 releases";
}

TEST(SimpleSynthBlockTest, AllNotesOffAndAllSoundOffReleaseEveryVoiceAsItsNoteOffWould)
{
    // A host's stop or panic sends the controllers, not the note-offs of the notes it held: every voice (any key,
    // any channel) then releases exactly as its note-off would have released it, and the synth falls silent.
    for (const uint8_t controller : {uint8_t{123}, uint8_t{120}})
    {
        SCOPED_TRACE(static_cast<int>(controller));
        const std::vector<PlugWrap::cMidiEvent> notes{midi(0, 0x90, 60, 100), midi(0, 0x90, 60, 90),
                                                      midi(0, 0x93, 67, 90)};
        cSynthBench byController;
        cSynthBench byNoteOffs;
        byController.run(notes);
        byNoteOffs.run(notes);
        for (int b = 1; b < 40; ++b)
        {
            byController.run();
            byNoteOffs.run();
        }
        const size_t stopAt = byController.left.size();
        // Sent on channel 5, where no note was played, so the message has to work across channels.
        byController.run({midi(10, 0xB5, controller, 0)});
        // Two note-offs are enough for three voices, as the one for key 60 releases both of its
        // voices.
        byNoteOffs.run({midi(10, 0x80, 60, 0), midi(10, 0x83, 67, 0)});
        // Thirty batches are 1920 samples, more than the 1410 a release from full level takes.
        for (int b = 1; b < 30; ++b)
        {
            byController.run();
            byNoteOffs.run();
        }
        EXPECT_EQ(byController.block->getVoiceCount(), 0);
        EXPECT_EQ(byController.numVoices(), 0.0f);
        ASSERT_EQ(byController.left.size(), byNoteOffs.left.size());
        // Compared without tolerance: both benches must go through the very same arithmetic, not
        // merely sound alike.
        for (size_t i = 0; i < byController.left.size(); ++i)
            ASSERT_EQ(byController.left[i], byNoteOffs.left[i]) << i;
        size_t last = 0;
        for (size_t i = stopAt; i < byController.left.size(); ++i)
            if (byController.left[i] != 0.0f)
                last = i;
        EXPECT_EQ(last - stopAt, 1408u) << "the release of a note-off, from the batch start";
        byController.run();
        EXPECT_EQ(byController.out.fGain, 0.0f);
    }
}

TEST(SimpleSynthBlockTest, The127thNoteIsAcceptedAndThe128thDropped)
{
    cSynthBench bench;
    std::vector<PlugWrap::cMidiEvent> notes;
    for (int note = 0; note < 128; ++note)
        notes.push_back(midi(0, 0x90, static_cast<uint8_t>(note), 100));
    bench.run(notes);
    ASSERT_EQ(bench.block->getVoiceCount(), 127);
    EXPECT_EQ(bench.numVoices(), 127.0f);
    // Notes take places in the order they arrive, so the last place holds note 126 and note 127 is
    // the one left out.
    EXPECT_EQ(bench.block->getVoice(126).fNote, 126);
    bench.run({midi(0, 0x80, 127, 0)});
    // If the extra note had taken over a voice, its note-off would have set one of these targets
    // to 0.
    for (int32_t i = 0; i < 127; ++i)
        ASSERT_EQ(bench.block->getVoice(i).fTarget, 0.2f) << "the dropped note has no voice to release";
}

TEST(SimpleSynthBlockTest, EndedFirstVoiceIsReplacedByTheLastWhichRendersTheWholeBatch)
{
    cSynthBench bench;
    // Keys 60, 64 and 67 lie 9, 5 and 2 semitones below key 69 at 440 Hz.
    const double inc60 = 440.0 * std::pow(2.0, -9.0 / 12.0) / 44100.0;
    const double inc64 = 440.0 * std::pow(2.0, -5.0 / 12.0) / 44100.0;
    const double inc67 = 440.0 * std::pow(2.0, -2.0 / 12.0) / 44100.0;
    bench.run({midi(0, 0x90, 60, 100)});
    bench.run({midi(0, 0x80, 60, 0)}); // the first voice never got far: it ends within a few batches
    bench.left.clear();
    int batches = 0;
    bench.run({midi(0, 0x90, 64, 100), midi(0, 0x90, 67, 100)});
    ++batches;
    // Stops right after the batch in which the first voice ended, so that batch is the last one
    // recorded and the moved voice can be checked in it.
    while (bench.block->getVoiceCount() == 3)
    {
        bench.run();
        ++batches;
    }
    ASSERT_EQ(bench.block->getVoiceCount(), 2);
    // The last voice, key 67, has moved into the freed first place, while key 64 stays where it
    // was.
    EXPECT_EQ(bench.block->getVoice(0).fNote, 67);
    EXPECT_EQ(bench.block->getVoice(1).fNote, 64);
    const int64_t rendered = static_cast<int64_t>(batches) * 64;
    const auto phaseOf = [](double increment, int64_t samples) {
        return std::fmod(increment * static_cast<double>(samples), 1.0);
    };
    // Had the moved voice been skipped in the batch of the move, its phase would be 64 samples
    // behind; had it been rendered twice, 64 ahead.
    EXPECT_NEAR(bench.block->getVoice(0).fPhase, phaseOf(inc67, rendered), 1e-4) << "rendered for the whole batch";
    EXPECT_NEAR(bench.block->getVoice(1).fPhase, phaseOf(inc64, rendered), 1e-4) << "rendered once";
    EXPECT_NEAR(bench.block->getVoice(1).fAmplitude, 0.2 * (1.0 - std::pow(0.993, rendered)), 1e-6);

    // The last batch is the tail of the first voice plus both held voices, sample by sample. The first voice
    // rose for one batch, then fell from the start of the next.
    const double raised = 0.2 * (1.0 - std::pow(0.993, 64));
    // One batch of attack raises the first voice to about 0.0724, from where it takes 1266 steps
    // to fall below the threshold, fewer than the 1410 from full level.
    int64_t firstEnd = 1;
    while (raised * std::pow(0.993, static_cast<double>(firstEnd)) >= 0.00001)
        ++firstEnd;
    const size_t base = bench.left.size() - 64;
    for (int n = 0; n < 64; ++n)
    {
        const int64_t k = rendered - 64 + n + 1; // samples of the held voices
        double expected = referenceSample(inc64, k, 0.0, 0.2) + referenceSample(inc67, k, 0.0, 0.2);
        // The release began one batch before the two held notes: at their sample k = 1153 the
        // first voice is at step 1217.
        const int64_t m = 64 + k; // samples since the first voice's release began
        if (m < firstEnd)
        {
            // The phase counts from the note-on, which came another 64 samples before the release.
            const double phase = std::fmod(inc60 * static_cast<double>(64 + m), 1.0);
            expected += (std::sin(2 * pi * phase) + std::sin(4 * pi * phase) + 0.5 * std::sin(8 * pi * phase)) *
                        0.333 * raised * std::pow(0.993, static_cast<double>(m));
        }
        // Up to three voices add their errors here, hence a wider tolerance than for the single
        // tone.
        ASSERT_NEAR(bench.left[base + static_cast<size_t>(n)], expected, 4e-4) << n;
    }
}

TEST(SimpleSynthBlockTest, SilentPullLeavesTheSamplesAndEveryPullRendersANewBatch)
{
    cSynthBench bench;
    // Marks the buffer with a value the synth would not produce and with a gain of 1: a silent
    // pull must set only the gain to 0 and leave the samples as they are.
    BlockTest::fill(bench.out, 7.0f);
    bench.out.fGain = 1.0f;
    bench.pull(bench.out, bench.stamp);
    bench.stamp = Block::nextTimeStamp(bench.stamp);
    EXPECT_EQ(bench.out.fGain, 0.0f);
    EXPECT_EQ(bench.out.channel(0)[0], 7.0f);
    EXPECT_EQ(bench.out.channel(1)[63], 7.0f);

    bench.run({midi(0, 0x90, 69, 100)});
    const float afterOne = bench.block->getVoice(0).fPhase;
    // The block itself keeps no batch per stamp, so both pulls advance the voice: 64 + 2 * 64 =
    // 192 samples of phase.
    bench.pull(bench.out, 0);
    bench.pull(bench.out, 0);
    EXPECT_NEAR(afterOne, std::fmod(64 * 440.0 / 44100.0, 1.0), 1e-5);
    EXPECT_NEAR(bench.block->getVoice(0).fPhase, std::fmod(192 * 440.0 / 44100.0, 1.0), 1e-5)
        << "three pulls of one time stamp are three batches";
}

TEST(SimpleSynthBlockTest, UnconnectedInputAndOutputAreHarmless)
{
    Model::pStore store = MidiTest::makeHostStore(50);
    auto block = std::make_shared<cSimpleSynthBlock>(MidiTest::makeArgs(store, "Lone"));
    BlockTest::prepareWithPorts(block, 44100.0f);
    Block::cAudioBatchBuffer out(2);
    BlockTest::pull(block, "out", out, 0);
    EXPECT_EQ(out.fGain, 0.0f);
    // Nothing is connected to the output here, and the call only has to return.
    block->wake(0, 0);
}

TEST(SimpleSynthBlockTest, RenderingAllocatesNothing)
{
    cSynthBench bench;
    std::vector<PlugWrap::cMidiEvent> chord;
    for (int note = 40; note < 56; ++note)
        chord.push_back(midi(0, 0x90, static_cast<uint8_t>(note), 100));
    bench.run(chord);
    bench.left.reserve(100000);
    long allocations = 0;
    for (int b = 0; b < 40; ++b)
    {
        // A note-off and a note-on halfway through bring MIDI handling and the start of a voice
        // into the measurement, not just steady rendering.
        if (b == 20)
            bench.source->at(bench.stamp, {midi(0, 0x80, 40, 0), midi(0, 0x90, 70, 100)});
        bench.source->announce(bench.stamp);
        // Opened only after the events were scheduled and announced, so what the test itself
        // allocates for them is not counted.
        cAllocationCountScope scope;
        bench.pull(bench.out, bench.stamp);
        allocations += scope.count();
        bench.stamp = Block::nextTimeStamp(bench.stamp);
    }
    // Where allocations cannot be counted the total means nothing, and the test passes without
    // this check.
    if (cAllocationCountScope::available())
    {
        EXPECT_EQ(allocations, 0);
    }
}

} // namespace
