// The window's audio-graph procedures against a real engine on the window's
// store: a GUI script builds graphs and swaps them in, the test prepares and
// processes the engine as a host would and lets the window acknowledge the
// hand-overs through its flush.

#include <gtest/gtest.h>

#include <algorithm>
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
    const cModelPtrSlot<Block::iBlock>& rootSlot(cLuaGGUIWindow& window)
    {
        return cLuaGGUIWindowTestAccess::audioRootSlots(window).at(store->find("AudioRootPtrCount"));
    }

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

TEST_F(LuaGGUIWindowAudioGraphProcsTest, SwapsBeforeAnAcknowledgementWaitAndTheLatestPendingOneWins)
{
    cLuaGGUIWindow& window = makeGraphWindow();
    lua(window, "graph('A_', 0.5)");
    const std::string first = text(store, "AudioRootPtr");
    lua(window, "graph('B_', 0.25)");
    EXPECT_EQ(text(store, "AudioRootPtr"), first) << "the second root waits while the first is not adopted";
    const std::weak_ptr<Block::iBlock> second = rootSlot(window).getPending();
    lua(window, "graph('C_', 0.125)");
    EXPECT_TRUE(second.expired()) << "a third swap replaces the pending second root";
    EXPECT_TRUE(rootSlot(window).isWaiting());

    prepare();
    EXPECT_FLOAT_EQ(measuredGain(), 0.5f);
    EXPECT_EQ(count(), 1.0f);
    window.GUIFlush();
    EXPECT_NE(text(store, "AudioRootPtr"), first) << "the acknowledgement publishes the pending root";
    EXPECT_FALSE(rootSlot(window).getPending());
    prepare();
    EXPECT_FLOAT_EQ(measuredGain(), 0.125f) << "the second root was never adopted";
    EXPECT_EQ(count(), 2.0f);
}

TEST_F(LuaGGUIWindowAudioGraphProcsTest, AcknowledgementFreesTheRootBeforeTheOneInUse)
{
    cLuaGGUIWindow& window = makeGraphWindow();
    lua(window, "graph('A_', 0.5)");
    const std::weak_ptr<Block::iBlock> a = rootSlot(window).getSlot(0);
    prepare();
    window.GUIFlush();
    EXPECT_FALSE(rootSlot(window).isWaiting());
    EXPECT_EQ(rootSlot(window).getIndex(), 1u);
    EXPECT_FALSE(a.expired()) << "the root in use stays in its slot";

    lua(window, "graph('B_', 0.25)");
    const std::string published = text(store, "AudioRootPtr");
    prepare();
    EXPECT_FALSE(a.expired()) << "the engine let the old root go, the window still holds it";
    window.GUIFlush();
    EXPECT_TRUE(a.expired()) << "the acknowledgement frees the root before the one in use";
    EXPECT_EQ(rootSlot(window).getIndex(), 0u);
    EXPECT_FALSE(rootSlot(window).isWaiting());
    EXPECT_EQ(text(store, "AudioRootPtr"), published) << "the pointer object still names the root in use";

    prepare();
    EXPECT_EQ(count(), 2.0f) << "a prepare without a new publication adopts nothing";
    EXPECT_FLOAT_EQ(measuredGain(), 0.25f);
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
        EXPECT_EQ(made.fObserverHandle, engineHandle);
        EXPECT_EQ(made.fParamObserverHandle, engineParamHandle);
        EXPECT_EQ(made.fDriveManager, driveManager);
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

TEST_F(LuaGGUIWindowAudioGraphProcsTest, ChangeHandlerAcknowledgesByUserIdAndIgnoresOthers)
{
    cLuaGGUIWindow& window = makeGraphWindow();
    lua(window, "graph('A_', 0.5)");
    const int countId = store->find("AudioRootPtrCount");
    ASSERT_TRUE(rootSlot(window).isWaiting());

    window.objectChanged(countId, 5);
    EXPECT_TRUE(rootSlot(window).isWaiting()) << "user id 5 does nothing";
    EXPECT_EQ(cLuaGGUIWindowTestAccess::sampleDataSlots(window).size(), 0u);

    // An id no slot belongs to only gets an empty slot, which waits for nothing.
    window.objectChanged(9999, 1);
    window.objectChanged(9998, 0);
    ASSERT_EQ(cLuaGGUIWindowTestAccess::audioRootSlots(window).count(9999), 1u);
    EXPECT_FALSE(cLuaGGUIWindowTestAccess::audioRootSlots(window).at(9999).isWaiting());
    ASSERT_EQ(cLuaGGUIWindowTestAccess::sampleDataSlots(window).count(9998), 1u);
    EXPECT_FALSE(cLuaGGUIWindowTestAccess::sampleDataSlots(window).at(9998).isWaiting());
    EXPECT_TRUE(rootSlot(window).isWaiting());

    window.objectChanged(countId, 1);
    EXPECT_FALSE(rootSlot(window).isWaiting()) << "user id 1 acknowledges the root slot";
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
