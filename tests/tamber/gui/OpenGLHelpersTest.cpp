/*
 * Checks the drawing helpers in three layers, from plain arithmetic to real rendering. The
 * rectangle list is compared with fixed tables and a counting grid, and the error check is fed
 * through a replaced error source, so neither needs OpenGL. The remaining tests create a context
 * in their fixture, draw into it and compare buffers, uniforms, bindings or the pixels read back.
 * Two side channels are used throughout: captured trace lines, which show buffer growth and object
 * lifetimes, and the global count of OpenGL objects, which must return to its earlier value when a
 * scope ends or a constructor throws.
 */
#include <gtest/gtest.h>

#include "GLTestContext.h" // GLEW before anything that may pull in gl.h

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "../../utilities/TraceCapture.h"
#include "../globals/TamberGlobalsFixture.h"
#include "OpenGLHelpersTestHooks.h"
#include "tamber/gui/OpenGLHelpers.h"

namespace
{
std::vector<cGLRect> rectsOf(const cGLRectList& list)
{
    return list.entries();
}

std::string describe(const std::vector<cGLRect>& rects)
{
    std::string text;
    for (const cGLRect& r : rects)
        text += "(" + std::to_string(r.x1) + ", " + std::to_string(r.y1) + ", " + std::to_string(r.x2) + ", " +
                std::to_string(r.y2) + ") ";
    return text;
}

// ---------------------------------------------------------------------------------------------------------------
// Rectangle lists (no OpenGL)

struct AddCase
{
    const char* name;
    std::vector<cGLRect> before; // added in this order to an empty list
    cGLRect added;
    std::vector<cGLRect> after;
};

// The expected order is column by column, from top to bottom within a column. For {5, 5, 15, 15}
// over {0, 0, 10, 10} the cuts lie at x = 10 and y = 10, which gives four pieces; {5, 5, 10, 10}
// is already covered and dropped, and the other three are appended. Comparing whole vectors pins
// this order, so a change in the splitting order fails even if the covered area stays right.
TEST(GLRectListTest, AddAppendsOnlyWhatNoEntryCoversInTheSplitOrder)
{
    const AddCase cases[] = {
        {"empty list stores the rectangle unchanged", {}, {0, 0, 10, 10}, {{0, 0, 10, 10}}},
        {"overlap at a corner: three pieces, column by column",
         {{0, 0, 10, 10}},
         {5, 5, 15, 15},
         {{0, 0, 10, 10}, {5, 10, 10, 15}, {10, 5, 15, 10}, {10, 10, 15, 15}}},
        {"covered rectangle adds nothing", {{0, 0, 10, 10}}, {2, 2, 4, 4}, {{0, 0, 10, 10}}},
        {"an entry overlapping in y only still cuts along its y edges",
         {{20, 2, 30, 5}},
         {0, 0, 10, 10},
         {{20, 2, 30, 5}, {0, 0, 10, 2}, {0, 2, 10, 5}, {0, 5, 10, 10}}},
        {"reversed corners are ordered by the split", {{20, 20, 30, 30}}, {10, 0, 0, 10},
         {{20, 20, 30, 30}, {0, 0, 10, 10}}},
        {"reversed corners on an empty list are kept", {}, {10, 0, 0, 10}, {{10, 0, 0, 10}}},
        {"zero width adds nothing to a non-empty list", {{0, 0, 10, 10}}, {20, 0, 20, 5}, {{0, 0, 10, 10}}},
        {"zero width on an empty list is stored", {}, {3, 3, 3, 8}, {{3, 3, 3, 8}}},
        {"an entry inside: eight pieces around it",
         {{4, 4, 6, 6}},
         {0, 0, 10, 10},
         {{4, 4, 6, 6}, {0, 0, 4, 4}, {0, 4, 4, 6}, {0, 6, 4, 10}, {4, 0, 6, 4}, {4, 6, 6, 10}, {6, 0, 10, 4},
          {6, 4, 10, 6}, {6, 6, 10, 10}}},
        {"touching on the right edge: no cut", {{0, 0, 10, 10}}, {10, 0, 20, 10}, {{0, 0, 10, 10}, {10, 0, 20, 10}}},
        {"touching on the left edge: no cut", {{10, 0, 20, 10}}, {0, 0, 10, 10}, {{10, 0, 20, 10}, {0, 0, 10, 10}}},
        {"a sliver within the tolerance is dropped", {{5e-8f, 0, 1, 1}}, {0, 0, 1, 1}, {{5e-8f, 0, 1, 1}}},
        {"a sliver beyond the tolerance is kept", {{2e-7f, 0, 1, 1}}, {0, 0, 1, 1}, {{2e-7f, 0, 1, 1}, {0, 0, 2e-7f, 1}}},
        {"the second entry cuts what the first left",
         {{0, 0, 10, 10}, {10, 0, 20, 5}},
         {5, 0, 15, 10},
         {{0, 0, 10, 10}, {10, 0, 20, 5}, {10, 5, 15, 10}}},
    };
    for (const AddCase& c : cases)
    {
        cGLRectList list;
        for (const cGLRect& r : c.before)
            list.add(r);
        // The starting entries went through add as well, so a case's "before" rectangles must not
        // cut each other, or the list would not start as written in the table.
        list.add(c.added);
        EXPECT_EQ(rectsOf(list), c.after) << c.name << ": got " << describe(rectsOf(list));
    }
}

struct SubtractCase
{
    const char* name;
    std::vector<cGLRect> before;
    cGLRect removed;
    std::vector<cGLRect> after;
};

// Pieces outside the removed rectangle replace their entry in place, in the same column order as
// for add. Edges that lie beyond an entry make no cut: removing {90, 40, 101, 51} from {0, 0, 100,
// 50} cuts only at x = 90 and y = 40, leaving three of the four pieces.
TEST(GLRectListTest, SubtractCutsTheRectangleOutOfEveryEntry)
{
    const SubtractCase cases[] = {
        {"a covered entry goes", {{2, 2, 4, 4}}, {0, 0, 10, 10}, {}},
        {"zero height removes no area but cuts along x", {{0, 0, 10, 10}}, {2, 5, 4, 5},
         {{0, 0, 2, 10}, {2, 0, 4, 10}, {4, 0, 10, 10}}},
        {"each entry keeps its outside pieces in entry order",
         {{0, 0, 10, 10}, {20, 0, 30, 10}},
         {5, 0, 25, 10},
         {{0, 0, 5, 10}, {25, 0, 30, 10}}},
        {"a hole in the middle", {{0, 0, 10, 10}}, {4, 4, 6, 6},
         {{0, 0, 4, 4}, {0, 4, 4, 6}, {0, 6, 4, 10}, {4, 0, 6, 4}, {4, 6, 6, 10}, {6, 0, 10, 4}, {6, 4, 10, 6},
          {6, 6, 10, 10}}},
        {"a popup field grown by one pixel at the right and bottom edge", {{0, 0, 100, 50}}, {90, 40, 101, 51},
         {{0, 0, 90, 40}, {0, 40, 90, 50}, {90, 0, 100, 40}}},
    };
    for (const SubtractCase& c : cases)
    {
        cGLRectList list;
        for (const cGLRect& r : c.before)
            list.add(r);
        list.subtract(c.removed);
        EXPECT_EQ(rectsOf(list), c.after) << c.name << ": got " << describe(rectsOf(list));
    }
    cGLRectList list;
    list.add({0, 0, 1, 1});
    list.clear();
    EXPECT_TRUE(list.empty());
}

/** Cells of a grid covered by a rectangle with integer corners. */
void paint(std::vector<int>& grid, int size, const cGLRect& r, int delta)
{
    // The corners are ordered here because the list may hold a reversed rectangle: the first one
    // added to an empty list is stored unchanged. A rectangle without width or height paints
    // nothing.
    for (int y = static_cast<int>(std::min(r.y1, r.y2)); y < static_cast<int>(std::max(r.y1, r.y2)); ++y)
        for (int x = static_cast<int>(std::min(r.x1, r.x2)); x < static_cast<int>(std::max(r.x1, r.x2)); ++x)
            grid[static_cast<size_t>(y * size + x)] += delta;
}

TEST(GLRectListTest, EntriesCoverTheUnionExactlyOnce)
{
    // Random integer rectangles, added and subtracted, against a grid that counts how often each cell is covered.
    constexpr int kSize = 48;
    // The fixed seed makes every run use the same rectangles, so a failing round can be repeated.
    uint32_t seed = 12345;
    const auto next = [&seed](int range) {
        // The unsigned arithmetic wraps by definition. The low eight bits are shifted away because
        // they repeat after short periods in a generator of this kind.
        seed = seed * 1664525u + 1013904223u;
        return static_cast<int>((seed >> 8) % static_cast<uint32_t>(range));
    };
    for (int round = 0; round < 20; ++round)
    {
        cGLRectList list;
        std::vector<int> wanted(kSize * kSize, 0);
        for (int i = 0; i < 25; ++i)
        {
            // Braces evaluate their elements from left to right, so the four calls of next have a
            // fixed order, which parentheses would not give. Corners run from 0 to 47 and may be
            // reversed or coincide, so these forms are tested too.
            const cGLRect r{static_cast<float>(next(kSize)), static_cast<float>(next(kSize)),
                            static_cast<float>(next(kSize)), static_cast<float>(next(kSize))};
            // Steps 4, 9, 14, 19 and 24 of a round subtract, the other twenty add.
            const bool removing = i % 5 == 4;
            if (removing)
                list.subtract(r);
            else
                list.add(r);
            // The model grid only records whether a cell is covered: adding sets it to 1 however
            // often it was covered before, subtracting sets it to 0.
            std::vector<int> covered(kSize * kSize, 0);
            paint(covered, kSize, r, 1);
            for (size_t cell = 0; cell < wanted.size(); ++cell)
                if (covered[cell] != 0)
                    wanted[cell] = removing ? 0 : 1;
        }
        // This grid sums over the entries, so two overlapping entries give a 2 where the model
        // holds a 1. The comparison therefore finds gaps and double cover alike.
        std::vector<int> got(kSize * kSize, 0);
        for (const cGLRect& r : list.entries())
            paint(got, kSize, r, 1);
        ASSERT_EQ(got, wanted) << "round " << round;
    }
}

// ---------------------------------------------------------------------------------------------------------------
// Error checks through an injected error source (no OpenGL)

uint32_t gInjectedError = 0;
// Reading does not clear the value, unlike glGetError, so a test has to set gInjectedError back to
// 0 itself before it expects no error.
uint32_t injectedError()
{
    return gInjectedError;
}

class CheckGLErrorTest : public TraceFixture
{
protected:
    void SetUp() override
    {
        TraceFixture::SetUp();
        setGLErrorSourceForTesting(injectedError);
    }
    // The injected source is removed first, since the tests with a context further down need
    // checkGLError to report real errors.
    void TearDown() override
    {
        setGLErrorSourceForTesting(nullptr);
        TraceFixture::TearDown();
    }
};

// The table covers the seven named values and the neighbour on either side, 0x4FF and 0x507, which
// must fall back to the text without a name.
TEST_F(CheckGLErrorTest, EachValueThrowsItsText)
{
    const struct
    {
        uint32_t value;
        const char* text;
    } cases[] = {
        {0x500, "OpenGL error: GL_INVALID_ENUM"},
        {0x501, "OpenGL error: GL_INVALID_VALUE"},
        {0x502, "OpenGL error: GL_INVALID_OPERATION"},
        {0x503, "OpenGL error: GL_STACK_OVERFLOW"},
        {0x504, "OpenGL error: GL_STACK_UNDERFLOW"},
        {0x505, "OpenGL error: GL_OUT_OF_MEMORY"},
        {0x506, "OpenGL error: GL_INVALID_FRAMEBUFFER_OPERATION"},
        {0x507, "OpenGL error"},
        {0x4FF, "OpenGL error"},
    };
    for (const auto& c : cases)
    {
        // Without this, a trace line left by the previous value could satisfy the checks for this
        // one.
        capture.clear();
        gInjectedError = c.value;
        try
        {
            checkGLError();
            ADD_FAILURE() << "no throw for " << c.value;
        }
        catch (const std::runtime_error& e)
        {
            EXPECT_STREQ(c.text, e.what()) << c.value;
        }
        // Every throw goes through the traced throw, which logs where it was thrown.
        EXPECT_TRUE(capture.anyContains("thrown at")) << c.value;
        // The exception for an unnamed value does not contain the number, so the trace must: 0x507
        // has to appear there as "OpenGL error: 1287". For named values the same check demands
        // that no such numeric line is written.
        const bool unnamed = std::string(c.text) == "OpenGL error";
        EXPECT_EQ(unnamed, capture.anyContains("OpenGL error: " + std::to_string(c.value))) << c.value;
    }
    gInjectedError = 0;
    EXPECT_NO_THROW(checkGLError());
}

// ---------------------------------------------------------------------------------------------------------------
// With a context

class GLContextFixture : public TamberGlobalsFixture
{
protected:
    void SetUp() override { setUpContext(64, 64); }
    // Kept apart from SetUp so that a derived fixture can choose another size. The ASSERT leaves
    // only this function, but a fatal failure during SetUp makes GoogleTest skip the test body, so
    // tests can rely on a working context.
    void setUpContext(int width, int height)
    {
        TamberGlobalsFixture::SetUp();
        context = std::make_unique<GLTest::cContext>(width, height);
        ASSERT_TRUE(context->ok()) << context->error;
    }
    // Undoes the set-up in reverse: the context goes before the globals. A test's local OpenGL
    // objects are already destroyed by then, while the context still existed.
    void TearDown() override
    {
        setTraceFlag(false);
        context.reset();
        TamberGlobalsFixture::TearDown();
    }
    /** The lines that start with prefix, in order. */
    std::vector<std::string> linesStartingWith(const std::string& prefix)
    {
        std::vector<std::string> found;
        for (const std::string& text : capture.texts())
        {
            // For an empty or blank line find_first_not_of returns npos, and substr would throw on
            // it. Limiting the position to the size gives an empty string instead. The lines are
            // returned without their indentation, so expected texts do not depend on it.
            const std::string trimmed = text.substr(std::min(text.find_first_not_of(' '), text.size()));
            if (trimmed.rfind(prefix, 0) == 0)
                found.push_back(trimmed);
        }
        return found;
    }

