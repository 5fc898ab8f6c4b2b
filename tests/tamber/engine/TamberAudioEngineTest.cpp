#include "tamber/engine/TamberAudioEngine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "TamberAudioEngineTestSupport.h"
#include "platform/blocks/BlockSystemContainer.h"
#include "tamber/engine/TamberAudioEngineRoot.h"
#include "utilities/Alerts.h"
#include "utilities/AudioThreadMark.h"

using namespace EngineTest;

namespace
{

/** Counts the alerts shown while it is installed. */
struct cAlertCounter
{
    std::vector<std::string> texts;
    cAlertCounter()
    {
        setAlertPresenter([this](const std::string&, const std::string& message) {
            texts.push_back(message);
            return true;
        });
    }
    ~cAlertCounter() { setAlertPresenter({}); }
};

/** Passes its input on, counts the drive calls it gets, and records when it dies whether that was on the audio
    thread. */
class cDeathRecordingTestBlock final : public Block::abcFilter
{
public:
    static inline std::atomic<int> sDiedOnTheAudioThread{0};
    static inline std::atomic<int> sDiedElsewhere{0};

    explicit cDeathRecordingTestBlock(const Block::cCreateArguments& args) : abcFilter(args) { registerDrive(90001); }
    ~cDeathRecordingTestBlock() override
    {
        unregisterDrive();
        (isAudioThread() ? sDiedOnTheAudioThread : sDiedElsewhere).fetch_add(1);
    }
    void drive(int32_t) noexcept override { ++fDrives; }

    int64_t fDrives = 0;

protected:
    void processAudio(Block::cAudioBatchBuffer&) noexcept override {}
};

void registerDeathRecordingTestBlock(Block::cBlockFactory& factory)
{
    factory.registerType("cDeathRecordingTest", [](const Block::cCreateArguments& args) -> Block::pBlock {
        return std::make_shared<cDeathRecordingTestBlock>(args);
    });
}

/** A graph of one cDeathRecordingTest block "B" between input and output that a change of "Build" builds again
    (replacing B) on the audio thread. */
constexpr const char* kRebuiltOnTheAudioThreadBoot = "cpp:create('Build', 0)\n"
                                                     "local function build()\n"
                                                     "  cpp:proc('createBlock', 'B', 'cDeathRecordingTest', '', 'B_')\n"
                                                     "  cpp:proc('connect', 'inAudio', 'B.in')\n"
                                                     "  cpp:proc('connect', 'B.out', 'outAudio')\n"
                                                     "end\n"
                                                     "build()\n"
                                                     "onChange('Build', build)\n";

/** The drive calls the block behind block got so far. */
int64_t drivesOf(const Block::pBlock& block)
{
    return dynamic_cast<const cDeathRecordingTestBlock&>(*block).fDrives;
}

} // namespace

using TamberAudioEngineTest = EngineFixture;

// ---------------------------------------------------------------------------
// Creation, init and boot script

TEST_F(TamberAudioEngineTest, InitCreatesEveryKeyWithItsDefaultAndKeepsExistingValues)
{
    set("HostTempo", 90.0f);
    environment->fLayouts = {makeLayout(2, 2), makeLayout(1, 2)};
    boot(nullptr);
    const std::pair<const char*, float> floats[] = {
        {"MonitorSetCountMax", 0},  {"MonitorGetCountMax", 0},  {"ProcessDriveMul", 1},
        {"ModelSyncDriveEnable", 1}, {"TimeStamp", 0},          {"SampleRate", 44100},
        {"HostTempo", 90},           {"HostTimeSignRatio", 1},  {"HostIsPlaying", 0},
        {"HostPosition", 0},         {"HostResyncPosition", 0}, {"HostResyncBeatPosition", 0},
        {"HostResyncTimeStamp", 0},  {"HostPositionBeat", 0},   {"HostPositionFrac", 0},
        {"HostMarkFirstBeat", 0},    {"HostFirstBeatOffset", 0}, {"FreeRunningMode", 0},
        {"ForceResync", 0},          {"OverrideHostTransport", 0}, {"NumInChannels", 2},
        {"NumOutChannels", 2},       {"AudioRootPtrCount", 0},  {"IsOffline", 0},
        {"LoadingData", 0},          {"VerboseTraceAudio", 0},
    };
    for (const auto& [name, expected] : floats)
        EXPECT_EQ(value(name), expected) << name;
    EXPECT_EQ(text("HostTimeSign"), "4/4");
    EXPECT_EQ(text("AudioDebugMonitorPort"), "");
    EXPECT_NE(store->find("BlockReflectionCSV"), -1);
    EXPECT_FALSE(engine->getLua());
    EXPECT_FALSE(engine->hasLuaProcess());
    ASSERT_TRUE(engine->getRoot());
    EXPECT_EQ(engine->getRoot()->getPath(), "Root");
    ASSERT_TRUE(engine->getAudioIn());
    EXPECT_EQ(engine->getAudioIn()->getPath(), "AudioIn");
    EXPECT_EQ(engine->getAudioIn()->getTypeName(), "cAudioIn");
}

TEST_F(TamberAudioEngineTest, RootTokenNeverJoinsTheSavedState)
{
    // A product table that lists the key in "Set_State" must not get it saved or restored.
    const int ptrId = store->create("AudioRootPtr", Model::kTypeString);
    Model::appendToSet(store, store->create("Set_State", Model::kTypeString), {ptrId}, true);
    boot(kPassThroughBoot);
    const std::vector<int32_t> members = Model::readSetMembers(store, store->find("Set_State"));
    EXPECT_EQ(std::count(members.begin(), members.end(), ptrId), 0);
    EXPECT_TRUE(Block::cAudioRootHandOver::parseToken(text("AudioRootPtr")).has_value());
}

TEST_F(TamberAudioEngineTest, BootScriptDefinesProcessOrNot)
{
    boot("x = 1");
    EXPECT_TRUE(engine->getLua());
    EXPECT_FALSE(engine->hasLuaProcess());
    engine.reset();
    environment->fBootScript.reset();
    boot("function process() end");
    EXPECT_TRUE(engine->hasLuaProcess());
}

TEST_F(TamberAudioEngineTest, FailingBootScriptShowsExactlyOneAlertAndTheEngineStillRuns)
{
    cAlertCounter alerts;
    boot("cpp:proc('connect', 'inAudio', 'outAudio')\nerror('boom')\nfunction process() end");
    ASSERT_EQ(alerts.texts.size(), 1u);
    const std::string expectedStart =
        getFatalErrorMessage(false) + "cTamberAudioEngine::init() AudioBoot.txt exception: exception: ";
    EXPECT_EQ(alerts.texts[0].substr(0, expectedStart.size()), expectedStart);
    EXPECT_NE(alerts.texts[0].find("boom"), std::string::npos);
    EXPECT_FALSE(engine->hasLuaProcess());
    ASSERT_TRUE(engine->getAudioIn());

    // What the script built before failing still carries the host input.
    engine->prepare(2, 2, 44100.0f, 256, false);
    const std::vector<float> noise = makeNoise(1024, 3);
    const auto out = run({noise, noise}, 2, 256);
    EXPECT_EQ(countDelayMismatches(noise, out[0], 64), 0u);
    EXPECT_EQ(alerts.texts.size(), 1u);
}

TEST_F(TamberAudioEngineTest, WithoutBootScriptTheEnginePlaysSilence)
{
    boot(nullptr);
    engine->prepare(2, 2, 48000.0f, 128, false);
    const auto out = run({makeNoise(512, 1), makeNoise(512, 2)}, 2, 128);
    for (const auto& channel : out)
        EXPECT_TRUE(std::all_of(channel.begin(), channel.end(), [](float v) { return v == 0.0f; }));
}

// ---------------------------------------------------------------------------
// Procedures and the monitor port

