/*
 * Runs short Lua scripts through a connection and checks what comes back: result lists, error
 * texts, trace lines and change notices from the model store. Within a test the scripts share one
 * Lua state, so a global or function that one doString defines is there for the next. A change
 * travels from the store to a hooked connection and reaches the script function luaModelChange
 * once sendNotifications is called. Several tests use a connection again after a refused or failed
 * call, to show that the failure left it usable.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>

#include "LuaWithModelTestSupport.h"
#include "utilities/AudioThreadFailures.h"

using LuaBind::LuaValue;
using LuaBind::LuaValueList;
using LuaBindTest::messageOf;

namespace
{

class LuaWithModelConnectionTest : public LuaWithModelFixture
{
};

TEST_F(LuaWithModelConnectionTest, ScriptsSeeTheStoreRightAway)
{
    // 0.25 has an exact binary form, so the float from the store equals the double that Lua
    // returns and needs no tolerance.
    makeFloat("volume", 0.25f);
    EXPECT_EQ(0.25, connection->doString("return cpp:get('volume')", "", "")[0].asNumber());
    EXPECT_EQ("cLuaWithModelConnection", connection->doString("return cpp.classname", "", "")[0].asString());
    EXPECT_TRUE(connection
                    ->doString("return __Diluculum__Class_Metatables.cLuaWithModelConnection == "
                               "getmetatable(cpp) and type(fastModelGet) == 'function' and "
                               "type(fastModelSet) == 'function' and type(toHexString) == 'function'",
                               "", "")[0]
                    .asBoolean());
    EXPECT_EQ(store, connection->getStore());
    EXPECT_EQ(nullptr, connection->getGlobals());
    EXPECT_TRUE(connection
                    ->doString("return type(createSQLDatabase) == 'function' and "
                               "type(connectToSQLDatabase) == 'function' and "
                               "type(disconnectSQLDatabase) == 'function' and "
                               "type(executeSQLStatement) == 'function'",
                               "", "")[0]
                    .asBoolean())
        << "every connection's scripts get the SQL functions";
    EXPECT_TRUE(connection
                    ->doString("return type(marshal) == 'table' and package.loaded.marshal == marshal and "
                               "marshal.decode(marshal.encode({a = 'b'})).a == 'b'",
                               "", "")[0]
                    .asBoolean())
        << "every connection opens the module marshal";
    // The connection refuses precompiled chunks, and decoded functions with them.
    try
    {
        connection->doString("marshal.decode(marshal.encode(function() end), nil, true)", "", "");
        // Reached only if the decode raised nothing. ADD_FAILURE records the failure and lets the
        // test go on.
        ADD_FAILURE() << "a decoded function loaded in a connection";
    }
    catch (const std::exception& e)
    {
        EXPECT_NE(std::string(e.what()).find("bad encoded data (functions not allowed)"), std::string::npos)
            << e.what();
    }
}

TEST_F(LuaWithModelConnectionTest, DoStringReturnsEveryResultInOrder)
{
    EXPECT_EQ((LuaValueList{LuaValue(1), LuaValue("two")}), connection->doString("return 1, 'two'", "", ""));
    // A chunk without a return statement gives an empty list, so indexing the result with [0] is
    // valid only for chunks that return something.
    EXPECT_TRUE(connection->doString("x = 1", "chunk", "").empty());
}

TEST_F(LuaWithModelConnectionTest, DoStringFailuresNameTheirChunk)
{
    // With an empty chunk name the message quotes the source itself; with a name, as in the next
    // check, it quotes the name.
    EXPECT_EQ("Lua doString exception: [string \"x = = 1\"]:1: unexpected symbol near '='",
              messageOf([&] { connection->doString("x = = 1", "", ""); }));
    EXPECT_EQ("Lua doString exception: [string \"/data/app/AudioBoot.lua\"]:2: boom",
              messageOf([&] { connection->doString("\nerror('boom')", "/data/app/AudioBoot.lua", ""); }));
    EXPECT_TRUE(traced("Lua doString exception: [string \"x = = 1\"]:1: unexpected symbol near '='"));
    EXPECT_TRUE(traced("Lua Callstack"));
}

TEST_F(LuaWithModelConnectionTest, DoStringRunsTheMessageHandler)
{
    // The handler is looked up by its global name, so it has to be defined before the failing
    // call. Level 0 keeps error from adding a position: the handler gets plain "stop" and returns
    // "handled: stop", and the prefix is put in front of that.
    connection->doString("function luaErrorFunc(m) return 'handled: ' .. m end", "", "");
    EXPECT_EQ("Lua doString exception: handled: stop",
              messageOf([&] { connection->doString("error('stop', 0)", "", "luaErrorFunc"); }));
    EXPECT_THROW(connection->doString("error('stop', 0)", "", "luaErrorFunc"), std::runtime_error);
}

TEST_F(LuaWithModelConnectionTest, CallGlobalDiscardsResultsAndRaisesLuaErrors)
{
    connection->doString("count = 0 function tick() count = count + 1 return 1, 2, 3 end", "", "");
    lua_State* L = connection->getLuaState()->getState();
    // tick returns three values; if callGlobal left them on the stack, the top would be three
    // higher afterwards. The failing call of missing, which is nil, must restore the same height.
    const int top = lua_gettop(L);
    connection->callGlobal("tick");
    EXPECT_EQ(top, lua_gettop(L));
    EXPECT_EQ(1, connection->doString("return count", "", "")[0].asNumber());
    EXPECT_THROW(connection->callGlobal("missing"), LuaBind::LuaRunTimeError);
    EXPECT_EQ(top, lua_gettop(L));
}

TEST_F(LuaWithModelConnectionTest, CallGlobalQuietlyCountsFailuresAndWritesNothing)
{
    connection->doString("count = 0 function tick() count = count + 1 end "
                         "function broken() cpp:set('no such object', 1) end", "", "");
    lua_State* L = connection->getLuaState()->getState();
    const int top = lua_gettop(L);
    // Drops what was traced so far, so the check for empty output at the end covers the quiet
    // calls alone.
    capture.clear();
    cAudioThreadFailures failures;
    connection->callGlobalQuietly("tick", failures);
    EXPECT_EQ(0, failures.getCount());
    EXPECT_EQ(1, connection->doString("return count", "", "")[0].asNumber());
    // Each batch fails twice, once inside a function that exists and once on a name that doesn't:
    // 10 batches make 20 failures.
    for (int batch = 0; batch < 10; ++batch)
    {
        connection->callGlobalQuietly("broken", failures);
        connection->callGlobalQuietly("missing", failures);
    }
    EXPECT_EQ(20, failures.getCount());
    EXPECT_EQ(top, lua_gettop(L));
    const std::optional<cAudioThreadFailure> first = failures.takeNew();
    ASSERT_TRUE(first);
    // The text has to mention set, the method that broken called, so the reason for the failure is
    // kept although nothing is traced.
    EXPECT_NE(std::string::npos, first->text.find("set")) << first->text;
    // The streamed part is evaluated only when the expectation fails, so front() is not called on
    // an empty list.
    EXPECT_TRUE(capture.lines().empty()) << "a method's refusal writes nothing either: " << capture.lines().front();
}

TEST_F(LuaWithModelConnectionTest, SendNotificationsWithNothingQueuedDeliversNothing)
{
    EXPECT_EQ(0, connection->sendNotifications(true, 0.0f));
    EXPECT_EQ(0, connection->sendNotifications(false, 750.0f));
}

TEST_F(LuaWithModelConnectionTest, CollectingCppLeavesTheConnectionAlive)
{
    const int id = makeFloat("a", 0.0f);
    // The hook is registered before cpp is dropped. Two collections are needed because Lua runs a
    // userdata's finalizer in one cycle and frees its memory in a later one.
    connection->doString("cpp:onChangeHook('a', 1) calls = 0 function luaModelChange() calls = calls + 1 end "
                         "cpp = nil collectgarbage('collect') collectgarbage('collect')",
                         "", "");
    // The change comes from C++, since the script has no cpp left to make it with. The hook must
    // still deliver it.
    store->setFloat(id, 1.0f);
    EXPECT_EQ(1, connection->sendNotifications(true, 0.0f));
    EXPECT_EQ(1, connection->doString("return calls", "", "")[0].asNumber());
    EXPECT_TRUE(connection->doString("return cpp == nil", "", "")[0].asBoolean());
}

TEST_F(LuaWithModelConnectionTest, DeleteOfCppAndNewAreRefused)
{
    makeFloat("a", 0.5f);
    // cpp is not owned by Lua: delete leaves the connection usable.
    EXPECT_EQ(0.5, connection->doString("cpp:delete() return cpp:get('a')", "", "")[0].asNumber());
    EXPECT_EQ("Lua doString exception: Error found when calling 'new': This class cannot be constructed from Lua.",
              messageOf([&] { connection->doString("cLuaWithModelConnection.new()", "", ""); }));
}

TEST_F(LuaWithModelConnectionTest, ForgedCppIsRefusedAndNeverFreed)
{
    makeFloat("x", 0.5f);
    const std::string mismatch = "Lua doString exception: Error found when calling 'get': Type mismatch: "
                                 "'cLuaWithModelConnection' was expected but 'userdata' was found.";
    // Scripts cannot give a userdata the connection's metatable ...
    EXPECT_NE(std::string::npos,
              messageOf([&] {
                  connection->doString("local u = newproxy(false) debug.setmetatable(u, getmetatable(cpp)) u:get('x')",
                                       "", "");
              }).find("debug.setmetatable cannot change the metatable of a userdata"));
    // ... and userdata of their own or of Lua's, passed as the object, are refused.
    EXPECT_EQ(mismatch, messageOf([&] { connection->doString("cpp.get(newproxy(false), 'x')", "", ""); }));
    // Called with a dot, the method takes its object from the first argument. The check above
    // passes a userdata without a metatable, this one an open file that carries Lua's own
    // metatable; both must give the same mismatch text.
    EXPECT_EQ(mismatch, messageOf([&] { connection->doString("getmetatable(cpp).get(io.tmpfile(), 'x')", "", ""); }));
    // Collected or "deleted", foreign userdata free nothing; cpp and the connection stay.
    connection->doString("for i = 1, 10 do local u = newproxy(false) "
                         "pcall(cpp.delete, u) getmetatable(cpp).__gc(u) end collectgarbage('collect')",
                         "", "");
    // The loop calls __gc outside pcall, so an error raised there would already have come out of
    // doString. Reading x then shows that the real object still works.
    EXPECT_EQ(0.5, connection->doString("return cpp:get('x')", "", "")[0].asNumber());
}

TEST_F(LuaWithModelConnectionTest, ScriptFinalizersNeverRunSoClosingIsBounded)
{
    // Every way a script might hang the connection's close with a finalizer
    // of its own; each attempt fails or changes nothing the collector uses.
    makeFloat("x", 0.5f);
    // The limit works through a count hook and can end a spin in ordinary script code. Lua turns
    // hooks off while a finalizer runs, so a spinning finalizer could not be stopped that way and
    // must never be installed.
    connection->getLuaState()->setInstructionLimit(20000);
    const char* attempts[] = {
        "getmetatable(cpp).__gc = spin",
        "cLuaWithModelConnection.__gc = spin",
        "__Diluculum__Class_Metatables.cLuaWithModelConnection.__gc = spin",
        "debug.getmetatable(cpp).__gc = spin",
        "debug.setmetatable(newproxy(), {__gc = spin})",
        "getmetatable(newproxy(true)).__gc = spin",
        "debug.getregistry()['FILE*'].__gc = spin",
        "local mt = getmetatable(io.stdout) if mt then mt.__gc = spin end",
    };
    // messageOf catches what an attempt throws, so one refusal doesn't keep the later attempts
    // from running. Its text is not compared, because an attempt may also succeed without effect.
    for (const char* attempt : attempts)
        messageOf([&] { connection->doString(std::string("function spin() while true do end end ") + attempt, "", ""); });
    connection->doString("collectgarbage('collect')", "", "");
    EXPECT_EQ(0.5, connection->doString("return cpp:get('x')", "", "")[0].asNumber());

    // The connection is destroyed on a second thread, so that this one can put a time limit on it.
    auto closing = std::async(std::launch::async, [this] { connection.reset(); });
    if (closing.wait_for(std::chrono::seconds(60)) != std::future_status::ready)
    {
        // A future from std::async waits for its task when it is destroyed, so returning from here
        // would hang as well. _Exit ends the process without destructors; it doesn't promise to
        // flush streams, hence the fflush before it.
        ADD_FAILURE() << "closing the connection did not end";
        std::fflush(nullptr);
        std::_Exit(1);
    }
}

TEST_F(LuaWithModelConnectionTest, ConnectionsOnOneStoreAreIndependent)
{
    const int id = makeFloat("shared", 0.0f);
    auto other = createLuaWithModelConnection(store, nullptr, nullptr, {}, false);
    EXPECT_EQ(LUA_TNIL, other->doString("return print", "", "")[0].type()); // no standard libraries
    // The hook is set in the other connection with the number 9, and luaModelChange receives that
    // number, not the store's id.
    other->doString("function luaModelChange(id) seen = id end cpp:onChangeHook('shared', 9)", "", "");
    connection->doString("cpp:set('shared', 4)", "", "");
    // The connection that made the change has no hook and delivers nothing; the notice waits for
    // the one that asked for it.
    EXPECT_EQ(0, connection->sendNotifications(true, 0.0f));
    EXPECT_EQ(1, other->sendNotifications(true, 0.0f));
    EXPECT_EQ(9, other->doString("return seen", "", "")[0].asNumber());
    EXPECT_EQ(4.0f, store->getFloat(id));
}

TEST_F(LuaWithModelConnectionTest, NoStoreIsRefused)
{
    EXPECT_THROW(createLuaWithModelConnection(nullptr, nullptr, nullptr, {}, true), std::invalid_argument);
}

} // namespace
