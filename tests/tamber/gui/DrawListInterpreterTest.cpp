/*
 * Exercises the interpreter that walks a flat list of floats as drawing records, each an opcode
 * followed by its fields, and paints them into a bitmap. A fixture owns the tables, clip stack,
 * waveforms and locks that the walk reaches through a context, so what one draw call leaves there
 * is seen by the next one in the same test. Pictures are checked by painting a second canvas with
 * direct imaging calls and comparing pixels. Record lengths are checked by a pop (1008) placed
 * behind the record: the waiting clip leaves the stack if the walk landed exactly on it.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <atomic>
#include <future>
#include <mutex>
#include <thread>
#include <limits>
#include <string>
#include <vector>

#include "../../utilities/TraceCapture.h"
#include "../../utilities/VantorMicroprofileTestHooks.h"
#include "DrawListDataFixture.h"
#include "imaging/Bitmap.h"
#include "imaging/Text.h"
#include "tamber/gui/DrawListInterpreter.h"
#include "tamber/gui/TamberGUIResourceLoaders.h"
#include "utilities/VantorMicroprofile.h"

namespace
{
const float kNaN = std::numeric_limits<float>::quiet_NaN();
// Compared with the whole exception text, so a change of a single character in the interpreter's
// message fails the tests.
constexpr const char* kNoSuchOpcode = "cLuaGGUIWindow::drawFromFloatSpec() NO SUCH OPCODE!";
constexpr const char* kNoSuchFont = "cLuaGGUIWindow::drawFromFloatSpec() eDrawingOpcode_drawText no such font!";

using FixedResource = cDataFixedResource;

// A drawing target whose pixels can be read and written by coordinate. The default fill of 0
// doubles as the default background of the ink checks, so a canvas made with another fill must
// pass that colour to them.
struct Canvas : cDataCanvas
{
    Canvas(int32_t w = 64, int32_t h = 64, uint32_t fill = 0) : cDataCanvas(w, h, fill) {}
    // Pixels lie row by row, so (1, 1) on a 16-wide canvas is index 17. The coordinates must lie
    // within the canvas, as the index is used as it comes.
    uint32_t& at(int32_t x, int32_t y) { return bitmap.getPixels()[size_t(y) * size_t(width) + size_t(x)]; }
    /** The columns [first, last] holding a pixel other than background; {−1, −1} when none. */
    std::pair<int32_t, int32_t> inkColumns(uint32_t background = 0)
    {
        int32_t first = -1, last = -1;
        for (int32_t x = 0; x < width; ++x)
            for (int32_t y = 0; y < height; ++y)
                if (at(x, y) != background)
                {
                    if (first < 0)
                        first = x;
                    last = x;
                    // Leaves the row loop alone: one inked pixel settles a column, and the scan
                    // goes on to the right so that last ends at the rightmost inked column.
                    break;
                }
        return {first, last};
    }
    /** Whether any pixel outside {x, y, w, h} differs from background. */
    bool inkOutside(int32_t x, int32_t y, int32_t w, int32_t h, uint32_t background = 0)
    {
        // The rectangle is half open: with x 10 and w 50 the columns 10 to 59 count as inside and
        // column 60 as outside.
        for (int32_t j = 0; j < height; ++j)
            for (int32_t i = 0; i < width; ++i)
                if ((i < x || i >= x + w || j < y || j >= y + h) && at(i, j) != background)
                    return true;
        return false;
    }
};

/** A bitmap of frames stacked vertically, frame k filled with colours[k]. */
std::shared_ptr<cTamberGUIBitmap> framedBitmap(int32_t w, int32_t frameHeight, const std::vector<uint32_t>& colours)
{
    auto b = std::make_shared<cTamberGUIBitmap>();
    b->image.create(uint32_t(w), uint32_t(frameHeight * int32_t(colours.size())), 0, nullptr, -1, 0);
    // Frame k takes w × frameHeight consecutive pixels: with 4 × 4 frames, frame 2 fills pixels 32
    // to 47, which are rows 8 to 11 of the strip.
    for (size_t k = 0; k < colours.size(); ++k)
        std::fill(b->image.getPixels() + k * size_t(w * frameHeight),
                  b->image.getPixels() + (k + 1) * size_t(w * frameHeight), colours[k]);
    b->frameCount = int32_t(colours.size());
    return b;
}

// Gives each test its own resources with one built-in font, and helpers that run a list with or
// without catching its error. GoogleTest builds a new fixture object per test, so clips, bitmaps
// and waveforms do not carry over from one test to another.
class DrawListInterpreterTest : public TraceFixture
{
protected:
    void SetUp() override
    {
        TraceFixture::SetUp();
        auto font = std::make_shared<cTamberGUIFont>();
        font->font.createBuiltIn(0);
        builtInFont = font;
        // Fonts, like bitmaps, sit in the table in pairs, one entry per resolution. Sharing one
        // entry between both slots makes id 0 valid whichever resolution is chosen; id 1 is the
        // second half of the pair and no id of its own.
        const auto entry = std::make_shared<FixedResource>(font);
        resources.fonts = {entry, entry};
    }
    void TearDown() override
    {
        // Tests that turn the trace flag on do not turn it off themselves, so it is cleared here
        // before the next test runs.
        setTraceFlag(false);
        TraceFixture::TearDown();
    }

    /** Adds a bitmap pair serving b at both resolutions; answers its id. */
    int32_t addBitmap(const std::shared_ptr<cTamberGUIBitmap>& b)
    {
        const auto entry = std::make_shared<FixedResource>(b);
        resources.bitmaps.push_back(entry);
        resources.bitmaps.push_back(entry);
        // The id is the index of the pair's first entry: 0 for the first bitmap added, 2 for the
        // second. It stays even as long as the table is filled in pairs.
        return int32_t(resources.bitmaps.size()) - 2;
    }
    /** Draws count = floats.size() floats, with 20 spare zeros behind them. */
    void draw(Canvas& canvas, std::vector<float> floats, const std::vector<std::string>& strings = {})
    {
        // The count is taken before the spare zeros are added, so they are part of the storage but
        // not of the list. {1008} gives a count of 1 and 21 floats of storage.
        const int32_t count = int32_t(floats.size());
        floats.resize(floats.size() + 20, 0.0f);
        drawFromFloatSpec(resources.context(), canvas.bitmap, count, floats, strings);
    }
    std::string errorOf(Canvas& canvas, std::vector<float> floats, const std::vector<std::string>& strings = {})
    {
        // Turns the outcome into a string, so that one EXPECT_EQ covers both a missing exception
        // and one with the wrong text.
        try
        {
            draw(canvas, std::move(floats), strings);
        }
        catch (const std::exception& e)
        {
            return e.what();
        }
        return "(none)";
    }

    cDrawListResources resources;
    // Kept so that tests can draw the expected text directly with the very font the records use.
    std::shared_ptr<cTamberGUIFont> builtInFont;
};

