// Brindle's window as it ships: "GUIBoot.lua" and "BrindleLayout.lua" over the
// product data and the art and font the build draws, in a window built as its
// owner builds it. The layout table is read back from the script's Lua state,
// so the checks and the script share one description of the window.

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

#include "../tamber/gui/LuaGGUIWindowFixture.h"
#include "../utilities/CommaLocale.h"
#include "BrindleProductFiles.h"
#include "imaging/Bitmap.h"
#include "platform/model/ModelParamMeta.h"
#include "tamber/instance/TamberHostParams.h"
#include "tamber/lua/LuaWithModelConnection.h"

namespace
{

using std::numbers::pi;

/** One control of the layout table. */
struct Control
{
    std::string label, key, kind, style;
    int x = 0, y = 0, w = 0, h = 0;
};

uint32_t guiChannel(uint32_t pixel, int shift)
{
    return (pixel >> shift) & 0xFF;
}

bool guiBright(uint32_t pixel)
{
    return guiChannel(pixel, 16) > 200 && guiChannel(pixel, 8) > 200 && guiChannel(pixel, 0) > 200;
}

bool guiDark(uint32_t pixel)
{
    return guiChannel(pixel, 16) < 80 && guiChannel(pixel, 8) < 80 && guiChannel(pixel, 0) < 80;
}

bool guiAmber(uint32_t pixel)
{
    return guiChannel(pixel, 16) > 180 && guiChannel(pixel, 0) < 100;
}

} // namespace

class BrindleGUITest : public GUITesting::WindowFixture
{
protected:
    void SetUp() override
    {
        WindowFixture::SetUp();
        copyBrindleProduct(folderOf("app"));
    }

    /** A store as an instance boots it (Params.csv, then Boot.lua), and a window on it; retina sets the display
        query the window asks. */
    std::shared_ptr<cLuaGGUIWindow> bootWindow(bool retina = false)
    {
        resetHiDpiDisplayForTesting();
        if (retina)
            setHiDpiDisplayQuery([] { return true; });
        services = globals();
        services->setResourceCacheLimit(1 << 30);
        store = makeStore();
        const Model::ObserverHandle handle = store->createObserverHandle(&observer, false, -1);
        handles.push_back(handle);
        {
            const auto boot = createLuaWithModelConnection(store, services, nullptr, handle, true);
            boot->doString(readBrindleProductFile("Boot.lua"), "Boot.lua", "luaErrorFunc");
        }
        return openWindow(store);
    }

    /** The layout's controls, read from the window's Lua state. */
    static std::vector<Control> controls(cLuaGGUIWindow& window)
    {
        std::vector<Control> out;
        const int count = int(lua(window, "return #BrindleLayout.controls").asNumber());
        for (int i = 1; i <= count; ++i)
        {
            const std::string c = "BrindleLayout.controls[" + std::to_string(i) + "].";
            Control control;
            control.label = lua(window, "return " + c + "label").asString();
            control.key = lua(window, "return " + c + "key").asString();
            control.kind = lua(window, "return " + c + "kind").asString();
            control.style = lua(window, "return " + c + "style or ''").asString();
            control.x = int(lua(window, "return " + c + "x").asNumber());
            control.y = int(lua(window, "return " + c + "y").asNumber());
            control.w = int(lua(window, "return " + c + "w").asNumber());
            control.h = int(lua(window, "return " + c + "h").asNumber());
            out.push_back(control);
        }
        return out;
    }

    static double knobNumber(cLuaGGUIWindow& window, const std::string& field)
    {
        return lua(window, "return BrindleLayout.knob." + field).asNumber();
    }

    /** The script's draw list for the whole window, interpreted into a new bitmap at scale s. */
    static void drawWindow(cLuaGGUIWindow& window, sdBitmap& target, int s)
    {
        lua(window, "clipX1, clipY1, clipX2, clipY2 = 0, 0, 800, 480; draw()");
        int32_t count = 0;
        std::vector<float> floats;
        std::vector<std::string> strings;
        window.getGUIPrimitives(count, floats, strings);
        target.create(uint32_t(800 * s), uint32_t(480 * s), 0, nullptr, -1, 0);
        target.setScale(float(s));
        window.drawFromFloatSpec(target, count, floats, strings);
    }

    static uint32_t pixelAt(const sdBitmap& bitmap, double x, double y, int s)
    {
        const int64_t px = int64_t(std::floor(x * s)), py = int64_t(std::floor(y * s));
        return bitmap.getPixels()[py * bitmap.getWidth() + px];
    }

    Model::pStore store;
};

