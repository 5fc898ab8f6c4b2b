// The window's small procedures as scripts call them: readouts of parameters
// against their scale laws, texts and clocks against independent references,
// and the process-wide controls (quit, error text, tracing, cache) with the
// effect each has.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <ctime>
#include <string>

#include "GUIWindowFixture.h"
#include "platform/model/ModelParamMeta.h"
#include "platform/model/ModelSets.h"
#include "tamber/gui/GUIExceptionReport.h"
#include "tamber/gui/StringSlotPool.h"
#include "tamber/resources/TamberProductIdentity.h"
#include "tamber/resources/TamberResourcesDomains.h"
#include "utilities/Trace.h"

namespace
{
int gStops = 0;

class LuaGGUIWindowUtilityProcsTest : public GUIWindowFixture
{
protected:
    void TearDown() override
    {
        setGUIStopMessageLoop(nullptr);
        setFatalErrorMessage("");
        GUIWindowFixture::TearDown();
    }
    /** A float parameter name at value with a linear scale from min to max, printed with format. */
    static void addParam(const Model::pStore& store, const char* name, float value, float min, float max,
                         const char* format)
    {
        createStringAttribute(store, name, "meta", Model::makeFloatMeta(0, format, 0.0f, min, max, 0.5f).c_str());
        store->setFloat(findOrCreateParam(store, name, 0.0f, false), value);
    }
};

TEST_F(LuaGGUIWindowUtilityProcsTest, ReadoutsFollowTheParametersScaleLaw)
{
    auto window = makeWindow();
    const Model::pStore store = stores.back();
    addParam(store, "Freq", 0.5f, 20.0f, 20000.0f, "%0.2f");
    addParam(store, "Long", 0.5f, 20.0f, 20000.0f, "%.95f");
    // The linear law: minimum + (maximum - minimum) * value.
    EXPECT_EQ(10010.0, numbers(*window, "scaleValue", {"Freq"}).at(0));
    EXPECT_EQ("10010.00", call(*window, "scaleAndFormatValue", {"Freq"}).at(0).asString());
    // A readout read before is not kept once the store moved.
    store->setFloat(store->find("Freq"), 0.25f);
    EXPECT_EQ(20.0 + 19980.0 * 0.25, numbers(*window, "scaleValue", {"Freq", true}).at(0));
    const std::string longText = call(*window, "scaleAndFormatValue", {"Long"}).at(0).asString();
    EXPECT_EQ(99u, longText.size());
    EXPECT_EQ(0u, longText.find("10010.000"));
    EXPECT_EQ("No such model param: Missing", errorOf([&] { call(*window, "scaleValue", {"Missing"}); }));
    EXPECT_EQ("No such model param: Missing", errorOf([&] { call(*window, "scaleAndFormatValue", {"Missing"}); }));
}

TEST_F(LuaGGUIWindowUtilityProcsTest, TextsClocksAndQueries)
{
    auto window = makeWindow();
    EXPECT_EQ("900150983cd24fb0d6963f7d28e17f72", call(*window, "getHash", {"abc"}).at(0).asString());
    EXPECT_EQ("\xC3\xA9", call(*window, "unicodeNormalized", {"e\xCC\x81"}).at(0).asString());
    EXPECT_EQ(getBinaryVersion(), call(*window, "getVersion").at(0).asString());
    EXPECT_EQ(1.0, numbers(*window, "getNumberOfPlugInstances").at(0));
    instance.wrapperType = "VST3";
    EXPECT_EQ("VST3", call(*window, "getWrapperType").at(0).asString());
    EXPECT_GT(numbers(*window, "getFreeDiskSpace", {"/tmp"}).at(0), 0.0);
    EXPECT_EQ(-1.0, numbers(*window, "getFreeDiskSpace", {"/no/such/folder"}).at(0));

    // The date text is the local time stamp of now, formatted as the log and the file names have it.
    std::tm local{};
    const std::time_t now = std::time(nullptr);
    localtime_r(&now, &local);
    char expected[64];
    std::strftime(expected, sizeof expected, "%Y-%m-%d - %H-%M", &local);
    EXPECT_EQ(0u, call(*window, "getDateString").at(0).asString().find(expected));
    EXPECT_EQ("2024-02-03 - 14-05-09", [] {
        std::tm at{};
        at.tm_year = 124;
        at.tm_mon = 1;
        at.tm_mday = 3;
        at.tm_hour = 14;
        at.tm_min = 5;
        at.tm_sec = 9;
        at.tm_isdst = -1;
        return getTimeStampString(std::mktime(&at));
    }());
    const double first = numbers(*window, "getMSTime").at(0);
    EXPECT_GE(numbers(*window, "getMSTime").at(0), first);

    EXPECT_NE(std::string::npos, errorOf([&] { call(*window, "CreateLuaThread", {1}); }).find("Type mismatch"));
    EXPECT_TRUE(call(*window, "CreateLuaThread", {"text"}).empty());
    // The script's idle may call the idle procedure: it does not recurse.
    lua(*window, "idleCalls = 0 function idle() idleCalls = idleCalls + 1 cpp:proc('idle') end");
    window->idle();
    EXPECT_EQ(1, lua(*window, "return idleCalls").asNumber());
}

TEST_F(LuaGGUIWindowUtilityProcsTest, ProcessWideControlsActOnce)
{
    auto window = makeWindow();
    // Without an installed stop (every plug-in format) quit does nothing; with one, it runs it once.
    call(*window, "quit");
    setGUIStopMessageLoop([] { ++gStops; });
    call(*window, "quit");
    EXPECT_EQ(1, gStops);

    call(*window, "setGeneralErrorMessage", {"X"});
    EXPECT_EQ(0u, getFatalErrorMessage(false).find("X"));

    call(*window, "broadcastMessage", {"hello"});
    EXPECT_EQ(std::vector<std::string>{"hello"}, instance.broadcasts);

    EXPECT_EQ(-1.0, numbers(*window, "createSampleBuffer").at(0));
    call(*window, "clearSampleData");
    const auto shown = alertTexts();
    ASSERT_GE(shown.size(), 2u);
    EXPECT_EQ("DEPRECATED, is this used? createSampleBuffer", shown[shown.size() - 2]);
    EXPECT_EQ("DEPRECATED, is this used? clearSampleData", shown.back());

    // Every trace line of the process also lands in the window's line pools.
    call(*window, "startBigDebugTracing");
    call(*window, "startBigDebugTracing");
    trace("%s", "a line for the pools");
    setTraceCallback(nullptr, nullptr);
    char newest[cStringSlotPool::kSlotBytes];
    cStringSlotPool::readNewest(cStringSlotPool::getLineCount(), 1, newest);
    EXPECT_NE(nullptr, std::strstr(newest, "a line for the pools")) << newest;

    write("app", "cached.png", pngText(8, 8));
    call(*window, "getBitmapSize", {numbers(*window, "loadBitmap", {"app", "cached", true}).at(0)});
    ASSERT_GT(services->getResourceCacheSize(), 0);
    call(*window, "purgeResources", {100});
    EXPECT_EQ(0, services->getResourceCacheSize());
}

TEST_F(LuaGGUIWindowUtilityProcsTest, TableStringsAndTheirDefaults)
{
    const LuaBind::LuaValueMap table = {{LuaBind::LuaValue("name"), LuaBind::LuaValue("x")},
                                        {LuaBind::LuaValue("count"), LuaBind::LuaValue(3)}};
    EXPECT_EQ("x", getTableString(table, "name", "d"));
    EXPECT_EQ("d", getTableString(table, "missing", "d"));
    EXPECT_NE(std::string::npos, errorOf([&] { getTableString(table, "count", "d"); }).find("Type mismatch"));
}

} // namespace
