/*
 * Paints windows that run small Lua scripts and checks the back buffer's pixels, the regions
 * returned, the store values written and the alerts shown. A paint turns the host's rectangle and
 * the rectangles already sent into one or more passes, runs the script's draw() for each with the
 * clip globals set, and draws the resulting list. Errors inside a paint are kept back until the
 * next idle shows them, so tests call idle() before reading alerts. Most cases start from sized(),
 * which has already painted once and idled; those that need a clock or the asynchronous drawer in
 * place earlier build the window themselves.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "../../imaging/PngTestSupport.h"
#include "LuaGGUIWindowFixture.h"
#include "tamber/gui/GUIExceptionReport.h"

namespace
{
using namespace GUITesting;

// Fills each pass with one colour and records the clip globals it was given.
const char* const kFillScript = R"(
clips = {}
calls = 0
function draw()
  calls = calls + 1
  clips[#clips + 1] = string.format('%d,%d,%d,%d', clipX1, clipY1, clipX2, clipY2)
  GUIPrimitives = {1002, clipX1, clipY1, clipX2 - clipX1, clipY2 - clipY1, 0x336699, 1, 0, 0}
  GUIPrimitivesN = 9
  GUIStringPrimitives = {}
  GUIStringPrimitivesN = 0
end
)";

// Must stay equal to the colour literal in kFillScript. Checks on whole pixels add the opaque
// alpha byte, giving 0xFF336699.
constexpr uint32_t kFill = 0x336699;

// Writes rectangles as the script records its clips, by corners and not by size, separated by
// spaces as clips() joins them: {10, 10, 20, 20} becomes "10,10,30,30".
std::string clipText(const Rects& passes)
{
    std::string out;
    for (const cWindowRect& r : passes)
    {
        if (!out.empty())
            out += ' ';
        out += std::to_string(r.x) + "," + std::to_string(r.y) + "," + std::to_string(r.x + r.width) + "," +
               std::to_string(r.y + r.height);
    }
    return out;
}

// Copies the pixels, so a snapshot keeps its values when a later paint changes the bitmap. A
// bitmap without pixels gives an empty vector.
std::vector<uint32_t> pixelsOf(const sdBitmap& bitmap)
{
    const uint32_t* p = bitmap.getPixels();
    return p ? std::vector<uint32_t>(p, p + size_t(bitmap.getWidth()) * size_t(bitmap.getHeight()))
             : std::vector<uint32_t>();
}

// Takes coordinates in bitmap pixels, not window units, and does not check them: at double
// resolution the window point (9, 10) is pixel (18, 20).
uint32_t pixelAt(const sdBitmap& bitmap, int32_t x, int32_t y)
{
    return bitmap.getPixels()[size_t(y) * size_t(bitmap.getWidth()) + size_t(x)];
}

// Adds to the window fixture a ready-painted window, access to the clips the script recorded, and
// PNG files for backgrounds. Cases that make several windows clear the windows list first and take
// the new window's store before setting values.
class LuaGGUIWindowDrawTest : public WindowFixture
{
protected:
    /**
     * A window of w × h running script, at double resolution when retinaOverride is 1, with "ForceOsClipRect" 0;
     * painted once whole (so its back buffer exists), its recorded clips then cleared.
     */
    std::shared_ptr<cLuaGGUIWindow> sized(const std::string& script, int32_t w, int32_t h,
                                          float retinaOverride = 0.0f)
    {
        auto window = makeWindow(script);
        // The newest store belongs to the window just made; values set in an older one would not
        // reach it.
        store = stores.back();
        // Set before the first paint, so that the back buffer is made at the wanted resolution
        // from the start.
        setNumber(store, "TamberRetinaOverride", retinaOverride);
        setNumber(store, "ForceOsClipRect", 0.0f);
        window->setWindowSize(w, h);
        paint(*window, {0, 0, w, h});
        // The first idle applies the colour space, which repaints everything: done here, before a case sets
        // rectangles of its own.
        window->idle();
        // A draw() that raised an error in the paint above leaves the boot not done; the script's
        // state is then left as it is.
        if (window->isBootDone())
            lua(*window, "clips = {}");
        return window;
    }
    std::string clips(cLuaGGUIWindow& window) { return lua(window, "return table.concat(clips, ' ')").asString(); }
    /** The alerts shown so far, after one idle (the pass leaves its alerts to it). */
    std::vector<std::string> alertsAfterIdle(cLuaGGUIWindow& window)
    {
        window.idle();
        return alertTexts();
    }
    // Alerts may carry other text before the message, so tests compare the tail.
    static bool endsWith(const std::string& text, const std::string& end)
    {
        return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
    }
    /** An RGBA PNG of w × h in one colour (0xAARRGGBB), written to the app domain as name. */
    void writePng(const std::string& name, uint32_t w, uint32_t h, uint32_t colour)
    {
        pngtest::PngSpec s;
        s.width = w;
        s.height = h;
        // Colour type 6 is PNG's truecolour with alpha, four bytes to a pixel in the order red,
        // green, blue, alpha.
        s.colourType = 6;
        // Shifting by 16, 8, 0 and 24 turns 0xAARRGGBB into that byte order: 0xFF0000AA is stored
        // as 00, 00, AA, FF.
        for (uint32_t i = 0; i < w * h; ++i)
            for (const uint32_t shift : {16u, 8u, 0u, 24u})
                s.raw.push_back(uint8_t(colour >> shift));
        const auto bytes = pngtest::writePng(s);
        write("app", name, std::string(bytes.begin(), bytes.end()));
    }

    // The store of the window under test. It has to be taken again after each new window.
    Model::pStore store;
};