TEST_F(DrawListInterpreterTest, FieldsAreTruncatedAndSaturated)
{
    struct Case
    {
        float value;
        int32_t expected;
    };
    // Fractions are cut towards zero, so -2.7 gives -2 and not -3. 2147483520 is the largest float
    // below 2^31 and must come through exactly; larger values stop at INT32_MAX, and NaN becomes
    // 0.
    for (const Case& c : {Case{1000.9f, 1000}, Case{-2.7f, -2}, Case{kNaN, 0}, Case{1e10f, INT32_MAX},
                          Case{-1e10f, INT32_MIN}, Case{INFINITY, INT32_MAX}, Case{-INFINITY, INT32_MIN},
                          Case{2147483520.0f, 2147483520}})
        EXPECT_EQ(drawListInt(c.value), c.expected) << c.value;
}

TEST_F(DrawListInterpreterTest, TheWalkReadsOpcodesAndRefusesUnassignedOnes)
{
    Canvas canvas(16, 16);
    draw(canvas, {});
    draw(canvas, {1002, 0, 0, 16, 16, 0xFFFFFF, 1, 0, 0}); // count 0 below: nothing
    const std::vector<uint32_t> white = canvas.pixels();
    Canvas untouched(16, 16);
    std::vector<float> zeroCount = {1002, 0, 0, 16, 16, 0xFFFFFF, 1, 0, 0};
    // The storage holds a complete white rectangle, but the count of 0 says the list is empty. The
    // count decides whether a record is started, not the size of the vector.
    drawFromFloatSpec(resources.context(), untouched.bitmap, 0, zeroCount, {});
    EXPECT_EQ(untouched.pixels(), std::vector<uint32_t>(256, 0u));

    // 1000.9 runs as drawBitmapTint; a bad opcode ends the walk after what came before it.
    const int32_t id = addBitmap(framedBitmap(4, 4, {0xFF00FF00}));
    // The values lie below, between and above the opcodes in use: 1021 just before 1022, 1026 and
    // 1028 on either side of 1027. NaN and 1e9 check that odd floats are refused in the same way.
    for (const float bad : {999.0f, 1021.0f, 1026.0f, 1028.0f, kNaN, 1e9f})
    {
        Canvas c(16, 16);
        EXPECT_EQ(errorOf(c, {1000.9f, 0, 0, 4, 4, float(id), 0, 1, 0x808080, bad}), kNoSuchOpcode) << bad;
        // The bitmap record stood before the bad opcode, so its pixels must be there although the
        // walk threw.
        EXPECT_EQ(c.at(1, 1), 0xFF00FF00u) << bad;
    }
    (void)white;
}

TEST_F(DrawListInterpreterTest, PopAloneAndPopOnAnEmptyStack)
{
    Canvas canvas(64, 64);
    // The back of the vector is the top of the stack: the pop takes {5, 6, 7, 8} and leaves {1, 2,
    // 3, 4}.
    resources.clipStack = {{1, 2, 3, 4}, {5, 6, 7, 8}};
    draw(canvas, {1008});
    EXPECT_EQ(canvas.clip(), (std::array<int32_t, 4>{5, 6, 7, 8}));
    EXPECT_EQ(resources.clipStack.size(), 1u);
    resources.clipStack.clear();
    const int32_t clip[4] = {3, 3, 20, 20};
    canvas.bitmap.setClipRect(clip);
    // With nothing to pop, both records must leave the clip set by hand alone and must not throw.
    draw(canvas, {1008, 1008});
    EXPECT_EQ(canvas.clip(), (std::array<int32_t, 4>{3, 3, 20, 20}));
}

TEST_F(DrawListInterpreterTest, PushClipIntersectsAndPopRestores)
{
    Canvas canvas(64, 64);
    const int32_t clip[4] = {0, 0, 40, 40};
    canvas.bitmap.setClipRect(clip);
    // Clips are x, y, width, height. The pushed rectangle spans 10 to 60 and the current clip 0 to
    // 40, so 10 to 40 remains, a width and height of 30.
    draw(canvas, {1007, 10, 10, 50, 50, 0, 0, 0, 0});
    EXPECT_EQ(canvas.clip(), (std::array<int32_t, 4>{10, 10, 30, 30}));
    draw(canvas, {1007, 50, 50, 5, 5, 0, 0, 0, 0}); // disjoint: an empty clip
    // 50 to 55 does not meet 10 to 40. Width and height must become 0 and not the negative
    // difference of the edges.
    EXPECT_EQ(canvas.clip()[2], 0);
    EXPECT_EQ(canvas.clip()[3], 0);
    // Two pushes are open by now, made in two earlier draw calls. The first pop brings back {10,
    // 10, 30, 30} and the second the clip that was set before any push.
    draw(canvas, {1008, 1008});
    EXPECT_EQ(canvas.clip(), (std::array<int32_t, 4>{0, 0, 40, 40}));
    // Saturated fields do not wrap the intersection.
    draw(canvas, {1007, -1e9f, -1e9f, 3e9f, 3e9f, 0, 0, 0, 0});
    EXPECT_EQ(canvas.clip(), (std::array<int32_t, 4>{0, 0, 40, 40}));
}

TEST_F(DrawListInterpreterTest, AWalkThatEndsEarlyLeavesTheClipStackAsItFoundIt)
{
    // A push, then a record that fails at every paint, then its pop: the pop is never reached.
    const std::vector<float> push = {1007, 2, 2, 4, 4, 0, 0, 0, 0};
    // A record that ends the walk early; throws tells whether the caller gets an exception or the
    // walk just stops.
    struct Case
    {
        const char* what;
        std::vector<float> failing;
        bool throws;
    };
    // The cut-off polygon announces 1000 points, which takes 9 + 2 × 998 = 2005 floats, while the
    // whole list has 19 and 20 spare ones. It ends the walk without an exception, and the push
    // before it must be undone all the same.
    const Case cases[] = {
        {"a font beyond the table", {1001, 0, 0, 16, 16, 5, 0xFFFFFF, 1, 0, 0, 1}, true},
        {"an odd bitmap id", {1000, 0, 0, 4, 4, 1, 0, 1, 0x808080}, true},
        {"an unknown opcode", {1021}, true},
        {"a record cut off at the end", {1005, 5, 5, 30, 5, 0xFF0000, 1, 1000, 2}, false},
    };
    for (const Case& c : cases)
    {
        std::vector<float> list = push;
        list.insert(list.end(), c.failing.begin(), c.failing.end());
        list.push_back(1008);
        // This entry stands for a clip pushed by an earlier walk. The failing walk has to drop its
        // own pushes and keep this one.
        resources.clipStack = {{0, 0, 8, 8}};
        const int32_t whole[4] = {0, 0, 16, 16};
        Canvas canvas(16, 16);
        // Repeated because a leak of one entry per paint would pile up: after 100 paints the stack
        // would hold 101 entries instead of 1.
        for (int paint = 0; paint < 100; ++paint)
        {
            canvas.bitmap.setClipRect(whole); // as each pass sets its own
            EXPECT_EQ(errorOf(canvas, list, {"a"}) != "(none)", c.throws) << c.what;
        }
        EXPECT_EQ(resources.clipStack, (std::vector<tClipRect>{{0, 0, 8, 8}})) << c.what;
        // Once the list is mended, a surplus pop gets the clip pushed before the failures, not one of theirs.
        canvas.bitmap.setClipRect(whole);
        draw(canvas, {1008});
        EXPECT_EQ(canvas.clip(), (std::array<int32_t, 4>{0, 0, 8, 8})) << c.what;
        EXPECT_TRUE(resources.clipStack.empty()) << c.what;
    }
}

