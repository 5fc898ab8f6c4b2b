// Brindle's window on a booted instance, as a host drives it: a recording host
// hears the gestures the window script opens, host changes repaint one
// control, and the audio chain follows what a click set.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <utility>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "../tamber/globals/TamberGlobalsFixture.h"
#include "../tamber/gui/LuaGGUIWindowFixture.h"
#include "../tamber/gui/TamberGUIResourceLoadersTestHooks.h"
#include "../tamber/instance/TamberHostParamsTestSupport.h"
#include "BrindleProductFiles.h"
#include "tamber/gui/TamberGUIResourceLoaders.h"
#include "tamber/instance/TamberInstance.h"
#include "tamber/lua/LuaBindingState.h"
#include "utilities/Alerts.h"

namespace
{

/** A rectangle of the layout table, read from "BrindleLayout.lua" in a Lua state of its own. */
cWindowRect layoutRect(const std::string& key)
{
    LuaBind::LuaState lua(true);
    lua.doString("layout = (function() " + readBrindleProductFile("BrindleLayout.lua") + " end)()");
    const std::string find = "for _, c in ipairs(layout.controls) do if c.key == '" + key + "' then return c.";
    auto field = [&](const char* name) {
        return int32_t(lua.doString(find + name + " end end").front().asNumber());
    };
    return cWindowRect{field("x"), field("y"), field("w"), field("h")};
}

} // namespace

class BrindleEditorTest : public TamberGlobalsFixture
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
        copyBrindleProduct(folderOf("app"));
        resetGUIResourceLoaderRegistrationForTesting(); // the fixture emptied the cache's loader slots
        instance = std::make_unique<cTamberInstance>(&host);
        ASSERT_TRUE(instance->isBooted());
        gui.reset(instance->createGUI(&editor));
        ASSERT_NE(gui, nullptr);
        gui->setWindowSize(800, 480);
        instance->idle();
        host.clear();
        editor.invalidated.clear();
    }
    void TearDown() override
    {
        gui.reset();
        instance.reset();
        TamberGlobalsFixture::TearDown();
    }

    int32_t hostIndex(const char* name)
    {
        for (int32_t i = 0; i < instance->getParamCount(); ++i)
            if (std::string(instance->getParamName(i)) == name)
                return i;
        return -1;
    }
    float value(const char* name)
    {
        const Model::pStore& store = instance->getStore();
        return store->getFloat(Model::getIdOrThrow(store, name));
    }
    /** A click at the centre of a rectangle's point (x, y). */
    void click(float x, float y)
    {
        gui->mouseMove(x, y);
        gui->mouseDown(x, y, PlugWrap::eButton(0));
        gui->mouseUp(x, y, PlugWrap::eButton(0));
    }
    std::vector<std::string> alertTexts()
    {
        std::lock_guard<std::mutex> lock(alertMutex);
        return alerts;
    }

    cRecordingHost host;
    GUITesting::FakeHostGUI editor;
    std::unique_ptr<cTamberInstance> instance;
    std::unique_ptr<PlugWrap::iGUI> gui;
    std::mutex alertMutex;
    std::vector<std::string> alerts;
};

TEST_F(BrindleEditorTest, KnobDragIsOneHostGestureWithTheStoresValues)
{
    const cWindowRect attack = layoutRect("sfx_Attack");
    const float x = float(attack.x + attack.width / 2), y = float(attack.y + 52);
    const std::string index = std::to_string(hostIndex("sfx_Attack"));
    ASSERT_EQ(value("sfx_Attack"), 0.5f);
    gui->mouseMove(x, y);
    gui->mouseDown(x, y, PlugWrap::eButton(0));
    gui->mouseMove(x, y - 20.0f);
    gui->mouseMove(x, y - 50.0f);
    gui->mouseUp(x, y - 50.0f, PlugWrap::eButton(0));
    EXPECT_EQ(value("sfx_Attack"), 0.75f);
    EXPECT_EQ(host.calls(), (std::vector<std::string>{"begin " + index, "set " + index + " 0.600",
                                                      "set " + index + " 0.750", "end " + index}));
    EXPECT_TRUE(alertTexts().empty()) << alertTexts().front();

    // Far beyond the range the value stops at the ends.
    gui->mouseMove(x, y);
    gui->mouseDown(x, y, PlugWrap::eButton(0));
    gui->mouseMove(x, y - 5000.0f);
    EXPECT_EQ(value("sfx_Attack"), 1.0f);
    gui->mouseMove(x, y + 5000.0f);
    EXPECT_EQ(value("sfx_Attack"), 0.0f);
    gui->mouseUp(x, y + 5000.0f, PlugWrap::eButton(0));
}