TEST_F(LuaGGUIWindowDrawTest, SentRectanglesBecomePasses)
{
    const Rects twoSent = {{10, 10, 20, 20}, {100, 10, 20, 20}};
    // One paint: the two store settings, the rectangles already sent, the rectangle the host asks
    // for, and the passes expected in window units.
    struct Case
    {
        const char* what;
        float force;
        float retinaOverride;
        Rects sent;
        cWindowRect host;
        Rects passes;
    };
    // The sent pair spans (10, 10) to (120, 30). A host rectangle at (150, 90) of 80 × 80
    // stretches that to (230, 170), which the 200 × 100 window cuts to {10, 10, 190, 90}. A forced
    // host rectangle grows by 1 on each side, or by 2 at double resolution: 0..10 becomes -1..11
    // and is cut to 0..11, while 195..205 becomes 194..206 and is cut to 194..200, a width of 6.
    const Case cases[] = {
        {"host inside the sent ones: one pass each", 0, 0, twoSent, {12, 12, 5, 5}, twoSent},
        {"host outside: one bounding pass", 0, 0, twoSent, {0, 0, 5, 5}, {{0, 0, 120, 30}}},
        {"bounding pass clipped to the window", 0, 0, twoSent, {150, 90, 80, 80}, {{10, 10, 190, 90}}},
        {"whole-window host", 0, 0, twoSent, {0, 0, 200, 100}, {{0, 0, 200, 100}}},
        {"nothing sent: the whole window, not the host", 0, 0, {}, {5, 5, 10, 10}, {{0, 0, 200, 100}}},
        {"forced host rectangle, single", 1, 0, twoSent, {0, 0, 10, 10}, {{0, 0, 11, 11}}},
        {"forced host rectangle, double", 1, 1, twoSent, {0, 0, 10, 10}, {{0, 0, 12, 12}}},
        {"forced, grown and clipped at the far edges", 1, 0, {}, {195, 95, 10, 10}, {{194, 94, 6, 6}}},
    };
    for (const Case& c : cases)
    {
        // A new window for each case, so that neither its back buffer nor its recorded clips come
        // from the case before.
        windows.clear();
        auto window = sized(kFillScript, 200, 100, c.retinaOverride);
        setNumber(store, "ForceOsClipRect", c.force);
        // Puts the rectangles in place as already sent, without a host or a call to
        // sendDirtyRects.
        cLuaGGUIWindowTestAccess::setSentRects(*window, c.sent);
        const std::vector<cDirtyRect> drawn = paint(*window, c.host, 1.0f);
        EXPECT_EQ(clips(*window), clipText(c.passes)) << c.what;
        // The regions returned are in back buffer pixels and the passes in window units, so the
        // regions are divided by 2 at double resolution.
        const int32_t s = c.retinaOverride == 1 ? 2 : 1;
        Rects regions;
        for (const cDirtyRect& d : drawn)
            regions.push_back(cWindowRect{d.x / s, d.y / s, d.width / s, d.height / s});
        EXPECT_EQ(regions, c.passes) << c.what;
        // A paint uses up the sent rectangles whichever way the passes were chosen, including when
        // the host rectangle is forced.
        EXPECT_TRUE(window->getSentRects().empty()) << c.what;
    }
}

TEST_F(LuaGGUIWindowDrawTest, ResolutionFollowsOverrideZoomAndPixelScale)
{
    // An override of -1 leaves the choice to zoom and pixel scale together, 0 asks for single and
    // 1 for double.
    struct Case
    {
        float override_;
        float zoom;
        float pixelScale;
        bool retina;
    };
    // With -1 the product decides: 1 × 2 and 2 × 1 give double, while 0.5 × 2 comes to 1 and stays
    // single. With 0, even 4 × 4 stays single, and with 1, even 0.5 × 1 is doubled.
    const Case cases[] = {
        {-1, 1, 1, false}, {-1, 1, 2, true},  {-1, 2, 1, true}, {-1, 0.5f, 2, false},
        {0, 1, 2, false},  {0, 4, 4, false},  {1, 1, 1, true},  {1, 0.5f, 1, true},
        {2, 2, 2, false}, // only exactly 1 asks for double
    };
    auto window = sized(kFillScript, 40, 30);
    for (const Case& c : cases)
    {
        setNumber(store, "TamberRetinaOverride", c.override_);
        setNumber(store, "TamberZoom", c.zoom);
        // Starts as the opposite of the expected answer, so a paint that does not write it fails
        // the check.
        bool retina = !c.retina;
        paint(*window, {0, 0, 40, 30}, c.pixelScale, &retina);
        EXPECT_EQ(retina, c.retina) << c.override_ << " " << c.zoom << " " << c.pixelScale;
        // The same window is used throughout, so the back buffer has to change size with the
        // resolution even though the window size stays the same.
        EXPECT_EQ(window->getBackBuffer().getWidth(), c.retina ? 80 : 40);
        EXPECT_EQ(number(store, "TamberRetina"), c.retina ? 1.0f : 0.0f);
    }
}

// A window asked for double density whose double image would pass the image limit (5000 × 4000 at scale 2 is
// 305 MiB) while its single one fits: it is drawn at single density, not left blank, and stays so at the next
// paint without making its back buffer again; once it is small enough it is doubled again.
TEST_F(LuaGGUIWindowDrawTest, ADoubledWindowPastTheImageLimitIsDrawnAtSingleDensity)
{
    // At single density the image takes 5000 × 4000 × 4 bytes, about 76 MiB, a quarter of the
    // doubled one.
    auto window = sized(kFillScript, 5000, 4000, 1.0f);
    const sdBitmap& buffer = window->getBackBuffer();
    ASSERT_EQ(buffer.getWidth(), 5000);
    ASSERT_EQ(buffer.getHeight(), 4000);
    EXPECT_EQ(buffer.getScale(), 1.0f);
    // Three corners and the centre, so that a fill reaching only part of the large buffer is
    // noticed.
    for (const auto& [x, y] : {std::pair{0, 0}, std::pair{4999, 0}, std::pair{2500, 2000}, std::pair{4999, 3999}})
        EXPECT_EQ(pixelAt(buffer, x, y), 0xFF000000u | kFill) << x << "," << y;

    // A back buffer made again would queue the whole window in place of what was queued.
    window->addDirtyRect(1, 2, 3, 4);
    // A copy taken before the paint, to compare with the queue after it.
    const Rects queued = window->getNewRects();
    // Starts true, as the override asks for double, so the paint itself has to write false.
    bool retina = true;
    const std::vector<cDirtyRect> drawn = paint(*window, {10, 20, 30, 40}, 1.0f, &retina);
    EXPECT_FALSE(retina) << "the editor is told the scale it gets";
    EXPECT_EQ(number(store, "TamberRetina"), 0.0f);
    EXPECT_EQ(window->getNewRects(), queued) << "the back buffer is not made again at every paint";
    ASSERT_EQ(drawn.size(), 1u);
    // The row length also follows the single density: 5000 pixels of 4 bytes, not 10000.
    EXPECT_EQ(drawn[0].rowStrideBytes, 5000 * 4);

    window->setWindowSize(200, 100);
    paint(*window, {0, 0, 200, 100}, 1.0f, &retina);
    EXPECT_TRUE(retina);
    EXPECT_EQ(window->getBackBuffer().getWidth(), 400);
    // The last pixel of the 400 × 200 buffer, which shows that the fill was scaled along with the
    // buffer.
    EXPECT_EQ(pixelAt(window->getBackBuffer(), 399, 199), 0xFF000000u | kFill);
}

