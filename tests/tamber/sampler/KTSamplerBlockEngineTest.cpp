// The drum sampler block in an engine graph: a boot script makes "cKTSampler"
// by type name with a one-port, one-slot configuration, a test note source
// feeds its "inMidi" and its port goes to the host output. The kit is a real
// sample-set folder scanned by the services: a sox-written WAV, or the same
// sound as an OBAC file streamed through the real loader.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../../utilities/AllocationCounter.h"
#include "../samples/AEStackTestHooks.h"
#include "../samples/OBACTestFiles.h"
#include "../samples/StackTestSupport.h"
#include "SamplerEngineFixture.h"
#include "platform/blocks/BlockSystemBlock.h"
#include "platform/blocks/BlockSystemFactory.h"
#include "tamber/samples/AEOBACSample.h"
#include "tamber/samples/AEStack.h"
#include "tamber/samples/AEStackScanner.h"

namespace
{

// Events the test hands to the note source for its next driven batch (audio thread reads them after the test
// wrote them, in the same thread).
std::vector<PlugWrap::cMidiEvent> gPendingNotes;

/** A driven MIDI source: in a batch after the test queued events, it wakes its consumer and sends them. */
class cDrumNoteSource final : public Block::abcMidiFilter
{
public:
    explicit cDrumNoteSource(const Block::cCreateArguments& args) : abcMidiFilter(args)
    {
        fNoInput = true;
        registerDrive(70001, true);
    }
    ~cDrumNoteSource() override { unregisterDrive(); }

    void drive(int32_t timeStamp) noexcept override
    {
        if (!gPendingNotes.empty())
        {
            fSend = true;
            wake(0, timeStamp);
        }
    }

protected:
    void processMidiEvents(const Block::cMidiBatch&) noexcept override
    {
        if (!fSend)
            return;
        fEvents.insert(fEvents.end(), gPendingNotes.begin(), gPendingNotes.end());
        gPendingNotes.clear();
        fSend = false;
    }

private:
    bool fSend = false;
};

void registerDrumNotes(Block::cBlockFactory& factory)
{
    factory.registerType("cTestDrumNotes", [](const Block::cCreateArguments& args) -> Block::pBlock {
        return std::make_shared<cDrumNoteSource>(args);
    });
}

// One port "Main" of L and R; the kick's mono mix on L, its close pair on L and R; note 36 plays its "hit".
const std::string kConfiguration = "OutPortName\nMain\t2\tL\tR\n---\n"
                                   "KPSlotName\tVoiceStealingGroup\tMonoMix\tMain_L\tMain_R\n"
                                   "Kick\tK\tL\tL\tR\n---\n"
                                   "Note\tSlot\tStroke\n36\tKick\thit\n";

/** The configuration as a Lua string literal's body. */
std::string luaEscaped(const std::string& text)
{
    std::string out;
    for (const char c : text)
        out += c == '\t' ? std::string("\\t") : c == '\n' ? std::string("\\n") : std::string(1, c);
    return out;
}

std::string bootScript()
{
    return "cpp:proc('createBlock', 'Notes', 'cTestDrumNotes', '', 'Notes_')\n"
           "cpp:proc('createBlock', 'DS', 'cKTSampler', '" +
           luaEscaped(kConfiguration) +
           "', 'DS_')\n"
           "cpp:proc('connect', 'Notes.outMidi', 'DS.inMidi')\n"
           "cpp:proc('connect', 'DS.Main', 'outAudio')\n";
}

const std::string kSampleName = StackTest::sampleName(123, "hit", "CL", 1, 1);

/** The WAV fixture's frames as sox reads them: 512 frames of a 1000 Hz sine at 0.5. */
std::vector<float> soxFrames()
{
    return WAVTest::soxFloats("pcm16-mono");
}

/** The same frames as a mono OBAC file (8-bit direct codec), quantised by the test writer. */
std::vector<uint8_t> obacOf(const std::vector<float>& frames)
{
    OBACTest::cFile file;
    file.version = 2;
    file.frameCount = static_cast<int32_t>(frames.size());
    OBACTest::cCluster cluster;
    cluster.midCodec = 3;
    cluster.peak = 0.5f;
    std::vector<float> padded(2048, 0.0f);
    std::copy(frames.begin(), frames.end(), padded.begin());
    for (int b = 0; b < 32; ++b)
    {
        const OBACTest::cChannelCodes codes = OBACTest::quantiseDirect(3, padded.data() + 64 * b);
        const std::vector<uint8_t> block = OBACTest::packBlock(3, codes, 0, {});
        cluster.bytes.insert(cluster.bytes.end(), block.begin(), block.end());
    }
    file.clusters = {cluster};
    return OBACTest::write(file);
}

class KTSamplerBlockEngineTest : public SamplerTest::SamplerEngineFixture
{
protected:
    void SetUp() override
    {
        SamplerEngineFixture::SetUp();
        resetStackAlertsForTesting();
        gPendingNotes.clear();
    }
    void TearDown() override
    {
        gPendingNotes.clear();
        resetStackAlertsForTesting();
        SamplerEngineFixture::TearDown();
    }