TEST_F(DrawListInterpreterTest, PushesBeyondTheDepthLimitAreIgnoredWithTheirPops)
{
    // Each push takes one more row off the clip; the pushes and pops come in separate walks, as batches do.
    Canvas canvas(512, 512);
    const int32_t whole[4] = {0, 0, 512, 512};
    canvas.bitmap.setClipRect(whole);
    // 44 pushes more than the stack accepts. For each push to leave a smaller clip that is not
    // empty, the total has to stay below the canvas height of 512.
    const int pushes = int(kMaxClipDepth) + 44;
    // Push k asks for a height of 512 - k and saves the clip before it, which is 513 - k high.
    // Once kMaxClipDepth entries are saved, further pushes must change neither stack nor clip.
    for (int k = 1; k <= pushes; ++k)
        draw(canvas, {1007, 0, 0, 512, float(512 - k), 0, 0, 0, 0});
    EXPECT_EQ(resources.clipStack.size(), kMaxClipDepth);
    const std::array<int32_t, 4> deepest = {0, 0, 512, 512 - int32_t(kMaxClipDepth)};
    EXPECT_EQ(canvas.clip(), deepest) << "the pushes past the limit leave the clip as it is";
    // Pops undo the latest pushes first, so the 44 ignored ones are used up before a stored clip
    // may be touched. Restoring a stored clip here would pair each later pop with the wrong push.
    for (int k = 0; k < 44; ++k)
        draw(canvas, {1008});
    EXPECT_EQ(canvas.clip(), deepest) << "the pops of ignored pushes leave it too";
    EXPECT_EQ(resources.clipStack.size(), kMaxClipDepth);
    // The first pop that counts restores what the last accepted push saved, one row taller than
    // the deepest clip.
    draw(canvas, {1008});
    EXPECT_EQ(canvas.clip(), (std::array<int32_t, 4>{0, 0, 512, 513 - int32_t(kMaxClipDepth)}));
    // Starts at 1 because one stored clip is already popped; kMaxClipDepth - 1 remain.
    for (int k = 1; k < int(kMaxClipDepth); ++k)
        draw(canvas, {1008});
    EXPECT_TRUE(resources.clipStack.empty());
    EXPECT_EQ(canvas.clip(), (std::array<int32_t, 4>{0, 0, 512, 512}));

    // A walk that fails past the limit drops its ignored pushes as well: the next pops are real again.
    resources.clipStack.assign(kMaxClipDepth, tClipRect{1, 1, 1, 1});
    std::vector<float> failing;
    for (int k = 0; k < 10; ++k)
        failing.insert(failing.end(), {1007, 0, 0, 8, 8, 0, 0, 0, 0});
    failing.push_back(1021);
    EXPECT_EQ(errorOf(canvas, failing), kNoSuchOpcode);
    // Were the ten ignored pushes still counted after the failure, the next ten pops would be
    // swallowed and the clip would stay too small.
    EXPECT_EQ(resources.clipPushesIgnored, 0u);
    draw(canvas, {1008});
    EXPECT_EQ(resources.clipStack.size(), kMaxClipDepth - 1);
}

TEST_F(DrawListInterpreterTest, LineAndPolygonLengthsFollowThePointCount)
{
    // A point count as it stands in the record, and the number of floats the whole record then
    // takes.
    struct Case
    {
        float n;
        size_t floats;
    };
    // A record has 9 floats with two points in them, and each further point adds 2. A fraction
    // counts as one more point: 3.5 acts as four points, 9 + 2 × 2 = 13, and 2.01 as three, 11.
    // Counts below two, and NaN, leave the 9 fixed floats.
    for (const int opcode : {1004, 1005})
        for (const Case& c : {Case{2, 9}, Case{4, 13}, Case{3.5f, 13}, Case{0, 9}, Case{kNaN, 9}, Case{2.01f, 11}})
        {
            std::vector<float> list = {float(opcode), 5, 5, 30, 5, 0xFF0000, 1, c.n, 2};
            // Fills the extra points with 19, 20 and so on. None of these is an opcode, so a walk
            // that steps too short reads one of them and throws instead of passing by luck.
            while (list.size() < c.floats)
                list.push_back(float(10 + list.size()));
            list.push_back(1008); // reached only at the record's true end
            Canvas canvas;
            resources.clipStack = {{0, 0, 8, 8}};
            draw(canvas, list);
            EXPECT_TRUE(resources.clipStack.empty()) << opcode << " n " << c.n;
        }

    // The points of a record are those the imaging calls get.
    Canvas viaList, direct;
    // The first two points stand in the fixed part; the count 4 and the width 3 follow, and then
    // the points (30, 40) and (5, 40). Alpha 1 becomes 255 in the direct call.
    draw(viaList, {1004, 5, 5, 30, 5, 0xFF0000, 1, 4, 3, 30, 40, 5, 40});
    direct.bitmap.beginStroke(5, 5, 3);
    direct.bitmap.strokeLineTo(30, 5);
    direct.bitmap.strokeLineTo(30, 40);
    direct.bitmap.strokeLineTo(5, 40);
    direct.bitmap.strokePath(0xFF0000, 5, 255);
    EXPECT_EQ(viaList.pixels(), direct.pixels());
}

TEST_F(DrawListInterpreterTest, RecordsPastTheStorageEndTheWalkQuietly)
{
    setTraceFlag(true);
    // A line of 40 points near the end of a list without its points.
    Canvas canvas(16, 16);
    // The second record begins at index 9 and needs 9 + 2 × 38 = 85 floats, so it would end at 94,
    // while the storage with its spare floats has 38.
    std::vector<float> list = {1002, 0, 0, 4, 4, 0xFFFFFF, 1, 0, 0, 1004, 1, 1, 9, 9, 0xFF0000, 1, 40, 1};
    const int32_t count = int32_t(list.size());
    list.resize(list.size() + 20, 0.0f);
    drawFromFloatSpec(resources.context(), canvas.bitmap, count, list, {});
    EXPECT_NE(canvas.at(1, 1), 0u); // the record before it is drawn
    EXPECT_TRUE(capture.anyContains("reaches past the draw list's storage"));

    // A list given without its spare floats, and a count beyond the storage.
    for (const int32_t n : {9, 40})
    {
        Canvas c(16, 16);
        // One complete record and the first 3 floats of another, 12 in all. A count of 9 stops
        // right behind the first record; a count of 40 leads into the broken one and past the
        // vector's end, so the walk must check the real size too.
        const std::vector<float> bare = {1002, 0, 0, 4, 4, 0xFFFFFF, 1, 0, 0, 1002, 0, 0};
        drawFromFloatSpec(resources.context(), c.bitmap, n, bare, {});
        EXPECT_NE(c.at(1, 1), 0u);
    }
}

