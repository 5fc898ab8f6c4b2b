// The editor on a real display: opened in a desktop window by the render host's editor helpers, read back from the
// screen (X root window) and driven with real X input (xdotool). The window behind it is the fake window of
// EditorFakes.h, which paints known rectangles into its back buffer and a marker where the mouse is.

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "../../tamber/globals/TamberGlobalsFixture.h"
#include "../../tamber/gui/OpenGLHelpersTestHooks.h"
#include "EditorFakes.h"
#include "EditorHost.h"
#include "EditorTestSupport.h"
#include "JuceWrapOpenGLRendererTestHooks.h"
#include "tamber/gui/OpenGLHelpers.h"
#include "tamber/resources/TamberResourcesDomains.h"
#include "utilities/Alerts.h"
#include "wrapper/JUCE/JuceWrapEditorComponent.h"
#include "wrapper/JUCE/JuceWrapOpenGLRenderer.h"

using namespace EditorFakes;
using RenderHost::cEditorWindow;
using RenderHost::cScreenshot;

namespace
{
constexpr uint32_t kRed = 0xFFE01010u;
constexpr uint32_t kBlue = 0xFF1020C0u;
constexpr uint32_t kGreen = 0xFF10C020u;
constexpr uint32_t kMarker = 0xFFF0F000u;
constexpr uint32_t kGround = 0xFF202020u;
constexpr const char* kDisabledAlert = "Failed to initialize graphics acceleration, it has been disabled.";

uint32_t failingGlewInit()
{
    return 4; // any code but GLEW's success
}

class JuceWrapEditorWindowTest : public TamberGlobalsFixture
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
    }
    void TearDown() override
    {
        shown.reset();
        EditorTestSupport::pump(20);
        setGlewInitForTesting(nullptr);
        setGLErrorSourceForTesting(nullptr);
        setAlertPresenter(nullptr);
        setTraceFlag(false);
        TamberGlobalsFixture::TearDown();
    }

    /** The picture: a dark ground with a red and a blue rectangle, and a one-pixel green column at back-buffer x
        101 (which shows any scaling); in back-buffer pixels of f per window unit. */
    void paintPicture(cFakeWindow& window, int32_t f, bool retina)
    {
        window.fill(400 * f, 300 * f, retina);
        window.paintRect(0, 0, 400 * f, 300 * f, kGround);
        window.paintRect(20 * f, 30 * f, 100 * f, 60 * f, kRed);
        window.paintRect(200 * f, 150 * f, 120 * f, 90 * f, kBlue);
        window.paintRect(101, 0, 1, 20 * f, kGreen);
        window.markerColour = kMarker;
    }

    /** Opens the editor (zoom, back-buffer factor) on the screen and waits until the picture shows. */
    void open(float zoom, int32_t factor, bool expectRenderer)
    {
        processor.plug.zoom = zoom;
        processor.plug.onWindow = [this, factor](cFakeWindow& window) { paintPicture(window, factor, factor == 2); };
        shown = std::make_unique<cEditorWindow>(processor);
        ASSERT_TRUE(shown->waitUntilShowing());
        editor = dynamic_cast<JuceWrapEditorComponent*>(shown->getEditor());
        ASSERT_NE(nullptr, editor);
        if (expectRenderer)
        {
            ASSERT_TRUE(EditorTestSupport::pumpUntil([this] { return editor->hasRenderer(); }))
                << "no OpenGL renderer on this display: " << failureLines();
        }
        ASSERT_TRUE(EditorTestSupport::pumpUntil([&] {
            const auto s = shot();
            return s && s->at(static_cast<int>(60 * zoom), static_cast<int>(60 * zoom)) == kRed &&
                   s->at(static_cast<int>(260 * zoom), static_cast<int>(200 * zoom)) == kBlue;
        })) << "the picture never reached the screen";
    }

    /** The log's lines about exceptions and OpenGL, for a failure message. */
    std::string failureLines()
    {
        std::string lines;
        for (const std::string& line : capture.texts())
            if (line.find("xception") != std::string::npos || line.find("OpenGL") != std::string::npos ||
                line.find("GLEW") != std::string::npos || line.find("DIAG") != std::string::npos)
                lines += line + "\n";
        return lines;
    }

    /** The editor's area on the screen. */
    std::optional<cScreenshot> shot()
    {
        const juce::Rectangle<int> area = shown->getScreenBounds();
        std::string error;
        auto s = RenderHost::captureScreen(area.getX(), area.getY(), area.getWidth(), area.getHeight(), error);
        EXPECT_TRUE(s.has_value()) << error;
        return s;
    }

    /** Saves s among the test artefacts as name.png (for a look when a case fails). */
    static void keep(const cScreenshot& s, const std::string& name)
    {
        std::string error;
        EXPECT_TRUE(RenderHost::savePNG(s, RenderHost::artefactFolder() + "/" + name + ".png", error)) << error;
    }

    void writeMarker() { write("user", "Settings/no_opengl.txt", "test"); }
    std::string installerMarkerPath() const
    {
        return folderOf((std::string(getOnlineInstallerName()) + "/user").c_str()) + "Settings/no_opengl.txt";
    }
    std::vector<std::string> shownAlerts()
    {
        std::lock_guard<std::mutex> lock(alertMutex);
        return alerts;
    }

    cEditorProcessor processor;
    std::unique_ptr<cEditorWindow> shown;
    JuceWrapEditorComponent* editor = nullptr;
    std::mutex alertMutex;
    std::vector<std::string> alerts;
};

