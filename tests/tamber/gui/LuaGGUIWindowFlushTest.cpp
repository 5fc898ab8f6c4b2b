/*
 * Drives a scripted GUI window without a real host and checks what flush(), GUIFlush(), idle(),
 * opening and closing leave behind in the model store, the Lua globals, the repaint rectangles and
 * a fake editor. A test builds a window from a short Lua script, changes objects in its store or
 * fills a queue the window reads, makes the window work, and then reads the results back. The
 * flush or idle between a write and its check is part of what is tested, so that order matters.
 * The window's store is found as stores.back(), which is why makeWindow() comes first.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "LuaGGUIWindowFixture.h"
#include "tamber/gui/GUICommandLines.h"
#include "tamber/gui/StringSlotPool.h"

namespace
{
using namespace GUITesting;

class LuaGGUIWindowFlushTest : public WindowFixture
{
protected:
    /** A window whose boot work has been flushed away. */
    std::shared_ptr<cLuaGGUIWindow> settledWindow(const std::string& script)
    {
        // One flush here runs the work left over from construction, so the counts a test later
        // reads from flush() come from its own script lines.
        auto window = makeWindow(script);
        window->GUIFlush();
        return window;
    }
    // Counts captured lines, not occurrences: a line holding the text twice still adds one.
    size_t traced(const std::string& text)
    {
        size_t n = 0;
        for (const std::string& line : capture.texts())
            n += line.find(text) != std::string::npos ? 1 : 0;
        return n;
    }
};

// Records each value of a store text at the moment it changes.
class TextRecorder : public Model::iObserver
{
public:
    // The object has to exist already, since its id is looked up once here. The destructor hands
    // the same handle and id back to removeListener(), so neither may change in between.
    TextRecorder(const Model::pStore& store, const char* name)
        : store(store), id(store->find(name)), handle(store->createObserverHandle(this, true, -1))
    {
        store->addListener(handle, id, 1, nullptr, false);
    }
    ~TextRecorder() override { store->removeListener(handle, id, 1, nullptr); }
    // The arguments are ignored because a recorder listens to a single object. Reading the text
    // inside the notification is what keeps short-lived values: a text replaced later in the same
    // idle still gets its own entry.
    void objectChanged(int, int) override
    {
        std::string text;
        store->getString(id, text);
        seen.push_back(text);
    }

    Model::pStore store;
    int id;
    Model::ObserverHandle handle;
    std::vector<std::string> seen;
};

TEST_F(LuaGGUIWindowFlushTest, FlushRunsTheDeferredCallsOnlyWhenNothingElseIsPending)
{
    auto window = settledWindow("create('Watched', 0) onChange('Watched', function() heard = (heard or 0) + 1 end)");
    // Both calls are queued together, so the first flush returns 2, one for each call it ran, and
    // the next returns 0 because the queue is used up.
    lua(*window, "doLater(function() first = true end) doLater(function() second = true end)");
    EXPECT_EQ(window->flush(), 2);
    EXPECT_TRUE(lua(*window, "return first and second").asBoolean());
    EXPECT_EQ(window->flush(), 0);

    // With a store change pending, the change is delivered and the deferred call waits for a quiet round.
    lua(*window, "doLater(function() third = true end)");
    stores.back()->setFloat(stores.back()->find("Watched"), 1.0f);
    // Only a lower bound is checked, as the exact amount of work is not the point; heard at 1 and
    // third still nil show which kind of work the round did.
    EXPECT_GE(window->flush(), 1);
    EXPECT_EQ(lua(*window, "return heard").asNumber(), 1.0);
    EXPECT_EQ(lua(*window, "return third").type(), LUA_TNIL);
    EXPECT_EQ(window->flush(), 1);
    EXPECT_TRUE(lua(*window, "return third").asBoolean());
}

