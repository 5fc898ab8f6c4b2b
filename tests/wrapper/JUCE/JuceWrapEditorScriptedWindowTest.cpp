// The whole road on a real display: the processor boots a small test product from a temporary app folder, its
// editor opens the product's scripted window in a desktop window, and the screen (X root window) and real X input
// (xdotool) show what the script drew and what it was told. The script fills known rectangles in known colours,
// draws a marker at the mouse and traces what it hears.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "../../tamber/globals/TamberGlobalsFixture.h"
#include "EditorHost.h"
#include "EditorTestSupport.h"
#include "utilities/Alerts.h"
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
function keyEvent(kind)
  cpp:trace(string.format('key %s %s', tostring(kind), tostring(cpp:get('KeyEventData'))))
  return true
end
function draw()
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
        setAlertPresenter([this](const std::string&, const std::string& message) {
            std::lock_guard<std::mutex> lock(alertMutex);
            alerts.push_back(message);
            return true;
        });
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
