/*
 * Tests how store changes reach the script function luaModelChange, and how calls from scripts
 * reach the owner's listener. A script hooks an object under a listen id, a write queues a change,
 * and a sendNotifications pass, or a delivery of the custom handle, calls the script with that id.
 * The loud pass throws when a hook fails; the quiet one counts failures and goes on. The rest
 * covers cpp:proc, luaThrow and toHexString. Connecting again gives a fresh Lua state, so the
 * recording functions must then be installed again.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <stdexcept>
#include <string>

#include "LuaWithModelTestSupport.h"
#include "utilities/AudioThreadFailures.h"

using LuaBind::LuaValue;
using LuaBind::LuaValueList;
using LuaBind::LuaValueMap;

namespace
{

// Records every procedure call and answers with what the test set up.
class cRecordingListener : public iHardCodedLuaListener
{
public:
    // The call is recorded before the throws, so names also shows calls that failed. When it
    // throws, results is left as it came in.
    void proc(const std::string& name, const LuaValueList& args, LuaValueList& results) override
    {
        names.push_back(name);
        lastArgs = args;
        if (name == "fail")
            throw std::runtime_error("No such proc (in audio): fail");
        // An int is not a std::exception, so this reaches the wrapper's handler for unknown
        // exceptions, which has no text to pass on.
        if (name == "failOther")
            throw 42;
        results = answer;
    }

    std::vector<std::string> names;
    LuaValueList lastArgs;
    LuaValueList answer;
};

// Stands for a window's own observer, to show that changes queued for the connection's listener on
// the same handle do not reach it.
class cCountingObserver : public Model::iObserver
{
public:
    void objectChanged(int, int) override { ++calls; }
    int calls = 0;
};

class LuaWithModelHooksTest : public LuaWithModelFixture
{
protected:
    // Both objects start at 0, so a later write of 1 is a real change.
    void SetUp() override
    {
        LuaWithModelFixture::SetUp();
        aId = makeFloat("a", 0.0f);
        bId = makeFloat("b", 0.0f);
        installRecorder();
    }

    // luaModelChange, as the prelude defines it, here only records the listen ids it gets.
    void installRecorder()
    {
        // Replaces the prelude's versions of both functions. The prefix 'handled: ' lets a test
        // tell whether the message handler ran.
        run("calls = {} function luaModelChange(id) calls[#calls + 1] = id end "
            "function luaErrorFunc(m) return 'handled: ' .. m end");
    }

    /** The listen ids luaModelChange received since the last call; clears them. */
    std::vector<int> takeCalls()
    {
        // The recorder appends at #calls + 1, so reading the table from key 1 upwards gives the
        // ids in the order of the calls.
        std::vector<int> ids;
        const LuaValue calls = value("return calls");
        for (const auto& [key, id] : calls.asTable())
            ids.push_back(static_cast<int>(id.asNumber()));
        run("calls = {}");
        return ids;
    }

    int aId = -1;
    int bId = -1;
};

TEST_F(LuaWithModelHooksTest, HookedChangesReachLuaModelChange)
{
    run("cpp:onChangeHook('a', 1)");
    store->setFloat(aId, 1.0f);
    store->setFloat(bId, 1.0f);
    // The result counts delivered changes. b was written too but has no hook, so the count is 1;
    // the second pass finds an empty queue and returns 0.
    EXPECT_EQ(1, connection->sendNotifications(true, 0.0f));
    EXPECT_EQ(std::vector<int>{1}, takeCalls());
    EXPECT_EQ(0, connection->sendNotifications(true, 0.0f));
    EXPECT_TRUE(takeCalls().empty());
}

