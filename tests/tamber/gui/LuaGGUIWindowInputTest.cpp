/*
 * Drives a GUI window through its host entry points (mouse, wheel, keys, dropped files, text
 * editor, retina and size) and checks what reaches the model store, the Lua script, the fake
 * editor and the alert list. A typical test opens a window with a small inline script, calls an
 * entry, then reads named store objects or evaluates Lua to see the effect. Script callbacks run
 * inside the entry call, so their results can be read as soon as it returns. Later tests cover
 * refused back buffer sizes, locks released at the end of an entry, and a window that has no Lua
 * state.
 */
#include <gtest/gtest.h>

#include <thread>

#include "LuaGGUIWindowFixture.h"
#include "tamber/gui/GUIExceptionReport.h"

namespace
{
using namespace GUITesting;

class LuaGGUIWindowInputTest : public WindowFixture
{
protected:
    /** A window, settled, with a 100 x 100 back buffer and open at the fake editor. */
    std::shared_ptr<cLuaGGUIWindow> openWindow(const std::string& script)
    {
        // The sequence leaves a window with nothing pending: the flush delivers what script start
        // queued, and the forced setRetina builds the back buffer for the size set just before it.
        auto window = makeWindow(script);
        window->GUIFlush();
        window->openWindow(nullptr, &editor);
        window->setWindowSize(100, 100);
        window->setRetina(false, true);
        cLuaGGUIWindowTestAccess::setAppliedSize(*window, 100, 100); // as after the first draw: nothing waits to be painted
        // Drops the rectangles that setup itself caused, so a test finds only what its own entry
        // sent.
        editor.invalidated.clear();
        return window;
    }
    // The last entry of stores, through which a test reads what the window it has just opened
    // wrote.
    Model::pStore store() { return stores.back(); }