/** Where the screen's pixel differs from expected, as text (empty when they are equal). */
std::string firstDifference(const cScreenshot& a, const cScreenshot& b)
{
    if (a.width != b.width || a.height != b.height)
        return "sizes differ";
    for (int y = 0; y < a.height; ++y)
        for (int x = 0; x < a.width; ++x)
            if (a.at(x, y) != b.at(x, y))
            {
                std::ostringstream text;
                text << "(" << x << ", " << y << "): " << std::hex << a.at(x, y) << " against " << b.at(x, y);
                return text.str();
            }
    return {};
}

} // namespace

// Both roads put the window's pixels at their places: unscaled at zoom 1, and at zoom 2 from a 2× back buffer
// (one back-buffer pixel per editor pixel: the green column stays one pixel wide).
TEST_F(JuceWrapEditorWindowTest, TheScreenShowsTheWindowsPixelsAtTheirPlaces)
{
    REQUIRE_DISPLAY();
    struct Case
    {
        const char* name;
        bool openGL;
        float zoom;
        int32_t factor;
    };
    const Case cases[] = {{"image-zoom1", false, 1.0f, 1},       {"image-zoom1-retina", false, 1.0f, 2},
                          {"image-zoom2-retina", false, 2.0f, 2}, {"opengl-zoom1", true, 1.0f, 1},
                          {"opengl-zoom1-retina", true, 1.0f, 2}, {"opengl-zoom2-retina", true, 2.0f, 2}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(folderOf("user") + "Settings");
        if (!c.openGL)
            writeMarker();
        open(c.zoom, c.factor, c.openGL);
        EXPECT_EQ(c.openGL, editor->isOpenGLEnabled());
        EXPECT_EQ(static_cast<int>(400 * c.zoom), editor->getWidth());
        EXPECT_EQ(static_cast<int>(300 * c.zoom), editor->getHeight());
        const auto s = shot();
        ASSERT_TRUE(s);
        keep(*s, std::string("editor-") + c.name);
        const float z = c.zoom;
        const auto at = [&](float wx, float wy) { return s->at(static_cast<int>(wx * z), static_cast<int>(wy * z)); };
        EXPECT_EQ(kRed, at(20.0f, 30.0f));   // first pixel of the red rectangle
        EXPECT_EQ(kRed, at(119.5f, 89.5f));  // its last
        EXPECT_EQ(kGround, at(120.5f, 60.0f));
        EXPECT_EQ(kGround, at(60.0f, 90.5f));
        EXPECT_EQ(kBlue, at(200.0f, 150.0f));
        EXPECT_EQ(kBlue, at(319.5f, 239.5f));
        EXPECT_EQ(kGround, at(350.0f, 280.0f));
        // The one-pixel column: back-buffer x 101 is editor x 101 where one back-buffer pixel is one editor pixel
        // (zoom 1, or a 2× buffer at zoom 2); a 2× buffer at zoom 1 is drawn at half size.
        if (static_cast<float>(c.factor) == c.zoom)
        {
            EXPECT_EQ(kGreen, s->at(101, 5));
            EXPECT_NE(kGreen, s->at(100, 5));
            EXPECT_NE(kGreen, s->at(102, 5));
        }
        shown.reset();
        EditorTestSupport::pump(20);
    }
}