TEST_F(LuaWithModelHooksTest, RehookAfterUnhookReusesTheStoreListener)
{
    run("cpp:onChangeHook('a', 1) cpp:onChangeUnhook(1)");
    store->setFloat(aId, 1.0f);
    EXPECT_EQ(1, connection->sendNotifications(true, 0.0f)); // the listener stays, the list is empty
    EXPECT_TRUE(takeCalls().empty());

    run("cpp:onChangeHook('a', 2)");
    // Were a second listener added by hooking again, this single write would be delivered twice.
    store->setFloat(aId, 2.0f);
    EXPECT_EQ(1, connection->sendNotifications(true, 0.0f)); // one store listener, not two
    EXPECT_EQ(std::vector<int>{2}, takeCalls());
}

// The first refused call fails because a is already hooked, yet it has by then registered listen
// id 2. That is why hooking b under 2 fails as well, until id 2 is unhooked; the last line then
// succeeds.
TEST_F(LuaWithModelHooksTest, SecondHookOfAnObjectLeavesItsListenIdBehind)
{
    run("cpp:onChangeHook('a', 1)");
    expectErrors({
        {"cpp:onChangeHook('a', 2)", "Error found when calling 'onChangeHook': onChangeHook() tried to hook cpp twice! a"},
        {"cpp:onChangeHook('b', 2)",
         "Error found when calling 'onChangeHook': onChangeHook() luaListenId aldready hooked! b"},
    });
    run("cpp:onChangeUnhook(2)");
    store->setFloat(aId, 1.0f);
    store->setFloat(bId, 1.0f);
    connection->sendNotifications(true, 0.0f);
    EXPECT_EQ(std::vector<int>{1}, takeCalls());
    run("cpp:onChangeHook('b', 2)");
}

TEST_F(LuaWithModelHooksTest, ListenIdsAreTruncated)
{
    // The fraction is dropped on both sides: 3.9 hooks as 3 and 3.2 unhooks 3, so the two calls
    // meet on the same id.
    run("cpp:onChangeHook('a', 3.9)");
    store->setFloat(aId, 1.0f);
    connection->sendNotifications(true, 0.0f);
    EXPECT_EQ(std::vector<int>{3}, takeCalls());
    run("cpp:onChangeUnhook(3.2)");
    store->setFloat(aId, 2.0f);
    connection->sendNotifications(true, 0.0f);
    EXPECT_TRUE(takeCalls().empty());
}

TEST_F(LuaWithModelHooksTest, RefusedHooksAndUnhooks)
{
    // Argument types are checked strictly: the string '1' is refused as a listen id and the number
    // 1 as an object name, although Lua itself converts between the two.
    expectErrors({
        {"cpp:onChangeHook('missing', 1)", "Error found when calling 'onChangeHook': onChangeHook() no such param missing"},
        {"cpp:onChangeHook('a')", "Error found when calling 'onChangeHook': onChangeHook() Bad parameters!"},
        {"cpp:onChangeHook('a', '1')", "Error found when calling 'onChangeHook': onChangeHook() Bad parameters!"},
        {"cpp:onChangeHook(1, 1)", "Error found when calling 'onChangeHook': onChangeHook() Bad parameters!"},
        {"cpp:onChangeUnhook(7)", "Error found when calling 'onChangeUnhook': onChangeUnhook() no such luaListenId"},
        {"cpp:onChangeUnhook('1')", "Error found when calling 'onChangeUnhook': onChangeUnhook() Bad parameters!"},
        {"cpp:onChangeUnhook()", "Error found when calling 'onChangeUnhook': onChangeUnhook() Bad parameters!"},
    });
    // The failed hook of a missing object recorded nothing.
    run("cpp:onChangeHook('a', 1)");
}

TEST_F(LuaWithModelHooksTest, FailingHookMakesSendNotificationsThrow)
{
    // Level 0 keeps error() from putting the script position in front, so the text is exactly
    // 'hook 4'.
    run("function luaModelChange(id) error('hook ' .. id, 0) end cpp:onChangeHook('a', 4)");
    store->setFloat(aId, 1.0f);
    try
    {
        connection->sendNotifications(true, 0.0f);
        ADD_FAILURE() << "no error";
    }
    catch (const LuaBind::LuaError& e)
    {
        // The prefix shows that luaErrorFunc handled the message before it became a C++ exception.
        EXPECT_STREQ("handled: hook 4", e.what());
    }
}

