// The popup text field over a stand-in editor on a real (virtual) display: JUCE key presses sent to the field,
// focus moved, clicks delivered through the window's peer, and the listener's reports recorded.

#include "wrapper/JUCE/PopupTextEditor.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "../../utilities/TraceCapture.h"
#include "EditorTestSupport.h"
#include "tamber/gui/LuaGGUIWindow.h"

using EditorTestSupport::pump;
using EditorTestSupport::pumpUntil;

namespace
{

// The editor as the popup sees it: a component on the desktop that records the reports in order.
class cRecordingEditor : public juce::Component, public PopupTextEditorListener
{
public:
    cRecordingEditor()
    {
        setBounds(100, 100, 400, 300);
        addAndMakeVisible(other);
        other.setBounds(300, 250, 80, 30);
        other.setWantsKeyboardFocus(true);
        addToDesktop(0);
        setVisible(true);
    }

    void textEditChanged(PopupTextEditor&, const juce::String& text) override
    {
        calls.push_back("changed " + text.toStdString());
    }
    void textEditAccepted(PopupTextEditor&, const juce::String& text) override
    {
        calls.push_back("accepted " + text.toStdString());
    }
    void textEditRejected(PopupTextEditor&) override { calls.push_back("rejected"); }

    /** How many reports start with prefix. */
    size_t count(const std::string& prefix) const
    {
        size_t n = 0;
        for (const std::string& call : calls)
            n += call.rfind(prefix, 0) == 0 ? 1 : 0;
        return n;
    }

    std::vector<std::string> calls;
    juce::Component other; // somewhere else to put the focus
};

class PopupTextEditorTest : public TraceFixture
{
protected:
    void SetUp() override
    {
        TraceFixture::SetUp();
        gPopupTextEditorOpensModalWindow = false;
    }
    void TearDown() override
    {
        popup.reset();
        editor.reset();
        pump(20);
        gPopupTextEditorOpensModalWindow = false;
        setTraceFlag(false);
        TraceFixture::TearDown();
    }

    /** Makes the editor and its popup (after the mode switch is set). */
    void make()
    {
        editor = std::make_unique<cRecordingEditor>();
        popup = std::make_unique<PopupTextEditor>("popup", editor.get());
        pumpUntil([&] { return editor->isShowing(); });
    }

    /** Shows the popup at editor position (x, y). */
    void showAt(int x, int y, int w, int h, const juce::String& text, wchar_t passwordChar = 0)
    {
        popup->showOverWithText(editor->getScreenX() + x, editor->getScreenY() + y, w, h, text, false, passwordChar);
    }

    /** Sends text key by key, each delivered before the next, as a user types. */
    void type(const std::string& text)
    {
        for (const char c : text)
        {
            const size_t before = editor->calls.size();
            field().keyPressed(juce::KeyPress(c, juce::ModifierKeys(), static_cast<juce::juce_wchar>(c)));
            ASSERT_TRUE(pumpUntil([&] { return editor->calls.size() > before; }));
        }
    }

    void press(int keyCode) { field().keyPressed(juce::KeyPress(keyCode)); }

    PopupTextEditor::TextEditorModal& field() { return popup->getTextEditor(); }

    std::unique_ptr<cRecordingEditor> editor;
    std::unique_ptr<PopupTextEditor> popup;
};

} // namespace

TEST_F(PopupTextEditorTest, ReturnAcceptsTheTypedTextOnceAndHidesTheField)
{
    REQUIRE_DISPLAY();
    make();
    ASSERT_EQ(editor.get(), field().getParentComponent());
    EXPECT_FALSE(field().isVisible());

    showAt(10, 20, 200, 24, "");
    EXPECT_TRUE(field().isVisible());
    EXPECT_TRUE(popup->isActive());
    EXPECT_EQ(juce::Rectangle<int>(10, 20, 200, 24), field().getBounds()); // screen turned into editor coordinates

    type("abc");
    press(juce::KeyPress::returnKey);
    ASSERT_TRUE(pumpUntil([&] { return editor->count("accepted") > 0; }));
    pump(50);

    EXPECT_EQ((std::vector<std::string>{"changed a", "changed ab", "changed abc", "accepted abc"}), editor->calls);
    EXPECT_FALSE(field().isVisible());
    EXPECT_FALSE(popup->isActive());

    // A closed popup reports no change, and commits nothing more when it goes.
    field().insertTextAtCaret("late");
    pump(100);
    popup.reset();
    pump(20);
    EXPECT_EQ(4u, editor->calls.size());
}