TEST_F(BrindleEditorTest, ClicksPickExactValueListValuesAndBypassReachesTheAudio)
{
    const cWindowRect mode = layoutRect("sfx_Mode");
    click(float(mode.x + 10), float(mode.y + 40 + 10)); // the second segment: "Snare"
    EXPECT_EQ(value("sfx_Mode"), 0.5f);
    const cWindowRect bypass = layoutRect("sfx_Bypass");
    click(float(bypass.x + bypass.width / 2), float(bypass.y + 30));
    EXPECT_EQ(value("sfx_Bypass"), 1.0f);
    EXPECT_TRUE(alertTexts().empty()) << alertTexts().front();

    instance->prepare(2, 2, 44100.0f, 256, false);
    const int32_t latency = instance->getLatencySamples(44100.0f);
    EXPECT_EQ(latency, 416);
    std::vector<float> input(8192);
    for (size_t i = 0; i < input.size(); ++i)
        input[i] = float((i * 7919) % 2000) / 1000.0f - 1.0f;
    std::vector<float> output;
    for (size_t start = 0; start < input.size(); start += 256)
    {
        std::vector<float> left(input.begin() + std::ptrdiff_t(start), input.begin() + std::ptrdiff_t(start + 256));
        std::vector<float> right = left;
        float* channels[] = {left.data(), right.data()};
        instance->process(256, channels, 2, 2, 0, nullptr);
        output.insert(output.end(), left.begin(), left.end());
    }
    size_t mismatches = 0;
    for (size_t i = size_t(latency); i < output.size(); ++i)
        mismatches += output[i] == input[i - size_t(latency)] ? 0 : 1;
    EXPECT_EQ(mismatches, 0u);
}

namespace
{
using std::numbers::pi;

/** Light in every channel: the pointer. */
bool brightPixel(uint32_t p)
{
    return ((p >> 16) & 0xFF) > 200 && ((p >> 8) & 0xFF) > 200 && (p & 0xFF) > 200;
}

/** Dark in every channel: the knob's body. */
bool darkPixel(uint32_t p)
{
    return ((p >> 16) & 0xFF) < 80 && ((p >> 8) & 0xFF) < 80 && (p & 0xFF) < 80;
}
} // namespace

/** What the editor shows: the regions each paint reports, copied into a picture of the whole window. */
class BrindleEditorDrawTest : public BrindleEditorTest
{
protected:
    /** The editor's paint of a host rectangle at scale s (1, or 2 with "TamberRetinaOverride" 1). */
    void paint(int s, int x = 0, int y = 0, int w = 800, int h = 480)
    {
        const Model::pStore& store = instance->getStore();
        store->setFloat(Model::getIdOrThrow(store, "TamberRetinaOverride"), s == 2 ? 1.0f : 0.0f);
        instance->idle(); // what the switch queues is drawn by this paint
        scale = s;
        screen.resize(size_t(800 * s) * size_t(480 * s));
        std::vector<cDirtyRect> regions;
        bool retina = false;
        gui->draw(x, y, w, h, regions, 1.0f, retina);
        instance->idle(); // shows what the paint caught
        EXPECT_TRUE(alertTexts().empty()) << alertTexts().front();
        EXPECT_EQ(retina, s == 2);
        painted.clear();
        for (const cDirtyRect& r : regions)
        {
            painted.push_back(cWindowRect{r.x, r.y, r.width, r.height});
            for (int32_t j = 0; j < r.height; ++j)
                for (int32_t i = 0; i < r.width; ++i)
                    screen[size_t(r.y + j) * size_t(800 * s) + size_t(r.x + i)] =
                        r.pixels[size_t(j) * size_t(r.rowStrideBytes / 4) + size_t(i)];
        }
    }
    uint32_t at(double x, double y) const
    {
        return screen[size_t(std::floor(y * scale)) * size_t(800 * scale) + size_t(std::floor(x * scale))];
    }
    /** The pixel at radius r and angle degrees from the centre of a knob's art. */
    uint32_t knobPixel(const cWindowRect& knob, double degrees, double r) const
    {
        const double a = degrees * pi / 180.0;
        return at(knob.x + knob.width / 2.0 + r * std::sin(a), knob.y + 52.0 - r * std::cos(a));
    }
    void setMacro(const char* name, float v)
    {
        const Model::pStore& store = instance->getStore();
        store->setFloat(Model::getIdOrThrow(store, name), v);
    }

    int scale = 1;
    std::vector<uint32_t> screen;
    std::vector<cWindowRect> painted;
};