TEST_F(DrawListInterpreterTest, RetiredRecordsAreLoggedAndTheNextFloatIsAnOpcode)
{
    Canvas canvas(16, 16);
    // 1023 and 1024 take one float each: the walk logs them and carries on with the next float.
    // Stepping further would misread the rectangle behind them, whose pixel is checked below.
    draw(canvas, {1023, 1024, 1002, 0, 0, 4, 4, 0xFFFFFF, 1, 0, 0});
    EXPECT_TRUE(capture.anyContains("setCircleAsState is deprecated"));
    EXPECT_TRUE(capture.anyContains("clearCircleState is deprecated"));
    EXPECT_TRUE(capture.anyContains("thrown at"));
    EXPECT_NE(canvas.at(1, 1), 0u);
    // The sample-map record takes 9 floats; an empty map draws nothing.
    Canvas map(16, 16);
    // The 1008 at the end finds an empty stack and does nothing. It is there to be reached: a step
    // of 8 floats would read the 0 before it as an opcode and throw.
    draw(map, {1025, 0, 0, 16, 16, 3, 100, 100, 0, 1008});
    EXPECT_EQ(map.pixels(), std::vector<uint32_t>(256, 0u));
}

TEST_F(DrawListInterpreterTest, SampleMapRecordDrawsTheGridInTheTargetsClip)
{
    cStatePointGrid& grid = resources.statePointGrid;
    grid.setGridSettings(4, 10);
    // The positions are fractions of the map. On a 32 × 32 map the two dots are centred at 8 and
    // 24, one in each half.
    grid.addStatePoint(0x00FF00, 0, 0.25f, 0.25f, 1.0f);
    grid.addStatePoint(0x00FF00, 1, 0.75f, 0.75f, 1.0f);
    grid.sortIntoCells();
    // Dots without a space rectangle: the grid's error reaches the caller.
    Canvas failing(32, 32);
    // The error comes from the grid while the record is drawn; the walk must pass it on and not
    // swallow it.
    EXPECT_THROW(draw(failing, {1025, 0, 0, 32, 32, 2, 32, 32, 0}), std::exception);

    grid.setSpaceRect(0, 0, 32, 32);
    Canvas viaList(32, 32), direct(32, 32);
    const int32_t left[4] = {0, 0, 16, 32};
    viaList.bitmap.setClipRect(left);
    draw(viaList, {1025, 0, 0, 32, 32, 2, 32, 32, 0});
    direct.bitmap.setClipRect(left);
    // The first rectangle is the clip, 0, 0, 16, 32, and the second is the record's own. The
    // interpreter has to hand over the clip of the target bitmap for the two pictures to match.
    grid.drawPoints(direct.bitmap, 0, 0, 16, 32, 0, 0, 32, 32, 2, 32, 32);
    EXPECT_EQ(viaList.pixels(), direct.pixels());
    EXPECT_NE(viaList.at(8, 8), 0u);
    // The dot at 24 belongs to the map but lies right of the clip, which ends at column 16.
    EXPECT_EQ(viaList.at(24, 24), 0u);
}

TEST_F(DrawListInterpreterTest, TextRecordsTakeTheStringsInOrder)
{
    const std::vector<std::string> strings = {"AB", "xyz"};
    Canvas viaList(100, 40), direct(100, 40);
    // The rectangle between the two texts must not use up a string, or the second text would find
    // none left. The first text gives font -1 and the second font 0; both are expected in the
    // built-in font.
    draw(viaList, {1001, 0, 0, 100, 20, -1, 0xFFFFFF, 1, 0, 0, 2, 1002, 0, 39, 1, 1, 0x00FF00, 1, 0, 0, 1001, 0, 20,
                   100, 20, 0, 0xFFFFFF, 1, 0, 0, 3},
         strings);
    const sdFont& font = builtInFont->font;
    // The text is centred in its 20-high box: from the middle, 10, down by the ascent and up by
    // half the font height. The second box starts at 20, hence y0 + 20 below.
    const int32_t y0 = 10 + font.getAscent() - font.getHeight() / 2;
    direct.bitmap.drawText("AB", font, 0, y0, 0xFFFFFF, 0, 0, builtInFont->blendMode, 255);
    const int32_t rect[4] = {0, 39, 1, 1};
    direct.bitmap.fillRect(rect, 0x00FF00, 0, 255);
    direct.bitmap.drawText("xyz", font, 0, y0 + 20, 0xFFFFFF, 0, 0, builtInFont->blendMode, 255);
    EXPECT_EQ(viaList.pixels(), direct.pixels());

    // Past the string vector a text record prints nothing.
    Canvas none(100, 20);
    // No strings are passed although the record announces 5 bytes. This must neither throw nor
    // leave a mark.
    draw(none, {1001, 0, 0, 100, 20, 0, 0xFFFFFF, 1, 0, 0, 5});
    EXPECT_EQ(none.inkColumns().first, -1);
}

TEST_F(DrawListInterpreterTest, TextAlignmentAndBoxes)
{
    struct Case
    {
        float alignment;
        int32_t left, right; // where the ink may start and end
    };
    const std::string text = "Hello";
    // The box runs from 10 to 110. Left-aligned ink must begin within columns 10 to 12, and
    // right-aligned ink must end within 106 to 109; the slack allows for blank space at the sides
    // of the glyphs.
    for (const Case& c : {Case{0, 10, 40}, Case{2, 80, 109}})
    {
        Canvas canvas(130, 20);
        draw(canvas, {1001, 10, 0, 100, 20, 0, 0xFFFFFF, 1, c.alignment, 0, 5}, {text});
        const auto [first, last] = canvas.inkColumns();
        EXPECT_GE(first, c.left) << c.alignment;
        EXPECT_LE(last, c.right) << c.alignment;
        if (c.alignment == 2)
            EXPECT_GE(last, 106); // its right end at 110
        else
            EXPECT_LE(first, 12);
    }
    Canvas centred(130, 20);
    draw(centred, {1001, 10, 0, 100, 20, 0, 0xFFFFFF, 1, 1, 0, 5}, {text});
    const auto [first, last] = centred.inkColumns();
    // The box's middle is 10 + 100 / 2 = 60. The + 1 turns the last inked column into the ink's
    // right edge, so the mean is the true centre; ink from 50 to 69 gives 60.
    EXPECT_NEAR((first + last + 1) / 2.0, 60.0, 2.0);

    // A text box wraps inside its box, and the clip keeps everything there and is restored after it.
    Canvas boxed(130, 60);
    const std::string longText = "many words that will not fit on one short line of the box";
    // The length field counts the bytes of the string, so it is taken from the text itself. The
    // box spans 10 to 60 across and 10 to 40 down.
    draw(boxed, {1013, 10, 10, 50, 30, 0, 0xFFFFFF, 1, 0, 0, float(longText.size())}, {longText});
    EXPECT_FALSE(boxed.inkOutside(10, 10, 50, 30));
    EXPECT_NE(boxed.inkColumns().first, -1);
    EXPECT_EQ(boxed.clip(), (std::array<int32_t, 4>{0, 0, 130, 60}));
}