    std::unique_ptr<GLTest::cContext> context;
};

class CheckGLErrorInContextTest : public GLContextFixture
{
};

// OpenGL keeps the error until it is asked for and clears it on reading. The first check therefore
// throws and the second must find nothing.
TEST_F(CheckGLErrorInContextTest, APendingErrorIsReadOnce)
{
    glEnable(0xFFFF); // no such capability
    try
    {
        checkGLError();
        ADD_FAILURE() << "no throw";
    }
    catch (const std::runtime_error& e)
    {
        EXPECT_STREQ("OpenGL error: GL_INVALID_ENUM", e.what());
    }
    EXPECT_NO_THROW(checkGLError());
}

/** A texture of width x height holding words (0xAARRGGBB, rows from the top). */
GLuint makeTexture(int width, int height, const std::vector<uint32_t>& words)
{
    GLuint texture = 0;
    glGenTextures(1, &texture);
    glBindTexture(GL_TEXTURE_2D, texture);
    // The default minifying filter needs mipmaps. With only level 0 loaded, the texture would be
    // incomplete without this line.
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    // This format takes red from the highest byte of a word, so the bytes AA, RR, GG, BB land in
    // the red, green, blue and alpha channels in that order. The texture stays bound, and the
    // caller has to delete it.
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, width, height, 0, GL_RGBA, GL_UNSIGNED_INT_8_8_8_8, words.data());
    return texture;
}