TEST_F(LuaGGUIWindowDrawTest, RegionsPointIntoTheBackBufferAndAreOpaque)
{
    for (const float retinaOverride : {0.0f, 1.0f})
    {
        windows.clear();
        auto window = sized(kFillScript, 200, 100, retinaOverride);
        const int32_t s = retinaOverride == 1.0f ? 2 : 1;
        const Rects passes = {{10, 10, 20, 20}, {100, 10, 20, 20}};
        cLuaGGUIWindowTestAccess::setSentRects(*window, passes);
        // The host rectangle lies inside the first sent one, which keeps the two as separate
        // passes instead of one bounding pass.
        const std::vector<cDirtyRect> drawn = paint(*window, {12, 12, 5, 5});
        ASSERT_EQ(drawn.size(), 2u);
        const sdBitmap& buffer = window->getBackBuffer();
        for (size_t i = 0; i < drawn.size(); ++i)
        {
            const cDirtyRect& d = drawn[i];
            EXPECT_EQ(d.x, passes[i].x * s);
            EXPECT_EQ(d.y, passes[i].y * s);
            EXPECT_EQ(d.width, passes[i].width * s);
            EXPECT_EQ(d.height, passes[i].height * s);
            EXPECT_EQ(d.rowStrideBytes, 200 * s * 4);
            // A region points into the back buffer and is not a copy. For the second pass at
            // double resolution, x is 200, y is 20 and a row has 400 pixels, so it starts at 20 ×
            // 400 + 200 = 8200.
            EXPECT_EQ(d.pixels, buffer.getPixels() + size_t(d.y) * size_t(200 * s) + size_t(d.x));
            for (int32_t y = 0; y < d.height; ++y)
                for (int32_t x = 0; x < d.width; ++x)
                {
                    // The stride is in bytes and the pixels are 32-bit, hence the division by 4.
                    // Rows are those of the whole buffer, not of the region.
                    const uint32_t p = d.pixels[size_t(y) * size_t(d.rowStrideBytes / 4) + size_t(x)];
                    // An assertion that ends the test, so that one wrong pass does not report up
                    // to 1600 pixels one by one.
                    ASSERT_EQ(p >> 24, 0xFFu) << "pass " << i << " at " << x << "," << y;
                    ASSERT_EQ(p & 0xFFFFFF, kFill);
                }
        }
        // Outside the passes nothing changed since the whole-window paint (whose fill is the same colour), but the
        // pixel just outside the first pass was drawn only by that paint.
        EXPECT_EQ(pixelAt(buffer, 9 * s, 10 * s), 0xFF000000u | kFill);
    }
}

TEST_F(LuaGGUIWindowDrawTest, PerformanceModesSeparateDrawingFromReporting)
{
    // Mode 1 draws but reports nothing.
    auto window = sized("", 60, 40);
    // What a window without a draw() looks like. The last check of the mode 3 part compares with
    // it, to show that kFillScript changed the picture at all.
    const std::vector<uint32_t> empty = pixelsOf(window->getBackBuffer());
    windows.clear();
    window = sized(kFillScript, 60, 40);
    const std::vector<uint32_t> before = pixelsOf(window->getBackBuffer());
    // Only the float table is replaced here. GUIPrimitivesN is still 9 and the string globals are
    // still set from the sizing paint, so the new draw() need not set them.
    lua(*window, "GUIPrimitives = nil; function draw() GUIPrimitives = {1002, 0, 0, 60, 40, 0x112233, 1, 0, 0} end");
    setNumber(store, "TamberDrawPerf", 1);
    EXPECT_TRUE(paint(*window, {0, 0, 60, 40}).empty());
    EXPECT_EQ(pixelAt(window->getBackBuffer(), 30, 20), 0xFF112233u);

    // Mode 3 draws nothing and reports nothing.
    lua(*window, "function draw() GUIPrimitives = {1002, 0, 0, 60, 40, 0x445566, 1, 0, 0} end");
    setNumber(store, "TamberDrawPerf", 3);
    // The picture mode 1 left behind, which mode 3 must not alter and which the mode 2 pixels are
    // counted against.
    const std::vector<uint32_t> mode1 = pixelsOf(window->getBackBuffer());
    EXPECT_TRUE(paint(*window, {0, 0, 60, 40}).empty());
    EXPECT_EQ(pixelsOf(window->getBackBuffer()), mode1);
    EXPECT_NE(mode1, before);
    EXPECT_NE(before, empty);

    // Mode 2 sets one opaque pixel at the corner of each pass and reports the pass.
    setNumber(store, "TamberDrawPerf", 2);
    cLuaGGUIWindowTestAccess::setSentRects(*window, {{5, 6, 10, 10}, {30, 20, 10, 10}});
    // The host rectangle is inside the first sent one, so there are two passes and two corners to
    // look at.
    const std::vector<cDirtyRect> drawn = paint(*window, {6, 7, 2, 2});
    ASSERT_EQ(drawn.size(), 2u);
    const std::vector<uint32_t> after = pixelsOf(window->getBackBuffer());
    size_t changed = 0;
    for (size_t i = 0; i < after.size(); ++i)
        changed += after[i] != mode1[i] ? 1 : 0;
    // An upper bound and not an equality, because a pixel set to the colour it already had does
    // not count as changed.
    EXPECT_LE(changed, 2u);
    EXPECT_EQ(pixelAt(window->getBackBuffer(), 5, 6) >> 24, 0xFFu);
    EXPECT_EQ(pixelAt(window->getBackBuffer(), 30, 20) >> 24, 0xFFu);
    EXPECT_EQ(drawn[1].x, 30);
    EXPECT_TRUE(window->getSentRects().empty());
}

