// The whole road on a real display: the processor boots a small test product from a temporary app folder, its
// editor opens the product's scripted window in a desktop window, and the screen (X root window) and real X input
// (xdotool) show what the script drew and what it was told. The script fills known rectangles in known colours,
// draws a marker at the mouse and traces what it hears.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../../tamber/globals/TamberGlobalsFixture.h"
#include "EditorHost.h"
#include "EditorTestSupport.h"
#include "platform/model/ModelMultiInstance.h"
#include "platform/model/ModelStore.h"
#include "tamber/gui/TamberGUIResourceLoaders.h"
#include "tamber/resources/TamberResourcesExecute.h"
#include "tamber/samples/TamberSampleData.h"
#include "utilities/Alerts.h"
#include "utilities/FileChooser.h"
#include "wrapper/JUCE/JuceShellAlerts.h"
#include "wrapper/JUCE/JuceWebBrowser.h"
#include "wrapper/JUCE/JuceWrapEditorComponent.h"
#include "wrapper/JUCE/JuceWrapFilter.h"

using RenderHost::cEditorWindow;
using RenderHost::cScreenshot;

namespace
{
constexpr uint32_t kGround = 0xFF202020u;
constexpr uint32_t kRed = 0xFFE01010u;
constexpr uint32_t kBlue = 0xFF1020C0u;
constexpr uint32_t kMarker = 0xFFF0F000u;

constexpr const char* kParams = "SymbolName,Default,Type\r\n"
                                "HasEditor,1,float\r\n"
                                "PlugWidth,400,float\r\n"
                                "PlugHeight,300,float\r\n";
constexpr const char* kBusesLayout = "return { { [\"in\"] = { { \"Input\", \"stereo\", true, false } }, "
                                     "out = { { \"Output\", \"stereo\", true, false } } } }";
constexpr const char* kAudioBoot = "cpp:proc('connect', 'inAudio', 'outAudio')\n";

// In window units: a dark ground, a red and a blue rectangle, and a 5 × 5 marker centred on the mouse. Every pass
// draws the whole picture; the window clips it to the pass.
constexpr const char* kGUIBoot = R"(
local function report(name)
  cpp:trace(string.format('%s %d %d %d', name, math.floor(cpp:get('MouseX')), math.floor(cpp:get('MouseY')),
                          math.floor(cpp:get('MouseDown'))))
end
onChange('MousePosChange', function() report('move') cpp:proc('wantRepaint') end)
onChange('MouseDown', function() report('button') end)
-- Keys open what the editor draws for the window: 't' a text field holding "7", 'p' a password field, 'w' a web view
-- going to pageAddress (set by the test that writes the page), 'c' closes that view again.
local passwordField = false
local webView = nil
onChange('TextEditorIsEditing', function()
  if cpp:get('TextEditorIsEditing') ~= 0 then return end
  local text = tostring(cpp:get('TextEditorText'))
  if passwordField then
    -- Never the password itself: its length and whether it is the one the test types.
    cpp:trace(string.format('password %d %s', #text, tostring(text == 'sec' .. 'ret')))
  else
    cpp:trace('entered ' .. text)
  end
end)
function onWeb(address, finished, content)
  cpp:trace(string.format('web %s %s %s', address, tostring(finished), tostring(content)))
  return true
end
function keyEvent(kind)
  local key = tostring(cpp:get('KeyEventData'))
  cpp:trace(string.format('key %s %s', tostring(kind), key))
  if kind == 'keyDown' then
    if key == 't' then
      passwordField = false
      cpp:proc('createTextEditor', 40, 200, 120, 24, '7')
    elseif key == 'p' then
      passwordField = true
      cpp:proc('createTextEditor', 40, 200, 120, 24, '', false, 0, '*')
    elseif key == 'w' then
      webView = cpp:proc('createWebBrowser', 150, 20, 200, 120, 'onWeb')
      cpp:proc('goToURL', webView, pageAddress)
    elseif key == 'c' and webView then
      cpp:proc('closeWebBrowser', webView)
    elseif key == 'f' then
      -- 'f' asks for a folder; the draws counted around it tell whether a paint ran the script meanwhile.
      cpp:trace(string.format('choosing %d', draws))
      local chosen = cpp:proc('chooseFolder', 'Pick a folder', '/')
      cpp:trace(string.format('chosen [%s] %d', chosen, draws))
    end
  end
  return true
end
draws = 0
function draw()
  draws = draws + 1
  local mx = math.floor(cpp:get('MouseX'))
  local my = math.floor(cpp:get('MouseY'))
  GUIPrimitives = {
    1002, 0, 0, 400, 300, 0x202020, 1, 0, 0,
    1002, 20, 30, 100, 60, 0xE01010, 1, 0, 0,
    1002, 200, 150, 120, 90, 0x1020C0, 1, 0, 0,
    1002, mx - 2, my - 2, 5, 5, 0xF0F000, 1, 0, 0,
  }
  GUIPrimitivesN = #GUIPrimitives
  GUIStringPrimitives = {}
  GUIStringPrimitivesN = 0
end
)";

class JuceWrapEditorScriptedWindowTest : public TamberGlobalsFixture
{
protected:
    void SetUp() override
    {
        TamberGlobalsFixture::SetUp();
        recordAlerts();
        write("app", "Params.csv", kParams);
        write("app", "Boot.lua", "");
        write("app", "AudioBoot.lua", kAudioBoot);
        write("app", "BusesLayout.lua", kBusesLayout);
        write("app", "GUIBoot.lua", kGUIBoot);
        // The script reports what it hears through cpp:trace, which writes only while tracing is on.
        setTraceFlag(true);
    }
    void TearDown() override
    {
        shown.reset();
        EditorTestSupport::pump(20);
        processor.reset();
        EditorTestSupport::pump(20);
        setAlertPresenter(nullptr);
        setFileChooser({});
        juce::Logger::setCurrentLogger(nullptr);
        setTraceFlag(false);
        TamberGlobalsFixture::TearDown();
    }

    /** Boots the test product and opens its editor on the screen (zoom: the product's "TamberZoom"); waits until
        the picture shows. */
    void open(int zoom = 1)
    {
        if (zoom != 1)
            write("app", "Params.csv", std::string(kParams) + "TamberZoom," + std::to_string(zoom) + ",float\r\n");
        processor = std::make_unique<JuceWrapFilter>(JuceWrapFilter::productSetup());
        ASSERT_TRUE(processor->hasPlug()) << ::testing::PrintToString(shownAlerts());
        ASSERT_TRUE(processor->hasEditor());
        shown = std::make_unique<cEditorWindow>(*processor);
        ASSERT_TRUE(shown->waitUntilShowing());
        editor = dynamic_cast<JuceWrapEditorComponent*>(shown->getEditor());
        ASSERT_NE(nullptr, editor);
        ASSERT_TRUE(EditorTestSupport::pumpUntil([&] {
            const auto s = shot();
            return s && s->at(60 * zoom, 60 * zoom) == kRed && s->at(260 * zoom, 200 * zoom) == kBlue;
        })) << "the picture never reached the screen; alerts: " << ::testing::PrintToString(shownAlerts());
    }

    /** Alerts go to the test's list, not to a window. */
    void recordAlerts()
    {
        setAlertPresenter([this](const std::string&, const std::string& message) {
            std::lock_guard<std::mutex> lock(alertMutex);
            alerts.push_back(message);
            return true;
        });
    }

    /** The editor's area on the screen. */
    std::optional<cScreenshot> shot()
    {
        const juce::Rectangle<int> area = shown->getScreenBounds();
        std::string error;
        auto s = RenderHost::captureScreen(area.getX(), area.getY(), area.getWidth(), area.getHeight(), error);
        EXPECT_TRUE(s.has_value()) << error;
        return s;
    }

    /** Saves s among the test artefacts as name.png (for a look when a case fails). */
    static void keep(const cScreenshot& s, const std::string& name)
    {
        std::string error;
        EXPECT_TRUE(RenderHost::savePNG(s, RenderHost::artefactFolder() + "/" + name + ".png", error)) << error;
    }

    std::vector<std::string> shownAlerts()
    {
        std::lock_guard<std::mutex> lock(alertMutex);
        return alerts;
    }

    /** Whether the script traced line. */
    bool traced(const std::string& line) { return capture.anyContains(kScriptTrace + line); }

    /** The script's traced lines that start with prefix, in their order. */
    std::vector<std::string> tracedStarting(const std::string& prefix)
    {
        std::vector<std::string> found;
        const std::string marker = kScriptTrace + prefix;
        for (const std::string& text : capture.texts())
        {
            const size_t at = text.find(marker);
            if (at != std::string::npos)
                found.push_back(text.substr(at + kScriptTrace.size()));
        }
        return found;
    }

    /** Gives the editor the keyboard focus and presses key there (a real X key). */
    void pressInEditor(const std::string& key)
    {
        editor->grabKeyboardFocus();
        EditorTestSupport::pump(50);
        ASSERT_EQ(0, RenderHost::runXdotool({"key", key}));
    }

    /** Waits until the editor's popup text field is shown and holds the keyboard focus; whether it came to. */
    bool waitForTextFieldFocus()
    {
        return EditorTestSupport::pumpUntil([&] {
            PopupTextEditor* popup = editor->getPopup();
            return popup != nullptr && popup->getTextEditor().isShowing() &&
                   popup->getTextEditor().hasKeyboardFocus(false);
        });
    }

    /** The smallest rectangle holding every pixel where a and b differ (empty when none does). */
    static juce::Rectangle<int> differingArea(const cScreenshot& a, const cScreenshot& b)
    {
        juce::Rectangle<int> area;
        bool any = false;
        for (int y = 0; y < std::min(a.height, b.height); ++y)
            for (int x = 0; x < std::min(a.width, b.width); ++x)
                if (a.at(x, y) != b.at(x, y))
                {
                    const juce::Rectangle<int> pixel(x, y, 1, 1);
                    area = any ? area.getUnion(pixel) : pixel;
                    any = true;
                }
        return area;
    }

    const std::string kScriptTrace = "LUA_TRACE: ";
    std::mutex alertMutex;
    std::vector<std::string> alerts;
    std::unique_ptr<JuceWrapFilter> processor;
    std::unique_ptr<cEditorWindow> shown;
    JuceWrapEditorComponent* editor = nullptr;
};

} // namespace

// The product's window opens at its plug size and the screen shows the script's colours at their places.
TEST_F(JuceWrapEditorScriptedWindowTest, TheEditorShowsTheScriptsPictureAtItsPlaces)
{
    REQUIRE_DISPLAY();
    // The pointer away from the editor: the marker stays at the window's corner, out of the probes' way.
    ASSERT_EQ(0, RenderHost::runXdotool({"mousemove", "0", "0"}));
    open();
    EXPECT_EQ(400, editor->getWidth());
    EXPECT_EQ(300, editor->getHeight());
    const auto s = shot();
    ASSERT_TRUE(s);
    keep(*s, "scripted-window");
    EXPECT_EQ(400, s->width);
    EXPECT_EQ(300, s->height);
    struct Probe
    {
        int x, y;
        uint32_t colour;
    };
    const Probe probes[] = {{20, 30, kRed},     {119, 89, kRed},     {120, 60, kGround}, {60, 90, kGround},
                            {200, 150, kBlue},  {319, 239, kBlue},   {320, 200, kGround}, {260, 240, kGround},
                            {8, 8, kGround},    {399, 299, kGround}, {19, 29, kGround},  {199, 149, kGround}};
    for (const Probe& p : probes)
        EXPECT_EQ(p.colour, s->at(p.x, p.y)) << "at (" << p.x << ", " << p.y << ")";
}

// Real X input: the script hears the pointer in window units, its marker shows there on the next screenshot, a
// click gives "MouseDown" 1, then 0, and a key reaches its keyEvent with the key's name in "KeyEventData".
TEST_F(JuceWrapEditorScriptedWindowTest, RealMouseAndKeysReachTheScript)
{
    REQUIRE_DISPLAY();
    open();
    const juce::Rectangle<int> area = shown->getScreenBounds();
    struct Point
    {
        int x, y;
    };
    for (const Point p : {Point{300, 60}, Point{150, 250}})
    {
        SCOPED_TRACE(std::to_string(p.x) + ", " + std::to_string(p.y));
        ASSERT_EQ(0, RenderHost::runXdotool({"mousemove", std::to_string(area.getX() + p.x),
                                             std::to_string(area.getY() + p.y)}));
        const std::string move = "move " + std::to_string(p.x) + " " + std::to_string(p.y) + " 0";
        ASSERT_TRUE(EditorTestSupport::pumpUntil([&] { return traced(move); }))
            << "the script never heard " << move << "; it heard " << ::testing::PrintToString(tracedStarting("move"));
        ASSERT_TRUE(EditorTestSupport::pumpUntil([&] {
            const auto s = shot();
            return s && s->at(p.x, p.y) == kMarker;
        })) << "the marker never showed";
        const auto s = shot();
        ASSERT_TRUE(s);
        keep(*s, "scripted-marker-" + std::to_string(p.x) + "-" + std::to_string(p.y));
        EXPECT_EQ(kMarker, s->at(p.x - 2, p.y - 2));
        EXPECT_EQ(kMarker, s->at(p.x + 2, p.y + 2));
        EXPECT_NE(kMarker, s->at(p.x + 3, p.y));
        EXPECT_NE(kMarker, s->at(p.x, p.y - 3));
    }

    capture.clear();
    ASSERT_EQ(0, RenderHost::runXdotool({"click", "1"}));
    const std::vector<std::string> click{"button 150 250 1", "button 150 250 0"};
    ASSERT_TRUE(EditorTestSupport::pumpUntil([&] { return tracedStarting("button") == click; }))
        << "the script heard " << ::testing::PrintToString(tracedStarting("button"));

    capture.clear();
    editor->grabKeyboardFocus();
    EditorTestSupport::pump(50);
    ASSERT_EQ(0, RenderHost::runXdotool({"key", "a"}));
    const std::vector<std::string> key{"key keyDown a", "key keyUp a"};
    ASSERT_TRUE(EditorTestSupport::pumpUntil([&] { return tracedStarting("key") == key; }))
        << "the script heard " << ::testing::PrintToString(tracedStarting("key"));
}

// At zoom 2 the editor is 800 × 600 and shows the window's 2× back buffer one pixel for one: every rectangle edge
// falls between editor pixels 2x - 1 and 2x with the pure colours on both sides, where a smoothed upscale would
// blend them.
TEST_F(JuceWrapEditorScriptedWindowTest, AtZoomTwoTheEditorShowsTheDoubleBackBufferUnscaled)
{
    REQUIRE_DISPLAY();
    ASSERT_EQ(0, RenderHost::runXdotool({"mousemove", "0", "0"}));
    open(2);
    EXPECT_EQ(800, editor->getWidth());
    EXPECT_EQ(600, editor->getHeight());
    EXPECT_FLOAT_EQ(2.0f, editor->getEffectiveZoom());
    const auto s = shot();
    ASSERT_TRUE(s);
    keep(*s, "scripted-window-zoom2");
    ASSERT_EQ(800, s->width);
    ASSERT_EQ(600, s->height);
    struct Probe
    {
        int x, y;
        uint32_t colour;
    };
    const Probe probes[] = {{40, 60, kRed},     {39, 60, kGround},   {239, 179, kRed},   {240, 179, kGround},
                            {239, 180, kGround}, {400, 300, kBlue},  {399, 300, kGround}, {639, 479, kBlue},
                            {640, 479, kGround}, {639, 480, kGround}, {799, 599, kGround}};
    for (const Probe& p : probes)
        EXPECT_EQ(p.colour, s->at(p.x, p.y)) << "at (" << p.x << ", " << p.y << ")";
}

// The script's createTextEditor shows the editor's text field at the asked rectangle: the screen changes there and
// nowhere else. Typing "42" and Return over the selected "7" ends the edit: the script's handler hears
// "TextEditorIsEditing" fall to 0 and reads "42" from "TextEditorText".
TEST_F(JuceWrapEditorScriptedWindowTest, TheScriptsTextFieldShowsInItsRectangleAndTypedTextReachesTheScript)
{
    REQUIRE_DISPLAY();
    ASSERT_EQ(0, RenderHost::runXdotool({"mousemove", "0", "0"}));
    open();
    const auto before = shot();
    ASSERT_TRUE(before);
    pressInEditor("t");
    ASSERT_TRUE(EditorTestSupport::pumpUntil([&] { return traced("key keyDown t"); }))
        << "the script heard " << ::testing::PrintToString(tracedStarting("key"));
    ASSERT_TRUE(EditorTestSupport::pumpUntil([&] {
        const auto s = shot();
        return s && !differingArea(*before, *s).isEmpty();
    })) << "the text field never showed";
    EditorTestSupport::pump(300); // whatever else the field's showing repaints
    const auto after = shot();
    ASSERT_TRUE(after);
    keep(*before, "scripted-text-field-before");
    keep(*after, "scripted-text-field");
    const juce::Rectangle<int> changed = differingArea(*before, *after);
    const juce::Rectangle<int> field(40, 200, 120, 24);
    EXPECT_TRUE(field.contains(changed)) << "changed " << changed.toString() << ", field " << field.toString();
    EXPECT_GT(changed.getWidth() * changed.getHeight(), field.getWidth() * field.getHeight() / 2)
        << "changed " << changed.toString();

    capture.clear();
    ASSERT_TRUE(waitForTextFieldFocus()) << "the text field never took the keys";
    ASSERT_EQ(0, RenderHost::runXdotool({"type", "42"}));
    ASSERT_EQ(0, RenderHost::runXdotool({"key", "Return"}));
    ASSERT_TRUE(EditorTestSupport::pumpUntil([&] { return !tracedStarting("entered").empty(); }))
        << "the script's handler never ran; it heard " << ::testing::PrintToString(tracedStarting(""));
    EditorTestSupport::pump(200); // a second, wrong answer would come now
    EXPECT_EQ((std::vector<std::string>{"entered 42"}), tracedStarting("entered"));
}

// A password field: "secret" typed into it reaches the script, but neither the verbose log (captured lines and the
// log file) nor the processor's saved state holds it, while the state does hold a string that belongs in it.
TEST_F(JuceWrapEditorScriptedWindowTest, APasswordTypedInTheRealFieldReachesTheScriptButNotTheLogOrTheState)
{
    REQUIRE_DISPLAY();
    write("app", "Params.csv",
          "SymbolName,Default,Type,Set_State\r\n"
          "HasEditor,1,float,\r\n"
          "PlugWidth,400,float,\r\n"
          "PlugHeight,300,float,\r\n"
          "Gain,0.5,float,1\r\n"
          "Remark,kept in the state,string,1\r\n");
    ASSERT_EQ(0, RenderHost::runXdotool({"mousemove", "0", "0"}));
    open();
    ASSERT_TRUE(gTraceFlag.load());
    pressInEditor("p");
    ASSERT_TRUE(EditorTestSupport::pumpUntil([&] { return traced("key keyDown p"); }));
    ASSERT_TRUE(waitForTextFieldFocus()) << "the password field never took the keys";
    ASSERT_EQ(0, RenderHost::runXdotool({"type", "secret"}));
    ASSERT_EQ(0, RenderHost::runXdotool({"key", "Return"}));
    ASSERT_TRUE(EditorTestSupport::pumpUntil([&] { return !tracedStarting("password").empty(); }))
        << "the script's handler never ran; it heard " << ::testing::PrintToString(tracedStarting(""));
    EXPECT_EQ((std::vector<std::string>{"password 6 true"}), tracedStarting("password"));

    juce::MemoryBlock state;
    processor->getStateInformation(state);
    const std::string saved(static_cast<const char*>(state.getData()), state.getSize());
    EXPECT_NE(std::string::npos, saved.find("kept in the state")) << "the state holds no plain strings";
    EXPECT_EQ(std::string::npos, saved.find("secret"));

    const std::vector<std::string> lines = capture.lines();
    ASSERT_FALSE(lines.empty());
    for (const std::string& line : lines)
        EXPECT_EQ(std::string::npos, line.find("secret")) << line;
    // The log files themselves, once what was written is on disk.
    trace("%s", "end of the password case");
    const auto read = [](const std::filesystem::path& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    };
    ASSERT_FALSE(getLogPath().empty());
    EXPECT_NE(std::string::npos, read(getLogPath()).find("end of the password case")) << getLogPath();
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folderOf("logs")))
        if (entry.is_regular_file())
        {
            EXPECT_EQ(std::string::npos, read(entry.path()).find("secret")) << entry.path();
        }
}

