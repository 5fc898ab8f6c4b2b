/*
 * Builds windows on prepared stores and files and checks what construction leaves behind: default
 * objects, process-wide switches, fonts, the procedure table and alerts. Because the window reads
 * parameter files, marker files and scripts while it is being constructed, each test writes them
 * first, then makes the store and the window, and only then inspects the result. Failures during
 * construction are expected to surface as alerts on a window that still exists, not as exceptions.
 * Results set by scripts are read back as globals of the window's Lua state.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "LuaGGUIWindowFixture.h"
#include "platform/model/ModelSets.h"
#include "tamber/lua/LuaWithModelConnection.h"
#include "utilities/VantorMicroprofile.h"

namespace
{
// Compared as a whole with the alert, so line breaks and punctuation count too.
constexpr const char* kNoBootAlert =
    "No GUIBoot found!\nIf downloaded, make sure the zip was extracted correctly.\nOtherwise check your installation.";

/** Every procedure name scripts may call, with whether a background job may run it. */
struct ProcName
{
    const char* name;
    bool allowInJob;
};
// The table is an upper bound: a window may register fewer procedures, but one it registers must
// be listed here with the same job flag. Adding a name means raising the count asserted in
// ProcedureTableNamesAndJobFlags as well.
const ProcName kProcNames[] = {
    {"runProc", false}, {"runProcHandle", false}, {"idle", false}, {"scaleValue", false},
    {"scaleAndFormatValue", false}, {"beginEditAutomationParam", false}, {"setEditAutomationParam", false},
    {"endEditAutomationParam", false}, {"wantRepaint", false}, {"loadFont", false}, {"getTextExtent", true},
    {"createBitmapBuffer", false}, {"deleteBitmapBuffer", false}, {"drawToBitmapBuffer", false},
    {"isBitmapBufferValid", false}, {"loadBitmap", false}, {"getBitmapSize", false}, {"getBitmapFrameCount", false},
    {"getNearestStatePoint", false}, {"createBitmapFromWav", false}, {"createTextEditor", false},
    {"grabKeyboardFocus", false}, {"createWebBrowser", false}, {"openWebBrowser", false}, {"closeWebBrowser", false},
    {"goToURL", false}, {"getWebBrowserContent", false}, {"runTsne", true}, {"runTsneDump", true},
    {"scanAndManageSamples", false}, {"spliceLoop", false}, {"compareWavFiles", false}, {"getWaveFileInfo", false},
    {"loadWavFile", false}, {"createSampleBuffer", false}, {"clearSampleData", false}, {"addSampleData", false},
    {"getWavLength", false}, {"getWavRate", false}, {"getWavPeaks", false}, {"getSampleParent", false},
    {"swapWavData", false}, {"createBlock", false}, {"connect", false}, {"swapAudioRoot", false},
    {"setOfflineRendering", false}, {"getOrCreateSharedMemory", false}, {"getSharedMemory", false},
    {"setSharedMemory", false}, {"clearSharedMemory", false}, {"chooseFolder", false}, {"chooseFile", false},
    {"setPermissionsRecursive", false}, {"execute", false}, {"CreateLuaThread", false}, {"broadcastMessage", false},
    {"quit", false}, {"getVersion", false}, {"getMSTime", false}, {"getDateString", false}, {"getDomainPath", false},
    {"setDomainPath", false}, {"getFreeDiskSpace", false}, {"isFolder", false}, {"isFolderEmpty", false},
    {"getState", false}, {"setState", false}, {"exportMidiDbToMidiFiles", false},
    {"performExternalDragDropOfFiles", false}, {"getSystemStats", false}, {"lockMutex", false},
    {"tryLockMutex", false}, {"unlockMutex", false}, {"lockResource", false}, {"unlockResource", false},
    {"createResourceMonitor", false}, {"killResourceMonitor", false}, {"addMonitoredResources", false},
    {"removeMonitoredResources", false}, {"updateMonitoredResources", false}, {"startResourceMonitoring", false},
    {"stopResourceMonitoring", false}, {"isResourceMonitorOnline", false}, {"getResourceMonitorNotifications", true},
    {"getResourceModifiedCTime", false}, {"parseBeatCsvs", false}, {"refreshBeatsCsv", false},
    {"dumpMidiDbtoFile", false}, {"addBeatToDB", false}, {"removeBeatFromDB", false},
    {"removeBeatsWithLibraryFromDB", false}, {"analyzeTextMidi", false}, {"getBeatIdFromFileName", false},
    {"getBeatIdFromGroupAndVariant", false}, {"getBeatFromDB", false}, {"getMidiProductInfo", false},
    {"doBeatsDBQuery", false}, {"getBeatVariants", false}, {"getBeatMainVariant", false}, {"getBeatFileName", false},
    {"setBeatIsFavorite", false}, {"getBeatsDBCategories", false}, {"getBeatsDBTimeSigns", false},
    {"getBeatLibraries", false}, {"createMidiFilterMap", false}, {"setTrigPresetMidi", false},
    {"filterMapMidiFile", false}, {"processMidiFile", false}, {"saveMidiFileFromEvents", false},
    {"setMidiFile", false}, {"saveMidiFile", false}, {"loadMidiFile", false}, {"loadMidiFileToHex", false},
    {"loadDbMidiToHex", false}, {"setTextMidiFile", false}, {"saveMidiFileFromHex", false}, {"setDbMidiFile", false},
    {"getPresetMidiBeatId", false}, {"sendMidiEvent", false}, {"getNumberOfPlugInstances", false},
    {"mergeMidiOfAllPlugInstances", false}, {"setRecordedMidiEventsFromMidiText", false},
    {"setInAllInstances", false}, {"getFromAllInstances", false}, {"setKeyTrig", false},
    {"saveWaveFileFromAudioRecorder", false}, {"getWavePointsFromAudioRecorder", false},
    {"scaleWaveFormDrawer", false}, {"httpGet", false}, {"httpRequest", false}, {"httpRequestAsync", false},
    {"listPresets", false}, {"loadPreset", false}, {"savePreset", false}, {"getPixelDataSize", false},
    {"dumpState", false}, {"purgeResources", false}, {"cloudSync", false}, {"getTextResourceInCloud", false},
    {"saveTextResourceInCloud", false}, {"copyResource", false}, {"exportSampleResource", false},
    {"unicodeNormalized", false}, {"setCategoryColor", false}, {"setGridSettings", false},
    {"setSampleDatabaseColumns", false}, {"loadSampleDatabase", true}, {"setSampleDatabaseFilter", true},
    {"getSampleSimilarityList", true}, {"getSampleCoordinates", true}, {"setSpaceRect", true},
    {"findSpliceFolders", true}, {"analyticsInitialize", false}, {"analyticsShutDown", false},
    {"analyticsGuiStart", false}, {"analyticsGuiEnd", false}, {"analyticsParameterChanged", false},
    {"getHash", false}, {"pushAutomationToHost", false}, {"getWrapperType", false},
    {"setGeneralErrorMessage", false}, {"startBigDebugTracing", false}, {"testProc", true},
};