TEST_F(DrawListInterpreterTest, Utf8BecomesLatin1ByTheRecordsRules)
{
    // Here n is the record's length field, counted in bytes and not in characters, and overrun is
    // the flag expected back from the conversion.
    struct Case
    {
        std::string bytes;
        int32_t n;
        std::string latin1;
        bool overrun;
    };
    // A pair gives the lead byte's low five bits times 64 plus the next byte's low six: C3 A9 is 3
    // × 64 + 41 = E9. Cut after C3, the second part counts as 0 and C0 remains, with no overrun
    // reported. Longer sequences become a single 01, and set the flag when cut. A length of 99
    // stops at the end of the string.
    const Case cases[] = {
        {"\xC3\xA9", 2, "\xE9", false},         {"\xE2\x82\xAC", 3, "\x01", false},
        {"\xC3\xA9", 1, "\xC0", false},         {"\xE2\x82", 2, "\x01", true},
        {"a\xF0\x9F\x98\x80z", 6, "a\x01z", false}, {"\xF0\x9F", 2, "\x01", true},
        {"abc", 2, "ab", false},               {"abc", 99, "abc", false},
        {"\xC5\x93", 2, "\x01", false}, // œ is beyond Latin-1
        {"\x82\x80", 2, "\x80", false}, // a stray continuation byte takes the next one
        {"", 4, "", false},
    };
    for (const Case& c : cases)
    {
        bool overrun = false;
        EXPECT_EQ(drawListLatin1(c.bytes, c.n, overrun), c.latin1) << c.bytes;
        EXPECT_EQ(overrun, c.overrun) << c.bytes;
    }
    bool overrun = false;
    // A negative length is refused with an exception, unlike one that is too long, which is just
    // shortened.
    EXPECT_THROW(drawListLatin1("abc", -1, overrun), std::length_error);

    // Drawn: the same pixels as the converted byte, and the warning only for a cut longer sequence, when verbose.
    setTraceFlag(true);
    Canvas viaList(60, 20), direct(60, 20);
    draw(viaList, {1001, 0, 0, 60, 20, 0, 0xFFFFFF, 1, 0, 0, 2}, {"\xC3\xA9"});
    const sdFont& font = builtInFont->font;
    direct.bitmap.drawText("\xE9", font, 0, 10 + font.getAscent() - font.getHeight() / 2, 0xFFFFFF, 0, 0,
                           builtInFont->blendMode, 255);
    EXPECT_EQ(viaList.pixels(), direct.pixels());
    // Cuts the two-byte sequence after its lead byte. That sets no overrun, so the log must still
    // be free of the warning here; the order matters, as the next draw does log it.
    draw(viaList, {1001, 0, 0, 60, 20, 0, 0xFFFFFF, 1, 0, 0, 1}, {"\xC3\xA9"});
    EXPECT_FALSE(capture.anyContains("Warning! Error in UTF-8 to Latin-1 conversion"));
    draw(viaList, {1001, 0, 0, 60, 20, 0, 0xFFFFFF, 1, 0, 0, 2}, {"\xE2\x82"});
    EXPECT_TRUE(capture.anyContains("Warning! Error in UTF-8 to Latin-1 conversion : \x01"));
    Canvas negative(8, 8);
    EXPECT_THROW(draw(negative, {1001, 0, 0, 8, 8, 0, 0xFFFFFF, 1, 0, 0, -3}, {"abc"}), std::length_error);
}

TEST_F(DrawListInterpreterTest, FontsOutsideTheTableFailAndReleaseTheLock)
{
    // The table holds entries 0 and 1, so 5 and 2 lie beyond it and -2 below it. -1 is missing on
    // purpose, since a text record accepts it.
    for (const float font : {5.0f, 2.0f, -2.0f})
    {
        Canvas canvas(16, 16);
        EXPECT_EQ(errorOf(canvas, {1001, 0, 0, 16, 16, font, 0xFFFFFF, 1, 0, 0, 1}, {"a"}), kNoSuchFont) << font;
        // Another thread can take the font lock now.
        auto other = std::async(std::launch::async, [this] {
            // The attempt must come from another thread: on the thread that drew, a recursive
            // mutex would be granted even while still held, and a plain one would make the attempt
            // undefined.
            const bool taken = resources.fontLock.try_lock();
            if (taken)
                resources.fontLock.unlock();
            return taken;
        });
        EXPECT_TRUE(other.get()) << font;
    }
    Canvas canvas(16, 16);
    // Id 1 lies inside the table but is the second half of a pair, so the error is a different one
    // from that for a missing font.
    EXPECT_EQ(errorOf(canvas, {1013, 0, 0, 16, 16, 1, 0xFFFFFF, 1, 0, 0, 1}, {"a"}),
              "getPotentialRetinaResource() unexpected id");
}

TEST_F(DrawListInterpreterTest, BitmapFramesBordersAndNineSlices)
{
    const int32_t strip = addBitmap(framedBitmap(4, 4, {0xFF0000FF, 0xFF00FF00, 0xFFFF0000, 0xFFFFFFFF}));
    struct Case
    {
        float frame;
        uint32_t colour;
    };
    // A frame outside 0 to 3 shows frame 0. Frame 5 tells this apart from other rules: wrapping
    // would give frame 1, green, and clamping would give frame 3, white.
    for (const Case& c : {Case{0, 0xFF0000FF}, Case{2, 0xFFFF0000}, Case{3, 0xFFFFFFFF}, Case{5, 0xFF0000FF},
                          Case{-1, 0xFF0000FF}, Case{kNaN, 0xFF0000FF}})
    {
        Canvas canvas(16, 16);
        // Centred in a 10 × 10 rectangle at (2, 2): the frame lands at (5, 5).
        draw(canvas, {1000, 2, 2, 10, 10, float(strip), c.frame, 1, 0x808080});
        EXPECT_EQ(canvas.at(5, 5), c.colour) << c.frame;
        EXPECT_EQ(canvas.at(8, 8), c.colour) << c.frame;
        // The frame starts at 2 + (10 - 4) / 2 = 5 and covers 5 to 8, so 4 and 9 are the first
        // pixels outside it on the diagonal.
        EXPECT_EQ(canvas.at(4, 4), 0u) << c.frame;
        EXPECT_EQ(canvas.at(9, 9), 0u) << c.frame;
    }

    // A nine-slice bitmap fills its rectangle, grown by its border on every side.
    auto panel = framedBitmap(6, 6, {0xFF808080});
    panel->nineSlice = 1;
    const int32_t plain = addBitmap(panel);
    auto bordered = framedBitmap(6, 6, {0xFF808080});
    bordered->nineSlice = 1;
    bordered->border = 2;
    const int32_t withBorder = addBitmap(bordered);
    Canvas filled(40, 40), grown(40, 40);
    draw(filled, {1000, 10, 10, 20, 20, float(plain), 0, 1, 0x808080});
    // The border of 2 moves the origin from 10 to 8 and widens 20 to 24, so the last filled pixel
    // is 8 + 24 - 1 = 31.
    draw(grown, {1000, 10, 10, 20, 20, float(withBorder), 0, 1, 0x808080});
    EXPECT_FALSE(filled.inkOutside(10, 10, 20, 20));
    EXPECT_EQ(filled.at(10, 10), 0xFF808080u);
    EXPECT_EQ(filled.at(29, 29), 0xFF808080u);
    EXPECT_FALSE(grown.inkOutside(8, 8, 24, 24));
    EXPECT_EQ(grown.at(8, 8), 0xFF808080u);
    EXPECT_EQ(grown.at(31, 31), 0xFF808080u);

    // Ids naming no bitmap draw nothing.
    for (const float id : {-1.0f, 40.0f, 1000000.0f, 1000005.0f, -2.0f})
    {
        Canvas canvas(16, 16);
        // The table has 6 entries here, so 40 lies beyond it. Ids from 1000000 up mean bitmap
        // buffers, of which this test has none.
        draw(canvas, {1000, 0, 0, 16, 16, id, 0, 1, 0x808080});
        EXPECT_EQ(canvas.pixels(), std::vector<uint32_t>(256, 0u)) << id;
    }
    Canvas canvas(16, 16);
    // Id 3 exists in the table, but as the second entry of a pair, which is an error and not an
    // empty draw.
    EXPECT_EQ(errorOf(canvas, {1000, 0, 0, 16, 16, 3, 0, 1, 0x808080}), "getPotentialRetinaResource() unexpected id");
}