TEST_F(LuaGGUIWindowFlushTest, GUIFlushStopsAnObserverThatRewritesItsOwnObject)
{
    auto window = settledWindow(R"(
        create('Loop', 0)
        onChange('Loop', function() cpp:set('Loop', cpp:get('Loop') + 1) end)
        function hoverUpdate() hovers = (hovers or 0) + 1 end
    )");
    capture.clear();
    // Settling may already have run hoverUpdate(), so the counter is removed. A nil afterwards
    // means the function was not called at all.
    lua(*window, "hovers = nil");
    stores.back()->setFloat(stores.back()->find("Loop"), 1.0f);
    window->GUIFlush();
    EXPECT_EQ(traced("flush loop detected!!!"), 1u);
    EXPECT_EQ(lua(*window, "return hovers").type(), LUA_TNIL) << "no hover update after a loop";
    // The outside write makes Loop 1, and the handler adds one in each of the 200 rounds before
    // the loop is cut off: 1 + 200 = 201.
    EXPECT_EQ(number(stores.back(), "Loop"), 201.0f) << "200 working rounds, each one change further";
}

TEST_F(LuaGGUIWindowFlushTest, OneRoundOfWorkRunsTheHoverUpdateOnce)
{
    auto window = settledWindow(R"(
        create('Watched', 0)
        onChange('Watched', function() end)
        function hoverUpdate() hovers = (hovers or 0) + 1 end
    )");
    // Starts from 0 rather than nil, so that there is a number to compare even when no hover
    // update ran.
    lua(*window, "hovers = 0");
    window->GUIFlush();
    EXPECT_EQ(lua(*window, "return hovers").asNumber(), 0.0) << "nothing to deliver, no hover update";
    stores.back()->setFloat(stores.back()->find("Watched"), 1.0f);
    window->GUIFlush();
    EXPECT_EQ(lua(*window, "return hovers").asNumber(), 1.0);
    EXPECT_EQ(traced("flush loop detected!!!"), 0u);
}

TEST_F(LuaGGUIWindowFlushTest, ADeferredCallThatFailsReachesTheCaller)
{
    auto window = settledWindow("");
    lua(*window, "doLater(function() error('later broke') end)");
    // flush() lets the Lua error out as an exception, whereas an error in the script's idle() ends
    // up as an alert. Code calling flush() directly has to expect it.
    EXPECT_THROW(window->flush(), std::exception);
}

TEST_F(LuaGGUIWindowFlushTest, IdleTickCountsInTheLowTwelveBits)
{
    auto window = makeWindow("");
    const Model::pStore& store = stores.back();
    setNumber(store, "IdleTimerTick", float(0x5000));
    // 4096 is 2^12, so the count returns to 0 without carrying into bit 12: 0x5000 comes back as
    // 0x5000, and one more idle gives 0x5001.
    for (int i = 0; i < 4096; ++i)
        window->idle();
    EXPECT_EQ(number(store, "IdleTimerTick"), float(0x5000));
    window->idle();
    EXPECT_EQ(number(store, "IdleTimerTick"), float(0x5001));
    // Bits above the low twelve belong to the scripts and stay; bits above 23 do not.
    setNumber(store, "IdleTimerTick", float(0x3ABC123));
    // The count is kept apart from the object: this is idle 4098, and 4098 mod 4096 = 2 replaces
    // the low bits whatever they were. The upper part is cut to 24 bits, 0x3ABC000 to 0xABC000,
    // giving 0xABC002. A float holds integers below 2^24 exactly; the value written here is above
    // that and is rounded to 0x3ABC124, which does no harm because only its low twelve bits are
    // affected.
    window->idle();
    EXPECT_EQ(number(store, "IdleTimerTick"), float(0xABC002));
}