/** Column-major projection of pixels (origin top left) to clip space, written out here on its own. */
std::array<float, 16> pixelProjection(float width, float height)
{
    // Gives x' = 2x / width - 1 and y' = 1 - 2y / height. For 200 x 100 pixels the corner (0, 0)
    // goes to (-1, 1) and (200, 100) to (1, -1). Elements 12 and 13 are the translation column,
    // and the negative element 5 turns the y axis round.
    std::array<float, 16> m{};
    m[0] = 2.0f / width;
    m[5] = -2.0f / height;
    m[10] = 1.0f;
    m[12] = -1.0f;
    m[13] = 1.0f;
    m[15] = 1.0f;
    return m;
}

class VertexArrayObjectTest : public GLContextFixture
{
protected:
    // The drawing test below fills the target with one rectangle per pixel and needs exactly this
    // size.
    void SetUp() override { setUpContext(200, 100); }
};

TEST_F(VertexArrayObjectTest, TwoRectanglesGiveEightVerticesAndTheirIndices)
{
    VertexArrayObject vao;
    cGLRectList rects;
    rects.add({0, 0, 10, 20});
    rects.add({50, 20, 100, 40}); // no overlap in x or y with the first, so it is not split
    vao.addRects(rects, 100.0f, 40.0f);
    EXPECT_EQ(8u, vao.getVertexCount());
    // Each rectangle brings four vertices in the order top left, top right, bottom left, bottom
    // right, and two triangles: 0, 1, 3 and 0, 3, 2. The second rectangle uses the same pattern
    // raised by 4.
    EXPECT_EQ((std::vector<uint16_t>{0, 1, 3, 0, 3, 2, 4, 5, 7, 4, 7, 6}), vao.getIndices());
    EXPECT_EQ((std::vector<float>{0, 0, 0, 10, 0, 0, 0, 20, 0, 10, 20, 0, 50, 20, 0, 100, 20, 0, 50, 40, 0, 100, 40, 0}),
              vao.getPositions());
    // Texture coordinates are the corners divided by the size passed to addRects: (10, 20) in 100
    // x 40 becomes (0.1, 0.5).
    EXPECT_EQ((std::vector<float>{0, 0, 0.1f, 0, 0, 0.5f, 0.1f, 0.5f, 0.5f, 0.5f, 1, 0.5f, 0.5f, 1, 1, 1}),
              vao.getTexCoords());
    // A second call goes on from the vertices already there; clear starts again at 0.
    vao.addRects(rects, 100.0f, 40.0f);
    // The first call left 8 vertices and 12 indices, so the third rectangle's indices start at
    // position 12 and count from vertex 8.
    EXPECT_EQ((std::vector<uint16_t>{8, 9, 11, 8, 11, 10}),
              std::vector<uint16_t>(vao.getIndices().begin() + 12, vao.getIndices().begin() + 18));
    vao.clear();
    vao.addRects(rects, 100.0f, 40.0f);
    EXPECT_EQ(8u, vao.getVertexCount());
    EXPECT_EQ(0, vao.getIndices()[0]);
}

