/*
 * Checks the drawer that collects draw lists on one thread and paints them into a bitmap on a
 * worker. A pass starts with begin, which names the window and the bitmap; setRect and the push
 * calls then add floats, strings and ready-made items, endDrawBatch closes a list, and finish
 * waits for the worker and empties the queue. Pixels are therefore read after finish. The cases go
 * from bookkeeping without a window, through real drawing and the Lua functions, to a window
 * destroyed during a pass.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "LuaGGUIWindowFixture.h"
#include "imaging/Bitmap.h"
#include "tamber/gui/BackgroundDrawer.h"
#include "tamber/lua/LuaBindingState.h"

namespace
{
using namespace GUITesting;
using namespace std::chrono_literals;

class BackgroundDrawerTest : public WindowFixture
{
protected:
    /** Runs f on another thread and answers whether it returned within a generous bound. */
    static bool returnsInTime(const std::function<void()>& f)
    {
        // The launch policy forces a real thread; a deferred call would not start, and wait_for
        // would never answer ready.
        auto done = std::async(std::launch::async, f);
        return done.wait_for(20s) == std::future_status::ready;
    }
    // Returns a copy, so the pixels can be compared after the bitmap has changed or gone. The size
    // is multiplied as size_t to keep it out of 32-bit range.
    static std::vector<uint32_t> pixelsOf(const sdBitmap& bitmap)
    {
        const uint32_t* p = bitmap.getPixels();
        return std::vector<uint32_t>(p, p + size_t(bitmap.getWidth()) * size_t(bitmap.getHeight()));
    }
};

TEST_F(BackgroundDrawerTest, IdsAreUniqueAndIncreasing)
{
    cBackgroundDrawer a;
    cBackgroundDrawer b;
    EXPECT_GT(b.getId(), a.getId());
}

TEST_F(BackgroundDrawerTest, PassThatPushesNothingFinishesOnceAcknowledged)
{
    cBackgroundDrawer drawer;
    sdBitmap bitmap;
    bitmap.create(8, 8, 0, nullptr, -1, 0);
    drawer.begin(nullptr, &bitmap);
    // The worker gets no item in this pass, so finish must not depend on one having been drawn.
    EXPECT_TRUE(returnsInTime([&] { drawer.finish(); }));
    EXPECT_TRUE(drawer.getQueue().empty());
    EXPECT_EQ(drawer.getCommittedFloatCount(), 0u);
    EXPECT_EQ(drawer.getCommittedStringCount(), 0u);
    // finish ends the pass, not the worker, which stays ready for the next begin.
    EXPECT_TRUE(drawer.isRunning());
}

TEST_F(BackgroundDrawerTest, DrawListsBecomeItemsWithFollowingRanges)
{
    cBackgroundDrawer drawer;
    sdBitmap bitmap;
    bitmap.create(8, 8, 0, nullptr, -1, 0);
    drawer.begin(nullptr, &bitmap); // no window: the worker takes the items but draws nothing
    drawer.setRect(1, 2, 3, 4);
    drawer.endDrawBatch(); // an empty list
    // No setRect precedes this list, so it keeps the rectangle 1, 2, 3, 4 of the list before.
    for (float f : {1.0f, 2.0f, 3.0f})
        drawer.pushFloat(f);
    drawer.endDrawBatch();
    drawer.setRect(5, 6, 7, 8);
    drawer.pushFloat(4.0f);
    drawer.pushFloat(5.0f);
    drawer.pushString("a");
    drawer.endDrawBatch();
    // Taken before finish. Items the worker has already handled must still be in the queue, or the
    // count of 3 would depend on timing.
    const std::vector<cBackgroundDrawer::cItem> queue = drawer.getQueue();
    ASSERT_EQ(queue.size(), 3u);
    struct Range
    {
        uint64_t firstFloat, endFloat, firstString, endString;
        int32_t x;
    };
    // Ranges are half-open and run on from list to list: the empty list is 0 to 0, three floats
    // give 0 to 3, two more give 3 to 5, and the one string gives 0 to 1. The last column is the x
    // of the rectangle in force.
    const Range expected[] = {{0, 0, 0, 0, 1}, {0, 3, 0, 0, 1}, {3, 5, 0, 1, 5}};
    for (size_t i = 0; i < 3; ++i)
    {
        EXPECT_EQ(queue[i].kind, cBackgroundDrawer::kDraw);
        EXPECT_EQ(queue[i].firstFloat, expected[i].firstFloat) << i;
        EXPECT_EQ(queue[i].endFloat, expected[i].endFloat) << i;
        EXPECT_EQ(queue[i].firstString, expected[i].firstString) << i;
        EXPECT_EQ(queue[i].endString, expected[i].endString) << i;
        EXPECT_EQ(queue[i].rect[0], expected[i].x) << i;
    }
    EXPECT_EQ(drawer.getCommittedFloatCount(), 5u);
    EXPECT_EQ(drawer.getCommittedStringCount(), 1u);
    EXPECT_TRUE(returnsInTime([&] { drawer.finish(); }));
    EXPECT_TRUE(drawer.getQueue().empty());
    EXPECT_EQ(drawer.getCommittedFloatCount(), 0u);
}