TEST_F(LuaGGUIWindowFlushTest, BroadcastTextsArriveOneAnIdleEachAfterAnEmptyText)
{
    auto window = makeWindow("");
    // Made after the window, whose store holds CommandLine by then, and destroyed before it,
    // because locals go in reverse order.
    TextRecorder recorder(stores.back(), "CommandLine");
    // Two equal texts are the hard case: writing "one" over "one" is no change, so an observer
    // hears the second only because the object is emptied first.
    instance.commandLines.push("one");
    instance.commandLines.push("one");
    window->idle();
    EXPECT_EQ(recorder.seen, (std::vector<std::string>{"one"})) << "the first empty text changes nothing";
    window->idle();
    EXPECT_EQ(recorder.seen, (std::vector<std::string>{"one", "", "one"})) << "a repeated text notifies again";
    // With the queue empty the object is left alone; emptying it anyway would add a fourth entry.
    window->idle();
    EXPECT_EQ(recorder.seen.size(), 3u);
    EXPECT_EQ(instance.commandLines.size(), 0u);
}

TEST_F(LuaGGUIWindowFlushTest, MeasuringPerformanceRepaintsTheFiguresAtEveryIdle)
{
    auto window = makeWindow("");
    cLuaGGUIWindowTestAccess::setAppliedSize(*window, 400, 300);
    window->idle(); // the first idle applies the colour space, which repaints everything
    cLuaGGUIWindowTestAccess::setAppliedSize(*window, 400, 300);
    window->idle();
    // With measuring off, an idle adds no rectangle, so the one found below comes from
    // MeasurePerformance.
    EXPECT_TRUE(window->getNewRects().empty());
    setNumber(stores.back(), "MeasurePerformance", 1.0f);
    window->idle();
    EXPECT_EQ(window->getNewRects(), (Rects{{10, 5, 178, 30}}));
}

TEST_F(LuaGGUIWindowFlushTest, AColourSpaceChangeRepaintsTheWholeWindow)
{
    auto window = makeWindow("");
    cLuaGGUIWindowTestAccess::setAppliedSize(*window, 400, 300);
    // The first idle counts as a change of colour space, so it sets the global flag and also marks
    // the full 400 by 300 as dirty.
    window->idle();
    EXPECT_EQ(window->getNewRects(), (Rects{{0, 0, 400, 300}}));
    EXPECT_TRUE(gUseStandardRGBColorSpace);

    cLuaGGUIWindowTestAccess::setAppliedSize(*window, 400, 300);
    window->idle();
    EXPECT_TRUE(window->getNewRects().empty()) << "unchanged: nothing to repaint";

    FakeHostGUI& editor = makeEditor();
    window->openWindow(nullptr, &editor);
    cLuaGGUIWindowTestAccess::setAppliedSize(*window, 400, 300);
    // A small rectangle is sent first so that the sent list is not empty when the colour space
    // changes. Finding only the full window afterwards shows that the old entry was discarded.
    window->addDirtyRect(0, 0, 5, 5);
    window->sendDirtyRects();
    setNumber(stores.back(), "UseStandardRGBColorSpace", 0.0f);
    // Drops what the editor recorded for the small rectangle, leaving only the calls made by the
    // idle below.
    editor.invalidated.clear();
    window->idle();
    EXPECT_FALSE(gUseStandardRGBColorSpace);
    EXPECT_EQ(window->getSentRects(), (Rects{{0, 0, 400, 300}})) << "the old sent list went, the whole window came";
    EXPECT_EQ(editor.invalidated, (Rects{{0, 0, 400, 300}}));
}

