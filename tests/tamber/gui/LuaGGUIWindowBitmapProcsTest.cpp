/*
 * Drives a GUI window's script procedures for bitmaps, bitmap buffers and text extents, and
 * compares their answers with the window's own tables, with cache keys and with log lines. A test
 * writes image files, makes a window, calls procedures by name, then looks at the state behind the
 * returned ids. Two id ranges recur: loaded bitmaps use even indices from 0 into a table of
 * single/double-resolution pairs, and buffers count up from 1000000. Files have to be written
 * before the load that names them, since a missing name yields -1. The last tests turn to
 * lifetime: a holder has to keep a decoded bitmap usable while the cache is purged, also from
 * another thread.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "GUIWindowFixture.h"
#include "imaging/Text.h"
#include "tamber/gui/TamberGUIBitmap.h"
#include "tamber/gui/UseCachedResourceInScope.h"

namespace
{
using LuaBind::LuaValue;

// Adds the expected side of the comparisons to the window fixture: cache keys built by the
// services, and text sizes measured by the imaging library directly rather than written down as
// numbers.
class LuaGGUIWindowBitmapProcsTest : public GUIWindowFixture
{
protected:
    // Asks the services for the key instead of spelling it out, so a test fixes only which file an
    // entry stands for. Derived entries are then this key plus a suffix such as "|||a40".
    std::string key(const char* file) { return services->makeResourceKey(kUserResourceGUIBitmap, "app", file, true, ""); }
    /** The keys of bitmap-table entries from index on. */
    std::vector<std::string> keysFrom(cLuaGGUIWindow& window, size_t index)
    {
        std::vector<std::string> out;
        const auto bitmaps = window.getBitmaps();
        // An index at or past the end gives an empty list, so a missing pair shows up as a failed
        // comparison and not as a bad access.
        for (size_t k = index; k < bitmaps.size(); ++k)
            out.push_back(keyOf(bitmaps[k]));
        return out;
    }
    /** The measure the imaging library gives for text in font 0 of window. */
    std::vector<double> measured(cLuaGGUIWindow& window, const char* text, int32_t wrap, int32_t flags)
    {
        // The shared pointer keeps the font alive during the measuring below. A window without
        // fonts throws at at(0).
        const auto font = std::dynamic_pointer_cast<cTamberGUIFont>(window.getFonts().at(0)->acquire(false));
        sdTextExtent extent;
        extent.measure(text, font->font, wrap, -1, flags, 0);
        return {double(extent.getWidth()), double(extent.getHeight())};
    }
};