TEST_F(PopupTextEditorTest, EscapeRejectsAfterTheChanges)
{
    REQUIRE_DISPLAY();
    make();
    showAt(10, 20, 200, 24, "old");
    EXPECT_EQ(juce::Range<int>(0, 3), field().getHighlightedRegion());

    type("xy"); // replaces the selected text
    press(juce::KeyPress::escapeKey);
    ASSERT_TRUE(pumpUntil([&] { return editor->count("rejected") > 0; }));
    pump(50);

    EXPECT_EQ((std::vector<std::string>{"changed x", "changed xy", "rejected"}), editor->calls);
    EXPECT_FALSE(field().isVisible());
    EXPECT_FALSE(popup->isActive());
    popup.reset();
    EXPECT_EQ(0u, editor->count("accepted"));
}

TEST_F(PopupTextEditorTest, FocusMovedElsewhereAcceptsTheText)
{
    REQUIRE_DISPLAY();
    make();
    showAt(10, 20, 200, 24, "");
    ASSERT_TRUE(pumpUntil([&] {
        if (!field().hasKeyboardFocus(false))
            field().grabKeyboardFocus(); // the window may not have the display's focus at once
        return field().hasKeyboardFocus(false);
    }));

    type("typed");
    editor->other.grabKeyboardFocus();
    ASSERT_TRUE(pumpUntil([&] { return editor->count("accepted") > 0; }));
    pump(50);

    EXPECT_EQ(1u, editor->count("accepted"));
    EXPECT_EQ("accepted typed", editor->calls.back());
    EXPECT_FALSE(field().isVisible());
    EXPECT_FALSE(popup->isActive());
}

// Shown with width 0 (as the editor does when it is built), the field is there but takes neither the focus nor
// the modal state, in either mode.
TEST_F(PopupTextEditorTest, WidthZeroShowsWithoutFocusOrModalStateAndCommitsNothingUnused)
{
    REQUIRE_DISPLAY();
    for (const bool modalWindow : {false, true})
    {
        SCOPED_TRACE(modalWindow ? "modal window" : "child");
        gPopupTextEditorOpensModalWindow = modalWindow;
        make();
        showAt(0, 0, 0, 0, "");
        pump(100);
        EXPECT_TRUE(field().isVisible());
        EXPECT_FALSE(field().hasKeyboardFocus(false));
        EXPECT_FALSE(field().isCurrentlyModal(false));
        EXPECT_TRUE(popup->isActive());

        popup.reset();
        pump(50);
        EXPECT_TRUE(editor->calls.empty());
        editor.reset();
    }
}

// What a popup that is still open when it goes commits: whatever a user could have typed, once.
TEST_F(PopupTextEditorTest, DestructionCommitsAnOpenEditAUserCouldHaveMade)
{
    REQUIRE_DISPLAY();
    struct cCase
    {
        const char* name;
        int width;
        const char* shown;
        const char* inserted; // nullptr: no edit
        std::vector<std::string> expected;
    };
    const std::vector<cCase> cases = {
        {"typed into a shown field", 100, "", "kept", {"changed kept", "accepted kept"}},
        {"shown for typing, untouched", 100, "start", nullptr, {"accepted start"}},
        {"no width, edited anyway", 0, "", "set", {"changed set", "accepted set"}},
        {"no width, untouched", 0, "start", nullptr, {}},
    };
    for (const cCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        make();
        showAt(10, 10, c.width, c.width > 0 ? 20 : 0, c.shown);
        if (c.inserted != nullptr)
        {
            field().insertTextAtCaret(c.inserted);
            ASSERT_TRUE(pumpUntil([&] { return !editor->calls.empty(); }));
        }
        popup.reset();
        pump(50);
        EXPECT_EQ(c.expected, editor->calls);
        editor.reset();
    }
}

