// The window's audio-graph procedures against a real engine on the window's
// store: a GUI script builds graphs and swaps them in, the test prepares and
// processes the engine as a host would and lets the window acknowledge the
// hand-overs through its flush.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../engine/TamberAudioEngineTestSupport.h"
#include "LuaGGUIWindowFixture.h"
#include "platform/blocks/BlockSystemBlock.h"
#include "platform/blocks/BlockSystemContainer.h"
#include "platform/blocks/BlockSystemFactory.h"
#include "platform/blocks/BlockSystemParams.h"
#include "platform/model/ModelSets.h"
#include "tamber/engine/TamberAudioEngine.h"
#include "tamber/gui/ModelPtrSlot.h"
#include "tamber/instance/TamberInstance.h"

namespace
{

/** What a recording block was made with, and where recording blocks died. */
struct cRecords
{
    std::mutex mutex;
    std::vector<Block::cCreateArguments> made;
    std::vector<std::thread::id> destroyedOn;
};
cRecords gRecords;

/** Passes its input through; records its arguments, makes a parameter "Level" and records the thread it dies on. */
class cRecordingTestBlock final : public Block::abcFilter
{
public:
    explicit cRecordingTestBlock(const Block::cCreateArguments& args) : abcFilter(args)
    {
        Block::createParamWithMeta(fLevel, args, "Level", 0.5f);
        std::lock_guard<std::mutex> lock(gRecords.mutex);
        gRecords.made.push_back(args);
    }
    ~cRecordingTestBlock() override
    {
        std::lock_guard<std::mutex> lock(gRecords.mutex);
        gRecords.destroyedOn.push_back(std::this_thread::get_id());
    }

protected:
    void processAudio(Block::cAudioBatchBuffer&) noexcept override {}

private:
    Model::cFloatWrap fLevel;
};

Block::pBlock createRecordingTestBlock(const Block::cCreateArguments& args)
{
    return std::make_shared<cRecordingTestBlock>(args);
}

/** Defines graph(prefix, gain): inAudio -> cGain (prefix + "Gain" = gain) -> outAudio, then swapAudioRoot. */
constexpr const char* kGraphScript = R"(
function graph(prefix, gain)
  cpp:proc("createBlock", "g", "cGain", "", prefix)
  cpp:set(prefix .. "Gain", gain)
  cpp:proc("connect", "inAudio", "g.in")
  cpp:proc("connect", "g.out", "outAudio")
  cpp:proc("swapAudioRoot")
end
function try(f, ...)
  local ok, message = pcall(f, ...)
  if ok then return "" end
  return tostring(message)
end
)";

class LuaGGUIWindowAudioGraphProcsTest : public GUITesting::WindowFixture
{
protected:
    void SetUp() override
    {
        WindowFixture::SetUp();
        {
            std::lock_guard<std::mutex> lock(gRecords.mutex);
            gRecords.made.clear();
            gRecords.destroyedOn.clear();
        }
        store = makeStore();
        engineHandle = store->createObserverHandle(nullptr, false, -1);
        engineParamHandle = store->createObserverHandle(nullptr, false, 20000);
        auto environment = std::make_shared<EngineTest::cTestEnvironment>();
        environment->fLayouts = {EngineTest::makeLayout(2, 2)};
        environment->fBootScript = cAudioBootScript{EngineTest::kPassThroughBoot, "/app/AudioBoot.lua"};
        engine.reset(static_cast<cTamberAudioEngine*>(AudioEngine_createInstance(environment).release()));
        static_cast<Block::cBlockFactory&>(*engine->getBlockFactory())
            .registerType("cRecordingTest", &createRecordingTestBlock);
        engine->init(store, engineHandle, engineParamHandle, driveManager);
        instance.factory = engine->getBlockFactory();
        instance.handOver = engine->getAudioRootHandOver();
    }
    void TearDown() override
    {
        windows.clear();
        engine.reset();
        {
            // The recorded arguments hold the store: kept, they would keep this test's instance alive for the next.
            std::lock_guard<std::mutex> lock(gRecords.mutex);
            gRecords.made.clear();
        }
        WindowFixture::TearDown();
    }

