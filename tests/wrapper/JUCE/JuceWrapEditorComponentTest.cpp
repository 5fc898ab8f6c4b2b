// The editor component over a fake plug and a fake window that records every call it gets and, when drawn, fills
// its dirty rectangles from a back buffer of known pixels.

#include "wrapper/JUCE/JuceWrapEditorComponent.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <iterator>
#include <chrono>
#include <cstdint>
#include <thread>
#include <memory>
#include <string>
#include <vector>

#include "../../tamber/globals/TamberGlobalsFixture.h"
#include "EditorFakes.h"
#include "EditorTestSupport.h"
#include "tamber/resources/TamberResourcesDomains.h"
#include "wrapper/JUCE/JuceWrapEditorMapping.h"
#include "wrapper/JUCE/JuceWrapFilter.h"

using EditorTestSupport::pump;
using EditorTestSupport::pumpUntil;
using namespace EditorFakes;

namespace
{

// Domains in a temporary tree: the OpenGL marker an editor reads (or a failure writes) stays inside the test.
class JuceWrapEditorComponentTest : public TamberGlobalsFixture
{
protected:
    void TearDown() override
    {
        editor.reset();
        pump(20);
        setTraceFlag(false);
        TamberGlobalsFixture::TearDown();
    }

    void make()
    {
        editor = std::make_unique<JuceWrapEditorComponent>(processor, plug);
        plug.calls.clear();
    }

    juce::MouseEvent eventAt(float x, float y, juce::ModifierKeys mods = {})
    {
        const juce::Time now = juce::Time::getCurrentTime();
        return juce::MouseEvent(juce::Desktop::getInstance().getMainMouseSource(), {x, y}, mods, 0.0f, 0.0f, 0.0f, 0.0f,
                                0.0f, editor.get(), editor.get(), now, {x, y}, now, 1, false);
    }

    /** Paints the whole editor into an image of its size and gives it back. */
    juce::Image paintEditor()
    {
        juce::Image target(juce::Image::ARGB, editor->getWidth(), editor->getHeight(), true);
        juce::Graphics g(target);
        editor->paint(g);
        return target;
    }

    cNullProcessor processor;
    cFakePlug plug;
    std::unique_ptr<JuceWrapEditorComponent> editor;
};

} // namespace

// The editor is the window size times the zoom, truncated; window units are editor pixels over the effective zoom.
TEST_F(JuceWrapEditorComponentTest, SizesFollowTheZoomAndTheWindowGetsItsOwnUnits)
{
    REQUIRE_DISPLAY();
    struct Case
    {
        int32_t w, h;
        float zoom;
        int editorW, editorH;
        float effective;
        const char* windowSize;
    };
    const Case cases[] = {
        {400, 300, 1.5f, 600, 450, 1.5f, "size 400 300"},
        {301, 300, 1.33f, 400, 399, 400.0f / 301.0f, "size 301 300"},
        {0, 300, 1.0f, 1, 300, 1.0f, "size 1 300"}, // a product without a width: no division by 0
        {400, 300, 0.0f, 400, 300, 1.0f, "size 400 300"},
    };
    for (const Case& c : cases)
    {
        plug = cFakePlug();
        plug.width = c.w;
        plug.height = c.h;
        plug.zoom = c.zoom;
        editor = std::make_unique<JuceWrapEditorComponent>(processor, plug);
        EXPECT_EQ(c.editorW, editor->getWidth()) << c.w << " at " << c.zoom;
        EXPECT_EQ(c.editorH, editor->getHeight()) << c.w << " at " << c.zoom;
        EXPECT_FLOAT_EQ(c.effective, editor->getEffectiveZoom());
        ASSERT_FALSE(plug.calls.empty());
        EXPECT_EQ(c.windowSize, plug.calls[0]);
        // The construction's empty text field and the OpenGL switch reach the window.
        EXPECT_EQ((std::vector<std::string>{c.windowSize, "text '' false", "opengl 1"}), plug.calls);
        editor.reset();
    }

    plug = cFakePlug();
    plug.zoom = 1.5f;
    make();
    editor->mouseMove(eventAt(150.0f, 75.0f));
    editor->mouseMove(eventAt(150.0f, 75.0f)); // the same position again sends nothing
    EXPECT_EQ((std::vector<std::string>{"move 100.0000 50.0000"}), plug.calls);
}

