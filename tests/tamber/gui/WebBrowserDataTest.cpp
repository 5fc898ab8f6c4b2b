// A web-view record's page-change callback into the script, driven by fake
// web views of a fake editor: what the script sees, what its answers do, and
// what the log and the alerts show.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "../../utilities/TraceCapture.h"
#include "GUIWindowFixture.h"

namespace
{
using namespace GUITesting;

// Pairs a window with a fake editor and a recording Lua callback. A test sets the global `answer`,
// makes a view navigate and reads from `seen` what the script was given.
class WebBrowserDataTest : public GUIWindowFixture
{
protected:
    void TearDown() override
    {
        // Clears the trace callback while `capture` still exists: GoogleTest destroys the
        // fixture's members after TearDown, so lines traced from here on, those of the base
        // class's teardown included, no longer go to it.
        setTraceCallback(nullptr, nullptr);
        GUIWindowFixture::TearDown();
    }

    /** A window open at a new editor; the script's onWeb records every call in `seen` and answers `answer`. */
    std::shared_ptr<cLuaGGUIWindow> openWindowWithCallback(FakeHostGUI*& editor)
    {
        auto window = makeWindow();
        editor = &makeEditor();
        window->openWindow(nullptr, editor);
        // select('#', ...) counts the arguments really passed, so a call with two arguments can be
        // told from one whose third is nil; `text` reads nil in both.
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
        // Builds Lua source such as "return seen[2].url". An n past the last call would index nil,
        // a Lua error, so the tests check seenCount first.
        return lua(window, "return seen[" + std::to_string(n) + "]." + field);
    }

    TraceCapture capture;
};

TEST_F(WebBrowserDataTest, TheScriptDecidesWhetherAPageLoads)
{
    struct Case
    {
        const char* what;
        const char* answer; // Lua expression the callback returns
        bool loads;
        int calls; // true after the load asks for the text: a third call
    };
    // A load asks before it starts (finished false) and again when it is done (finished true). A
    // boolean true to the second question brings a third call with the text, hence 3 calls for
    // true, 2 for nil, 0 or 'no', and 1 for false, which ends the load at the first question.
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
    // A false to the first call is final: no second call follows and the content is not read, so
    // contentReads stays at 1.
    EXPECT_FALSE(record.locationChangeRequest("https://example.test/done", true));
    EXPECT_EQ(1, seenCount(*window));
    // Redefines onWeb while the view stays open; the record calls the new function, so the name is
    // looked up at call time. Answering true without text and false with it tells the two answers
    // apart.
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
    // With finished false a true is final: one more call, from 2 to 3, and contentReads holds at
    // 2, one for each finished page answered true.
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
    // Holds what would end a Lua string if the address were pasted into script source: both
    // quotes, a closing long bracket, a line break and a backslash. The assignment to pwned would
    // then run.
    std::string address = "https://x.test/?q=\"'\")]] pwned = true --[[ [x]\r\nnext\\";
    // Appended as a char, because a NUL inside the literal would end the text there. The \xFF that
    // follows is not valid UTF-8, so a conversion on the way would show.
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
    // A failed callback counts like an answer of nothing: the page loads and no text is asked for,
    // which makes two alerts for each view. Entries 0 and 1 belong to the first view, 2 and 3 to
    // the second.
    const std::vector<std::string> shown = alertTexts();
    ASSERT_EQ(4u, shown.size()); // before and after each load
    const std::string start = getFatalErrorMessage(false) + "cWebBrowserData::locationChangeRequest: exception: ";
    for (const std::string& text : shown)
        EXPECT_TRUE(startsWith(text, start)) << text;
    // Searches instead of comparing, as Lua's error puts the position in front of the message.
    EXPECT_NE(std::string::npos, shown[0].find("no page for https://example.test/x")) << shown[0];
    EXPECT_GT(shown[2].size(), start.size()) << shown[2]; // a name that is no function: Lua's own text
}

TEST_F(WebBrowserDataTest, WithoutACallbackEveryPageLoads)
{
    FakeHostGUI* editor = nullptr;
    auto window = openWindowWithCallback(editor);
    // Leaves out the callback name. The script defines onWeb all the same, so an empty `seen`
    // shows that it is not called by default.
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
    // The callback closes view 0 while that view still waits for its answer. Destroying it there
    // would leave navigate running on a dead object, so the record lets go of it at once and its
    // end waits for idle.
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
    // A value after = becomes *, its name stays, and a part without = is masked whole. Both & and
    // ; separate parts: in a=1;b=&&c the 1 and b's empty value turn into *, the gap between the
    // two & stays empty and c becomes *.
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
    // Goes through all captured lines, since the value must not appear in some other line of the
    // same load either.
    for (const std::string& line : capture.lines())
        EXPECT_EQ(std::string::npos, line.find("SECRET")) << line;
}
} // namespace