// The makeWindow declared here takes a store and hides the fixture's version that takes a script,
// so the tests below write their boot script as a file instead.
class LuaGGUIWindowTest : public GUITesting::WindowFixture
{
protected:
    /** A window on store (a new store when empty), as the GUI owner makes it. */
    std::shared_ptr<cLuaGGUIWindow> makeWindow(Model::pStore store = {}) { return openWindow(std::move(store)); }

    /** A global of the window's Lua state. */
    static LuaBind::LuaValue global(cLuaGGUIWindow& window, const std::string& name)
    {
        // The text is put behind "return", so an expression works as well as a name, for example
        // "type(microprofileEnter)" or a whole cpp:proc call. A global that was never set comes
        // back as nil.
        return window.getLua()->getLuaState()->doString("return " + name).at(0);
    }
    static bool endsWith(const std::string& text, const std::string& end)
    {
        // The size is compared first because the subtraction is unsigned: with a text shorter than
        // the ending it would wrap to a huge position.
        return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
    }
};

TEST_F(LuaGGUIWindowTest, DefaultsOnAnEmptyStore)
{
    write("app", "Params.csv", "SymbolName,Default,Type\nGain,0.5,float\n");
    // A boot script has to exist, or the window raises the alert about the missing one and the
    // check for no alerts fails.
    write("app", "GUIBoot.lua", "");
    const Model::pStore store = makeStore();
    makeWindow(store);
    struct Expected
    {
        const char* name;
        // Kind 0 marks a number, checked against value, and kind 1 a text, checked against text;
        // the other column of the row is only filler.
        int kind;
        float value;
        const char* text;
    };
    const Expected expected[] = {
        {"TamberRetina", 0, 0, ""}, {"TamberRetinaOverride", 0, -1, ""}, {"TamberDrawPerf", 0, 0, ""},
        {"UseStandardRGBColorSpace", 0, 1, ""}, {"SharedPresetsList", 1, 0, ""}, {"DragDropActive", 0, 0, ""},
        {"TamberZoom", 0, 1, ""}, {"MouseX", 0, 0, ""}, {"MouseY", 0, 0, ""}, {"MouseDown", 0, 0, ""},
        {"RMouseDown", 0, 0, ""}, {"MMouseDown", 0, 0, ""}, {"MousePosChange", 0, 0, ""}, {"MouseWheelX", 0, 0, ""},
        {"MouseWheelY", 0, 0, ""}, {"MouseWheelReverse", 0, 1, ""}, {"ShiftKeyDown", 0, 0, ""},
        {"ControlKeyDown", 0, 0, ""}, {"AltKeyDown", 0, 0, ""}, {"CmdWinKeyDown", 0, 0, ""},
        {"GuiWindowIsOpen", 0, 0, ""}, {"KeyEventData", 1, 0, ""}, {"EscapeKeyDown", 0, 0, ""},
        {"UpKeyDown", 0, 0, ""}, {"DownKeyDown", 0, 0, ""}, {"LeftKeyDown", 0, 0, ""}, {"RightKeyDown", 0, 0, ""},
        {"TamberIdleFps", 0, 0, ""}, {"TamberDrawFps", 0, 0, ""}, {"verboseTrace", 0, 0, ""},
        {"DebugRenderArea", 0, 0, ""}, {"DrawBackground", 0, 1, ""}, {"NumDrawingPasses", 0, 20, ""},
        {"ForceDoOneLuaPass", 0, 0, ""}, {"UseAsyncDrawer", 0, 0, ""}, {"OpenGLEnabledForWindow", 0, 0, ""},
        {"ForceOsClipRect", 0, 1, ""}, {"ResourceCacheMaxUsage", 0, 0.2f, ""}, {"ResourceCacheUsage", 0, 0, ""},
        {"BigDebug_Enable", 0, 0, ""}, {"BigDebug_MinWidth", 0, 1400, ""}, {"BigDebug_MinHeight", 0, 800, ""},
        {"BigDebug_ExtraWidth", 0, 400, ""}, {"BigDebug_ExtraHeight", 0, 200, ""},
        {"MainBackground", 1, 0, "gen_back.tga"}, {"IdleTimerTick", 0, 0, ""}, {"TextEditorText", 1, 0, ""},
        {"TextEditorIsEditing", 0, 0, ""}, {"FlushIdleObserverEnable", 0, 1, ""}, {"MeasurePerformance", 0, 0, ""},
        {"TimeStamp", 0, 0, ""}, {"SampleRate", 0, 44100, ""}, {"HostTempo", 0, 120, ""}, {"HostPosition", 0, 0, ""},
        {"HostIsPlaying", 0, 0, ""}, {"HostIsDriving", 0, 1, ""}, {"RecordingMidi", 0, 0, ""},
        {"RecordedMidiText", 1, 0, ""}, {"HostTimeSignRatio", 0, 1, ""}, {"RecordedMidiEvents", 1, 0, ""},
        {"RecordedMidiBeatLength", 0, 1, ""}, {"RecordedMidiPosition", 0, 0, ""},
        {"RecordedMidiTrimBegSecs", 0, -1, ""}, {"RecordedMidiTrimEnd", 0, 1, ""},
        {"RecordingMidiStopOnRewind", 0, 1, ""}, {"RecordingMidiStopOnHostStop", 0, 0, ""},
        {"CommandLine", 1, 0, ""}, {"TotalBytesDownloaded", 0, 0, ""}, {"CurrentDownloadSpeed", 0, 0, ""},
        {"CurrentDownloadState", 0, 0, ""}, {"CurrentDownloadFile", 1, 0, ""}, {"CurrentDownloadHash", 1, 0, ""},
        {"CurrentBytesDownloaded", 0, 0, ""}, {"CurrentBytesToDownload", 0, 0, ""},
        {"DefaultFont", 1, 0, "gen_font9"}, {"PlugWidth", 0, 0, ""}, {"PlugHeight", 0, 0, ""},
    };
    for (const Expected& e : expected)
    {
        const int id = store->find(e.name);
        // Stops the test here, since an id of -1 must not reach getType and getFloat below.
        ASSERT_NE(id, -1) << e.name;
        EXPECT_EQ(store->getType(id), e.kind) << e.name;
        if (e.kind == Model::kTypeFloat)
            EXPECT_EQ(store->getFloat(id), e.value) << e.name;
        else
            EXPECT_EQ(text(store, e.name), e.text) << e.name;
    }
    for (const char* array : {"MeasuredDrawTimeHistory", "MeasuredMouseTimeHistory", "MeasuredProcessTimeHistory"})
    {
        EXPECT_EQ(number(store, (std::string(array) + ".Size").c_str()), 128.0f) << array;
        EXPECT_EQ(number(store, (std::string(array) + ".SizeMax").c_str()), 128.0f) << array;
        // Elements count from 1, so the first, a middle and the last of 128 are sampled, and the
        // lookup of _129 shows that the array ends there.
        for (const int element : {1, 64, 128})
            EXPECT_EQ(number(store, (std::string(array) + "_" + std::to_string(element)).c_str()), 0.0f) << array;
        EXPECT_EQ(store->find((std::string(array) + "_129").c_str()), -1) << array;
    }
    // Adding 0 reads the shared counter without changing it. The figure is the default 0.2 taken
    // as GiB: 0.2f is slightly above 0.2, and times 1073741824 it gives 214748368 where exact
    // arithmetic would give about 214748365.
    EXPECT_EQ(OrboThreads::atomicAdd(&getUserResourceCounters().limit, 0), 214748368);
    EXPECT_TRUE(alertTexts().empty());
    EXPECT_TRUE(gUseStandardRGBColorSpace);
    EXPECT_FALSE(gPopupTextEditorOpensModalWindow);
    EXPECT_FALSE(gMicroprofileEnabled);
}