// Without begin there is no pass to belong to, so pushed values and the closed list are dropped
// instead of leaking into a later pass.
TEST_F(BackgroundDrawerTest, OutsideAPassNothingIsKept)
{
    cBackgroundDrawer drawer;
    drawer.pushFloat(1.0f);
    drawer.pushString("x");
    drawer.endDrawBatch();
    EXPECT_TRUE(drawer.getQueue().empty());
    EXPECT_EQ(drawer.getCommittedFloatCount(), 0u);
}

TEST_F(BackgroundDrawerTest, FillAlphaCoversTheScaledRectangleOnly)
{
    auto window = makeWindow("");
    sdBitmap bitmap;
    bitmap.create(8, 8, 0, nullptr, -1, 0);
    cBackgroundDrawer& drawer = window->getBackgroundDrawer();
    drawer.begin(window.get(), &bitmap);
    drawer.setRect(1, 1, 2, 2);
    drawer.pushFillAlpha(2);
    drawer.setRect(3, 3, 2, 2); // reaches past the bitmap at scale 2: cut at its edge
    drawer.pushFillAlpha(2);
    ASSERT_TRUE(returnsInTime([&] { drawer.finish(); }));
    for (int32_t y = 0; y < 8; ++y)
        for (int32_t x = 0; x < 8; ++x)
        {
            // The rectangle 1, 1, 2, 2 at scale 2 starts at 2 and ends before (1 + 2) * 2 = 6,
            // hence pixels 2 to 5. The other starts at 6 and would reach 9, but the bitmap ends at
            // 7.
            const bool first = x >= 2 && x <= 5 && y >= 2 && y <= 5;
            const bool second = x >= 6 && y >= 6;
            EXPECT_EQ(bitmap.getPixels()[y * 8 + x], (first || second) ? 0xFF000000u : 0u) << x << "," << y;
        }
}

TEST_F(BackgroundDrawerTest, ItemsDrawInTheirRectangleOnTheWorker)
{
    auto window = makeWindow("");
    sdBitmap source;
    source.create(4, 4, 0, nullptr, -1, 0);
    const int32_t all[4] = {0, 0, 4, 4};
    source.clearRect(all, 0xFF00FF00u);
    sdBitmap bitmap;
    bitmap.create(20, 10, 0, nullptr, -1, 0);
    cBackgroundDrawer& drawer = window->getBackgroundDrawer();
    drawer.begin(window.get(), &bitmap);
    drawer.setRect(0, 0, 10, 10);
    const int32_t target[4] = {0, 0, 20, 10};
    drawer.pushBackground(&source, target, all); // stretched, but clipped to the left half
    drawer.setRect(10, 0, 10, 10);
    // The fill also names the whole bitmap as its target, but the rectangle set just before
    // confines it to the right half.
    drawer.pushFilledRect(target, 0x0000FF, 0);
    drawer.setRect(10, 5, 10, 5);
    // The list asks for red over the full 20 by 10 area while its rectangle is the lower right
    // quarter. The colour travels as a float, which holds whole numbers up to 2 to the power of 24
    // exactly.
    for (float f : {1002.0f, 0.0f, 0.0f, 20.0f, 10.0f, float(0xFF0000), 1.0f, 0.0f, 0.0f})
        drawer.pushFloat(f);
    drawer.endDrawBatch();
    ASSERT_TRUE(returnsInTime([&] { drawer.finish(); }));
    // Pixels are indexed as y * 20 + x, and the mask leaves the alpha byte out. The four probes
    // are the left half twice, the upper right and the lower right.
    EXPECT_EQ(bitmap.getPixels()[5 * 20 + 3] & 0xFFFFFF, 0x00FF00u);
    EXPECT_EQ(bitmap.getPixels()[2 * 20 + 15] & 0xFFFFFF, 0x0000FFu);
    EXPECT_EQ(bitmap.getPixels()[7 * 20 + 15] & 0xFFFFFF, 0xFF0000u);
    EXPECT_EQ(bitmap.getPixels()[7 * 20 + 5] & 0xFFFFFF, 0x00FF00u) << "the list's clip is its own rectangle";
}

