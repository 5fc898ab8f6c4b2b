// The popup text editor and web-view procedures against a fake editor and
// fake web views.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "../../utilities/TraceCapture.h"
#include "GUIWindowFixture.h"
#include "platform/model/ModelPlugState.h"
#include "tamber/lua/LuaBindingErrors.h"

namespace
{
using namespace GUITesting;

class LuaGGUIWindowHostViewProcsTest : public GUIWindowFixture
{
protected:
    void TearDown() override
    {
        // The callback is cleared before capture, a member of this fixture, is destroyed; a later
        // trace would otherwise reach a dead object.
        setTraceCallback(nullptr, nullptr);
        GUIWindowFixture::TearDown();
    }

    /** A window open at a new editor. */
    std::shared_ptr<cLuaGGUIWindow> openAtEditor(FakeHostGUI*& editor)
    {
        // The caller gets only a pointer to the editor through the parameter and does not own it.
        auto window = makeWindow();
        editor = &makeEditor();
        window->openWindow(nullptr, editor);
        return window;
    }

    TraceCapture capture;
};

TEST_F(LuaGGUIWindowHostViewProcsTest, TextEditorReachesTheHostAsAsked)
{
    struct Case
    {
        const char* what;
        LuaBind::LuaValueList args;
        FakeHostGUI::TextEditorRequest expected;
    };
    // Lua passes numbers as doubles, and coordinates are cut toward zero: 1.9 becomes 1, -2.9
    // becomes -2 and 3.5 becomes 3. The password text is decoded before its first character is
    // taken, so the three bytes E2 82 AC give one euro sign and the '#' is ignored. The literal is
    // split before "e" because a hex escape would otherwise take that letter as another digit.
    const Case cases[] = {
        {"single line, 8 characters, masked", {10.0, 10.0, 200.0, 20.0, "abc", false, 8.0, "*"},
         {{10, 10, 200, 20}, L"abc", false, 8, L'*'}},
        {"a maximum of 0 is passed as 0", {10.0, 10.0, 200.0, 20.0, "abc", false, 0.0, "*"},
         {{10, 10, 200, 20}, L"abc", false, 0, L'*'}},
        {"only the text: the defaults", {1.9, -2.9, 3.5, 4.0, "x"}, {{1, -2, 3, 4}, L"x", false, 0, 0}},
        {"multi-line given alone", {0.0, 0.0, 50.0, 60.0, "a\nb", true}, {{0, 0, 50, 60}, L"a\nb", true, 0, 0}},
        {"nil stands for an argument not given", {0.0, 0.0, 5.0, 5.0, "x", LuaBind::LuaValue(), 3.0},
         {{0, 0, 5, 5}, L"x", false, 3, 0}},
        {"an empty password text means none", {0.0, 0.0, 5.0, 5.0, "x", false, 4.0, ""}, {{0, 0, 5, 5}, L"x", false, 4, 0}},
        {"the first character of a UTF-8 password text", {0.0, 0.0, 5.0, 5.0, "Gr\xC3\xBC\xC3\x9F" "e", false, 0.0, "\xE2\x82\xAC#"},
         {{0, 0, 5, 5}, L"Gr\u00FC\u00DFe", false, 0, L'\u20AC'}},
    };
    for (const Case& c : cases)
    {
        // Lets go of the previous case's window, so each case starts with a new window and an
        // editor whose request list is empty.
        windows.clear();
        auto window = makeWindow();
        FakeHostGUI& editor = makeEditor();
        window->openWindow(nullptr, &editor);
        call(*window, "createTextEditor", c.args);
        // Fatal, because front() on an empty list is undefined.
        ASSERT_EQ(1u, editor.textEditors.size()) << c.what;
        const FakeHostGUI::TextEditorRequest& got = editor.textEditors.front();
        EXPECT_EQ(c.expected.rect, got.rect) << c.what;
        EXPECT_TRUE(c.expected.text == got.text) << c.what;
        EXPECT_EQ(c.expected.multiLine, got.multiLine) << c.what;
        EXPECT_EQ(c.expected.maxLength, got.maxLength) << c.what;
        EXPECT_EQ(int(c.expected.passwordChar), int(got.passwordChar)) << c.what;
    }
}

TEST_F(LuaGGUIWindowHostViewProcsTest, AClosedWindowAsksTheHostForNothing)
{
    auto window = makeWindow();
    FakeHostGUI& editor = makeEditor();
    // The editor exists but the window is not open at it yet, so the request has nowhere to go and
    // is dropped without an error.
    call(*window, "createTextEditor", {10.0, 10.0, 200.0, 20.0, "abc"});
    // Tracing is switched on just around the early focus call, whose only visible effect is the
    // warning.
    setTraceFlag(true);
    capture.install();
    call(*window, "grabKeyboardFocus");
    setTraceFlag(false);
    EXPECT_TRUE(capture.anyContains("WARNING! grabKeyboardFocus called too early, fHostGUI == NULL"));

    // Nothing was kept for the opening either.
    window->openWindow(nullptr, &editor);
    EXPECT_TRUE(editor.textEditors.empty());
    EXPECT_EQ(0, editor.focusGrabs);
    // The same call now reaches the editor, which shows that the earlier 0 came from the closed
    // window.
    call(*window, "grabKeyboardFocus");
    EXPECT_EQ(1, editor.focusGrabs);
}

TEST_F(LuaGGUIWindowHostViewProcsTest, ArgumentsOfTheWrongTypeAreRefusedBeforeAnythingIsMade)
{
    auto window = makeWindow();
    FakeHostGUI& editor = makeEditor();
    window->openWindow(nullptr, &editor);
    // The text "10" is refused although Lua itself would convert it in arithmetic; the bindings do
    // not convert between numbers and texts in either direction, as the next call with 5.0 for a
    // text shows.
    EXPECT_THROW(call(*window, "createTextEditor", {10.0, "10", 200.0, 20.0, "abc"}), LuaBind::TypeMismatchError);
    EXPECT_THROW(call(*window, "createTextEditor", {10.0, 10.0, 200.0, 20.0, 5.0}), LuaBind::TypeMismatchError);
    EXPECT_THROW(call(*window, "createWebBrowser", {0.0, 0.0, "400", 300.0, "onWeb"}), LuaBind::TypeMismatchError);
    EXPECT_TRUE(editor.textEditors.empty());
    EXPECT_TRUE(editor.views.empty());
    // The window's own table is checked as well as the editor: a record left behind by a refused
    // call would take an id and be opened with the window.
    EXPECT_TRUE(window->getWebBrowsers().empty());
}

TEST_F(LuaGGUIWindowHostViewProcsTest, APasswordNeverReachesTheLogOrTheSavedState)
{
    auto window = makeWindow();
    Model::pStore store = stores.back();
    // Gain is put into the saved set as a counter-check: finding it later proves that a state was
    // really collected, so the absence of the password means something.
    findOrCreateParam(store, "Gain", 0.5f, false);
    Model::addToSet(store, "State", "Gain");
    window->openWindow(nullptr, &makeEditor());
    setTraceFlag(true);
    capture.install();
    lua(*window, R"(
        cpp:proc('createTextEditor', 10, 10, 200, 20, 'hunter2', false, 0, '*')
    )");
    // A part of the password and then the whole are reported; searching for "secr" finds either of
    // them.
    window->setTextEditResult(L"secr", false);
    window->setTextEditResult(L"secret", true);
    window->idle();
    setTraceFlag(false);
    // The text did arrive in the store, so its absence from the trace and the state is not due to
    // a lost result.
    EXPECT_EQ("secret", text(store, "TextEditorText"));
    for (const std::string& line : capture.lines())
    {
        EXPECT_EQ(std::string::npos, line.find("secr")) << line;
        EXPECT_EQ(std::string::npos, line.find("hunter2")) << line;
    }
    std::map<std::string, std::string> state;
    getPlugState(store, state, "Set_State");
    EXPECT_EQ(1u, state.count("Gain"));
    EXPECT_EQ(0u, state.count("TextEditorText"));
    // The values are searched too, since the password could have been saved under another name.
    for (const auto& [key, value] : state)
        EXPECT_EQ(std::string::npos, value.find("secr")) << key;
}

TEST_F(LuaGGUIWindowHostViewProcsTest, ANewWebViewGoesNowhereUntilGivenAnAddress)
{
    FakeHostGUI* editor = nullptr;
    auto window = openAtEditor(editor);
    // The procedure returns the id of the new record, which is its position in the window's table
    // and the first argument of the later calls.
    EXPECT_EQ((std::vector<double>{0.0}), numbers(*window, "createWebBrowser", {0.0, 0.0, 400.0, 300.0, "onWeb"}));
    ASSERT_EQ(1u, editor->views.size());
    FakeHostGUI::View& view = *editor->views[0];
    EXPECT_EQ((cWindowRect{0, 0, 400, 300}), view.rect);
    // Events from the view go to the record the window keeps, not to a copy of it.
    EXPECT_EQ(window->getWebBrowsers()[0].get(), view.events);
    EXPECT_TRUE(view.urls.empty());
    const cWebBrowserData& record = *window->getWebBrowsers()[0];
    EXPECT_EQ(window->getLua(), record.fLua);
    EXPECT_EQ("onWeb", record.fCallbackName);
    EXPECT_EQ("", record.fURL);

    call(*window, "goToURL", {0.0, "https://example.test/page"});
    // Exactly one entry: making the view with an empty address did not navigate, and goToURL did
    // so once.
    EXPECT_EQ((std::vector<std::string>{"https://example.test/page"}), view.urls);
    EXPECT_EQ("https://example.test/page", record.fURL);

    // Ids count up; a callback name may be left out.
    EXPECT_EQ((std::vector<double>{1.0}), numbers(*window, "createWebBrowser", {5.0, 6.0, 7.0, 8.0}));
    EXPECT_EQ("", window->getWebBrowsers()[1]->fCallbackName);
    EXPECT_EQ(2u, editor->views.size());
}

TEST_F(LuaGGUIWindowHostViewProcsTest, WebViewsOnAClosedWindowWaitForItsOpening)
{
    auto window = makeWindow();
    // Without an editor only the record is made, yet it already has its id, so a script can set
    // the address before the window opens.
    EXPECT_EQ((std::vector<double>{0.0}), numbers(*window, "createWebBrowser", {1.0, 2.0, 30.0, 40.0}));
    call(*window, "goToURL", {0.0, "file:///tmp/page.html"});
    EXPECT_EQ("file:///tmp/page.html", window->getWebBrowsers()[0]->fURL);
    // With no view to ask, the content is an empty text and not an error; only an unknown id is an
    // error.
    EXPECT_EQ("", call(*window, "getWebBrowserContent", {0.0}).at(0).asString());

    FakeHostGUI& editor = makeEditor();
    window->openWindow(nullptr, &editor);
    ASSERT_EQ(1u, editor.views.size());
    EXPECT_EQ((cWindowRect{1, 2, 30, 40}), editor.views[0]->rect);
    EXPECT_EQ((std::vector<std::string>{"file:///tmp/page.html"}), editor.views[0]->urls);
}

TEST_F(LuaGGUIWindowHostViewProcsTest, ClosedViewsComeBackAtTheirRectanglesAndAddresses)
{
    FakeHostGUI* editor = nullptr;
    auto window = openAtEditor(editor);
    call(*window, "createWebBrowser", {0.0, 0.0, 400.0, 300.0, "onWeb"});
    call(*window, "createWebBrowser", {400.0, 0.0, 100.0, 100.0});
    call(*window, "goToURL", {0.0, "https://a.test/"});
    call(*window, "goToURL", {1.0, "https://b.test/"});

    call(*window, "closeWebBrowser", {0.0});
    EXPECT_EQ(1, editor->viewsDestroyed);
    EXPECT_EQ("", call(*window, "getWebBrowserContent", {0.0}).at(0).asString());
    call(*window, "openWebBrowser", {0.0});
    // Views 0 and 1 are the original ones, and destroyed views stay in the list, so the reopened
    // view of id 0 is at index 2.
    ASSERT_EQ(3u, editor->views.size());
    EXPECT_EQ((cWindowRect{0, 0, 400, 300}), editor->views[2]->rect);
    EXPECT_EQ((std::vector<std::string>{"https://a.test/"}), editor->views[2]->urls);

    // One open and one closed record: closing and reopening the window brings both back.
    call(*window, "closeWebBrowser", {1.0});
    // Closing the window destroys only the view still open: one closed by id 0, one by id 1 and
    // this one make 3.
    window->closeWindow();
    EXPECT_EQ(3, editor->viewsDestroyed);
    FakeHostGUI& next = makeEditor();
    window->openWindow(nullptr, &next);
    // A view the script closed is opened again with the window, because its record stayed in the
    // table.
    ASSERT_EQ(2u, next.views.size());
    EXPECT_EQ((cWindowRect{0, 0, 400, 300}), next.views[0]->rect);
    EXPECT_EQ((std::vector<std::string>{"https://a.test/"}), next.views[0]->urls);
    EXPECT_EQ((cWindowRect{400, 0, 100, 100}), next.views[1]->rect);
    EXPECT_EQ((std::vector<std::string>{"https://b.test/"}), next.views[1]->urls);
    EXPECT_EQ(window->getWebBrowsers()[1].get(), next.views[1]->events);
}

TEST_F(LuaGGUIWindowHostViewProcsTest, IdsOutsideTheTableAreRefusedByName)
{
    FakeHostGUI* editor = nullptr;
    auto window = openAtEditor(editor);
    call(*window, "createWebBrowser", {0.0, 0.0, 10.0, 10.0});
    // With one record the only valid id is 0, so these are one below the range, the first past its
    // end and one far beyond.
    for (const double id : {-1.0, 1.0, 99.0})
    {
        // The cast makes the expected text "-1" and not "-1.000000".
        const std::string shown = std::to_string(int(id));
        for (const char* procedure : {"openWebBrowser", "closeWebBrowser", "getWebBrowserContent"})
            EXPECT_EQ(std::string(procedure) + ": no web view with id " + shown,
                      errorOf([&] { call(*window, procedure, {id}); }));
        EXPECT_EQ("goToURL: no web view with id " + shown,
                  errorOf([&] { call(*window, "goToURL", {id, "https://x.test/"}); }));
    }
    // Through the script it is an ordinary Lua error.
    const LuaBind::LuaValue message =
        lua(*window, "local ok, e = pcall(function() cpp:proc('openWebBrowser', 99) end) return e");
    EXPECT_NE(std::string::npos, message.asString().find("openWebBrowser: no web view with id 99"));
    // The refused calls neither made a second view nor destroyed the first.
    EXPECT_EQ(1u, editor->views.size());
    EXPECT_EQ(0, editor->viewsDestroyed);
}

TEST_F(LuaGGUIWindowHostViewProcsTest, ContentComesFromTheOpenView)
{
    FakeHostGUI* editor = nullptr;
    auto window = openAtEditor(editor);
    call(*window, "createWebBrowser", {0.0, 0.0, 10.0, 10.0});
    // C3 A9 is one character in UTF-8; getting the same bytes back shows that the text passes
    // through Lua unchanged.
    editor->views[0]->content = "Hello \xC3\xA9 world";
    EXPECT_EQ("Hello \xC3\xA9 world", call(*window, "getWebBrowserContent", {0.0}).at(0).asString());
}
} // namespace