TEST_F(LuaGGUIWindowTest, DefaultsFollowTheDisplayAndVerboseSwitch)
{
    write("app", "GUIBoot.lua", "");
    // Both the display query and the trace flag must be in place before the window is made,
    // because its construction turns them into defaults.
    setHiDpiDisplayQuery([] { return true; });
    setTraceFlag(true);
    const Model::pStore store = makeStore();
    const auto window = makeWindow(store);
    // The flag is reset as soon as the window stands, so it does not reach other tests; the store
    // keeps the 1 it was given.
    setTraceFlag(false);
    EXPECT_TRUE(window->isRetina());
    EXPECT_EQ(number(store, "TamberRetina"), 1.0f);
    EXPECT_EQ(number(store, "verboseTrace"), 1.0f);
    // The answer is kept: a later query is not asked.
    setHiDpiDisplayQuery([] { return false; });
    EXPECT_TRUE(isHiDpiDisplay());
}

TEST_F(LuaGGUIWindowTest, ExistingValuesStay)
{
    // These values differ from the defaults 20, 1 and 1, so a default written over an existing
    // object would show.
    write("app", "Params.csv",
          "SymbolName,Default,Type\nNumDrawingPasses,4,float\nTamberZoom,2,float\nMouseWheelReverse,-1,float\n");
    // The background is set by the boot script and not by the parameter file, because its default
    // is filled in after that script has run and must then leave the script's value alone.
    write("app", "GUIBoot.lua", "cpp:set('MainBackground', 'mine.png')");
    const Model::pStore store = makeStore();
    makeWindow(store);
    EXPECT_EQ(number(store, "NumDrawingPasses"), 4.0f);
    EXPECT_EQ(number(store, "TamberZoom"), 2.0f);
    EXPECT_EQ(number(store, "MouseWheelReverse"), -1.0f);
    EXPECT_EQ(text(store, "MainBackground"), "mine.png");
}

