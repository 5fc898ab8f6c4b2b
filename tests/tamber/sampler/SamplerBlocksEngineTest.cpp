// The basic sampler and the looper in an engine graph: a boot script makes
// them by type name, a test note source (a driven block registered with the
// engine's factory for the test) feeds their MIDI inputs, and the test
// publisher hands them samples through the store.

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "../engine/TamberAudioEngineTestSupport.h"
#include "SampleSourceTestPublisher.h"
#include "platform/blocks/BlockSystemFactory.h"

using namespace EngineTest;

namespace
{

// Sends one note-on (note 60, velocity 127, offset 10) in its third driven batch, announced as a driven source does.
class cTestNoteSource final : public Block::abcMidiFilter
{
public:
    explicit cTestNoteSource(const Block::cCreateArguments& args) : abcMidiFilter(args)
    {
        fNoInput = true;
        registerDrive(70001, true);
    }
    ~cTestNoteSource() override { unregisterDrive(); }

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
        if (!fPending)
            return;
        PlugWrap::cMidiEvent event;
        event.fSampleOffset = 10;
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

void registerTestNotes(Block::cBlockFactory& factory)
{
    factory.registerType("cTestNotes",
                         [](const Block::cCreateArguments& args) -> Block::pBlock {
                             return std::make_shared<cTestNoteSource>(args);
                         });
}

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
        publisher.reset();
        EngineFixture::TearDown();
    }
    std::unique_ptr<BlockTest::cSampleSourceTestPublisher> publisher;
};

TEST_F(SamplerBlocksEngineTest, BootScriptBuildsBothAndTheyPlayPublishedSamples)
{
    boot(kSamplerBoot, registerTestNotes);
    publisher = std::make_unique<BlockTest::cSampleSourceTestPublisher>(store, Block::cSampleSourceHandOver::instance());
    ASSERT_GE(store->find("Smp_Slot1_SampleSourcePtr"), 0);
    ASSERT_GE(store->find("Loop_SampleSourcePtr"), 0);
    // The sampler plays on the right only, the looper on the left only.
    set("Smp_Slot1_NoteNumber", 60.0f);
    set("Smp_Slot1_LevelLL", 0.0f);
    set("Smp_Slot1_SampleFadeOut", 0.0f);
    std::vector<float> loop(2 * 50, 0.0f);
    for (int i = 0; i < 50; ++i)
        loop[static_cast<size_t>(i)] = 0.01f * static_cast<float>(i + 1);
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
        publisher->flush();
    }
    EXPECT_EQ(value("Loop_SampleSourcePtrCount"), 1.0f);
    EXPECT_EQ(value("Smp_Slot1_SampleSourcePtrCount"), 1.0f);
    EXPECT_EQ(publisher->getAcknowledgements(), 2);

    // The loop runs gapless from its first frame.
    size_t first = 0;
    while (first < left.size() && left[first] == 0.0f)
        ++first;
    ASSERT_LT(first, 128u);
    for (size_t i = first; i < left.size(); ++i)
        ASSERT_FLOAT_EQ(left[i], 0.01f * static_cast<float>((i - first) % 50 + 1)) << i;

    // The note sounds 300 frames of 0.25 from its offset on, then nothing.
    size_t start = 0;
    while (start < right.size() && right[start] == 0.0f)
        ++start;
    ASSERT_LT(start, right.size());
    EXPECT_EQ(start % 64, 10u);
    for (size_t i = start; i < start + 300; ++i)
        ASSERT_EQ(right[i], 0.25f) << i;
    for (size_t i = start + 300; i < right.size(); ++i)
        ASSERT_EQ(right[i], 0.0f) << i;
}

} // namespace