// On the audio thread a failing hook is counted with its text: no throw, no trace line, no message handler
// (which traces and builds a traceback), and the deliveries after it still run.
TEST_F(LuaWithModelHooksTest, QuietDeliveryCountsFailingHooksAndGoesOn)
{
    makeFloat("c", 0.0f);
    // Covers two kinds of failure around one hook that works: 4 raises a Lua error, 5 succeeds,
    // and 6 fails inside a cpp method.
    run("function luaModelChange(id)\n"
        "  calls[#calls + 1] = id\n"
        "  if id == 4 then error('hook ' .. id, 0) end\n"
        "  if id == 6 then cpp:get('no such object') end\n"
        "end\n"
        "cpp:onChangeHook('a', 4) cpp:onChangeHook('b', 5) cpp:onChangeHook('c', 6)");
    store->setFloat(aId, 1.0f);
    store->setFloat(bId, 1.0f);
    store->setFloat(store->find("c"), 1.0f);
    // Must come after the setup, so that any captured line stems from the quiet delivery.
    capture.clear();

    cAudioThreadFailures failures;
    // Failing hooks count as delivered too, hence 3 deliveries but 2 failures.
    EXPECT_EQ(3, connection->sendNotificationsQuietly(true, 0.0f, failures));
    EXPECT_EQ((std::vector<int>{4, 5, 6}), takeCalls()) << "the hooks after the failing one still ran";
    EXPECT_EQ(2, failures.getCount());
    // Gives the text of the earliest failure, 4, not that of 6. Without the 'handled: ' prefix it
    // is the raw error.
    const std::optional<cAudioThreadFailure> first = failures.takeNew();
    ASSERT_TRUE(first);
    EXPECT_EQ("hook 4", first->text) << "no message handler ran";
    // The streamed text is evaluated only when the check fails, so front() is not called on an
    // empty list.
    EXPECT_TRUE(capture.lines().empty()) << capture.lines().front();

    // Outside the quiet delivery the same failure throws and traces as before.
    store->setFloat(aId, 2.0f);
    EXPECT_THROW(connection->sendNotifications(true, 0.0f), LuaBind::LuaError);
    EXPECT_FALSE(capture.lines().empty());
}

TEST_F(LuaWithModelHooksTest, QuietDeliveryStopsARunawayHookAtTheCallBudget)
{
    // The limit has to be set before the hook runs, since the loop below has no other way to end.
    connection->getLuaState()->setInstructionLimit(kAudioCallInstructionLimit);
    // The id is recorded before the loop starts, so an entry proves that the call began even
    // though it is cut off.
    run("function luaModelChange(id) calls[#calls + 1] = id while true do end end cpp:onChangeHook('a', 4)");
    cAudioThreadFailures failures;
    // Each call needs a budget of its own: if the first loop used it up for good, later blocks
    // could not append their id. The failing hook also stays hooked, so 50 writes give 50 calls
    // and 50 failures.
    for (int block = 1; block <= 50; ++block)
    {
        // The value differs in every block, so each write is a change that gets queued.
        store->setFloat(aId, static_cast<float>(block));
        connection->sendNotificationsQuietly(true, 0.0f, failures);
    }
    EXPECT_EQ(50u, takeCalls().size()) << "every change reached the hook";
    EXPECT_EQ(50, failures.getCount());
    const std::optional<cAudioThreadFailure> failure = failures.takeNew();
    ASSERT_TRUE(failure);
    EXPECT_NE(std::string::npos, failure->text.find(LuaBind::kInstructionLimitMessage)) << failure->text;
}