TEST_F(BrindleEditorDrawTest, EachKnobPointsAtItsValueAtBothDensities)
{
    const std::vector<std::pair<const char*, float>> knobs = {
        {"sfx_Attack", 0.0f},    {"sfx_Sustain", 0.25f},     {"sfx_KickTightness", 0.5f},
        {"sfx_SnareBody", 0.75f}, {"sfx_BusPresence", 1.0f}, {"sfx_OutLevel", 0.9f}};
    for (const auto& [name, v] : knobs)
        setMacro(name, v);
    for (const int s : {1, 2})
    {
        SCOPED_TRACE(s);
        paint(s);
        ASSERT_EQ(painted, (std::vector<cWindowRect>{cWindowRect{0, 0, 800 * s, 480 * s}}));
        for (const auto& [name, v] : knobs)
        {
            const cWindowRect knob = layoutRect(name);
            const double angle = -135.0 + 270.0 * v;
            EXPECT_TRUE(brightPixel(knobPixel(knob, angle, 16.0))) << name;
            EXPECT_TRUE(darkPixel(knobPixel(knob, angle + 180.0, 16.0))) << name;
        }
    }
}

TEST_F(BrindleEditorDrawTest, HostChangeQueuesThatKnobAndTheNextPaintShowsItsNewFrame)
{
    paint(1);
    paint(1); // the repaint the new back buffer asked for
    const std::vector<uint32_t> before = screen;
    editor.invalidated.clear();
    const cWindowRect out = layoutRect("sfx_OutLevel");
    instance->setParam(hostIndex("sfx_OutLevel"), 0.0f);
    instance->idle();
    ASSERT_EQ(editor.invalidated, (std::vector<cWindowRect>{out}));

    paint(1, out.x, out.y, out.width, out.height);
    // That rectangle only (the pass may take one pixel more around the host's rectangle).
    ASSERT_EQ(painted.size(), 1u);
    EXPECT_LE(painted[0].x, out.x);
    EXPECT_LE(painted[0].y, out.y);
    EXPECT_GE(painted[0].x + painted[0].width, out.x + out.width);
    EXPECT_GE(painted[0].y + painted[0].height, out.y + out.height);
    EXPECT_LE(painted[0].width, out.width + 2);
    EXPECT_LE(painted[0].height, out.height + 2);
    EXPECT_TRUE(brightPixel(knobPixel(out, -135.0, 16.0)));
    EXPECT_TRUE(darkPixel(knobPixel(out, 0.0, 16.0))) << "the old pointer is gone";
    size_t changedOutside = 0;
    for (int32_t y = 0; y < 480; ++y)
        for (int32_t x = 0; x < 800; ++x)
        {
            const bool inside = x >= out.x && y >= out.y && x < out.x + out.width && y < out.y + out.height;
            changedOutside += !inside && screen[size_t(y) * 800 + size_t(x)] != before[size_t(y) * 800 + size_t(x)];
        }
    EXPECT_EQ(changedOutside, 0u);
}

TEST_F(BrindleEditorDrawTest, TheBackgroundDrawerPaintsTheSamePicture)
{
    setMacro("sfx_Attack", 0.3f);
    paint(1);
    const std::vector<uint32_t> direct = screen;
    setMacro("UseAsyncDrawer", 1.0f);
    std::fill(screen.begin(), screen.end(), 0u);
    paint(1);
    ASSERT_EQ(painted, (std::vector<cWindowRect>{cWindowRect{0, 0, 800, 480}}));
    size_t different = 0;
    for (size_t i = 0; i < screen.size(); ++i)
        different += screen[i] != direct[i];
    EXPECT_EQ(different, 0u);
}

TEST_F(BrindleEditorTest, AKnobHeldWhenTheEditorClosesEndsItsGestureAndTheNextEditorIsNotDragging)
{
    const cWindowRect attack = layoutRect("sfx_Attack");
    const float x = float(attack.x + attack.width / 2), y = float(attack.y + 52);
    const std::string index = std::to_string(hostIndex("sfx_Attack"));
    gui->mouseMove(x, y);
    gui->mouseDown(x, y, PlugWrap::eButton(0));
    gui->mouseMove(x, y - 20.0f);
    // The host closes the editor with the button still down: no release will come from that editor.
    gui.reset();
    instance->idle();
    EXPECT_EQ(host.calls(), (std::vector<std::string>{"begin " + index, "set " + index + " 0.600", "end " + index}));

    // In the next editor the pointer only passes over the window: nothing moves, nothing reaches the host.
    host.clear();
    gui.reset(instance->createGUI(&editor));
    ASSERT_NE(gui, nullptr);
    instance->idle();
    gui->mouseMove(x, y + 40.0f);
    gui->mouseMove(x, y + 80.0f);
    instance->idle();
    EXPECT_EQ(value("sfx_Attack"), 0.6f);
    EXPECT_TRUE(host.calls().empty()) << host.calls().front();

    // And its first click is heard: a click on the bypass switch turns it on.
    const cWindowRect bypass = layoutRect("sfx_Bypass");
    click(float(bypass.x + bypass.width / 2), float(bypass.y + 30));
    EXPECT_EQ(value("sfx_Bypass"), 1.0f);
    EXPECT_TRUE(alertTexts().empty()) << alertTexts().front();
}
