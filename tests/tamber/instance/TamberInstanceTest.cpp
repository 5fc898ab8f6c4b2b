#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../../products/BrindleProductFiles.h"
#include "../../utilities/WAVTestFiles.h"
#include "../globals/TamberGlobalsFixture.h"
#include "../gui/TamberGUIResourceLoadersTestHooks.h"
#include "../samples/TamberSampleDataTestHooks.h"
#include "TamberHostParamsTestSupport.h"
#include "platform/model/ModelSets.h"
#include "tamber/globals/AESampleManagerInterface.h"
#include "tamber/globals/SampleSetScanners.h"
#include "tamber/gui/TamberGUIResourceLoaders.h"
#include "tamber/samples/TamberSampleData.h"
#include "tamber/instance/TamberBroadcasts.h"
#include "tamber/instance/TamberInstance.h"
#include "tamber/instance/TamberInstanceFactory.h"
#include "tamber/resources/TamberProductIdentity.h"
#include "tamber/engine/TamberAudioEngine.h"
#include "utilities/Alerts.h"

namespace
{

constexpr const char* kBusesLayout =
    "return { { [\"in\"] = { { \"Input\", \"stereo\", true, false } }, "
    "out = { { \"Output\", \"stereo\", true, false } } } }";
constexpr const char* kPassThroughAudioBoot = "cpp:proc('connect', 'inAudio', 'outAudio')\n";
constexpr const char* kParams = "SymbolName,Default,Type,HostTextStyle,Set_State,Set_HostExposed\r\n"
                                "Gain,0.5,float,%,1,1\r\n"
                                "Pan,0.25,float,pan,1,1\r\n"
                                "Hidden,0.75,float,,1,\r\n";

/** Waits up to two seconds for condition. */
template <typename tCondition>
bool waitFor(tCondition condition)
{
    for (int i = 0; i < 2000; ++i)
    {
        if (condition())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return condition();
}

/** The non-empty texts an instance's window puts into "CommandLine", in the order it puts them. */
class CommandLineRecorder : public Model::iObserver
{
public:
    explicit CommandLineRecorder(const Model::pStore& store)
        : store(store), id(Model::getIdOrThrow(store, "CommandLine")), handle(store->createObserverHandle(this, true, -1))
    {
        store->addListener(handle, id, 1, nullptr, false);
    }
    ~CommandLineRecorder() override { store->removeListener(handle, id, 1, nullptr); }
    void objectChanged(int, int) override
    {
        std::string text;
        store->getString(id, text);
        // The window empties the text before each delivery so that a repeat notifies again.
        if (!text.empty())
            seen.push_back(text);
    }

    Model::pStore store;
    int id;
    Model::ObserverHandle handle;
    std::vector<std::string> seen;
};

} // namespace

class TamberInstanceTest : public TamberGlobalsFixture
{
protected:
    void SetUp() override
    {
        TamberGlobalsFixture::SetUp();
        setAlertPresenter([this](const std::string&, const std::string& message) {
            std::lock_guard<std::mutex> lock(alertMutex);
            alerts.push_back(message);
            return true;
        });
    }

    /** Writes the product's app data: parameter table, boot scripts and bus layouts (null: left out). */
    void writeProduct(const char* params = kParams, const char* boot = "",
                      const char* audioBoot = kPassThroughAudioBoot)
    {
        if (params)
            write("app", "Params.csv", params);
        if (boot)
            write("app", "Boot.lua", boot);
        if (audioBoot)
            write("app", "AudioBoot.lua", audioBoot);
        write("app", "BusesLayout.lua", kBusesLayout);
        // Every instance builds its window at boot; a product without a window script would get the window's alert.
        write("app", "GUIBoot.lua", "");
    }

    /** Writes Brindle's product data as it ships into the app domain, then file name by name with the text given. */
    void writeBrindle(const std::vector<std::pair<std::string, std::string>>& replaced = {})
    {
        copyBrindleProduct(folderOf("app"));
        for (const auto& [name, text] : replaced)
            write("app", name, text);
    }

    std::unique_ptr<cTamberInstance> boot() { return std::make_unique<cTamberInstance>(&host); }

    /** Runs input through instance in host blocks of blockSize, the same signal on both channels; the left output. */
    static std::vector<float> processSignal(cTamberInstance& instance, const std::vector<float>& input,
                                            size_t blockSize)
    {
        std::vector<float> output;
        for (size_t start = 0; start < input.size(); start += blockSize)
        {
            const size_t n = std::min(blockSize, input.size() - start);
            std::vector<float> left(input.begin() + static_cast<std::ptrdiff_t>(start),
                                    input.begin() + static_cast<std::ptrdiff_t>(start + n));
            std::vector<float> right = left;
            float* channels[] = {left.data(), right.data()};
            instance.process(static_cast<int32_t>(n), channels, 2, 2, 0, nullptr);
            output.insert(output.end(), left.begin(), left.end());
        }
        return output;
    }

    static float value(cTamberInstance& instance, const char* name)
    {
        const Model::pStore& store = instance.getStore();
        return store->getFloat(Model::getIdOrThrow(store, name));
    }
    static std::string text(cTamberInstance& instance, const char* name)
    {
        std::string out;
        instance.getStore()->getString(Model::getIdOrThrow(instance.getStore(), name), out);
        return out;
    }
    static void set(cTamberInstance& instance, const char* name, float v)
    {
        const Model::pStore& store = instance.getStore();
        store->setFloat(store->create(name, Model::kTypeFloat), v);
    }
    std::vector<std::string> alertTexts()
    {
        std::lock_guard<std::mutex> lock(alertMutex);
        return alerts;
    }
    /** True when a captured trace line contains fragment. */
    bool traced(const std::string& fragment)
    {
        for (const std::string& line : capture.lines())
            if (line.find(fragment) != std::string::npos)
                return true;
        return false;
    }