TEST_F(LuaGGUIWindowTest, MarkersChooseDefaults)
{
    write("app", "GUIBoot.lua", "");
    // Each marker turns one default round: the colour space from 1 to 0, the async drawer from 0
    // to 1 and the clip rectangle from 1 to 0.
    write("user", "Settings/noncorrected_colorspace.txt", "");
    write("user", "Settings/use_async_drawer.txt", "");
    write("user", "Settings/use_opt_cliprect.txt", "");
    const Model::pStore fresh = makeStore();
    makeWindow(fresh);
    EXPECT_EQ(number(fresh, "UseStandardRGBColorSpace"), 0.0f);
    // The global switch and the store object are separate and both must follow the marker; the
    // second half of the test shows them disagreeing.
    EXPECT_FALSE(gUseStandardRGBColorSpace);
    EXPECT_EQ(number(fresh, "UseAsyncDrawer"), 1.0f);
    EXPECT_EQ(number(fresh, "ForceOsClipRect"), 0.0f);

    // An existing object keeps its value while the switch follows the marker.
    gUseStandardRGBColorSpace = true;
    // The switch was raised by hand just before because the first window left it false; without
    // that, the last check would hold even if the second window never touched it.
    const Model::pStore existing = makeStore();
    existing->setFloat(existing->create("UseStandardRGBColorSpace", Model::kTypeFloat), 1.0f);
    makeWindow(existing);
    EXPECT_EQ(number(existing, "UseStandardRGBColorSpace"), 1.0f);
    EXPECT_FALSE(gUseStandardRGBColorSpace);
}

TEST_F(LuaGGUIWindowTest, PopupEditorSwitch)
{
    write("app", "GUIBoot.lua", "");
    struct Case
    {
        const char* platform;
        const char* host;
        bool expected;
    };
    // The first two hosts share a platform and differ only in the host text, in letter case and
    // version, yet just the first turns the switch on. The last case has no host at all and must
    // not raise an alert.
    for (const Case& c : {Case{"osx", "Reaper 7.11", true}, Case{"osx", "REAPER", false},
                          Case{"osx", "Logic", false}, Case{"linux", nullptr, false}})
    {
        // Starting from the opposite value proves that each window writes the switch itself and
        // does not inherit the result of the case before.
        gPopupTextEditorOpensModalWindow = !c.expected;
        makeWindow(makeStore(c.platform, c.host));
        EXPECT_EQ(gPopupTextEditorOpensModalWindow, c.expected) << c.platform << " " << (c.host ? c.host : "");
    }
    // The message after << is evaluated only when the check fails, so front() is not called on an
    // empty list.
    EXPECT_TRUE(alertTexts().empty()) << alertTexts().front();
}