// The audio thread's pass with nothing queued still steps the model sync's noise at every tick with a rate.
TEST_F(LuaWithModelHooksTest, QuietPassStepsNoiseWithNothingQueued)
{
    const int out = makeFloat("noiseOut", 0.0f);
    // The order of the ids is the order of the operands in the spec text, with the output first.
    const int ids[] = {out, makeFloat("gain", 0.8f), makeFloat("chaos", 0.3f), makeFloat("smooth", 0.2f),
                       makeFloat("decay", 0.6f), makeFloat("reset", 0.0f)};
    std::string text = "y O";
    for (const int id : ids)
    {
        // A space, at most eight hex digits of a 32-bit id and the terminator take 10 bytes, so 16
        // are enough.
        char hex[16];
        std::snprintf(hex, sizeof hex, " %X", static_cast<unsigned>(id));
        text += hex;
    }
    const int spec = store->create("noiseSpec", Model::kTypeString);
    // Adds the closing space that the texts written by syncCommit also end with.
    store->setString(spec, (text + " ").c_str(), -1);
    run("cpp:createRelationSpecParam(" + std::to_string(spec) + ")");
    cAudioThreadFailures failures;
    // No write precedes this pass, so a changed output can only come from the noise step itself.
    connection->sendNotificationsQuietly(true, 750.0f, failures);
    const float first = store->getFloat(out);
    connection->sendNotificationsQuietly(true, 750.0f, failures);
    const float second = store->getFloat(out);
    EXPECT_NE(0.0f, first);
    EXPECT_NE(first, second) << "a step per pass";
    connection->sendNotificationsQuietly(true, 0.0f, failures);
    // Exact comparison is right here: with a rate of 0 the value must be left alone, not computed
    // again.
    EXPECT_EQ(second, store->getFloat(out)) << "no rate, no step";
    EXPECT_EQ(0, failures.getCount());
}

TEST_F(LuaWithModelHooksTest, HooksOfAudioToGuiObjectsWaitForTheCustomHandle)
{
    cCountingObserver windowObserver;
    const Model::ObserverHandle custom = store->createObserverHandle(&windowObserver, false, -1);
    // This replaces the fixture's connection and its Lua state, so the recorder is installed once
    // more below. The store stays, and with it aId and bId.
    connect(nullptr, custom);
    installRecorder();
    // The companion object decides the route: a has 1, so its hook waits on the custom handle; b
    // has 0, so its hook is served by sendNotifications.
    makeFloat("a.AudioToGui", 1.0f);
    makeFloat("b.AudioToGui", 0.0f);
    run("cpp:onChangeHook('a', 1) cpp:onChangeHook('b', 2)");

    store->setFloat(aId, 1.0f);
    store->setFloat(bId, 1.0f);
    EXPECT_EQ(1, connection->sendNotifications(true, 0.0f));
    EXPECT_EQ(std::vector<int>{2}, takeCalls());
    // Delivering the window's handle runs the script hook of a, while the window's own observer
    // stays at 0 calls.
    EXPECT_EQ(1, store->deliverQueued(custom));
    EXPECT_EQ(std::vector<int>{1}, takeCalls());
    EXPECT_EQ(0, windowObserver.calls);

    // The window's handle outlives the connection: the connection's listener leaves it.
    connection.reset();
    store->setFloat(aId, 2.0f);
    // The write after the reset finds no listener on the handle, so nothing was queued and no call
    // goes to the destroyed connection.
    EXPECT_EQ(0, store->deliverQueued(custom));
}

