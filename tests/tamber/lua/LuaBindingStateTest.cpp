#include <gtest/gtest.h>

#include "LuaBindingTestSupport.h"
#include "tamber/lua/LuaBindingState.h"

using namespace LuaBind;
using LuaBindTest::messageOf;

TEST(LuaStateTest, StandardLibrariesOnlyWhenAsked)
{
    LuaState full(true);
    LuaState bare(false);
    const char* probe = "return type(string), type(os), type(io), type(debug), type(package), type(math), type(table)";
    for (const LuaValue& v : full.doString(probe))
        EXPECT_EQ("table", v.asString());
    EXPECT_EQ(LUA_TNIL, bare.getGlobal("string").type());
    EXPECT_EQ(LUA_TNIL, bare.getGlobal("print").type());
    EXPECT_EQ(LUA_TNIL, bare.getGlobal("loadstring").type());
}

TEST(LuaStateTest, DoStringReturnsEveryResultInOrderAndCleansTheStack)
{
    LuaState lua(true);
    const LuaValueList results = lua.doString("return 1, 'two', nil, true");
    ASSERT_EQ(4u, results.size());
    EXPECT_EQ(1, results[0].asNumber());
    EXPECT_EQ("two", results[1].asString());
    EXPECT_EQ(LUA_TNIL, results[2].type());
    EXPECT_TRUE(results[3].asBoolean());
    EXPECT_TRUE(lua.doString("x = 1").empty());
    EXPECT_EQ(0, lua_gettop(lua.getState()));
}

TEST(LuaStateTest, ChunkNameAppearsInMessages)
{
    LuaState lua(true);
    // A path-like name is shown as a string chunk; "=" and "@" prefixes follow Lua's rules.
    EXPECT_EQ("[string \"/app/AudioBoot.lua\"]:2: boom",
              messageOf([&] { lua.doString("\nerror('boom')", "/app/AudioBoot.lua"); }));
    EXPECT_EQ("[string \"Diluculum Lua chunk\"]:1: boom", messageOf([&] { lua.doString("error('boom')"); }));
    // A code text used as its own name is shortened by Lua to its first line.
    const std::string code = "local a = 1\nerror('boom')";
    EXPECT_EQ("[string \"local a = 1...\"]:2: boom", messageOf([&] { lua.doString(code, code); }));
}

TEST(LuaStateTest, MessageHandlerSeesTheErrorFirst)
{
    LuaState lua(true);
    lua.doString("function luaErrorFunc(m) return 'handled: ' .. tostring(m) end");
    EXPECT_EQ("handled: c:1: boom", messageOf([&] { lua.doString("error('boom')", "=c", "luaErrorFunc"); }));
    // A missing handler global turns any error into an error-handler failure.
    EXPECT_THROW(lua.doString("error('boom')", "=c", "noSuchHandler"), LuaErrorError);
    // Success with a handler keeps all results and removes the handler.
    EXPECT_EQ(2u, lua.doString("return 1, 2", "=c", "luaErrorFunc").size());
    EXPECT_EQ(0, lua_gettop(lua.getState()));
}

TEST(LuaStateTest, CallPassesValueListsBothWays)
{
    LuaState lua(true);
    lua.doString("function f(...) return select('#', ...), ... end");
    LuaValueMap table;
    table[LuaValue("k")] = LuaValue("v");
    const LuaValueList results = lua.call("f", {LuaValue(1), LuaValue(), LuaValue(table), LuaValue()});
    ASSERT_EQ(5u, results.size());
    EXPECT_EQ(4, results[0].asNumber()); // trailing nils are arguments too
    EXPECT_EQ("v", results[3][LuaValue("k")].asString());

    EXPECT_THROW(lua.call("missing"), LuaRunTimeError);
    lua.doString("function luaErrorFunc(m) return 'H ' .. m end function g() error('x', 0) end");
    EXPECT_EQ("H x", messageOf([&] { lua.call("g", {}, "luaErrorFunc"); }));
    EXPECT_EQ(0, lua_gettop(lua.getState()));
}

TEST(LuaStateTest, CallGlobalDiscardsResultsAndLeavesTheStack)
{
    LuaState lua(true);
    lua.doString("count = 0 function process() count = count + 1 return 1, 2, 3 end");
    lua_State* L = lua.getState();
    lua_pushinteger(L, 99); // an owner's value on the stack stays untouched
    lua.callGlobal("process");
    lua.callGlobal("process");
    EXPECT_EQ(1, lua_gettop(L));
    EXPECT_EQ(99, lua_tointeger(L, 1));
    lua_settop(L, 0);
    EXPECT_EQ(2, lua.getGlobal("count").asNumber());
    EXPECT_THROW(lua.callGlobal("nothing"), LuaRunTimeError);
    EXPECT_EQ(0, lua_gettop(L));
}