TEST_F(LuaGGUIWindowFlushTest, TheCacheLimitFollowsItsObjectThroughTheScriptsHandle)
{
    // Adding 0 reads the shared counter atomically without altering it.
    const auto limit = [] { return OrboThreads::atomicAdd(&getUserResourceCounters().limit, 0); };
    auto window = makeWindow("");
    const Model::pStore& store = stores.back();
    window->idle();
    EXPECT_EQ(limit(), 214748368);
    // The change reaches the window through the scripts' handle, which the idle delivers before it reads the limit.
    setNumber(store, "ResourceCacheMaxUsage", 1.0f);
    window->idle();
    // One unit is 2^30: 1.0 gives 1073741824, 5.0 would give 5368709120 and is held at the largest
    // 32-bit int, and 0.5 gives 536870912.
    EXPECT_EQ(limit(), 1073741824);
    setNumber(store, "ResourceCacheMaxUsage", 5.0f);
    window->idle();
    EXPECT_EQ(limit(), 2147483647) << "clamped";

    // Switched off, the idle leaves that handle undelivered (scripts deliver it themselves then).
    setNumber(store, "FlushIdleObserverEnable", 0.0f);
    window->idle();
    setNumber(store, "ResourceCacheMaxUsage", 0.5f);
    window->idle();
    // A second idle rules out that the change is merely delivered one round late.
    window->idle();
    EXPECT_EQ(limit(), 2147483647);
    // ResourceCacheMaxUsage is not written again here. The 0.5 set while the switch was off stayed
    // pending, and the next idle delivers it.
    setNumber(store, "FlushIdleObserverEnable", 1.0f);
    window->idle();
    EXPECT_EQ(limit(), 536870912);
}

TEST_F(LuaGGUIWindowFlushTest, WhileAnAlertShowsTheIdleChangesNothing)
{
    auto window = makeWindow("function idle() idles = (idles or 0) + 1 end");
    // Every key reads as held, so an idle that got as far as the modifier objects would turn
    // ShiftKeyDown to 1.
    setKeyStateFunction([](int) { return true; });
    // Neither object is expected to be -1, so a 0 found later proves that the callback ran and
    // read the store.
    float tickDuring = -1.0f;
    float shiftDuring = -1.0f;
    duringAlert = [&] {
        window->idle();
        tickDuring = number(stores.back(), "IdleTimerTick");
        shiftDuring = number(stores.back(), "ShiftKeyDown");
    };
    showAlert("something");
    // The callback refers to local variables, so it is removed before they go out of scope.
    duringAlert = nullptr;
    EXPECT_EQ(tickDuring, 0.0f);
    EXPECT_EQ(shiftDuring, 0.0f);
    EXPECT_EQ(lua(*window, "return idles").type(), LUA_TNIL);
}

TEST_F(LuaGGUIWindowFlushTest, TheKeyQueryDrivesTheModifierObjects)
{
    struct Case
    {
        int key;
        const char* object;
    };
    // Being static, it can be read by the lambda below without a capture, which lets that lambda
    // convert to a plain function pointer.
    static int held = 0;
    setKeyStateFunction([](int key) { return key == held; });
    auto window = makeWindow("");
    const char* objects[] = {"ShiftKeyDown", "ControlKeyDown", "AltKeyDown", "CmdWinKeyDown"};
    for (const Case& c :
         {Case{1, "ShiftKeyDown"}, Case{2, "ControlKeyDown"}, Case{3, "AltKeyDown"}, Case{4, "CmdWinKeyDown"}})
    {
        // Changing the held key also releases the previous one, so a single idle has to set one
        // object to 1 and put the earlier one back to 0.
        held = c.key;
        window->idle();
        for (const char* object : objects)
            EXPECT_EQ(number(stores.back(), object), std::strcmp(object, c.object) == 0 ? 1.0f : 0.0f)
                << "key " << c.key << ", " << object;
    }
    // CmdWinKeyDown is still 1 from the last case, so removing the query checks a real drop to 0
    // and not just an untouched object.
    setKeyStateFunction(nullptr);
    window->idle();
    for (const char* object : objects)
        EXPECT_EQ(number(stores.back(), object), 0.0f) << "no query, no key held: " << object;
}