TEST_F(DrawListInterpreterTest, BitmapBuffersAndRetinaEntries)
{
    auto buffer = framedBitmap(4, 4, {0xFF123456});
    buffer->blendMode = 0;
    // Buffer k has the id 1000000 + k. The null in slot 1 is a buffer that was removed, and its id
    // must draw nothing. Floats hold integers exactly up to 16777216, so these ids survive being
    // stored as floats.
    resources.bitmapBuffers = {buffer, nullptr};
    auto single = framedBitmap(4, 4, {0xFF0000FF});
    auto doubled = framedBitmap(4, 4, {0xFF00FF00});
    // Here the two entries of the pair differ, red for single and green for double density, so the
    // colour drawn tells which one was chosen.
    resources.bitmaps = {std::make_shared<FixedResource>(single), std::make_shared<FixedResource>(doubled)};
    Canvas canvas(16, 16);
    draw(canvas, {1000, 0, 0, 4, 4, 1000000, 0, 1, 0x808080, 1000, 4, 0, 4, 4, 1000001, 0, 1, 0x808080});
    EXPECT_EQ(canvas.at(0, 0), 0xFF123456u);
    EXPECT_EQ(canvas.at(5, 0), 0u); // the deleted buffer
    resources.retina = true;
    draw(canvas, {1000, 8, 8, 4, 4, 0, 0, 1, 0x808080});
    EXPECT_EQ(canvas.at(9, 9), 0xFF00FF00u);
}

TEST_F(DrawListInterpreterTest, RectanglesCirclesKnobsDialsAndPolygonsMatchTheImagingCalls)
{
    // A record and the direct calls that must give the same pixels.
    struct Case
    {
        const char* name;
        std::vector<float> record;
        std::function<void(sdBitmap&)> direct;
    };
    // Alpha is scaled by 255 and cut: 0.5 gives 127 and 0.8 gives 204. It is then kept to one byte
    // and not clamped, so 1.5 gives 382 - 256 = 126.
    const Case cases[] = {
        {"filled rect", {1002, 3, 4, 20, 10, 0x336699, 0.5f, 0, 0},
         [](sdBitmap& b) {
             const int32_t r[4] = {3, 4, 20, 10};
             b.fillRect(r, 0x336699, 0, 127);
         }},
        {"rect", {1003, 3, 4, 20, 10, 2, 0x336699, 1, 0},
         [](sdBitmap& b) {
             const int32_t r[4] = {3, 4, 20, 10};
             b.drawRect(r, 2, 0x336699, 0, 255);
         }},
        {"alpha wraps", {1002, 3, 4, 20, 10, 0x336699, 1.5f, 0, 0},
         [](sdBitmap& b) {
             const int32_t r[4] = {3, 4, 20, 10};
             b.fillRect(r, 0x336699, 0, 382 & 0xFF);
         }},
        {"knob at 0", {1010, 32, 32, 20, 0, 0xFFFFFF, 1, 3, 4},
         [](sdBitmap& b) { b.drawVectorKnob(0xFFFFFF, 0, 255, 32, 32, 20, 0, 3, 0.8f, 4, 1.0f); }},
        {"knob at 90", {1010, 32, 32, 20, 90, 0xFFFFFF, 1, 3, 4},
         [](sdBitmap& b) { b.drawVectorKnob(0xFFFFFF, 0, 255, 32, 32, 20, 90, 3, 0.8f, 4, 1.0f); }},
        {"dial", {1011, 32, 32, 20, 0, 90, 0xFF8800, 1, 5},
         [](sdBitmap& b) { b.drawVectorDial(0xFF8800, 0, 255, 32, 32, 20, 0, 90, 5, 1.0f); }},
        {"ring", {1006, 32, 32, 20, 12, 0x00FF00, 1, 3, 0},
         [](sdBitmap& b) { b.drawEllipse(0x00FF00, 0, 255, -1, 32, 32, 20, 12, 3); }},
        {"filled circle", {1022, 30, 30, 10, 0x00FFFF, 0.8f},
         [](sdBitmap& b) { b.fillCircle(0x00FFFF, 4, 204, 30, 30, 10); }},
        {"triangle", {1005, 5, 5, 50, 10, 0xFF00FF, 1, 3, 0, 20, 50},
         [](sdBitmap& b) {
             b.beginPath(5, 5);
             b.lineTo(50, 10);
             b.lineTo(20, 50);
             b.fillPath(0xFF00FF, 5, 255);
         }},
    };
    for (const Case& c : cases)
    {
        Canvas viaList(64, 64, 0xFF202020), direct(64, 64, 0xFF202020);
        draw(viaList, c.record);
        c.direct(direct.bitmap);
        EXPECT_EQ(viaList.pixels(), direct.pixels()) << c.name;
        // Two canvases on which nothing was drawn would also be equal, so the record must have
        // changed the background.
        EXPECT_NE(viaList.pixels(), Canvas(64, 64, 0xFF202020).pixels()) << c.name;
    }
}