// Frames come only when the window asks: an editor whose window asks for nothing draws nothing, with OpenGL as
// without; one whose window asks for a repaint every 2 ms draws at most 60 frames a second, and still draws.
TEST_F(JuceWrapEditorWindowTest, FramesComeOnlyOnRequestAndAtMostSixtyASecond)
{
    REQUIRE_DISPLAY();
    for (const bool openGL : {true, false})
    {
        SCOPED_TRACE(openGL ? "opengl" : "image");
        std::filesystem::remove_all(folderOf("user") + "Settings");
        if (!openGL)
            writeMarker();
        open(1.0f, 1, openGL);
        cFakeWindow& window = *processor.plug.window;
        // The first frames settle: until none came for half a second (a frame that waited for the display to finish
        // the one before it may follow late on a loaded machine).
        int quiet = 0;
        for (int waited = 0; quiet < 5 && waited < 100; ++waited)
        {
            const int drawn = window.draws.load();
            EditorTestSupport::pump(100);
            quiet = window.draws.load() == drawn ? quiet + 1 : 0;
        }
        const int settled = window.draws.load();
        EditorTestSupport::pump(1000);
        EXPECT_EQ(window.draws.load(), settled) << "a still window makes no frame";

        const int before = window.draws.load();
        const double start = juce::Time::getMillisecondCounterHiRes();
        while (juce::Time::getMillisecondCounterHiRes() - start < 1000.0)
        {
            editor->invalidateRect(20, 30, 10, 10);
            EditorTestSupport::pump(2);
        }
        const double seconds = (juce::Time::getMillisecondCounterHiRes() - start) / 1000.0;
        EditorTestSupport::pump(100);
        const int frames = window.draws.load() - before;
        EXPECT_GE(frames, 5) << "repaints asked for are drawn";
        EXPECT_LE(frames, static_cast<int>(std::ceil(60.0 * seconds)) + 2) << frames << " in " << seconds << " s";
        shown.reset();
        EditorTestSupport::pump(20);
    }
}

// Without a driver failure the OpenGL road and the image road give the same screen, pixel for pixel.
TEST_F(JuceWrapEditorWindowTest, TheOpenGLRoadMatchesTheImageRoadPixelForPixel)
{
    REQUIRE_DISPLAY();
    open(1.0f, 1, true);
    const auto throughOpenGL = shot();
    ASSERT_TRUE(throughOpenGL);
    keep(*throughOpenGL, "road-opengl");

    // The popup field over the red rectangle: the renderer leaves the field's area to it, around it red stays,
    // frame after frame. The field closes when it loses the keyboard focus, which a virtual display without a window
    // manager may take at any time: it is shown again then, and only shots taken while it stays up count.
    auto& field = editor->getPopup()->getTextEditor();
    int goodShots = 0;
    std::optional<cScreenshot> withField;
    ASSERT_TRUE(EditorTestSupport::pumpUntil([&] {
        if (!field.isVisible())
        {
            goodShots = 0;
            editor->showTextEditor(40, 50, 60, 20, L"", false, 0, 0);
            editor->repaint();
            return false;
        }
        withField = shot();
        if (!field.isVisible() || !withField)
            return false;
        const bool good = withField->at(70, 60) != kRed && withField->at(42, 52) != kRed &&
                          withField->at(37, 60) == kRed && withField->at(70, 75) == kRed;
        goodShots = good ? goodShots + 1 : 0;
        EditorTestSupport::pump(40);
        return goodShots == 4;
    })) << "the field's area was painted over";
    keep(*withField, "road-opengl-popup");
    shown.reset();
    EditorTestSupport::pump(20);

    writeMarker();
    open(1.0f, 1, false);
    EXPECT_FALSE(editor->isOpenGLEnabled());
    const auto throughImage = shot();
    ASSERT_TRUE(throughImage);
    keep(*throughImage, "road-image");
    EXPECT_EQ("", firstDifference(*throughOpenGL, *throughImage));
}