TEST_F(LuaGGUIWindowDrawTest, MissingDrawListIsReportedAtTheNextIdle)
{
    auto window = sized("function draw() end", 40, 30);
    ASSERT_EQ(alertTexts().size(), 1u); // the sizing paint's, shown by the idle after it
    paint(*window, {0, 0, 40, 30});
    EXPECT_EQ(alertTexts().size(), 1u) << "no alert inside the paint";
    const std::vector<std::string> alerts = alertsAfterIdle(*window);
    // The second alert repeats the error of the sizing paint. A missing list is reported again
    // after another paint, unlike an error from the interpreter, which is shown once until the
    // list changes.
    ASSERT_EQ(alerts.size(), 2u);
    EXPECT_TRUE(endsWith(alerts[1], "cLuaGGUIWindow draw caught exception: draw() missing GUIPrimitivesN!"))
        << alerts[1];
    // The text shown last also stays readable through getLastGUIExceptionText.
    EXPECT_EQ(alerts[1], getLastGUIExceptionText());
}

TEST_F(LuaGGUIWindowDrawTest, BadClipRectangleIsReportedOnceThenClippedAndDrawn)
{
    auto window = sized(kFillScript, 200, 100);
    // The second rectangle ends at x = 250 in a window 200 wide; the first is valid and comes
    // first, so it is drawn before the error.
    cLuaGGUIWindowTestAccess::setSentRects(*window, {{10, 10, 20, 20}, {150, 0, 100, 50}});
    const std::vector<cDirtyRect> drawn = paint(*window, {160, 10, 5, 5});
    ASSERT_EQ(drawn.size(), 1u) << "the region drawn before the error stays";
    EXPECT_EQ(drawn[0].x, 10);
    // The error comes before draw() is called for the bad pass, so only the first clip is
    // recorded.
    EXPECT_EQ(clips(*window), "10,10,30,30");
    // The failing paint does not use up the sent rectangles. It cuts the bad one from 100 to 50
    // wide and keeps both, and that is what lets the next paint succeed.
    EXPECT_EQ(window->getSentRects(), (Rects{{10, 10, 20, 20}, {150, 0, 50, 50}}));
    std::vector<std::string> alerts = alertsAfterIdle(*window);
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_TRUE(endsWith(alerts[0], "draw() BAD CLIP COORDS!")) << alerts[0];

    lua(*window, "clips = {}");
    // No rectangles are set again here: both passes come from the list the failed paint kept.
    EXPECT_EQ(paint(*window, {160, 10, 5, 5}).size(), 2u);
    EXPECT_EQ(clips(*window), "10,10,30,30 150,0,200,50");
    EXPECT_TRUE(window->getSentRects().empty());
    EXPECT_EQ(alertsAfterIdle(*window).size(), 1u);
}

TEST_F(LuaGGUIWindowDrawTest, FailingScriptIsReportedOnceAndNotCalledAgain)
{
    auto window = sized(kFillScript, 40, 30);
    EXPECT_EQ(pixelAt(window->getBackBuffer(), 20, 15), 0xFF000000u | kFill);
    lua(*window, "function draw() calls = calls + 1; error('boom') end");
    // Earlier paints have already counted calls, so the count starts again from zero.
    lua(*window, "calls = 0");
    const std::vector<cDirtyRect> first = paint(*window, {0, 0, 40, 30});
    EXPECT_EQ(first.size(), 1u) << "the pass goes on after the script's error";
    paint(*window, {0, 0, 40, 30});
    // Two paints, but one call: the second paint goes ahead without the script.
    EXPECT_EQ(lua(*window, "return calls").asNumber(), 1.0);
    const std::vector<std::string> alerts = alertsAfterIdle(*window);
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_TRUE(startsWith(alerts[0], "cLuaGGUIWindow lua draw exception: ")) << alerts[0];
    EXPECT_NE(alerts[0].find("boom"), std::string::npos);
    // A failing draw() also takes back the boot-done state.
    EXPECT_FALSE(window->isBootDone());
    // The draw list of the last good pass is not drawn again: a new list stays unseen.
    lua(*window, "GUIPrimitives = {1002, 0, 0, 40, 30, 0x00FF00, 1, 0, 0}");
    const std::vector<cDirtyRect> later = paint(*window, {0, 0, 40, 30});
    // Paints still report their region after the failure, although the script's list is no longer
    // drawn and the old pixels stay.
    ASSERT_EQ(later.size(), 1u);
    EXPECT_EQ(pixelAt(window->getBackBuffer(), 20, 15), 0xFF000000u | kFill);
}