TEST_F(PopupTextEditorTest, VerboseTracesNameTheCallsAndKeepPasswordsOut)
{
    REQUIRE_DISPLAY();
    setTraceFlag(true);
    make();

    // Without a password character the text is traced with the call.
    showAt(10, 20, 200, 24, "visible");
    const std::string showSignature = "void PopupTextEditor::showOverWithText(int32_t, int32_t, int32_t, int32_t, "
                                      "const juce::String &, bool, wchar_t)";
    EXPECT_TRUE(capture.anyContains(showSignature + ": visible"));
    EXPECT_TRUE(capture.anyContains("Focus: "));
    press(juce::KeyPress::escapeKey);
    ASSERT_TRUE(pumpUntil([&] { return editor->count("rejected") > 0; }));

    // Behind one, no line holds any of it, whichever call writes it.
    capture.clear();
    showAt(10, 20, 200, 24, "secret", L'*');
    type("hidden");
    press(juce::KeyPress::returnKey);
    ASSERT_TRUE(pumpUntil([&] { return editor->count("accepted") > 0; }));
    showAt(10, 20, 200, 24, "secret", L'*');
    field().insertTextAtCaret("hidden");
    editor->other.grabKeyboardFocus();
    pumpUntil([&] { return editor->count("accepted") > 1; }, 2000);
    popup.reset();

    EXPECT_TRUE(capture.anyContains(showSignature));
    EXPECT_TRUE(capture.anyContains("virtual void PopupTextEditor::textEditorTextChanged(juce::TextEditor &)"));
    EXPECT_TRUE(capture.anyContains("virtual void PopupTextEditor::textEditorReturnKeyPressed(juce::TextEditor &)"));
    for (const std::string& text : capture.texts())
    {
        EXPECT_EQ(std::string::npos, text.find("secret")) << text;
        EXPECT_EQ(std::string::npos, text.find("hidden")) << text;
        EXPECT_EQ(std::string::npos, text.find("hid")) << text;
    }
}

TEST_F(PopupTextEditorTest, ModalWindowAcceptsOnAClickOutside)
{
    REQUIRE_DISPLAY();
    gPopupTextEditorOpensModalWindow = true;
    make();
    EXPECT_EQ(nullptr, field().getParentComponent()); // not a child of the editor in this mode

    const int x = editor->getScreenX() + 30;
    const int y = editor->getScreenY() + 40;
    popup->showOverWithText(x, y, 200, 24, "", false, 0);
    EXPECT_TRUE(field().isOnDesktop());
    EXPECT_TRUE((field().getPeer()->getStyleFlags() & juce::ComponentPeer::windowIsTemporary) != 0);
    EXPECT_EQ(juce::Rectangle<int>(x, y, 200, 24), field().getScreenBounds()); // screen position used as given
    EXPECT_TRUE(field().isCurrentlyModal(false));

    field().insertTextAtCaret("modal text");
    ASSERT_TRUE(pumpUntil([&] { return !editor->calls.empty(); }));

    // A click on the editor, which the modal field blocks.
    juce::ComponentPeer* peer = editor->getPeer();
    ASSERT_NE(nullptr, peer);
    const juce::Point<float> inside(5.0f, 5.0f);
    const auto click = [&](juce::ModifierKeys buttons) {
        peer->handleMouseEvent(juce::MouseInputSource::InputSourceType::mouse, inside, buttons,
                               juce::MouseInputSource::defaultPressure, juce::MouseInputSource::defaultOrientation,
                               juce::Time::currentTimeMillis());
    };
    click(juce::ModifierKeys(juce::ModifierKeys::leftButtonModifier));
    click(juce::ModifierKeys());
    EXPECT_FALSE(field().isCurrentlyModal(false)); // left at once
    ASSERT_TRUE(pumpUntil([&] { return editor->count("accepted") > 0; }));
    pump(50);

    EXPECT_EQ((std::vector<std::string>{"changed modal text", "accepted modal text"}), editor->calls);
    EXPECT_FALSE(field().isVisible());
    EXPECT_FALSE(popup->isActive());
}

// In child mode the field is never modal, and an input attempt is not taken as Return.
TEST_F(PopupTextEditorTest, ChildModeIgnoresInputAttempts)
{
    REQUIRE_DISPLAY();
    make();
    showAt(10, 20, 200, 24, "text");
    field().inputAttemptWhenModal();
    pump(100);
    EXPECT_TRUE(editor->calls.empty());
    EXPECT_TRUE(popup->isActive());
    EXPECT_TRUE(field().isVisible());
}
