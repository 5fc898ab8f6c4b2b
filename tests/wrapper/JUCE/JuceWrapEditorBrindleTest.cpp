// Brindle's own window in the plug-in's editor on a real display: the processor boots the product as it ships
// (its data files and the art and font the build drew) and the editor closes and opens again over the same
// instance, as users do. Under the sanitizer flavour the run must leave nothing behind.

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "../../products/BrindleProductFiles.h"
#include "../../tamber/globals/TamberGlobalsFixture.h"
#include "EditorHost.h"
#include "EditorTestSupport.h"
#include "tamber/lua/LuaBindingState.h"
#include "utilities/Alerts.h"
#include "wrapper/JUCE/JuceWrapEditorComponent.h"
#include "wrapper/JUCE/JuceWrapFilter.h"

namespace
{
/** Where a selector's segment (1-based) shows, in window units: a point near its left edge, from the layout table
    "BrindleLayout.lua" read in a Lua state of its own. */
std::pair<int, int> segmentProbe(const std::string& key, int segment)
{
    LuaBind::LuaState lua(true);
    lua.doString("layout = (function() " + readBrindleProductFile("BrindleLayout.lua") + " end)()");
    auto number = [&](const std::string& expression) { return int(lua.doString("return " + expression).front().asNumber()); };
    const std::string find = "(function() for _, c in ipairs(layout.controls) do if c.key == '" + key +
                             "' then return c end end end)()";
    const int x = number(find + ".x");
    const int y = number(find + ".y");
    const int step = number("layout.selector.segmentHeight + layout.selector.segmentGap");
    return {x + 6, y + (segment - 1) * step + 6};
}

/** The amber of a lit segment. */
bool litPixel(uint32_t p)
{
    const int r = int((p >> 16) & 0xFF), g = int((p >> 8) & 0xFF), b = int(p & 0xFF);
    return r > 180 && g > 120 && g < 200 && b < 120;
}

class JuceWrapEditorBrindleTest : public TamberGlobalsFixture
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
    }
    void TearDown() override
    {
        processor.reset();
        EditorTestSupport::pump(20);
        setAlertPresenter(nullptr);
        TamberGlobalsFixture::TearDown();
    }

    std::vector<std::string> shownAlerts()
    {
        std::lock_guard<std::mutex> lock(alertMutex);
        return alerts;
    }

    std::mutex alertMutex;
    std::vector<std::string> alerts;
    std::unique_ptr<JuceWrapFilter> processor;
};

} // namespace

// Twenty times: the editor opens over the booted instance, idles and closes; the last opening still shows the
// product's picture (Mode's lit "Bus" segment) and nothing was alerted.
TEST_F(JuceWrapEditorBrindleTest, TheBrindleEditorClosesAndReopensTwentyTimes)
{
    REQUIRE_DISPLAY();
    processor = std::make_unique<JuceWrapFilter>(JuceWrapFilter::productSetup());
    ASSERT_TRUE(processor->hasPlug()) << ::testing::PrintToString(shownAlerts());
    ASSERT_TRUE(processor->hasEditor());
    const std::pair<int, int> probe = segmentProbe("sfx_Mode", 3);
    for (int round = 0; round < 20; ++round)
    {
        SCOPED_TRACE(round);
        RenderHost::cEditorWindow shown(*processor);
        ASSERT_TRUE(shown.waitUntilShowing());
        ASSERT_NE(nullptr, dynamic_cast<JuceWrapEditorComponent*>(shown.getEditor()));
        if (round == 19)
        {
            const juce::Rectangle<int> area = shown.getScreenBounds();
            std::string error;
            EXPECT_TRUE(EditorTestSupport::pumpUntil([&] {
                const auto s = RenderHost::captureScreen(area.getX(), area.getY(), area.getWidth(), area.getHeight(),
                                                         error);
                return s && litPixel(s->at(probe.first, probe.second));
            })) << error;
        }
        else
            EditorTestSupport::pump(30);
        shown.close();
        EditorTestSupport::pump(10);
    }
    EXPECT_TRUE(shownAlerts().empty()) << ::testing::PrintToString(shownAlerts());
}