// The script's web view on a page the test wrote: createWebBrowser and goToURL show it over the window, the
// script's page-change function hears the address before the load (false), after it (true) and, having answered
// true, once more with the page's text (empty: this platform's view cannot read it); closeWebBrowser takes the view
// away and the window's picture shows there again.
TEST_F(JuceWrapEditorScriptedWindowTest, TheScriptsWebViewLoadsAFilePageAndTellsTheScript)
{
    REQUIRE_DISPLAY();
    const juce::File folder = juce::File::createTempFile("scripted-web");
    ASSERT_TRUE(folder.createDirectory());
    struct cRemove
    {
        const juce::File& folder;
        ~cRemove() { folder.deleteRecursively(); }
    } removeFolder{folder};
    const juce::File page = folder.getChildFile("page.html");
    ASSERT_TRUE(page.replaceWithText("<html><body style=\"background: #ffffff\">a page</body></html>"));
    const std::string address = juce::URL(page).toString(false).toStdString();
    write("app", "GUIBoot.lua", "pageAddress = [==[" + address + "]==]\n" + kGUIBoot);
    ASSERT_EQ(0, RenderHost::runXdotool({"mousemove", "0", "0"}));
    open();

    const auto webViews = [&] {
        std::vector<JuceWebBrowser*> found;
        for (juce::Component* child : editor->getChildren())
            if (auto* view = dynamic_cast<JuceWebBrowser*>(child))
                found.push_back(view);
        return found;
    };
    pressInEditor("w");
    ASSERT_TRUE(EditorTestSupport::pumpUntil([&] { return traced("key keyDown w"); }));
    ASSERT_TRUE(EditorTestSupport::pumpUntil([&] { return webViews().size() == 1; }))
        << "the editor made no web view; alerts: " << ::testing::PrintToString(shownAlerts());
    EXPECT_EQ(juce::Rectangle<int>(150, 20, 200, 120), webViews().front()->getBounds());
    // JUCE embeds the page from a child process that runs WebKit2GTK; without it the view stays an empty box.
    if (webViews().front()->getNumChildComponents() == 0)
        GTEST_SKIP() << "the web view cannot start on this machine: WebKit2GTK (libwebkit2gtk-4.0.so and "
                        "libgtk-3.so) did not load or its process did not come up";

    const std::string heard = "web " + address + " ";
    const std::vector<std::string> calls{heard + "false nil", heard + "true nil", heard + "true "};
    ASSERT_TRUE(EditorTestSupport::pumpUntil([&] { return tracedStarting(heard).size() >= calls.size(); }))
        << "the script heard " << ::testing::PrintToString(tracedStarting("web "))
        << "; alerts: " << ::testing::PrintToString(shownAlerts());
    EXPECT_EQ(calls, tracedStarting(heard));
    EXPECT_TRUE(shownAlerts().empty()) << ::testing::PrintToString(shownAlerts());
    ASSERT_TRUE(EditorTestSupport::pumpUntil([&] {
        const auto s = shot();
        return s && s->at(250, 80) == 0xFFFFFFFFu;
    })) << "the page never showed over the window";
    keep(*shot(), "scripted-web-view");

    pressInEditor("c");
    ASSERT_TRUE(EditorTestSupport::pumpUntil([&] { return traced("key keyDown c") && webViews().empty(); }))
        << "closeWebBrowser left the view";
    ASSERT_TRUE(EditorTestSupport::pumpUntil([&] {
        const auto s = shot();
        return s && s->at(250, 80) == kGround && s->at(151, 21) == kGround && s->at(348, 138) == kGround;
    })) << "the window's picture never came back where the view was";
}