TEST_F(LuaGGUIWindowBitmapProcsTest, LoadBitmapFillsPairsOfCacheEntries)
{
    // The images are all 4 × 4, even the "_2x" ones, because this test compares ids and keys and
    // never asks for a size.
    for (const char* file : {"knob.png", "knob_2x.png", "meter_2x.png", "bar.png", "panel__tr.png"})
        write("app", file, pngText(4, 4));
    const auto window = makeWindow();
    auto load = [&](const char* spec) { return numbers(*window, "loadBitmap", {"app", spec, true}).at(0); };

    EXPECT_EQ(load("knob.png"), 0.0);
    EXPECT_EQ(keysFrom(*window, 0), (std::vector<std::string>{key("knob.png"), key("knob_2x.png")}));
    // The same file, with or without its extension, resolves to the pair already in the table, so
    // the table stays at two entries.
    EXPECT_EQ(load("knob.png"), 0.0);
    EXPECT_EQ(load("knob"), 0.0);
    EXPECT_EQ(window->getBitmaps().size(), 2u);

    // Only the double-resolution file: the single entry is its halved copy.
    EXPECT_EQ(load("meter"), 2.0);
    EXPECT_EQ(keysFrom(*window, 2), (std::vector<std::string>{key("meter_2x.png") + "|||d", key("meter_2x.png")}));

    // No "_2x" file and nothing to resize: one entry serves both.
    EXPECT_EQ(load("bar.png"), 4.0);
    const auto bitmaps = window->getBitmaps();
    EXPECT_EQ(bitmaps.at(4), bitmaps.at(5));
    EXPECT_EQ(keyOf(bitmaps.at(4)), key("bar.png"));

    // A nine-slice panel without "_2x" file: its double-resolution entry is a doubled copy.
    EXPECT_EQ(load("panel__tr.png"), 6.0);
    EXPECT_EQ(keysFrom(*window, 6), (std::vector<std::string>{key("panel__tr.png"), key("panel__tr.png") + "|||e"}));

    // A resize: the single entry resized, the double one in its double-resolution kind (of the "_2x" file here).
    EXPECT_EQ(load("knob.png|resize 40"), 8.0);
    EXPECT_EQ(keysFrom(*window, 8),
              (std::vector<std::string>{key("knob.png") + "|||a40", key("knob_2x.png") + "|||b40"}));
    EXPECT_EQ(load("bar.png|resize 40"), 10.0);
    EXPECT_EQ(keysFrom(*window, 10), (std::vector<std::string>{key("bar.png") + "|||a40", key("bar.png") + "|||b40"}));

    // A name without a file changes nothing; the next load still gets the next even id.
    EXPECT_EQ(load("nothing.png"), -1.0);
    // Six pairs so far, with ids 0, 2, 4, 6, 8 and 10, make 12 entries; the failed load must leave
    // no half pair, or later ids would become odd.
    EXPECT_EQ(window->getBitmaps().size(), 12u);
    write("app", "late.png", pngText(4, 4));
    EXPECT_EQ(load("late"), 12.0);

    // A name that leaves its domain is refused before anything is looked up.
    const std::string refused = errorOf([&] { load("../x.png"); });
    EXPECT_NE(refused.find("leaves its domain"), std::string::npos) << refused;
    // The pair for "late.png" took indices 12 and 13, and the refused name added nothing.
    EXPECT_EQ(window->getBitmaps().size(), 14u);
}

TEST_F(LuaGGUIWindowBitmapProcsTest, LoadBitmapReusesOnlyWholePairsAtEvenIndices)
{
    write("app", "a.png", pngText(4, 4));
    write("app", "b.png", pngText(4, 4));
    write("app", "b_2x.png", pngText(8, 8));
    const auto window = makeWindow();
    auto load = [&](const char* spec) { return numbers(*window, "loadBitmap", {"app", spec, true}).at(0); };
    EXPECT_EQ(load("a"), 0.0); // pair {a, a}
    EXPECT_EQ(load("b"), 2.0); // pair {b, b_2x}
    // "b_2x.png" asked for by its full name: its single entry is the file itself, which sits at the odd index 3.
    EXPECT_EQ(load("b_2x.png"), 4.0);
    EXPECT_EQ(load("b_2x.png"), 4.0);
    EXPECT_EQ(load("b"), 2.0);
    EXPECT_EQ(window->getBitmaps().size(), 6u);
}

// Ids outside the table answer zeros while odd ids raise an error. The error comes even with an
// empty table, so parity is tested before the range.
TEST_F(LuaGGUIWindowBitmapProcsTest, BitmapSizesAndFrameCounts)
{
    // The "__fc6" in the name makes this a strip of six frames: 600 / 6 = 100, so the reported
    // size is 100 × 100 and not 100 × 600.
    write("app", "strip__fc6.png", pngText(100, 600));
    write("app", "broken.png", "not an image");
    const auto window = makeWindow();
    EXPECT_EQ(numbers(*window, "getBitmapSize", {-1}), (std::vector<double>{0, 0}));
    EXPECT_EQ(numbers(*window, "getBitmapFrameCount", {-1}), (std::vector<double>{0}));
    EXPECT_EQ(numbers(*window, "getBitmapSize", {40}), (std::vector<double>{0, 0})); // past the table
    EXPECT_EQ(errorOf([&] { call(*window, "getBitmapSize", {1}); }), "getPotentialRetinaResource() unexpected id");
    EXPECT_EQ(errorOf([&] { call(*window, "getBitmapFrameCount", {3}); }),
              "getPotentialRetinaResource() unexpected id");

    const double strip = numbers(*window, "loadBitmap", {"app", "strip__fc6", true}).at(0);
    EXPECT_EQ(numbers(*window, "getBitmapSize", {strip}), (std::vector<double>{100, 100}));
    // A fractional id is cut down to its whole part: strip + 0.9 still names the strip, where
    // rounding would give the odd neighbour and an error.
    EXPECT_EQ(numbers(*window, "getBitmapFrameCount", {strip + 0.9}), (std::vector<double>{6}));

    // Loading succeeds because it only registers entries; the bad data is noticed when the size is
    // asked for and the image has to be decoded.
    const double broken = numbers(*window, "loadBitmap", {"app", "broken", true}).at(0);
    EXPECT_EQ(errorOf([&] { call(*window, "getBitmapSize", {broken}); }),
              "cTamberGUIBitmap could not create bitmap from data");
    EXPECT_EQ(window->getBitmaps().size(), 4u); // the entry stays
}