TEST_F(LuaGGUIWindowDrawTest, BackgroundOfThePlugSizeIsDrawnUnscaledWithStrips)
{
    writePng("back.png", 100, 50, 0xFF0000AA);
    // This draw() sets only the float count. The other three globals are set from the test below,
    // before the first paint, which would otherwise stop at the missing ones.
    write("app", "GUIBoot.lua", "cpp:set('MainBackground', 'back.png')\nfunction draw() GUIPrimitivesN = 0 end");
    auto window = openWindow();
    store = stores.back();
    // -1 stands for no background bitmap.
    ASSERT_NE(window->getBackgroundBitmapId(), -1);
    setNumber(store, "PlugWidth", 100);
    setNumber(store, "PlugHeight", 50);
    setNumber(store, "TamberRetinaOverride", 0);
    setNumber(store, "ForceOsClipRect", 0);
    lua(*window, "GUIPrimitives = {}; GUIStringPrimitives = {}; GUIStringPrimitivesN = 0");
    // The window is 20 wider and 10 higher than the plug size of 100 × 50, which leaves a strip on
    // the right and one below.
    window->setWindowSize(120, 60);
    paint(*window, {0, 0, 120, 60});
    // A reference, so the checks further down see what the later paints leave in the buffer.
    const sdBitmap& buffer = window->getBackBuffer();
    const uint32_t back = pixelAt(buffer, 0, 0); // the bitmap's colour as the loader made it
    EXPECT_EQ(back >> 24, 0xFFu);
    EXPECT_NE(back & 0xFFFFFF, 0u);
    EXPECT_NE(back & 0xFFFFFF, 0x222222u);
    EXPECT_EQ(pixelAt(buffer, 99, 49), back);
    EXPECT_EQ(pixelAt(buffer, 100, 0), 0xFF222222u) << "the strip right of the plug";
    EXPECT_EQ(pixelAt(buffer, 119, 59), 0xFF222222u);
    EXPECT_EQ(pixelAt(buffer, 0, 50), 0xFF222222u) << "the strip below the plug";

    // Of another size, it is stretched over the whole window.
    setNumber(store, "PlugWidth", 120);
    setNumber(store, "PlugHeight", 60);
    paint(*window, {0, 0, 120, 60});
    EXPECT_EQ(pixelAt(buffer, 119, 59), back);
    EXPECT_EQ(pixelAt(buffer, 100, 0), back);

    // "DrawBackground" other than 1 draws none.
    setNumber(store, "DrawBackground", 0);
    lua(*window, "function draw() end; GUIPrimitives = {1002, 0, 0, 120, 60, 0x010203, 1, 0, 0}; GUIPrimitivesN = 9");
    paint(*window, {0, 0, 120, 60});
    // The first paint covered the window with 0x010203. With an empty list and no background the
    // second draws nothing, and the colour remains because a paint does not clear the buffer.
    lua(*window, "GUIPrimitivesN = 0");
    paint(*window, {0, 0, 120, 60});
    EXPECT_EQ(pixelAt(buffer, 50, 30), 0xFF010203u);
}

TEST_F(LuaGGUIWindowDrawTest, DebugTintStaysInsideThePassAndLeavesTheCLibraryGeneratorAlone)
{
    auto window = sized(kFillScript, 100, 50);
    setNumber(store, "DebugRenderArea", 1);
    cLuaGGUIWindowTestAccess::setSentRects(*window, {{10, 10, 20, 20}});
    // Notes the first number after seeding, then seeds again with the same value. A rand() call
    // during the paint would move the sequence on, and the next number would differ.
    std::srand(7);
    const int expected = std::rand();
    std::srand(7);
    paint(*window, {12, 12, 2, 2});
    EXPECT_EQ(std::rand(), expected) << "the tint's colours come from the window's own generator";
    const sdBitmap& buffer = window->getBackBuffer();
    EXPECT_NE(pixelAt(buffer, 15, 15), 0xFF000000u | kFill) << "tinted inside the pass";
    EXPECT_EQ(pixelAt(buffer, 15, 15) >> 24, 0xFFu);
    // The pass covers x from 10 to 29, so 9 and 30 are the nearest pixels outside it on either
    // side.
    EXPECT_EQ(pixelAt(buffer, 9, 15), 0xFF000000u | kFill) << "untouched outside it";
    EXPECT_EQ(pixelAt(buffer, 30, 15), 0xFF000000u | kFill);
}

TEST_F(LuaGGUIWindowDrawTest, StoreListenersSwitchMeasuringAndLoadTheBackground)
{
    writePng("later.png", 20, 10, 0xFF00AA00);
    auto window = sized(kFillScript, 40, 30);
    EXPECT_EQ(window->getBackgroundBitmapId(), -1);
    store->setString(Model::getIdOrThrow(store, "MainBackground"), "later.png", -1);
    setNumber(store, "MeasurePerformance", 1);
    // The idle lets the window act on the changed store values before the checks and the measured
    // paints.
    window->idle();
    EXPECT_NE(window->getBackgroundBitmapId(), -1);
    // Each measured pass moves the draw-time history on by one slot.
    const float start = number(store, "MeasuredDrawTimeHistory");
    // Each of these paints covers the whole window in a single pass, so three paints move the
    // history by three slots.
    for (int i = 0; i < 3; ++i)
        paint(*window, {0, 0, 40, 30});
    EXPECT_EQ(number(store, "MeasuredDrawTimeHistory"), start + 3);
    // Switching off must stop the history: the paint after the idle leaves it at start + 3.
    setNumber(store, "MeasurePerformance", 0);
    window->idle();
    paint(*window, {0, 0, 40, 30});
    EXPECT_EQ(number(store, "MeasuredDrawTimeHistory"), start + 3);
    // A name no domain holds leaves no background.
    store->setString(Model::getIdOrThrow(store, "MainBackground"), "nowhere.png", -1);
    window->idle();
    // The earlier bitmap is given up when the new name cannot be loaded; it does not stay as the
    // background.
    EXPECT_EQ(window->getBackgroundBitmapId(), -1);
}

