// The basic sampler and the looper in an engine graph: a boot script makes
// them by type name, a test note source (a driven block registered with the
// engine's factory for the test) feeds their MIDI inputs, and the test
// publisher hands them samples through the store.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#include "../engine/TamberAudioEngineTestSupport.h"
#include "SampleSourceTestPublisher.h"
#include "platform/blocks/BlockSystemFactory.h"
#include "tamber/sampler/GranularSamplerBlock.h"

using namespace EngineTest;

namespace
{

// Sends one note-on (note 60, velocity 127, offset 10) in its third driven batch, announced as a driven source does.
class cTestNoteSource final : public Block::abcMidiFilter
{
public:
    // The block produces its note without input and relies on being driven: the registration made
    // here is what gets drive() called, and the destructor undoes it.
    explicit cTestNoteSource(const Block::cCreateArguments& args) : abcMidiFilter(args)
    {
        fNoInput = true;
        registerDrive(70001, true);
    }
    ~cTestNoteSource() override { unregisterDrive(); }

    // Counts batches and acts on the third alone; the equality test makes earlier and later calls
    // do nothing. No event is written here: the flag is set, then wake() asks for processing, and
    // processMidiEvents() turns the flag into the note.
    void drive(int32_t timeStamp) noexcept override
    {
        if (++fBatches == 3)
        {
            fPending = true;
            wake(0, timeStamp);
        }
    }

protected:
    void processMidiEvents(const Block::cMidiBatch&) noexcept override
    {
        // Processing without a pending note must add nothing. Together with clearing the flag at
        // the end, this limits the source to one note however often it is processed.
        if (!fPending)
            return;
        PlugWrap::cMidiEvent event;
        // A non-zero offset lets the sampler test verify that the position inside the block
        // survives up to the audio output.
        event.fSampleOffset = 10;
        // 0x90 is the MIDI status of a note-on on the first channel.
        event.fStatus = 0x90;
        event.fData1 = 60;
        event.fData2 = 127;
        fEvents.push_back(event);
        fPending = false;
    }

private:
    int fBatches = 0;
    bool fPending = false;
};

// Sends a C major chord (notes 60, 64, 67) in its third driven batch.
class cTestChordSource final : public Block::abcMidiFilter
{
public:
    explicit cTestChordSource(const Block::cCreateArguments& args) : abcMidiFilter(args)
    {
        fNoInput = true;
        registerDrive(70101, true);
    }
    ~cTestChordSource() override { unregisterDrive(); }