    cRecordingHost host;
    std::mutex alertMutex;
    std::vector<std::string> alerts;
};

TEST_F(TamberInstanceTest, BootsFromTheAppFolderWithDefaults)
{
    writeProduct(kParams, "cpp:create('FromBoot', 7)\n");
    auto instance = boot();

    ASSERT_TRUE(instance->isBooted()) << (alertTexts().empty() ? "" : alertTexts().front());
    EXPECT_TRUE(alertTexts().empty());
    EXPECT_EQ(instance->getStore()->getMaxObjects(), 10000);
    EXPECT_EQ(value(*instance, "FromBoot"), 7.0f);
    EXPECT_EQ(value(*instance, "do_trace"), 0.0f);
    EXPECT_EQ(value(*instance, "TamberIdleRate"), 60.0f);
    EXPECT_EQ(value(*instance, "UserId"), -1.0f);
    EXPECT_EQ(value(*instance, "TamberZoom"), 1.0f);
    EXPECT_EQ(text(*instance, "Platform"), "linux");
    EXPECT_EQ(text(*instance, "BinaryType"), "VST");
    EXPECT_EQ(text(*instance, "HostDescription"), "Test Host");
    EXPECT_EQ(text(*instance, "StateProductName"), "Brindle");
    EXPECT_EQ(text(*instance, "BinaryName"), f / "bin/Brindle.so");

    const std::string uuid = text(*instance, "StateInstanceUUID");
    EXPECT_EQ(uuid.size(), 32u);
    EXPECT_EQ(uuid.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(text(*instance, "SessionUUID"), uuid);

    EXPECT_EQ(instance->getParamCount(), 2);
    EXPECT_STREQ(instance->getParamName(1), "Pan");
    EXPECT_EQ(instance->getParamAsText(0, 0.5f), "50%");
    EXPECT_EQ(instance->getIdleRate(), 60.0f);
    EXPECT_EQ(instance->getZoom(), 1.0f);
    EXPECT_TRUE(instance->hasEditor());
    const std::unique_ptr<PlugWrap::iGUI> gui(instance->createGUI(nullptr));
    EXPECT_NE(gui, nullptr) << "every instance has its window from boot on";

    PlugWrap::tPlugState state;
    instance->getState(state);
    EXPECT_EQ(state["StateInstanceUUID"], uuid);
    EXPECT_EQ(state["Gain"], "0.5");
    EXPECT_EQ(state.count("Hidden"), 1u);
}

TEST_F(TamberInstanceTest, BootGivesTheResourceCacheItsGUIAndSampleLoaders)
{
    resetGUIResourceLoaderRegistrationForTesting(); // the fixture emptied the slots
    resetSampleResourceLoaderRegistrationForTesting();
    writeProduct(kParams, "");
    auto instance = boot();
    ASSERT_TRUE(instance->isBooted());
    std::vector<tUserResourceLoader> loaders;
    std::vector<tUserResourcePostProcessor> processors;
    initUserResourceHandlers(loaders, processors);
    EXPECT_EQ(loaders[kUserResourceGUIBitmap], &loadGUIBitmapResource);
    EXPECT_EQ(loaders[kUserResourceGUIFont], &loadGUIFontResource);
    EXPECT_EQ(loaders[kUserResourceSample], &loadSampleResource);
    EXPECT_EQ(processors[0], &tamberProcessBitmap);
}

TEST_F(TamberInstanceTest, LogHeaderListsTheFactsInOrder)
{
    writeProduct();
    auto instance = boot();
    trace("after boot"); // the header goes out ahead of the next line

    std::string header;
    for (const std::string& line : capture.lines())
        if (line.find("\r\nTamber Boot\r\n") != std::string::npos)
            header = line.substr(line.find("\r\nTamber Boot\r\n"));
    ASSERT_FALSE(header.empty());
    header.resize(header.size() - 2); // the log line's own CR LF

    std::vector<std::string> keys;
    for (size_t start = 0, end; (end = header.find("\r\n", start)) != std::string::npos; start = end + 2)
        keys.push_back(header.substr(start, header.find(": ", start) < end ? header.find(": ", start) - start
                                                                            : end - start));
    const std::vector<std::string> expected = {
        "", "Tamber Boot", "InstanceId", "StateInstanceUUID", "SessionUUID", "ProductId", "ProductLineName",
        "PluginName", "PluginManufacturer", "OnlineInstallerName", "BinaryISA", "Version", "BinaryVersion",
        "TamberJuceVersion", "CurrentLogFile", "PlatformISA", "PlatformDescription", "BinBuildDate", "BinaryName",
        "BinaryType", "BinaryLocation", "HostDescription", "CommandLine", "ComputerName", "LocaleALL",
        "LocaleCOLLATE", "LocaleCTYPE", "LocaleMONETARY", "LocaleNUMERIC", "LocaleTIME", "StartDate",
        "RELEASE_BUILD", "Standalone", "MemorySizeMB", "CPUSpeedMHz", "CPUCores", "ProcessId",
        "UseLegacyAutomationParamIds", "OpenGLDisabledForHost", "FileLimitCountCur", "FileLimitCountMax",
        "TamberIdleRate",
    };
    EXPECT_EQ(keys, expected);
    EXPECT_NE(header.find("\r\nProductId: QMQM0001\r\n"), std::string::npos);
    EXPECT_NE(header.find("\r\nTamberIdleRate: 60\r\n"), std::string::npos);
    EXPECT_NE(header.find(std::string("\r\nTamberJuceVersion: ") + TAMBER_EXPECTED_JUCE_VERSION + "\r\n"),
              std::string::npos)
        << "the JUCE version of the build";
}

// Brindle as it ships (its data with what the build makes for it) names its version in the log header:
// a support request quoting the header says which release the user runs.
TEST_F(TamberInstanceTest, ShippedProductNamesItsVersionInTheLogHeader)
{
    writeBrindle();
    auto instance = boot();
    ASSERT_TRUE(instance->isBooted());
    trace("after boot"); // the header goes out ahead of the next line
    EXPECT_TRUE(traced(std::string("\r\nVersion: ") + getBinaryVersion() + "\r\n"));
}

// Two instances in one host: each window counts both, and a message one window's script broadcasts reaches the
// command line of a window at its next idle.
TEST_F(TamberInstanceTest, WindowsOfTwoInstancesCountBothAndHearEachOthersBroadcasts)
{
    writeProduct();
    write("app", "GUIBoot.lua",
          "cpp:create('Instances', 0) cpp:create('Broadcast', '')\n"
          "function idle()\n"
          "  cpp:set('Instances', cpp:proc('getNumberOfPlugInstances'))\n"
          "  local text = cpp:get('Broadcast')\n"
          "  if text ~= '' then cpp:set('Broadcast', '') cpp:proc('broadcastMessage', text) end\n"
          "end\n");
    auto first = boot();
    auto second = boot();
    ASSERT_TRUE(first->isBooted() && second->isBooted());
    first->idle();
    second->idle();
    EXPECT_EQ(2.0f, value(*first, "Instances"));
    EXPECT_EQ(2.0f, value(*second, "Instances"));

    const Model::pStore& store = first->getStore();
    store->setString(Model::getIdOrThrow(store, "Broadcast"), "play 3", -1);
    first->idle(); // the script sends
    second->idle();
    EXPECT_EQ("play 3", text(*second, "CommandLine"));
}

TEST_F(TamberInstanceTest, TableValuesWinOverBootValuesButTheHeaderShowsTheBootValue)
{
    writeProduct("SymbolName,Default,Type\r\nTamberIdleRate,45,float\r\n");
    write("user", "Settings/idlerate30.txt", "");
    auto instance = boot();
    trace("after boot");
    EXPECT_EQ(value(*instance, "TamberIdleRate"), 45.0f);
    EXPECT_EQ(instance->getIdleRate(), 45.0f);
    EXPECT_TRUE(traced("\r\nTamberIdleRate: 30\r\n"));
}

TEST_F(TamberInstanceTest, MaxModelObjectsFileSizesTheStore)
{
    const struct
    {
        const char* text;
        int expected;
    } cases[] = {{"20000", 20000}, {"20000\n", 10000}, {"abc", 10000}, {"3", 10000}};
    for (const auto& c : cases)
    {
        write("app", "MaxModelObjects.txt", c.text);
        clearResourceScanCache();
        resetTamberGlobals();
        writeProduct();
        auto instance = boot();
        EXPECT_TRUE(instance->isBooted()) << c.text;
        EXPECT_EQ(instance->getStore()->getMaxObjects(), c.expected) << '"' << c.text << '"';
    }
}

TEST_F(TamberInstanceTest, UserCsvGivesTheAccount)
{
    const struct
    {
        const char* text;
        float id;
        const char* name;
    } cases[] = {{"1234,drummer\r\n", 1234.0f, "drummer"}, {"1234\r\n", 1234.0f, ""}, {"", 0.0f, ""}};
    for (const auto& c : cases)
    {
        write("Vantor Online Installer/user", "user.csv", c.text);
        clearResourceScanCache();
        resetTamberGlobals();
        writeProduct();
        auto instance = boot();
        ASSERT_TRUE(instance->isBooted());
        EXPECT_EQ(value(*instance, "UserId"), c.id) << c.text;
        EXPECT_EQ(text(*instance, "UserForumNameCached"), c.name) << c.text;
    }
}

TEST_F(TamberInstanceTest, HostParameterWithoutReadoutEndsTheBootButTheThreadRuns)
{
    writeProduct("SymbolName,Default,Type,HostTextStyle,Set_HostExposed\r\n"
                 "Gain,0.5,float,%,1\r\n"
                 "Bare,0.5,float,,1\r\n");
    auto instance = boot();
    EXPECT_FALSE(instance->isBooted());
    const std::vector<std::string> texts = alertTexts();
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_NE(texts[0].find("cTamberInstance::doBoot() FAILED! exception: "
                            "Automation parameter has no readout spec: Bare"),
              std::string::npos)
        << texts[0];
    EXPECT_EQ(instance->getParamCount(), 1) << "only the complete entry is exposed";

    // The thread started: an offline render request is taken (its blocks pass untouched, as
    // every block of an instance whose boot failed does).
    instance->prepare(2, 2, 44100.0f, 256, false);
    EXPECT_TRUE(instance->requestOfflineRender(true));
    EXPECT_TRUE(waitFor([&] { return instance->getStateWord() == kInstanceOfflineRunning; }));
    EXPECT_EQ(instance->getLatencySamples(44100.0f), 0);
}

TEST_F(TamberInstanceTest, FailedBootLeavesAnInstanceThatAnswersSafely)
{
    writeProduct(kParams, "this is not lua (");
    auto instance = boot();
    EXPECT_FALSE(instance->isBooted());
    ASSERT_EQ(alertTexts().size(), 1u);
    EXPECT_NE(alertTexts()[0].find("cTamberInstance::doBoot() FAILED! exception: "), std::string::npos);

    std::vector<float> left(100, 0.5f);
    std::vector<float> right(100, -0.5f);
    float* channels[] = {left.data(), right.data()};
    instance->prepare(2, 2, 44100.0f, 100, false);
    instance->updateTransport(120.0f, 4, 4, true, 0.0, false);
    instance->process(100, channels, 2, 2, 0, nullptr);
    EXPECT_EQ(left[10], 0.5f) << "no engine: the block stays as the host gave it";
    EXPECT_EQ(instance->getParamCount(), 0);
    EXPECT_STREQ(instance->getParamName(0), "");
    instance->setParam(3, 1.0f);
    EXPECT_EQ(instance->getLatencySamples(44100.0f), 0) << "the block passes undelayed, so no latency";
    EXPECT_TRUE(instance->hasEditor());
    EXPECT_EQ(instance->getBlockFactory(), nullptr);
    instance->pushAutomationToHost();
    instance->idle();
    EXPECT_TRUE(instance->requestOfflineRender(true));
    instance.reset();
}

// A project opened while the product cannot start (a data file or script that ends the boot, before the store is
// made or after) and saved then keeps its settings: the save gives back what the host restored, as it came, and
// once the product starts again the project sounds as it was saved.
TEST_F(TamberInstanceTest, AFailedBootSavesTheStateTheHostRestoredLast)
{
    // Two projects saved by an instance that booted.
    writeProduct();
    PlugWrap::tPlugState first;
    PlugWrap::tPlugState second;
    {
        auto instance = boot();
        ASSERT_TRUE(instance->isBooted()) << (alertTexts().empty() ? "" : alertTexts().front());
        instance->getState(first);
        first["Gain"] = "0.125";
        first["Pan"] = "0.875";
        first["Hidden"] = "0.375";
        second = first;
        second["Gain"] = "0.625";
        second["Pan"] = "0";
        second["Hidden"] = "1";
        ASSERT_NE(first.find("StateProductName"), first.end());
    }

    // A table with more rows than the store the product asks for holds: no store is made at all.
    std::string overfullTable = kParams;
    for (int i = 0; i < 1200; ++i)
        overfullTable += "Filler" + std::to_string(i) + ",0,float,,,\r\n";
    struct Case
    {
        const char* name;
        std::string params;
        const char* boot;
        const char* maxModelObjects;
    };
    const Case cases[] = {
        {"parameter table larger than the store", overfullTable, "", "1000"},
        {"boot script that does not parse", kParams, "this is not lua (", ""},
        {"boot script that raises an error", kParams, "error('broken on purpose')", ""},
        {"boot script that leaves the engine no room in the store", kParams,
         "cpp:create('UserId', 0)\ncpp:create('UserForumNameCached', '')\n"
         "local i = 0\nwhile pcall(function() cpp:create('Fill' .. i, 0) end) do i = i + 1 end\n",
         ""},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        writeProduct(c.params.c_str(), c.boot);
        write("app", "MaxModelObjects.txt", c.maxModelObjects);
        PlugWrap::tPlugState saved;
        {
            auto failed = boot();
            ASSERT_FALSE(failed->isBooted());
            failed->setState(first);
            failed->getState(saved);
            EXPECT_EQ(saved, first) << "a save after the host's restore";
            // The host opens the other project into the same instance, and saves it twice.
            failed->setState(second);
            for (int save = 0; save < 2; ++save)
            {
                saved.clear();
                failed->getState(saved);
                EXPECT_EQ(saved, second) << "save " << save;
            }
        }

        // The product starts again: the project saved meanwhile sounds as it was saved.
        writeProduct();
        write("app", "MaxModelObjects.txt", "");
        auto instance = boot();
        ASSERT_TRUE(instance->isBooted()) << (alertTexts().empty() ? "" : alertTexts().back());
        instance->setState(saved);
        EXPECT_EQ(value(*instance, "Gain"), 0.625f);
        EXPECT_EQ(value(*instance, "Pan"), 0.0f);
        EXPECT_EQ(value(*instance, "Hidden"), 1.0f);
    }
}

TEST_F(TamberInstanceTest, EngineWhoseInitFailedIsNeverDrivenByTheHost)
{
    // A boot script that leaves the store no room (its last objects made before the boot needs them): the engine's
    // init throws at its first key, after the boot made the engine.
    writeProduct(kParams, "cpp:create('UserId', 0)\ncpp:create('UserForumNameCached', '')\n"
                          "local i = 0\n"
                          "while pcall(function() cpp:create('Fill' .. i, 0) end) do i = i + 1 end\n");
    auto instance = boot();
    EXPECT_FALSE(instance->isBooted());
    ASSERT_EQ(alertTexts().size(), 1u);
    EXPECT_NE(alertTexts()[0].find("Max nr of model objects exceeded"), std::string::npos) << alertTexts()[0];

    // The host goes on as with any instance: none of its calls may reach the half-made engine.
    std::vector<float> left(100, 0.5f);
    std::vector<float> right(100, -0.5f);
    float* channels[] = {left.data(), right.data()};
    instance->prepare(2, 2, 44100.0f, 100, false);
    instance->updateTransport(120.0f, 4, 4, true, 0.0, true);
    instance->stopTransport();
    instance->process(100, channels, 2, 2, 0, nullptr);
    EXPECT_EQ(left[10], 0.5f) << "the block stays as the host gave it";
    EXPECT_EQ(right[99], -0.5f);
    EXPECT_EQ(instance->getLatencySamples(44100.0f), 0);
    EXPECT_EQ(alertTexts().size(), 1u) << "the failed boot is the only alert";
    instance->idle();
    instance.reset();
}

TEST_F(TamberInstanceTest, SettleLoopRunsUntilQuietAndStopsAtItsLimit)
{
    // A change handler that sets one further object costs one more pass.
    writeProduct(kParams, "cpp:create('A', 0)\ncpp:create('B', 0)\ncpp:onChangeHook('A', 1)\n"
                          "function luaModelChange(id) cpp:set('B', cpp:get('B') + 1) end\n"
                          "cpp:set('A', 1)\n");
    auto once = boot();
    ASSERT_TRUE(once->isBooted());
    EXPECT_EQ(value(*once, "B"), 1.0f);
    EXPECT_EQ(once->getSettlePasses(), 2);
    once.reset();

    // A handler that changes its own object forever is cut off.
    resetTamberGlobals();
    writeProduct(kParams, "cpp:create('A', 0)\ncpp:onChangeHook('A', 1)\n"
                          "function luaModelChange(id) cpp:set('A', cpp:get('A') + 1) end\n"
                          "cpp:set('A', 1)\n");
    auto endless = boot();
    EXPECT_TRUE(endless->isBooted());
    EXPECT_EQ(endless->getSettlePasses(), cTamberInstance::kMaxSettlePasses);
    EXPECT_TRUE(traced("boot did not settle after 1000 passes"));
}

TEST_F(TamberInstanceTest, TwoInstancesHaveTheirOwnIdentityAndBothReceiveBroadcasts)
{
    writeProduct();
    auto first = boot();
    auto second = boot();
    ASSERT_TRUE(first->isBooted());
    ASSERT_TRUE(second->isBooted());
    EXPECT_NE(text(*first, "StateInstanceUUID"), text(*second, "StateInstanceUUID"));
    EXPECT_NE(value(*first, "InstanceId"), value(*second, "InstanceId"));

    EXPECT_EQ(sendTamberBroadcast("hello"), 2u);
    for (cTamberInstance* instance : {first.get(), second.get()})
    {
        EXPECT_EQ(instance->getCommandLineQueue()->size(), 1u);
        EXPECT_EQ(instance->getCommandLineQueue()->take(), "hello");
    }

    second.reset();
    EXPECT_EQ(sendTamberBroadcast("again"), 1u);
}

TEST_F(TamberInstanceTest, EveryInstanceTakesEachBroadcastOnceWhateverTheIdleOrder)
{
    writeProduct();
    auto first = boot();
    auto second = boot();
    ASSERT_TRUE(first->isBooted());
    ASSERT_TRUE(second->isBooted());
    CommandLineRecorder heardByFirst(first->getStore());
    CommandLineRecorder heardBySecond(second->getStore());

    // The sender idles first and more often than its peer: it still hears its text once, and so does the peer.
    first->broadcastMessage("from first");
    for (int i = 0; i < 4; ++i)
        first->idle();
    second->idle();
    second->idle();
    EXPECT_EQ(heardByFirst.seen, (std::vector<std::string>{"from first"}));
    EXPECT_EQ(heardBySecond.seen, (std::vector<std::string>{"from first"}));

    // Texts wait for their own instance's idle, in the order they were sent.
    second->broadcastMessage("a");
    second->broadcastMessage("b");
    for (int i = 0; i < 4; ++i)
        second->idle();
    for (int i = 0; i < 4; ++i)
        first->idle();
    EXPECT_EQ(heardByFirst.seen, (std::vector<std::string>{"from first", "a", "b"}));
    EXPECT_EQ(heardBySecond.seen, (std::vector<std::string>{"from first", "a", "b"}));
}

TEST_F(TamberInstanceTest, BroadcastsAnInstanceHasNotTakenAreBoundedInBytesDroppingTheOldest)
{
    writeProduct();
    auto instance = boot();
    ASSERT_TRUE(instance->isBooted());
    CommandLineRecorder heard(instance->getStore());

    // Five texts of 300 KiB: only the newest three fit in the instance's 1 MiB.
    std::vector<std::string> sent;
    for (char c = 'a'; c < 'f'; ++c)
    {
        sent.emplace_back(300 * 1024, c);
        instance->broadcastMessage(sent.back());
    }
    EXPECT_EQ(instance->getCommandLineQueue()->droppedCount(), 2u);
    for (int i = 0; i < 8; ++i)
        instance->idle();
    std::vector<std::string> firstLetters;
    for (const std::string& text : heard.seen)
        firstLetters.push_back(text.substr(0, 1) + " " + std::to_string(text.size()));
    EXPECT_EQ(firstLetters, (std::vector<std::string>{"c 307200", "d 307200", "e 307200"}));
}

TEST_F(TamberInstanceTest, LatencyFromThePluginLatencyObjects)
{
    writeProduct();
    auto instance = boot();
    ASSERT_TRUE(instance->isBooted());
    EXPECT_EQ(instance->getLatencySamples(44100.0f), 64) << "no keys";
    EXPECT_EQ(value(*instance, "PluginLatencySamples"), 64.0f);

    const struct
    {
        float latency;
        float rate;
        int32_t expected;
    } cases[] = {
        {0.01f, 44100.0f, 505}, {-0.01f, 44100.0f, 512}, {-2.0f, 44100.0f, 192},
        {-2.0f, 96000.0f, 192}, {-1.0f, 48000.0f, 128},  {0.0f, 48000.0f, 64},
    };
    for (const auto& c : cases)
    {
        set(*instance, "PluginLatency", c.latency);
        EXPECT_EQ(instance->getLatencySamples(c.rate), c.expected) << c.latency << " @ " << c.rate;
        EXPECT_EQ(value(*instance, "PluginLatencySamples"), static_cast<float>(c.expected));
    }

    // Parts are added until the first missing number.
    set(*instance, "PluginLatency", 0.0f);
    set(*instance, "PluginLatency2", 0.001f);
    set(*instance, "PluginLatency4", 0.001f);
    EXPECT_EQ(instance->getLatencySamples(44100.0f), 108);

    // Parts each as large as a latency can be: the host is told the largest latency, never a sum
    // that wrapped round to a negative or small one.
    set(*instance, "PluginLatency", 1e30f);
    set(*instance, "PluginLatency2", 1e30f);
    set(*instance, "PluginLatency3", 1e30f);
    EXPECT_EQ(instance->getLatencySamples(48000.0f), std::numeric_limits<int32_t>::max());
}

TEST_F(TamberInstanceTest, ProcessRunsTheHostBlockThroughTheEngine)
{
    writeProduct();
    auto instance = boot();
    ASSERT_TRUE(instance->isBooted());
    constexpr int32_t kLength = 1024;
    instance->prepare(2, 2, 44100.0f, 256, false);

    std::vector<float> input(kLength);
    for (int32_t i = 0; i < kLength; ++i)
        input[i] = std::sin(0.01f * static_cast<float>(i)) * 0.5f + 0.25f;
    std::vector<float> outLeft;
    std::vector<float> outRight;
    const PlugWrap::cMidiEvent midi[1] = {};
    for (int32_t start = 0; start < kLength; start += 256)
    {
        std::vector<float> left(input.begin() + start, input.begin() + start + 256);
        std::vector<float> right = left;
        float* channels[] = {left.data(), right.data()};
        instance->process(256, channels, 2, 2, 1, midi);
        outLeft.insert(outLeft.end(), left.begin(), left.end());
        outRight.insert(outRight.end(), right.begin(), right.end());
    }
    // Pass-through with the engine's one batch of delay.
    for (int32_t i = 0; i < kLength; ++i)
    {
        const float expected = i < 64 ? 0.0f : input[i - 64];
        ASSERT_EQ(outLeft[i], expected) << i;
        ASSERT_EQ(outRight[i], expected) << i;
    }
    EXPECT_EQ(instance->getStateWord(), kInstanceIdle);
}

// A session holds many instances that never render offline: their threads sleep until asked, and
// a request still wakes them. (Threads polling each millisecond took about 30 ms here; sleeping ones
// well under 1 ms.)
TEST_F(TamberInstanceTest, IdleInstancesSleepUntilAsked)
{
    writeProduct();
    std::vector<std::unique_ptr<cTamberInstance>> instances;
    for (int i = 0; i < 8; ++i)
    {
        instances.push_back(boot());
        ASSERT_TRUE(instances.back()->isBooted());
        instances.back()->prepare(2, 2, 44100.0f, 128, false);
    }
    const auto cpuSeconds = [] {
        timespec now{};
        clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
        return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
    };
    // The process's processor time counts every thread of the test program too: on a loaded machine
    // one window can catch a spike that is not the instances'. An instance that polls spends in every
    // window, so the quietest of three is what the instances cost.
    double spent = 1.0;
    for (int window = 0; window < 3 && !(spent < 0.005); ++window)
    {
        const double before = cpuSeconds();
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        spent = std::min(spent, cpuSeconds() - before);
    }
    EXPECT_LT(spent, 0.005) << "eight idle instances used " << spent * 1000.0 << " ms of processor time in 500 ms";

    cTamberInstance& one = *instances.front();
    EXPECT_TRUE(one.requestOfflineRender(true));
    const float stampBefore = value(one, "TimeStamp");
    EXPECT_TRUE(waitFor([&] { return value(one, "TimeStamp") != stampBefore; })) << "a request wakes the thread";
    one.requestOfflineRender(false);
}

TEST_F(TamberInstanceTest, OfflineRenderTakesTheWordAndHostBlocksPassUntouched)
{
    writeProduct();
    auto instance = boot();
    ASSERT_TRUE(instance->isBooted());
    instance->prepare(2, 2, 44100.0f, 128, false);

    EXPECT_TRUE(instance->requestOfflineRender(true));
    const float stampBefore = value(*instance, "TimeStamp");
    EXPECT_TRUE(waitFor([&] { return value(*instance, "TimeStamp") != stampBefore; }));

    std::vector<float> left(128, 0.25f);
    std::vector<float> right(128, 0.25f);
    float* channels[] = {left.data(), right.data()};
    instance->process(128, channels, 2, 2, 0, nullptr);
    EXPECT_EQ(left[0], 0.25f) << "a host block during the render is not processed";
    // A transport change meanwhile waits for the next host block instead of racing the render.
    instance->updateTransport(130.0f, 3, 4, true, 8.0, false);
    EXPECT_NE(value(*instance, "HostTempo"), 130.0f);

    instance->requestOfflineRender(false);
    EXPECT_TRUE(waitFor([&] { return instance->getStateWord() == kInstanceIdle; }));
    instance->process(128, channels, 2, 2, 0, nullptr);
    EXPECT_EQ(left[0], 0.0f) << "processing resumed (the engine's delay line starts silent)";
    EXPECT_EQ(value(*instance, "HostTempo"), 130.0f);
    EXPECT_EQ(value(*instance, "HostIsPlaying"), 1.0f);

    // prepare while rendering waits for the running block instead of overlapping it.
    EXPECT_TRUE(instance->requestOfflineRender(true));
    for (int i = 0; i < 20; ++i)
        instance->prepare(2, 2, 48000.0f, 128, false);
}

TEST_F(TamberInstanceTest, DestroyingDuringAnOfflineRenderEndsIt)
{
    writeProduct();
    auto instance = boot();
    instance->prepare(2, 2, 44100.0f, 128, false);
    EXPECT_TRUE(instance->requestOfflineRender(true));
    EXPECT_TRUE(waitFor([&] { return value(*instance, "TimeStamp") > 0.0f; }));
    instance.reset(); // returns: the render ends after its current block
}

TEST_F(TamberInstanceTest, StopIsNeverLoweredByARenderRequest)
{
    writeProduct();
    auto instance = boot();
    // A request racing the destructor must not lower its stop word; the destructor returns either way.
    std::atomic<bool> running{true};
    cTamberInstance* raw = instance.get();
    std::thread requester([&] {
        while (running.load())
        {
            raw->requestOfflineRender(true);
            raw->requestOfflineRender(false);
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    running = false;
    requester.join();
    instance.reset();
}

TEST_F(TamberInstanceTest, AudioFailureIsShownFromTheIdleNotTheAudioThread)
{
    writeProduct(kParams, "cpp:create('Boom', 0)\ncpp:onChangeHook('Boom', 1)\n"
                          "function luaModelChange(id) error('boom') end\n");
    auto instance = boot();
    ASSERT_TRUE(instance->isBooted());
    instance->prepare(2, 2, 44100.0f, 64, false);
    set(*instance, "Boom", 1.0f);

    std::vector<float> left(64, 0.0f);
    std::vector<float> right(64, 0.0f);
    float* channels[] = {left.data(), right.data()};
    std::thread audio([&] { instance->process(64, channels, 2, 2, 0, nullptr); });
    audio.join();
    EXPECT_TRUE(alertTexts().empty()) << "nothing modal on the audio thread";
    EXPECT_EQ(instance->getStateWord(), kInstanceIdle) << "the next block is processed normally";

    instance->idle();
    ASSERT_EQ(alertTexts().size(), 1u);
    EXPECT_NE(alertTexts()[0].find("cTamberInstance::process exception: "), std::string::npos) << alertTexts()[0];
    instance->idle();
    EXPECT_EQ(alertTexts().size(), 1u) << "shown once";
}

// A block's script that fails on the audio thread posts its alert (it must not wait for a window);
// the instance's idle is the one that shows it, on the message thread.
TEST_F(TamberInstanceTest, IdleShowsAnAlertPostedFromTheAudioThread)
{
    writeProduct();
    auto instance = boot();
    ASSERT_TRUE(instance->isBooted());
    std::thread audio([] { postAlert("posted by a block"); });
    audio.join();
    EXPECT_TRUE(alertTexts().empty()) << "posting shows nothing";
    instance->idle();
    ASSERT_EQ(alertTexts().size(), 1u);
    EXPECT_EQ(alertTexts()[0], "posted by a block");
    instance->idle();
    EXPECT_EQ(alertTexts().size(), 1u) << "shown once";
}

// ---------------------------------------------------------------------------------------------
// Broken product scripts in a copy of Brindle's product data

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

/** Deterministic noise in -0.5 … 0.5 without exact zeros, so every batch counts as signal. */
std::vector<float> makeNoise(size_t length)
{
    std::vector<float> samples(length);
    uint32_t state = 12345;
    for (size_t i = 0; i < length; ++i)
    {
        state = state * 1664525u + 1013904223u;
        samples[i] = (static_cast<float>(state >> 8) / 16777216.0f - 0.5f) + (i % 2 == 0 ? 0.001f : -0.001f);
    }
    return samples;
}

} // namespace

TEST_F(TamberInstanceTest, RunawayBootScriptEndsTheBootWithItsAlertAndTheInstanceLivesOn)
{
    const std::string brindleBoot = readBrindleProductFile("Boot.lua");
    struct Case
    {
        const char* name;
        std::string boot;
        const char* reason;
        bool engineMade; // the runaway came after the engine was built (in the settle loop)
    };
    const Case cases[] = {
        {"endless loop", brindleBoot + "\nwhile true do end\n", "instruction limit", false},
        {"endless loop that catches its errors",
         brindleBoot + "\nwhile true do pcall(function() while true do end end) end\n", "instruction limit", false},
        {"table grown in a loop", brindleBoot + "\nlocal t = {} local i = 0 while true do i = i + 1 t[i] = i end\n",
         "not enough memory", false},
        {"change hook that never returns, set off by the settle loop",
         brindleBoot + "\ncpp:create('Spin', 0)\nonChange('Spin', function() while true do end end)\n"
                       "cpp:set('Spin', 1)\n",
         "instruction limit", true},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        {
            std::lock_guard<std::mutex> lock(alertMutex);
            alerts.clear();
        }
        writeBrindle({{"Boot.lua", c.boot}});
        std::unique_ptr<cTamberInstance> instance;
        EXPECT_LT(timed([&] { instance = boot(); }), kNoHangBound);
        EXPECT_FALSE(instance->isBooted());
        const std::vector<std::string> texts = alertTexts();
        ASSERT_EQ(texts.size(), 1u);
        EXPECT_NE(texts[0].find("cTamberInstance::doBoot() FAILED! exception: "), std::string::npos) << texts[0];
        EXPECT_NE(texts[0].find(c.reason), std::string::npos) << texts[0];
        EXPECT_EQ(instance->getEngine() != nullptr, c.engineMade);

        // Audio passes as the host gave it, and the latency reported is true to that, engine or not.
        instance->prepare(2, 2, 44100.0f, 256, false);
        const std::vector<float> input = makeNoise(4096);
        EXPECT_EQ(processSignal(*instance, input, 256), input);
        EXPECT_EQ(instance->getLatencySamples(44100.0f), 0);
        EXPECT_EQ(alertTexts().size(), 1u);
        instance.reset();
    }
}

// The shipped product left bypassed while the host plays: once the latency is reported (as every host
// wrapper asks for it after prepare), the engine leaves the settled chain out and plays the input
// delayed by exactly that latency; bypass switched off wakes the chain, which then shapes again.
TEST_F(TamberInstanceTest, BypassedProductChainRestsAndPlaysTheReportedDelay)
{
    writeBrindle();
    auto instance = boot();
    ASSERT_TRUE(instance->isBooted());
    set(*instance, "sfx_Bypass", 1.0f);
    set(*instance, "sfx_Attack", 1.0f);
    instance->prepare(2, 2, 44100.0f, 256, false);
    const auto latency = static_cast<size_t>(instance->getLatencySamples(44100.0f));
    auto* engine = dynamic_cast<cTamberAudioEngine*>(instance->getEngine());
    ASSERT_NE(engine, nullptr);

    // The host plays: its transport moves on with every block, which the chain does not follow.
    const std::vector<float> input = makeNoise(44100);
    std::vector<float> output;
    for (size_t start = 0; start < input.size(); start += 256)
    {
        instance->updateTransport(120.0f, 4, 4, true, static_cast<double>(start) / 22050.0, false);
        const size_t n = std::min<size_t>(256, input.size() - start);
        const std::vector<float> block(input.begin() + static_cast<std::ptrdiff_t>(start),
                                       input.begin() + static_cast<std::ptrdiff_t>(start + n));
        const std::vector<float> out = processSignal(*instance, block, n);
        output.insert(output.end(), out.begin(), out.end());
    }
    EXPECT_TRUE(engine->isGraphResting());
    size_t mismatches = 0;
    for (size_t i = latency; i < output.size(); ++i)
        mismatches += output[i] == input[i - latency] ? 0 : 1;
    EXPECT_EQ(mismatches, 0u) << "latency " << latency;

    set(*instance, "sfx_Bypass", 0.0f);
    const std::vector<float> shaped = processSignal(*instance, input, 256);
    EXPECT_FALSE(engine->isGraphResting());
    mismatches = 0;
    for (size_t i = latency; i < shaped.size(); ++i)
        mismatches += shaped[i] == input[i - latency] ? 0 : 1;
    EXPECT_GT(mismatches, shaped.size() / 2) << "the chain shapes again";
}

TEST_F(TamberInstanceTest, RunawayAudioBootScriptGivesTheEnginesAlertAndTheGraphBuiltSoFarPlaysTrue)
{
    writeBrindle({{"AudioBoot.lua", readBrindleProductFile("AudioBoot.lua") + "\nwhile true do end\n"}});
    std::unique_ptr<cTamberInstance> instance;
    EXPECT_LT(timed([&] { instance = boot(); }), kNoHangBound);
    ASSERT_TRUE(instance->isBooted()) << "the engine's script failing is no boot failure";
    const std::vector<std::string> texts = alertTexts();
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_NE(texts[0].find("cTamberAudioEngine::init() AudioBoot.txt exception: exception: "), std::string::npos)
        << texts[0];
    EXPECT_NE(texts[0].find("instruction limit"), std::string::npos) << texts[0];

    // The whole chain was wired before the loop: bypassed, it delays the input by exactly the latency reported.
    set(*instance, "sfx_Bypass", 1.0f);
    instance->prepare(2, 2, 44100.0f, 256, false);
    const int32_t latency = instance->getLatencySamples(44100.0f);
    const std::vector<float> input = makeNoise(44100);
    const std::vector<float> output = processSignal(*instance, input, 256);
    size_t mismatches = 0;
    for (size_t i = 4096; i < output.size(); ++i)
        mismatches += output[i] == input[i - static_cast<size_t>(latency)] ? 0 : 1;
    EXPECT_EQ(mismatches, 0u) << "latency " << latency;
}

// A Lua `process` in the product data that fails every batch: the audio goes on, nothing is shown or written
// while it plays, and the idle writes the failure to the log once.
TEST_F(TamberInstanceTest, FailingLuaProcessIsReportedOnceFromTheIdle)
{
    writeBrindle({{"AudioBoot.lua",
                   readBrindleProductFile("AudioBoot.lua") + "\nfunction process() error('broken process') end\n"}});
    auto instance = boot();
    ASSERT_TRUE(instance->isBooted());
    ASSERT_TRUE(alertTexts().empty());
    instance->prepare(2, 2, 44100.0f, 256, false);
    capture.clear();

    const std::vector<float> input = makeNoise(256 * 50);
    const std::vector<float> output = processSignal(*instance, input, 256);
    EXPECT_TRUE(std::any_of(output.begin(), output.end(), [](float v) { return v != 0.0f; })) << "audio goes on";
    EXPECT_TRUE(capture.lines().empty()) << capture.lines().front();
    EXPECT_TRUE(alertTexts().empty());
    auto* engine = dynamic_cast<cTamberAudioEngine*>(instance->getEngine());
    ASSERT_NE(engine, nullptr);
    EXPECT_EQ(engine->getScriptFailureCount(), 199);

    instance->idle();
    instance->idle();
    size_t reports = 0;
    for (const std::string& line : capture.texts())
        reports += line.find("broken process") != std::string::npos ? 1 : 0;
    EXPECT_EQ(reports, 1u);
    EXPECT_TRUE(alertTexts().empty());
}

TEST_F(TamberInstanceTest, RelationCycleThatNeverSettlesIsLoggedOnceNotEveryBlock)
{
    writeBrindle({{"Boot.lua", readBrindleProductFile("Boot.lua") +
                                   "\ncpp:create('X', 0) cpp:create('Y', 0) cpp:create('Step', 1)\n"
                                   "createSyncSpecParam('Cycle')\n"
                                   "syncCommit('Cycle', { syncAdd('Y', 'Step', 'X'), syncCopy('X', 'Y') }, true)\n"}});
    auto instance = boot();
    ASSERT_TRUE(instance->isBooted());
    instance->prepare(2, 2, 44100.0f, 256, false);
    capture.clear();

    processSignal(*instance, makeNoise(256 * 40), 256);
    EXPECT_FALSE(traced("stuck in loop?"));
    EXPECT_EQ(instance->getScriptFailureCount(), 40) << "one given-up pass per block";

    instance->idle();
    processSignal(*instance, makeNoise(256 * 10), 256);
    instance->idle();
    size_t reports = 0;
    for (const std::string& line : capture.texts())
        reports += line.find("cModelSync::doSync() stuck in loop?") != std::string::npos ? 1 : 0;
    EXPECT_EQ(reports, 1u);
    EXPECT_TRUE(alertTexts().empty()) << "a cycle is logged, not shown";
}

TEST_F(TamberInstanceTest, SwitchObjectsAndProcedures)
{
    writeProduct();
    auto instance = boot();
    ASSERT_TRUE(instance->isBooted());

    set(*instance, "reboot", 2.7f);
    EXPECT_EQ(host.rebootMode.load(), 2);
    EXPECT_EQ(value(*instance, "reboot"), 0.0f);

    // A script's value that is no number asks for nothing; a number beyond the integers asks for the nearest one,
    // which the host takes, as every mode number it does not know, for a reboot keeping the state.
    const struct
    {
        float written;
        int32_t requested; // -1: no request
    } modes[] = {
        {std::numeric_limits<float>::quiet_NaN(), -1},
        {-std::numeric_limits<float>::quiet_NaN(), -1},
        {std::numeric_limits<float>::infinity(), -1},
        {-std::numeric_limits<float>::infinity(), -1},
        {1e30f, std::numeric_limits<int32_t>::max()},
        {-1e30f, std::numeric_limits<int32_t>::min()},
        {3.0f, 3},
    };
    for (const auto& mode : modes)
    {
        host.rebootMode = -1;
        set(*instance, "reboot", mode.written);
        EXPECT_EQ(host.rebootMode.load(), mode.requested) << "reboot written " << mode.written;
        EXPECT_EQ(value(*instance, "reboot"), 0.0f) << "reboot written " << mode.written;
    }

    set(*instance, "do_trace", 1.0f);
    EXPECT_TRUE(gTraceFlag);
    set(*instance, "do_trace", 0.0f);
    EXPECT_FALSE(gTraceFlag);

    const Model::pStore& store = instance->getStore();
    const std::string watch = "Gain|Shaper";
    store->setString(Model::getIdOrThrow(store, "model_trace_monitor"), watch.c_str(), -1);
    EXPECT_TRUE(store->isMonitored(Model::getIdOrThrow(store, "Gain")));
    EXPECT_FALSE(store->isMonitored(Model::getIdOrThrow(store, "Pan")));
    std::string saved;
    getTamberGlobals()->getTextResource("user", "Settings/model_trace_monitor.txt", false, saved, false);
    EXPECT_EQ(saved, watch);
    store->setString(Model::getIdOrThrow(store, "model_trace_monitor"), "", -1);
    EXPECT_FALSE(store->isMonitored(Model::getIdOrThrow(store, "Gain")));

    LuaBind::LuaValueList results;
    instance->proc("getDomainPath", {LuaBind::LuaValue("getDomainPath"), LuaBind::LuaValue("user")}, results);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].asString(), folderOf("user"));

    results.clear();
    EXPECT_EQ(errorOf([&] { instance->proc("getDomainPath", {LuaBind::LuaValue("getDomainPath")}, results); }),
              "getDomainPath: needs a domain name");
    EXPECT_EQ(errorOf([&] {
                  instance->proc("getDomainPath", {LuaBind::LuaValue("getDomainPath"), LuaBind::LuaValue(3)},
                                 results);
              }),
              "getDomainPath: needs a domain name");
    EXPECT_EQ(errorOf([&] { instance->proc("launchRockets", {LuaBind::LuaValue("launchRockets")}, results); }),
              "No such proc (in instance): launchRockets");
    EXPECT_TRUE(results.empty());

    instance->proc("restartAsAdmin", {LuaBind::LuaValue("restartAsAdmin"), LuaBind::LuaValue("rm -rf ~")},
                   results);
    EXPECT_TRUE(results.empty());
    EXPECT_TRUE(traced("restartAsAdmin: not supported on this platform; request refused"));
    EXPECT_FALSE(traced("rm -rf")) << "script text is never passed on";
}

TEST_F(TamberInstanceTest, ScriptsReachTheProceduresThroughTheirConnection)
{
    writeProduct(kParams, "local path = cpp:proc('getDomainPath', 'user')\ncpp:create('UserPath', path)\n");
    auto instance = boot();
    ASSERT_TRUE(instance->isBooted());
    EXPECT_EQ(text(*instance, "UserPath"), folderOf("user"));
}

TEST_F(TamberInstanceTest, EditorQueries)
{
    writeProduct("SymbolName,Default,Type\r\nPlugWidth,800.9,float\r\nPlugHeight,600,float\r\n");
    auto instance = boot();
    ASSERT_TRUE(instance->isBooted());

    set(*instance, "HasEditor", 0.5f);
    EXPECT_TRUE(instance->hasEditor());
    set(*instance, "HasEditor", 0.0f);
    EXPECT_FALSE(instance->hasEditor());

    EXPECT_EQ(instance->getWidth(), 800);
    EXPECT_EQ(instance->getHeight(), 600);
    set(*instance, "BigDebug_MinWidth", 1000.0f);
    set(*instance, "BigDebug_ExtraWidth", 300.0f);
    set(*instance, "BigDebug_Enable", 1.0f);
    EXPECT_EQ(instance->getWidth(), 1100);
    set(*instance, "BigDebug_MinWidth", 1200.0f);
    EXPECT_EQ(instance->getWidth(), 1200);
    set(*instance, "BigDebug_Enable", 0.9f);
    EXPECT_EQ(instance->getWidth(), 800);

    set(*instance, "TamberZoom", 1.5f);
    EXPECT_EQ(instance->getZoom(), 1.5f);
    set(*instance, "TamberIdleRate", 0.0f);
    EXPECT_EQ(instance->getIdleRate(), 60.0f) << "a rate the wrapper cannot divide by falls back";
}

TEST_F(TamberInstanceTest, FactoryReturnsTheBootedInstanceAsPlug)
{
    writeProduct();
    std::unique_ptr<PlugWrap::iPlug> plug(createTamberInstance(&host));
    ASSERT_NE(plug, nullptr);
    EXPECT_EQ(plug->getParamCount(), 2);
}

TEST_F(TamberInstanceTest, ConcurrentHostBlocksWithParameterChangesAndStateSaves)
{
    writeProduct();
    auto instance = boot();
    ASSERT_TRUE(instance->isBooted());
    instance->prepare(2, 2, 44100.0f, 128, false);

    std::atomic<bool> running{true};
    std::atomic<int> blocks{0};
    std::thread audio([&] {
        std::vector<float> left(128, 0.1f);
        std::vector<float> right(128, 0.1f);
        float* channels[] = {left.data(), right.data()};
        while (running.load())
        {
            instance->updateTransport(120.0f, 4, 4, true, blocks * 0.1, false);
            instance->process(128, channels, 2, 2, 0, nullptr);
            blocks.fetch_add(1);
        }
    });

    PlugWrap::tPlugState saved;
    for (int i = 0; i < 200; ++i)
    {
        instance->setParam(i % 2, static_cast<float>(i % 10) / 10.0f);
        PlugWrap::tPlugState state;
        instance->getState(state);
        if (i == 100)
            saved = state;
        if (i % 20 == 0)
            instance->setState(saved.empty() ? state : saved);
        if (i % 50 == 0)
        {
            instance->requestOfflineRender(true);
            instance->requestOfflineRender(false);
        }
    }
    EXPECT_TRUE(waitFor([&] { return blocks.load() > 10; }));
    running = false;
    audio.join();
    EXPECT_TRUE(waitFor([&] { return instance->getStateWord() == kInstanceIdle; }));
    instance.reset();
}

// A null editor that only counts repaints.
class cCountingHostGUI : public PlugWrap::iHostGUI
{
public:
    void invalidateRect(int32_t, int32_t, int32_t, int32_t) override { ++invalidations; }
    PlugWrap::iWebBrowser* createWebBrowser(int32_t, int32_t, int32_t, int32_t,
                                            PlugWrap::iWebBrowserEvents*) override
    {
        return nullptr;
    }
    void showTextEditor(int32_t, int32_t, int32_t, int32_t, const std::wstring&, bool, int32_t, wchar_t) override {}
    void grabFocus() override {}
    bool dragFilesOut(const std::vector<std::wstring>&, bool, std::function<void()>) override { return false; }

    int invalidations = 0;
};

TEST_F(TamberInstanceTest, EveryInstanceBuildsItsWindowAtBootAndDrivesIt)
{
    // Brindle's own data, with a window script that defers work to the first quiet flush.
    writeBrindle({{"GUIBoot.lua", "create('GuiSettled', 0)\n"
                                  "doLater(function() cpp:set('GuiSettled', 1) end)\n"
                                  "function idle() idles = (idles or 0) + 1 cpp:set('GuiIdles', idles) end\n"
                                  "create('GuiIdles', 0)\n"}});
    auto instance = boot();
    ASSERT_TRUE(instance->isBooted()) << (alertTexts().empty() ? "" : alertTexts().front());
    EXPECT_TRUE(alertTexts().empty()) << alertTexts().front();
    EXPECT_EQ(value(*instance, "GuiSettled"), 1.0f) << "the settle loop flushed the window";
    EXPECT_EQ(value(*instance, "GuiWindowIsOpen"), 0.0f);

    instance->idle();
    EXPECT_EQ(value(*instance, "GuiIdles"), 1.0f);
    EXPECT_EQ(value(*instance, "IdleTimerTick"), 1.0f);

    cCountingHostGUI editor;
    std::unique_ptr<PlugWrap::iGUI> gui(instance->createGUI(&editor));
    ASSERT_NE(gui, nullptr);
    EXPECT_EQ(value(*instance, "GuiWindowIsOpen"), 1.0f);
    gui.reset();
    EXPECT_EQ(value(*instance, "GuiWindowIsOpen"), 0.0f);
}

// A state that the window's script applies (a preset it loaded) goes the road of a host's restore: under the
// instance's state lock, so a host restoring meanwhile on another thread never mixes the two, and it becomes what
// pushAutomationToHost gives back to the host, so pushing the preset's values does not bring back the session's.
TEST_F(TamberInstanceTest, AStateTheWindowAppliesIsAppliedAsTheHostsRestoreIs)
{
    writeProduct("SymbolName,Default,Type,HostTextStyle,Set_State,Set_HostExposed,Set_AutomationMirror\r\n"
                 "Gain,0.5,float,%,1,1,1\r\n"
                 "Pan,0.25,float,pan,1,1,1\r\n");
    write("app", "GUIBoot.lua",
          "create('ApplyPreset', 0)\n"
          "onChange('ApplyPreset', function()\n"
          "    local state = cpp:proc('getState')\n"
          "    state.Gain = '0.875'\n"
          "    state.Pan = '0.625'\n"
          "    cpp:proc('setState', state)\n"
          "    cpp:proc('pushAutomationToHost')\n"
          "end)\n");
    auto instance = boot();
    ASSERT_TRUE(instance->isBooted()) << (alertTexts().empty() ? "" : alertTexts().front());
    const Model::pStore store = instance->getStore();

    // The session the host restored.
    PlugWrap::tPlugState session;
    instance->getState(session);
    session["Gain"] = "0.25";
    session["Pan"] = "0.75";
    instance->setState(session);
    ASSERT_EQ(value(*instance, "Gain"), 0.25f);

    // While the window's state is being written, another thread asks for the instance's state lock.
    const pTamberGlobals services = getTamberGlobals();
    const std::string lockName = "SetState" + std::to_string(static_cast<int>(value(*instance, "InstanceId")));
    struct cLockProbe : Model::iObserver
    {
        void objectChanged(int, int) override
        {
            if (probed || !services)
                return;
            probed = true;
            std::thread other([this] { freeDuringApply = services->lockMutex(name, true) != nullptr; });
            other.join();
        }
        pTamberGlobals services;
        std::string name;
        bool probed = false;
        bool freeDuringApply = false;
    } probe;
    const Model::ObserverHandle handle = store->createObserverHandle(&probe, true, -1);
    const int gainId = Model::getIdOrThrow(store, "Gain");
    store->addListener(handle, gainId, 0, nullptr, true);
    probe.name = lockName;
    probe.services = services;

    host.clear();
    store->setFloat(Model::getIdOrThrow(store, "ApplyPreset"), 1.0f);
    instance->idle();
    store->removeListener(handle, gainId, 0, nullptr);

    EXPECT_TRUE(probe.probed) << "the window's script applied no state";
    EXPECT_FALSE(probe.freeDuringApply) << "the window wrote the state outside the instance's state lock";
    EXPECT_EQ(value(*instance, "Gain"), 0.875f) << "pushing to the host brought back the session's value";
    EXPECT_EQ(value(*instance, "Pan"), 0.625f);
    const std::vector<std::string> calls = host.calls();
    EXPECT_NE(std::find(calls.begin(), calls.end(), "set 0 0.875"), calls.end());
    EXPECT_NE(std::find(calls.begin(), calls.end(), "set 1 0.625"), calls.end());
    EXPECT_EQ(std::find(calls.begin(), calls.end(), "set 0 0.250"), calls.end())
        << "the host was told the session's value after the preset";
    instance.reset();
}

TEST_F(TamberInstanceTest, BigDebugTracingFillsTheTraceTexts)
{
    writeProduct();
    write("user", "Settings/big_debug.txt", "1");
    auto instance = boot();
    ASSERT_TRUE(instance->isBooted());
    trace("a line for the window");
    instance->idle();
    EXPECT_NE(text(*instance, "traceText1").find("a line for the window"), std::string::npos)
        << text(*instance, "traceText1");
    instance.reset();
    setTraceCallback(nullptr, nullptr);
}

TEST_F(TamberInstanceTest, TheFirstBootScansTheShippedSampleSetsSoThatAPlayerFindsItsSample)
{
    writeProduct(kParams, "",
                 "cpp:proc('createBlock', 'Player', 'cAudioPlayer', '', 'AP_')\n"
                 "cpp:proc('connect', 'Player.out', 'outAudio')\n");
    // A small sample set as the product ships it: a kit-piece file and one sample, a 0.25 ramp.
    write("app", "000001.kpinfo", "");
    WAVTest::cFormat format;
    format.channels = 1;
    std::vector<int16_t> ramp;
    for (int i = 0; i < 512; ++i)
        ramp.push_back(static_cast<int16_t>(i * 16));
    const std::vector<uint8_t> wav = WAVTest::wav(format, WAVTest::samples16(ramp));
    write("app", "samples/ramp.wav", std::string(wav.begin(), wav.end()));

    auto instance = boot();
    ASSERT_TRUE(instance->isBooted()) << (alertTexts().empty() ? "" : alertTexts().front());
    const pTamberGlobals services = getTamberGlobals();
    ASSERT_TRUE(waitFor([&] { return services->isSampleSetScanComplete(); })) << "the boot started no scan";
    ASSERT_TRUE(services->getSampleManager());
    EXPECT_NE(services->getSampleManager()->FindSample("ramp"), nullptr);

    instance->prepare(2, 2, 44100.0f, 256, false);
    instance->getStore()->setString(instance->getStore()->create("AP_File", Model::kTypeString), "ramp", -1);
    set(*instance, "AP_Play", 1.0f);
    const std::vector<float> out = processSignal(*instance, std::vector<float>(1024, 0.0f), 256);
    float peak = 0.0f;
    for (float v : out)
        peak = std::max(peak, std::fabs(v));
    EXPECT_NEAR(peak, 511.0f * 16.0f / 32768.0f, 1e-4) << "the player plays the scanned sample";
    instance.reset();
    services->getSampleManager()->Stop();
    setSampleSetScannerFactory(nullptr);
}