TEST_F(LuaGGUIWindowFlushTest, AFailingScriptIdleIsShownAndEndsThatIdle)
{
    auto window = makeWindow("function idle() error('idle broke') end");
    cLuaGGUIWindowTestAccess::setAppliedSize(*window, 400, 300);
    // Serves as a marker: had the idle gone on after the script's error, it would have added the
    // performance rectangle.
    setNumber(stores.back(), "MeasurePerformance", 1.0f);
    window->idle();
    const auto texts = alertTexts();
    // Fatal, because texts[0] is read next.
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_TRUE(startsWith(texts[0], getFatalErrorMessage(false) + "cLuaGGUIWindow idle caught exception: "))
        << texts[0];
    EXPECT_NE(texts[0].find("idle broke"), std::string::npos);
    EXPECT_TRUE(window->getNewRects().empty()) << "the steps after the script's idle did not run";
}

TEST_F(LuaGGUIWindowFlushTest, TraceLinesReachTheTraceTextsNewestFirst)
{
    auto window = makeWindow("");
    const Model::pStore& store = stores.back();
    // Only three of the nine objects exist: the others are skipped, not an error.
    for (const char* name : {"traceText1", "traceText2", "traceText3"})
        store->setString(store->create(name, Model::kTypeString), "", -1);
    // The lines enter the pool through a static call and not through the window; the idle is what
    // carries them into the store.
    cStringSlotPool::store("a");
    cStringSlotPool::store("b");
    cStringSlotPool::store("c");
    window->idle();
    EXPECT_EQ(text(store, "traceText1"), "c");
    EXPECT_EQ(text(store, "traceText2"), "b");
    EXPECT_EQ(text(store, "traceText3"), "a");
    // The streamed part is evaluated only when the check fails, so front() is not called on an
    // empty list.
    EXPECT_TRUE(alertTexts().empty()) << alertTexts().front();

    // No new line: the texts are not written again.
    store->setString(store->find("traceText1"), "kept", -1);
    // The idle writes the texts only when a new line has arrived, so the value put in by hand
    // survives.
    window->idle();
    EXPECT_EQ(text(store, "traceText1"), "kept");
}

// A line that tells whether it is whole: its length in digits, a colon and then that many copies of one letter.
std::string patternLine(int writer, int n)
{
    // Length and letter both depend on the writer and the round, so pieces of two lines rarely fit
    // together. Writer 1 in round 2 gives (74 + 11) % 4000 = 85 and letter index 3: "85:" followed
    // by 85 times 'd'.
    const size_t length = static_cast<size_t>((n * 37 + writer * 11) % 4000);
    return std::to_string(length) + ":" + std::string(length, static_cast<char>('a' + (n + writer) % 26));
}

// Judges only lines that look like patternLine() output and lets others pass as whole. The "0x"
// prefix needs its own test because '0' is itself a digit.
bool isWholeLine(const std::string& line)
{
    // Lines that are not the writers' own come from elsewhere in the process (written before the writers started,
    // or traced meanwhile by a thread an earlier test left running when the whole binary runs in one process, its
    // trace lines starting with the thread's "0x..." number): every writer line, and so every torn mix of two,
    // starts with its length's decimal digits.
    if (line.empty() || line[0] < '0' || line[0] > '9' || line.compare(0, 2, "0x") == 0)
        return true;
    const size_t colon = line.find(':');
    if (colon == std::string::npos)
        return true;
    // The first character that is not a digit must be the colon; something like "85d:dd" is a mix
    // of two lines.
    if (colon == 0 || line.find_first_not_of("0123456789") != colon)
        return false;
    const size_t length = std::stoul(line.substr(0, colon));
    const std::string body = line.substr(colon + 1);
    // "3:aaa" is whole; "3:aa" fails on the length and "3:aab" on the letter. The line "0:" has an
    // empty body, for which any search letter gives the same answer.
    return body.size() == length && body.find_first_not_of(body.empty() ? 'x' : body[0]) == std::string::npos;
}