TEST_F(LuaGGUIWindowDrawTest, VerboseBannerAppearsOnePassAfterTheSwitch)
{
    auto window = sized(kFillScript, 200, 100);
    FakeHostGUI& editor = makeEditor();
    window->openWindow(nullptr, &editor);
    // Moves what was queued to the sent list, which the next paint uses up. Whatever is queued
    // afterwards then comes from the trace switch.
    window->sendDirtyRects();
    paint(*window, {0, 0, 200, 100});
    ASSERT_TRUE(window->getNewRects().empty());
    // Unlike the window's 200 × 100, so the position shows which size the banner follows: its
    // centre is at 80 and not at 100.
    setNumber(store, "PlugWidth", 160);
    setNumber(store, "PlugHeight", 80);
    // Red through the glyphs' alpha: the blend leaves 0xFE or 0xFF.
    const auto isBannerRed = [](uint32_t p) { return ((p >> 16) & 0xFF) >= 0xF0 && (p & 0xFFFF) == 0; };
    // Returns the number of red pixels and their leftmost, rightmost and lowest positions. Without
    // any red pixel the limits keep their start values 1000 and -1, so the count has to be checked
    // first.
    const auto redPixels = [&] {
        const sdBitmap& b = window->getBackBuffer();
        int red = 0, left = 1000, right = -1, bottom = -1;
        for (int32_t y = 0; y < b.getHeight(); ++y)
            for (int32_t x = 0; x < b.getWidth(); ++x)
                if (isBannerRed(pixelAt(b, x, y)))
                {
                    ++red;
                    left = std::min(left, int(x));
                    right = std::max(right, int(x));
                    bottom = std::max(bottom, int(y));
                }
        return std::vector<int>{red, left, right, bottom};
    };
    setTraceFlag(true);
    // This pass notices the switch and queues the whole window; the banner itself is drawn in the
    // next one.
    paint(*window, {0, 0, 200, 100});
    EXPECT_EQ(redPixels()[0], 0) << "the banner follows one pass late";
    EXPECT_EQ(window->getNewRects(), (Rects{{0, 0, 200, 100}})) << "the whole window was queued";

    paint(*window, {0, 0, 200, 100});
    const std::vector<int> red = redPixels();
    ASSERT_GT(red[0], 20);
    EXPECT_LT(red[1], 80) << "centred on PlugWidth / 2";
    EXPECT_GT(red[2], 80);
    // The baseline is at 80 - 3 = 77, and the limit of 80 leaves room for parts of letters below
    // it.
    EXPECT_LE(red[3], 80) << "on the baseline at PlugHeight - 3";
    EXPECT_GE(red[3], 70);

    // Switching off is noticed one pass late as well, hence two more paints before the red is
    // gone.
    setTraceFlag(false);
    paint(*window, {0, 0, 200, 100});
    EXPECT_GT(redPixels()[0], 0) << "still shown in the pass that notices the switch";
    paint(*window, {0, 0, 200, 100});
    EXPECT_EQ(redPixels()[0], 0);
}

TEST_F(LuaGGUIWindowDrawTest, DrawRateIsPublishedAboutOnceASecond)
{
    double now = 5000.0;
    // Not made with sized(), which would paint, and so stamp the start of the measurement, before
    // the test clock is in place.
    auto window = makeWindow(kFillScript);
    store = stores.back();
    cLuaGGUIWindowTestAccess::setDrawClock(*window, [&now] { return now; });
    window->setWindowSize(20, 20);
    std::vector<std::pair<int, float>> published;
    float last = number(store, "TamberDrawFps");
    // Paints the given number of times, moving the clock on after each paint. Each change of the
    // published rate is noted with the index of its pass within this run.
    const auto run = [&](int passes, double stepMs) {
        for (int i = 0; i < passes; ++i)
        {
            paint(*window, {0, 0, 20, 20});
            now += stepMs;
            if (number(store, "TamberDrawFps") != last)
            {
                last = number(store, "TamberDrawFps");
                published.emplace_back(i, last);
            }
        }
    };
    // The first pass only stamps; 63 steps of 16 ms pass 1000 ms: 63 frames in 1.008 s.
    run(64, 16.0);
    ASSERT_EQ(published.size(), 1u);
    EXPECT_EQ(published[0].first, 63);
    EXPECT_FLOAT_EQ(published[0].second, 62.5f);
    // After the report it starts afresh: 51 steps of 20 ms are the first to pass 1000 ms.
    published.clear();
    run(53, 20.0);
    ASSERT_EQ(published.size(), 1u);
    // Pass 0 of this run stamps the new start at 6024 ms; the report was made at 6008 ms. Pass 50
    // comes exactly 1000 ms later, which is not yet enough, and pass 51 comes after 1020 ms: 51 /
    // 1.02 = 50.
    EXPECT_EQ(published[0].first, 51);
    EXPECT_FLOAT_EQ(published[0].second, 50.0f);
}

// A window draws only on change: when the frames slow or stop, the idle closes the measurement, so the rate reads
// the frames actually made and falls to 0 for a still window.
TEST_F(LuaGGUIWindowDrawTest, DrawRateFallsWithTheFramesWhenTheyStop)
{
    double now = 5000.0;
    auto window = makeWindow(kFillScript);
    store = stores.back();
    cLuaGGUIWindowTestAccess::setDrawClock(*window, [&now] { return now; });
    window->setWindowSize(20, 20);
    // The first pass stamps, nine more follow 20 ms apart: nine frames, then silence.
    for (int i = 0; i < 10; ++i)
    {
        paint(*window, {0, 0, 20, 20});
        now += 20.0;
    }
    // The clock stands 200 ms after the stamp, too early for a report.
    window->idle();
    EXPECT_EQ(number(store, "TamberDrawFps"), 0.0f) << "nothing reported inside the first second";
    // 1250 ms after the stamp, the nine frames come to 9 / 1.25 = 7.2 a second, counted over the
    // whole time and not only the 180 ms in which frames were made.
    now = 5000.0 + 1250.0;
    window->idle();
    EXPECT_FLOAT_EQ(number(store, "TamberDrawFps"), static_cast<float>(9 / 1.25));
    now += 500.0;
    window->idle();
    EXPECT_FLOAT_EQ(number(store, "TamberDrawFps"), static_cast<float>(9 / 1.25)) << "a report holds for a second";
    // 1100 ms after the last report and without a frame in between, so the next report is 0.
    now += 600.0;
    window->idle();
    EXPECT_EQ(number(store, "TamberDrawFps"), 0.0f);
}