    /** The window as the instance makes it: the engine's handles and drive manager, "GUIBoot.lua" = script. */
    cLuaGGUIWindow& makeGraphWindow(const std::string& script = kGraphScript)
    {
        write("app", "GUIBoot.lua", script);
        windows.push_back(
            std::make_shared<cLuaGGUIWindow>(&instance, store, engineHandle, engineParamHandle, driveManager));
        return *windows.back();
    }

    void prepare() { engine->prepare(2, 2, 44100.0f, 64, false); }

    /** Runs noise through the engine in blocks of 64; the left output. */
    std::vector<float> run(const std::vector<float>& input)
    {
        std::vector<float> output(input.size());
        for (size_t start = 0; start < input.size(); start += 64)
        {
            std::vector<float> left(input.begin() + static_cast<std::ptrdiff_t>(start),
                                    input.begin() + static_cast<std::ptrdiff_t>(start + 64));
            std::vector<float> right = left;
            float* channels[] = {left.data(), right.data()};
            engine->process(64, channels, 2, 2, 0, nullptr);
            std::copy(left.begin(), left.end(), output.begin() + static_cast<std::ptrdiff_t>(start));
        }
        return output;
    }

    /** The gain the live graph applies: the output over the input 64 samples earlier, from sample 1024 on; NaN
        when the ratio is not one constant. */
    float measuredGain()
    {
        const std::vector<float> noise = EngineTest::makeNoise(4096, 7);
        const std::vector<float> out = run(noise);
        const float gain = out[2048] / noise[2048 - 64];
        for (size_t i = 1024; i < noise.size(); ++i)
        {
            if (std::fabs(out[i] - noise[i - 64] * gain) > 1e-6f)
                return NAN;
        }
        return gain;
    }

    float count() { return number(store, "AudioRootPtrCount"); }
    /** Overwrites "AudioRootPtr" as a script or a restored state may. */
    void setText(const std::string& value)
    {
        store->setString(store->find("AudioRootPtr"), value.data(), static_cast<int>(value.size()));
    }
    /** The result of the script's try around the procedure call code (a Lua expression list). */
    std::string tryProc(cLuaGGUIWindow& window, const std::string& arguments)
    {
        return lua(window, "return try(function() cpp:proc(" + arguments + ") end)").asString();
    }
    const Block::cAudioRootHandOver& handOver() { return *engine->getAudioRootHandOver(); }

    Model::pStore store;
    Model::ObserverHandle engineHandle;
    Model::ObserverHandle engineParamHandle;
    Block::pDriveManager driveManager = std::make_shared<Block::cDriveManager>();
    std::unique_ptr<cTamberAudioEngine> engine;
};

} // namespace

TEST_F(LuaGGUIWindowAudioGraphProcsTest, ScriptGraphSwappedInPlaysItsGainAfterTheNextPrepare)
{
    cLuaGGUIWindow& window = makeGraphWindow();
    prepare();
    EXPECT_FLOAT_EQ(measuredGain(), 1.0f) << "the boot script's pass-through";

    lua(window, "graph('A_', 0.375)");
    EXPECT_FLOAT_EQ(measuredGain(), 1.0f) << "a published root waits for the next prepare";
    prepare();
    EXPECT_FLOAT_EQ(measuredGain(), 0.375f);
    EXPECT_EQ(count(), 1.0f);
    ASSERT_NE(window.getRootBlock(), nullptr);
    EXPECT_TRUE(window.getRootBlock()->getConstruct()->getBlocks().empty()) << "the next graph starts empty";
}