// The Lua state may outlive the drawer whose functions it holds, so a late call has to end in a
// Lua error rather than touch a destroyed object.
TEST_F(BackgroundDrawerTest, LuaFunctionsOfAGoneDrawerRaiseALuaError)
{
    LuaBind::LuaState state;
    auto drawer = std::make_unique<cBackgroundDrawer>();
    drawer->registerLuaFunctions(state);
    sdBitmap bitmap;
    bitmap.create(4, 4, 0, nullptr, -1, 0);
    drawer->begin(nullptr, &bitmap);
    state.doString("pushFloatC(1); push9FloatsC(1, 2, 3); pushStringC('t'); pushStringC(7); pushStringC({}); "
                   "endDrawBatchC()");
    const std::vector<cBackgroundDrawer::cItem> queue = drawer->getQueue();
    ASSERT_EQ(queue.size(), 1u);
    // One float from the first call and nine from the second, six of them filled in as 0.
    EXPECT_EQ(queue[0].endFloat, 10u) << "missing arguments count as 0";
    EXPECT_EQ(queue[0].endString, 3u) << "a table adds the empty text";
    drawer->finish();
    drawer.reset();

    for (const char* call : {"pushFloatC(1)", "push9FloatsC(1)", "pushStringC('x')", "endDrawBatchC()"})
    {
        // pcall turns the error into two results, false and the message, so doString itself
        // succeeds and the message can be checked.
        const LuaBind::LuaValueList results = state.doString(std::string("return pcall(function() ") + call + " end)");
        ASSERT_EQ(results.size(), 2u) << call;
        EXPECT_FALSE(results[0].asBoolean()) << call;
        EXPECT_NE(results[1].asString().find("is gone"), std::string::npos) << results[1].asString();
    }
    // The state is still usable after the errors.
    EXPECT_EQ(state.doString("return 1 + 1").front().asNumber(), 2.0);
}

// A script pushes a thousand lists while the worker draws them; a complete asynchronous pass, then a pass that
// is abandoned in the middle when the window is destroyed.
TEST_F(BackgroundDrawerTest, ConcurrentPushesWhileTheWorkerDrawsThenTeardownMidPass)
{
    // The positions stay inside the 200 by 100 window: x reaches at most 179 + 20 and y at most 79
    // + 20. Colours reach 1000 * 7919 = 7919000, below 16777216, so they survive the trip through
    // a float.
    const char* const script = R"(
function pushMany()
  for i = 1, 1000 do
    push9FloatsC(1002, i % 180, i % 80, 20, 20, (i * 7919) % 16777216, 1, 0, 0)
    endDrawBatchC()
  end
end
function draw() pushMany() end
)";
    sdBitmap abandoned; // outlives the window: the drawer may still be drawing into it when the window goes
    abandoned.create(200, 100, 0, nullptr, -1, 0);
    auto window = makeWindow(script);
    Model::pStore store = stores.back();
    setNumber(store, "TamberRetinaOverride", 0);
    // Has to be set before paint, which is to run the script's draw function through the worker.
    setNumber(store, "UseAsyncDrawer", 1);
    window->setWindowSize(200, 100);
    const std::vector<cDirtyRect> drawn = paint(*window, {0, 0, 200, 100});
    ASSERT_EQ(drawn.size(), 1u);
    window->idle();
    EXPECT_TRUE(alertTexts().empty());
    const std::vector<uint32_t> pixels = pixelsOf(window->getBackBuffer());
    size_t opaque = 0;
    // The top byte is alpha; a finished pass must leave no pixel of the back buffer even partly
    // transparent.
    for (uint32_t p : pixels)
        opaque += (p >> 24) == 0xFF ? 1 : 0;
    EXPECT_EQ(opaque, pixels.size());

    cBackgroundDrawer& drawer = window->getBackgroundDrawer();
    // A second pass is opened by hand and deliberately gets no finish, so destroying the window
    // has to stop the worker itself.
    drawer.begin(window.get(), &abandoned);
    drawer.setRect(0, 0, 200, 100);
    lua(*window, "pushMany()");
    // Both the fixture's list and the local pointer must let go before the window is destroyed.
    // The drawer reference belongs to that window and must not be used afterwards.
    EXPECT_TRUE(returnsInTime([&] { windows.clear(); window.reset(); }));
}
} // namespace