// Scripts keep the same even id on a retina window; the window itself picks the second entry of
// the pair.
TEST_F(LuaGGUIWindowBitmapProcsTest, RetinaWindowReadsTheDoubleResolutionEntry)
{
    write("app", "knob.png", pngText(10, 20));
    write("app", "knob_2x.png", pngText(20, 40));
    write("app", "solo.png", pngText(6, 6));
    const auto window = makeWindow(true);
    const double knob = numbers(*window, "loadBitmap", {"app", "knob", true}).at(0);
    // The "_2x" file decodes at scale 2: its logical size is the single file's.
    EXPECT_EQ(numbers(*window, "getBitmapSize", {knob}), (std::vector<double>{10, 20}));
    // The window hands out a plain pointer, so the holder has to live as long as the bitmap is
    // read.
    cUseCachedResourceInScope<cTamberGUIBitmap> holder;
    const cTamberGUIBitmap* bitmap = window->getBitmapBuffer(int32_t(knob), holder);
    ASSERT_NE(bitmap, nullptr);
    // The image keeps its real pixel width of 20, although the script was told 10.
    EXPECT_EQ(bitmap->image.getWidth(), 20);
    // Without a "_2x" file the one entry serves both resolutions and is not taken as scale 2, so
    // the size stays 6 × 6 instead of 3 × 3.
    const double solo = numbers(*window, "loadBitmap", {"app", "solo", true}).at(0);
    EXPECT_EQ(numbers(*window, "getBitmapSize", {solo}), (std::vector<double>{6, 6}));
}

// Runs the same script calls on a single- and a double-resolution window. Only the pixels behind a
// buffer may differ: 100 × 50 with 3 frames is stored as 100 × 150 or as 200 × 300, yet scripts
// read back 100 × 50 in both.
TEST_F(LuaGGUIWindowBitmapProcsTest, BitmapBuffersCreateReuseAndDelete)
{
    struct Case
    {
        bool retina;
        int32_t pixelWidth, pixelHeight, stripWidth, stripHeight;
        float scale;
    };
    for (const Case& c : {Case{false, 10, 10, 100, 150, 1.0f}, Case{true, 20, 20, 200, 300, 2.0f}})
    {
        const auto window = makeWindow(c.retina);
        EXPECT_EQ(numbers(*window, "createBitmapBuffer", {10, 10}), (std::vector<double>{1000000}));
        // A fractional width is truncated before scaling: 10.7 becomes 10, as the size check below
        // shows, even on the retina window, where scaling first would give 21 pixels.
        EXPECT_EQ(numbers(*window, "createBitmapBuffer", {10.7, 10}), (std::vector<double>{1000001}));
        auto buffers = window->getBitmapBuffers();
        ASSERT_EQ(buffers.size(), 2u);
        EXPECT_EQ(buffers[0]->image.getWidth(), c.pixelWidth) << c.retina;
        EXPECT_EQ(buffers[0]->image.getHeight(), c.pixelHeight) << c.retina;
        EXPECT_EQ(buffers[0]->image.getScale(), c.scale) << c.retina;
        EXPECT_EQ(numbers(*window, "getBitmapSize", {1000001}), (std::vector<double>{10, 10})) << c.retina;

        EXPECT_EQ(numbers(*window, "createBitmapBuffer", {100, 50, 3}), (std::vector<double>{1000002}));
        buffers = window->getBitmapBuffers();
        EXPECT_EQ(buffers[2]->image.getWidth(), c.stripWidth) << c.retina;
        EXPECT_EQ(buffers[2]->image.getHeight(), c.stripHeight) << c.retina;
        EXPECT_EQ(numbers(*window, "getBitmapSize", {1000002}), (std::vector<double>{100, 50})) << c.retina;
        EXPECT_EQ(numbers(*window, "getBitmapFrameCount", {1000002}), (std::vector<double>{3})) << c.retina;
        // A frame count below 1 counts as 1.
        EXPECT_EQ(numbers(*window, "createBitmapBuffer", {4, 4, 0}), (std::vector<double>{1000003}));
        EXPECT_EQ(window->getBitmapBuffers()[3]->frameCount, 1);
    }
}