// Each step's swaps use fresh prefixes and gains: a stale root cannot sound right by sharing the newest one's keys.
TEST_F(LuaGGUIWindowAudioGraphProcsTest, ThePrepareAdoptsTheNewestRootAtEveryStep)
{
    cLuaGGUIWindow& window = makeGraphWindow();
    prepare();
    struct Step
    {
        int swaps;        // graphs swapped in before the prepare, gains 1/2, 1/4, ... of the step
        float gain;       // the newest one's
        float count;      // "AudioRootPtrCount" after the prepare
    };
    const Step steps[] = {{1, 0.5f, 1.0f}, {2, 0.375f, 2.0f}, {0, 0.375f, 2.0f}, {3, 0.125f, 3.0f}, {1, 0.625f, 4.0f}};
    int graph = 0;
    for (const Step& step : steps)
    {
        SCOPED_TRACE(graph);
        std::vector<std::weak_ptr<Block::iBlock>> swapped;
        for (int i = 0; i < step.swaps; ++i, ++graph)
        {
            const float gain = i + 1 == step.swaps ? step.gain : 0.0625f * static_cast<float>(i + 1);
            swapped.push_back(window.getRootBlock());
            lua(window, "graph('S" + std::to_string(graph) + "_', " + std::to_string(gain) + ")");
        }
        for (size_t i = 0; i + 1 < swapped.size(); ++i)
            EXPECT_TRUE(swapped[i].expired()) << "replaced before a prepare: freed by the swap after it";
        EXPECT_LE(handOver().getPendingCount(), 1u) << "one root waits, however many were swapped in";
        prepare();
        EXPECT_EQ(count(), step.count);
        EXPECT_FLOAT_EQ(measuredGain(), step.gain);
        window.GUIFlush();
        EXPECT_EQ(handOver().getRetiredCount(), 0u) << "the acknowledgement frees the root let go of";
    }
}

// 699 swaps while audio runs, then one prepare: the output is the last graph's (RMS of the noise times its gain).
TEST_F(LuaGGUIWindowAudioGraphProcsTest, ManySwapsWhileAudioRunsThenOnePreparePlaysTheLastGraph)
{
    cLuaGGUIWindow& window = makeGraphWindow();
    prepare();
    const std::vector<float> noise = EngineTest::makeNoise(4096, 11);
    const auto gainOf = [](int i) { return 0.25f + static_cast<float>(i % 97) / 200.0f; };
    for (int i = 0; i < 699; ++i)
    {
        lua(window, "graph('M" + std::to_string(i) + "_', " + std::to_string(gainOf(i)) + ")");
        run(std::vector<float>(noise.begin(), noise.begin() + 64));
        window.GUIFlush();
    }
    prepare();
    const std::vector<float> out = run(noise);
    double inEnergy = 0.0, outEnergy = 0.0;
    for (size_t i = 1024; i < out.size(); ++i)
    {
        inEnergy += static_cast<double>(noise[i - 64]) * noise[i - 64];
        outEnergy += static_cast<double>(out[i]) * out[i];
    }
    const double expected = std::stod(std::to_string(gainOf(698))); // as the script read it
    EXPECT_NEAR(std::sqrt(outEnergy / inEnergy), expected, 1e-5);
    EXPECT_EQ(count(), 1.0f) << "one adoption: the newest";
}