    /** Writes kit piece 123 with a one-layer "hit" stack whose close sample is the WAV, or the OBAC file. */
    void writeKit(bool obac)
    {
        StackTest::cSampleSetFolder folder;
        folder.kitPiece(123);
        if (obac)
        {
            const std::vector<uint8_t> bytes = obacOf(soxFrames());
            folder.files["samples/" + kSampleName + ".obac"] = std::string(bytes.begin(), bytes.end());
        }
        else
            folder.wavSample(kSampleName, WAVTest::readFixture("pcm16-mono.wav"));
        folder.stack(123, "hit", StackTest::stackText(StackTest::cStackSpec{}));
        for (const auto& [path, content] : folder.files)
            write("app", path, content);
        getTamberGlobals()->scanSampleSets({"app"});
    }

    /** Selects kit piece 123 for the kick and ticks the idle until its samples are loaded (at most 20 s). */
    void selectAndLoad()
    {
        set("DS_Kick_KPSelection", 123.0f);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        do
        {
            pull(); // the slot hears of its selection when the engine delivers the queued notifications
            set("IdleTimerTick", value("IdleTimerTick") + 1.0f);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        } while ((value("DS_LoadingData") != 0.0f || value("DS_LoadingProgress") != 1.0f) &&
                 std::chrono::steady_clock::now() < deadline);
    }

    /**
     * Plays note 36 at velocity 127 and pulls batches host blocks; the left and right output, and the
     * allocations the engine's batches made.
     */
    std::vector<std::vector<float>> playKick(int batches, long* allocations = nullptr)
    {
        std::vector<std::vector<float>> out(2);
        gPendingNotes.push_back(PlugWrap::cMidiEvent{.fSampleOffset = 0, .fStatus = 0x90, .fData1 = 36, .fData2 = 127,
                                                     .fReserved = 0});
        gPendingNotes.reserve(16);
        long counted = 0;
        for (int b = 0; b < batches; ++b)
        {
            std::vector<std::vector<float>> channels(2, std::vector<float>(64, 0.0f));
            float* pointers[2] = {channels[0].data(), channels[1].data()};
            {
                cAllocationCountScope scope;
                engine->process(64, pointers, 2, 2, 0, nullptr);
                counted += scope.count();
            }
            for (size_t c = 0; c < 2; ++c)
                out[c].insert(out[c].end(), channels[c].begin(), channels[c].end());
        }
        if (allocations != nullptr)
            *allocations = counted;
        return out;
    }
};

/**
 * The first sample of the batch that first sounds (the note has offset 0; the WAV's sine starts at 0, the
 * quantised OBAC frame 0 does not), -1 when all are zero.
 */
int64_t onsetOf(const std::vector<float>& signal)
{
    for (size_t i = 0; i < signal.size(); ++i)
        if (signal[i] != 0.0f)
            return static_cast<int64_t>(i / 64 * 64);
    return -1;
}

} // namespace