// The sizes are in bytes. One rectangle needs 4 vertices of 3 floats (48), 4 texture coordinates
// of 2 floats (32) and 6 indices of 16 bits (12); two need twice that. Going back to one rectangle
// must not shrink the buffers, so the last frame with two logs no growth.
TEST_F(VertexArrayObjectTest, BuffersGrowToTheSizeNeededAndOnlyThen)
{
    ShaderProgram program("vert-scaling.glsl", "frag-scaling.glsl");
    VertexArrayObject vao;
    cGLRectList one;
    one.add({0, 0, 8, 8});
    cGLRectList two = one;
    // Touches the first rectangle only at the corner (8, 8), so it is stored whole and the list
    // holds exactly two entries.
    two.add({8, 8, 16, 16});
    setTraceFlag(true);
    const struct
    {
        const cGLRectList* rects;
        std::vector<std::string> growth;
    } frames[] = {
        {&one,
         {"Increasing OpenGL buffer size to 48", "Increasing OpenGL buffer size to 32",
          "Increasing OpenGL buffer size to 12"}},
        {&one, {}},
        {&two,
         {"Increasing OpenGL buffer size to 96", "Increasing OpenGL buffer size to 64",
          "Increasing OpenGL buffer size to 24"}},
        {&one, {}},
        {&two, {}},
    };
    program.use();
    for (size_t i = 0; i < std::size(frames); ++i)
    {
        capture.clear();
        vao.clear();
        vao.addRects(*frames[i].rects, 64.0f, 64.0f);
        vao.draw();
        EXPECT_EQ(frames[i].growth, linesStartingWith("Increasing OpenGL buffer size")) << "frame " << i;
    }
    EXPECT_NO_THROW(checkGLError());
}

