// Brindle's window on a booted instance, as a host drives it: a recording host
// hears the gestures the window script opens, host changes repaint one
// control, and the audio chain follows what a click set.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "../tamber/globals/TamberGlobalsFixture.h"
#include "../tamber/gui/LuaGGUIWindowFixture.h"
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