// Each graph a script swaps in makes its own keys (fresh prefix); once its root is let go of, they go with it and
// the store holds as many objects as before, however many graphs came and went. What other owners made or took
// up stays: the product's key a graph's block found, a script's own key, a key the script asked the id of.
TEST_F(LuaGGUIWindowAudioGraphProcsTest, TenThousandSwapsWithFreshPrefixesKeepTheStoreFlat)
{
    store->setFloat(store->create("P_Gain", Model::kTypeFloat), 0.5f); // the product's, before any graph
    cLuaGGUIWindow& window = makeGraphWindow(std::string(kGraphScript) + R"(
function fresh(i)
  cpp:proc("createBlock", "g", "cGain", "", "F" .. i .. "_")
  cpp:proc("createBlock", "p", "cGain", "", "P_")
  cpp:set("F" .. i .. "_Gain", 0.5)
  cpp:proc("connect", "inAudio", "g.in")
  cpp:proc("connect", "g.out", "p.in")
  cpp:proc("connect", "p.out", "outAudio")
  cpp:proc("swapAudioRoot")
end
)");
    prepare();
    lua(window, "cpp:create('ScriptOwn', 3)");
    const int liveBefore = store->getLiveObjectCount();
    const int idsBefore = store->getObjectCount();

    lua(window, "fresh(0)");
    prepare();
    window.GUIFlush();
    const int perGraph = store->getLiveObjectCount() - liveBefore;
    EXPECT_GT(perGraph, 0) << "a graph's block makes keys of its own";
    lua(window, "asked = cpp:nameToId('F0_Gain')");

    for (int i = 1; i < 10000; ++i)
    {
        lua(window, "fresh(" + std::to_string(i) + ")");
        prepare();
        window.GUIFlush();
    }
    EXPECT_FLOAT_EQ(measuredGain(), 0.25f);
    // An empty graph last: every script graph has gone.
    lua(window, "cpp:proc('connect', 'inAudio', 'outAudio') cpp:proc('swapAudioRoot')");
    prepare();
    window.GUIFlush();
    EXPECT_FLOAT_EQ(measuredGain(), 1.0f);

    const int keptByScript = 1; // "F0_Gain", whose id the script holds
    EXPECT_EQ(store->getLiveObjectCount(), liveBefore + keptByScript);
    EXPECT_LE(store->getObjectCount(), idsBefore + 3 * perGraph) << "freed ids are taken again";
    EXPECT_EQ(number(store, "P_Gain"), 0.5f);
    EXPECT_EQ(number(store, "ScriptOwn"), 3.0f);
    EXPECT_EQ(store->find("F0_Gain"), static_cast<int>(lua(window, "return asked").asNumber()));
    EXPECT_EQ(store->find("F9999_Gain"), -1);
}

TEST_F(LuaGGUIWindowAudioGraphProcsTest, ReplacedRootsWaitUntilTheAcknowledgementFreesThem)
{
    cLuaGGUIWindow& window = makeGraphWindow();
    lua(window, "graph('A_', 0.5)");
    prepare();
    const std::weak_ptr<Block::iBlock> a = engine->getRoot();
    window.GUIFlush();
    EXPECT_FALSE(a.expired()) << "the root in use";

    lua(window, "graph('B_', 0.25)");
    const std::string published = text(store, "AudioRootPtr");
    lua(window, "graph('C_', 0.125)");
    prepare();
    EXPECT_FALSE(a.expired()) << "the engine let the old root go, the hand-over still holds it";
    EXPECT_EQ(handOver().getRetiredCount(), 1u);
    window.GUIFlush();
    EXPECT_TRUE(a.expired()) << "the acknowledgement frees the root let go of";
    EXPECT_NE(text(store, "AudioRootPtr"), published) << "the pointer object names the newest publication";

    prepare();
    EXPECT_EQ(count(), 2.0f) << "a prepare without a new publication adopts nothing";
    EXPECT_FLOAT_EQ(measuredGain(), 0.125f);
}

