#include <gtest/gtest.h>

#include "LuaGGUIWindowFixture.h"

namespace
{
using namespace GUITesting;

class LuaGGUIWindowDirtyRectsTest : public WindowFixture
{
protected:
    /** A window of size w x h, opened at editor when given, with empty rectangle lists. */
    std::shared_ptr<cLuaGGUIWindow> sizedWindow(int32_t w, int32_t h, FakeHostGUI* editor = nullptr)
    {
        auto window = makeWindow("");
        if (editor)
            window->openWindow(nullptr, editor);
        cLuaGGUIWindowTestAccess::setAppliedSize(*window, w, h);
        if (editor)
            editor->invalidated.clear();
        return window;
    }
};

TEST_F(LuaGGUIWindowDirtyRectsTest, AddIgnoresClipsAndMerges)
{
    struct Case
    {
        const char* what;
        Rects added;
        Rects expected;
    };
    const Case cases[] = {
        {"clipped at the top left", {{-10, -10, 20, 20}}, {{0, 0, 10, 10}}},
        {"clipped at the bottom right", {{90, 95, 20, 20}}, {{90, 95, 10, 5}}},
        {"starts at the right edge", {{100, 0, 10, 10}}, {}},
        {"ends at the top edge", {{0, -10, 10, 10}}, {}},
        {"ends at the left edge", {{-10, 0, 10, 10}}, {}},
        {"starts at the bottom edge", {{0, 100, 10, 10}}, {}},
        {"zero width is still recorded", {{5, 5, 0, 10}}, {{5, 5, 0, 10}}},
        {"one merge grows into the next entry",
         {{0, 0, 10, 10}, {20, 20, 10, 10}, {5, 5, 20, 20}},
         {{0, 0, 30, 30}}},
        {"touching edges stay separate", {{0, 0, 10, 10}, {10, 0, 10, 10}}, {{0, 0, 10, 10}, {10, 0, 10, 10}}},
        {"disjoint stay in order", {{50, 50, 5, 5}, {0, 0, 5, 5}}, {{50, 50, 5, 5}, {0, 0, 5, 5}}},
        // The walk does not restart: an entry before a merged one stays even if the grown rectangle now meets it.
        {"the walk does not restart",
         {{0, 0, 10, 10}, {5, 12, 10, 10}, {11, 5, 10, 10}},
         {{0, 0, 10, 10}, {5, 5, 16, 17}}},
        {"huge sizes do not overflow", {{2000000000, 0, 2000000000, 5}, {50, 0, 2147483647, 2147483647}},
         {{50, 0, 50, 100}}},
    };
    for (const Case& c : cases)
    {
        windows.clear();
        auto window = sizedWindow(100, 100);
        for (const cWindowRect& r : c.added)
            window->addDirtyRect(r.x, r.y, r.width, r.height);
        EXPECT_EQ(window->getNewRects(), c.expected) << c.what;
    }
}

TEST_F(LuaGGUIWindowDirtyRectsTest, NothingIsRecordedWhileTheSizeIsZero)
{
    auto window = makeWindow("");
    window->addDirtyRect(0, 0, 10, 10);
    EXPECT_TRUE(window->getNewRects().empty());
}

TEST_F(LuaGGUIWindowDirtyRectsTest, SendAbsorbsGrowsAndAppends)
{
    FakeHostGUI& editor = makeEditor();
    auto window = sizedWindow(200, 200, &editor);
    window->addDirtyRect(0, 0, 50, 50);
    window->sendDirtyRects();
    ASSERT_EQ(window->getSentRects(), (Rects{{0, 0, 50, 50}}));
    editor.invalidated.clear();

    window->addDirtyRect(10, 10, 5, 5);  // inside: dropped
    window->addDirtyRect(40, 40, 20, 20); // overlaps: grows the sent one
    window->addDirtyRect(70, 70, 5, 5);  // apart: appended
    window->sendDirtyRects();
    const Rects expected{{0, 0, 60, 60}, {70, 70, 5, 5}};
    EXPECT_EQ(window->getSentRects(), expected);
    EXPECT_EQ(editor.invalidated, expected);
    EXPECT_TRUE(window->getNewRects().empty());
}

TEST_F(LuaGGUIWindowDirtyRectsTest, RectanglesAppendedByASendAbsorbNothingInIt)
{
    FakeHostGUI& editor = makeEditor();
    auto window = sizedWindow(200, 200, &editor);
    // New rectangles that overlap each other (the merge walk does not restart) go out as they are: each is only
    // compared with the rectangles sent before this send.
    window->addDirtyRect(0, 0, 10, 10);
    window->addDirtyRect(5, 12, 10, 10);
    window->addDirtyRect(11, 5, 10, 10);
    ASSERT_EQ(window->getNewRects(), (Rects{{0, 0, 10, 10}, {5, 5, 16, 17}}));
    window->sendDirtyRects();
    EXPECT_EQ(window->getSentRects(), (Rects{{0, 0, 10, 10}, {5, 5, 16, 17}}));
}

TEST_F(LuaGGUIWindowDirtyRectsTest, MorePassesThanAllowedBecomeOneRectangle)
{
    FakeHostGUI& editor = makeEditor();
    auto window = sizedWindow(100, 100, &editor);
    setNumber(stores.back(), "NumDrawingPasses", 2.0f);
    window->addDirtyRect(0, 0, 1, 1);
    window->addDirtyRect(10, 10, 1, 1);
    window->addDirtyRect(20, 0, 1, 1);
    window->sendDirtyRects();
    EXPECT_EQ(window->getSentRects(), (Rects{{0, 0, 21, 11}}));
    EXPECT_EQ(editor.invalidated, (Rects{{0, 0, 21, 11}}));

    // At the limit itself they stay apart.
    windows.clear();
    FakeHostGUI& second = makeEditor();
    auto other = sizedWindow(100, 100, &second);
    setNumber(stores.back(), "NumDrawingPasses", 2.0f);
    other->addDirtyRect(0, 0, 1, 1);
    other->addDirtyRect(10, 10, 1, 1);
    other->sendDirtyRects();
    EXPECT_EQ(other->getSentRects().size(), 2u);
}

TEST_F(LuaGGUIWindowDirtyRectsTest, SendWhileClosedKeepsTheRectanglesForTheOpening)
{
    auto window = sizedWindow(100, 100);
    window->addDirtyRect(5, 5, 10, 10);
    window->sendDirtyRects();
    EXPECT_EQ(window->getNewRects(), (Rects{{5, 5, 10, 10}}));
    EXPECT_TRUE(window->getSentRects().empty());

    FakeHostGUI& editor = makeEditor();
    window->openWindow(nullptr, &editor);
    EXPECT_EQ(editor.invalidated, (Rects{{5, 5, 10, 10}}));
    EXPECT_TRUE(window->getNewRects().empty());
}

TEST_F(LuaGGUIWindowDirtyRectsTest, EverySendInvalidatesAllSentRectanglesAgain)
{
    FakeHostGUI& editor = makeEditor();
    auto window = sizedWindow(100, 100, &editor);
    window->addDirtyRect(0, 0, 10, 10);
    window->sendDirtyRects();
    window->addDirtyRect(50, 50, 10, 10);
    window->sendDirtyRects();
    EXPECT_EQ(editor.invalidated, (Rects{{0, 0, 10, 10}, {0, 0, 10, 10}, {50, 50, 10, 10}}));
}
// A host paints whatever the window invalidated. A draw() that keeps failing leaves its rectangles unconsumed: the
// window asks for them once, not at every idle, so the host does not paint (and the pass does not fail and alert)
// at every idle; something new still brings them back.
TEST_F(LuaGGUIWindowDirtyRectsTest, AFailingPassIsNotAskedForAgainAtEveryIdle)
{
    FakeHostGUI& editor = makeEditor();
    auto window = makeWindow("function draw() end"); // no draw list: every pass fails
    window->openWindow(nullptr, &editor);
    window->setWindowSize(40, 30);
    paint(*window, {0, 0, 40, 30}); // the host's first paint
    editor.invalidated.clear();
    size_t paints = 0;
    const auto idleAndPaint = [&] {
        window->idle();
        const Rects asked = editor.invalidated;
        editor.invalidated.clear();
        for (const cWindowRect& r : asked)
        {
            paint(*window, r);
            ++paints;
        }
    };
    for (int i = 0; i < 20; ++i)
        idleAndPaint();
    // The first idle repaints everything for the colour space: one paint, and one alert for each failed paint.
    EXPECT_EQ(paints, 1u);
    const std::vector<std::string> alerts = alertTexts();
    EXPECT_EQ(alerts.size(), 2u);
    for (const std::string& alert : alerts)
        EXPECT_NE(alert.find("draw() missing GUIPrimitivesN!"), std::string::npos) << alert;

    window->addDirtyRect(5, 5, 10, 10);
    idleAndPaint();
    EXPECT_EQ(paints, 2u) << "a new rectangle is asked for, with the unconsumed ones";
    EXPECT_FALSE(window->getSentRects().empty()) << "the failed pass consumed nothing";
}

} // namespace