// The same draw list through the store globals and through the drawer's Lua functions leaves the same pixels.
TEST_F(LuaGGUIWindowDrawTest, AsynchronousPassDrawsWhatTheSynchronousOneDraws)
{
    // Each pass hands the same list over in both ways, and UseAsyncDrawer chooses the one used.
    // The first 27 floats must be exactly three nine-float records, since the loop sends them in
    // nines; the records after them have other lengths. The second record starts from the clip, so
    // each pass draws something of its own.
    const char* const script = R"(
function makeList()
  local f = {1002, 0, 0, 200, 100, 0x203040, 1, 0, 0,
             1002, clipX1 + 3, clipY1 + 2, 50, 30, 0xFF8800, 0.5, 0, 0,
             1003, 20, 20, 60, 40, 2, 0x00FF7F, 0.8, 0,
             1022, 120, 50, 25.5, 0x8080FF, 0.75,
             1001, 10, 60, 150, 20, -1, 0xFFFFFF, 1, 0, 0, 9}
  return f, {'Kick 5 é'}
end
function draw()
  local f, s = makeList()
  GUIPrimitives = f; GUIPrimitivesN = #f; GUIStringPrimitives = s; GUIStringPrimitivesN = #s
  -- The same list to the drawer in two batches: nine-float records, then the rest one by one.
  for i = 1, 27, 9 do
    push9FloatsC(f[i], f[i + 1], f[i + 2], f[i + 3], f[i + 4], f[i + 5], f[i + 6], f[i + 7], f[i + 8])
  end
  endDrawBatchC()
  for i = 28, #f do pushFloatC(f[i]) end
  pushStringC(s[1])
  endDrawBatchC()
end
)";
    for (const float retinaOverride : {0.0f, 1.0f})
    {
        // Index 0 holds the synchronous result and index 1 the asynchronous one, in the order of
        // the inner loop.
        std::vector<std::vector<uint32_t>> buffers;
        for (const float async : {0.0f, 1.0f})
        {
            windows.clear();
            auto window = makeWindow(script);
            store = stores.back();
            setNumber(store, "TamberRetinaOverride", retinaOverride);
            setNumber(store, "ForceOsClipRect", 0.0f);
            setNumber(store, "UseAsyncDrawer", async);
            window->setWindowSize(200, 100);
            paint(*window, {0, 0, 200, 100});
            // The paint before covers the whole window; this one adds two separate passes, as the
            // host rectangle lies inside the first.
            cLuaGGUIWindowTestAccess::setSentRects(*window, {{5, 5, 90, 60}, {110, 30, 70, 50}});
            const std::vector<cDirtyRect> drawn = paint(*window, {6, 6, 1, 1});
            EXPECT_EQ(drawn.size(), 2u);
            // Brings out errors the paints kept back, so that two equally broken pictures do not
            // pass as equal.
            window->idle();
            EXPECT_TRUE(alertTexts().empty());
            buffers.push_back(pixelsOf(window->getBackBuffer()));
        }
        ASSERT_EQ(buffers[0].size(), size_t(200 * 100) * (retinaOverride == 1.0f ? 4 : 1));
        // Two blank buffers would also be equal, so something must have been drawn.
        EXPECT_NE(buffers[0], std::vector<uint32_t>(buffers[0].size(), 0u));
        // Compared as a bool, so that a mismatch does not make the test print the pixel vectors.
        EXPECT_TRUE(buffers[0] == buffers[1]) << "retina " << retinaOverride;
    }
}

// The records that draw store data read the window's own store, and draw the same through the drawer thread.
TEST_F(LuaGGUIWindowDrawTest, DataRecordsReadTheWindowStoreAndDrawTheSameThroughTheDrawer)
{
    // fftList, historyList and gonioList are not defined in the script. They are store ids that
    // the test sets after boot and before the first paint, when draw() first reads them.
    const char* const script = R"(
function draw()
  local f = {1002, 0, 0, 200, 100, 0x000000, 1, 0, 0,
             1018, 0, 0, 100, 20, fftList, 5, 0, 2, 0,
             1017, 0, 30, 100, 40, 0xFFFFFF, 1, historyList, -1, 0, 0x00FF00, -1, -1, 0, -60, 0.5, 0, 1, -1,
             1020, 120, 10, 60, 60, 2, 0xFF00FF, 1, gonioList, -1, 4, 0,
             1016, 0, 80, 100, 10, 0x808080, 1, 1, 0.6, 16,
             1014, 100, 75, 90, 20, 0x00FFFF, 1, 2, 5, 2, 12, 4, 18}
  GUIPrimitives = f; GUIPrimitivesN = #f; GUIStringPrimitives = {}; GUIStringPrimitivesN = 0
  for i = 1, #f do pushFloatC(f[i]) end
  endDrawBatchC()
end
)";
    // Creates one float entry for each value and a string entry holding their ids as raw 32-bit
    // integers, then returns the id of that string entry. The first leading places hold -1 in
    // place of an id: five values with two leading places make 7 ids, or 28 bytes.
    const auto idList = [](const Model::pStore& s, const std::string& name, const std::vector<float>& values,
                           int32_t leading) {
        std::vector<int32_t> ids(size_t(leading), -1);
        for (size_t k = 0; k < values.size(); ++k)
        {
            const int32_t id = s->create((name + std::to_string(k)).c_str(), Model::kTypeFloat);
            s->setFloat(id, values[k]);
            ids.push_back(id);
        }
        const int32_t list = s->create(name.c_str(), Model::kTypeString);
        // The length is passed explicitly because the id bytes can contain zeros, which would end
        // a C string early.
        s->setString(list, reinterpret_cast<const char*>(ids.data()), int(ids.size() * sizeof(int32_t)));
        return list;
    };
    std::vector<std::vector<uint32_t>> buffers;
    for (const float async : {0.0f, 1.0f})
    {
        windows.clear();
        auto window = makeWindow(script);
        store = stores.back();
        setNumber(store, "TamberRetinaOverride", 0.0f);
        setNumber(store, "UseAsyncDrawer", async);
        // 1.5 and -1 lie outside 0 to 1, so the comparison between both ways of drawing covers
        // such values too.
        const int32_t fft = idList(store, "test.fft", {0.2f, 0.5f, 0.9f, 1.5f, -1.0f}, 2);
        // 101 values that rise from 0 to 0.9 again and again; with the position put in front the
        // list has 102 entries.
        std::vector<float> history(101, 0.0f);
        for (size_t k = 0; k < history.size(); ++k)
            history[k] = float(k % 10) / 10.0f;
        history.insert(history.begin(), 37.0f); // the ring position
        const int32_t historyList = idList(store, "test.history", history, 2);
        const int32_t gonio = idList(store, "test.gonio", {1, 0.5f, 1, 0.5f}, 0);
        lua(*window, "fftList = " + std::to_string(fft) + "; historyList = " + std::to_string(historyList) +
                         "; gonioList = " + std::to_string(gonio));
        window->setWindowSize(200, 100);
        paint(*window, {0, 0, 200, 100});
        window->idle();
        EXPECT_TRUE(alertTexts().empty()) << ::testing::PrintToString(alertTexts());
        buffers.push_back(pixelsOf(window->getBackBuffer()));
        // The heat strip's second bin (0.5) is red with half blue over the black background.
        const uint32_t heat = pixelAt(window->getBackBuffer(), 25, 10);
        EXPECT_GT((heat >> 16) & 0xFF, 0xD0u) << async;
        EXPECT_LT((heat >> 8) & 0xFF, 0x10u) << async;
        // The expected blue is about 114, with 3 either way left for rounding.
        EXPECT_NEAR(double(heat & 0xFF), 127.0 * 229.0 / 255.0, 3.0) << async;
    }
    ASSERT_EQ(buffers[0].size(), size_t(200 * 100));
    EXPECT_TRUE(buffers[0] == buffers[1]);
}