// A size change of the plug shows at the next mouse movement: a new editor size and the window's new size.
TEST_F(JuceWrapEditorComponentTest, APlugSizeChangeShowsAtTheNextMouseMove)
{
    REQUIRE_DISPLAY();
    make();
    plug.width = 500;
    plug.zoom = 2.0f;
    editor->mouseMove(eventAt(20.0f, 20.0f));
    EXPECT_EQ(1000, editor->getWidth());
    EXPECT_EQ(600, editor->getHeight());
    EXPECT_EQ((std::vector<std::string>{"move 20.0000 20.0000", "size 500 300"}), plug.calls);
}

// The window's view of buttons stays whole: no second press of a held button, no release without a press.
TEST_F(JuceWrapEditorComponentTest, ButtonsAreKeptConsistentForTheWindow)
{
    REQUIRE_DISPLAY();
    make();
    const juce::ModifierKeys left(juce::ModifierKeys::leftButtonModifier);
    const juce::ModifierKeys right(juce::ModifierKeys::rightButtonModifier);
    editor->guiMouseDown(1.0f, 2.0f, left);
    editor->guiMouseDown(1.0f, 2.0f, left);
    editor->guiMouseUp(1.0f, 2.0f, left);
    editor->guiMouseUp(3.0f, 4.0f, right);
    EXPECT_EQ((std::vector<std::string>{"down 1.0000 2.0000 0", "up 1.0000 2.0000 0", "down 1.0000 2.0000 0",
                                        "up 1.0000 2.0000 0", "down 3.0000 4.0000 1", "up 3.0000 4.0000 1"}),
              plug.calls);

    // Through the component's own handlers the position is divided by the zoom first.
    plug.calls.clear();
    editor->mouseDown(eventAt(10.0f, 20.0f, left));
    editor->mouseUp(eventAt(10.0f, 20.0f, left));
    EXPECT_EQ((std::vector<std::string>{"move 10.0000 20.0000", "down 10.0000 20.0000 0", "up 10.0000 20.0000 0"}),
              plug.calls);
}

TEST_F(JuceWrapEditorComponentTest, KeysGiveDownRepeatAndOneUpByName)
{
    REQUIRE_DISPLAY();
    make();
    setTraceFlag(true);
    EXPECT_FALSE(editor->keyStateChanged(false)); // nothing held: nothing sent, the line written
    EXPECT_TRUE(capture.anyContains("Inconsistent keyStateChanged (up without a matching down)"));
    EXPECT_TRUE(plug.calls.empty());

    const juce::KeyPress a('a', juce::ModifierKeys(), 'a');
    EXPECT_TRUE(editor->keyPressed(a));
    EXPECT_TRUE(editor->keyPressed(a));
    EXPECT_FALSE(editor->keyStateChanged(true));
    // JUCE reports no key down on the virtual display: the held 'a' is the one released.
    EXPECT_TRUE(editor->keyStateChanged(false));
    EXPECT_TRUE(editor->keyPressed(juce::KeyPress(juce::KeyPress::F1Key)));
    EXPECT_TRUE(editor->keyPressed(juce::KeyPress(juce::KeyPress::upKey)));
    EXPECT_EQ((std::vector<std::string>{"key 0 a", "key 2 a", "key 1 a", "key 0 F1", "key 0 Key_Up"}), plug.calls);
}