TEST_F(BrindleGUITest, BootsWithItsArtAndFontAndNoAlert)
{
    const auto window = bootWindow();
    ASSERT_TRUE(window->isBootDone());
    EXPECT_TRUE(alertTexts().empty()) << alertTexts().front();

    // Font 0 is the product font, its double-density twin beside it; both scan to the whole character list.
    const auto fonts = window->getFonts();
    ASSERT_GE(fonts.size(), 2u);
    EXPECT_EQ(keyOf(fonts[0]), "|||B@@@Fapp:gen_font9.png");
    EXPECT_EQ(keyOf(fonts[1]), "|||B@@@Fapp:gen_font9_2x.png");
    for (int i = 0; i < 2; ++i)
    {
        const auto loaded = std::dynamic_pointer_cast<cTamberGUIFont>(fonts[size_t(i)]->acquire(false));
        ASSERT_NE(loaded, nullptr);
        const sdGlyphTable* table = loaded->font.getGlyphTable();
        ASSERT_NE(table, nullptr);
        EXPECT_EQ(table->glyphs.size(), 192u);
        EXPECT_EQ(loaded->font.getAscent(), 12);
        EXPECT_EQ(table->imageHeight, 16 * (i + 1));
    }
    // The panel, the knob strip and the switch strip, each with its twin; the window's own background stays
    // unset, so nothing draws the panel twice.
    EXPECT_EQ(window->getBitmaps().size(), 6u);
    EXPECT_EQ(lua(*window, "return BrindleGUI.panel").asNumber(), 0.0);
    EXPECT_EQ(text(store, "MainBackground"), "gen_back.tga");
    EXPECT_EQ(window->getBackgroundBitmapId(), -1);
}

TEST_F(BrindleGUITest, LayoutCoversTheTenMacrosWithTheHostsReadoutStyles)
{
    const auto window = bootWindow();
    const std::vector<Control> all = controls(*window);
    const std::map<std::string, std::string> kinds = {
        {"sfx_Attack", "knob"},        {"sfx_Sustain", "knob"},   {"sfx_KickTightness", "knob"},
        {"sfx_SnareBody", "knob"},     {"sfx_BusPresence", "knob"}, {"sfx_OutLevel", "knob"},
        {"sfx_Mode", "selector"},      {"sfx_Algo", "selector"},  {"sfx_Limiter", "switch"},
        {"sfx_Bypass", "switch"}};
    ASSERT_EQ(all.size(), kinds.size());
    for (size_t i = 0; i < all.size(); ++i)
    {
        const Control& c = all[i];
        SCOPED_TRACE(c.key);
        ASSERT_EQ(kinds.count(c.key), 1u);
        EXPECT_EQ(kinds.at(c.key), c.kind);
        if (c.kind == "knob")
        {
            EXPECT_EQ(c.style, text(store, (c.key + ".HostTextStyle").c_str())) << "Params.csv's readout";
        }
        EXPECT_GE(c.x, 0);
        EXPECT_GE(c.y, 0);
        EXPECT_LE(c.x + c.w, 800);
        EXPECT_LE(c.y + c.h, 480);
        for (size_t j = 0; j < i; ++j)
        {
            const Control& d = all[j];
            const bool apart = c.x + c.w <= d.x || d.x + d.w <= c.x || c.y + c.h <= d.y || d.y + d.h <= c.y;
            EXPECT_TRUE(apart) << "overlaps " << d.key;
        }
    }
}

TEST_F(BrindleGUITest, ReadoutsEqualTheHostTextsForEveryStoredValue)
{
    const auto window = bootWindow();
    const std::vector<Control> all = controls(*window);
    auto check = [&] {
        for (const Control& c : all)
        {
            if (c.kind != "knob")
                continue;
            const int id = store->find(c.key.c_str());
            for (int k = 0; k <= 1000; ++k)
            {
                const float v = float(k) / 1000.0f;
                store->setFloat(id, v);
                ASSERT_EQ(lua(*window, "return BrindleGUI.readout('" + c.key + "')").asString(),
                          formatHostTextStyle(c.style, v))
                    << c.key << " at " << k << " / 1000";
            }
        }
    };
    check();
    {
        cCommaLocale comma;
        ASSERT_COMMA_LOCALE(comma);
        check();
    }

    struct Stepped
    {
        const char* key;
        float value;
        const char* name;
    };
    for (const Stepped& s : {Stepped{"sfx_Mode", 0.0f, "Kick"}, Stepped{"sfx_Mode", 0.5f, "Snare"},
                             Stepped{"sfx_Mode", 1.0f, "Bus"}, Stepped{"sfx_Algo", 0.0f, "Plain"},
                             Stepped{"sfx_Algo", 0.5f, "Natural"}, Stepped{"sfx_Algo", 1.0f, "Natural Slow"},
                             Stepped{"sfx_Limiter", 0.0f, "Off"}, Stepped{"sfx_Limiter", 1.0f, "On"},
                             Stepped{"sfx_Bypass", 0.0f, "Off"}, Stepped{"sfx_Bypass", 1.0f, "On"}})
    {
        setNumber(store, s.key, s.value);
        EXPECT_EQ(lua(*window, std::string("return BrindleGUI.readout('") + s.key + "')").asString(), s.name)
            << s.key << " " << s.value;
    }
    // The selectors' values come from the value lists "Boot.lua" gives, read in any locale.
    cCommaLocale comma;
    EXPECT_EQ(lua(*window, "return BrindleGUI.controls.sfx_Mode.values[2].value").asNumber(), 0.5);
    EXPECT_EQ(lua(*window, "return #BrindleGUI.controls.sfx_Algo.values").asNumber(), 3.0);
}