TEST_F(LuaGGUIWindowAudioGraphProcsTest, ReplacedRootsDieOnTheMessageThreadNeverOnTheAudioThread)
{
    cLuaGGUIWindow& window = makeGraphWindow(std::string(kGraphScript) + R"(
function recorded(name)
  cpp:proc("createBlock", name, "cRecordingTest", "", name .. "_")
  cpp:proc("connect", "inAudio", name .. ".in")
  cpp:proc("connect", name .. ".out", "outAudio")
  cpp:proc("swapAudioRoot")
end
)");
    const std::vector<float> noise = EngineTest::makeNoise(1024, 3);
    for (const char* name : {"R1", "R2", "R3", "R4"})
    {
        lua(window, std::string("recorded('") + name + "')");
        // Prepare and process on a thread of their own, as a host's audio side does.
        std::thread audio([&] {
            prepare();
            run(noise);
        });
        audio.join();
        window.GUIFlush();
    }
    std::lock_guard<std::mutex> lock(gRecords.mutex);
    ASSERT_EQ(gRecords.destroyedOn.size(), 3u) << "every root before the one in use was freed";
    for (const std::thread::id& thread : gRecords.destroyedOn)
        EXPECT_EQ(thread, std::this_thread::get_id());
}

// A script builds graphs, sets their blocks' parameters (before and after the swap) and swaps them in while the
// audio side runs blocks and prepares now and then, as a host does: the hand-over is all the two sides share.
TEST_F(LuaGGUIWindowAudioGraphProcsTest, ConcurrentScriptGraphsSwapWhileAudioRuns)
{
    cLuaGGUIWindow& window = makeGraphWindow(std::string(kGraphScript) + R"(
function busy(i)
  local prefix = "C" .. i .. "_"
  if i > 0 then cpp:set("C" .. (i - 1) .. "_hGain", 0.25 + (i % 3) / 4) end -- the newest graph, maybe live now
  cpp:proc("createBlock", "g", "cGain", "", prefix)
  cpp:set(prefix .. "Gain", 0.25 + (i % 4) / 8)
  cpp:proc("createBlock", "h", "cGain", "", prefix .. "h")
  cpp:proc("connect", "inAudio", "g.in")
  cpp:set(prefix .. "hGain", 0.5)
  cpp:proc("connect", "g.out", "h.in")
  cpp:proc("connect", "h.out", "outAudio")
  cpp:proc("swapAudioRoot")
  cpp:set(prefix .. "Gain", 0.75)
end
)");
    prepare();
    std::atomic<bool> stop{false};
    std::atomic<int> prepares{0};
    std::thread audio([&] {
        const std::vector<float> noise = EngineTest::makeNoise(64, 5);
        for (int block = 0; !stop.load(); ++block)
        {
            std::vector<float> left = noise, right = noise;
            float* channels[] = {left.data(), right.data()};
            engine->process(64, channels, 2, 2, 0, nullptr);
            if (block % 16 == 15)
            {
                prepare();
                prepares.fetch_add(1);
            }
        }
    });
    for (int i = 0; i < 200; ++i)
    {
        lua(window, "busy(" + std::to_string(i) + ")");
        window.GUIFlush();
    }
    while (prepares.load() < 3)
        std::this_thread::yield();
    stop.store(true);
    audio.join();
    prepare();
    window.GUIFlush();
    // When the audio thread adopted the last graph it may have played a few batches before the value set after
    // its swap arrived; the gain then glides to it (about 8 ms a time constant): let it arrive before measuring.
    run(EngineTest::makeNoise(16384, 3));
    EXPECT_FLOAT_EQ(measuredGain(), 0.75f * 0.5f) << "the last graph, with the values set last";
    EXPECT_EQ(handOver().getRetiredCount(), 0u);
}

TEST_F(LuaGGUIWindowAudioGraphProcsTest, JunkOrOldTokensInThePointerObjectLeaveTheGraph)
{
    cLuaGGUIWindow& window = makeGraphWindow();
    const std::string engineOwn = text(store, "AudioRootPtr");
    lua(window, "graph('A_', 0.5)");
    const std::string adoptedA = text(store, "AudioRootPtr");
    prepare();
    window.GUIFlush();
    lua(window, "graph('B_', 0.25)");
    prepare();
    window.GUIFlush();
    ASSERT_FLOAT_EQ(measuredGain(), 0.25f);

    const std::string address(8, '\x7f');
    for (const std::string& junk : {std::string("junk"), std::string(), engineOwn, adoptedA, address,
                                    std::string("root:999"), std::string("root:01")})
    {
        setText(junk);
        prepare();
        EXPECT_EQ(count(), 2.0f) << junk;
        EXPECT_FLOAT_EQ(measuredGain(), 0.25f) << junk;
    }
}