TEST_F(JuceWrapEditorComponentTest, AReversedWheelIsNegatedAndScaled)
{
    REQUIRE_DISPLAY();
    plug.zoom = 2.0f;
    make();
    juce::MouseWheelDetails wheel{};
    wheel.deltaX = 0.5f;
    wheel.deltaY = -1.0f;
    wheel.isReversed = true;
    editor->mouseWheelMove(eventAt(30.0f, 40.0f), wheel);
    wheel.isReversed = false;
    editor->mouseWheelMove(eventAt(30.0f, 40.0f), wheel);
    // The wheel is reported at the event position in editor pixels.
    EXPECT_EQ((std::vector<std::string>{"move 15.0000 20.0000", "wheel 30.0000 40.0000 -1.4222 2.8444 true",
                                        "wheel 30.0000 40.0000 1.4222 -2.8444 false"}),
              plug.calls);
}

TEST_F(JuceWrapEditorComponentTest, RepaintAreasAreScaledAndClipped)
{
    REQUIRE_DISPLAY();
    plug.zoom = 2.0f;
    make();
    // The repaint itself is JUCE's; the area is checked through the mapping the editor applies.
    EXPECT_EQ(juce::Rectangle<int>(19, 19, 12, 12), editorRepaintArea(10, 10, 5, 5, 2.0f, 800, 600));
    EXPECT_EQ(juce::Rectangle<int>(795, 595, 5, 5), editorRepaintArea(398, 298, 5, 5, 2.0f, 800, 600));
    editor->invalidateRect(10, 10, 5, 5); // on a component not on screen: no effect, no fault
}

// Each dirty rectangle reaches the screen at its place: unscaled at 1×, halved from a retina buffer, doubled at zoom 2.
TEST_F(JuceWrapEditorComponentTest, PaintDrawsTheDirtyRectanglesAtTheirPlaces)
{
    REQUIRE_DISPLAY();
    struct Case
    {
        float zoom;
        bool retina;
        int32_t factor; // back-buffer pixels per window unit
    };
    const Case cases[] = {{1.0f, false, 1}, {1.0f, true, 2}, {2.0f, false, 1}, {2.0f, true, 2}};
    for (const Case& c : cases)
    {
        plug = cFakePlug();
        plug.zoom = c.zoom;
        make();
        const int32_t f = c.factor;
        plug.window->fill(400 * f, 300 * f, c.retina);
        plug.window->paintRect(10 * f, 20 * f, 30 * f, 40 * f, 0xFFFF0000u);  // red at window (10, 20) 30 × 40
        plug.window->paintRect(200 * f, 100 * f, 50 * f, 10 * f, 0xFF0000FFu); // blue at window (200, 100)
        const juce::Image shot = paintEditor();
        const auto at = [&](float wx, float wy) {
            return shot.getPixelAt(static_cast<int>(wx * c.zoom), static_cast<int>(wy * c.zoom));
        };
        const std::string where = "zoom " + std::to_string(c.zoom) + (c.retina ? " retina" : "");
        EXPECT_EQ(juce::Colour(0xFFFF0000u), at(25.0f, 40.0f)) << where;
        EXPECT_EQ(juce::Colour(0xFF0000FFu), at(225.0f, 105.0f)) << where;
        // Outside the rectangles nothing is drawn (the target started transparent).
        EXPECT_EQ(0, at(45.0f, 40.0f).getAlpha()) << where;
        EXPECT_EQ(0, at(25.0f, 65.0f).getAlpha()) << where;
        EXPECT_EQ(0, at(300.0f, 200.0f).getAlpha()) << where;
        // A rectangle's edges land at zoom × its window edges.
        EXPECT_EQ(juce::Colour(0xFFFF0000u), at(10.5f, 20.5f)) << where;
        EXPECT_EQ(juce::Colour(0xFFFF0000u), at(39.4f, 59.4f)) << where;
        editor.reset();
    }
}