    // Records in invalidated the rectangles the window asks its host to repaint.
    FakeHostGUI editor;
};

TEST_F(LuaGGUIWindowInputTest, MouseMoveWritesThePositionAndItsChangeSignal)
{
    auto window = openWindow(R"(
        order = ''
        for _, name in ipairs({'MouseX', 'MouseY', 'MousePosChange'}) do
            onChange(name, function() order = order .. name .. ' ' end)
        end
    )");
    struct Case
    {
        float x, y, change;
    };
    // MousePosChange is x * 1000 + 2000 + y: 10.5 and 20 give 10500 + 2000 + 20 = 12520, and -3.25
    // and 7 give -3250 + 2000 + 7 = -1243. The last case passes 2^24, where an odd whole number no
    // longer fits a float; the expected literal rounds the same way as the sum.
    for (const Case& c : {Case{10.5f, 20.0f, 12520.0f}, Case{0.0f, 0.0f, 2000.0f}, Case{-3.25f, 7.0f, -1243.0f},
                          Case{16777.0f, 1.0f, 16779001.0f}})
    {
        window->mouseMove(c.x, c.y);
        EXPECT_EQ(number(store(), "MouseX"), c.x);
        EXPECT_EQ(number(store(), "MouseY"), c.y);
        EXPECT_EQ(number(store(), "MousePosChange"), c.change) << c.x << ", " << c.y;
    }
    // Single precision, in the order x * 1000, + 1000, + 1000, + y: 16777 * 1000 + 2000 + 1 rounds per step.
    const float huge = 16777.5f;
    // Storing back into a float after each addition reproduces the rounding. 16777500 is above
    // 2^24 = 16777216, where neighbouring floats are 2 apart, so the final 0.5 is lost and the
    // result is 16779500. Folding the sum into one wider expression could round differently.
    float expected = huge * 1000.0f;
    expected += 1000.0f;
    expected += 1000.0f;
    expected += 0.5f;
    window->mouseMove(huge, 0.5f);
    EXPECT_EQ(number(store(), "MousePosChange"), expected);
    // The earlier moves also appended to order, so it is emptied before the one move whose
    // sequence is compared. That move changes all three values. The signal must come last, so that
    // a script reacting to it finds both coordinates already written.
    lua(*window, "order = ''");
    window->mouseMove(1.0f, 2.0f);
    EXPECT_EQ(lua(*window, "return order").asString(), "MouseX MouseY MousePosChange ");
}

TEST_F(LuaGGUIWindowInputTest, ButtonsAndTheMiddleOne)
{
    auto window = openWindow(R"(
        create('Watched', 0)
        onChange('Watched', function() heard = true end)
    )");
    // Delivers what is still queued from script start; otherwise a late notification could set
    // heard again after it is cleared below.
    window->GUIFlush();
    // The middle button runs nothing at all: a pending notification stays where it is.
    lua(*window, "heard = false");
    // Queues a notification without delivering it. An entry that runs the delivery routine would
    // set heard, so heard staying false shows that the middle button skipped the routine as well
    // as the store writes.
    setNumber(store(), "Watched", 1.0f);
    window->mouseDown(1, 1, PlugWrap::eButton(2));
    window->mouseUp(1, 1, PlugWrap::eButton(2));
    EXPECT_FALSE(lua(*window, "return heard").asBoolean());
    EXPECT_EQ(number(store(), "MouseDown"), 0.0f);
    EXPECT_EQ(number(store(), "RMouseDown"), 0.0f);
    EXPECT_TRUE(editor.invalidated.empty());

    struct Case
    {
        int button;
        bool down;
        float mouseDown, rMouseDown;
    };
    // Button 1 drives RMouseDown and leaves MouseDown alone. Its release comes before the cases 7
    // and -1, so a 0 there means that an unknown button wrote neither object.
    for (const Case& c : {Case{1, true, 0, 1}, Case{1, false, 0, 0}, Case{7, true, 0, 0}, Case{-1, true, 0, 0}})
    {
        if (c.down)
            window->mouseDown(0, 0, PlugWrap::eButton(c.button));
        else
            window->mouseUp(0, 0, PlugWrap::eButton(c.button));
        EXPECT_EQ(number(store(), "MouseDown"), c.mouseDown) << c.button;
        EXPECT_EQ(number(store(), "RMouseDown"), c.rMouseDown) << c.button;
    }
    EXPECT_TRUE(lua(*window, "return heard").asBoolean()) << "the other entries ran the routine";
}

// A press writes MouseDown, runs the script's observer and sends the waiting rectangles, all
// before mouseDown returns.
TEST_F(LuaGGUIWindowInputTest, ALeftButtonDeliversTheScriptsObserversAndSendsWhatTheyAsked)
{
    auto window = openWindow(R"(
        onChange('MouseDown', function()
            downs = (downs or 0) + 1
            cpp:set('MainBackground', 'x')
        end)
    )");
    window->addDirtyRect(60, 60, 5, 5); // stands for what a repaint procedure would add
    window->mouseDown(3, 4, PlugWrap::eButton(0));
    EXPECT_EQ(number(store(), "MouseDown"), 1.0f);
    EXPECT_EQ(lua(*window, "return downs").asNumber(), 1.0);
    // Compared before the release, so the send belongs to the press. The editor's list was emptied
    // at setup, and the exact match also rules out extra rectangles.
    EXPECT_EQ(editor.invalidated, (Rects{{60, 60, 5, 5}}));
    window->mouseUp(3, 4, PlugWrap::eButton(0));
    EXPECT_EQ(number(store(), "MouseDown"), 0.0f);
    // The release changes MouseDown from 1 to 0, which notifies the observer a second time.
    EXPECT_EQ(lua(*window, "return downs").asNumber(), 2.0);
}

// Wheel deltas add up in the store instead of replacing each other: 2.5 - 1.0 leaves MouseWheelY
// at before + 1.5, and another 1.0 makes it before + 2.5. The reversed flag only turns
// MouseWheelReverse to -1; it does not negate the delta. The chosen values are exact in binary, so
// plain equality holds.
TEST_F(LuaGGUIWindowInputTest, WheelSumsAndDirection)
{
    auto window = openWindow("");
    const float before = number(store(), "MouseWheelY");
    window->mouseWheelMove(0, 0, 0.0f, 2.5f, false);
    window->mouseWheelMove(0, 0, 0.25f, -1.0f, false);
    EXPECT_EQ(number(store(), "MouseWheelY"), before + 1.5f);
    EXPECT_EQ(number(store(), "MouseWheelX"), 0.25f);
    EXPECT_EQ(number(store(), "MouseWheelReverse"), 1.0f);
    window->mouseWheelMove(0, 0, 0.0f, 1.0f, true);
    EXPECT_EQ(number(store(), "MouseWheelReverse"), -1.0f);
    EXPECT_EQ(number(store(), "MouseWheelY"), before + 2.5f);
}

TEST_F(LuaGGUIWindowInputTest, KeysReachTheScriptsKeyEvent)
{
    // The script's handler answers from KeyAnswer, so a test picks the return value through the
    // store, and calls records which kind of event arrived.
    auto window = openWindow(R"(
        function keyEvent(kind)
            calls = (calls or '') .. kind .. ' '
            return cpp:get('KeyAnswer') ~= 0
        end
        create('KeyAnswer', 1)
    )");
    // With this answer the script would report the key as handled, so the false below can only
    // mean that an empty key was turned away before the script. The untouched KeyEventData and the
    // nil calls confirm it.
    setNumber(store(), "KeyAnswer", 1.0f);
    store()->setString(store()->find("KeyEventData"), "before", -1);
    EXPECT_FALSE(window->keyEvent(PlugWrap::eKeyEventType(0), ""));
    EXPECT_EQ(text(store(), "KeyEventData"), "before");
    EXPECT_EQ(lua(*window, "return calls").type(), LUA_TNIL);

    struct Case
    {
        int type;
        const char* key;
        float answer;
        bool handled;
        const char* call;
    };
    // Type 0 arrives as keyDown and 1 as keyUp, while both 2 and the out-of-range 5 arrive as
    // keyRepeat. The script's boolean comes back as the result of the entry, and the key text is
    // stored even when the answer is false.
    for (const Case& c : {Case{1, "Key_Escape", 1, true, "keyUp "}, Case{0, "a", 0, false, "keyDown "},
                          Case{2, "b", 1, true, "keyRepeat "}, Case{5, "c", 1, true, "keyRepeat "}})
    {
        lua(*window, "calls = ''");
        setNumber(store(), "KeyAnswer", c.answer);
        EXPECT_EQ(window->keyEvent(PlugWrap::eKeyEventType(c.type), c.key), c.handled) << c.key;
        EXPECT_EQ(text(store(), "KeyEventData"), c.key);
        EXPECT_EQ(lua(*window, "return calls").asString(), c.call);
    }
    EXPECT_TRUE(alertTexts().empty());
}

TEST_F(LuaGGUIWindowInputTest, KeysWithoutAKeyEventOrWithAWrongAnswer)
{
    auto without = openWindow("");
    EXPECT_FALSE(without->keyEvent(PlugWrap::eKeyEventType(0), "a"));
    EXPECT_EQ(text(store(), "KeyEventData"), "a");
    EXPECT_TRUE(alertTexts().empty()) << "a script without keyEvent handles nothing, quietly";

    auto numeric = openWindow("function keyEvent() return 1 end");
    // The handler must return a boolean. The number 1 is not converted: it raises a type mismatch,
    // which the entry catches, shows as an alert and answers with false.
    EXPECT_FALSE(numeric->keyEvent(PlugWrap::eKeyEventType(0), "a"));
    const auto texts = alertTexts();
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_EQ(texts[0], getFatalErrorMessage(false) + "cLuaGGUIWindow keyPressed caught exception: " +
                            "Type mismatch: 'boolean' was expected but 'number' was found.");
    EXPECT_EQ(getLastGUIExceptionText(), texts[0]);
}

TEST_F(LuaGGUIWindowInputTest, WhileAnAlertShowsMouseAndKeysChangeNothing)
{
    auto window = openWindow("function keyEvent() return true end");
    // Starts as true, and the script would answer true as well, so false afterwards proves that
    // the callback ran and that the key was refused while the alert showed.
    bool answered = true;
    duringAlert = [&] {
        window->mouseMove(5, 6);
        window->mouseDown(5, 6, PlugWrap::eButton(0));
        window->mouseWheelMove(5, 6, 1, 1, true);
        answered = window->keyEvent(PlugWrap::eKeyEventType(0), "x");
    };
    showAlert("busy");
    // The callback captures locals by reference, so it is removed before a later alert could run
    // it.
    duringAlert = nullptr;
    EXPECT_FALSE(answered);
    for (const char* name : {"MouseX", "MouseY", "MouseDown", "MouseWheelX", "MouseWheelY"})
        EXPECT_EQ(number(store(), name), 0.0f) << name;
    // The wheel call passed true for reversed, which would have written -1 here.
    EXPECT_EQ(number(store(), "MouseWheelReverse"), 1.0f);
    EXPECT_EQ(text(store(), "KeyEventData"), "");
}

// The position is written before the handler runs, so the script can tell where the drop landed.
// Each path arrives as an argument of its own, converted from wide characters to UTF-8.
TEST_F(LuaGGUIWindowInputTest, DroppedFilesMoveTheMouseThenReachTheScript)
{
    auto window = openWindow(R"(
        function mouseFilesDropped(...)
            dropped = {...}
            atDrop = cpp:get('MouseX') .. ',' .. cpp:get('MouseY')
        end
    )");
    window->filesDropped(5, 6, {L"/tmp/a.wav", L"/tmp/\u00e9t\u00e9 \u266b.wav"});
    EXPECT_EQ(number(store(), "MouseX"), 5.0f);
    EXPECT_EQ(number(store(), "MouseY"), 6.0f);
    EXPECT_EQ(lua(*window, "return atDrop").asString(), "5,6");
    EXPECT_EQ(lua(*window, "return #dropped").asNumber(), 2.0);
    EXPECT_EQ(lua(*window, "return dropped[1]").asString(), "/tmp/a.wav");
    EXPECT_EQ(lua(*window, "return dropped[2]").asString(), "/tmp/\xc3\xa9t\xc3\xa9 \xe2\x99\xab.wav");
    EXPECT_TRUE(alertTexts().empty());
}

TEST_F(LuaGGUIWindowInputTest, DroppedFilesWithoutAHandlerOrWithAFailingOne)
{
    auto without = openWindow("");
    without->filesDropped(7, 8, {L"/tmp/a"});
    EXPECT_EQ(number(store(), "MouseX"), 7.0f);
    EXPECT_TRUE(alertTexts().empty());

    // Level 0 keeps Lua from putting the script position before the message, so the alert text can
    // be compared exactly. The window after it raises a table, which carries no text, and gets the
    // fixed sentence instead.
    auto failing = openWindow("function mouseFilesDropped() error('drop broke', 0) end");
    failing->filesDropped(1, 2, {L"/tmp/a"});
    auto failingTable = openWindow("function mouseFilesDropped() error({}) end");
    failingTable->filesDropped(1, 2, {L"/tmp/a"});
    const auto texts = alertTexts();
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_EQ(texts[0], getFatalErrorMessage(false) + "cLuaGGUIWindow filesDropped caught exception: drop broke");
    EXPECT_EQ(texts[1], getFatalErrorMessage(false) + "cLuaGGUIWindow filesDropped caught exception: " +
                            "Sorry, there is no additional information about this error.");
}

// The second argument of setTextEditResult tells whether editing has ended: the text is stored
// either way, and TextEditorIsEditing becomes 0 only when it is true.
TEST_F(LuaGGUIWindowInputTest, TextEditorResultAndOpenGLFlag)
{
    auto window = openWindow("");
    window->setTextEditResult(L"abc", false);
    EXPECT_EQ(text(store(), "TextEditorText"), "abc");
    EXPECT_EQ(number(store(), "TextEditorIsEditing"), 1.0f);
    window->setTextEditResult(L"\u00e4bc", true);
    // The literal is split because b and c are hex digits and would otherwise be read as part of
    // the \xa4 escape.
    EXPECT_EQ(text(store(), "TextEditorText"), "\xc3\xa4" "bc");
    EXPECT_EQ(number(store(), "TextEditorIsEditing"), 0.0f);
    window->setOpenGLEnabled(true);
    EXPECT_EQ(number(store(), "OpenGLEnabledForWindow"), 1.0f);
    window->setOpenGLEnabled(false);
    EXPECT_EQ(number(store(), "OpenGLEnabledForWindow"), 0.0f);
}

TEST_F(LuaGGUIWindowInputTest, SetRetinaRecreatesTheBackBufferOnlyWhenSomethingChanged)
{
    auto window = openWindow("");
    window->setWindowSize(120, 80);
    window->setRetina(true, false);
    // The back buffer is measured in pixels, so 120 x 80 doubles to 240 x 160 at scale 2, while
    // the dirty rectangles stay in window units. Recreating it marks the whole window as new and
    // empties the sent list.
    EXPECT_EQ(window->getBackBuffer().getWidth(), 240);
    EXPECT_EQ(window->getBackBuffer().getHeight(), 160);
    EXPECT_EQ(window->getBackBuffer().getScale(), 2.0f);
    EXPECT_EQ(number(store(), "TamberRetina"), 1.0f);
    EXPECT_EQ(window->getNewRects(), (Rects{{0, 0, 120, 80}}));
    EXPECT_TRUE(window->getSentRects().empty());

    // Sent, then asked again with nothing changed: the lists stay as they are.
    window->sendDirtyRects();
    window->setRetina(true, false);
    EXPECT_EQ(window->getSentRects(), (Rects{{0, 0, 120, 80}}));
    EXPECT_TRUE(window->getNewRects().empty());

    struct Step
    {
        const char* what;
        int32_t width, height;
        bool hiRes, force;
        int32_t pixelWidth;
    };
    // Each step has one reason to recreate: first only the size differs, then nothing differs but
    // force is set, then only the retina flag changes.
    for (const Step& s : {Step{"a new size", 60, 40, true, false, 120}, Step{"forced", 60, 40, true, true, 120},
                          Step{"the flag", 60, 40, false, false, 60}})
    {
        // Moves the previous full rectangle to the sent list, so finding that list empty
        // afterwards shows that the buffer was really recreated.
        window->sendDirtyRects();
        window->setWindowSize(s.width, s.height);
        window->setRetina(s.hiRes, s.force);
        EXPECT_EQ(window->getBackBuffer().getWidth(), s.pixelWidth) << s.what;
        EXPECT_EQ(window->getNewRects(), (Rects{{0, 0, s.width, s.height}})) << s.what;
        EXPECT_TRUE(window->getSentRects().empty()) << s.what;
    }
    EXPECT_EQ(number(store(), "TamberRetina"), 0.0f);
}

TEST_F(LuaGGUIWindowInputTest, SetRetinaRefusesSizesBeyondTheImageLimit)
{
    auto window = openWindow("");
    struct Case
    {
        int32_t width, height;
        bool hiRes;
    };
    // The sizes are too large as given, too large only once doubled (9000 becomes 18000),
    // negative, and so wide that doubling no longer fits an int32_t. After a refusal the buffer
    // and the applied width are 0, and addDirtyRect drops what it is given.
    for (const Case& c : {Case{20000, 20000, false}, Case{9000, 9000, true}, Case{-5, 10, false},
                          Case{2147483647, 2, true}})
    {
        window->setWindowSize(c.width, c.height);
        window->setRetina(c.hiRes, true);
        EXPECT_EQ(window->getBackBuffer().getWidth(), 0) << c.width;
        EXPECT_EQ(window->getAppliedWidth(), 0) << c.width;
        EXPECT_TRUE(window->getNewRects().empty()) << c.width;
        window->addDirtyRect(0, 0, 5, 5);
        EXPECT_TRUE(window->getNewRects().empty()) << "no back buffer, no rectangles";
    }
    window->setWindowSize(10, 10);
    // Works without force, because the wanted size differs from the applied one, which the refusal
    // left at 0.
    window->setRetina(false, false);
    EXPECT_EQ(window->getBackBuffer().getWidth(), 10) << "a usable size brings it back";
}

// The helper returns the id of the named object and writes the initial text only when it creates
// the object. With the last argument true it also ensures a companion named with the suffix
// .AudioToGui, which starts at 1.
TEST_F(LuaGGUIWindowInputTest, FindOrCreateModelObjectAndItsCompanion)
{
    makeWindow("");
    const Model::pStore& s = stores.back();
    const int32_t fresh = cLuaGGUIWindow::findOrCreateModelObject(s, "JobText", "start", true);
    EXPECT_EQ(s->getType(fresh), Model::kTypeString);
    EXPECT_EQ(text(s, "JobText"), "start");
    EXPECT_EQ(number(s, "JobText.AudioToGui"), 1.0f);

    // Both values are moved away from their defaults, so the second call would be caught if it
    // reset either of them.
    s->setString(fresh, "kept", -1);
    setNumber(s, "JobText.AudioToGui", 0.0f);
    EXPECT_EQ(cLuaGGUIWindow::findOrCreateModelObject(s, "JobText", "other", true), fresh);
    EXPECT_EQ(text(s, "JobText"), "kept");
    EXPECT_EQ(number(s, "JobText.AudioToGui"), 0.0f) << "an existing companion is never changed";

    s->setString(s->create("Existing", Model::kTypeString), "here", -1);
    cLuaGGUIWindow::findOrCreateModelObject(s, "Existing", "", true);
    EXPECT_EQ(number(s, "Existing.AudioToGui"), 1.0f) << "a missing companion of an existing object is made";
    cLuaGGUIWindow::findOrCreateModelObject(s, "Plain", "", false);
    // find answers -1 for a name the store does not have.
    EXPECT_EQ(s->find("Plain.AudioToGui"), -1);
}

TEST_F(LuaGGUIWindowInputTest, GlobalLocksMarkedForReleaseGoAtTheEndOfTheEntry)
{
    auto window = openWindow("");
    auto mutex = std::make_shared<OrboThreads::Mutex>();
    // Probes from a second thread, since a try by the thread that holds the lock need not show
    // whether others are kept out. A successful probe unlocks at once and leaves the mutex as it
    // found it; the join makes taken readable here.
    const auto lockedElsewhere = [&] {
        bool taken = false;
        std::thread other([&] {
            taken = mutex->tryLock();
            if (taken)
                mutex->unlock();
        });
        other.join();
        return !taken;
    };
    // The window gets the only reference to the lock object, so the mutex is freed when the window
    // lets go of it.
    window->holdGlobalLock("Shared", std::make_shared<OrboThreads::MutexLock>(*mutex));
    window->holdGlobalLock("Kept", nullptr);
    ASSERT_TRUE(lockedElsewhere());
    // Marking a name twice or marking one that is not held is allowed: the trace below must show
    // one unlock of Shared and no mention of NeverHeld.
    window->releaseGlobalLockAtEntryEnd("Shared");
    window->releaseGlobalLockAtEntryEnd("Shared");
    window->releaseGlobalLockAtEntryEnd("NeverHeld");
    setTraceFlag(true);
    capture.clear();
    window->mouseMove(1, 1);
    setTraceFlag(false);
    EXPECT_FALSE(lockedElsewhere());
    EXPECT_FALSE(window->isGlobalLockHeld("Shared"));
    EXPECT_TRUE(window->isGlobalLockHeld("Kept")) << "a lock not marked stays held";
    size_t unlockLines = 0;
    for (const std::string& line : capture.texts())
    {
        unlockLines += line.find("cLuaGGUIWindow unlocking global lock Shared ...") != std::string::npos ? 1 : 0;
        EXPECT_EQ(line.find("NeverHeld"), std::string::npos) << line;
    }
    EXPECT_EQ(unlockLines, 1u);
    EXPECT_TRUE(alertTexts().empty());

    // The marks went with the entry: a lock taken again later stays.
    window->holdGlobalLock("Shared", std::make_shared<OrboThreads::MutexLock>(*mutex));
    window->mouseMove(2, 2);
    EXPECT_TRUE(window->isGlobalLockHeld("Shared"));
    window->releaseGlobalLockAtEntryEnd("Shared");
    // No script handler exists for this key, yet the entry still ends by releasing the marked
    // lock.
    window->keyEvent(PlugWrap::eKeyEventType(0), "k");
    EXPECT_FALSE(window->isGlobalLockHeld("Shared")) << "every entry ends in the routine";
}

TEST_F(LuaGGUIWindowInputTest, AWindowWithoutItsLuaStateTakesInputQuietly)
{
    write("app", "GUIBoot.lua", "");
    if (!services)
        services = globals();
    Model::pStore noPlatform = services->createStore(4000);
    stores.push_back(noPlatform);
    auto window = makeWindow("", noPlatform);
    // The rest of the test means something only without a Lua state, so it stops here if one
    // exists.
    ASSERT_FALSE(window->getLua());
    // Opening such a window may already have shown alerts, so only the growth of the count is
    // checked.
    const size_t before = alertTexts().size();
    window->mouseMove(1, 2);
    window->mouseDown(1, 2, PlugWrap::eButton(0));
    window->mouseWheelMove(1, 2, 1, 1, false);
    EXPECT_FALSE(window->keyEvent(PlugWrap::eKeyEventType(0), "a"));
    window->filesDropped(1, 2, {L"/tmp/a"});
    window->setTextEditResult(L"x", true);
    window->setWindowSize(10, 10);
    window->setRetina(false, true);
    EXPECT_EQ(alertTexts().size(), before);
}
} // namespace