TEST_F(LuaGGUIWindowAudioGraphProcsTest, CreateBlockReadsItsFlagsWhenTheCallCarriesThem)
{
    cLuaGGUIWindow& window = makeGraphWindow();
    struct Case
    {
        const char* name;
        const char* flags; // Lua text after the four required values
        bool stateSet;
        bool prefixSet;
    };
    const Case cases[] = {
        {"five", "", true, true},
        {"six", ", false", false, true},
        {"sixTrue", ", true", true, true},
        {"seven", ", true, false", true, false},
        {"sevenBoth", ", false, false", false, false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const std::string prefix = std::string(c.name) + "_";
        lua(window, std::string("cpp:proc('createBlock', '") + c.name + "', 'cRecordingTest', 'text " + c.name +
                        "', '" + prefix + "'" + c.flags + ")");
        std::lock_guard<std::mutex> lock(gRecords.mutex);
        ASSERT_FALSE(gRecords.made.empty());
        const Block::cCreateArguments& made = gRecords.made.back();
        EXPECT_EQ(made.fPath, std::string("Root/") + c.name);
        EXPECT_EQ(made.fTypeName, "cRecordingTest");
        EXPECT_EQ(made.fArgument, std::string("text ") + c.name) << "position 3 is the argument text";
        EXPECT_EQ(made.fPrefix, prefix) << "position 4 is the prefix";
        EXPECT_EQ(made.fAddToStateSet, c.stateSet);
        EXPECT_EQ(made.fAddToPrefixSet, c.prefixSet);
        EXPECT_EQ(made.fStore, store);
        // The root's own services, never the engine's: nothing reaches the block on the audio thread until the
        // engine adopts its root.
        const Block::pAudioRoot& services = cLuaGGUIWindowTestAccess::rootServices(window);
        ASSERT_NE(Model::asGroupedHandle(made.fObserverHandle), nullptr);
        ASSERT_NE(Model::asGroupedHandle(made.fParamObserverHandle), nullptr);
        EXPECT_EQ(Model::asGroupedHandle(made.fObserverHandle)->getTarget(), services->fObserverHandle);
        EXPECT_EQ(Model::asGroupedHandle(made.fParamObserverHandle)->getTarget(), services->fParamObserverHandle);
        EXPECT_EQ(made.fDriveManager, services->fDriveManager);
        EXPECT_NE(services->fParamObserverHandle, engineParamHandle);
        EXPECT_NE(made.fDriveManager, driveManager);
        EXPECT_NE(made.fGlobals, nullptr);
        ASSERT_NE(window.getRootBlock()->getConstruct()->getBlock(c.name), nullptr) << "held under the bare name";

        // What a user of the flags sees: the block's parameter in the state set and the prefix set, or not.
        const int levelId = store->find((prefix + "Level").c_str());
        const auto inSet = [&](const std::string& set) {
            const int setId = store->find(set.c_str());
            if (setId == -1)
                return false;
            const std::vector<int32_t> members = Model::readSetMembers(store, setId);
            return std::find(members.begin(), members.end(), levelId) != members.end();
        };
        EXPECT_EQ(inSet("Set_State"), c.stateSet && c.prefixSet);
        EXPECT_EQ(inSet("Set_" + std::string(c.name)), c.prefixSet);
    }
}

TEST_F(LuaGGUIWindowAudioGraphProcsTest, RefusedCallsRaiseAndLeaveTheGraphAsItWas)
{
    cLuaGGUIWindow& window = makeGraphWindow();
    lua(window, "cpp:proc('createBlock', 'g', 'cGain', '', 'A_') cpp:set('A_Gain', 0.5)");
    struct Case
    {
        const char* call;
        const char* message;
    };
    const Case cases[] = {
        {"'createBlock', 'x', 'cNoSuchType', '', 'X_'", "Unknown block type: cNoSuchType"},
        {"'createBlock', 'x', 'cGain', ''", "createBlock: missing argument 4"},
        {"'createBlock', 'x'", "createBlock: missing argument 2"},
        {"'connect'", "connect: missing argument 1"},
        {"'createBlock', 'x', 'cGain', '', 'X_', 'not a flag'", "boolean"},
        {"'connect', 'inAudio', 'nobody.in'", "Unknown block"},
        {"'connect', 'inAudio', 'g.nowhere'", "Unknown port"},
        {"'connect', 'nobody.out', 'outAudio'", "Unknown block"},
        {"'connect', 'inAudio'", "connect: missing argument 2"},
        {"'setOfflineRendering'", "setOfflineRendering: missing argument 1"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.call);
        const std::string message = tryProc(window, c.call);
        EXPECT_FALSE(message.empty()) << "the call raises";
        EXPECT_NE(message.find(c.message), std::string::npos) << message;
        EXPECT_EQ(window.getRootBlock()->getConstruct()->getBlocks().size(), 1u) << "nothing was added";
    }
    EXPECT_TRUE(instance.offlineRequests.empty());

    // The graph built so far still works as it was: wired now, it plays its gain.
    lua(window, "cpp:proc('connect', 'inAudio', 'g.in') cpp:proc('connect', 'g.out', 'outAudio') "
                "cpp:proc('swapAudioRoot')");
    prepare();
    EXPECT_FLOAT_EQ(measuredGain(), 0.5f);
}

TEST_F(LuaGGUIWindowAudioGraphProcsTest, SetOfflineRenderingPassesTheSwitchToTheInstance)
{
    cLuaGGUIWindow& window = makeGraphWindow();
    lua(window, "cpp:proc('setOfflineRendering', true) cpp:proc('setOfflineRendering', false)");
    EXPECT_EQ(instance.offlineRequests, (std::vector<bool>{true, false}));
}

TEST_F(LuaGGUIWindowAudioGraphProcsTest, ChangeHandlerFreesRetiredRootsForUserIdOneOnly)
{
    cLuaGGUIWindow& window = makeGraphWindow();
    lua(window, "graph('A_', 0.5)");
    prepare();
    lua(window, "graph('B_', 0.25)");
    prepare();
    ASSERT_EQ(handOver().getRetiredCount(), 1u);
    const int countId = store->find("AudioRootPtrCount");

    window.objectChanged(countId, 5);
    EXPECT_EQ(handOver().getRetiredCount(), 1u) << "user id 5 does nothing";
    // An id no slot belongs to only gets an empty sample-data slot, which waits for nothing.
    window.objectChanged(9998, 0);
    ASSERT_EQ(cLuaGGUIWindowTestAccess::sampleDataSlots(window).count(9998), 1u);
    EXPECT_FALSE(cLuaGGUIWindowTestAccess::sampleDataSlots(window).at(9998).isWaiting());
    EXPECT_EQ(handOver().getRetiredCount(), 1u);

    window.objectChanged(countId, 1);
    EXPECT_EQ(handOver().getRetiredCount(), 0u) << "user id 1 frees the roots the engine let go of";
}

TEST_F(LuaGGUIWindowAudioGraphProcsTest, SampleDataHandedOverIsAcknowledgedThroughItsCountObject)
{
    cLuaGGUIWindow& window = makeGraphWindow();
    Block::cSampleSourceHandOver& registry = Block::cSampleSourceHandOver::instance();
    registry.collect();
    const int32_t heldBefore = registry.getHeldCount();
    Block::cSampleSourceConsumer consumer;
    consumer.init(store, "Kit");

    const auto holderOf = [](int32_t frames) {
        auto holder = std::make_shared<cSampleDataHolder>();
        holder->hold(std::make_shared<cTamberSampleData>(std::vector<float>(static_cast<size_t>(frames), 0.25f), 1,
                                                         44100u, false));
        return holder;
    };
    std::weak_ptr<cTamberSampleData> first;
    {
        auto holder = holderOf(100);
        first = std::shared_ptr<cTamberSampleData>(holder, holder->get());
        cLuaGGUIWindowTestAccess::handOverSampleData(window, "KitSampleSourcePtr", holder);
    }
    const int countId = store->find("KitSampleSourcePtrCount");
    const auto& slot = cLuaGGUIWindowTestAccess::sampleDataSlots(window).at(countId);
    EXPECT_TRUE(slot.isWaiting());
    EXPECT_TRUE(consumer.refresh());
    EXPECT_EQ(consumer.getHeld().fFrames, 100);
    window.GUIFlush();
    EXPECT_FALSE(slot.isWaiting()) << "the consumer's count change acknowledged the slot";

    cLuaGGUIWindowTestAccess::handOverSampleData(window, "KitSampleSourcePtr", holderOf(200));
    EXPECT_TRUE(consumer.refresh());
    EXPECT_EQ(consumer.getHeld().fFrames, 200);
    EXPECT_FALSE(first.expired()) << "kept until the acknowledgement";
    window.GUIFlush();
    EXPECT_TRUE(first.expired()) << "released and collected at the acknowledgement";
    EXPECT_EQ(registry.getHeldCount(), heldBefore + 1);
}

namespace
{

/** An instance booted from a small product whose window script switches offline rendering from its idle,
    following the store object "TestOffline". */
class LuaGGUIWindowOfflineRenderingTest : public TamberGlobalsFixture
{
protected:
    void SetUp() override
    {
        TamberGlobalsFixture::SetUp();
        setAlertPresenter([](const std::string&, const std::string&) { return true; });
        write("app", "Params.csv", "SymbolName,Default,Type,HostTextStyle,Set_State,Set_HostExposed\r\n");
        write("app", "Boot.lua", "cpp:create('TestOffline', 0)\n");
        write("app", "AudioBoot.lua", EngineTest::kPassThroughBoot);
        write("app", "BusesLayout.lua", "return { { [\"in\"] = { { \"Input\", \"stereo\", true, false } }, "
                                        "out = { { \"Output\", \"stereo\", true, false } } } }");
        write("app", "GUIBoot.lua", R"(
local applied = 0
function idle()
  local wanted = cpp:get('TestOffline')
  if wanted ~= applied then
    applied = wanted
    cpp:proc('setOfflineRendering', wanted == 1)
  end
end
)");
    }
    /** Waits up to two seconds for condition. */
    template <typename tCondition>
    static bool waitFor(tCondition condition)
    {
        for (int i = 0; i < 2000 && !condition(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return condition();
    }
};

} // namespace

TEST_F(LuaGGUIWindowOfflineRenderingTest, TheScriptSwitchMovesTheInstanceStateWord)
{
    cTamberInstance instance(nullptr);
    ASSERT_TRUE(instance.isBooted());
    instance.prepare(2, 2, 44100.0f, 64, false);
    const int offlineId = instance.getStore()->find("TestOffline");
    ASSERT_NE(offlineId, -1);

    instance.getStore()->setFloat(offlineId, 1.0f);
    instance.idle();
    EXPECT_GE(instance.getStateWord(), kInstanceOfflineRequested) << "requested at once";
    EXPECT_TRUE(waitFor([&] { return instance.getStateWord() == kInstanceOfflineRunning; }))
        << "the instance thread renders";

    instance.getStore()->setFloat(offlineId, 0.0f);
    instance.idle();
    EXPECT_TRUE(waitFor([&] { return instance.getStateWord() == kInstanceIdle; }))
        << "back to online processing after the block in progress";
}