TEST_F(LuaGGUIWindowTest, PopupEditorMarkerWinsWithoutReadingThePlatform)
{
    write("app", "GUIBoot.lua", "");
    write("user", "Settings/popuptexteditor_openmodelwindow.txt", "");
    // A store made with nullptr has no Platform object, and reading that object would raise an
    // alert. None appears, so the marker must be decided before the platform is looked at.
    const auto window = makeWindow(makeStore(nullptr));
    EXPECT_TRUE(gPopupTextEditorOpensModalWindow);
    EXPECT_TRUE(alertTexts().empty());
    EXPECT_TRUE(window->getLua());
}

TEST_F(LuaGGUIWindowTest, MissingPlatformStopsConstructionHarmlessly)
{
    write("app", "GUIBoot.lua", "booted = true");
    // The exception is caught inside the constructor, so the caller still receives a window,
    // although one that stopped part of the way.
    const auto window = makeWindow(makeStore(nullptr));
    const auto texts = alertTexts();
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_TRUE(endsWith(texts[0], "cLuaGGUIWindow cLuaGGUIWindow() caught exception: No such model param: Platform"))
        << texts[0];
    // Lua state, fonts and root block are all absent, which places their creation after the step
    // that reads the platform.
    EXPECT_FALSE(window->getLua());
    EXPECT_TRUE(window->getFonts().empty());
    EXPECT_FALSE(window->getRootBlock());
    EXPECT_FALSE(window->isBootDone());
    // Later calls find no Lua state and no font, and do nothing harmful.
    EXPECT_EQ(window->flush(), 0);
    window->idle();
    window->openWindow(nullptr, nullptr);
    window->closeWindow();
    std::vector<cDirtyRect> regions;
    bool retina = false;
    // Drawing without a Lua state must leave the list of dirty regions as empty as it came in.
    window->draw(0, 0, 10, 10, regions, 1.0f, retina);
    EXPECT_TRUE(regions.empty());
    EXPECT_FALSE(window->keyEvent(PlugWrap::eKeyEventType(0), "a"));
    LuaBind::LuaValueList results;
    // Called directly from C++, the argument list carries the procedure's name as its first
    // element, ahead of the domain, the font name and the flag.
    window->proc("loadFont", {"loadFont", "app", "nothing", true}, results);
    EXPECT_EQ(results.at(0).asNumber(), -1.0);
    // Still the single alert from construction: none of the calls above added another.
    EXPECT_EQ(alertTexts().size(), 1u);
}

TEST_F(LuaGGUIWindowTest, MissingBootScript)
{
    // No GUIBoot.lua is written here; that is the whole setup of the case.
    const Model::pStore store = makeStore();
    const auto window = makeWindow(store);
    const auto texts = alertTexts();
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_EQ(texts[0], kNoBootAlert);
    EXPECT_FALSE(window->isBootDone());
    // The size objects and the background name are there although nothing booted, so a missing
    // script raises its alert and construction carries on.
    EXPECT_NE(store->find("PlugWidth"), -1);
    EXPECT_NE(store->find("PlugHeight"), -1);
    EXPECT_EQ(text(store, "MainBackground"), "gen_back.tga");
    EXPECT_EQ(window->getBackgroundBitmapId(), -1);
}

TEST_F(LuaGGUIWindowTest, FailingBootScriptStillFinishesConstruction)
{
    write("app", "GUIBoot.lua", "error('boot broke')");
    // The profiler marker is read after the boot script, so the switch it turns on serves as
    // evidence that construction got past the error.
    write("user", "Settings/enable_microprofile.txt", "");
    const Model::pStore store = makeStore();
    const auto window = makeWindow(store);
    const auto texts = alertTexts();
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_NE(texts[0].find("cLuaGGUIWindow GUIBoot.lua init caught exception: "), std::string::npos) << texts[0];
    EXPECT_NE(texts[0].find("boot broke"), std::string::npos) << texts[0];
    // The flag stands only for a boot script that ran to its end, not for a finished construction.
    EXPECT_FALSE(window->isBootDone());
    // Steps after the boot script ran: size objects, background, profiler functions and switch.
    EXPECT_NE(store->find("PlugWidth"), -1);
    EXPECT_EQ(text(store, "MainBackground"), "gen_back.tga");
    EXPECT_EQ(global(*window, "type(microprofileEnter)").asString(), "function");
    EXPECT_TRUE(gMicroprofileEnabled);
}

TEST_F(LuaGGUIWindowTest, FailingInitFileDoesNotStopTheOthers)
{
    write("app", "a.luaInit", "initA = true");
    // The failing file sits between two good ones by name, and a fourth lies in another domain, so
    // stopping at the error would leave at least one global unset.
    write("app", "b.luaInit", "error('init b broke')");
    write("app", "c.luaInit", "initC = true");
    write("luasystem", "d.luaInit", "initD = true");
    // In Lua an unset global is nil, so booted is true only if all three good files ran, and ran
    // before the boot script.
    write("app", "GUIBoot.lua", "booted = initA and initC and initD");
    const auto window = makeWindow();
    const auto texts = alertTexts();
    ASSERT_EQ(texts.size(), 1u);
    // The alert names the file as well as the error, so a script author can tell which of several
    // init files failed.
    EXPECT_NE(texts[0].find("cLuaGGUIWindow init caught exception: b.luaInit  "), std::string::npos) << texts[0];
    EXPECT_NE(texts[0].find("init b broke"), std::string::npos) << texts[0];
    EXPECT_TRUE(window->isBootDone());
    EXPECT_TRUE(global(*window, "booted").asBoolean());
}