// A script's folder chooser on a real display, with JUCE's own dialog (neither zenity nor kdialog is there): the
// shell's chooser shows the dialog while the script waits in its key handler, the folder typed into it reaches the
// script with one trailing "/", and no paint runs the script while the dialog is up.
TEST_F(JuceWrapEditorScriptedWindowTest, AFolderChooserShowsItsDialogAndGivesTheScriptTheTypedFolder)
{
    REQUIRE_DISPLAY();
    if (!findProgramInPath("zenity").empty() || !findProgramInPath("kdialog").empty())
        GTEST_SKIP() << "zenity or kdialog is installed: JUCE would show that program's dialog instead of its own";
    const std::string picked = f.temp.path() + "/picked folder";
    std::filesystem::create_directories(picked);
    ASSERT_EQ(0, RenderHost::runXdotool({"mousemove", "0", "0"}));
    open();
    // The shell's chooser, as the plug-in's entry point installs it; the alerts stay the test's.
    JuceShellAlerts::install();
    recordAlerts();
    ASSERT_TRUE(hasFileChooser());

    const juce::Rectangle<int> screen = juce::Desktop::getInstance().getDisplays().getPrimaryDisplay()->totalArea;
    const auto screenShot = [screen] {
        std::string error;
        return RenderHost::captureScreen(screen.getX(), screen.getY(), screen.getWidth(), screen.getHeight(), error);
    };
    const std::optional<cScreenshot> before = screenShot();
    ASSERT_TRUE(before);

    // The dialog's modal loop runs inside the script's key handler on this thread: the user answers from another.
    std::optional<cScreenshot> during;
    std::optional<cScreenshot> stuck; // the screen when the dialog would not go
    std::atomic<bool> dialogShown{false};
    const auto dialogWindow = [] {
        std::string found;
        RenderHost::runXdotool({"search", "--name", "Pick a folder"}, &found);
        return found.substr(0, found.find('\n'));
    };
    // Whatever the user thread manages, the modal loop must end, or the test waits inside it until CTest kills it:
    // as a last resort the dialog is closed from the message thread, and the test fails on what the script got.
    // The flag keeps that message from closing anything once the script has its answer.
    const auto waiting = std::make_shared<std::atomic<bool>>(true);
    std::string userSaw;
    const auto endModalLoop = [waiting] {
        juce::MessageManager::callAsync([waiting] {
            if (auto* modal = juce::Component::getCurrentlyModalComponent(); modal != nullptr && waiting->load())
                modal->exitModalState(0);
        });
    };
    // The user thread's waits: true once the condition holds, false when the time ran out.
    const auto waitUntil = [](const auto& condition, int timeoutMs) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (!condition())
        {
            if (std::chrono::steady_clock::now() >= deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return true;
    };
    const auto dialogGone = [&dialogWindow] { return dialogWindow().empty(); };
    std::thread user([&] {
        std::string window;
        if (!waitUntil([&] { return !(window = dialogWindow()).empty(); }, 60000))
        {
            userSaw = "no window named \"Pick a folder\" in 60 s";
            return endModalLoop();
        }
        dialogShown = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        during = screenShot();
        // Moved away and back, the dialog uncovers the editor, which is asked to paint while the script waits.
        RenderHost::runXdotool({"windowmove", "--sync", window, "600", "450"});
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        // JUCE's dialog: the "file:" box 64 pixels above the bottom, the choose button at the bottom right.
        int x = 0, y = 0, width = 0, height = 0;
        std::string geometry;
        RenderHost::runXdotool({"getwindowgeometry", "--shell", window}, &geometry);
        std::sscanf(geometry.c_str(), "WINDOW=%*d X=%d Y=%d WIDTH=%d HEIGHT=%d", &x, &y, &width, &height);
        const auto click = [](int px, int py) {
            RenderHost::runXdotool({"mousemove", std::to_string(px), std::to_string(py)});
            RenderHost::runXdotool({"click", "1"});
        };
        // With no window manager on the display, the dialog takes the keyboard only once its thread has handled
        // the click (JUCE gives its window the X focus then), and on a loaded machine keys typed into it can still
        // be lost: the user tries again (all of the box's text replaced) while the dialog stays.
        const auto focused = [&window] {
            std::string focus;
            RenderHost::runXdotool({"getwindowfocus"}, &focus);
            return focus.substr(0, focus.find('\n')) == window;
        };
        for (int attempt = 0; attempt < 3 && !dialogGone(); ++attempt)
        {
            click(x + width / 2, y + height - 64);
            // Keys sent without the dialog's focus would reach the editor (an "f" there asks for another folder).
            if (!waitUntil(focused, 10000))
                continue;
            RenderHost::runXdotool({"key", "ctrl+a"});
            RenderHost::runXdotool({"type", "--delay", "50", picked});
            // Return takes the dialog to the typed folder; choosing it is the button's.
            RenderHost::runXdotool({"key", "Return"});
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            click(x + width - 57, y + height - 24);
            // Whatever the dialog made of it, it must go: this thread's test waits inside its loop.
            waitUntil(dialogGone, 3000);
        }
        if (dialogGone())
            return;
        stuck = screenShot();
        RenderHost::runXdotool({"key", "Escape"});
        if (waitUntil(dialogGone, 3000))
        {
            userSaw = "the dialog needed Escape";
            return;
        }
        userSaw = "the dialog stayed after Escape";
        endModalLoop();
    });
    struct cJoin
    {
        std::thread& thread;
        ~cJoin()
        {
            if (thread.joinable())
                thread.join();
        }
    } join{user};

    editor->grabKeyboardFocus();
    EditorTestSupport::pump(50);
    ASSERT_EQ(0, RenderHost::runXdotool({"key", "f"}));
    ASSERT_TRUE(EditorTestSupport::pumpUntil([&] { return !tracedStarting("chosen").empty(); }, 90000))
        << "the script never got an answer";
    *waiting = false;
    user.join();
    if (stuck)
        keep(*stuck, "folder-chooser-stuck");
    ASSERT_TRUE(dialogShown.load()) << "no dialog came up: " << userSaw;
    EXPECT_EQ("", userSaw) << "the typed folder and the choose button did not close the dialog";
    ASSERT_TRUE(during);
    keep(*during, "folder-chooser-dialog");
    EXPECT_FALSE(differingArea(*before, *during).isEmpty()) << "the screen showed no dialog";

    const std::vector<std::string> choosing = tracedStarting("choosing ");
    ASSERT_EQ(1u, choosing.size());
    const std::string draws = choosing[0].substr(std::string("choosing ").size());
    EXPECT_EQ((std::vector<std::string>{"chosen [" + picked + "/] " + draws}), tracedStarting("chosen"))
        << "the script got another folder, or a paint ran it while the dialog was up";
}

// A heat strip of spectrum bins from the processor's store, drawn by the script's draw list: each bin shows the
// colour of its value on the screen.
TEST_F(JuceWrapEditorScriptedWindowTest, AHeatStripShowsTheSpectrumInTheStore)
{
    REQUIRE_DISPLAY();
    write("app", "GUIBoot.lua", R"(
function draw()
  GUIPrimitives = {
    1002, 0, 0, 400, 300, 0x202020, 1, 0, 0,
    1002, 20, 30, 100, 60, 0xE01010, 1, 0, 0,
    1002, 200, 150, 120, 90, 0x1020C0, 1, 0, 0,
  }
  local bins = cpp:nameToId('TestSpectrumBins')
  if bins >= 0 then
    for _, v in ipairs({1018, 20, 240, 250, 30, bins, 5, 0, 2, 0}) do GUIPrimitives[#GUIPrimitives + 1] = v end
  end
  GUIPrimitivesN = #GUIPrimitives
  GUIStringPrimitives = {}
  GUIStringPrimitivesN = 0
end
)");
    ASSERT_EQ(0, RenderHost::runXdotool({"mousemove", "0", "0"}));
    processor = std::make_unique<JuceWrapFilter>(JuceWrapFilter::productSetup());
    ASSERT_TRUE(processor->hasPlug()) << ::testing::PrintToString(shownAlerts());
    // The spectrum as the audio side publishes one: float objects and the list of their ids after two unused
    // entries, in the processor's own store (the one that holds the product's "PlugWidth").
    const std::vector<float> spectrum = {0.2f, 0.5f, 0.9f, 1.5f, -1.0f};
    int filled = 0;
    Model::cStoreList::instance().forEach([&](Model::cStore& store) {
        if (store.find("PlugWidth") < 0 || store.find("TestSpectrumBins") >= 0)
            return;
        std::vector<int32_t> ids = {-1, -1};
        for (size_t k = 0; k < spectrum.size(); ++k)
        {
            const int id = store.create(("TestSpectrumBin" + std::to_string(k)).c_str(), Model::kTypeFloat);
            store.setFloat(id, spectrum[k]);
            ids.push_back(id);
        }
        const int list = store.create("TestSpectrumBins", Model::kTypeString);
        store.setString(list, reinterpret_cast<const char*>(ids.data()), int(ids.size() * sizeof(int32_t)));
        ++filled;
    });
    ASSERT_EQ(1, filled);
    shown = std::make_unique<cEditorWindow>(*processor);
    ASSERT_TRUE(shown->waitUntilShowing());
    editor = dynamic_cast<JuceWrapEditorComponent*>(shown->getEditor());
    ASSERT_NE(nullptr, editor);
    // Bins of 50 pixels from x 20, alpha 229 over the dark ground: blue (0.2), red with half blue (0.5), yellow
    // with half blue (0.9), white (1.5) and black (below 0).
    const auto over = [](uint32_t colour) {
        uint32_t out = 0xFF000000u;
        for (const int shift : {0, 8, 16})
        {
            const uint32_t c = (colour >> shift) & 0xFF, g = (kGround >> shift) & 0xFF;
            out |= ((c * 229 + g * (255 - 229)) / 255) << shift;
        }
        return out;
    };
    const uint32_t expected[] = {over(0x0000FF), over(0xFF007F), over(0xFFFF7F), over(0xFFFFFF), over(0x000000)};
    const auto near = [](uint32_t a, uint32_t b) {
        for (const int shift : {0, 8, 16})
            if (std::abs(int((a >> shift) & 0xFF) - int((b >> shift) & 0xFF)) > 3)
                return false;
        return true;
    };
    ASSERT_TRUE(EditorTestSupport::pumpUntil([&] {
        const auto s = shot();
        return s && s->at(60, 60) == kRed && near(s->at(45, 255), expected[0]);
    })) << "the heat strip never reached the screen; alerts: " << ::testing::PrintToString(shownAlerts());
    const auto s = shot();
    ASSERT_TRUE(s);
    keep(*s, "scripted-heat-strip");
    for (int k = 0; k < 5; ++k)
    {
        const uint32_t seen = s->at(20 + 50 * k + 25, 255);
        EXPECT_TRUE(near(seen, expected[k])) << "bin " << k << ": 0x" << std::hex << seen << ", expected 0x"
                                             << expected[k];
    }
    EXPECT_EQ(kGround, s->at(20 + 250 + 5, 255)) << "right of the strip";
    EXPECT_EQ(kGround, s->at(45, 235)) << "above the strip";
}