// 200 x 100 rectangles make 80000 vertices, but a 16-bit index ends at 65535, the last vertex of
// rectangle 16383. That is the pixel x = 183, y = 81, so all pixels after it come out right only
// if draw reaches beyond one index range.
TEST_F(VertexArrayObjectTest, DrawsTwentyThousandRectanglesBeyondTheSixteenBitIndexRange)
{
    constexpr int kWidth = 200;
    constexpr int kHeight = 100;
    // Each word encodes its own position, x in one byte and y in the next, so a rectangle drawn in
    // the wrong place shows a wrong colour. Both fit in a byte, as x ends at 199 and y at 99. The
    // constant low byte keeps every word different from the black background, so a pixel left
    // undrawn is noticed too.
    std::vector<uint32_t> words(kWidth * kHeight);
    for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x)
            words[static_cast<size_t>(y * kWidth + x)] = 0xFF000000u | (uint32_t(x) << 16) | (uint32_t(y) << 8) | 0x5A;
    const GLuint texture = makeTexture(kWidth, kHeight, words);

    ShaderProgram program("vert-scaling.glsl", "frag-scaling.glsl");
    VertexArrayObject vao;
    // One rectangle per pixel, in lists of one row each (the list's add is quadratic in its length).
    for (int y = 0; y < kHeight; ++y)
    {
        cGLRectList row;
        for (int x = 0; x < kWidth; ++x)
            row.add({float(x), float(y), float(x + 1), float(y + 1)});
        vao.addRects(row, kWidth, kHeight);
    }
    ASSERT_EQ(size_t(kWidth * kHeight * 4), vao.getVertexCount());
    glClearColor(0, 0, 0, 1);
    glClear(GL_COLOR_BUFFER_BIT);
    program.use();
    program.bindTexture("mainTexture", texture);
    // Rectangles, target and texture have the same size, so every pixel centre falls on a texel
    // centre and the linear filter returns that texel unblended. This is what allows an exact
    // comparison below.
    program.setUniforms({kWidth, kHeight}, pixelProjection(kWidth, kHeight));
    vao.draw();
    checkGLError();

    const std::vector<uint32_t> pixels = GLTest::readTarget(kWidth, kHeight);
    int wrong = 0;
    // Differences are counted, so that a broken draw gives one message instead of up to 20000. The
    // alpha byte is masked out of the expected word.
    for (size_t i = 0; i < pixels.size(); ++i)
        wrong += pixels[i] != (words[i] & 0xFFFFFFu) ? 1 : 0;
    EXPECT_EQ(0, wrong) << "first pixel " << std::hex << pixels[0] << ", last " << pixels.back();
    glDeleteTextures(1, &texture);
}