// The marker "Settings/no_opengl.txt" in "user" or in the installer's user domain keeps the context off and the
// window is told; without it the editor attaches a context and tells the window OpenGL is on.
TEST_F(JuceWrapEditorComponentTest, TheNoOpenGLMarkerInEitherDomainKeepsTheContextOff)
{
    REQUIRE_DISPLAY();
    const std::string installerUser = std::string(getOnlineInstallerName()) + "/user";
    const struct
    {
        const char* domain;
        bool enabled;
    } cases[] = {{nullptr, true}, {"user", false}, {installerUser.c_str(), false}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.domain != nullptr ? c.domain : "no marker");
        std::filesystem::remove_all(folderOf("user") + "Settings");
        std::filesystem::remove_all(folderOf(installerUser.c_str()) + "Settings");
        if (c.domain != nullptr)
            write(c.domain, "Settings/no_opengl.txt", "openGLAlertAndDisable");
        plug = cFakePlug();
        editor = std::make_unique<JuceWrapEditorComponent>(processor, plug);
        EXPECT_EQ(c.enabled, editor->isOpenGLEnabled());
        EXPECT_EQ(c.enabled ? editor.get() : nullptr, editor->getOpenGLContext().getTargetComponent());
        ASSERT_FALSE(plug.calls.empty());
        EXPECT_EQ(std::string("opengl ") + (c.enabled ? "1" : "0"), plug.calls.back());
        editor.reset();
    }
}

TEST_F(JuceWrapEditorComponentTest, TextEntryIsCutLimitedAndRejectedToThePreEditText)
{
    REQUIRE_DISPLAY();
    make();
    editor->addToDesktop(0);
    editor->setVisible(true);
    ASSERT_TRUE(pumpUntil([&] { return editor->isShowing(); }));
    editor->showTextEditor(10, 10, 200, 20, L"abcdefghij", false, 8, 0);
    EXPECT_EQ((std::vector<std::string>{"text 'abcdefgh' false"}), plug.calls);
    auto& field = editor->getPopup()->getTextEditor();
    EXPECT_EQ("abcdefgh", field.getText().toStdString());
    field.moveCaretToEnd();
    field.insertTextAtCaret("xyz"); // the field holds no more than 8 characters
    EXPECT_EQ(8, field.getTotalNumChars());

    plug.calls.clear();
    field.keyPressed(juce::KeyPress(juce::KeyPress::escapeKey));
    // The display's own events (the pointer entering the window) may reach the window meanwhile: the finished text
    // is the first one that ends the edit.
    const auto finished = [&] {
        return std::find_if(plug.calls.begin(), plug.calls.end(), [](const std::string& call) {
            return call.rfind("text ", 0) == 0 && call.size() > 5 && call.compare(call.size() - 5, 5, " true") == 0;
        });
    };
    ASSERT_TRUE(pumpUntil([&] { return finished() != plug.calls.end(); }));
    EXPECT_EQ("text 'abcdefghij' true", *finished()); // the text as it was before editing, finished
}

TEST_F(JuceWrapEditorComponentTest, APasswordNeverReachesTheRejectionTrace)
{
    REQUIRE_DISPLAY();
    make();
    setTraceFlag(true);
    editor->showTextEditor(10, 10, 200, 20, L"secret", false, 0, L'*');
    editor->textEditRejected(*editor->getPopup());
    editor->showTextEditor(10, 10, 200, 20, L"plain", false, 0, 0);
    editor->textEditRejected(*editor->getPopup());
    bool sawSecret = false;
    bool sawPlain = false;
    for (const std::string& text : capture.texts())
    {
        sawSecret = sawSecret || text.find("secret") != std::string::npos;
        sawPlain = sawPlain || text.find("JuceWrapEditorComponent::textEditRejected plain") != std::string::npos;
    }
    EXPECT_FALSE(sawSecret);
    EXPECT_TRUE(sawPlain);
}

// An editor whose popup no script used commits nothing as it closes; the window is deleted last.
TEST_F(JuceWrapEditorComponentTest, ClosingAnUnusedEditorCommitsNothing)
{
    REQUIRE_DISPLAY();
    make();
    editor.reset();
    EXPECT_EQ((std::vector<std::string>{"deleted"}), plug.calls);
}

