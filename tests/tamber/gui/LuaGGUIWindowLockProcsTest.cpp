// The window's named mutexes and resource locks as a GUI script takes them
// through cpp:proc: whether another thread of the process, another window or
// another process of the user can take the same name at each point, which is
// what the locks are for.

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>
#include <unistd.h>

#include "ForkedChild.h"
#include "GUIWindowFixture.h"
#include "tamber/globals/TamberGlobals.h"
#include "utilities/Unicode.h"

namespace
{
class LuaGGUIWindowLockProcsTest : public GUIWindowFixture
{
protected:
    /** A name of this process only: named mutexes are process-wide and live as long as the services. */
    static std::string unique(const std::string& name) { return name + "-" + std::to_string(getpid()); }

    /** Whether another thread of the process could enter the named mutex at this moment. */
    static bool takenByAnotherThread(const std::string& name)
    {
        bool taken = false;
        std::thread other([&] { taken = getTamberGlobals()->lockMutex(name, true) != nullptr; });
        other.join();
        return taken;
    }
    /** Whether another process of the user gets the resource lock (domain, name) at once. */
    bool takenByAnotherProcess(const std::string& domain, const std::string& name)
    {
        return isResourceFreeForAnotherProcess(wStringToUtf8(f.roots.lockFolder), domain, name);
    }
    /** The text of the error a script's call raised, "(none)" when it ran. */
    static std::string scriptError(cLuaGGUIWindow& window, const std::string& call)
    {
        const LuaBind::LuaValue error =
            lua(window, "local ok, e = pcall(function() " + call + " end) return not ok and e or '(none)'");
        return error.asString();
    }
};

TEST_F(LuaGGUIWindowLockProcsTest, AMutexLockedTwiceIsHeldOnceAndFreedByOneUnlock)
{
    auto window = makeWindow();
    const std::string name = unique("twice");
    lua(*window, "name = '" + name + "'");
    EXPECT_EQ(0.0, lua(*window, "return select('#', cpp:proc('lockMutex', name))").asNumber()) << "no result";
    EXPECT_FALSE(takenByAnotherThread(name));
    // The same thread enters again at once; the window still holds it once.
    lua(*window, "cpp:proc('lockMutex', name)");
    EXPECT_FALSE(takenByAnotherThread(name));
    lua(*window, "cpp:proc('unlockMutex', name)");
    EXPECT_FALSE(window->isGlobalLockHeld(name));
    EXPECT_TRUE(takenByAnotherThread(name));
    // Names not held are ignored.
    EXPECT_EQ("(none)", scriptError(*window, "cpp:proc('unlockMutex', name) cpp:proc('unlockMutex', 'never held')"));
}

TEST_F(LuaGGUIWindowLockProcsTest, TryLockAnswersWhetherThisCallTookTheMutex)
{
    auto window = makeWindow();
    const std::string held = unique("held");
    const std::string free = unique("free");
    const std::string busy = unique("busy");
    lua(*window, "held, free, busy = '" + held + "', '" + free + "', '" + busy + "'");

    // A name the window holds counts as taken: false, and the mark the call asked for is not made.
    lua(*window, "cpp:proc('lockMutex', held)");
    EXPECT_FALSE(lua(*window, "return cpp:proc('tryLockMutex', held, true)").asBoolean());
    window->mouseMove(1, 1);
    EXPECT_TRUE(window->isGlobalLockHeld(held)) << "the entry's end released what the script did not mark";
    EXPECT_FALSE(takenByAnotherThread(held));

    EXPECT_TRUE(lua(*window, "return cpp:proc('tryLockMutex', free)").asBoolean());
    EXPECT_FALSE(takenByAnotherThread(free));

    // Held by another thread: false, and nothing is held.
    std::promise<void> taken;
    std::promise<void> release;
    std::thread holder([&] {
        auto lock = getTamberGlobals()->lockMutex(busy, false);
        taken.set_value();
        release.get_future().wait();
    });
    taken.get_future().wait();
    EXPECT_FALSE(lua(*window, "return cpp:proc('tryLockMutex', busy, true)").asBoolean());
    EXPECT_FALSE(window->isGlobalLockHeld(busy));
    release.set_value();
    holder.join();
    EXPECT_TRUE(lua(*window, "return cpp:proc('tryLockMutex', busy, true)").asBoolean());
}

TEST_F(LuaGGUIWindowLockProcsTest, MarkedMutexesGoWhenTheMouseEntryEnds)
{
    auto window = makeWindow();
    const std::string marked = unique("marked");
    const std::string unmarked = unique("unmarked");
    lua(*window, "marked, unmarked = '" + marked + "', '" + unmarked + "'");
    lua(*window, R"(
        onChange('MouseDown', function()
            if cpp:get('MouseDown') == 0 then return end
            cpp:proc('lockMutex', marked, true)
            cpp:proc('lockMutex', marked)        -- without the flag: the mark stays
            cpp:proc('lockMutex', unmarked, true)
            cpp:proc('unlockMutex', unmarked)    -- takes the mark with it
            cpp:proc('lockMutex', unmarked)
            heldDuringEntry = cpp:proc('tryLockMutex', marked)
        end)
    )");
    window->mouseDown(1, 1, PlugWrap::eButton(0));
    EXPECT_FALSE(lua(*window, "return heldDuringEntry").asBoolean()) << "held while the handler ran";
    EXPECT_TRUE(takenByAnotherThread(marked));
    EXPECT_FALSE(window->isGlobalLockHeld(marked));
    EXPECT_TRUE(window->isGlobalLockHeld(unmarked));
    EXPECT_FALSE(takenByAnotherThread(unmarked));
    window->mouseUp(1, 1, PlugWrap::eButton(0));
    EXPECT_FALSE(takenByAnotherThread(unmarked)) << "a later entry does not release it either";
}

TEST_F(LuaGGUIWindowLockProcsTest, AWrongFlagRaisesTheTypeMismatchAfterTheLockIsHeld)
{
    auto window = makeWindow();
    for (const char* procedure : {"lockMutex", "tryLockMutex"})
    {
        const std::string name = unique(procedure);
        const std::string error =
            scriptError(*window, "cpp:proc('" + std::string(procedure) + "', '" + name + "', nil)");
        EXPECT_NE(std::string::npos, error.find("Type mismatch: 'boolean' was expected but 'nil' was found"))
            << procedure << ": " << error;
        EXPECT_TRUE(window->isGlobalLockHeld(name)) << procedure;
        EXPECT_FALSE(takenByAnotherThread(name)) << procedure;
        window->mouseMove(1, 1);
        EXPECT_TRUE(window->isGlobalLockHeld(name)) << procedure << ": not marked";
    }
    EXPECT_NE(std::string::npos, scriptError(*window, "cpp:proc('lockMutex', 5)").find("Type mismatch"));
    EXPECT_NE(std::string::npos, scriptError(*window, "cpp:proc('lockMutex')").find("lockMutex: missing argument 1"));
}

TEST_F(LuaGGUIWindowLockProcsTest, AnotherProcessHoldingTheResourceMakesEveryAttemptFail)
{
    auto window = makeWindow();
    cForkedChild child([] { return holdResourceLockInChild("user", "r"); });
    ASSERT_EQ('1', child.answer());
    // The time-out is the number truncated toward zero, of which the low 32 bits count as a signed value: each of
    // these makes a single attempt (a negative one would wait for the child for ever).
    for (const char* timeout : {"", ", 0", ", -0.9", ", 0.9", ", 4294967296", ", 30"})
        EXPECT_FALSE(lua(*window, std::string("return cpp:proc('lockResource', 'user', 'r'") + timeout + ")").asBoolean())
            << timeout;
    child.finish();
    EXPECT_TRUE(lua(*window, "return cpp:proc('lockResource', 'user', 'r')").asBoolean());
    EXPECT_FALSE(takenByAnotherProcess("user", "r"));
}

TEST_F(LuaGGUIWindowLockProcsTest, OneKeyOneHoldPerWindow)
{
    auto window = makeWindow();
    auto other = makeWindow();
    EXPECT_TRUE(lua(*window, "return cpp:proc('lockResource', 'a__b', 'c')").asBoolean());
    // The window's own key again, also waiting without limit: answered at once from the hold.
    EXPECT_TRUE(lua(*window, "return cpp:proc('lockResource', 'a__b', 'c', -1)").asBoolean());
    EXPECT_TRUE(lua(*window, "return cpp:proc('lockResource', 'a', 'b__c', 4294967295)").asBoolean()) << "the same key";
    // Another window of the process is kept out too.
    EXPECT_FALSE(lua(*other, "return cpp:proc('lockResource', 'a__b', 'c')").asBoolean());
    // A failed call changes nothing the window holds.
    EXPECT_NE(std::string::npos, scriptError(*window, "cpp:proc('lockResource', 'a__b', 'c', nil)").find("Type mismatch"));
    EXPECT_NE(std::string::npos, scriptError(*window, "cpp:proc('lockResource', 'a__b')").find("missing argument 2"));
    EXPECT_FALSE(takenByAnotherProcess("a__b", "c"));
    // One entry: one unlock under either spelling frees it.
    lua(*window, "cpp:proc('unlockResource', 'a', 'b__c')");
    EXPECT_TRUE(takenByAnotherProcess("a__b", "c"));
    EXPECT_TRUE(lua(*other, "return cpp:proc('lockResource', 'a__b', 'c')").asBoolean());
    EXPECT_EQ("(none)", scriptError(*window, "cpp:proc('unlockResource', 'never', 'held')"));
}

TEST_F(LuaGGUIWindowLockProcsTest, ResourceLocksOutliveEntriesAndTheEditorButNotTheWindow)
{
    auto window = makeWindow();
    GUITesting::FakeHostGUI& editor = makeEditor();
    window->openWindow(nullptr, &editor);
    EXPECT_TRUE(lua(*window, "return cpp:proc('lockResource', 'user', 'kept')").asBoolean());
    EXPECT_TRUE(lua(*window, "return cpp:proc('lockResource', 'user', 'dropped')").asBoolean());
    window->mouseMove(1, 1);
    window->idle();
    window->closeWindow();
    EXPECT_FALSE(takenByAnotherProcess("user", "kept"));
    lua(*window, "cpp:proc('unlockResource', 'user', 'kept')");
    EXPECT_TRUE(takenByAnotherProcess("user", "kept"));
    EXPECT_FALSE(takenByAnotherProcess("user", "dropped"));
    windows.clear();
    window.reset();
    EXPECT_TRUE(takenByAnotherProcess("user", "dropped"));
}
} // namespace