    void drive(int32_t timeStamp) noexcept override
    {
        // Same one-shot scheme as the single-note source: the first two batches stay silent, so
        // tests can check that nothing sounds before the chord.
        if (++fBatches == 3)
        {
            fPending = true;
            wake(0, timeStamp);
        }
    }

protected:
    void processMidiEvents(const Block::cMidiBatch&) noexcept override
    {
        if (!fPending)
            return;
        // The three events share offset 0, so the chord's notes start on the same frame and a
        // polyphonic block has to hold three voices at once.
        for (const uint8_t note : {60, 64, 67})
        {
            PlugWrap::cMidiEvent event;
            event.fSampleOffset = 0;
            event.fStatus = 0x90;
            event.fData1 = note;
            event.fData2 = 100;
            fEvents.push_back(event);
        }
        fPending = false;
    }

private:
    int fBatches = 0;
    bool fPending = false;
};

// Passed to boot() as a callback. The names registered here must match the type argument of
// createBlock in the scripts below, as the scripts refer to these blocks by name only.
void registerTestNotes(Block::cBlockFactory& factory)
{
    factory.registerType("cTestNotes",
                         [](const Block::cCreateArguments& args) -> Block::pBlock {
                             return std::make_shared<cTestNoteSource>(args);
                         });
    factory.registerType("cTestChord",
                         [](const Block::cCreateArguments& args) -> Block::pBlock {
                             return std::make_shared<cTestChordSource>(args);
                         });
}

// The last createBlock argument is the prefix of the block's store objects: 'Syn_' yields the
// Syn_NumVoices that the test reads.
constexpr const char* kSynthBoot = "cpp:proc('createBlock', 'Chord', 'cTestChord', '', 'Chord_')\n"
                                   "cpp:proc('createBlock', 'Syn', 'cSimpleSynth', '', 'Syn_')\n"
                                   "cpp:proc('connect', 'Chord.outMidi', 'Syn.inMidi')\n"
                                   "cpp:proc('connect', 'Syn.out', 'outAudio')\n";

constexpr const char* kGranularBoot = "cpp:proc('createBlock', 'Chord', 'cTestChord', '', 'Chord_')\n"
                                      "cpp:proc('createBlock', 'Gran', 'cGranularSampler', '', 'Gran_')\n"
                                      "cpp:proc('connect', 'Chord.outMidi', 'Gran.inMidi')\n"
                                      "cpp:proc('connect', 'Gran.out', 'outAudio')\n";

// One note source feeds both players and both are connected to outAudio, so their sounds share one
// output. The test therefore keeps them on separate channels to tell them apart.
constexpr const char* kSamplerBoot = "cpp:proc('createBlock', 'Notes', 'cTestNotes', '', 'Notes_')\n"
                                     "cpp:proc('createBlock', 'Smp', 'cBasicSampler', '', 'Smp_')\n"
                                     "cpp:proc('createBlock', 'Loop', 'cLooper', '', 'Loop_')\n"
                                     "cpp:proc('connect', 'Notes.outMidi', 'Smp.inMidi')\n"
                                     "cpp:proc('connect', 'Notes.outMidi', 'Loop.inMidi')\n"
                                     "cpp:proc('connect', 'Smp.out', 'outAudio')\n"
                                     "cpp:proc('connect', 'Loop.out', 'outAudio')\n";

class SamplerBlocksEngineTest : public EngineFixture
{
protected:
    void SetUp() override
    {
        EngineFixture::SetUp();
        store = Model::createStore(4000);
        observerHandle = store->createObserverHandle(nullptr, false, -1);
        paramObserverHandle = store->createObserverHandle(nullptr, false, 20000);
    }
    void TearDown() override
    {
        // The publisher's destructor removes its listeners from the store and releases its samples
        // in the registry, so it has to run before the base fixture tears down.
        publisher.reset();
        EngineFixture::TearDown();
    }
    std::unique_ptr<BlockTest::cSampleSourceTestPublisher> publisher;
};

TEST_F(SamplerBlocksEngineTest, BootScriptBuildsBothAndTheyPlayPublishedSamples)
{
    boot(kSamplerBoot, registerTestNotes);
    publisher = std::make_unique<BlockTest::cSampleSourceTestPublisher>(store, Block::cSampleSourceHandOver::instance());
    // swap() returns silently when a list object is not in the store, so a missing one is made to
    // fail here instead of showing up later as silence.
    ASSERT_GE(store->find("Smp_Slot1_SampleSourcePtr"), 0);
    ASSERT_GE(store->find("Loop_SampleSourcePtr"), 0);
    // The sampler plays on the right only, the looper on the left only.
    set("Smp_Slot1_NoteNumber", 60.0f);
    set("Smp_Slot1_LevelLL", 0.0f);
    set("Smp_Slot1_SampleFadeOut", 0.0f);
    // Planar layout: the first 50 values are the left channel, the other 50 the right one, which
    // stays zero. The left runs from 0.01 to 0.50 and has no zero frame, so the first non-zero
    // output sample is frame 0 of the loop.
    std::vector<float> loop(2 * 50, 0.0f);
    for (int i = 0; i < 50; ++i)
        loop[static_cast<size_t>(i)] = 0.01f * static_cast<float>(i + 1);
    // Nothing is outstanding for either list object yet, so each swap writes its list to the store
    // at once instead of leaving it pending.
    publisher->swap(BlockTest::makeSample(loop, 2), "Loop_SampleSourcePtr");
    publisher->swap(BlockTest::makeSample(std::vector<float>(300, 0.25f), 1), "Smp_Slot1_SampleSourcePtr");
    engine->prepare(2, 2, 44100.0f, 64, false);

    std::vector<float> left;
    std::vector<float> right;
    for (int b = 0; b < 12; ++b)
    {
        const auto out = run({std::vector<float>(64, 0.0f), std::vector<float>(64, 0.0f)}, 2, 64);
        left.insert(left.end(), out[0].begin(), out[0].end());
        right.insert(right.end(), out[1].begin(), out[1].end());
        // Acknowledgements are counted only when the queued change of the count object is
        // delivered, which happens here on the test's thread. Without the flush the publisher
        // would still report 0 at the end.
        publisher->flush();
    }
    EXPECT_EQ(value("Loop_SampleSourcePtrCount"), 1.0f);
    EXPECT_EQ(value("Smp_Slot1_SampleSourcePtrCount"), 1.0f);
    EXPECT_EQ(publisher->getAcknowledgements(), 2);

    // The loop runs gapless from its first frame.
    size_t first = 0;
    while (first < left.size() && left[first] == 0.0f)
        ++first;
    // The loop needs no note, so it has to be heard within the first two blocks of 64 frames.
    ASSERT_LT(first, 128u);
    for (size_t i = first; i < left.size(); ++i)
        ASSERT_FLOAT_EQ(left[i], 0.01f * static_cast<float>((i - first) % 50 + 1)) << i;

    // The note sounds 300 frames of 0.25 from its offset on, then nothing.
    size_t start = 0;
    while (start < right.size() && right[start] == 0.0f)
        ++start;
    // Guards the checks below against a right channel that stayed silent throughout.
    ASSERT_LT(start, right.size());
    // Which block the note lands in is left open; only its place within the block is fixed. A
    // start at 10, 74 or 138 would pass, as each leaves 10 when divided by 64.
    EXPECT_EQ(start % 64, 10u);
    // 0.25 has an exact float representation, so the comparison can be exact: each frame must come
    // through at unity gain, with no fade at either end.
    for (size_t i = start; i < start + 300; ++i)
        ASSERT_EQ(right[i], 0.25f) << i;
    for (size_t i = start + 300; i < right.size(); ++i)
        ASSERT_EQ(right[i], 0.0f) << i;
}

TEST_F(SamplerBlocksEngineTest, SimpleSynthPlaysAChordFromTheBootGraph)
{
    boot(kSynthBoot, registerTestNotes);
    ASSERT_GE(store->find("Syn_NumVoices"), 0);
    engine->prepare(2, 2, 44100.0f, 64, false);
    std::vector<float> left;
    std::vector<float> right;
    for (int b = 0; b < 12; ++b)
    {
        const auto out = run({std::vector<float>(64, 0.0f), std::vector<float>(64, 0.0f)}, 2, 64);
        left.insert(left.end(), out[0].begin(), out[0].end());
        right.insert(right.end(), out[1].begin(), out[1].end());
    }
    // One voice for each note of the chord; the source sends no note-offs.
    EXPECT_EQ(value("Syn_NumVoices"), 3.0f);
    // Silent until the chord's batch, then sounding on both channels (the synth is pulled, never driven).
    size_t first = 0;
    while (first < left.size() && left[first] == 0.0f)
        ++first;
    ASSERT_LT(first, left.size());
    // The first sound may fall anywhere from the second block to the start of the fifth, frames 64
    // to 256, which leaves room for the engine's delay without tying the test to it.
    EXPECT_GE(first, 64u);
    EXPECT_LE(first, 4u * 64u);
    float peak = 0.0f;
    for (size_t i = first; i < left.size(); ++i)
    {
        ASSERT_EQ(left[i], right[i]) << i;
        peak = std::max(peak, std::fabs(left[i]));
    }
    EXPECT_GT(peak, 0.05f);
    // The product is about 0.4995, an upper limit for the whole chord, while the lower limit above
    // rules out a barely audible output.
    EXPECT_LT(peak, 3 * 2.5f * 0.333f * 0.2f);
}

TEST_F(SamplerBlocksEngineTest, GranularSamplerPlaysAPublishedSampleFromTheBootGraph)
{
    boot(kGranularBoot, registerTestNotes);
    publisher = std::make_unique<BlockTest::cSampleSourceTestPublisher>(store, Block::cSampleSourceHandOver::instance());
    ASSERT_GE(store->find("Gran_SampleSourcePtr"), 0);
    set("Gran_PlayMode", 1.0f); // scrub, playing through at the data's own speed
    set("Gran_PlayRate", 0.0f);
    set("Gran_PlayPos", 1.0f); // parked at the end: silent until a note restarts it
    // The ramp climbs by 1/4410 per frame, so the slope of the output reveals the playback speed
    // directly.
    std::vector<float> ramp(4410);
    for (size_t i = 0; i < ramp.size(); ++i)
        ramp[i] = static_cast<float>(i) / 4410.0f;
    publisher->swap(BlockTest::makeSample(ramp, 1), "Gran_SampleSourcePtr");
    engine->prepare(2, 2, 44100.0f, 64, false);
    std::vector<float> left;
    // 40 blocks give 2560 frames, fewer than the ramp's 4410, so a head moving at normal speed
    // does not reach the end during the test.
    for (int b = 0; b < 40; ++b)
    {
        const auto out = run({std::vector<float>(64, 0.0f), std::vector<float>(64, 0.0f)}, 2, 64);
        left.insert(left.end(), out[0].begin(), out[0].end());
        publisher->flush();
    }
    EXPECT_EQ(value("Gran_SampleSourcePtrCount"), 1.0f);
    EXPECT_EQ(publisher->getAcknowledgements(), 1);
    EXPECT_EQ(value("Gran_SampleLength"), 4410.0f);
    // The note-on restarted the head: the output rises along the ramp, one frame per frame.
    size_t first = 0;
    while (first < left.size() && left[first] == 0.0f)
        ++first;
    // Keeps the indices of the slope check below inside the recorded output.
    ASSERT_LT(first + 640, left.size());
    EXPECT_GE(first, 64u) << "nothing before the chord's note-on";
    // Dividing by this level takes the gain out of the measured slope.
    const float level = Block::cGranularEngine::levelFor(0.758f);
    // Neighbouring samples are subtracted, so the head's exact start position does not matter. At
    // normal speed the difference is level / 4410, which scales to 1; double speed would give 2.
    // The first 64 frames are skipped to keep the onset out of the measurement.
    for (size_t i = first + 64; i < first + 640; ++i)
        ASSERT_NEAR((left[i] - left[i - 1]) / level * 4410.0f, 1.0f, 0.05f) << i;
}

} // namespace