class ShaderProgramTest : public GLContextFixture
{
protected:
    /** The info log of text compiled as a shader of type, straight through OpenGL. */
    static std::string compileLog(GLenum type, const std::string& text)
    {
        const GLuint shader = glCreateShader(type);
        const char* source = text.c_str();
        glShaderSource(shader, 1, &source, nullptr);
        glCompileShader(shader);
        // The reported length includes the terminating null, while the written count does not.
        // Resizing to the latter makes the text comparable with an exception's message.
        GLint length = 0;
        glGetShaderiv(shader, GL_INFO_LOG_LENGTH, &length);
        std::string log(static_cast<size_t>(length), '\0');
        GLsizei written = 0;
        glGetShaderInfoLog(shader, length, &written, log.data());
        log.resize(static_cast<size_t>(written));
        glDeleteShader(shader);
        return log;
    }
};

TEST_F(ShaderProgramTest, WithoutResourcesTheDefaultsAreBuiltAndOnlyTheProjectionIsSet)
{
    setTraceFlag(true);
    const int64_t before = getGLObjectCount();
    {
        ShaderProgram program("vert-scaling.glsl", "frag-scaling.glsl");
        ASSERT_NE(0u, program.getProgram());
        EXPECT_FALSE(program.needsReload());
        EXPECT_EQ(1u, countLines("Vertex shader vert-scaling.glsl not found in resources, falling back on default"));
        EXPECT_EQ(1u, countLines("Fragment shader frag-scaling.glsl not found in resources, falling back on default"));
        EXPECT_TRUE(capture.anyContains(std::string("Compiling vertex shader:\n") + kDefaultScalingVertexShader));
        EXPECT_TRUE(capture.anyContains(std::string("Compiling fragment shader:\n") + kDefaultScalingFragmentShader));
        // The temporary shaders are gone; the program stays.
        EXPECT_EQ(before + 1, getGLObjectCount());
        // A location of -1 means that the linked program has no such active uniform. setUniforms
        // is still given a resolution below and must cope with its absence without raising an
        // OpenGL error.
        EXPECT_EQ(-1, glGetUniformLocation(program.getProgram(), "_Resolution"));

        // Made current first, because glUniform calls act on the program in use. The value is then
        // read back from the program object itself, which shows that the matrix arrives element by
        // element, without transposing.
        program.use();
        const std::array<float, 16> projection = pixelProjection(800, 600);
        EXPECT_NO_THROW(program.setUniforms({800, 600}, projection));
        std::array<float, 16> set{};
        glGetUniformfv(program.getProgram(), glGetUniformLocation(program.getProgram(), "_MVP"), set.data());
        EXPECT_EQ(projection, set);
    }
    EXPECT_EQ(before, getGLObjectCount());
}

TEST_F(ShaderProgramTest, ShadersFromTheAppDomainAreUsed)
{
    write("app", "solid-vert.glsl",
          "#version 330\nlayout(location = 0) in vec3 inPos;\nuniform mat4x4 _MVP;\n"
          "void main() { gl_Position = _MVP * vec4(inPos, 1); }\n");
    write("app", "solid-frag.glsl",
          "#version 330\nout vec4 fragColor;\nuniform vec2 _Resolution;\n"
          "void main() { fragColor = vec4(_Resolution / 256.0, 0.25, 1.0); }\n");
    ShaderProgram program("solid-vert.glsl", "solid-frag.glsl");
    VertexArrayObject vao;
    cGLRectList all;
    all.add({0, 0, 64, 64});
    vao.addRects(all, 64, 64);
    program.use();
    // The resolution deliberately differs from the 64 x 64 target. The fragment shader turns it
    // into a colour, so the pixel at (32, 32) proves that these very values were passed on.
    program.setUniforms({64, 128}, pixelProjection(64, 64));
    vao.draw();
    checkGLError();
    // (64, 128) / 256 and 0.25 as bytes.
    EXPECT_EQ(0x408040u, GLTest::readTarget(64, 64)[64 * 32 + 32]);
}