TEST_F(LuaGGUIWindowTest, UserDomainScriptsDoNotRunAtBoot)
{
    // The same kind of file would run from the app or luasystem domain, as the test above shows;
    // from the user domain its global must stay nil.
    write("user", "u.luaInit", "fromUser = true");
    write("app", "GUIBoot.lua", "");
    const auto window = makeWindow();
    EXPECT_EQ(global(*window, "fromUser").type(), LUA_TNIL);
}

TEST_F(LuaGGUIWindowTest, FontZeroFromApp)
{
    write("app", "gen_font9.png", "x");
    write("app", "gen_font9_2x.png", "x");
    // The same file name exists in both domains, so the expected keys also show that app is
    // preferred to luasystem.
    write("luasystem", "gen_font9.png", "x");
    write("app", "GUIBoot.lua", "");
    const auto window = makeWindow();
    const auto fonts = window->getFonts();
    ASSERT_EQ(fonts.size(), 2u);
    EXPECT_EQ(keyOf(fonts[0]), "|||B@@@Fapp:gen_font9.png");
    // Fonts are stored in pairs: the even index holds the normal entry and the next one the retina
    // entry, here from its own _2x file.
    EXPECT_EQ(keyOf(fonts[1]), "|||B@@@Fapp:gen_font9_2x.png");
}

TEST_F(LuaGGUIWindowTest, FontZeroFromLuasystem)
{
    write("luasystem", "gen_font9.tga", "x");
    write("app", "GUIBoot.lua", "");
    const auto window = makeWindow();
    const auto fonts = window->getFonts();
    ASSERT_EQ(fonts.size(), 2u);
    EXPECT_EQ(keyOf(fonts[0]), "|||B@@@Fluasystem:gen_font9.tga");
    EXPECT_EQ(fonts[1], fonts[0]); // no retina file: the same entry serves both
}

TEST_F(LuaGGUIWindowTest, FontZeroFallsBackToTheBuiltInFont)
{
    // No font file is written in either domain, which leaves only the built-in font.
    write("app", "GUIBoot.lua", "");
    const auto window = makeWindow();
    const auto fonts = window->getFonts();
    ASSERT_EQ(fonts.size(), 2u); // a pair, so the retina index 1 exists
    // The key has an underscore where the keys of fonts from files have an F, so the two sorts
    // cannot be confused even under the same name.
    EXPECT_EQ(keyOf(fonts[0]), "|||B@@@_luasystem:gen_font9");
    EXPECT_EQ(fonts[1], fonts[0]);
    // Acquiring the entry must yield a real font object; the cast gives null for any other kind of
    // resource, so the key alone is not trusted.
    const auto font = std::dynamic_pointer_cast<cTamberGUIFont>(fonts[1]->acquire(false));
    ASSERT_TRUE(font);
}

TEST_F(LuaGGUIWindowTest, FindBitmapResourceNames)
{
    write("app", "knob.png", "x");
    write("app", "knob_2x.jpg", "x");
    write("app", "a.b.tga", "x");
    write("app", "GUIBoot.lua", "");
    const auto window = makeWindow();
    struct Case
    {
        const char* name;
        bool retina;
        bool found;
        // Compared even when nothing is found: the caller then still gets a name to report, ending
        // in .tga.
        const char* foundName;
    };
    // A dot with three characters after it is dropped before the search, so "knob.xyz" finds
    // knob.png and "x.png" turns into x.tga. Nothing is dropped from "knob.pngx", where four
    // characters follow, or from ".png", where nothing precedes the dot. For retina, _2x goes
    // between name and extension, as in knob_2x.jpg.
    const Case cases[] = {
        {"knob", false, true, "knob.png"},         {"knob.png", false, true, "knob.png"},
        {"knob.xyz", false, true, "knob.png"},     {"knob", true, true, "knob_2x.jpg"},
        {"a.b", false, true, "a.b.tga"},           {"a.b.tga", false, true, "a.b.tga"},
        {"none", false, false, "none.tga"},        {"none", true, false, "none_2x.tga"},
        {".png", false, false, ".png.tga"},        {"x.png", false, false, "x.tga"},
        {"knob.pngx", false, false, "knob.pngx.tga"},
    };
    for (const Case& c : cases)
    {
        std::string found;
        EXPECT_EQ(window->findBitmapResource("app", c.name, true, found, c.retina), c.found) << c.name;
        EXPECT_EQ(found, c.foundName) << c.name;
    }
}