TEST_F(TamberAudioEngineTest, GetLatencySamplesFollowsTheLatencyRule)
{
    boot("");
    const std::pair<double, double> cases[] = {{0.01, 441}, {-0.01, 448}, {-2, 128}, {0, 0}, {-1, 64}, {1, 44100}};
    for (const auto& [latency, samples] : cases)
    {
        const LuaBind::LuaValueList results = engine->getLua()->doString(
            "return cpp:proc('getLatencySamples', " + std::to_string(latency) + ")", "", "");
        ASSERT_EQ(results.size(), 1u);
        EXPECT_EQ(results[0].asNumber(), samples) << latency;
    }
}

TEST_F(TamberAudioEngineTest, ProceduresBuildBlocksQueueMidiAndRefuseUnknownNames)
{
    boot("cpp:proc('createBlock', 'Sub', 'cContainer', 'in,1,out,1', 'Main_')\n"
         "cpp:proc('createBlock', 'Other', 'cContainer', '', 'Other_', false)\n"
         "cpp:proc('pushMidiEvent', 10, 144, 60, 100, 0)\n");
    Block::iConstruct* root = engine->getRoot()->getConstruct();
    const Block::pBlock sub = root->getBlock("Sub");
    ASSERT_TRUE(sub);
    EXPECT_EQ(sub->getPath(), "Root/Sub");
    EXPECT_EQ(sub->getName(), "Sub");
    EXPECT_EQ(sub->getPrefix(), "Main_");
    const auto* subBlock = dynamic_cast<Block::abcBlock*>(sub.get());
    EXPECT_TRUE(subBlock->getArguments().fAddToStateSet);
    EXPECT_TRUE(subBlock->getArguments().fAddToPrefixSet);
    const auto* other = dynamic_cast<Block::abcBlock*>(root->getBlock("Other").get());
    ASSERT_NE(other, nullptr);
    EXPECT_FALSE(other->getArguments().fAddToStateSet);
    EXPECT_TRUE(other->getArguments().fAddToPrefixSet);

    ASSERT_EQ(engine->getPushedMidiEvents().size(), 1u);
    const uint64_t word = engine->getPushedMidiEvents()[0];
    const uint8_t expected[8] = {10, 0, 0, 0, 144, 60, 100, 0};
    EXPECT_EQ(std::memcmp(&word, expected, 8), 0);

    try
    {
        engine->getLua()->doString("cpp:proc('loadPreset')", "", "");
        FAIL() << "no error";
    }
    catch (const std::exception& error)
    {
        EXPECT_NE(std::string(error.what()).find("No such proc (in audio): loadPreset"), std::string::npos)
            << error.what();
    }
    EXPECT_ANY_THROW(engine->getLua()->doString("cpp:proc('createBlock', 'X', 'cNoSuchType', '', '')", "", ""));
    EXPECT_FALSE(root->getBlock("X"));
    // prepare empties the queued MIDI words.
    engine->prepare(2, 2, 44100.0f, 64, false);
    EXPECT_TRUE(engine->getPushedMidiEvents().empty());
}

TEST_F(TamberAudioEngineTest, OutputGainIsAppliedAndTheMonitorPortReplacesTheOutput)
{
    boot(nullptr);
    auto& factory = static_cast<Block::cBlockFactory&>(*engine->getBlockFactory());
    factory.registerType("cHalfGainTest", createHalfGainTestBlock);
    LuaBind::LuaValueList results;
    engine->proc("createBlock", {"createBlock", "Half", "cHalfGainTest", "", ""}, results);
    engine->proc("connect", {"connect", "inAudio", "Half.in"}, results);
    engine->proc("connect", {"connect", "Half.out", "outAudio"}, results);
    engine->prepare(2, 2, 44100.0f, 100, false);
    const std::vector<float> noise = makeNoise(1000, 5);
    const auto out = run({noise, noise}, 2, 100);
    EXPECT_EQ(countDelayMismatches(noise, out[0], 64, 0.5f), 0u);
    EXPECT_EQ(countDelayMismatches(noise, out[1], 64, 0.5f), 0u);

    // The monitor port plays the named port instead of the root output; an unknown one keeps the root.
    setText("AudioDebugMonitorPort", "Root/Half.in");
    const auto monitored = run({noise, noise}, 2, 100);
    size_t unscaled = 0;
    for (size_t i = 128; i < noise.size(); ++i)
        unscaled += monitored[0][i] == noise[i - 64] ? 1 : 0;
    EXPECT_EQ(unscaled, noise.size() - 128);
    setText("AudioDebugMonitorPort", "Root/Nobody.out");
    const auto restored = run({noise, noise}, 2, 100);
    size_t halved = 0;
    for (size_t i = 128; i < noise.size(); ++i)
        halved += restored[0][i] == noise[i - 64] * 0.5f ? 1 : 0;
    EXPECT_EQ(halved, noise.size() - 128);
}

// ---------------------------------------------------------------------------
// Batches and latency

TEST_F(TamberAudioEngineTest, PassThroughDelaysByExactlyOneBatchForEveryHostBlockSize)
{
    boot(kPassThroughBoot);
    const std::vector<float> left = makeNoise(3 * 4096 + 17, 11);
    const std::vector<float> right = makeNoise(3 * 4096 + 17, 12);
    for (const int32_t blockSize : {1, 63, 64, 65, 100, 512, 4096})
    {
        SCOPED_TRACE(blockSize);
        engine->prepare(2, 2, 44100.0f, blockSize, false);
        const auto out = run({left, right}, 2, blockSize);
        EXPECT_EQ(countDelayMismatches(left, out[0], 64), 0u);
        EXPECT_EQ(countDelayMismatches(right, out[1], 64), 0u);
    }
}

// Time stamps wrap at 2^24 samples (about 6 minutes at 44.1 kHz). The input's ports last ran in the first batch
// of the silence; a silence of a whole wrap brings the first batch of sound to that very stamp. The sound is
// heard however long the silence was, to the sample.
TEST_F(TamberAudioEngineTest, InputAfterASilenceOfAWholeStampWrapIsHeard)
{
    constexpr int32_t kBlock = 8192;
    constexpr int32_t kWrapBlocks = Block::kTimeStampWrap / kBlock;
    for (const int32_t silentBlocks : {kWrapBlocks - 1, kWrapBlocks, kWrapBlocks + 1})
    {
        SCOPED_TRACE(silentBlocks);
        startOver();
        boot(kPassThroughBoot);
        engine->prepare(2, 2, 44100.0f, kBlock, false);
        const std::vector<float> before = makeNoise(640, 3);
        run({before, before}, 2, 64);
        const std::vector<float> silence(kBlock, 0.0f);
        for (int32_t i = 0; i < silentBlocks; ++i)
            run({silence, silence}, 2, kBlock);

        const std::vector<float> after = makeNoise(4096, 4);
        const auto out = run({after, after}, 2, 64);
        EXPECT_EQ(countDelayMismatches(after, out[0], 64), 0u);
        EXPECT_EQ(countDelayMismatches(after, out[1], 64), 0u);
    }
}

TEST_F(TamberAudioEngineTest, MonoInputFeedsBothSidesAndMonoOutputMixesDown)
{
    boot("cpp:proc('connect', 'inAudio', 'outAudio')");
    const std::vector<float> noise = makeNoise(640, 4);
    engine->prepare(1, 2, 44100.0f, 64, false);
    const auto stereo = run({noise}, 2, 64);
    EXPECT_EQ(countDelayMismatches(noise, stereo[0], 64), 0u);
    EXPECT_EQ(countDelayMismatches(noise, stereo[1], 64), 0u);

    const std::vector<float> right = makeNoise(640, 5);
    engine->prepare(2, 1, 44100.0f, 64, false);
    const auto mono = run({noise, right}, 1, 64);
    size_t mismatches = 0;
    for (size_t i = 64; i < noise.size(); ++i)
        mismatches += mono[0][i] == (noise[i - 64] + right[i - 64]) * 0.5f ? 0 : 1;
    EXPECT_EQ(mismatches, 0u);
}

