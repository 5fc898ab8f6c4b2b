/*
 * Tests how a window takes the draw list a script leaves in four Lua globals and how that list is
 * drawn into bitmap buffers and a back buffer. Tests set the globals by running code in the
 * window's own Lua state, then read them through getGUIPrimitives, draw them with the script
 * function drawToBitmapBuffer, or pass a hand-built list straight to drawFromFloatSpec. Bitmap
 * buffers and the back buffer share the interpreter but keep separate clip stacks, which
 * getDrawListContext exposes by a flag.
 */
#include <gtest/gtest.h>

#include <clocale>
#include <stdexcept>
#include <string>
#include <vector>

#include "GUIWindowFixture.h"
#include "tamber/gui/DrawListInterpreter.h"
#include "tamber/lua/LuaWithModelConnection.h"

namespace
{
using LuaBind::LuaValue;

class LuaGGUIWindowDrawListTest : public GUIWindowFixture
{
protected:
    static void run(cLuaGGUIWindow& window, const std::string& code) { window.getLua()->getLuaState()->doString(code); }
    // Gives the text of the error thrown while reading the globals, or "(none)" when the read
    // succeeds. The lists read are dropped.
    static std::string primitivesError(cLuaGGUIWindow& window)
    {
        int32_t count = 0;
        std::vector<float> floats;
        std::vector<std::string> strings;
        return errorOf([&] { window.getGUIPrimitives(count, floats, strings); });
    }
};

TEST_F(LuaGGUIWindowDrawListTest, MissingDrawListGlobalsAreNamed)
{
    const auto window = makeWindow();
    // The globals are checked in a fixed order, so supplying one at a time moves the error on to
    // the next name.
    EXPECT_EQ(primitivesError(*window), "draw() missing GUIPrimitivesN!");
    run(*window, "GUIPrimitivesN = '3'"); // a text is no number here
    EXPECT_EQ(primitivesError(*window), "draw() missing GUIPrimitivesN!");
    run(*window, "GUIPrimitivesN = 3");
    EXPECT_EQ(primitivesError(*window), "draw() missing GUIPrimitives!");
    run(*window, "GUIPrimitives = {}");
    EXPECT_EQ(primitivesError(*window), "draw() missing GUIStringPrimitivesN!");
    run(*window, "GUIStringPrimitivesN = 0");
    EXPECT_EQ(primitivesError(*window), "draw() missing GUIStringPrimitives!");
    run(*window, "GUIStringPrimitives = {}");
    EXPECT_EQ(primitivesError(*window), "(none)");
    // Globals are read raw: a metatable on the globals cannot run code in between.
    run(*window, "GUIPrimitivesN = nil setmetatable(_G, { __index = function() error('ran') end })");
    // Had the lookup gone through __index, the error would be the script's 'ran' and not the
    // missing name.
    EXPECT_EQ(primitivesError(*window), "draw() missing GUIPrimitivesN!");
    // The reads that threw must also leave the Lua stack balanced, or each failing paint would
    // leave values behind on it.
    EXPECT_EQ(lua_gettop(window->getLua()->getLuaState()->getState()), 0);
}

TEST_F(LuaGGUIWindowDrawListTest, DrawListsAreCopiedWithTwentySpareEntries)
{
    const auto window = makeWindow();
    // The count 3.9 is cut to 3, so 7 and 8 are not copied. ' 2.5 ' converts in spite of its
    // spaces and 'x' becomes 0; among the strings, 1.5 and 12 become text while true becomes an
    // empty string.
    run(*window, "GUIPrimitivesN = 3.9 GUIPrimitives = { 1002, ' 2.5 ', 'x', 7, 8 } "
                 "GUIStringPrimitivesN = 4 GUIStringPrimitives = { 'a', 1.5, true, 12 }");
    int32_t count = -1;
    // Old content shows that the vector is replaced and not appended to.
    std::vector<float> floats = {9, 9, 9};
    std::vector<std::string> strings;
    window->getGUIPrimitives(count, floats, strings);
    EXPECT_EQ(count, 3);
    // 3 entries asked for plus 20 zeros make 23; the strings likewise come to 4 + 20 = 24.
    std::vector<float> expected(23, 0.0f);
    expected[0] = 1002;
    expected[1] = 2.5f;
    EXPECT_EQ(floats, expected);
    std::vector<std::string> texts(24);
    texts[0] = "a";
    texts[1] = "1.5";
    texts[3] = "12";
    EXPECT_EQ(strings, texts);

    // Counts beyond their tables, negative or not numbers ask for nothing the tables do not hold.
    struct Case
    {
        const char* n;
        int32_t count;
    };
    // 1e12 does not fit an int32_t and 1/0 is infinite, so both are held to the 5 floats in the
    // table; -4 and the NaN from 0/0 give 0.
    for (const Case& c : {Case{"1e12", 5}, Case{"-4", 0}, Case{"0/0", 0}, Case{"1/0", 5}})
    {
        run(*window, std::string("GUIPrimitivesN = ") + c.n + " GUIStringPrimitivesN = " + c.n);
        window->getGUIPrimitives(count, floats, strings);
        EXPECT_EQ(count, c.count) << c.n;
        EXPECT_EQ(floats.size(), size_t(c.count) + 20) << c.n;
        // Each count is limited by its own table: the same 1e12 gives 5 floats but 4 strings.
        EXPECT_EQ(strings.size(), size_t(c.count == 5 ? 4 : 0) + 20) << c.n;
    }
}

TEST_F(LuaGGUIWindowDrawListTest, NumbersBecomeTextInTheCLocale)
{
    const char* const previous = std::setlocale(LC_NUMERIC, nullptr);
    // Copied because a later setlocale call may overwrite the text behind the returned pointer.
    const std::string saved = previous ? previous : "C";
    // Under a decimal comma, locale-dependent C conversions would stop at the point in '0.5' and
    // write 0.25 as "0,25".
    if (!std::setlocale(LC_NUMERIC, "de_DE.UTF-8") && !std::setlocale(LC_NUMERIC, "de_DE"))
        GTEST_SKIP() << "no comma locale on this machine";
    const auto window = makeWindow();
    run(*window, "GUIPrimitivesN = 1 GUIPrimitives = { '0.5' } GUIStringPrimitivesN = 1 GUIStringPrimitives = { 0.25 }");
    int32_t count = 0;
    std::vector<float> floats;
    std::vector<std::string> strings;
    window->getGUIPrimitives(count, floats, strings);
    // Restored before the checks, since at() can throw and would leave the comma locale to later
    // tests in the process.
    std::setlocale(LC_NUMERIC, saved.c_str());
    EXPECT_EQ(floats.at(0), 0.5f);
    EXPECT_EQ(strings.at(0), "0.25");
}

TEST_F(LuaGGUIWindowDrawListTest, DrawToBitmapBufferDrawsOverOldPixelsAndSetsTheMode)
{
    const auto window = makeWindow();
    const double id = numbers(*window, "createBitmapBuffer", {8, 8}).at(0);
    const auto buffer = window->getBitmapBuffers().at(0);
    // The last pixel, at (7, 7), lies outside the 4 × 4 fill, so its survival shows that drawing
    // does not clear the buffer first.
    buffer->image.getPixels()[7 * 8 + 7] = 0xFF0000FF;
    run(*window, "GUIPrimitivesN = 9 GUIPrimitives = { 1002, 0, 0, 4, 4, 0xFFFFFF, 1, 0, 0 } "
                 "GUIStringPrimitivesN = 0 GUIStringPrimitives = {}");
    EXPECT_TRUE(call(*window, "drawToBitmapBuffer", {id, 2}).empty());
    EXPECT_EQ(buffer->image.getPixels()[0] & 0xFFFFFF, 0xFFFFFFu);
    EXPECT_EQ(buffer->image.getPixels()[7 * 8 + 7], 0xFF0000FFu);
    EXPECT_EQ(buffer->blendMode, 2);
    // Leaving out the mode argument sets 0; it does not keep the earlier 2.
    call(*window, "drawToBitmapBuffer", {id});
    EXPECT_EQ(buffer->blendMode, 0);

    // An error in the list leaves the mode as it was.
    call(*window, "drawToBitmapBuffer", {id, 3});
    run(*window, "GUIPrimitivesN = 1 GUIPrimitives = { 999 }");
    EXPECT_EQ(errorOf([&] { call(*window, "drawToBitmapBuffer", {id, 4}); }), "cLuaGGUIWindow::drawFromFloatSpec() NO SUCH OPCODE!");
    EXPECT_EQ(buffer->blendMode, 3);
}

TEST_F(LuaGGUIWindowDrawListTest, DrawToBitmapBufferRefusesBadIdsWithATrace)
{
    const auto window = makeWindow();
    // A refusal throws nothing and returns nothing, so the trace lines are what tells it apart
    // from a successful call.
    setTraceFlag(true);
    call(*window, "createBitmapBuffer", {4, 4});
    call(*window, "createBitmapBuffer", {4, 4});
    // The two buffers hold ids 1000000 and 1000001. 1000002 was not handed out, while 1000001 was
    // and is now deleted; the two cases trace different warnings.
    call(*window, "deleteBitmapBuffer", {1000001});
    for (const double id : {5.0, 1000002.0, -1.0})
        EXPECT_TRUE(call(*window, "drawToBitmapBuffer", {id, 2}).empty());
    EXPECT_EQ(countLines("DrawToBitmapBuffer, warning Invalid ID"), 3u);
    call(*window, "drawToBitmapBuffer", {1000001, 2});
    EXPECT_EQ(countLines("DrawToBitmapBuffer, warning tried to access deleted bitmapbuffer"), 1u);
}

TEST_F(LuaGGUIWindowDrawListTest, BitmapBuffersHaveTheirOwnClipStack)
{
    const auto window = makeWindow();
    const double id = numbers(*window, "createBitmapBuffer", {8, 8}).at(0);
    // Two nine-float push records without a pop: both entries are still on the stack when the list
    // ends.
    run(*window, "GUIPrimitivesN = 18 GUIPrimitives = { 1007, 0, 0, 4, 4, 0, 0, 0, 0, 1007, 1, 1, 2, 2, 0, 0, 0, 0 } "
                 "GUIStringPrimitivesN = 0 GUIStringPrimitives = {}");
    call(*window, "drawToBitmapBuffer", {id});
    EXPECT_EQ(window->getDrawListContext(true).clipStack->size(), 2u);
    EXPECT_TRUE(window->getDrawListContext(false).clipStack->empty());

    // The back buffer's walks use the other stack.
    sdBitmap back;
    back.create(16, 16, 0, nullptr, -1, 0);
    // One used entry plus the 20 spare ones. If this pop reached the buffers' stack, its size
    // would fall from 2 to 1.
    std::vector<float> pop(21, 0.0f);
    pop[0] = 1008;
    window->drawFromFloatSpec(back, 1, pop, {});
    EXPECT_EQ(window->getDrawListContext(true).clipStack->size(), 2u);
}

TEST_F(LuaGGUIWindowDrawListTest, ADrawListFailingAtEveryPaintKeepsTheClipStackWhereItWas)
{
    const auto window = makeWindow();
    sdBitmap back;
    back.create(16, 16, 0, nullptr, -1, 0);
    // A push, an unknown opcode, the pop: shown at the first paint, quiet after, failing at every one.
    std::vector<float> list = {1007, 0, 0, 4, 4, 0, 0, 0, 0, 1021, 1008};
    // Taken before the padding is added, so that the 11 real entries are interpreted and the 20
    // zeros are not.
    const int32_t count = int32_t(list.size());
    list.resize(list.size() + 20, 0.0f);
    int shown = 0;
    // The opcode fails between the push and its pop. Unless the stack were put back on failure, it
    // would hold 50 entries after this loop.
    for (int paint = 0; paint < 50; ++paint)
    {
        try
        {
            window->drawFromFloatSpec(back, count, list, {});
        }
        catch (const std::runtime_error&)
        {
            ++shown;
        }
    }
    EXPECT_EQ(shown, 1);
    EXPECT_TRUE(window->getDrawListContext(false).clipStack->empty());
}

TEST_F(LuaGGUIWindowDrawListTest, ScriptsDrawIntoBuffersAndMeasureThroughProc)
{
    // The script draws while booting, before any paint, so a failure shows up as an unfinished
    // boot; the assertion below prints the first alert for that reason.
    write("app", "GUIBoot.lua", R"(
        buffer = cpp:proc('createBitmapBuffer', 8, 8)
        GUIPrimitivesN = 9 GUIPrimitives = { 1002, 0, 0, 8, 8, 0x00FF00, 1, 0, 0 }
        GUIStringPrimitivesN = 0 GUIStringPrimitives = {}
        cpp:proc('drawToBitmapBuffer', buffer, 2)
        w, h = cpp:proc('getBitmapSize', buffer)
    )");
    const auto window = makeWindow();
    ASSERT_TRUE(window->isBootDone()) << (alertTexts().empty() ? "" : alertTexts().front());
    const auto buffer = window->getBitmapBuffers().at(0);
    // Index 63 is the last pixel of the 8 × 8 buffer.
    EXPECT_EQ(buffer->image.getPixels()[63] & 0xFFFFFF, 0x00FF00u);
    EXPECT_EQ(buffer->blendMode, 2);
    EXPECT_EQ(window->getLua()->getLuaState()->getGlobal("w").asNumber(), 8.0);
}
} // namespace