TEST_F(LuaGGUIWindowTest, ProceduresFromTheBootScript)
{
    write("app", "x.png", "x");
    // Each failing call is wrapped in pcall and its message kept in a global. An uncaught error
    // would end the boot script, and isBootDone would be false.
    write("app", "GUIBoot.lua", R"(
        first = cpp:proc('loadFont', 'app', 'x', true)
        second = cpp:proc('loadFont', 'app', 'x.png', true)
        unknown = cpp:proc('loadFont', 'app', 'nothing', true)
        count = select('#', cpp:proc('loadFont', 'app', 'x', true))
        local ok
        ok, lowerError = pcall(function() return cpp:proc('runproc') end)
        ok, caseError = pcall(function() return cpp:proc('LoadFont', 'app', 'x', true) end)
        ok, missingError = pcall(function() return cpp:proc('loadFont', 'app', 'x') end)
        ok, typeError = pcall(function() return cpp:proc('loadFont', 'app', 'x', 'yes') end)
    )");
    const auto window = makeWindow();
    ASSERT_TRUE(window->isBootDone()) << (alertTexts().empty() ? "" : alertTexts().front());
    // The first loaded font gets 2 because indices 0 and 1 belong to the default font's pair.
    EXPECT_EQ(global(*window, "first").asNumber(), 2.0);
    EXPECT_EQ(global(*window, "second").asNumber(), 2.0); // the same file: the same pair
    EXPECT_EQ(global(*window, "unknown").asNumber(), -1.0);
    EXPECT_EQ(global(*window, "count").asNumber(), 1.0);
    const auto fonts = window->getFonts();
    ASSERT_EQ(fonts.size(), 4u);
    // There is no x_2x file, so both halves of the pair are the same entry.
    EXPECT_EQ(fonts[2], fonts[3]);
    EXPECT_EQ(keyOf(fonts[2]), "|||B@@@Fapp:x.png");
    const std::string lowerError = global(*window, "lowerError").asString();
    // Only the end is compared, which leaves room for whatever the script engine puts in front of
    // the message.
    EXPECT_TRUE(endsWith(lowerError, "No such proc: runproc")) << lowerError;
    const std::string caseError = global(*window, "caseError").asString();
    EXPECT_TRUE(endsWith(caseError, "No such proc: LoadFont")) << caseError;
    const std::string missingError = global(*window, "missingError").asString();
    // Arguments are counted from the one after the procedure's name: 'app' is 1, 'x' is 2, and the
    // flag left out is 3.
    EXPECT_TRUE(endsWith(missingError, "loadFont: missing argument 3")) << missingError;
    EXPECT_NE(global(*window, "typeError").asString().find("boolean"), std::string::npos);
}

// A script that loads its fonts again (at every opening, every page) gets the id it had: the font table holds one
// pair per pair of files, and the default font's pair 0 is found as well.
TEST_F(LuaGGUIWindowTest, LoadingAFontAgainAnswersItsPair)
{
    write("app", "gen_font9.png", "x");
    write("app", "a.png", "x");
    write("app", "b.png", "x");
    // Only b has a retina file, so the test covers a pair with two different entries as well as
    // one with the same entry twice.
    write("app", "b_2x.png", "x");
    write("app", "GUIBoot.lua", "");
    const auto window = makeWindow();
    struct Case
    {
        const char* name;
        // Ids go up by two, one pair per font: 0 for the default font, 2 for a, 4 for b, and -1
        // for a font that does not exist.
        double id;
    };
    // The first round loads the fonts and the later ones must find them again, with or without the
    // extension.
    for (int round = 0; round < 3; ++round)
        for (const Case& c : {Case{"a", 2}, Case{"b", 4}, Case{"a.png", 2}, Case{"b.png", 4}, Case{"gen_font9", 0},
                              Case{"nothing", -1}})
            EXPECT_EQ(global(*window, "cpp:proc('loadFont', 'app', '" + std::string(c.name) + "', true)").asNumber(),
                      c.id)
                << c.name << " in round " << round;
    const auto fonts = window->getFonts();
    // Eighteen calls leave three pairs, so repeated and failed loads add nothing to the table.
    ASSERT_EQ(fonts.size(), 6u);
    EXPECT_EQ(fonts[2], fonts[3]);
    EXPECT_EQ(keyOf(fonts[5]), "|||B@@@Fapp:b_2x.png");
}

TEST_F(LuaGGUIWindowTest, ProcedureTableNamesAndJobFlags)
{
    write("app", "GUIBoot.lua", "");
    const auto window = makeWindow();
    std::map<std::string, bool> known;
    for (const ProcName& p : kProcNames)
        known.emplace(p.name, p.allowInJob);
    // The map drops a repeated name, so a duplicate in the list above lowers this count and is
    // noticed.
    ASSERT_EQ(known.size(), 163u);
    std::vector<std::string> capitalised;
    for (const auto& [name, allowInJob] : known)
        if (name[0] >= 'A' && name[0] <= 'Z')
            capitalised.push_back(name);
    // Procedure names are matched with their case, so the single one that starts with a capital is
    // pinned down here.
    EXPECT_EQ(capitalised, std::vector<std::string>{"CreateLuaThread"});

    const auto& procedures = window->getProcedures();
    EXPECT_FALSE(procedures.empty());
    // Checked in one direction only: each registered procedure must be known, but a known name
    // need not be registered.
    for (const auto& [name, entry] : procedures)
    {
        const auto found = known.find(name);
        // Stops before the next line can read through the end iterator.
        ASSERT_NE(found, known.end()) << name;
        EXPECT_EQ(entry.allowInJob, found->second) << name;
        EXPECT_TRUE(entry.procedure) << name;
    }
    EXPECT_EQ(procedures.count("loadFont"), 1u);
}

