// The popup text editor and web-view procedures against a fake editor and
// fake web views, and the web-view record's page-change callback into the
// script.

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

class HostViewFixture : public GUIWindowFixture
{
protected:
    void TearDown() override
    {
        setTraceCallback(nullptr, nullptr);
        GUIWindowFixture::TearDown();
    }

    /** A window open at a new editor; the script's onWeb records every call in `seen` and answers `answer`. */
    std::shared_ptr<cLuaGGUIWindow> openWindowWithCallback(FakeHostGUI*& editor)
    {
        auto window = makeWindow();
        editor = &makeEditor();
        window->openWindow(nullptr, editor);
        lua(*window, R"(
            seen = {}
            answer = nil
            function onWeb(...)
                local url, finished, text = ...
                seen[#seen + 1] = { url = url, finished = finished, text = text, count = select('#', ...) }
                return answer
            end
        )");
        return window;
    }
    /** How many calls the script's onWeb has seen. */
    static int seenCount(cLuaGGUIWindow& window) { return int(lua(window, "return #seen").asNumber()); }
    /** A field of call n (1-based) of onWeb. */
    static LuaBind::LuaValue seenField(cLuaGGUIWindow& window, int n, const char* field)
    {
        return lua(window, "return seen[" + std::to_string(n) + "]." + field);
    }

    TraceCapture capture;
};

using LuaGGUIWindowHostViewProcsTest = HostViewFixture;
using WebBrowserDataTest = HostViewFixture;

TEST_F(LuaGGUIWindowHostViewProcsTest, TextEditorReachesTheHostAsAsked)
{
    struct Case
    {
        const char* what;
        LuaBind::LuaValueList args;
        FakeHostGUI::TextEditorRequest expected;
    };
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
        windows.clear();
        auto window = makeWindow();
        FakeHostGUI& editor = makeEditor();
        window->openWindow(nullptr, &editor);
        call(*window, "createTextEditor", c.args);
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
    call(*window, "createTextEditor", {10.0, 10.0, 200.0, 20.0, "abc"});
    setTraceFlag(true);
    capture.install();
    call(*window, "grabKeyboardFocus");
    setTraceFlag(false);
    EXPECT_TRUE(capture.anyContains("WARNING! grabKeyboardFocus called too early, fHostGUI == NULL"));

    // Nothing was kept for the opening either.
    window->openWindow(nullptr, &editor);
    EXPECT_TRUE(editor.textEditors.empty());
    EXPECT_EQ(0, editor.focusGrabs);
    call(*window, "grabKeyboardFocus");
    EXPECT_EQ(1, editor.focusGrabs);
}

TEST_F(LuaGGUIWindowHostViewProcsTest, ArgumentsOfTheWrongTypeAreRefusedBeforeAnythingIsMade)
{
    auto window = makeWindow();
    FakeHostGUI& editor = makeEditor();
    window->openWindow(nullptr, &editor);
    EXPECT_THROW(call(*window, "createTextEditor", {10.0, "10", 200.0, 20.0, "abc"}), LuaBind::TypeMismatchError);
    EXPECT_THROW(call(*window, "createTextEditor", {10.0, 10.0, 200.0, 20.0, 5.0}), LuaBind::TypeMismatchError);
    EXPECT_THROW(call(*window, "createWebBrowser", {0.0, 0.0, "400", 300.0, "onWeb"}), LuaBind::TypeMismatchError);
    EXPECT_TRUE(editor.textEditors.empty());
    EXPECT_TRUE(editor.views.empty());
    EXPECT_TRUE(window->getWebBrowsers().empty());
}

TEST_F(LuaGGUIWindowHostViewProcsTest, APasswordNeverReachesTheLogOrTheSavedState)
{
    auto window = makeWindow();
    Model::pStore store = stores.back();
    findOrCreateParam(store, "Gain", 0.5f, false);
    Model::addToSet(store, "State", "Gain");
    window->openWindow(nullptr, &makeEditor());
    setTraceFlag(true);
    capture.install();
    lua(*window, R"(
        cpp:proc('createTextEditor', 10, 10, 200, 20, 'hunter2', false, 0, '*')
    )");
    window->setTextEditResult(L"secr", false);
    window->setTextEditResult(L"secret", true);
    window->idle();
    setTraceFlag(false);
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
    for (const auto& [key, value] : state)
        EXPECT_EQ(std::string::npos, value.find("secr")) << key;
}

TEST_F(LuaGGUIWindowHostViewProcsTest, ANewWebViewGoesNowhereUntilGivenAnAddress)
{
    FakeHostGUI* editor = nullptr;
    auto window = openWindowWithCallback(editor);
    EXPECT_EQ((std::vector<double>{0.0}), numbers(*window, "createWebBrowser", {0.0, 0.0, 400.0, 300.0, "onWeb"}));
    ASSERT_EQ(1u, editor->views.size());
    FakeHostGUI::View& view = *editor->views[0];
    EXPECT_EQ((cWindowRect{0, 0, 400, 300}), view.rect);
    EXPECT_EQ(window->getWebBrowsers()[0].get(), view.events);
    EXPECT_TRUE(view.urls.empty());
    const cWebBrowserData& record = *window->getWebBrowsers()[0];
    EXPECT_EQ(window->getLua(), record.fLua);
    EXPECT_EQ("onWeb", record.fCallbackName);
    EXPECT_EQ("", record.fURL);

    call(*window, "goToURL", {0.0, "https://example.test/page"});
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
    EXPECT_EQ((std::vector<double>{0.0}), numbers(*window, "createWebBrowser", {1.0, 2.0, 30.0, 40.0}));
    call(*window, "goToURL", {0.0, "file:///tmp/page.html"});
    EXPECT_EQ("file:///tmp/page.html", window->getWebBrowsers()[0]->fURL);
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
    auto window = openWindowWithCallback(editor);
    call(*window, "createWebBrowser", {0.0, 0.0, 400.0, 300.0, "onWeb"});
    call(*window, "createWebBrowser", {400.0, 0.0, 100.0, 100.0});
    call(*window, "goToURL", {0.0, "https://a.test/"});
    call(*window, "goToURL", {1.0, "https://b.test/"});

    call(*window, "closeWebBrowser", {0.0});
    EXPECT_EQ(1, editor->viewsDestroyed);
    EXPECT_EQ("", call(*window, "getWebBrowserContent", {0.0}).at(0).asString());
    call(*window, "openWebBrowser", {0.0});
    ASSERT_EQ(3u, editor->views.size());
    EXPECT_EQ((cWindowRect{0, 0, 400, 300}), editor->views[2]->rect);
    EXPECT_EQ((std::vector<std::string>{"https://a.test/"}), editor->views[2]->urls);

    // One open and one closed record: closing and reopening the window brings both back.
    call(*window, "closeWebBrowser", {1.0});
    window->closeWindow();
    EXPECT_EQ(3, editor->viewsDestroyed);
    FakeHostGUI& next = makeEditor();
    window->openWindow(nullptr, &next);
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
    auto window = openWindowWithCallback(editor);
    call(*window, "createWebBrowser", {0.0, 0.0, 10.0, 10.0});
    for (const double id : {-1.0, 1.0, 99.0})
    {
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
    EXPECT_EQ(1u, editor->views.size());
    EXPECT_EQ(0, editor->viewsDestroyed);
}

TEST_F(LuaGGUIWindowHostViewProcsTest, ContentComesFromTheOpenView)
{
    FakeHostGUI* editor = nullptr;
    auto window = openWindowWithCallback(editor);
    call(*window, "createWebBrowser", {0.0, 0.0, 10.0, 10.0});
    editor->views[0]->content = "Hello \xC3\xA9 world";
    EXPECT_EQ("Hello \xC3\xA9 world", call(*window, "getWebBrowserContent", {0.0}).at(0).asString());
}

TEST_F(WebBrowserDataTest, TheScriptDecidesWhetherAPageLoads)
{
    struct Case
    {
        const char* what;
        const char* answer; // Lua expression the callback returns
        bool loads;
        int calls; // true after the load asks for the text: a third call
    };
    const Case cases[] = {
        {"false stops it", "false", false, 1},
        {"true lets it load", "true", true, 3},
        {"nothing lets it load", "nil", true, 2},
        {"a number lets it load", "0", true, 2},
        {"a text lets it load", "'no'", true, 2},
    };
    for (const Case& c : cases)
    {
        windows.clear();
        FakeHostGUI* editor = nullptr;
        auto window = openWindowWithCallback(editor);
        call(*window, "createWebBrowser", {0.0, 0.0, 400.0, 300.0, "onWeb"});
        lua(*window, std::string("answer = ") + c.answer);
        const std::string address = "https://example.test/a";
        EXPECT_EQ(c.loads, editor->views[0]->navigate(address)) << c.what;
        ASSERT_EQ(c.calls, seenCount(*window)) << c.what;
        EXPECT_EQ(address, seenField(*window, 1, "url").asString()) << c.what;
        EXPECT_FALSE(seenField(*window, 1, "finished").asBoolean()) << c.what;
        EXPECT_EQ(2.0, seenField(*window, 1, "count").asNumber()) << c.what;
        if (c.loads)
        {
            EXPECT_EQ(address, seenField(*window, 2, "url").asString()) << c.what;
            EXPECT_TRUE(seenField(*window, 2, "finished").asBoolean()) << c.what;
        }
    }
}

TEST_F(WebBrowserDataTest, AFinishedPageAnsweredTrueComesBackWithItsText)
{
    FakeHostGUI* editor = nullptr;
    auto window = openWindowWithCallback(editor);
    call(*window, "createWebBrowser", {0.0, 0.0, 400.0, 300.0, "onWeb"});
    FakeHostGUI::View& view = *editor->views[0];
    view.content = "the page's text";
    cWebBrowserData& record = *window->getWebBrowsers()[0];

    lua(*window, "answer = true");
    EXPECT_TRUE(record.locationChangeRequest("https://example.test/done", true));
    ASSERT_EQ(2, seenCount(*window));
    EXPECT_EQ(2.0, seenField(*window, 1, "count").asNumber());
    EXPECT_EQ(3.0, seenField(*window, 2, "count").asNumber());
    EXPECT_EQ("https://example.test/done", seenField(*window, 2, "url").asString());
    EXPECT_TRUE(seenField(*window, 2, "finished").asBoolean());
    EXPECT_EQ("the page's text", seenField(*window, 2, "text").asString());
    EXPECT_EQ(1, view.contentReads);

    // The second call's answer is the answer; before a load no text is read.
    lua(*window, "seen = {} answer = false");
    EXPECT_FALSE(record.locationChangeRequest("https://example.test/done", true));
    EXPECT_EQ(1, seenCount(*window));
    lua(*window, R"(
        seen = {}
        function onWeb(...)
            local url, finished, text = ...
            seen[#seen + 1] = { url = url, finished = finished, text = text, count = select('#', ...) }
            if text then return false end
            return true
        end
    )");
    EXPECT_FALSE(record.locationChangeRequest("https://example.test/done", true));
    EXPECT_EQ(2, seenCount(*window));
    EXPECT_TRUE(record.locationChangeRequest("https://example.test/next", false));
    EXPECT_EQ(3, seenCount(*window));
    EXPECT_EQ(2, view.contentReads);
}

TEST_F(WebBrowserDataTest, AnAddressReachesTheScriptByteForByte)
{
    FakeHostGUI* editor = nullptr;
    auto window = openWindowWithCallback(editor);
    call(*window, "createWebBrowser", {0.0, 0.0, 400.0, 300.0, "onWeb"});
    lua(*window, "pwned = false answer = false");
    std::string address = "https://x.test/?q=\"'\")]] pwned = true --[[ [x]\r\nnext\\";
    address += '\0';
    address += "tail\xFF";
    EXPECT_FALSE(editor->views[0]->navigate(address));
    ASSERT_EQ(1, seenCount(*window));
    EXPECT_EQ(address, seenField(*window, 1, "url").asString());
    EXPECT_FALSE(lua(*window, "return pwned").asBoolean());
}

TEST_F(WebBrowserDataTest, AFailingCallbackIsShownAndThePageLoads)
{
    FakeHostGUI* editor = nullptr;
    auto window = openWindowWithCallback(editor);
    lua(*window, "function broken(url) error('no page for ' .. url) end");
    call(*window, "createWebBrowser", {0.0, 0.0, 400.0, 300.0, "broken"});
    call(*window, "createWebBrowser", {0.0, 0.0, 400.0, 300.0, "noSuchFunction"});
    EXPECT_TRUE(editor->views[0]->navigate("https://example.test/x"));
    EXPECT_TRUE(editor->views[1]->navigate("https://example.test/y"));
    const std::vector<std::string> shown = alertTexts();
    ASSERT_EQ(4u, shown.size()); // before and after each load
    const std::string start = getFatalErrorMessage(false) + "cWebBrowserData::locationChangeRequest: exception: ";
    for (const std::string& text : shown)
        EXPECT_TRUE(startsWith(text, start)) << text;
    EXPECT_NE(std::string::npos, shown[0].find("no page for https://example.test/x")) << shown[0];
    EXPECT_GT(shown[2].size(), start.size()) << shown[2]; // a name that is no function: Lua's own text
}

TEST_F(WebBrowserDataTest, WithoutACallbackEveryPageLoads)
{
    FakeHostGUI* editor = nullptr;
    auto window = openWindowWithCallback(editor);
    call(*window, "createWebBrowser", {0.0, 0.0, 400.0, 300.0});
    EXPECT_TRUE(editor->views[0]->navigate("https://example.test/"));
    EXPECT_EQ(0, seenCount(*window));
    EXPECT_TRUE(alertTexts().empty());
}

TEST_F(WebBrowserDataTest, AViewTheCallbackClosesLivesUntilTheNextIdle)
{
    FakeHostGUI* editor = nullptr;
    auto window = openWindowWithCallback(editor);
    // A sign-in page: once the view reaches the return address, the script takes over and closes the view.
    lua(*window, R"(
        function onSignIn(url, finished)
            if url:find('^https://app.test/return') then
                cpp:proc('closeWebBrowser', 0)
                cpp:proc('openWebBrowser', 0)
                cpp:proc('closeWebBrowser', 0)
                return false
            end
            return true
        end
    )");
    call(*window, "createWebBrowser", {0.0, 0.0, 400.0, 300.0, "onSignIn"});
    FakeHostGUI::View& first = *editor->views[0];
    EXPECT_TRUE(first.navigate("https://login.test/"));
    EXPECT_FALSE(first.navigate("https://app.test/return?code=1"));
    EXPECT_FALSE(window->getWebBrowsers()[0]->fWebView);
    EXPECT_EQ(2u, editor->views.size());
    EXPECT_EQ(1, editor->viewsDestroyed); // the second view went at once; the calling one is still there
    EXPECT_EQ((std::vector<std::string>{"https://login.test/"}), first.loaded);
    window->idle();
    EXPECT_EQ(2, editor->viewsDestroyed);
}

TEST_F(WebBrowserDataTest, TheLogShowsAddressesWithoutTheirQueryValues)
{
    struct Case
    {
        const char* address;
        const char* logged;
    };
    const Case cases[] = {
        {"https://x.test/a/b", "https://x.test/a/b"},
        {"https://x.test/cb?code=SECRET&state=abc", "https://x.test/cb?code=*&state=*"},
        {"https://x.test/cb?token=SECRET#frag", "https://x.test/cb?token=*#frag"},
        {"https://x.test/cb?SECRET", "https://x.test/cb?*"},
        {"https://x.test/cb?a=1;b=&&c", "https://x.test/cb?a=*;b=*&&*"},
        {"https://x.test/cb?", "https://x.test/cb?"},
        {"file:///tmp/a b.html", "file:///tmp/a b.html"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.logged, cWebBrowserData::addressForTrace(c.address)) << c.address;

    FakeHostGUI* editor = nullptr;
    auto window = openWindowWithCallback(editor);
    call(*window, "createWebBrowser", {0.0, 0.0, 400.0, 300.0, "onWeb"});
    setTraceFlag(true);
    capture.install();
    editor->views[0]->navigate("https://x.test/cb?code=SECRET&state=abc");
    setTraceFlag(false);
    EXPECT_TRUE(capture.anyContains("locationChangeRequest: https://x.test/cb?code=*&state=*"));
    for (const std::string& line : capture.lines())
        EXPECT_EQ(std::string::npos, line.find("SECRET")) << line;
}
} // namespace