TEST_F(LuaGGUIWindowBitmapProcsTest, BitmapBufferReuseKeepsPixelsOfTheSameSize)
{
    const auto window = makeWindow();
    call(*window, "createBitmapBuffer", {10, 10});
    const auto first = window->getBitmapBuffers()[0];
    // A marker pixel tells a kept image from a cleared one of the same size.
    first->image.getPixels()[0] = 0xFF123456;
    EXPECT_EQ(numbers(*window, "createBitmapBuffer", {10, 10, 1, 1000000}), (std::vector<double>{1000000}));
    // The slot keeps the same object in both cases. On a change of size only its image is
    // replaced, which is why the new width can be read through first below.
    EXPECT_EQ(window->getBitmapBuffers()[0], first);
    EXPECT_EQ(first->image.getPixels()[0], 0xFF123456u);
    // Another size: a new cleared image.
    EXPECT_EQ(numbers(*window, "createBitmapBuffer", {12, 10, 1, 1000000}), (std::vector<double>{1000000}));
    EXPECT_EQ(first->image.getWidth(), 12);
    EXPECT_EQ(first->image.getPixels()[0], 0u);
    // A fourth argument of −1 means none: a new slot.
    EXPECT_EQ(numbers(*window, "createBitmapBuffer", {10, 10, 1, -1}), (std::vector<double>{1000001}));
}

// Separates three kinds of id: a live slot, a deleted slot whose place is kept, and an id that
// never named a slot. The validity call answers true, false and nothing for them, in that order.
TEST_F(LuaGGUIWindowBitmapProcsTest, BitmapBufferWarningsAndDeletedSlots)
{
    const auto window = makeWindow();
    setTraceFlag(true);
    call(*window, "createBitmapBuffer", {10, 10});
    call(*window, "deleteBitmapBuffer", {1000000});
    EXPECT_EQ(call(*window, "isBitmapBufferValid", {1000000}).at(0).asBoolean(), false);
    call(*window, "deleteBitmapBuffer", {1000000});
    EXPECT_EQ(countLines("DeleteBitmapBuffer, warning tried to delete bitmapbuffer twice"), 1u);
    // One id lies past the end of the list and the next one below 1000000; both count as invalid,
    // which makes the two lines.
    call(*window, "deleteBitmapBuffer", {1000007});
    call(*window, "deleteBitmapBuffer", {5});
    EXPECT_EQ(countLines("DeleteBitmapBuffer, warning Invalid ID"), 2u);

    // A deleted slot is refilled only through its id.
    EXPECT_EQ(numbers(*window, "createBitmapBuffer", {10, 10, 1, 1000000}), (std::vector<double>{1000000}));
    EXPECT_EQ(call(*window, "isBitmapBufferValid", {1000000}).at(0).asBoolean(), true);
    EXPECT_EQ(window->getBitmapBuffers().size(), 1u);

    // Bad ids answer nothing and append nothing.
    EXPECT_TRUE(call(*window, "createBitmapBuffer", {10, 10, 1, 999999}).empty());
    // 1000001 would be the next free id, but a reuse id has to name an existing slot, so it cannot
    // be used to append.
    EXPECT_TRUE(call(*window, "createBitmapBuffer", {10, 10, 1, 1000001}).empty());
    EXPECT_EQ(countLines("procCreateBitmapBuffer, warning Invalid ID"), 2u);
    EXPECT_TRUE(call(*window, "isBitmapBufferValid", {5}).empty());
    EXPECT_EQ(countLines("DrawToBitmapBuffer, warning Invalid ID"), 1u);
    EXPECT_EQ(window->getBitmapBuffers().size(), 1u);

    // Without verbose tracing the same warnings stay out of the log.
    setTraceFlag(false);
    // Lines logged by the calls above would otherwise still be counted.
    capture.clear();
    call(*window, "deleteBitmapBuffer", {5});
    call(*window, "createBitmapBuffer", {10, 10, 1, 5});
    EXPECT_EQ(countLines("DeleteBitmapBuffer, warning Invalid ID"), 0u);
    EXPECT_EQ(countLines("procCreateBitmapBuffer, warning Invalid ID"), 0u);
}