TEST_F(JuceWrapEditorComponentTest, DroppedFilesReachTheWindowInWindowUnitsInTheirOrder)
{
    REQUIRE_DISPLAY();
    plug.zoom = 2.0f;
    make();
    EXPECT_TRUE(editor->isInterestedInFileDrag({}));
    editor->filesDropped(juce::StringArray{"/tmp/b.wav", "/tmp/a.wav"}, 30, 40);
    EXPECT_EQ((std::vector<std::string>{"drop 15.0000 20.0000 /tmp/b.wav /tmp/a.wav"}), plug.calls);
}

// A released editor (its plug went first) reaches neither plug nor window afterwards.
TEST_F(JuceWrapEditorComponentTest, AReleasedEditorCallsNoOwner)
{
    REQUIRE_DISPLAY();
    make();
    editor->releaseWindow();
    EXPECT_EQ((std::vector<std::string>{"deleted"}), plug.calls);
    plug.calls.clear();
    editor->mouseMove(eventAt(5.0f, 5.0f));
    EXPECT_FALSE(editor->keyPressed(juce::KeyPress('a', juce::ModifierKeys(), 'a')));
    paintEditor();
    editor.reset();
    EXPECT_TRUE(plug.calls.empty());
}

// The processor makes the editor for its plug's window (through the reboot proxy), also while audio runs on another
// thread; a processor destroyed before its editor takes the window with it, and the late editor reaches nothing.
TEST_F(JuceWrapEditorComponentTest, TheProcessorOpensAndOutlivesEditors)
{
    REQUIRE_DISPLAY();
    std::vector<std::string> windowCalls;
    cWrapFilterSetup setup;
    setup.factory = [&windowCalls](PlugWrap::iHost*) -> PlugWrap::iPlug* {
        auto* made = new cFakePlug;
        made->sink = &windowCalls;
        return made;
    };
    setup.resetServices = [] {};
    auto filter = std::make_unique<JuceWrapFilter>(setup);
    ASSERT_TRUE(filter->hasEditor());
    filter->prepareToPlay(48000.0, 256);

    std::atomic<bool> stop{false};
    std::thread audio([&] {
        juce::AudioBuffer<float> buffer(2, 256);
        juce::MidiBuffer midi;
        while (!stop)
        {
            buffer.clear();
            filter->processBlock(buffer, midi);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    for (int i = 0; i < 20; ++i)
    {
        std::unique_ptr<juce::AudioProcessorEditor> opened(filter->createEditorIfNeeded());
        ASSERT_NE(nullptr, opened);
        EXPECT_EQ(400, opened->getWidth());
        EXPECT_EQ(300, opened->getHeight());
        // On the screen, so that its OpenGL context starts (and is stopped again by the close at any stage).
        opened->addToDesktop(0);
        opened->setVisible(true);
        ASSERT_TRUE(pumpUntil([&] { return opened->isShowing(); }));
        pump(5 * (i % 4));
        filter->editorBeingDeleted(opened.get());
        opened.reset();
        pump(5);
    }
    stop = true;
    audio.join();
    EXPECT_EQ(20, std::count(windowCalls.begin(), windowCalls.end(), "deleted"));

    windowCalls.clear();
    std::unique_ptr<juce::AudioProcessorEditor> late(filter->createEditorIfNeeded());
    ASSERT_NE(nullptr, late);
    late->addToDesktop(0);
    late->setVisible(true);
    ASSERT_TRUE(pumpUntil([&] { return dynamic_cast<JuceWrapEditorComponent*>(late.get())->hasRenderer(); }));
    filter.reset();
    pump(50); // the context's thread goes on painting a window-less editor
    // A window that opens under the pointer may be told of it ("move …"): that is the user's, not the lifecycle's.
    const auto lifecycle = [&windowCalls] {
        std::vector<std::string> calls;
        std::copy_if(windowCalls.begin(), windowCalls.end(), std::back_inserter(calls),
                     [](const std::string& call) { return call.rfind("move ", 0) != 0; });
        return calls;
    };
    EXPECT_EQ((std::vector<std::string>{"size 400 300", "text '' false", "opengl 1", "deleted"}), lifecycle());
    late.reset();
    EXPECT_EQ(4u, lifecycle().size());
}