TEST_F(LuaWithModelHooksTest, ProcPassesTheWholeArgumentList)
{
    cRecordingListener listener;
    listener.answer = {LuaValue(1.5), LuaValue("two")};
    connect(&listener, {});
    const LuaValueList results = run("return cpp:proc('createBlock', 'gain', 3)");
    EXPECT_EQ(listener.answer, results);
    EXPECT_EQ(std::vector<std::string>{"createBlock"}, listener.names);
    // The name is passed twice: as the first parameter and again as the first element of the
    // argument list.
    EXPECT_EQ((LuaValueList{LuaValue("createBlock"), LuaValue("gain"), LuaValue(3)}), listener.lastArgs);

    // With a table in place of a name the listener is called as runProc. The trailing nil is kept,
    // so the list has two elements.
    run("cpp:proc({ op = 'x' }, nil)");
    EXPECT_EQ("runProc", listener.names.back());
    ASSERT_EQ(2u, listener.lastArgs.size());
    EXPECT_EQ(LuaValue(LuaValueMap{{LuaValue("op"), LuaValue("x")}}), listener.lastArgs[0]);
    EXPECT_EQ(LUA_TNIL, listener.lastArgs[1].type());
}

TEST_F(LuaWithModelHooksTest, ProcRefusalsAndOwnerExceptions)
{
    // Without a listener this error comes before any check of the arguments: the empty call gets
    // it too, while with a listener it is a bad parameter error.
    expectErrors({{"cpp:proc('x')", "Error found when calling 'proc': Expected hardCodedListener!"},
                  {"cpp:proc()", "Error found when calling 'proc': Expected hardCodedListener!"}});

    cRecordingListener listener;
    connect(&listener, {});
    expectErrors({
        {"cpp:proc()", "Error found when calling 'proc': proc() Bad parameters!"},
        {"cpp:proc(1)", "Error found when calling 'proc': proc() Bad parameters!"},
        {"cpp:proc('fail')", "Error found when calling 'proc': No such proc (in audio): fail"},
        {"cpp:proc('failOther')", "Error found when calling 'proc': Unknown exception caught by wrapper."},
    });
    // The two calls with bad parameters are missing here because they were refused before reaching
    // the listener.
    EXPECT_EQ((std::vector<std::string>{"fail", "failOther"}), listener.names);
    // An owner's exception is an ordinary Lua error that scripts can catch.
    EXPECT_FALSE(value("return (pcall(cpp.proc, cpp, 'fail'))").asBoolean());
}

TEST_F(LuaWithModelHooksTest, LuaThrowRaisesTheScriptsText)
{
    expectErrors({
        {"cpp:luaThrow('stop here')", "Error found when calling 'luaThrow': stop here"},
        {"cpp:luaThrow(1)", "Error found when calling 'luaThrow': luaThrow() Bad parameters!"},
        {"cpp:luaThrow('a', 'b')", "Error found when calling 'luaThrow': luaThrow() Bad parameters!"},
    });
    EXPECT_TRUE(traced("Lua Callstack"));
    // Under pcall the error comes back as false plus the message, still with the prefix that names
    // the method.
    const LuaValueList caught = run("return pcall(cpp.luaThrow, cpp, 'T')");
    EXPECT_FALSE(caught.at(0).asBoolean());
    EXPECT_EQ("Error found when calling 'luaThrow': T", caught.at(1).asString());
}

TEST_F(LuaWithModelHooksTest, ToHexStringOfNumbers)
{
    // Numbers are cut towards zero and shown as 64-bit two's complement: -2.9 becomes -2, so
    // FFFFFFFFFFFFFFFE. Numeric strings are converted ('16' gives 10 in hex), while other strings,
    // nil and NaN give 0. Values beyond the 64-bit range stop at its ends, as 1e300 does at
    // 7FFFFFFFFFFFFFFF.
    const struct
    {
        const char* argument;
        const char* text;
    } cases[] = {
        {"255", "FF"},
        {"-1", "FFFFFFFFFFFFFFFF"},
        {"2.9", "2"},
        {"-2.9", "FFFFFFFFFFFFFFFE"},
        {"0", "0"},
        {"65536 * 0.5", "8000"},
        {"'16'", "10"},
        {"'x'", "0"},
        {"nil", "0"},
        {"0/0", "0"},
        {"1e300", "7FFFFFFFFFFFFFFF"},
        {"-1e300", "8000000000000000"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.text, value(std::string("return toHexString(") + c.argument + ")").asString()) << c.argument;
}

} // namespace