TEST_F(LuaGGUIWindowFlushTest, ConcurrentTraceLinesReachTheIdleWhole)
{
    auto window = makeWindow("");
    const Model::pStore& store = stores.back();
    for (int i = 1; i <= 9; ++i)
        store->setString(store->create(("traceText" + std::to_string(i)).c_str(), Model::kTypeString), "", -1);
    // The writers hold a reference to this flag, so they must be joined before the function
    // returns.
    std::atomic<bool> stop{false};
    std::vector<std::thread> writers;
    // The writer number is captured by value, since the loop changes it while earlier threads are
    // already running.
    for (int w = 0; w < 4; ++w)
        writers.emplace_back([w, &stop] {
            for (int n = 0; !stop.load(); ++n)
                cStringSlotPool::store(patternLine(w, n).c_str());
        });
    int torn = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    int idles = 0;
    // Runs for at least 500 ms and at least 20 idles, so a slow machine still gets enough rounds.
    while (std::chrono::steady_clock::now() < end || idles < 20)
    {
        window->idle();
        ++idles;
        for (int i = 1; i <= 9; ++i)
        {
            const std::string line = text(store, ("traceText" + std::to_string(i)).c_str());
            if (!isWholeLine(line))
            {
                // Only the first torn line is printed, cut to 40 characters; later ones are just
                // counted. The failure has to be non-fatal: returning from here would destroy
                // joinable threads, which terminates the process.
                if (torn == 0)
                    ADD_FAILURE() << line.substr(0, 40) << " ... " << line.size();
                ++torn;
            }
        }
    }
    stop = true;
    for (std::thread& t : writers)
        t.join();
    EXPECT_EQ(torn, 0);
}

TEST_F(LuaGGUIWindowFlushTest, OpenAndCloseRunTheScriptsHandlersAndKeepTheWindow)
{
    // bootMark is assigned as the script loads and by neither handler, so finding it after the
    // second opening shows that the Lua state outlived the close.
    auto window = makeWindow(R"(
        bootMark = 'set at boot'
        function openWindow() opens = (opens or 0) + 1 end
        function closeWindow() closes = (closes or 0) + 1 end
    )");
    FakeHostGUI& editor = makeEditor();
    window->openWindow(nullptr, &editor);
    EXPECT_EQ(number(stores.back(), "GuiWindowIsOpen"), 1.0f);
    // A size other than zero gives the zeros checked after closeWindow() a meaning.
    cLuaGGUIWindowTestAccess::setAppliedSize(*window, 50, 50);
    window->closeWindow();
    EXPECT_EQ(number(stores.back(), "GuiWindowIsOpen"), 0.0f);
    EXPECT_EQ(window->getHostGUI(), nullptr);
    EXPECT_EQ(window->getAppliedWidth(), 0);
    EXPECT_EQ(window->getAppliedHeight(), 0);
    window->openWindow(nullptr, &editor);
    EXPECT_EQ(number(stores.back(), "GuiWindowIsOpen"), 1.0f);
    EXPECT_EQ(lua(*window, "return opens").asNumber(), 2.0);
    EXPECT_EQ(lua(*window, "return closes").asNumber(), 1.0);
    EXPECT_EQ(lua(*window, "return bootMark").asString(), "set at boot");
}