TEST_F(BrindleGUITest, SteppedReadoutsEqualTheHostTextsBetweenTheirEntriesToo)
{
    // A host may write any value to a stepped macro (automation drawn as a line, a generic slider); the window
    // names the entry the host's own text names, halfway points included.
    const auto window = bootWindow();
    for (const char* key : {"sfx_Mode", "sfx_Algo", "sfx_Limiter", "sfx_Bypass"})
    {
        SCOPED_TRACE(key);
        const int id = store->find(key);
        Model::cMetaData meta;
        ASSERT_TRUE(Model::loadMeta(store, id, meta));
        for (int k = 0; k <= 1000; ++k)
        {
            const float v = float(k) / 1000.0f;
            store->setFloat(id, v);
            char host[Model::cMetaData::kFormatSize];
            meta.formatValue(host, v);
            ASSERT_EQ(lua(*window, std::string("return BrindleGUI.readout('") + key + "')").asString(), host)
                << "at " << k << " / 1000";
        }
    }
}

TEST_F(BrindleGUITest, WholeWindowDrawShowsEachKnobAtItsValueAndTheLitSegments)
{
    for (const int s : {1, 2})
    {
        SCOPED_TRACE(s);
        const auto window = bootWindow(s == 2);
        const std::vector<Control> all = controls(*window);
        const std::map<std::string, float> values = {{"sfx_Attack", 0.0f},        {"sfx_Sustain", 0.25f},
                                                     {"sfx_KickTightness", 0.5f}, {"sfx_SnareBody", 0.75f},
                                                     {"sfx_BusPresence", 1.0f},   {"sfx_OutLevel", 0.9f}};
        for (const auto& [key, v] : values)
            setNumber(store, key.c_str(), v);
        setNumber(store, "sfx_Mode", 0.5f);
        setNumber(store, "sfx_Algo", 1.0f);
        window->setWindowSize(800, 480);
        window->setRetina(s == 2, true);
        sdBitmap target;
        drawWindow(*window, target, s);
        ASSERT_EQ(target.getWidth(), 800 * s);

        const double frameTop = knobNumber(*window, "frameTop"), frameSize = knobNumber(*window, "frameSize");
        const double tip = knobNumber(*window, "tipRadius");
        for (const Control& c : all)
        {
            SCOPED_TRACE(c.key);
            if (c.kind == "knob")
            {
                const double cx = c.x + c.w / 2.0, cy = c.y + frameTop + frameSize / 2.0;
                const double a = (-135.0 + 270.0 * values.at(c.key)) * pi / 180.0;
                EXPECT_TRUE(guiBright(pixelAt(target, cx + tip * std::sin(a), cy - tip * std::cos(a), s)));
                EXPECT_TRUE(guiDark(pixelAt(target, cx - tip * std::sin(a), cy + tip * std::cos(a), s)));
            }
            else if (c.kind == "selector")
            {
                // Segments of 32 stacked 40 apart; a point near each one's top-left corner, clear of its text.
                const int lit = c.key == "sfx_Mode" ? 1 : 2;
                for (int i = 0; i < 3; ++i)
                {
                    const uint32_t p = pixelAt(target, c.x + 6, c.y + 40 * i + 6, s);
                    EXPECT_EQ(guiAmber(p), i == lit) << "segment " << i << " " << std::hex << p;
                }
            }
        }
        windows.clear();
    }
}

TEST_F(BrindleGUITest, AChangeFromAnywhereRepaintsThatControlOnly)
{
    const auto window = bootWindow();
    GUITesting::FakeHostGUI& editor = makeEditor();
    window->openWindow(nullptr, &editor);
    window->idle();
    for (const Control& c : controls(*window))
    {
        SCOPED_TRACE(c.key);
        // Nothing waits to be drawn, as after a completed draw pass.
        cLuaGGUIWindowTestAccess::setAppliedSize(*window, 800, 480);
        editor.invalidated.clear();
        // As a host's setParam, a state restore or the script itself writes it: the store changes.
        setNumber(store, c.key.c_str(), number(store, c.key.c_str()) >= 0.5f ? 0.0f : 1.0f);
        window->idle();
        EXPECT_EQ(editor.invalidated, (GUITesting::Rects{cWindowRect{c.x, c.y, c.w, c.h}}));
    }
    // Nothing repaints for a change while no editor shows the window.
    window->closeWindow();
    editor.invalidated.clear();
    setNumber(store, "sfx_Attack", 0.3f);
    window->idle();
    EXPECT_TRUE(editor.invalidated.empty());
}