// All bitmap buffers of a window count against one total: a script cannot take memory without bound one buffer
// (each within the image limit) at a time.
TEST_F(LuaGGUIWindowBitmapProcsTest, BitmapBuffersCountAgainstOneTotalPerWindow)
{
    const auto window = makeWindow();
    EXPECT_EQ(window->getBitmapBufferLimit(), kDefaultBitmapBufferLimitBytes);
    EXPECT_GE(kDefaultBitmapBufferLimitBytes, int64_t(2 * kMaxImageBytes)) << "room for two of the largest";
    // At 4 bytes a pixel one such buffer takes 262144 bytes, so four fill the limit of 1048576
    // bytes exactly.
    window->setBitmapBufferLimit(4 * 256 * 256 * 4); // four buffers of 256 × 256
    const std::string refusal = "createBitmapBuffer: the window's bitmap buffers would pass their limit of 1 MiB";
    for (int32_t i = 0; i < 4; ++i)
        EXPECT_EQ(numbers(*window, "createBitmapBuffer", {256, 256}), (std::vector<double>{1000000.0 + i}));
    // The limit itself may be reached but not passed: one more pixel, 4 bytes, is already refused.
    EXPECT_EQ(errorOf([&] { call(*window, "createBitmapBuffer", {1, 1}); }), refusal);
    EXPECT_EQ(window->getBitmapBuffers().size(), 4u) << "a refusal adds no slot";
    // Remaking a buffer counts the others only: the same size fits, a larger one does not (and the old stays).
    EXPECT_EQ(numbers(*window, "createBitmapBuffer", {256, 256, 1, 1000001}), (std::vector<double>{1000001}));
    // The other three buffers hold 786432 bytes. Adding 256 × 256 gives exactly 1048576, while 256
    // × 257 needs 263168 and gives 1049600.
    EXPECT_EQ(errorOf([&] { call(*window, "createBitmapBuffer", {256, 257, 1, 1000001}); }), refusal);
    EXPECT_EQ(window->getBitmapBuffers()[1]->image.getHeight(), 256);
    // Frames count: a strip of two frames is two buffers' worth.
    call(*window, "deleteBitmapBuffer", {1000003});
    // With three buffers left, two frames need 524288 bytes more, 1310720 in total, although the
    // slot just freed would have room for one frame.
    EXPECT_EQ(errorOf([&] { call(*window, "createBitmapBuffer", {256, 256, 2}); }), refusal);
    // A deleted buffer gives its share back.
    EXPECT_EQ(numbers(*window, "createBitmapBuffer", {256, 256, 1, 1000003}), (std::vector<double>{1000003}));
}

TEST_F(LuaGGUIWindowBitmapProcsTest, BitmapBufferSizesAreCheckedIn64Bits)
{
    // Both resolutions are run because the retina window doubles width and height, so its pixel
    // count is four times as large.
    for (const bool retina : {false, true})
    {
        const auto window = makeWindow(retina);
        // Each of these wrapped to a small or negative size in 32-bit products.
        const std::vector<LuaBind::LuaValueList> refused = {
            {100000, 100000}, {-1, 10}, {10, -1}, {65536, 65536}, {1, 2147483647, 2}, {16, 16, 1e12}, {4e10, 1},
        };
        for (const auto& args : refused)
            EXPECT_EQ(errorOf([&] { call(*window, "createBitmapBuffer", args); }),
                      "createBitmapBuffer: bitmap too large");
        EXPECT_TRUE(window->getBitmapBuffers().empty()) << retina;
        // The largest allowed image at single resolution is still made.
        if (!retina)
        {
            EXPECT_EQ(numbers(*window, "createBitmapBuffer", {8192, 8192}), (std::vector<double>{1000000}));
        }
    }
}