TEST_F(ShaderProgramTest, AShaderThatDoesNotCompileThrowsTheDriversLogAndReleasesEverything)
{
    // The semicolon after vec4(1.0) is missing, which is a syntax error in either shader stage.
    const std::string broken = "#version 330\nout vec4 fragColor;\nvoid main() { fragColor = vec4(1.0) }\n";
    const struct
    {
        const char* vertexName;
        const char* fragmentName;
        GLenum brokenType;
    } cases[] = {
        {"broken.glsl", "frag-scaling.glsl", GL_VERTEX_SHADER},
        {"vert-scaling.glsl", "broken.glsl", GL_FRAGMENT_SHADER},
    };
    write("app", "broken.glsl", broken);
    for (const auto& c : cases)
    {
        const int64_t before = getGLObjectCount();
        // Log texts differ between drivers, so the expected one comes from compiling the same text
        // for the same stage here.
        const std::string expectedLog = compileLog(c.brokenType, broken);
        ASSERT_FALSE(expectedLog.empty());
        try
        {
            ShaderProgram program(c.vertexName, c.fragmentName);
            ADD_FAILURE() << "no throw";
        }
        catch (const ShaderCompileError& e)
        {
            EXPECT_EQ(expectedLog, e.what());
        }
        // When a constructor throws, the object's own destructor does not run; only members and
        // locals already built are cleaned up. In the second case the vertex shader has compiled
        // before the fragment shader fails, so its release is checked as well.
        EXPECT_EQ(before, getGLObjectCount()) << c.vertexName;
        EXPECT_NO_THROW(checkGLError());
    }
}

TEST_F(ShaderProgramTest, AProgramThatDoesNotLinkThrowsItsLogAndReleasesEverything)
{
    // The fragment shader calls a function that no stage defines: it compiles, but does not link.
    write("app", "unmatched-frag.glsl",
          "#version 330\nout vec4 fragColor;\nvec4 missing();\nvoid main() { fragColor = missing(); }\n");
    const int64_t before = getGLObjectCount();
    try
    {
        ShaderProgram program("vert-scaling.glsl", "unmatched-frag.glsl");
        ADD_FAILURE() << "no throw";
    }
    catch (const ShaderLinkError& e)
    {
        // The wording of a link log depends on the driver, so only the name of the undefined
        // function is looked for.
        EXPECT_NE(std::string(e.what()).find("missing"), std::string::npos) << e.what();
    }
    EXPECT_EQ(before, getGLObjectCount());
}

class GLStateBackupTest : public GLContextFixture
{
};