TEST(LuaStateTest, CompileGivesABinaryChunkThatLoadstringRuns)
{
    LuaState lua(true);
    const std::string chunk = lua.compile("return { 1, 2 }");
    ASSERT_FALSE(chunk.empty());
    EXPECT_EQ(LUA_SIGNATURE[0], chunk[0]);
    lua.setGlobal("chunk", LuaValue(chunk));
    const LuaValueList results = lua.doString("local t = loadstring(chunk)() return #t, t[1], t[2]");
    EXPECT_EQ(2, results[0].asNumber());
    EXPECT_EQ(2, results[2].asNumber());

    try
    {
        lua.compile("return {");
        FAIL();
    }
    catch (const LuaSyntaxError& e)
    {
        EXPECT_EQ(std::string(e.what()).rfind("[string \"Diluculum Lua chunk\"]:1:", 0), 0u) << e.what();
    }
    EXPECT_EQ(0, lua_gettop(lua.getState()));
}

TEST(LuaStateTest, PrecompiledChunksCanBeRefused)
{
    LuaState lua(false);
    const std::string chunk = lua.compile("return 5");
    EXPECT_EQ(5, lua.doString(chunk)[0].asNumber());

    lua.setBinaryChunksAllowed(false);
    try
    {
        lua.doString(chunk, "/app/BusesLayout.lua");
        FAIL();
    }
    catch (const LuaSyntaxError& e)
    {
        EXPECT_STREQ(kBinaryChunkRefused, e.what());
    }
    EXPECT_THROW(lua.setGlobal("f", LuaValue(LuaFunction::fromBinaryChunk(chunk))), LuaSyntaxError);
    EXPECT_THROW(lua.call("print", {LuaValue(LuaFunction::fromSource(chunk))}), LuaSyntaxError);
    EXPECT_EQ(6, lua.doString("return 6")[0].asNumber());
    EXPECT_EQ(0, lua_gettop(lua.getState()));
}

TEST(LuaStateTest, InstructionLimitStopsRunawayScripts)
{
    LuaState lua(true);
    lua.setInstructionLimit(100000);
    EXPECT_EQ(500500, lua.doString("local s = 0 for i = 1, 1000 do s = s + i end return s")[0].asNumber());

    const std::string loop = messageOf([&] { lua.doString("while true do end", "=data"); });
    EXPECT_NE(std::string::npos, loop.find(kInstructionLimitMessage)) << loop;
    EXPECT_THROW(lua.doString("while true do end"), LuaRunTimeError);

    // The script cannot swallow the limit with pcall and carry on.
    EXPECT_THROW(lua.doString("while true do pcall(function() while true do end end) end"), LuaRunTimeError);

    // Each run gets the full budget again; the state stays usable.
    EXPECT_EQ(3, lua.doString("return 1 + 2")[0].asNumber());
    lua.doString("function spin() while true do end end");
    EXPECT_THROW(lua.callGlobal("spin"), LuaRunTimeError);

    lua.setInstructionLimit(0);
    EXPECT_EQ(1e6, lua.doString("local n = 0 for i = 1, 1e6 do n = n + 1 end return n")[0].asNumber());
    EXPECT_EQ(nullptr, lua_gethook(lua.getState()));
}

TEST(LuaStateTest, MemoryLimitStopsRunawayAllocation)
{
    LuaState lua(false);
    lua.setMemoryLimit(lua.getMemoryUsed() + 4 * 1024 * 1024);
    try
    {
        lua.doString("local s = 'xxxxxxxx' for i = 1, 40 do s = s .. s end return #s");
        FAIL();
    }
    catch (const LuaMemoryError& e)
    {
        EXPECT_STREQ("not enough memory", e.what());
    }
    EXPECT_EQ(3, lua.doString("local t = { 1, 2, 3 } return #t")[0].asNumber());
    lua.setMemoryLimit(0);
    EXPECT_EQ(8 * 1024 * 1024, lua.doString("local s = 'xxxxxxxx' for i = 1, 20 do s = s .. s end return #s")[0].asNumber());
}

TEST(LuaStateTest, ClearingAnUnsetLimitKeepsOtherHooks)
{
    LuaState lua(true);
    lua_Hook other = [](lua_State*, lua_Debug*) {};
    lua_sethook(lua.getState(), other, LUA_MASKLINE, 0);
    lua.setInstructionLimit(0);
    lua.doString("return 1");
    EXPECT_EQ(other, lua_gethook(lua.getState()));
}

TEST(LuaStateTest, BareStateReadsALayoutTable)
{
    LuaState lua(false);
    lua.setInstructionLimit(1000000);
    lua.setBinaryChunksAllowed(false);
    const LuaValueList results = lua.doString(
        "return { { [\"in\"] = { { \"Input\", \"stereo\", true, false } }, "
        "out = { { \"Output\", \"stereo\", true, false } } } }",
        "/app/BusesLayout.lua");
    ASSERT_EQ(1u, results.size());
    const LuaValueMap& layouts = results[0].asTable();
    const LuaValue& input = layouts.at(LuaValue(1))[LuaValue("in")][LuaValue(1)];
    EXPECT_EQ("Input", input[LuaValue(1)].asString());
    EXPECT_EQ("stereo", input[LuaValue(2)].asString());
    EXPECT_TRUE(input[LuaValue(3)].asBoolean());
    EXPECT_THROW(input[LuaValue(4)].asString(), TypeMismatchError);
    EXPECT_THROW(layouts.at(LuaValue(2)), std::out_of_range);
}