TEST_F(LuaGGUIWindowFlushTest, ButtonsHeldAsTheEditorClosesAreReleasedAndTheNextPressIsHeard)
{
    auto window = makeWindow(R"(
        onChange('MouseDown', function() downs[#downs + 1] = cpp:get('MouseDown') end)
        downs = {}
    )");
    FakeHostGUI& editor = makeEditor();
    window->openWindow(nullptr, &editor);
    window->mouseDown(3, 4, PlugWrap::eButton(0));
    // The second button goes to RMouseDown, so downs gets no entry from it.
    window->mouseDown(3, 4, PlugWrap::eButton(1));
    window->closeWindow(); // no release comes from an editor that is gone
    EXPECT_EQ(number(stores.back(), "MouseDown"), 0.0f);
    EXPECT_EQ(number(stores.back(), "RMouseDown"), 0.0f);
    window->idle();
    // One entry is the press with 1, the other the release with 0 that closeWindow() wrote and
    // this idle delivered.
    EXPECT_EQ(lua(*window, "return #downs").asNumber(), 2.0);
    EXPECT_EQ(lua(*window, "return downs[2]").asNumber(), 0.0) << "the script hears the release";

    window->openWindow(nullptr, &editor);
    // Had the close left MouseDown at 1, this press would write 1 over 1, and the handler would
    // hear no change.
    window->mouseDown(3, 4, PlugWrap::eButton(0));
    EXPECT_EQ(lua(*window, "return #downs").asNumber(), 3.0) << "the next editor's first press";
    EXPECT_EQ(lua(*window, "return downs[3]").asNumber(), 1.0);
    window->closeWindow();
}

TEST_F(LuaGGUIWindowFlushTest, WebViewsAreMadeAgainAndNavigatedAtEveryOpening)
{
    auto window = makeWindow("");
    // The records are added to a closed window, so host views appear only when openWindow() makes
    // one for each. The ids returned are the positions 0 and 1.
    auto withAddress = std::make_shared<cWebBrowserData>(window->getLua(), "", 1, 2, 30, 40);
    withAddress->fURL = "https://example.org/a";
    auto without = std::make_shared<cWebBrowserData>(window->getLua(), "", 5, 6, 70, 80);
    EXPECT_EQ(window->addWebBrowser(withAddress), 0u);
    EXPECT_EQ(window->addWebBrowser(without), 1u);

    FakeHostGUI& editor = makeEditor();
    window->openWindow(nullptr, &editor);
    ASSERT_EQ(editor.views.size(), 2u);
    EXPECT_EQ(editor.views[0]->rect, (cWindowRect{1, 2, 30, 40}));
    // The view is given a plain pointer to the record, so the record has to outlive the view.
    EXPECT_EQ(editor.views[0]->events, withAddress.get());
    EXPECT_EQ(editor.views[0]->urls, std::vector<std::string>{"https://example.org/a"});
    EXPECT_EQ(editor.views[1]->rect, (cWindowRect{5, 6, 70, 80}));
    EXPECT_TRUE(editor.views[1]->urls.empty()) << "an empty address is not navigated";

    window->closeWindow();
    EXPECT_EQ(editor.viewsDestroyed, 2);
    // Closing drops the view but leaves the address in the record, from which the next opening
    // navigates again.
    EXPECT_FALSE(withAddress->fWebView);
    EXPECT_EQ(withAddress->fURL, "https://example.org/a");

    window->openWindow(nullptr, &editor);
    // The fake editor's list keeps views that were destroyed: 2 old and 2 new make 4, so the new
    // ones are at 2 and 3.
    ASSERT_EQ(editor.views.size(), 4u);
    EXPECT_EQ(editor.views[2]->urls, std::vector<std::string>{"https://example.org/a"});
    EXPECT_TRUE(editor.views[3]->urls.empty());
    window->closeWindow();
}

TEST_F(LuaGGUIWindowFlushTest, AWindowWithoutItsLuaStateStaysQuiet)
{
    // Construction stops before the Lua state when "Platform" is missing.
    write("app", "GUIBoot.lua", "");
    if (!services)
        services = globals();
    // The store is made by hand without a Platform object, and is added to stores so that
    // stores.back() matches the window.
    Model::pStore store = services->createStore(4000);
    stores.push_back(store);
    auto window = makeWindow("", store);
    ASSERT_FALSE(window->getLua());
    // Construction may have shown an alert of its own, so only alerts added after this point
    // count.
    const size_t before = alertTexts().size();
    EXPECT_EQ(window->flush(), 0);
    window->GUIFlush();
    window->idle();
    FakeHostGUI& editor = makeEditor();
    window->openWindow(nullptr, &editor);
    window->closeWindow();
    EXPECT_EQ(alertTexts().size(), before);
}
} // namespace