TEST_F(GLStateBackupTest, PutsBackEveryBindingItSaved)
{
    ShaderProgram program("vert-scaling.glsl", "frag-scaling.glsl");
    GLuint textures[2];
    GLuint arrays[2];
    GLuint buffers[4];
    glGenTextures(2, textures);
    glGenVertexArrays(2, arrays);
    glGenBuffers(4, buffers);

    // The backup must work both when its scope ends normally and when an exception unwinds it.
    for (const bool throwing : {false, true})
    {
        // The state the backup must find again.
        glUseProgram(program.getProgram());
        // A texture binding belongs to the active unit, so the unit is chosen before the texture
        // is bound.
        glActiveTexture(GL_TEXTURE1);
        glBindTexture(GL_TEXTURE_2D, textures[0]);
        // The element buffer binding is part of the vertex array's state, so the array is bound
        // first: buffers[1] then belongs to arrays[0], and buffers[3] below to arrays[1].
        glBindVertexArray(arrays[0]);
        glBindBuffer(GL_ARRAY_BUFFER, buffers[0]);
        glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, buffers[1]);
        // 7 differs from the default of 0, so a restore that merely set the default would fail.
        glPixelStorei(GL_UNPACK_ROW_LENGTH, 7);
        glEnable(GL_BLEND);
        glEnable(GL_SCISSOR_TEST);
        try
        {
            const cGLStateBackup backup;
            glUseProgram(0);
            glActiveTexture(GL_TEXTURE0);
            glBindTexture(GL_TEXTURE_2D, textures[1]);
            glBindVertexArray(arrays[1]);
            glBindBuffer(GL_ARRAY_BUFFER, buffers[2]);
            glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, buffers[3]);
            glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
            glDisable(GL_BLEND);
            glDisable(GL_SCISSOR_TEST);
            if (throwing)
                throw std::runtime_error("passing");
        }
        catch (const std::runtime_error&)
        {
        }
        const auto get = [](GLenum what) {
            GLint value = -1;
            glGetIntegerv(what, &value);
            return value;
        };
        EXPECT_EQ(GLint(program.getProgram()), get(GL_CURRENT_PROGRAM)) << throwing;
        // The 2D texture query on the next line reads the active unit, so it finds textures[0]
        // only if unit 1 is active again.
        EXPECT_EQ(GL_TEXTURE1, get(GL_ACTIVE_TEXTURE)) << throwing;
        EXPECT_EQ(GLint(textures[0]), get(GL_TEXTURE_BINDING_2D)) << throwing;
        EXPECT_EQ(GLint(arrays[0]), get(GL_VERTEX_ARRAY_BINDING)) << throwing;
        EXPECT_EQ(GLint(buffers[0]), get(GL_ARRAY_BUFFER_BINDING)) << throwing;
        EXPECT_EQ(GLint(buffers[1]), get(GL_ELEMENT_ARRAY_BUFFER_BINDING)) << throwing;
        EXPECT_EQ(7, get(GL_UNPACK_ROW_LENGTH)) << throwing;
        EXPECT_TRUE(glIsEnabled(GL_BLEND)) << throwing;
        EXPECT_TRUE(glIsEnabled(GL_SCISSOR_TEST)) << throwing;
        // The other way round: switched off stays off.
        glDisable(GL_BLEND);
        glDisable(GL_SCISSOR_TEST);
        {
            const cGLStateBackup backup;
            glEnable(GL_BLEND);
            glEnable(GL_SCISSOR_TEST);
        }
        EXPECT_FALSE(glIsEnabled(GL_BLEND)) << throwing;
        EXPECT_FALSE(glIsEnabled(GL_SCISSOR_TEST)) << throwing;
    }
    glBindVertexArray(0);
    glDeleteBuffers(4, buffers);
    glDeleteVertexArrays(2, arrays);
    glDeleteTextures(2, textures);
    EXPECT_NO_THROW(checkGLError());
}

class GLObjectTest : public GLContextFixture
{
};

TEST_F(GLObjectTest, ObjectsAreCountedAndANameOfZeroIsNever)
{
    setTraceFlag(true);
    const int64_t before = getGLObjectCount();
    {
        VertexArrayObject vao;
        // One vertex array and its three buffers, for positions, texture coordinates and indices.
        EXPECT_EQ(before + 4, getGLObjectCount());
        cGLObject texture = cGLObject::create(eGLObjectKind::texture);
        EXPECT_EQ(before + 5, getGLObjectCount());
        // Moving hands the name over without creating or destroying anything, so the count stays
        // the same and the texture is released once, by the new holder.
        cGLObject moved = std::move(texture);
        texture.reset(); // holds no name any more: nothing is counted down
        EXPECT_EQ(before + 5, getGLObjectCount());
        EXPECT_EQ(1u, countLines("OpenGL object Texture created, count is " + std::to_string(before + 5)));
    }
    EXPECT_EQ(before, getGLObjectCount());
    // Released in the order: texture, then index, texture-coordinate and position buffers, then the array.
    const std::vector<std::string> destroyed = linesStartingWith("OpenGL object");
    // The prefix also matches the lines about creation, so only the last five are compared. This
    // check keeps end() - 5 inside the vector.
    ASSERT_GE(destroyed.size(), 5u);
    const std::vector<std::string> last(destroyed.end() - 5, destroyed.end());
    const std::string n = std::to_string(before);
    // Locals are destroyed in reverse order of declaration, so the moved texture goes before the
    // vertex array object. The count falls from before + 4 to before, one step for each line.
    EXPECT_EQ((std::vector<std::string>{
                  "OpenGL object Texture destroyed, count is " + std::to_string(before + 4),
                  "OpenGL object BufferObject destroyed, count is " + std::to_string(before + 3),
                  "OpenGL object BufferObject destroyed, count is " + std::to_string(before + 2),
                  "OpenGL object BufferObject destroyed, count is " + std::to_string(before + 1),
                  "OpenGL object VertexArrayObject destroyed, count is " + n}),
              last);
}
} // namespace
