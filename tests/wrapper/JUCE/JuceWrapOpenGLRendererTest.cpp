/*
 * Checks the OpenGL renderer in three stages: its projection matrix as plain arithmetic, its
 * failure handling with glewInit replaced, and its drawing in a real context. The fixtures build
 * on one another: the base records alerts and finds the marker file, the next adds a context of a
 * chosen size, and the last changes that size. In the drawing tests, pixel words enter the texture
 * through createTexture or a dirty rectangle, render draws the listed rectangles, and the target
 * is read back and compared. The glewInit replacement and the trace flag outlive a single
 * renderer, so the base fixture's TearDown puts them back.
 */
#include <gtest/gtest.h>

#include "../../tamber/gui/GLTestContext.h" // GLEW before anything that may pull in gl.h

#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "../../tamber/globals/TamberGlobalsFixture.h"
#include "JuceWrapOpenGLRendererTestHooks.h"
#include "tamber/resources/TamberResourcesDomains.h"
#include "utilities/Alerts.h"
#include "wrapper/JUCE/JuceWrapOpenGLRenderer.h"

namespace
{
constexpr const char* kDisabledAlert = "Failed to initialize graphics acceleration, it has been disabled.";

// ---------------------------------------------------------------------------------------------------------------
// The projection (no OpenGL)

TEST(JuceWrapOpenGLRendererProjectionTest, MapsTexturePixelsToClipSpaceWithTheFirstRowAtTheTop)
{
    const struct
    {
        // The off-centre case tells the axes apart: x = 100 of 400 gives 2 * 100 / 400 - 1 = -0.5,
        // while y = 225 of 300 gives 1 - 2 * 225 / 300 = -0.5, because y runs downwards in the
        // texture and upwards in clip space.
        float width, height, x, y, clipX, clipY;
    } cases[] = {
        {800, 600, 0, 0, -1, 1},     {800, 600, 800, 600, 1, -1}, {800, 600, 400, 300, 0, 0},
        {800, 600, 800, 0, 1, 1},    {800, 600, 0, 600, -1, -1},  {400, 300, 100, 225, -0.5f, -0.5f},
        {1600, 960, 1600, 960, 1, -1},
    };
    for (const auto& c : cases)
    {
        const std::array<float, 16> m = JuceWrapOpenGLRenderer::makeProjection(c.width, c.height);
        // Column-major: element (row r, column k) is m[k * 4 + r]; the point is (x, y, 0, 1).
        const float v[4] = {c.x, c.y, 0.0f, 1.0f};
        float out[4] = {};
        for (int r = 0; r < 4; ++r)
            for (int k = 0; k < 4; ++k)
                out[r] += m[static_cast<size_t>(k * 4 + r)] * v[k];
        EXPECT_FLOAT_EQ(c.clipX, out[0]) << c.x << ", " << c.y;
        EXPECT_FLOAT_EQ(c.clipY, out[1]) << c.x << ", " << c.y;
        EXPECT_FLOAT_EQ(0.0f, out[2]);
        // With w at 1 the perspective division changes nothing, so out[0] and out[1] are already
        // the final positions.
        EXPECT_FLOAT_EQ(1.0f, out[3]);
    }
}

// ---------------------------------------------------------------------------------------------------------------
// The context road's failures (no OpenGL: glewInit is replaced)

uint32_t failingGlewInit()
{
    return 4; // any code but GLEW_OK
}

class RendererFixtureBase : public TamberGlobalsFixture
{
protected:
    void SetUp() override
    {
        TamberGlobalsFixture::SetUp();
        // The title is dropped and the message kept. The tests compare the entire list, so a
        // second alert fails them just as a missing one does.
        setAlertPresenter([this](const std::string&, const std::string& message) {
            std::lock_guard<std::mutex> lock(alertMutex);
            alerts.push_back(message);
            return true;
        });
    }
    void TearDown() override
    {
        // A replacement left in place would reach the next test that initialises GLEW.
        setGlewInitForTesting(nullptr);
        setTraceFlag(false);
        TamberGlobalsFixture::TearDown();
    }
    std::vector<std::string> shownAlerts()
    {
        // Returns a copy made under the lock, so callers can compare it without holding
        // alertMutex.
        std::lock_guard<std::mutex> lock(alertMutex);
        return alerts;
    }
    std::string markerPath() const
    {
        // "Settings" is appended without a separator, so the path relies on folderOf ending its
        // result with one.
        return folderOf((std::string(getOnlineInstallerName()) + "/user").c_str()) + "Settings/no_opengl.txt";
    }
    static std::string readFile(const std::string& path)
    {
        // A file that cannot be opened gives an empty string instead of an exception, so a missing
        // marker shows up as a failed comparison.
        std::ifstream in(path, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    // Guards alerts, which the presenter fills and the tests clear and read.
    std::mutex alertMutex;
    std::vector<std::string> alerts;
};

class JuceWrapOpenGLRendererFailureTest : public RendererFixtureBase
{
};

TEST_F(JuceWrapOpenGLRendererFailureTest, AFailureLogsWritesTheMarkerAndAlertsOnce)
{
    const struct
    {
        const char* name;
        // A plain function pointer, so the lambda used in the table below cannot capture anything.
        tGlewInitFunction glewInit;
        std::vector<std::string> lines; // whole trace texts
    } cases[] = {
        {"glewInit answers an error code", failingGlewInit,
         {"glewInit failed: 4", "newOpenGLContextCreated exception: Failed to initialize GLEW"}},
        // Written as it stands: no format argument is read for its "%s".
        {"something that is no standard exception", []() -> uint32_t { throw 42; },
         {"newOpenGLContextCreated unknown exception: %s"}},
    };
    for (const auto& c : cases)
    {
        // Trace, alerts and marker are all reset for each case. Otherwise the counts of one would
        // include the previous case, and its marker file could satisfy the check for this one.
        capture.clear();
        {
            std::lock_guard<std::mutex> lock(alertMutex);
            alerts.clear();
        }
        std::filesystem::remove(markerPath());
        setGlewInitForTesting(c.glewInit);
        const std::unique_ptr<JuceWrapOpenGLRenderer> renderer = createRendererForNewContext();
        // A failure comes back as a null renderer; even the thrown int must not escape from
        // createRendererForNewContext.
        EXPECT_EQ(nullptr, renderer) << c.name;
        for (const std::string& line : c.lines)
            EXPECT_EQ(1u, countLines(line)) << c.name << ": " << line;
        EXPECT_EQ("openGLAlertAndDisable", readFile(markerPath())) << c.name;
        EXPECT_EQ(std::vector<std::string>{kDisabledAlert}, shownAlerts()) << c.name;
    }
}

TEST_F(JuceWrapOpenGLRendererFailureTest, AMarkerThatCannotBeWrittenStillAlerts)
{
    // A file where the marker's folder should be: the write fails, the user is told all the same.
    write((std::string(getOnlineInstallerName()) + "/user").c_str(), "Settings", "not a folder");
    // Called directly, without a renderer or a context, so the file error is the one thing that
    // can go wrong here.
    EXPECT_NO_THROW(openGLAlertAndDisable());
    EXPECT_EQ(std::vector<std::string>{kDisabledAlert}, shownAlerts());
    EXPECT_TRUE(capture.anyContains("openGLAlertAndDisable"));
}

// ---------------------------------------------------------------------------------------------------------------
// With a context

class JuceWrapOpenGLRendererTest : public RendererFixtureBase
{
protected:
    void SetUp() override { setUpContext(16, 16); }
    // Takes the size as a parameter so that a derived fixture can pick another target without
    // creating a context twice. The assertion comes last: if the context fails, GoogleTest skips
    // the test body but still runs TearDown.
    void setUpContext(int width, int height)
    {
        RendererFixtureBase::SetUp();
        targetWidth = width;
        targetHeight = height;
        context = std::make_unique<GLTest::cContext>(width, height);
        ASSERT_TRUE(context->ok()) << context->error;
    }
    void TearDown() override
    {
        // Undoes the setup in reverse: the context goes before the globals that were set up ahead
        // of it.
        context.reset();
        RendererFixtureBase::TearDown();
    }
    /** The texture's words as the renderer holds them. */
    static std::vector<uint32_t> textureWords(const JuceWrapOpenGLRenderer& renderer)
    {
        std::vector<uint32_t> words(static_cast<size_t>(renderer.getTextureWidth() * renderer.getTextureHeight()));
        glBindTexture(GL_TEXTURE_2D, renderer.getTexture());
        // Zero means rows are packed at the texture's own width, which is how words is sized; a
        // leftover row length would make the read run past its end.
        glPixelStorei(GL_PACK_ROW_LENGTH, 0);
        // This packed type puts the first component in the top byte, so the texture's red channel
        // holds the alpha byte of a 0xAARRGGBB word, green holds red, blue holds green and alpha
        // holds blue.
        glGetTexImage(GL_TEXTURE_2D, 0, GL_RGBA, GL_UNSIGNED_INT_8_8_8_8, words.data());
        glBindTexture(GL_TEXTURE_2D, 0);
        return words;
    }
    static cDirtyRect wholeOf(const std::vector<uint32_t>& pixels, int32_t width, int32_t height)
    {
        // The stride is in bytes, hence width * 4. The rectangle points into the vector, which
        // must stay alive and keep its size until the upload is done.
        return {0, 0, width, height, width * 4, pixels.data()};
    }
    static cGLRectList listOf(std::initializer_list<cGLRect> rects)
    {
        cGLRectList list;
        for (const cGLRect& r : rects)
            list.add(r);
        return list;
    }
    void clearTarget()
    {
        // Black makes an undrawn pixel read back as 0, which the tests use to recognise places
        // that were left out.
        glClearColor(0, 0, 0, 1);
        glClear(GL_COLOR_BUFFER_BIT);
    }

    std::unique_ptr<GLTest::cContext> context;
    int targetWidth = 0;
    int targetHeight = 0;
};

/** 0xAARRGGBB as the 0x00RRGGBB the screen shows (the alpha byte plays no part). */
uint32_t shown(uint32_t word)
{
    return word & 0x00FFFFFFu;
}

TEST_F(JuceWrapOpenGLRendererTest, ArgbWordsReadBackAsTheirRedGreenAndBlue)
{
    // Four quadrants whose alpha bytes differ, so a swizzle that takes the wrong byte shows.
    const uint32_t quadrants[4] = {0xFF102030u, 0x00405060u, 0x80A0B0C0u, 0x12FF0080u};
    std::vector<uint32_t> pixels(16 * 16);
    // Integer division picks the quadrant: pixel (9, 3) has y / 8 = 0 and x / 8 = 1, so it takes
    // quadrants[1].
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 16; ++x)
            pixels[static_cast<size_t>(y * 16 + x)] = quadrants[(y / 8) * 2 + x / 8];
    JuceWrapOpenGLRenderer renderer;
    renderer.createTexture(16, 16, nullptr);
    clearTarget();
    // The texture was created without pixels, so the right colours can appear only if render
    // uploads the dirty rectangle before it draws.
    renderer.render({wholeOf(pixels, 16, 16)}, listOf({{0, 0, 16, 16}}));
    const std::vector<uint32_t> target = GLTest::readTarget(16, 16);
    for (size_t i = 0; i < target.size(); ++i)
        ASSERT_EQ(shown(pixels[i]), target[i]) << "pixel " << i % 16 << ", " << i / 16;
}

TEST_F(JuceWrapOpenGLRendererTest, OnlyTheListedRectanglesAreDrawnAndTheStateIsLeftAsItWas)
{
    std::vector<uint32_t> pixels(16 * 16, 0xFF336699u);
    JuceWrapOpenGLRenderer renderer;
    renderer.createTexture(16, 16, pixels.data());
    // A popup field at (4, 4, 3, 3), grown by one pixel, is cut out of the list.
    cGLRectList list = listOf({{0, 0, 16, 16}});
    // These are edges, not a size: left 4, top 4, right 8, bottom 8, so pixels 4 to 7 are cut on
    // both axes. A dirty rectangle, by contrast, is given as x, y, width and height.
    list.subtract({4, 4, 8, 8});
    clearTarget();
    GLuint otherTexture = 0;
    glGenTextures(1, &otherTexture);
    // Bound before the call so that restoring the binding can be told apart from merely unbinding
    // to 0.
    glBindTexture(GL_TEXTURE_2D, otherTexture);
    renderer.render({}, list);
    GLint bound = 0;
    glGetIntegerv(GL_TEXTURE_BINDING_2D, &bound);
    EXPECT_EQ(GLint(otherTexture), bound);
    // Starts at -1 so that a query that writes nothing cannot pass for "no program".
    GLint program = -1;
    glGetIntegerv(GL_CURRENT_PROGRAM, &program);
    EXPECT_EQ(0, program);
    const std::vector<uint32_t> target = GLTest::readTarget(16, 16);
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 16; ++x)
        {
            const bool inPopup = x >= 4 && x < 8 && y >= 4 && y < 8;
            ASSERT_EQ(inPopup ? 0u : 0x336699u, target[static_cast<size_t>(y * 16 + x)]) << x << ", " << y;
        }
    glDeleteTextures(1, &otherTexture);
}

TEST_F(JuceWrapOpenGLRendererTest, DirtyRectanglesReachTheTextureWhateverTheirRowStride)
{
    constexpr int32_t kWidth = 16;
    constexpr int32_t kHeight = 8;
    constexpr uint32_t kBefore = 0x11223344u;
    const struct
    {
        const char* name;
        int32_t strideWords; // 0: exactly the rectangle's width, nothing beyond its last row
    } cases[] = {{"the texture's row length", kWidth}, {"the rectangle's own rows", 0}, {"wider rows", kWidth + 9}};
    for (const auto& c : cases)
    {
        constexpr int32_t x = 3, y = 2, w = 5, h = 4;
        // The strides come to 16, 5 and 25 words, which makes the source buffers 3 * 16 + 5 = 53,
        // 20 and 80 words long.
        const int32_t stride = c.strideWords == 0 ? w : c.strideWords;
        // Allocated to end with the rectangle's last pixel, so a read beyond it is a read past the buffer.
        std::vector<uint32_t> source(static_cast<size_t>((h - 1) * stride + w));
        // Every word is different and none equals kBefore, so a shifted row or column shows. With
        // stride 16, texture pixel (4, 3) must hold source[1 * 16 + 1], which is 0xA0000011.
        for (size_t i = 0; i < source.size(); ++i)
            source[i] = 0xA0000000u + static_cast<uint32_t>(i);
        std::vector<uint32_t> before(kWidth * kHeight, kBefore);
        JuceWrapOpenGLRenderer renderer;
        renderer.createTexture(kWidth, kHeight, before.data());
        renderer.uploadTexture({{x, y, w, h, stride * 4, source.data()}});
        const std::vector<uint32_t> words = textureWords(renderer);
        for (int32_t ty = 0; ty < kHeight; ++ty)
            for (int32_t tx = 0; tx < kWidth; ++tx)
            {
                const bool inside = tx >= x && tx < x + w && ty >= y && ty < y + h;
                const uint32_t expected =
                    inside ? source[static_cast<size_t>((ty - y) * stride + (tx - x))] : kBefore;
                ASSERT_EQ(expected, words[static_cast<size_t>(ty * kWidth + tx)]) << c.name << " at " << tx << ", " << ty;
            }
        EXPECT_NO_THROW(checkGLError());
    }
}

TEST_F(JuceWrapOpenGLRendererTest, MakingAndDeletingARendererCountsItsTexture)
{
    setTraceFlag(true);
    // Counts are taken relative to this value, so objects that already exist do not matter.
    const int64_t n = getGLObjectCount();
    auto renderer = std::make_unique<JuceWrapOpenGLRenderer>();
    EXPECT_EQ(1u, countLines("OpenGL object Texture created, count is " + std::to_string(n + 1)));
    EXPECT_EQ(1u, countLines("JuceWrapOpenGLRenderer::JuceWrapOpenGLRenderer()"));
    renderer.reset();
    EXPECT_EQ(1u, countLines("OpenGL object Texture destroyed, count is " + std::to_string(n)));
    EXPECT_EQ(1u, countLines("JuceWrapOpenGLRenderer::~JuceWrapOpenGLRenderer()"));
    EXPECT_EQ(n, getGLObjectCount());
}

TEST_F(JuceWrapOpenGLRendererTest, ErrorsLeftBehindByGlewInitDoNotSwitchOpenGLOff)
{
    setGlewInitForTesting([]() -> uint32_t {
        glEnable(0xFFFF); // what GLEW's extension query can leave on a core context
        return GLEW_OK;
    });
    // OpenGL keeps an error flag until it is read, so an error left by glewInit would surface at a
    // later check and look like a failure of the renderer itself.
    const std::unique_ptr<JuceWrapOpenGLRenderer> renderer = createRendererForNewContext();
    EXPECT_NE(nullptr, renderer);
    EXPECT_TRUE(shownAlerts().empty());
    EXPECT_FALSE(std::filesystem::exists(markerPath()));
    // And the real glewInit on this context.
    setGlewInitForTesting(nullptr);
    EXPECT_NO_THROW(initialiseGLEW());
    EXPECT_NO_THROW(checkGLError());
}

class JuceWrapOpenGLRendererRetinaTest : public JuceWrapOpenGLRendererTest
{
protected:
    // Replaces the 16 x 16 setup instead of extending it, so just one context is made.
    void SetUp() override { setUpContext(400, 300); }
};

TEST_F(JuceWrapOpenGLRendererRetinaTest, ARetinaBackBufferFillsTheEditorWithItsResolutionSet)
{
    // Shaders from the product that show "_Resolution" in green and blue, the texture's red in red.
    write("app", "vert-scaling.glsl", kDefaultScalingVertexShader);
    // Both shader files are in place before the renderer is made. The texture's green channel
    // carries the word's red byte, and dividing by 1000 brings the resolution into the 0 to 1
    // range a colour can hold.
    write("app", "frag-scaling.glsl",
          "#version 330\nin vec2 uv;\nout vec4 fragColor;\nuniform sampler2D mainTexture;\nuniform vec2 _Resolution;\n"
          "void main() { fragColor = vec4(texture(mainTexture, uv).g, _Resolution / 1000.0, 1.0); }\n");
    // A 400 x 300 window at double resolution: an 800 x 600 back buffer.
    std::vector<uint32_t> backBuffer(800 * 600, 0xFF330000u);
    JuceWrapOpenGLRenderer renderer;
    renderer.createTexture(800, 600, nullptr);
    EXPECT_EQ(800, renderer.getTextureWidth());
    EXPECT_EQ(600, renderer.getTextureHeight());
    clearTarget();
    // Both rectangles are in texture pixels, not target pixels: the full 800 x 600 has to shrink
    // onto the 400 x 300 target.
    renderer.render({wholeOf(backBuffer, 800, 600)}, listOf({{0, 0, 800, 600}}));
    // 0x33, then 800 / 1000 and 600 / 1000 as bytes, on every pixel of the 400 x 300 editor.
    const std::vector<uint32_t> target = GLTest::readTarget(400, 300);
    size_t wrong = 0;
    // 0.8 * 255 = 204 = 0xCC and 0.6 * 255 = 153 = 0x99. The resolution must therefore be the
    // texture's size; the target's 400 x 300 would give 0x66 and 0x4D (or 0x4C). Mismatches are
    // counted so that a failure prints one line, not 120000.
    for (uint32_t pixel : target)
        wrong += pixel != 0x33CC99u ? 1 : 0;
    EXPECT_EQ(0u, wrong) << std::hex << target[0];
}
} // namespace