// A script's `process` that pushes a MIDI word every batch (on the audio thread) fills the queue to its cap
// and no further: the words beyond it are dropped and counted, the queue never grows (and so never
// allocates) while audio runs, and a prepare empties it.
TEST_F(TamberAudioEngineTest, PushedMidiWordsStopAtTheirCapAndTheRestAreCounted)
{
    boot("cpp:proc('connect', 'inAudio', 'outAudio')\n"
         "calls = 0\n"
         "function process() calls = calls + 1; cpp:proc('pushMidiEvent', 0, 144, 60, 100, 0) end");
    engine->prepare(2, 2, 44100.0f, 64, false);
    const size_t capacity = engine->getPushedMidiEvents().capacity();
    const size_t cap = cTamberAudioEngine::kPushedMidiEventCap;
    const size_t batches = cap + 300;
    const std::vector<float> silence(64 * batches, 0.0f);
    run({silence, silence}, 2, 64);
    EXPECT_EQ(engine->getPushedMidiEvents().size(), cap);
    EXPECT_EQ(engine->getPushedMidiEvents().capacity(), capacity);
    const double calls = engine->getLua()->doString("return calls", "", "")[0].asNumber();
    ASSERT_GT(calls, static_cast<double>(cap));
    EXPECT_EQ(engine->getMidiDropCount(), static_cast<int32_t>(calls) - static_cast<int32_t>(cap));
    engine->prepare(2, 2, 44100.0f, 64, false);
    EXPECT_TRUE(engine->getPushedMidiEvents().empty());
}

TEST_F(TamberAudioEngineTest, TimeStampAdvancesOneBatchAtATimeAndLuaProcessRunsPerBatch)
{
    boot("cpp:proc('connect', 'inAudio', 'outAudio')\ncalls = 0\nfunction process() calls = calls + 1 end");
    engine->prepare(2, 2, 44100.0f, 64, false);
    const std::vector<float> silence(64 * 5 + 1, 0.0f);
    run({silence, silence}, 2, 64);
    // Five full batches were collected and computed; the sixth waits for its last samples.
    EXPECT_EQ(value("TimeStamp"), 4 * 64.0f);
    EXPECT_EQ(engine->getLua()->doString("return calls", "", "")[0].asNumber(), 5.0);
}

TEST_F(TamberAudioEngineTest, ScriptsRunOnTheAudioRoadShowNoAlert)
{
    const cAlertCounter alerts;
    boot("cpp:proc('connect', 'inAudio', 'outAudio')\n"
         "answers = {}\n"
         "function process() answers[#answers + 1] = cpp:alert('from process') end");
    engine->prepare(2, 2, 44100.0f, 64, false);
    const std::vector<float> silence(64 * 3, 0.0f);
    run({silence, silence}, 2, 64);
    EXPECT_TRUE(alerts.texts.empty());
    // Every batch asked, and every answer was no.
    EXPECT_GE(engine->getLua()->doString("return #answers", "", "")[0].asNumber(), 2.0);
    EXPECT_EQ(engine->getLua()->doString("for _, a in ipairs(answers) do if a then return false end end return true",
                                         "", "")[0].asBoolean(),
              true);
    // Off the audio road the same script's alert is shown.
    EXPECT_EQ(engine->getLua()->doString("return cpp:alert('from boot')", "", "")[0].asBoolean(), true);
    EXPECT_EQ(alerts.texts, std::vector<std::string>{"from boot"});
}

TEST_F(TamberAudioEngineTest, MonitorCountMaximaKeepTheBusiestBatch)
{
    boot(kPassThroughBoot);
    engine->prepare(2, 2, 44100.0f, 64, false);
    const std::vector<float> silence(128, 0.0f);
    const std::vector<std::string> watch{"Watched"};
    store->setMonitor(true, &watch);
    const int watched = store->create("Watched", Model::kTypeFloat);
    // Writes counted before a batch (distinct values: an unchanged write counts too, but says nothing here).
    struct
    {
        int writes;
        float expectedMax;
    } const steps[] = {{3, 3.0f}, {1, 3.0f}, {0, 3.0f}, {5, 5.0f}};
    float next = 1.0f;
    for (const auto& step : steps)
    {
        for (int w = 0; w < step.writes; ++w)
            store->setFloat(watched, next++);
        run({silence, silence}, 2, 64);
        EXPECT_EQ(value("MonitorSetCountMax"), step.expectedMax) << step.writes << " writes";
    }
    store->setMonitor(false, nullptr);
}

// One sample that is not 0, at any place of a batch and in either channel and however quiet, makes the
// batch signal: it reaches the output one batch later, and nothing else does.
TEST_F(TamberAudioEngineTest, SignalTestFindsOneSampleAtEveryPlaceOfTheBatch)
{
    boot(kPassThroughBoot);
    engine->prepare(2, 2, 44100.0f, 64, false);
    const std::vector<float> silence(192, 0.0f);
    for (const size_t channel : {size_t{0}, size_t{1}})
        for (const float level : {2e-9f, -0.5f, 1e-9f, -1e-30f})
            for (size_t phase = 0; phase < 64; ++phase)
            {
                SCOPED_TRACE(testing::Message() << "channel " << channel << ", level " << level << ", phase " << phase);
                std::vector<std::vector<float>> input = {silence, silence};
                input[channel][64 + phase] = level;
                const auto out = run(input, 2, 64);
                const float expected = level;
                int strays = 0;
                for (size_t c = 0; c < 2; ++c)
                    for (size_t i = 0; i < silence.size(); ++i)
                        strays += c == channel && i == 128 + phase ? 0 : out[c][i] != 0.0f;
                EXPECT_EQ(out[channel][128 + phase], expected);
                EXPECT_EQ(strays, 0);
            }
}

TEST_F(TamberAudioEngineTest, DriveMultiplierIsLimited)
{
    boot(kPassThroughBoot);
    engine->prepare(2, 2, 44100.0f, 128, false);
    const std::vector<float> block(128, 0.25f);
    struct Case
    {
        float mul;
        float batches; // batches computed by the second block of 128
    };
    const Case cases[] = {
        {2.0f, 4.0f},
        {NAN, 4.0f},      // no number: the last real value, 2
        {-100.0f, 2.0f},  // 100 samples per block: the second block completes the third batch
        {1e9f, 32.0f},    // as 16
        {-1e9f, 256.0f},  // as -16384
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.mul);
        engine->prepare(2, 2, 44100.0f, 128, false);
        set("ProcessDriveMul", c.mul);
        store->deliverQueued(paramObserverHandle);
        run({block, block}, 2, 128);
        const float before = value("TimeStamp");
        run({block, block}, 2, 128);
        EXPECT_EQ((value("TimeStamp") - before) / 64.0f, c.batches);
    }
}

// "ProcessDriveMul" 0 runs a random count of 1 to 1024 samples per host block, to stress the batch cutting. A
// failure it finds must be repeatable: two engines set up alike run the same counts.
TEST_F(TamberAudioEngineTest, StressModeRunsRandomCountsThatRepeatFromEngineToEngine)
{
    std::vector<float> first;
    for (int engineRun = 0; engineRun < 2; ++engineRun)
    {
        SCOPED_TRACE(testing::Message() << "engine " << engineRun);
        startOver();
        boot(kPassThroughBoot);
        engine->prepare(2, 2, 44100.0f, 128, false);
        set("ProcessDriveMul", 0.0f);
        store->deliverQueued(paramObserverHandle);
        const std::vector<float> block(128, 0.25f);
        std::vector<float> stamps;
        for (int k = 0; k < 64; ++k)
        {
            run({block, block}, 2, 128);
            stamps.push_back(value("TimeStamp"));
        }
        // 64 blocks of 1 to 1024 samples: at most 1024 batches, and not one count for every block.
        EXPECT_LE(stamps.back() / 64.0f, 1024.0f);
        EXPECT_GT(stamps.back(), 0.0f);
        std::vector<float> steps;
        for (size_t k = 1; k < stamps.size(); ++k)
            steps.push_back(stamps[k] - stamps[k - 1]);
        EXPECT_NE(std::count(steps.begin(), steps.end(), steps.front()), static_cast<std::ptrdiff_t>(steps.size()));
        if (first.empty())
            first = stamps;
        else
            EXPECT_EQ(stamps, first);
    }
}