// A draw list the interpreter fails on is painted at every pass of every paint (built anew each time, from the
// pass's clip): its error is shown once, and once more only after the draw list changed so that a paint went
// without it. What comes before the failing record is still drawn.
TEST_F(LuaGGUIWindowDrawTest, AnInterpreterErrorIsShownOnceUntilTheDrawListChanges)
{
    // The colour and the failure are Lua globals, so the test can change the list between paints
    // without replacing draw(). The bad opcode is entry 10, right after the nine-float fill, and
    // so fails once the fill is done.
    const char* const script = R"(
colour = 0x0000FF
bad = true
function draw()
  GUIPrimitives = {1002, clipX1, clipY1, clipX2 - clipX1, clipY2 - clipY1, colour, 1, 0, 0}
  if bad then GUIPrimitives[10] = 999 end
  GUIPrimitivesN = #GUIPrimitives
  GUIStringPrimitives = {}
  GUIStringPrimitivesN = 0
end
)";
    auto window = sized(script, 30, 20); // one paint (and idle) already
    // Nine more failing passes, three in each round, on top of the one in sized() that already
    // caused the single alert.
    for (int i = 0; i < 3; ++i)
    {
        paint(*window, {0, 0, 30, 20});
        cLuaGGUIWindowTestAccess::setSentRects(*window, {{0, 0, 10, 10}, {15, 5, 10, 10}});
        paint(*window, {1, 1, 1, 1}); // two passes
        window->idle();
    }
    std::vector<std::string> alerts = alertTexts();
    ASSERT_EQ(alerts.size(), 1u) << ::testing::PrintToString(alerts);
    EXPECT_TRUE(endsWith(alerts[0], "cLuaGGUIWindow::drawFromFloatSpec() NO SUCH OPCODE!")) << alerts[0];
    EXPECT_EQ(pixelAt(window->getBackBuffer(), 5, 5), 0xFF0000FFu) << "the records before the error are drawn";

    lua(*window, "colour = 0x00FF00"); // another list failing the same way: still the same error
    paint(*window, {0, 0, 30, 20});
    window->idle();
    EXPECT_EQ(alertTexts().size(), 1u);
    // The new colour shows that passes are still drawn while their error is kept quiet.
    EXPECT_EQ(pixelAt(window->getBackBuffer(), 5, 5), 0xFF00FF00u);

    lua(*window, "bad = false"); // mended: a clean paint
    // This paint, free of errors, is what allows the same error to be shown again.
    paint(*window, {0, 0, 30, 20});
    lua(*window, "bad = true"); // broken again: shown again, once
    paint(*window, {0, 0, 30, 20});
    paint(*window, {0, 0, 30, 20});
    window->idle();
    EXPECT_EQ(alertTexts().size(), 2u);
}

TEST_F(LuaGGUIWindowDrawTest, DrawerErrorIsReportedOnceAndLaterPassesDrawNothingFromIt)
{
    // The list goes only to the drawer's functions and the four globals stay unset, so this script
    // works only with the asynchronous drawer switched on.
    const char* const script = R"(
bad = true
function draw()
  push9FloatsC(1002, clipX1, clipY1, clipX2 - clipX1, clipY2 - clipY1, 0x0000FF, 1, 0, 0)
  if bad then pushFloatC(999) end
  endDrawBatchC()
end
)";
    // sized() would paint before UseAsyncDrawer is set and add an alert about the missing globals.
    auto window = makeWindow(script);
    store = stores.back();
    setNumber(store, "TamberRetinaOverride", 0);
    setNumber(store, "UseAsyncDrawer", 1);
    window->setWindowSize(30, 20);
    paint(*window, {0, 0, 30, 20});
    window->idle();
    std::vector<std::string> alerts = alertTexts();
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_TRUE(endsWith(alerts[0], "cLuaGGUIWindow draw caught exception: "
                                    "cLuaGGUIWindow::drawFromFloatSpec() NO SUCH OPCODE!"))
        << alerts[0];
    // The error stops the drawer, and the paint further down does not bring its drawing back.
    EXPECT_FALSE(window->getBackgroundDrawer().isRunning());

    lua(*window, "bad = false");
    const std::vector<uint32_t> before = pixelsOf(window->getBackBuffer());
    lua(*window, "function draw() push9FloatsC(1002, 0, 0, 30, 20, 0x00FF00, 1, 0, 0); endDrawBatchC() end");
    // The list is valid now and its region is still reported, but nothing of it reaches the back
    // buffer, as the comparison at the end shows.
    EXPECT_EQ(paint(*window, {0, 0, 30, 20}).size(), 1u);
    window->idle();
    EXPECT_EQ(alertTexts().size(), 1u) << "rethrown once";
    EXPECT_EQ(pixelsOf(window->getBackBuffer()), before);
}
} // namespace