TEST_F(DrawListInterpreterTest, DegradeRectLowersRateAndDepth)
{
    // The red byte grows by 16 per column and the green by 40 per row, neither wrapping on 16 × 6
    // pixels, so each pixel's colour is its own and a sample taken from the wrong place shows.
    // Alpha is a constant 0x80.
    auto ramp = [](Canvas& c) {
        for (int32_t y = 0; y < c.height; ++y)
            for (int32_t x = 0; x < c.width; ++x)
                c.at(x, y) = 0x80000000u | uint32_t((x * 16 + 7) & 0xFF) << 16 | uint32_t((y * 40 + 3) & 0xFF) << 8
                             | uint32_t((x * y * 9) & 0xFF);
    };
    Canvas original(16, 6);
    ramp(original);
    // Rate 1, depth 1, hardness 1: every pixel is its own sample at full depth, whatever the mix; mix 0 keeps all.
    for (const std::vector<float>& record :
         {std::vector<float>{1009, 0, 0, 16, 6, 1, 1, 1, 1}, std::vector<float>{1009, 0, 0, 16, 6, 1, 1, 1, 0.4f},
          std::vector<float>{1009, 0, 0, 16, 6, 0.3f, 0, 0.2f, 0}, std::vector<float>{1009, 0, 0, 16, 0, 0.1f, 0, 1, 1}})
    {
        // The fourth record asks for strong degradation with a height of 0, so an empty rectangle
        // must change nothing.
        Canvas c(16, 6);
        ramp(c);
        draw(c, record);
        EXPECT_EQ(c.pixels(), original.pixels()) << record[5] << " " << record[8];
    }
    // Depth 0, mix 1: every colour byte keeps its top bit only; alpha stays.
    Canvas masked(16, 6);
    ramp(masked);
    // Red in column 9 is 0x97 and becomes 0x80, while column 7 has 0x77 and becomes 0. The mask
    // 0xFF808080 keeps the alpha byte whole.
    draw(masked, {1009, 0, 0, 16, 6, 1, 0, 1, 1});
    for (size_t k = 0; k < masked.pixels().size(); ++k)
        EXPECT_EQ(masked.pixels()[k], original.pixels()[k] & 0xFF808080u) << k;

    // Half rate, hard: each sample is held for two pixels. Half rate, soft: pixel 0 is the held left neighbour,
    // pixel 1 halfway to the new sample (the row starts at column 4, whose left neighbour is column 3).
    Canvas held(16, 6), soft(16, 6);
    ramp(held);
    ramp(soft);
    draw(held, {1009, 4, 0, 8, 6, 0.5f, 1, 1, 1});
    draw(soft, {1009, 4, 0, 8, 6, 0.5f, 1, 0, 1});
    for (int32_t y = 0; y < 6; ++y)
    {
        // The rectangle covers columns 4 to 11, and pairs are counted from its left edge: columns
        // 6 and 7 both show 6.
        for (int32_t x = 4; x < 12; ++x)
            EXPECT_EQ(held.at(x, y), original.at(x - (x - 4) % 2, y)) << x << "," << y;
        EXPECT_EQ(soft.at(4, y), (original.at(3, y) & 0x00FFFFFF) | 0x80000000u) << y;
        const uint32_t a = original.at(3, y), b = original.at(4, y);
        for (const int shift : {0, 8, 16})
        {
            const int32_t ca = (a >> shift) & 0xFF, cb = (b >> shift) & 0xFF;
            // 8192 is half of 2^14, the fixed-point unit. Red goes from 55 in column 3 to 71 in
            // column 4, so the expected value is 55 + (16 × 8192 >> 14) = 63.
            const int32_t expected = ca + (((cb - ca) * 8192) >> 14);
            EXPECT_EQ(int32_t((soft.at(5, y) >> shift) & 0xFF), expected & 0xFF) << y << " " << shift;
        }
        // Columns 3 and 12 border the rectangle on either side and must keep their pixels.
        EXPECT_EQ(held.at(3, y), original.at(3, y));
        EXPECT_EQ(held.at(12, y), original.at(12, y));
    }

    // Only inside the clip and the image, whatever the rectangle and the values say.
    Canvas clipped(16, 6);
    ramp(clipped);
    const int32_t clip[4] = {2, 1, 4, 2};
    clipped.bitmap.setClipRect(clip);
    // The rectangle reaches far beyond the image on each side, so the clip alone decides what
    // changes: columns 2 to 5 and rows 1 to 2.
    draw(clipped, {1009, -100, -100, 1000, 1000, 1, 0, 1, 1});
    for (int32_t y = 0; y < 6; ++y)
        for (int32_t x = 0; x < 16; ++x)
        {
            const bool inside = x >= 2 && x < 6 && y >= 1 && y < 3;
            EXPECT_EQ(clipped.at(x, y), inside ? (original.at(x, y) & 0xFF808080u) : original.at(x, y));
        }
    // No pixels are compared here: the test asks that these values, used for rate, depth, hardness
    // and mix alike, let the draw return.
    Canvas hostile(16, 6);
    for (const float v : {kNaN, 1e30f, -1e30f, 3.0f})
        draw(hostile, {1009, 0, 0, 16, 6, v, v, v, v});
}

TEST_F(DrawListInterpreterTest, DegradeRectAtDoubleDensityIsTheSinglePictureAtTwiceTheSize)
{
    // The same logical 16 × 6 picture at scale 1 and, each logical pixel a 2 × 2 block, at scale 2, degraded by
    // one record over a part of it (hard held samples, half depth, partly mixed, under a logical clip): the
    // back buffer at double density shows the single-density picture at twice the size, in the same place.
    const auto logical = [](int32_t x, int32_t y) {
        return 0xFF000000u | uint32_t((x * 16 + 7) & 0xFF) << 16 | uint32_t((y * 40 + 3) & 0xFF) << 8 |
               uint32_t((x * y * 9) & 0xFF);
    };
    // The third rectangle starts left of the image and ends right of it, so the hold pattern must
    // count from the same logical column at both densities.
    const std::vector<std::vector<float>> records = {{1009, 4, 1, 8, 4, 0.25f, 0.5f, 1, 0.75f},
                                                     {1009, 3, 0, 10, 6, 0.5f, 1, 1, 1},
                                                     {1009, -2, 2, 30, 3, 0.125f, 1, 1, 1}};
    for (const std::vector<float>& record : records)
    {
        Canvas single(16, 6), twice(32, 12);
        for (int32_t y = 0; y < 12; ++y)
            for (int32_t x = 0; x < 32; ++x)
            {
                // Integer division maps a 2 × 2 block to one logical pixel: (4, 2), (5, 2), (4, 3)
                // and (5, 3) all show (2, 1).
                twice.at(x, y) = logical(x / 2, y / 2);
                if (x < 16 && y < 6)
                    single.at(x, y) = logical(x, y);
            }
        twice.bitmap.setScale(2.0f);
        // Both canvases get the same numbers because the clip is in logical units: 14 columns are
        // 28 pixels at scale 2. The last two logical columns stay undegraded in both.
        const int32_t clip[4] = {0, 0, 14, 6};
        single.bitmap.setClipRect(clip);
        twice.bitmap.setClipRect(clip);
        draw(single, record);
        draw(twice, record);
        // Walks the larger canvas, so all four pixels of a block are checked against their logical
        // pixel. ASSERT stops at the first difference, where EXPECT could print up to 384 per
        // record.
        for (int32_t y = 0; y < 12; ++y)
            for (int32_t x = 0; x < 32; ++x)
                ASSERT_EQ(single.at(x / 2, y / 2), twice.at(x, y))
                    << std::hex << "rate " << record[5] << " at " << std::dec << x << ", " << y;
    }
}

TEST_F(DrawListInterpreterTest, DelayReverbGraphRecordsDrawTheWindowsGraph)
{
    const std::vector<float> record = {1012, 4, 2, 120, 50, 0.3f, 0.5f, 0.6f, 0.5f, 0.2f, 0.4f, 0.5f,
                                       1, 0x3366CC, 0.5f, 0xFFFFFF, 1, 0, 1008};
    // The pop behind the graph narrows the clip to 4 × 4 after the graph is painted, so the graph
    // itself must appear in full.
    resources.clipStack = {{0, 0, 4, 4}};
    Canvas viaList(128, 64), direct(128, 64);
    draw(viaList, record);
    EXPECT_TRUE(resources.clipStack.empty()); // the record is 18 floats long
    EXPECT_TRUE(resources.delayReverbGraph.initialised);
    cDelayReverbGraph graph;
    direct.bitmap.setClipRect(std::array<int32_t, 4>{0, 0, 4, 4}.data()); // as the pop left the list's clip
    graph.draw(direct.bitmap, 4, 2, 120, 50, 0.3f, 0.5f, 0.6f, 0.5f, 0.2f, 0.4f, 0.5f, 1, 0x3366CC, 127, 0xFFFFFF,
               255);
    // A new canvas has the full clip, as the list's canvas had when its graph was drawn.
    Canvas fresh(128, 64);
    graph.draw(fresh.bitmap, 4, 2, 120, 50, 0.3f, 0.5f, 0.6f, 0.5f, 0.2f, 0.4f, 0.5f, 1, 0x3366CC, 127, 0xFFFFFF,
               255);
    EXPECT_EQ(viaList.pixels(), fresh.pixels());
    EXPECT_NE(fresh.pixels(), Canvas(128, 64).pixels());
}