// ---------------------------------------------------------------------------
// Host transport

TEST_F(TamberAudioEngineTest, TransportReachesTheStore)
{
    boot(kPassThroughBoot);
    engine->prepare(2, 2, 48000.0f, 480, false);
    set("HostMarkFirstBeat", 1.0f);
    engine->setHostTransport(150.0f, 3, 4, true, 2.5, true);
    EXPECT_EQ(value("HostTempo"), 150.0f);
    EXPECT_EQ(value("HostIsPlaying"), 1.0f);
    EXPECT_EQ(text("HostTimeSign"), "3/4");
    EXPECT_EQ(value("HostTimeSignRatio"), 0.75f);
    EXPECT_EQ(value("HostPosition"), 4800.0f);
    EXPECT_EQ(value("HostResyncPosition"), 4800.0f);
    EXPECT_EQ(value("HostResyncBeatPosition"), 2.5f);
    EXPECT_EQ(value("HostFirstBeatOffset"), 4800.0f);
    EXPECT_EQ(value("HostMarkFirstBeat"), 0.0f);
    EXPECT_EQ(value("HostPositionBeat"), 2.0f);
    EXPECT_EQ(value("HostPositionFrac"), 0.5f);

    const std::vector<float> block(480, 0.1f);
    run({block, block}, 2, 480);
    // 150 bpm at 48000 Hz: 480 samples are 0.025 quarter notes, 48 ticks.
    EXPECT_FLOAT_EQ(value("HostPosition"), 4848.0f);
    EXPECT_EQ(value("HostResyncPosition"), 4800.0f); // the first process takes no resync of its own

    // Same ratio, other signature: the text stays; a bogus signature counts as 4/4.
    engine->setHostTransport(150.0f, 6, 8, true, 2.5, false);
    EXPECT_EQ(text("HostTimeSign"), "3/4");
    engine->setHostTransport(150.0f, 0, 0, false, 2.5, false);
    EXPECT_EQ(text("HostTimeSign"), "4/4");
    engine->setHostIsPlaying();
    EXPECT_EQ(value("HostIsPlaying"), 0.0f);
}

// A jump's resync stamp is the time stamp of the first sample the host plays after it, on the batches' own
// clock (which wraps at 2^24): a recorder or script counts from it back to the batch it is in.
TEST_F(TamberAudioEngineTest, ResyncTimeStampIsTheNextSamplesStampAcrossTheWrap)
{
    constexpr int32_t kBlock = 8192;
    constexpr int64_t kWrap = Block::kTimeStampWrap;
    for (const int64_t played : {int64_t{kBlock}, kWrap - kBlock, kWrap, kWrap + kBlock})
    {
        SCOPED_TRACE(played);
        startOver();
        boot(kPassThroughBoot);
        engine->prepare(2, 2, 44100.0f, kBlock, false);
        const std::vector<float> silence(kBlock, 0.0f);
        for (int64_t done = 0; done < played; done += kBlock)
            run({silence, silence}, 2, kBlock);
        engine->setHostTransport(120.0f, 4, 4, true, 8.0, true);
        EXPECT_EQ(value("HostResyncTimeStamp"), static_cast<float>(played % kWrap));
    }
}

TEST_F(TamberAudioEngineTest, HostPositionKeepsAdvancingFarIntoASong)
{
    // 19.2 million ticks: a float step of 2 ticks swallows the 0.087 ticks of one sample.
    boot(kPassThroughBoot);
    engine->prepare(2, 2, 44100.0f, 1, false);
    engine->setHostTransport(120.0f, 4, 4, true, 10000.0, true);
    const std::vector<float> samples(44100, 0.0f);
    run({samples, samples}, 2, 1);
    EXPECT_NEAR(value("HostPosition"), 19200000.0f + 3840.0f, 2.0f);
}

TEST_F(TamberAudioEngineTest, OverrideRunsTheTransportItself)
{
    boot(kPassThroughBoot);
    engine->prepare(2, 2, 48000.0f, 480, false);
    engine->setHostTransport(120.0f, 4, 4, false, 1.0, true);
    set("OverrideHostTransport", 1.0f);
    engine->setHostTransport(60.0f, 4, 4, false, 7.0, true); // ignored while overridden
    EXPECT_EQ(value("HostTempo"), 120.0f);
    const std::vector<float> block(480, 0.0f);
    run({block, block}, 2, 480);
    EXPECT_EQ(value("HostIsPlaying"), 1.0f);
    const float first = value("HostPosition");
    run({block, block}, 2, 480);
    EXPECT_NEAR(value("HostPosition") - first, 38.4f, 1e-3f);
    set("OverrideHostTransport", 0.0f);
    run({block, block}, 2, 480);
    // Switching it off asks for a resync at the position the block started from.
    EXPECT_NEAR(value("HostPosition") - value("HostResyncPosition"), 38.4f, 1e-3f);
}

// A script may write any float into "HostTempo" while the engine runs the transport itself: the position stays a
// number, and once a real tempo is back the clock runs at it again (120 BPM at 48 kHz: 38.4 ticks a 480-block).
TEST_F(TamberAudioEngineTest, TheOwnClockSurvivesAnyTempoAndRunsAgainWhenItIsPutBack)
{
    boot(kPassThroughBoot);
    engine->prepare(2, 2, 48000.0f, 480, false);
    engine->setHostTransport(120.0f, 4, 4, false, 1.0, true);
    set("OverrideHostTransport", 1.0f);
    const std::vector<float> block(480, 0.0f);
    run({block, block}, 2, 480);
    for (const float tempo : {std::nanf(""), INFINITY, -INFINITY, 1e9f, -1e9f, -1.0f})
    {
        SCOPED_TRACE(tempo);
        set("HostTempo", tempo);
        for (int i = 0; i < 4; ++i)
        {
            run({block, block}, 2, 480);
            EXPECT_TRUE(std::isfinite(value("HostPosition"))) << value("HostPosition");
        }
        set("HostTempo", 120.0f);
        run({block, block}, 2, 480);
        const float before = value("HostPosition");
        run({block, block}, 2, 480);
        EXPECT_NEAR(value("HostPosition") - before, 38.4f, 1e-2f);
    }
}

// ---------------------------------------------------------------------------
// Scripts under limits; failures on the audio thread

namespace
{

/** The wall time fn takes. */
template <typename tFunction>
std::chrono::duration<double> timed(tFunction fn)
{
    const auto start = std::chrono::steady_clock::now();
    fn();
    return std::chrono::steady_clock::now() - start;
}

/** Generous bound for "does not hang": a runaway stopped by its limit takes well under a second. */
constexpr std::chrono::seconds kNoHangBound{30};

} // namespace