TEST_F(LuaGGUIWindowTest, ResourceCacheLimitIsClamped)
{
    struct Case
    {
        float gibibytes;
        int32_t bytes;
    };
    // One GiB is 1073741824 bytes. Two GiB would be 2147483648, one more than an int32_t holds, so
    // 2, 3 and infinity all end at 2147483647, while negative values and NaN end at 0. The limits
    // must be applied before the conversion, because converting a float that is out of range to an
    // integer is undefined in C++.
    for (const Case& c : {Case{0.2f, 214748368}, Case{3.0f, 2147483647}, Case{-1.0f, 0}, Case{2.0f, 2147483647},
                          Case{1.0f, 1073741824}, Case{0.0f, 0}, Case{NAN, 0}, Case{INFINITY, 2147483647}})
        EXPECT_EQ(cLuaGGUIWindow::resourceCacheLimitBytes(c.gibibytes), c.bytes) << c.gibibytes;

    write("app", "GUIBoot.lua", "");
    // The same clamp is checked once more on the way from the parameter file through the store to
    // the shared counter.
    write("app", "Params.csv", "SymbolName,Default,Type\nResourceCacheMaxUsage,3,float\n");
    makeWindow();
    EXPECT_EQ(OrboThreads::atomicAdd(&getUserResourceCounters().limit, 0), 2147483647);
}

TEST_F(LuaGGUIWindowTest, NegativeCacheLimitFromTheStoreHoldsNothing)
{
    write("app", "GUIBoot.lua", "");
    write("app", "Params.csv", "SymbolName,Default,Type\nResourceCacheMaxUsage,-1,float\n");
    makeWindow();
    // A limit of 0 and not a negative number: the -1 from the file is clamped like the -1 passed
    // directly above.
    EXPECT_EQ(OrboThreads::atomicAdd(&getUserResourceCounters().limit, 0), 0);
}

TEST_F(LuaGGUIWindowTest, TwoWindowsShareOnlyTheSwitches)
{
    // Both windows run this script, so each store receives its own 7, and a later write to one can
    // be told apart from the other.
    write("app", "GUIBoot.lua", "cpp:set('MouseX', 7)");
    const Model::pStore a = makeStore();
    const Model::pStore b = makeStore();
    const auto first = makeWindow(a);
    // Changed before the second window is made, so the checks below show that its defaults go to
    // its own store and do not reset the first.
    a->setFloat(a->find("TamberZoom"), 3.0f);
    const auto second = makeWindow(b);
    EXPECT_EQ(number(a, "TamberZoom"), 3.0f);
    EXPECT_EQ(number(b, "TamberZoom"), 1.0f);
    // Separate Lua states and root blocks mean that a script in one window cannot reach the
    // globals or blocks of the other.
    EXPECT_NE(first->getLua(), second->getLua());
    EXPECT_NE(first->getRootBlock(), second->getRootBlock());
    EXPECT_NE(first->getFonts().at(0), nullptr);
    b->setFloat(b->find("MouseX"), 1.0f);
    // The write of 1 went to the second store only; the first still has the 7 from its boot
    // script.
    EXPECT_EQ(number(a, "MouseX"), 7.0f);
    EXPECT_EQ(number(b, "MouseX"), 1.0f);
}

TEST_F(LuaGGUIWindowTest, BootScriptRunsWithTheWindowsObjectsAndProfiler)
{
    // Reading TamberZoom here works only if the default objects are created before the boot script
    // runs.
    write("app", "GUIBoot.lua", "zoomSeen = cpp:get('TamberZoom') cpp:set('PlugWidth', 0)");
    const auto window = makeWindow();
    EXPECT_TRUE(window->isBootDone());
    EXPECT_EQ(global(*window, "zoomSeen").asNumber(), 1.0);
    EXPECT_TRUE(window->getCache());
    EXPECT_TRUE(window->getRootBlock());
    // No marker file was written, so profiling is off until the script below enables it.
    EXPECT_FALSE(gMicroprofileEnabled);
    window->getLua()->getLuaState()->doString("microprofileEnable() microprofileEnter(1) microprofileLeave()");
    // The number passed to microprofileEnter becomes the name "1" in the group "lua", and one
    // enter with its leave counts as one call.
    EXPECT_EQ(VantorMicroprofile::getFigures("lua", "1").calls, 1);
}
} // namespace