TEST_F(LuaGGUIWindowBitmapProcsTest, GetBitmapBufferNamesBuffersAndTraces)
{
    const auto window = makeWindow();
    setTraceFlag(true);
    call(*window, "createBitmapBuffer", {4, 4});
    call(*window, "createBitmapBuffer", {4, 4});
    cUseCachedResourceInScope<cTamberGUIBitmap> holder;
    // Two buffers exist, so 1000003 is unknown at first. After two more are made and that one is
    // deleted, the same id gives the other warning: the lookup tells a deleted slot from one that
    // never existed.
    EXPECT_EQ(window->getBitmapBuffer(1000003, holder), nullptr);
    EXPECT_EQ(countLines("eDrawingOpcode_drawBitmapTint, warning: Invalid Bitmap Buffer ID"), 1u);
    call(*window, "createBitmapBuffer", {4, 4});
    call(*window, "createBitmapBuffer", {4, 4});
    call(*window, "deleteBitmapBuffer", {1000003});
    EXPECT_EQ(window->getBitmapBuffer(1000003, holder), nullptr);
    EXPECT_EQ(countLines("eDrawingOpcode_drawBitmapTint, warning: tried to draw deleted bitmapbuffer"), 1u);
    EXPECT_EQ(window->getBitmapBuffer(1000001, holder), window->getBitmapBuffers()[1].get());
    EXPECT_EQ(window->getBitmapBuffer(-1, holder), nullptr);
}

TEST_F(LuaGGUIWindowBitmapProcsTest, TextExtentInTheWindowsFonts)
{
    const auto window = makeWindow();
    const std::string longText = "the quick brown fox jumps over the lazy dog and on and on";
    // Leaving the font out and passing -1 both select font 0.
    EXPECT_EQ(numbers(*window, "getTextExtent", {"abc"}), measured(*window, "abc", -1, 0));
    EXPECT_EQ(numbers(*window, "getTextExtent", {"abc", -1}), measured(*window, "abc", -1, 0));
    const std::vector<double> wrapped = numbers(*window, "getTextExtent", {longText, 0, 0, 80});
    EXPECT_EQ(wrapped, measured(*window, longText.c_str(), 80, kTextWrap));
    const std::vector<double> single = numbers(*window, "getTextExtent", {longText});
    // The extent of wrapped text is the wrap width itself, not the width of its longest line.
    EXPECT_EQ(wrapped.at(0), 80.0);
    EXPECT_GT(single.at(0), 80.0);
    EXPECT_GT(wrapped.at(1), single.at(1)); // more than one line

    // Of the negative ids only -1 has a meaning, so -2 is refused like an index past the end.
    for (const double font : {7.0, 2.0, -2.0})
        EXPECT_EQ(errorOf([&] { call(*window, "getTextExtent", {"x", font}); }),
                  "getTextExtent: no such font " + std::to_string(int(font)));
    // Fonts are looked up as pairs in the same way as bitmaps, so the odd id 1 fails on parity and
    // not as an unknown font.
    EXPECT_EQ(errorOf([&] { call(*window, "getTextExtent", {"x", 1}); }), "getPotentialRetinaResource() unexpected id");
}

TEST_F(LuaGGUIWindowBitmapProcsTest, WavBitmapsAndThePixelCounter)
{
    write("app", "counted.png", pngText(7, 5));
    const auto window = makeWindow();
    // The answer is -1 whatever the number and type of the arguments.
    for (const LuaBind::LuaValueList& args : std::vector<LuaBind::LuaValueList>{{}, {"x.wav"}, {1, 2, 3}})
        EXPECT_EQ(numbers(*window, "createBitmapFromWav", args), (std::vector<double>{-1}));

    // The counter is compared with its starting value, so pixel data counted earlier does not
    // matter.
    const double before = numbers(*window, "getPixelDataSize").at(0);
    const double id = numbers(*window, "loadBitmap", {"app", "counted", true}).at(0);
    EXPECT_EQ(numbers(*window, "getPixelDataSize").at(0), before); // loading decodes nothing
    call(*window, "getBitmapSize", {id});
    // The first size query decodes the image and adds 7 × 5 × 4 = 140 bytes; the second finds it
    // decoded and adds nothing.
    EXPECT_EQ(numbers(*window, "getPixelDataSize").at(0), before + 7 * 5 * 4);
    call(*window, "getBitmapSize", {id});
    EXPECT_EQ(numbers(*window, "getPixelDataSize").at(0), before + 7 * 5 * 4);
}