TEST_F(TamberAudioEngineTest, RunawayBootScriptEndsAtItsLimitLikeAFailingScript)
{
    struct Case
    {
        const char* name;
        const char* runaway;
        const char* reason;
    };
    const Case cases[] = {
        {"endless loop", "while true do end", LuaBind::kInstructionLimitMessage},
        {"endless loop that catches its errors", "while true do pcall(function() while true do end end) end",
         LuaBind::kInstructionLimitMessage},
        {"endless loop inside a coroutine", "coroutine.wrap(function() while true do end end)()",
         LuaBind::kInstructionLimitMessage},
        {"table grown in a loop", "local t = {} local i = 0 while true do i = i + 1 t[i] = i end",
         "not enough memory"},
        {"global text doubled in a loop", "s = 'x' while true do s = s .. s end", "not enough memory"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        cAlertCounter alerts;
        startOver();
        const std::string script = std::string("cpp:proc('connect', 'inAudio', 'outAudio')\n") + c.runaway +
                                   "\nfunction process() end\n";
        EXPECT_LT(timed([&] { boot(script.c_str()); }), kNoHangBound);

        ASSERT_EQ(alerts.texts.size(), 1u);
        EXPECT_EQ(alerts.texts[0].rfind(getFatalErrorMessage(false) +
                                            "cTamberAudioEngine::init() AudioBoot.txt exception: exception: ",
                                        0),
                  0u)
            << alerts.texts[0];
        EXPECT_NE(alerts.texts[0].find(c.reason), std::string::npos) << alerts.texts[0];
        EXPECT_FALSE(engine->hasLuaProcess()) << "the script never got that far";

        // The graph built before the runaway carries the host input, one batch late.
        engine->prepare(2, 2, 44100.0f, 256, false);
        const std::vector<float> noise = makeNoise(1024, 3);
        const auto out = run({noise, noise}, 2, 256);
        EXPECT_EQ(countDelayMismatches(noise, out[0], 64), 0u);
        EXPECT_EQ(engine->getScriptFailureCount(), 0);
    }
}

// A failing `process` costs one count per batch: no alert, no log line, nothing thrown. The idle logs the
// failure once; the audio goes on through the graph.
TEST_F(TamberAudioEngineTest, FailingProcessIsCountedOnTheAudioThreadAndLoggedOnceByTheIdle)
{
    struct Case
    {
        const char* name;
        const char* body;
        const char* reason;
        const char* boot = "";
    };
    const Case cases[] = {
        {"error", "error('broken')", "broken"},
        {"runaway", "while true do end", LuaBind::kInstructionLimitMessage},
        {"runaway that catches its errors", "while true do pcall(function() while true do end end) end",
         LuaBind::kInstructionLimitMessage},
        {"runaway in coroutines", "while true do coroutine.wrap(function() for i = 1, 50 do end end)() end",
         LuaBind::kInstructionLimitMessage},
        {"nil index", "local t = nil t.x = 1", "attempt to index"},
        // The boot keeps 50 MB; every batch then asks for 16 MB more, beyond what the state may hold, in one
        // allocation (built up piece by piece, that much would first run out of instructions).
        {"memory", "local b = ballast local s = b[1] .. b[2] .. b[3] .. b[4] .. b[5] .. b[6] .. b[7] .. b[8]",
         "not enough memory",
         "ballast = {} for i = 1, 24 do ballast[i] = string.rep('b', 2 * 1024 * 1024) .. i end\n"},
        {"refused method", "cpp:set('no such object', 1)", "set"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        cAlertCounter alerts;
        startOver();
        const std::string script = std::string("cpp:proc('connect', 'inAudio', 'outAudio')\n") + c.boot +
                                   "function process() " + c.body + " end\n";
        boot(script.c_str());
        ASSERT_TRUE(engine->hasLuaProcess());
        engine->prepare(2, 2, 44100.0f, 256, false);
        capture.clear();

        const std::vector<float> noise = makeNoise(64 * 20, 7);
        std::vector<std::vector<float>> out;
        EXPECT_LT(timed([&] { out = run({noise, noise}, 2, 256); }), kNoHangBound);
        EXPECT_EQ(countDelayMismatches(noise, out[0], 64), 0u) << "the batches went on";
        EXPECT_EQ(engine->getScriptFailureCount(), 19) << "one per batch run (the last waits for more input)";
        EXPECT_TRUE(capture.lines().empty()) << capture.lines().front();
        EXPECT_TRUE(alerts.texts.empty());

        engine->idle();
        const std::vector<std::string> reported = capture.texts();
        ASSERT_EQ(reported.size(), 1u);
        EXPECT_NE(reported[0].find("Lua failed on the audio thread"), std::string::npos) << reported[0];
        EXPECT_NE(reported[0].find(c.reason), std::string::npos) << reported[0];
        run({noise, noise}, 2, 256);
        engine->idle();
        EXPECT_EQ(capture.texts().size(), 1u) << "the same failure is not reported again";

        capture.clear();
        engine.reset();
        ASSERT_EQ(capture.texts().size(), 1u);
        EXPECT_NE(capture.texts()[0].find("39 Lua calls failed on the audio thread in all"), std::string::npos)
            << capture.texts()[0];
    }
}

TEST_F(TamberAudioEngineTest, FailingChangeHookAndUnsettledRelationsAreCountedPerBlockNotLogged)
{
    cAlertCounter alerts;
    boot("cpp:proc('connect', 'inAudio', 'outAudio')\n"
         "cpp:create('HookMe', 0)\n"
         "onChange('HookMe', function() error('hook broken') end)\n"
         // x = y + step, y = x: never settles.
         "cpp:create('X', 0) cpp:create('Y', 0) cpp:create('Step', 1)\n"
         "createSyncSpecParam('Cycle')\n"
         "syncCommit('Cycle', { syncAdd('Y', 'Step', 'X'), syncCopy('X', 'Y') }, true)\n");
    ASSERT_TRUE(alerts.texts.empty());
    engine->prepare(2, 2, 44100.0f, 128, false);
    capture.clear();

    const std::vector<float> noise = makeNoise(128, 9);
    constexpr int kBlocks = 40;
    for (int block = 0; block < kBlocks; ++block)
    {
        set("HookMe", static_cast<float>(block + 1));
        run({noise, noise}, 2, 128);
    }
    EXPECT_TRUE(capture.lines().empty()) << capture.lines().front();
    EXPECT_EQ(engine->getScriptFailureCount(), 2 * kBlocks) << "one failed hook and one given-up pass per block";
    EXPECT_GT(value("X"), 100.0f) << "the relations still ran";

    engine->idle();
    const std::vector<std::string> reported = capture.texts();
    ASSERT_EQ(reported.size(), 2u) << "each kind once, neither hiding the other";
    const std::string joined = reported[0] + "\n" + reported[1];
    EXPECT_NE(joined.find("hook broken"), std::string::npos) << joined;
    EXPECT_NE(joined.find("cModelSync::doSync() stuck in loop?"), std::string::npos) << joined;
    run({noise, noise}, 2, 128);
    engine->idle();
    EXPECT_EQ(capture.texts().size(), 2u);
}

// ---------------------------------------------------------------------------
// MIDI merge room

namespace
{

/** Sends as many note-ons in every batch as its argument says, at offsets 0 … 63. */
class cMidiBurstTestBlock final : public Block::abcMidiFilter
{
public:
    explicit cMidiBurstTestBlock(const Block::cCreateArguments& args)
        : abcMidiFilter(args), fCount(std::atoi(args.fArgument.c_str()))
    {
        fNoInput = true;
    }

protected:
    void processMidiEvents(const Block::cMidiBatch&) noexcept override
    {
        for (int i = 0; i < fCount; ++i)
            fEvents.push_back({i % Block::kBatchSize, 0x90, static_cast<uint8_t>(i % 128), 100});
    }

private:
    int fCount;
};

/** Number of events the tap saw in its last batch. */
std::atomic<int32_t> gTapEventCount{-1};

/** Passes audio and pulls its "inMidi" port every batch, noting how many events the merge gave. */
class cMidiTapTestBlock final : public Block::abcFilter
{
public:
    explicit cMidiTapTestBlock(const Block::cCreateArguments& args) : abcFilter(args)
    {
        fPortManager->registerPort(&fMidiSlot, "inMidi", 2, 0);
    }

protected:
    void processAudio(Block::cAudioBatchBuffer& batch) noexcept override
    {
        Block::cMidiBatch midi;
        midi.fTimeStamp = batch.fTimeStamp;
        if (fMidiInput.fFrom)
            fMidiInput.fFrom->processMidi(fMidiInput.fFromPort, midi);
        gTapEventCount = midi.fCount;
    }

private:
    Block::cConnection fMidiInput;
    Block::cConnection* fMidiSlot = &fMidiInput;
};

} // namespace

TEST_F(TamberAudioEngineTest, MidiMergeRoomFollowsTheHostsLargestBlockAndDropsAreLoggedByTheIdle)
{
    struct Case
    {
        int32_t maxBlockSize;
        int eventsPerSource;
        int32_t merged;
        bool dropped;
    };
    const Case cases[] = {
        {512, 200, 400, false},  // a dense block fits: more than the old fixed room of 256
        {4096, 2000, 4000, false},
        {64, 200, 256, true},    // small host blocks still get the room of 256
        {512, 300, 512, true},   // beyond the room: dropped and counted
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::Message() << c.maxBlockSize << " / " << c.eventsPerSource);
        startOver();
        boot(nullptr);
        auto& factory = static_cast<Block::cBlockFactory&>(*engine->getBlockFactory());
        factory.registerType("cMidiBurstTest",
                             [](const Block::cCreateArguments& a) -> Block::pBlock {
                                 return std::make_shared<cMidiBurstTestBlock>(a);
                             });
        factory.registerType("cMidiTapTest", [](const Block::cCreateArguments& a) -> Block::pBlock {
            return std::make_shared<cMidiTapTestBlock>(a);
        });
        const std::string count = std::to_string(c.eventsPerSource);
        LuaBind::LuaValueList results;
        engine->proc("createBlock", {"createBlock", "A", "cMidiBurstTest", count, ""}, results);
        engine->proc("createBlock", {"createBlock", "B", "cMidiBurstTest", count, ""}, results);
        engine->proc("createBlock", {"createBlock", "Tap", "cMidiTapTest", "", ""}, results);
        engine->proc("connect", {"connect", "A.outMidi", "Tap.inMidi"}, results);
        engine->proc("connect", {"connect", "B.outMidi", "Tap.inMidi"}, results);
        engine->proc("connect", {"connect", "inAudio", "Tap.in"}, results);
        engine->proc("connect", {"connect", "Tap.out", "outAudio"}, results);
        engine->prepare(2, 2, 44100.0f, c.maxBlockSize, false);
        capture.clear();
        gTapEventCount = -1;

        const std::vector<float> noise = makeNoise(128, 4);
        run({noise, noise}, 2, 128);
        EXPECT_EQ(gTapEventCount.load(), c.merged);
        EXPECT_EQ(engine->getMidiDropCount(), c.dropped ? 1 : 0);
        EXPECT_TRUE(capture.lines().empty()) << "nothing written on the audio thread: " << capture.lines().front();

        engine->idle();
        const std::vector<std::string> texts = capture.texts();
        if (c.dropped)
        {
            ASSERT_EQ(texts.size(), 1u);
            EXPECT_NE(texts[0].find("MIDI events dropped on port Root/Tap.inMidi: more than " +
                                    std::to_string(c.merged) + " in one batch"),
                      std::string::npos)
                << texts[0];
        }
        else
            EXPECT_TRUE(texts.empty());
    }
}

TEST_F(TamberAudioEngineTest, FreeRunningReprepareForALargerBlockGivesTheMergeItsRoom)
{
    boot(nullptr);
    auto& factory = static_cast<Block::cBlockFactory&>(*engine->getBlockFactory());
    factory.registerType("cMidiBurstTest", [](const Block::cCreateArguments& a) -> Block::pBlock {
        return std::make_shared<cMidiBurstTestBlock>(a);
    });
    factory.registerType("cMidiTapTest", [](const Block::cCreateArguments& a) -> Block::pBlock {
        return std::make_shared<cMidiTapTestBlock>(a);
    });
    LuaBind::LuaValueList results;
    engine->proc("createBlock", {"createBlock", "A", "cMidiBurstTest", "256", ""}, results);
    engine->proc("createBlock", {"createBlock", "B", "cMidiBurstTest", "256", ""}, results);
    engine->proc("createBlock", {"createBlock", "Tap", "cMidiTapTest", "", ""}, results);
    engine->proc("connect", {"connect", "A.outMidi", "Tap.inMidi"}, results);
    engine->proc("connect", {"connect", "B.outMidi", "Tap.inMidi"}, results);
    engine->proc("connect", {"connect", "inAudio", "Tap.in"}, results);
    engine->proc("connect", {"connect", "Tap.out", "outAudio"}, results);
    engine->prepare(2, 2, 44100.0f, 128, false);

    // A stopped host puts the engine in free-running mode; then it asks for blocks of 512 at the same rate.
    set("FreeRunningMode", 1.0f);
    engine->prepare(2, 2, 44100.0f, 512, false);
    capture.clear();
    gTapEventCount = -1;
    const std::vector<float> noise = makeNoise(128, 4);
    run({noise, noise}, 2, 128);
    EXPECT_EQ(gTapEventCount.load(), 512) << "an event on every sample of the new block size fits";
    EXPECT_EQ(engine->getMidiDropCount(), 0);
    engine->idle();
    EXPECT_TRUE(capture.texts().empty()) << capture.texts().front();
}

// ---------------------------------------------------------------------------
// Graph edits made by the engine's scripts while it prepares

// The scripts' hooks run at the end of a prepare (a new sample rate reaches them there): a graph they build
// then plays prepared, at the rate the host asked for, from the first batch on.
TEST_F(TamberAudioEngineTest, BlocksAScriptHookBuildsDuringPrepareArePrepared)
{
    boot("cpp:create('Level', 0.5)\n"
         "onChange('SampleRate', function()\n"
         "  cpp:proc('createBlock', 'Level', 'cGain', 'Level', 'Level_', false)\n"
         "  cpp:proc('connect', 'inAudio', 'Level.in')\n"
         "  cpp:proc('connect', 'Level.out', 'outAudio')\n"
         "end)\n");
    // Twice, with another rate and level: the hook builds the graph again under the same name.
    for (const auto& [rate, level] : {std::pair{48000.0f, 0.5f}, std::pair{44100.0f, 0.25f}})
    {
        set("Level", level);
        engine->prepare(2, 2, rate, 256, false);
        const auto length = static_cast<size_t>(rate);
        const std::vector<float> noise = makeNoise(length, 3);
        const std::vector<std::vector<float>> out = run({noise, noise}, 2, 256);
        // A second's worth: any ramp the gain runs into its level is long over by the last half.
        for (size_t i = length / 2; i < length; ++i)
            ASSERT_FLOAT_EQ(level * noise[i - Block::kBatchSize], out[0][i]) << rate << " Hz, sample " << i;
    }
}

// ---------------------------------------------------------------------------
// Graph edits made by the engine's scripts while the graph plays

// A change hook runs on the audio thread while the graph plays. A block it builds there must play as one the
// boot script built: prepared at the rate the host asked for (a gain that never heard the rate never ramps to
// a new level: it would stay at its first level for good) and on the drive list, without a new prepare from
// the host, which may never come. Twice in a row, each time with another level.
TEST_F(TamberAudioEngineTest, BlocksAScriptBuildsWhileTheGraphPlaysArePreparedAndDriven)
{
    boot("cpp:create('Level', 0.5)\n"
         "cpp:create('Build', 0)\n"
         "local function build()\n"
         "  cpp:proc('createBlock', 'Level', 'cGain', 'Level', 'Level_', false)\n"
         "  cpp:proc('connect', 'inAudio', 'Level.in')\n"
         "  cpp:proc('connect', 'Level.out', 'outAudio')\n"
         "end\n"
         "build()\n"
         "onChange('Build', build)\n");
    constexpr float kRate = 48000.0f;
    constexpr int32_t kBlock = 256;
    engine->prepare(2, 2, kRate, kBlock, false);
    const std::vector<float> noise = makeNoise(static_cast<size_t>(kRate), 5);
    run({noise, noise}, 2, kBlock);

    for (const auto& [build, level] : {std::pair{1.0f, 0.25f}, std::pair{2.0f, 0.125f}})
    {
        SCOPED_TRACE(testing::Message() << "build " << build);
        set("Build", build); // the hook replaces the gain during the next host block
        run({noise, noise}, 2, kBlock);
        set("Level", level);
        const std::vector<std::vector<float>> out = run({noise, noise}, 2, kBlock);
        // Any ramp towards the new level is long over in the second half of the second.
        for (size_t i = noise.size() / 2; i < noise.size(); ++i)
            ASSERT_FLOAT_EQ(level * noise[i - Block::kBatchSize], out[0][i]) << "sample " << i;

        // The replaced gain's drive entry is gone and the new one's is placed.
        const std::vector<int32_t> order = driveManager->getDriveOrder();
        EXPECT_EQ(order.size(), driveManager->getRegistrationCount());
        for (int32_t key : order)
        {
            const std::optional<Block::cDriveEntry> entry = driveManager->findEntry(key);
            ASSERT_TRUE(entry.has_value()) << "a drive entry of a block no longer in the graph: " << key;
            EXPECT_GE(entry->fListIndex, 0);
        }
    }
    EXPECT_EQ(engine->getScriptFailureCount(), 0);
}

// A block a change hook replaces while the graph plays goes out of the graph on the audio thread. Its teardown
// (its store listeners, its drive entry, what it holds) takes locks, so it must not die there: it waits, switched
// off, until the engine's idle frees it on the message thread. Three replacements in a row before the idle.
TEST_F(TamberAudioEngineTest, BlocksAScriptReplacesWhileTheGraphPlaysAreFreedByTheIdleNotTheAudioThread)
{
    cDeathRecordingTestBlock::sDiedOnTheAudioThread = 0;
    cDeathRecordingTestBlock::sDiedElsewhere = 0;
    boot(kRebuiltOnTheAudioThreadBoot, registerDeathRecordingTestBlock);
    engine->prepare(2, 2, 48000.0f, 256, false);
    const std::vector<float> noise = makeNoise(256 * 8, 11);
    run({noise, noise}, 2, 256);

    std::vector<std::weak_ptr<Block::iBlock>> replaced;
    for (int build = 1; build <= 3; ++build)
    {
        SCOPED_TRACE(testing::Message() << "build " << build);
        replaced.emplace_back(engine->getRoot()->getConstruct()->getBlock("B"));
        set("Build", static_cast<float>(build)); // the hook replaces B during the next host block
        run({noise, noise}, 2, 256);
        EXPECT_EQ(cDeathRecordingTestBlock::sDiedOnTheAudioThread.load(), 0);
        EXPECT_EQ(cDeathRecordingTestBlock::sDiedElsewhere.load(), 0);
        EXPECT_EQ(engine->getRetiredBlockCount(), replaced.size());

        // The new block plays: the output is the input one batch late.
        const std::vector<std::vector<float>> out = run({noise, noise}, 2, 256);
        for (size_t i = Block::kBatchSize; i < noise.size(); ++i)
            ASSERT_EQ(out[0][i], noise[i - Block::kBatchSize]) << "sample " << i;
        // What waits for the idle is out of the graph: nothing drives it any more.
        std::vector<int64_t> drives;
        for (const std::weak_ptr<Block::iBlock>& old : replaced)
        {
            const Block::pBlock held = old.lock();
            ASSERT_TRUE(held) << "a replaced block was freed before the idle";
            drives.push_back(drivesOf(held));
        }
        const Block::pBlock current = engine->getRoot()->getConstruct()->getBlock("B");
        const int64_t currentDrives = drivesOf(current);
        run({noise, noise}, 2, 256);
        EXPECT_EQ(drivesOf(current), currentDrives + static_cast<int64_t>(noise.size()) / Block::kBatchSize);
        for (size_t k = 0; k < replaced.size(); ++k)
            EXPECT_EQ(drivesOf(replaced[k].lock()), drives[k]) << "replaced block " << k << " is still driven";
    }

    engine->idle();
    EXPECT_EQ(cDeathRecordingTestBlock::sDiedOnTheAudioThread.load(), 0);
    EXPECT_EQ(cDeathRecordingTestBlock::sDiedElsewhere.load(), 3);
    EXPECT_EQ(engine->getRetiredBlockCount(), 0u);
    for (const std::weak_ptr<Block::iBlock>& old : replaced)
        EXPECT_TRUE(old.expired());
    EXPECT_EQ(driveManager->getRegistrationCount(), 1u) << "only the block in the graph stays registered";
    EXPECT_EQ(engine->getBlocksFreedOnTheAudioThread(), 0);
    EXPECT_EQ(engine->getScriptFailureCount(), 0);
}

// A block a hook builds where the graph cannot take it (a container that does not exist) is refused after it
// was made and prepared: it too waits for the idle rather than dying on the audio thread, and the graph plays on.
TEST_F(TamberAudioEngineTest, ABlockTheGraphRefusesWhileItPlaysIsFreedByTheIdle)
{
    cDeathRecordingTestBlock::sDiedOnTheAudioThread = 0;
    cDeathRecordingTestBlock::sDiedElsewhere = 0;
    boot("cpp:proc('connect', 'inAudio', 'outAudio')\n"
         "cpp:create('Build', 0) cpp:create('Refused', 0)\n"
         "onChange('Build', function()\n"
         "  local ok = pcall(function() cpp:proc('createBlock', 'Nowhere/B', 'cDeathRecordingTest', '', 'B_') end)\n"
         "  if not ok then cpp:set('Refused', 1) end\n"
         "end)\n",
         registerDeathRecordingTestBlock);
    engine->prepare(2, 2, 48000.0f, 256, false);
    const std::vector<float> noise = makeNoise(256 * 4, 17);
    run({noise, noise}, 2, 256);
    set("Build", 1.0f);
    const std::vector<std::vector<float>> out = run({noise, noise}, 2, 256);
    ASSERT_EQ(value("Refused"), 1.0f);
    EXPECT_EQ(cDeathRecordingTestBlock::sDiedOnTheAudioThread.load(), 0);
    EXPECT_EQ(engine->getRetiredBlockCount(), 1u);
    for (size_t i = Block::kBatchSize; i < noise.size(); ++i)
        ASSERT_EQ(out[0][i], noise[i - Block::kBatchSize]) << "sample " << i;
    engine->idle();
    EXPECT_EQ(cDeathRecordingTestBlock::sDiedElsewhere.load(), 1);
    EXPECT_EQ(engine->getRetiredBlockCount(), 0u);
    EXPECT_EQ(driveManager->getRegistrationCount(), 0u);
}

// Nobody runs the idle (a render without a message thread): the retired list fills up. A replacement beyond it
// still takes effect, and the block it replaced dies on the audio thread as it did without the list, counted
// and logged once by the next idle; the list itself never holds more than its places.
TEST_F(TamberAudioEngineTest, BlocksReplacedBeyondTheRetiredListDieWhereTheyAreLetGoOfAndAreCounted)
{
    cDeathRecordingTestBlock::sDiedOnTheAudioThread = 0;
    cDeathRecordingTestBlock::sDiedElsewhere = 0;
    boot(kRebuiltOnTheAudioThreadBoot, registerDeathRecordingTestBlock);
    engine->prepare(2, 2, 48000.0f, 256, false);
    const std::vector<float> noise = makeNoise(256, 13);
    run({noise, noise}, 2, 256);
    capture.clear();
    constexpr int kBeyond = 2;
    constexpr int kBuilds = static_cast<int>(Block::cRetiredBlocks::kCapacity) + kBeyond;
    for (int build = 1; build <= kBuilds; ++build)
    {
        set("Build", static_cast<float>(build));
        run({noise, noise}, 2, 256);
    }
    EXPECT_EQ(engine->getRetiredBlockCount(), Block::cRetiredBlocks::kCapacity);
    EXPECT_EQ(cDeathRecordingTestBlock::sDiedOnTheAudioThread.load(), kBeyond);
    EXPECT_EQ(engine->getBlocksFreedOnTheAudioThread(), kBeyond);
    const std::vector<std::vector<float>> out = run({noise, noise}, 2, 256);
    for (size_t i = Block::kBatchSize; i < noise.size(); ++i)
        ASSERT_EQ(out[0][i], noise[i - Block::kBatchSize]) << "the last block built plays, sample " << i;
    EXPECT_TRUE(capture.texts().empty()) << "nothing is logged on the audio thread";

    engine->idle();
    EXPECT_EQ(cDeathRecordingTestBlock::sDiedElsewhere.load(), static_cast<int>(Block::cRetiredBlocks::kCapacity));
    EXPECT_EQ(engine->getRetiredBlockCount(), 0u);
    const std::vector<std::string> reported = capture.texts();
    ASSERT_EQ(reported.size(), 1u);
    EXPECT_NE(reported[0].find("retired list was full"), std::string::npos) << reported[0];
    EXPECT_EQ(engine->getScriptFailureCount(), 0);
}

// The engine's scripts step their noise relations once per host block. The noise must run at the same speed
// in seconds whatever block size the host plays: here a slow unipolar noise (uniform values, mean 0.5, through
// two smoothing stages with a cut-off near 0.5 Hz) rises from rest, and its mean over the first 1.5 s is that
// of the two-stage rise, 0.5 (1 - tau / T (2 - e^(-T / tau) (2 + T / tau))) with tau = 1 / (2 pi 0.5 Hz), at
// every block size and rate.
TEST_F(TamberAudioEngineTest, ScriptNoiseRunsAtTheSameSpeedWhateverTheHostBlockSize)
{
    const char* script = "cpp:proc('connect', 'inAudio', 'outAudio')\n"
                         "cpp:create('G', 1) cpp:create('C', 0) cpp:create('S', 0.8) cpp:create('D', 0)\n"
                         "local relations = {}\n"
                         "for i = 1, 16 do\n"
                         "  cpp:create('N' .. i, 0)\n"
                         "  relations[i] = syncNoiseGen('N' .. i, 'G', 'C', 'S', 'D', false, -1)\n"
                         "end\n"
                         "createSyncSpecParam('Noise')\n"
                         "syncCommit('Noise', relations, true)\n";
    const double tau = 1.0 / (2.0 * 3.14159265358979323846 * 0.5);
    const double seconds = 1.5;
    const double expected =
        0.5 * (1.0 - tau / seconds * (2.0 - std::exp(-seconds / tau) * (2.0 + seconds / tau)));
    constexpr int kRelations = 16;
    for (const auto& [blockSize, rate] : {std::pair{64, 44100.0f}, std::pair{256, 44100.0f},
                                          std::pair{1000, 44100.0f}, std::pair{512, 96000.0f}})
    {
        SCOPED_TRACE(testing::Message() << blockSize << " samples at " << rate << " Hz");
        startOver();
        boot(script);
        engine->prepare(2, 2, rate, blockSize, false);
        // The mean of the relations' average, read after every host block and weighted by its length.
        const auto length = static_cast<size_t>(seconds * rate);
        std::vector<float> left(static_cast<size_t>(blockSize), 0.0f);
        std::vector<float> right(static_cast<size_t>(blockSize), 0.0f);
        float* channels[2] = {left.data(), right.data()};
        double weighted = 0.0;
        for (size_t done = 0; done < length; done += static_cast<size_t>(blockSize))
        {
            const auto n = static_cast<int32_t>(std::min(length - done, static_cast<size_t>(blockSize)));
            engine->process(n, channels, 2, 2, 0, nullptr);
            double sum = 0.0;
            for (int k = 1; k <= kRelations; ++k)
                sum += value(("N" + std::to_string(k)).c_str());
            weighted += sum / kRelations * n;
        }
        EXPECT_NEAR(weighted / static_cast<double>(length), expected, 0.12 * expected);
        EXPECT_EQ(engine->getScriptFailureCount(), 0);
    }
}

// No audio time passes while the engine prepares, nor while an offline render waits for its data: the noise
// relations step only with the blocks played. An offline render thus starts from the same noise however long
// the data took (here the hook ends the wait after a given number of the wait's rounds), and a prepare leaves
// the noise where it was.
TEST_F(TamberAudioEngineTest, ScriptNoiseTakesNoStepWhileTheEnginePreparesOrWaitsForData)
{
    const char* script = "cpp:proc('connect', 'inAudio', 'outAudio')\n"
                         "cpp:create('G', 1) cpp:create('C', 0) cpp:create('S', 0.8) cpp:create('D', 0)\n"
                         "cpp:create('N', 0) cpp:create('Rounds', 0) cpp:create('IdleTimerTick', 0)\n"
                         "local rounds = 0\n"
                         "onChange('IdleTimerTick', function()\n"
                         "  rounds = rounds + 1\n"
                         "  if rounds >= cpp:get('Rounds') then cpp:set('LoadingData', 0) end\n"
                         "end)\n"
                         "createSyncSpecParam('Noise')\n"
                         "syncCommit('Noise', { syncNoiseGen('N', 'G', 'C', 'S', 'D', false, -1) }, true)\n";
    std::vector<float> first;
    for (const int rounds : {0, 3, 10})
    {
        SCOPED_TRACE(testing::Message() << rounds << " rounds of waiting");
        startOver();
        environment->fWaitForLoadingData = true;
        boot(script);
        set("Rounds", static_cast<float>(rounds));
        set("LoadingData", rounds > 0 ? 1.0f : 0.0f);
        const float before = value("N");
        engine->prepare(2, 2, 48000.0f, 256, true);
        EXPECT_EQ(value("LoadingData"), 0.0f) << "the hook ended the wait";
        EXPECT_EQ(value("N"), before) << "a prepare moved the noise on";

        std::vector<float> left(256, 0.0f);
        std::vector<float> right(256, 0.0f);
        float* channels[2] = {left.data(), right.data()};
        std::vector<float> noise;
        for (int block = 0; block < 16; ++block)
        {
            engine->process(256, channels, 2, 2, 0, nullptr);
            noise.push_back(value("N"));
        }
        EXPECT_NE(noise.front(), noise.back()) << "the noise runs while blocks play";
        if (first.empty())
            first = noise;
        else
            EXPECT_EQ(noise, first) << "the render's noise depends on how long the data took";
        EXPECT_EQ(engine->getScriptFailureCount(), 0);
    }
}

// A graph at rest is left out until something reaches it. A change hook that rebuilds the graph while it rests
// reaches it without a queued notification: the new graph must be heard from the host block after the hook,
// and a rebuilt graph that is a pure delay again rests again. Three rebuilds in a row, each with another level.
TEST_F(TamberAudioEngineTest, AGraphAScriptRebuildsWhileItRestsIsHeardAtOnce)
{
    boot("cpp:create('Build', 0)\n"
         "cpp:create('L0', 1) cpp:create('L1', 0.5) cpp:create('L2', 1) cpp:create('L3', 0.25)\n"
         "local function build(key)\n"
         "  cpp:proc('createBlock', 'Level', 'cGain', key, 'Level_', false)\n"
         "  cpp:proc('connect', 'inAudio', 'Level.in')\n"
         "  cpp:proc('connect', 'Level.out', 'outAudio')\n"
         "end\n"
         "build('L0')\n"
         "onChange('Build', function() build('L' .. math.floor(cpp:get('Build'))) end)\n");
    // The graph says it holds a pure delay of the engine's batch alone.
    set("SkipRestingGraph", 1.0f);
    set("PluginLatencySamples", static_cast<float>(Block::kBatchSize));
    constexpr int32_t kBlock = 256;
    engine->prepare(2, 2, 44100.0f, kBlock, false);
    const std::vector<float> first = makeNoise(11025, 1);
    run({first, first}, 2, kBlock);
    ASSERT_TRUE(engine->isGraphResting()) << "a gain at unity is a pure delay";

    uint32_t seed = 2;
    for (const auto& [build, level] : {std::pair{1.0f, 0.5f}, std::pair{2.0f, 1.0f}, std::pair{3.0f, 0.25f}})
    {
        SCOPED_TRACE(testing::Message() << "build " << build);
        set("Build", build);
        const std::vector<float> noise = makeNoise(11025, seed++);
        const std::vector<std::vector<float>> out = run({noise, noise}, 2, kBlock);
        size_t mismatches = 0;
        for (size_t i = kBlock; i < noise.size(); ++i)
            mismatches += out[0][i] == level * noise[i - Block::kBatchSize] ? 0 : 1;
        EXPECT_EQ(mismatches, 0u);
        EXPECT_EQ(engine->isGraphResting(), level == 1.0f);
    }
    EXPECT_EQ(engine->getScriptFailureCount(), 0);
}