TEST_F(DrawListInterpreterTest, WaveformRecordsStyleAndDrawTheirRecord)
{
    cWaveFormDrawer wave;
    wave.channels = 1;
    wave.frames = 64;
    for (int i = 0; i < 64; ++i)
        wave.samples.push_back(std::sin(float(i) * 0.3f) * 0.8f);
    // The levels are built from the samples, so this comes after the last sample is added; the
    // entry stored under id 7 is a copy made after that.
    buildWaveformLevels(wave);
    resources.waveFormDrawers[7] = wave;

    // Bars, mirrored at style 2, with two colours.
    Canvas viaList(64, 32), direct(64, 32);
    // The record has 14 floats, the last of them the number of colours, and then the colours: 14 +
    // 2 = 16 here.
    draw(viaList, {1027, 0, 0, 64, 32, 7, 0, 1, 2, 2, 1, 0.25f, 0.5f, 2, 0xFF0000, 0x00FF00});
    const cWaveFormDrawer& styled = resources.waveFormDrawers[7];
    EXPECT_EQ(styled.colours, (std::vector<uint32_t>{0xFF0000, 0x00FF00}));
    // The dots take the first colour of the list. The threshold and radius checked below are not
    // in the record at all.
    EXPECT_EQ(styled.dotColour, 0xFF0000u);
    EXPECT_EQ(styled.barWidth, 2.0f);
    EXPECT_EQ(styled.barGap, 1.0f);
    EXPECT_EQ(styled.alpha, 0.5f);
    EXPECT_EQ(styled.dotThreshold, 0.33f);
    EXPECT_EQ(styled.dotRadius, 3.0f);
    // Drawn with the stored entry after the list has styled it, so colours, bar width, gap and
    // alpha are those of the record.
    styled.drawBars(direct.bitmap, 0, 0, 64, 32, true, 0, 1, 0.25f);
    EXPECT_EQ(viaList.pixels(), direct.pixels());

    // The outline with dots at style 0, no colours: white dots.
    Canvas outline(256, 32), outlineDirect(256, 32);
    draw(outline, {1027, 0, 0, 256, 32, 7, 0, 0.25f, 0.001f, 2, 1, 0, 1, 0});
    EXPECT_EQ(resources.waveFormDrawers[7].dotColour, 0xFFFFFFu);
    resources.waveFormDrawers[7].drawPath(outlineDirect.bitmap, 0, 0, 256, 32, 0, 0.25f);
    resources.waveFormDrawers[7].drawDots(outlineDirect.bitmap, 0, 0, 256, 32, 0, 0.25f);
    EXPECT_EQ(outline.pixels(), outlineDirect.pixels());

    // An unknown id still steps over the colours; a negative count steps over none.
    resources.clipStack = {{0, 0, 1, 1}, {0, 0, 2, 2}};
    Canvas unknown(16, 16);
    // Three colours make 14 + 3 = 17 floats before the pop. In the next list the count of -5 adds
    // nothing and the pop follows after 14.
    draw(unknown, {1027, 0, 0, 16, 16, 99, 0, 1, 1, 2, 1, 0, 1, 3, 1, 2, 3, 1008});
    draw(unknown, {1027, 0, 0, 16, 16, 99, 0, 1, 1, 2, 1, 0, 1, -5, 1008});
    EXPECT_TRUE(resources.clipStack.empty());
    // Looking up id 99 must not add an entry for it, as indexing a standard map would.
    EXPECT_EQ(resources.waveFormDrawers.size(), 1u);
    // A colour count the list does not hold ends the walk at the first missing colour.
    draw(unknown, {1027, 0, 0, 16, 16, 7, 0, 1, 1, 2, 1, 0, 1, 2e9f, 1, 2});
}

TEST_F(DrawListInterpreterTest, ConcurrentRefillOfAWaveformWhileItIsDrawn)
{
    // The drawer thread draws a waveform record over and over while this thread replaces the record under the
    // waveform lock, as the waveform procedures do: no entry is read while it is reallocated.
    const auto wave = [](int frames) {
        cWaveFormDrawer w;
        w.channels = 1;
        w.frames = uint64_t(frames);
        for (int i = 0; i < frames; ++i)
            w.samples.push_back(std::sin(float(i) * 0.3f) * 0.8f);
        buildWaveformLevels(w);
        return w;
    };
    resources.waveFormDrawers[7] = wave(64);
    // 14 floats and one colour. Drawing this record also writes its style into the entry, so the
    // drawing thread changes the shared waveform as well as reading it.
    const std::vector<float> record = {1027, 0, 0, 64, 32, 7, 0, 1, 2, 2, 1, 0.25f, 1, 1, 0xFF0000};
    std::atomic<bool> stop{false};
    // The canvas belongs to this thread, while the resources are shared. No lock is taken here, so
    // the interpreter has to take the waveform lock itself while it styles and draws.
    std::thread drawer([&] {
        Canvas canvas(64, 32);
        while (!stop.load())
            draw(canvas, record);
    });
    for (int round = 0; round < 300; ++round)
    {
        // Built before the lock is taken, so that the lock covers just the swap. The length varies
        // from 16 to 215 frames, so each swap brings sample storage of its own.
        cWaveFormDrawer fresh = wave(16 + (round * 7) % 200);
        std::lock_guard<std::recursive_mutex> lock(resources.waveFormDrawersLock);
        resources.waveFormDrawers[7] = std::move(fresh);
    }
    stop = true;
    // The thread must have ended before the entry is read below without the lock.
    drawer.join();

    // What is drawn afterwards is the last record given.
    Canvas viaList(64, 32), direct(64, 32);
    // The last round, 299, stored 16 + 2093 % 200 = 109 frames. This draw comes before the direct
    // one because the new entry gets its bar style from the record.
    draw(viaList, record);
    resources.waveFormDrawers[7].drawBars(direct.bitmap, 0, 0, 64, 32, true, 0, 1, 0.25f);
    EXPECT_EQ(viaList.pixels(), direct.pixels());
}

TEST_F(DrawListInterpreterTest, EveryRecordHasItsProfilerScope)
{
    // The profiler's figures and its switch are global. They are reset before the test so the
    // counts start at 0, and again afterwards with the switch off so that other tests run as
    // before.
    VantorMicroprofile::resetForTesting();
    gMicroprofileEnabled = true;
    Canvas canvas(16, 16);
    // The text box record, 1013, is counted under the name drawText, and the pop counts as a call
    // although the stack is empty.
    draw(canvas, {1002, 0, 0, 4, 4, 0xFFFFFF, 1, 0, 0, 1013, 0, 0, 16, 16, 0, 0xFFFFFF, 1, 0, 0, 1, 1008}, {"a"});
    EXPECT_EQ(VantorMicroprofile::getFigures("paint", "drawFilledRect").calls, 1);
    EXPECT_EQ(VantorMicroprofile::getFigures("paint", "drawText").calls, 1);
    EXPECT_EQ(VantorMicroprofile::getFigures("paint", "popClipRect").calls, 1);
    VantorMicroprofile::resetForTesting();
    gMicroprofileEnabled = false;
}
} // namespace