TEST_F(KTSamplerBlockEngineTest, AScannedWavKitPlaysItsFramesOnTheMonoLayersChannel)
{
    writeKit(false);
    boot(bootScript(), 44100.0f, registerDrumNotes);
    ASSERT_GE(store->find("DS_Kick_KPSelection"), 0) << "the boot script made the block by its type name";
    selectAndLoad();
    EXPECT_EQ(1.0f, value("DS_LoadingProgress"));
    EXPECT_EQ(0.0f, value("DS_LoadingData"));

    long allocations = 0;
    const std::vector<std::vector<float>> out = playKick(16, &allocations);
    const std::vector<float> frames = soxFrames();
    ASSERT_EQ(512u, frames.size());
    const int64_t onset = onsetOf(out[0]);
    ASSERT_GE(onset, 0) << "the note sounded";
    ASSERT_LE(static_cast<size_t>(onset) + frames.size(), out[0].size());
    for (size_t i = 0; i < frames.size(); ++i)
        ASSERT_NEAR(frames[i], out[0][static_cast<size_t>(onset) + i], 1e-6) << i;
    for (size_t i = static_cast<size_t>(onset) + frames.size(); i < out[0].size(); ++i)
        ASSERT_EQ(0.0f, out[0][i]) << "silent after the sample, " << i;
    for (float sample : out[1])
        ASSERT_EQ(0.0f, sample) << "nothing plays on the right: the stack has no close pair";
    if (cAllocationCountScope::available())
    {
        EXPECT_EQ(0, allocations);
    }
    engine.reset();
}

TEST_F(KTSamplerBlockEngineTest, TheSameKitAsObacStreamsThroughTheLoaderAndSoundsTheSame)
{
    writeKit(true);
    boot(bootScript(), 44100.0f, registerDrumNotes);
    selectAndLoad();
    EXPECT_EQ(1.0f, value("DS_LoadingProgress"));
    EXPECT_EQ(0.0f, value("DS_LoadingData"));
    auto* sample = dynamic_cast<cAEOBACSample*>(find(kSampleName));
    ASSERT_NE(nullptr, sample);
    EXPECT_GT(sample->GetUseCountWord(), 0) << "the selected stack holds its sample";

    const std::vector<std::vector<float>> out = playKick(16);
    const std::vector<float> frames = soxFrames();
    const int64_t onset = onsetOf(out[0]);
    ASSERT_GE(onset, 0) << "the note sounded";
    // Half a step of the 8-bit codec.
    const double halfStep = 0.5 / 256.0 * 1.0001;
    ASSERT_LE(static_cast<size_t>(onset) + frames.size(), out[0].size());
    for (size_t i = 0; i < frames.size(); ++i)
        ASSERT_NEAR(frames[i], out[0][static_cast<size_t>(onset) + i], halfStep) << i;

    // Destroying the graph releases every use count it took.
    engine.reset();
    EXPECT_EQ(0, sample->GetUseCountWord());
}

TEST_F(KTSamplerBlockEngineTest, DestroyingTheGraphWhileTheLoaderStreamsLeavesNoUseCount)
{
    // The graph goes while the loader may still stream the stack's sample and a voice plays it.
    writeKit(true);
    boot(bootScript(), 44100.0f, registerDrumNotes);
    set("DS_Kick_KPSelection", 123.0f);
    pull();
    set("IdleTimerTick", value("IdleTimerTick") + 1.0f);
    auto* sample = dynamic_cast<cAEOBACSample*>(find(kSampleName));
    ASSERT_NE(nullptr, sample);
    playKick(2);
    engine.reset();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (sample->GetUseCountWord() != 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_EQ(0, sample->GetUseCountWord());
}