// Real X input: xdotool's pointer reaches the window in window units and the marker it draws shows on the screen at
// the next paint; a click gives a press and a release; a key gives a key-down and a key-up by name.
TEST_F(JuceWrapEditorWindowTest, RealMouseAndKeysReachTheWindow)
{
    REQUIRE_DISPLAY();
    for (const float zoom : {1.0f, 2.0f})
    {
        SCOPED_TRACE(zoom);
        open(zoom, 1, true);
        const juce::Rectangle<int> area = shown->getScreenBounds();
        const int px = area.getX() + static_cast<int>(300 * zoom);
        const int py = area.getY() + static_cast<int>(60 * zoom);
        ASSERT_EQ(0, RenderHost::runXdotool({"mousemove", std::to_string(px), std::to_string(py)}));
        const std::string move = "move " + fmt(300.0f) + " " + fmt(60.0f);
        ASSERT_TRUE(EditorTestSupport::pumpUntil([&] {
            return std::find(processor.plug.calls.begin(), processor.plug.calls.end(), move) !=
                   processor.plug.calls.end();
        })) << "the window never got " << move;
        ASSERT_TRUE(EditorTestSupport::pumpUntil([&] {
            const auto s = shot();
            return s && s->at(static_cast<int>(300 * zoom), static_cast<int>(60 * zoom)) == kMarker;
        })) << "the marker never showed";
        const auto s = shot();
        ASSERT_TRUE(s);
        keep(*s, "marker-zoom" + std::to_string(static_cast<int>(zoom)));
        EXPECT_EQ(kGround, s->at(static_cast<int>(310 * zoom), static_cast<int>(60 * zoom)));

        processor.plug.calls.clear();
        ASSERT_EQ(0, RenderHost::runXdotool({"click", "1"}));
        const std::vector<std::string> click{"down " + fmt(300.0f) + " " + fmt(60.0f) + " 0",
                                             "up " + fmt(300.0f) + " " + fmt(60.0f) + " 0"};
        ASSERT_TRUE(EditorTestSupport::pumpUntil([&] {
            std::vector<std::string> buttons;
            for (const std::string& call : processor.plug.calls)
                if (call.rfind("down", 0) == 0 || call.rfind("up", 0) == 0)
                    buttons.push_back(call);
            return buttons == click;
        })) << "calls: " << ::testing::PrintToString(processor.plug.calls);

        processor.plug.calls.clear();
        editor->grabKeyboardFocus();
        EditorTestSupport::pump(50);
        ASSERT_EQ(0, RenderHost::runXdotool({"key", "a"}));
        ASSERT_TRUE(EditorTestSupport::pumpUntil([&] {
            const auto& calls = processor.plug.calls;
            return std::find(calls.begin(), calls.end(), "key 0 a") != calls.end() &&
                   std::find(calls.begin(), calls.end(), "key 1 a") != calls.end();
        })) << "calls: " << ::testing::PrintToString(processor.plug.calls);
        shown.reset();
        processor.plug.calls.clear();
        EditorTestSupport::pump(20);
    }
}

// A driver on which GLEW cannot start: the log names the failure, the marker turns OpenGL off for later editors,
// the user is told once, and this editor draws through the image road.
TEST_F(JuceWrapEditorWindowTest, AFailingDriverFallsBackToTheImageRoadAndMarksOpenGLOff)
{
    REQUIRE_DISPLAY();
    setGlewInitForTesting(&failingGlewInit);
    open(1.0f, 1, false);
    ASSERT_TRUE(EditorTestSupport::pumpUntil([this] { return !shownAlerts().empty(); }));
    EXPECT_TRUE(editor->isOpenGLEnabled()); // the context stays attached; it has no renderer
    EXPECT_FALSE(editor->hasRenderer());
    EXPECT_TRUE(capture.anyContains("glewInit failed: 4"));
    EXPECT_TRUE(capture.anyContains("newOpenGLContextCreated exception: Failed to initialize GLEW"));
    std::ifstream marker(installerMarkerPath());
    std::string text((std::istreambuf_iterator<char>(marker)), std::istreambuf_iterator<char>());
    EXPECT_EQ("openGLAlertAndDisable", text);
    EditorTestSupport::pump(200);
    EXPECT_EQ((std::vector<std::string>{kDisabledAlert}), shownAlerts());
    const auto s = shot();
    ASSERT_TRUE(s);
    EXPECT_EQ(kRed, s->at(60, 60));
    shown.reset();
    EditorTestSupport::pump(20);

    // The next editor reads the marker and attaches no context.
    setGlewInitForTesting(nullptr);
    open(1.0f, 1, false);
    EXPECT_FALSE(editor->isOpenGLEnabled());
    EXPECT_EQ(nullptr, editor->getOpenGLContext().getTargetComponent());
}

// A GL error while the renderer draws: the renderer goes, the line is logged, OpenGL is marked off, and the same
// editor goes on drawing through the image road.
TEST_F(JuceWrapEditorWindowTest, ARendererErrorInPaintFallsBackToTheImageRoad)
{
    REQUIRE_DISPLAY();
    open(1.0f, 1, true);
    setGLErrorSourceForTesting([]() -> uint32_t { return 0x505; });
    editor->repaint();
    ASSERT_TRUE(EditorTestSupport::pumpUntil([this] { return !editor->hasRenderer(); }));
    setGLErrorSourceForTesting(nullptr);
    EXPECT_TRUE(capture.anyContains("JuceWrapEditorComponent::paint exception: OpenGL error: GL_OUT_OF_MEMORY"))
        << failureLines();
    EXPECT_TRUE(std::filesystem::exists(installerMarkerPath()));
    ASSERT_TRUE(EditorTestSupport::pumpUntil([this] { return !shownAlerts().empty(); }));
    editor->repaint();
    ASSERT_TRUE(EditorTestSupport::pumpUntil([&] {
        const auto s = shot();
        return s && s->at(60, 60) == kRed && s->at(260, 200) == kBlue;
    }));
}