// A purge may empty the cache down to size 0, but it must not free a bitmap that a holder still
// refers to.
TEST_F(LuaGGUIWindowBitmapProcsTest, HolderKeepsABitmapWhileTheCachePurges)
{
    write("app", "held.png", pngText(16, 8, 0xFF00FF00));
    const auto window = makeWindow();
    const int32_t id = int32_t(numbers(*window, "loadBitmap", {"app", "held", true}).at(0));
    cUseCachedResourceInScope<cTamberGUIBitmap> holder;
    const cTamberGUIBitmap* bitmap = window->getBitmapBuffer(id, holder);
    ASSERT_NE(bitmap, nullptr);
    services->setResourceCacheLimit(0);
    services->purgeResourceCache(100);
    EXPECT_EQ(services->getResourceCacheSize(), 0);
    // Still readable (ASan would see a freed image here).
    EXPECT_EQ(bitmap->image.getWidth(), 16);
    // The last pixel, index 127, shows that the whole image is still there and not just its header
    // fields.
    EXPECT_EQ(bitmap->image.getPixels()[16 * 8 - 1], 0xFF00FF00u);

    // An empty entry keeps the held object; another entry replaces it.
    holder.reset(nullptr, false);
    EXPECT_EQ(holder.get(), bitmap);
    cUseCachedResourceInScope<cTamberGUIBitmap> again(window->getBitmaps().at(size_t(id)), false);
    // Comparing addresses is sound here because holder still keeps the old bitmap alive, so the
    // new one cannot have been given the same address.
    EXPECT_NE(again.get(), bitmap); // decoded anew after the purge
    EXPECT_EQ(again->image.getWidth(), 16);
}

// One thread draws while the other purges without pause. A round must never get a null bitmap, nor
// lose its image between the lookup and the end of the drawing.
TEST_F(LuaGGUIWindowBitmapProcsTest, ConcurrentPurgeWhileDrawingFromHeldBitmaps)
{
    for (int i = 0; i < 4; ++i)
        write("app", "tile" + std::to_string(i) + ".png", pngText(16, 16, 0xFF000000u | uint32_t(i * 40)));
    const auto window = makeWindow();
    std::vector<int32_t> ids;
    // The ids are collected before the thread starts, so the list is not changed while the drawer
    // reads it.
    for (int i = 0; i < 4; ++i)
        ids.push_back(int32_t(numbers(*window, "loadBitmap", {"app", "tile" + std::to_string(i), true}).at(0)));
    // A decoded tile takes 16 × 16 × 4 = 1024 bytes, so the limit is 2048. The drawer goes round
    // four tiles, which keeps bitmaps being dropped and decoded again.
    services->setResourceCacheLimit(16 * 16 * 4 * 2); // room for two: loading a third purges

    std::atomic<bool> stop{false};
    std::atomic<int> draws{0};
    std::thread drawer([&] {
        sdBitmap target;
        target.create(32, 32, 0, nullptr, -1, 0);
        for (int round = 0; round < 400; ++round)
        {
            // Declared inside the loop, so each round lets go of its bitmap before the next lookup
            // and the purges find something to free.
            cUseCachedResourceInScope<cTamberGUIBitmap> holder;
            const cTamberGUIBitmap* bitmap = window->getBitmapBuffer(ids[size_t(round) % ids.size()], holder);
            if (bitmap)
            {
                target.drawBitmap(bitmap->image, 0, 0, 0, 255, 0x808080);
                ++draws;
            }
        }
        // Set after the last round; the purging loop below ends on nothing else.
        stop = true;
    });
    while (!stop)
        services->purgeResourceCache(100);
    // The thread uses window, ids and the counters by reference, so it has to finish before they
    // go out of scope and before draws is compared.
    drawer.join();
    // Rounds without a bitmap are not counted, so 400 proves that no lookup came back empty.
    EXPECT_EQ(draws.load(), 400);
}
} // namespace
