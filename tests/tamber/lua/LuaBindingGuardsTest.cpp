// What keeps scripts inside their state's limits where the count hook does
// not see them: finalizers, the debug library, work done in C library
// functions and pattern matching.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <thread>
#include <memory>
#include <string>
#include <vector>

#include "LuaBindingTestSupport.h"
#include "tamber/lua/LuaBindingClass.h"
#include "tamber/lua/LuaBindingState.h"

using namespace LuaBind;
using LuaBindTest::finishesInTime;
using LuaBindTest::messageOf;

namespace
{

// Looks for the limit text anywhere in the message, so a source position or a frame around it does
// not matter.
bool mentionsLimit(const std::string& message)
{
    return message.find(kInstructionLimitMessage) != std::string::npos;
}

struct cThing
{
    // Must be back at 0 once the states of ScriptsCannotWriteFinalizers are closed, which shows
    // that the bound objects were still destroyed exactly once although scripts tampered with
    // their class table.
    static int alive;
    cThing() { ++alive; }
    ~cThing() { --alive; }
    LuaValueList ping(const LuaValueList&) { return {LuaValue(1.0)}; }
};
int cThing::alive = 0;

const LuaClass<cThing>& thingClass()
{
    static const LuaClass<cThing> description = [] {
        // No factory is passed, yet the scripts call cThing.new() without arguments, so the
        // description has to supply one that uses the default constructor.
        LuaClass<cThing> c("cThing");
        c.addMethod("ping", &cThing::ping);
        return c;
    }();
    return description;
}

} // namespace

// Closing a route may mean an error or an assignment that has no effect on the collector. Both are
// accepted, but in either case the later collections and the closing of the state must come to an
// end.
TEST(LuaStateTest, ScriptsCannotWriteFinalizers)
{
    // Each route by which a script could make the collector run code of its
    // own; finalizers run with hooks off, so one would run unlimited.
    struct Case
    {
        const char* name;
        const char* code;
        const char* message; // the refusal, or null when the route is closed without an error
    };
    const Case cases[] = {
        {"a proxy with a metatable", "local u = newproxy(true) getmetatable(u).__gc = spin",
         "newproxy cannot give a userdata a metatable here"},
        {"a metatable given to a userdata", "debug.setmetatable(newproxy(), {__gc = spin})",
         "debug.setmetatable cannot change the metatable of a userdata"},
        {"the registry", "debug.getregistry()", "debug.getregistry is not available to scripts"},
        {"the class table of bound objects", "cThing.__gc = spin thing = nil local t = cThing.new() t = nil", nullptr},
        {"the class metatable through the debug library",
         "local mt = debug.getmetatable(thing) mt.__gc = spin thing = nil", nullptr},
        {"the io library's metatable", "getmetatable(io.stdout)", nullptr},
        {"the io library's metatable through the debug library",
         "local mt = debug.getmetatable(io.tmpfile()) if mt then mt.__gc = spin end", nullptr},
        {"the io library's environment", "debug.getfenv(io.open).__close = spin",
         "the environment of a C function or userdata is not available to scripts"},
    };
    for (const Case& c : cases)
    {
        // A script finalizer that got through would spin without end instead of failing a check,
        // so the whole life of the state runs under finishesInTime.
        finishesInTime(c.name, [&c] {
            // Held by pointer so that reset() can close the state inside the timed body, as
            // closing runs the finalizers that are still due.
            auto lua = std::make_unique<LuaState>(true);
            thingClass().registerIn(*lua);
            lua->doString("function spin() while true do end end thing = cThing.new()");
            lua->setInstructionLimit(100000);
            const std::string message = messageOf([&] { lua->doString(c.code, "=script"); });
            // Without an expected message nothing is checked here; such a case is judged by
            // whether the collections below finish.
            if (c.message != nullptr)
            {
                EXPECT_NE(std::string::npos, message.find(c.message)) << c.name << ": " << message;
            }
            // Collections in later runs, with and without a limit, and closing the state run no script code.
            lua->doString("collectgarbage('collect')");
            // Zero switches the limit off, so nothing would stop a spinning finalizer in the next
            // collection.
            lua->setInstructionLimit(0);
            lua->doString("collectgarbage('collect')");
            lua.reset();
        });
    }
    EXPECT_EQ(0, cThing::alive);

    // getmetatable still shows the class table for a bound object.
    LuaState lua(true);
    thingClass().registerIn(lua);
    EXPECT_TRUE(lua.doString("local t = cThing.new() return getmetatable(t) == cThing and "
                             "debug.getmetatable(t) == cThing and t:ping() == 1")[0]
                    .asBoolean());
    // Proxies without a metatable stay available, because they give the collector nothing to call.
    EXPECT_TRUE(lua.doString("return newproxy() ~= nil and newproxy(false) ~= nil")[0].asBoolean());
}

TEST(LuaStateTest, DebugLibraryReachesNoGuardsOrCFrames)
{
    LuaState lua(true);
    lua.setInstructionLimit(20000);
    // The guarded functions keep Lua's originals as upvalues: they stay hidden.
    struct Case
    {
        const char* name;
        const char* code;
    };
    // Each script tries to reach or replace the function behind a guarded one and then loops. With
    // f in hand, the first could call debug.sethook without arguments, which removes the hook that
    // counts instructions.
    const Case escapes[] = {
        {"the original debug.sethook", "local _, f = debug.getupvalue(debug.sethook, 1) f() while true do end"},
        {"the original coroutine.create",
         "local _, f = debug.getupvalue(coroutine.create, 1) "
         "while true do coroutine.resume(f(function() while true do end end)) end"},
        {"the original coroutine.wrap",
         "local _, f = debug.getupvalue(coroutine.wrap, 1) while true do pcall(f(function() while true do end end)) end"},
        {"an upvalue replaced", "debug.setupvalue(coroutine.create, 1, print) while true do end"},
    };
    for (const Case& c : escapes)
    {
        const std::string message = messageOf([&] { lua.doString(c.code); });
        // Both endings are right: a hidden upvalue leaves f nil, so calling it gives "attempt to
        // call", while the last script makes no such call and runs on into the limit.
        EXPECT_TRUE(mentionsLimit(message) || message.find("attempt to call") != std::string::npos)
            << c.name << ": " << message;
    }
    // The iterator returned by gmatch is a C function too, and getupvalue must return nothing at
    // all for it, hence a count of 0 and not a nil.
    EXPECT_EQ(0, lua.doString("return select('#', debug.getupvalue(string.gmatch('a', 'a'), 1))")[0].asNumber());
    // The unguarded table.sort runs the comparator: its frame does not hand the function out.
    EXPECT_TRUE(lua.doString("local found = false table.sort({3, 1, 2}, function(a, b) "
                             "for level = 2, 4 do local info = debug.getinfo(level, 'fS') "
                             "if info and info.what == 'C' and info.func then found = true end end return a < b end) "
                             "return not found")[0]
                    .asBoolean());
    // Levels count as in Lua: 1 is the calling function, 2 its caller.
    const LuaValueList levels = lua.doString("local function f() return debug.getinfo(1, 'n').name, "
                                             "debug.getinfo(2, 'S').what, debug.getinfo(1, 'f').func == f end "
                                             "local a, b, c = f() return a, b, c",
                                             "=levels");
    // The chunk stores the results of f in locals before it returns them. With a plain return f(),
    // the tail call would give up the chunk's frame and level 2 would not be "main".
    ASSERT_EQ(3u, levels.size());
    EXPECT_EQ("f", levels[0].asString());
    EXPECT_EQ("main", levels[1].asString());
    EXPECT_TRUE(levels[2].asBoolean());

    // Locals of Lua frames stay readable and writable; a C frame shows none.
    const LuaValueList r = lua.doString("local function f(a) local b = a * 2 "
                                        "debug.setlocal(1, 2, 7) return debug.getlocal(1, 1), b end "
                                        "local n, v = debug.getlocal(1, 1) "
                                        "return f(3), select('#', f(3)), debug.getlocal(0, 1), n");
    // A call that is not last in a return list is cut to one value, so f(3) shows only the name
    // "a", and select counts the two values it really returns. The last value, n, is the name of
    // the chunk's first local, which is f.
    ASSERT_EQ(4u, r.size());
    EXPECT_EQ("a", r[0].asString());
    EXPECT_EQ(2, r[1].asNumber()); // the local's name and b
    EXPECT_EQ(LUA_TNIL, r[2].type()); // level 0 is debug.getlocal itself, a C function
    EXPECT_EQ("f", r[3].asString());
    // Here the written value itself is read back: b starts as 1 and setlocal turns local number 1
    // of the calling function into 7.
    EXPECT_EQ(7, lua.doString("local function f() local b = 1 debug.setlocal(1, 1, 7) return b end return f()")[0]
                     .asNumber());
    // The frame of a C function (here pcall's) shows no locals.
    EXPECT_TRUE(lua.doString("local ok, name = pcall(debug.getlocal, 1, 1) "
                             "local ok2, set = pcall(debug.setlocal, 1, 1, 0) return ok and name == nil and set == nil")[0]
                    .asBoolean());
}

TEST(LuaStateTest, EnvironmentsAndStringDumpStayInsideTheLimits)
{
    LuaState lua(true);
    lua.setBinaryChunksAllowed(false);
    lua.setInstructionLimit(20000);
    // The loop needs no globals, so it keeps running in the empty environment; the count must not
    // depend on anything the script can take out of its globals.
    const std::string loop = messageOf([&] { lua.doString("setfenv(1, {}) while true do end"); });
    EXPECT_TRUE(mentionsLimit(loop)) << loop;
    {
        // New globals for the whole thread (and for every later run of the state).
        LuaState other(true);
        other.setInstructionLimit(20000);
        // Level 0 replaces the globals of the running thread, leaving only pcall. The inner pcall
        // could catch the limit error and the outer loop start again, so the limit has to end the
        // run in spite of it.
        const std::string globals = messageOf([&] {
            other.doString("local g = _G setfenv(0, {pcall = g.pcall}) "
                           "while true do pcall(function() while true do end end) end");
        });
        EXPECT_TRUE(mentionsLimit(globals)) << globals;
        // This run starts with the globals the earlier script left behind, and the limit must hold
        // there as well.
        const std::string later = messageOf([&] { other.doString("while true do end"); });
        EXPECT_TRUE(mentionsLimit(later)) << later;
    }
    // getfenv of a C function gives the globals, not the function's environment.
    EXPECT_TRUE(lua.doString("return getfenv(io.open) == _G")[0].asBoolean());
    EXPECT_NE(std::string::npos, messageOf([&] { lua.doString("setfenv(io.open, {})"); }).find("cannot change"));
    EXPECT_NE(std::string::npos, messageOf([&] { lua.doString("debug.setfenv(io.stdout, {})"); })
                                     .find("not available to scripts"));

    // A dumped function cannot be loaded back while precompiled chunks are refused.
    const LuaValueList r = lua.doString("local d = string.dump(function() while true do end end) "
                                        "local f1, e1 = loadstring(d) local f2, e2 = load(function() "
                                        "local s = d d = nil return s end) return f1 == nil and f2 == nil, e1, e2");
    // The reader given to load returns the dump once and then nil, which marks the end of the
    // chunk; loadstring has already used d by then. Both loaders report the refusal as nil and a
    // message instead of raising an error.
    EXPECT_TRUE(r.at(0).asBoolean());
    EXPECT_EQ(kBinaryChunkRefused, r.at(1).asString());
    EXPECT_EQ(kBinaryChunkRefused, r.at(2).asString());
}

TEST(LuaStateTest, CoroutineWrapInsideLimitedCode)
{
    LuaState lua(true);
    lua.setInstructionLimit(20000);
    // The scripts loop inside one coroutine, nest coroutines without end, create new ones forever,
    // and resume a single one forever. In the last two each stretch between yields is short, so
    // the budget has to be counted across coroutines and resumes and not per thread.
    const char* escapes[] = {
        "coroutine.wrap(function() while true do end end)()",
        "local f f = function() return coroutine.wrap(f)() end f()",
        "while true do local g = coroutine.wrap(function() coroutine.yield() end) g() end",
        "local g = coroutine.wrap(function() while true do coroutine.yield() end end) while true do g() end",
    };
    for (const char* code : escapes)
    {
        const std::string message = messageOf([&] { lua.doString(code); });
        // The nested script may run out of C stack before it has spent its instructions, and that
        // ends it just as well.
        EXPECT_TRUE(mentionsLimit(message) || message.find("C stack overflow") != std::string::npos)
            << code << ": " << message;
    }
    // g(1) starts the function and yields 2; g(3) makes b equal to 3 and returns 6, so values
    // still pass both ways through wrap.
    EXPECT_EQ(6, lua.doString("local g = coroutine.wrap(function(a) local b = coroutine.yield(a + 1) return b * 2 end) "
                              "g(1) return g(3)")[0]
                     .asNumber());
}

TEST(LuaStateTest, CollectorSettingsCannotEscapeTheLimits)
{
    finishesInTime("collections", [] {
    {
        // A stopped collector: garbage piles up to the memory limit, no further.
        LuaState lua(true);
        // Counted from what the state already uses, so the script gets 8 MiB however much the
        // libraries take.
        const size_t limit = lua.getMemoryUsed() + 8 * 1024 * 1024;
        lua.setMemoryLimit(limit);
        EXPECT_THROW(lua.doString("collectgarbage('stop') while true do local t = {1, 2, 3, 4} end"), LuaMemoryError);
        EXPECT_LE(lua.getMemoryUsed(), limit);
        // The script left the collector stopped, so it is restarted before the full collection.
        // The drop below half the limit shows that what filled the memory was garbage.
        lua_gc(lua.getState(), LUA_GCRESTART, 0);
        lua_gc(lua.getState(), LUA_GCCOLLECT, 0);
        EXPECT_LT(lua.getMemoryUsed(), limit / 2);
    }

    // Collections are paid for by what they walk: a script holding a few
    // megabytes cannot ask for thousands of full collections in one run.
    LuaState lua(true);
    lua.setMemoryLimit(64 * 1024 * 1024);
    // Builds 100,000 small tables before the limit is set, so that each full collection has plenty
    // to walk and the building itself costs no budget.
    lua.doString("keep = {} for i = 1, 1e5 do keep[i] = {i} end");
    lua.setInstructionLimit(1000000);
    // Even if collections were free, this loop would reach the limit in the end, at a few
    // instructions a turn, but only after a vast number of full walks. The time bound around the
    // test tells the two apart.
    const std::string collections =
        messageOf([&] { lua.doString("for i = 1, 1e6 do collectgarbage('collect') end"); });
    EXPECT_TRUE(mentionsLimit(collections)) << collections;
    // The settings ask for as much work per step as possible, and the steps must still be paid
    // for.
    const std::string steps =
        messageOf([&] { lua.doString("collectgarbage('setstepmul', 1e9) collectgarbage('setpause', 0) "
                                     "for i = 1, 1e6 do collectgarbage('step', 1e6) end"); });
    EXPECT_TRUE(mentionsLimit(steps)) << steps;
    // setstepmul returns the previous value, so the second call reads what the first one stored:
    // 1e9 was asked for and 1000 was kept.
    EXPECT_EQ(1000, lua.doString("collectgarbage('setstepmul', 1e9) return collectgarbage('setstepmul', 200)")[0]
                        .asNumber());
    // A single step and a single full collection remain affordable in an ordinary script.
    EXPECT_EQ(0, lua.doString("collectgarbage('step') collectgarbage() return 0")[0].asNumber());
    });
}

TEST(LuaStateTest, WorkInLibraryFunctionsIsChargedAndBoundedByMemory)
{
    finishesInTime("large string work", [] {
        LuaState lua(true);
        // The limit sits 16 MiB above the present use, far below what each script tries to build.
        const size_t limit = lua.getMemoryUsed() + 16 * 1024 * 1024;
        lua.setMemoryLimit(limit);
        // Caught by the memory limit.
        for (const char* code : {"local s = string.rep('a', 2^31 - 1)", "local s = string.rep('ab', 1e9)",
                                 "local t = {} for i = 1, 1e9 do t[i] = 'xxxxxxxxxxxxxxxxxxxx' end",
                                 "local s = 'a' while true do s = s .. s end",
                                 "local t = {string.rep('a', 2^20)} for i = 2, 64 do t[i] = t[1] end "
                                 "local s = table.concat(t)"})
        {
            // In the last script 64 slots share one string of 1 MiB, which costs little to hold,
            // but the joined result would need 64 MiB. The refusal must come as an ordinary error
            // that doString reports, and the state must serve the next script.
            const std::string message = messageOf([&] { lua.doString(code); });
            EXPECT_NE(std::string::npos, message.find("not enough memory")) << code << ": " << message;
            EXPECT_LE(lua.getMemoryUsed(), limit) << code;
        }
    });
    finishesInTime("work in C functions", [] {
        // Copying and scanning large strings and shifting, sorting and walking
        // large tables cost instructions too: without that, a budget of a few
        // million instructions would run for hours.
        LuaState lua(true);
        lua.setMemoryLimit(64 * 1024 * 1024);
        // Prepared before the limit is set, so the loops start with a full budget. The list runs
        // downwards from 249,999 to 0, which gives the first sort real work.
        lua.doString("big = string.rep('a', 4 * 2^20) list = {} keys = {} "
                     "for i = 1, 2.5e5 do list[i] = 2.5e5 - i keys['k' .. i] = i end",
                     "=setup");
        lua.setInstructionLimit(5000000);
        for (const char* code : {"while true do local s = big:upper() end", "while true do local s = big:sub(2) end",
                                 "while true do local s = string.rep(big, 2) end",
                                 "while true do local s = table.concat({big, big}) end",
                                 "while true do local s = big:gsub('b', 'c') end",
                                 "while true do local s = big:find('b', 1, true) end",
                                 "while true do table.insert(list, 1, 0) table.remove(list, 1) end",
                                 "while true do table.sort(list) end", "while true do table.maxn(keys) end",
                                 "while true do table.concat(list, '', 1, 0) table.concat(list, ',', 1, 5e4) end"})
        {
            const std::string message = messageOf([&] { lua.doString(code); });
            // Large results may meet the memory limit first.
            EXPECT_TRUE(mentionsLimit(message) || message.find("not enough memory") != std::string::npos)
                << code << ": " << message;
        }
        lua.setInstructionLimit(20000);
        // Repeating an empty string copies nothing, so even 2^31 - 1 repeats must fit into a
        // budget of 20000; a charge taken from the count alone would refuse it.
        EXPECT_EQ("", lua.doString("return string.rep('', 2^31 - 1)")[0].asString());
        EXPECT_EQ("ababab", lua.doString("return string.rep('ab', 3)")[0].asString());
        // Filling and walking 1000 entries stays within 20000, so charging for the walk does not
        // shut out normal use.
        EXPECT_EQ(1000, lua.doString("local t = {} for i = 1, 1000 do t[i] = i end return table.maxn(t)")[0]
                            .asNumber());
    });
}

TEST(LuaStateTest, NumbersAScriptPassesCannotRefillItsBudget)
{
    // Charges computed from a script's numbers: a charge that wrapped below zero
    // would give the run its instructions back, and the loop after it would run
    // on for good.
    const char* refills[] = {
        "table.concat({}, '', 1, 864691128455135232) while true do end",
        "table.concat({[0] = 'a'}, '', -864691128455135232, 0) while true do end",
        "collectgarbage('step', 9.1e12) while true do end",
        "collectgarbage('step', 2^53) while true do end",
    };
    // It does not matter whether the call itself uses up the budget or the loop after it does. The
    // message has to name the limit either way, so an argument error from the library would fail
    // the test.
    for (const char* code : refills)
    {
        finishesInTime(code, [code] {
            LuaState lua(true);
            lua.setInstructionLimit(20000);
            const std::string message = messageOf([&] { lua.doString(code); });
            EXPECT_TRUE(mentionsLimit(message)) << code << ": " << message;
        }, std::chrono::seconds(10));
    }
}

// The counter calls goes up only after the table functions in a turn have returned. It therefore
// tells a charge taken before the work from one taken afterwards, which would let the first turn
// through.
TEST(LuaStateTest, TablePositionsAreChargedAsTheLibraryReadsThem)
{
    // Lua's table library reads positions as ints: 2^32 + 1 reaches it as 1,
    // NaN as 0, and it shifts the whole list. The charge for that comes before
    // the work, so under a budget smaller than the list not one call goes through.
    const char* loops[] = {
        "while true do table.insert(list, 4294967297, 0) table.remove(list, 4294967297) calls = calls + 1 end",
        "while true do table.insert(list, 0/0, 0) calls = calls + 1 end",
        "while true do table.remove(list, 4294967297) table.insert(list, 1, 0) calls = calls + 1 end",
        "while true do table.concat(list, '', 4294967297, 100000) calls = calls + 1 end",
        "while true do table.concat(list, '', 0/0, 100000) calls = calls + 1 end",
    };
    for (const char* code : loops)
    {
        LuaState lua(true);
        lua.setMemoryLimit(64 * 1024 * 1024);
        // Filling 100,000 entries takes more than the later budget of 20000, so it happens while
        // no limit is set.
        lua.doString("list = {} for i = 1, 100000 do list[i] = i end calls = 0", "=setup");
        lua.setInstructionLimit(20000);
        finishesInTime(code, [&lua, code] {
            const std::string message = messageOf([&] { lua.doString(code); });
            EXPECT_TRUE(mentionsLimit(message)) << code << ": " << message;
        }, std::chrono::seconds(10));
        // This short read works although the run before it was stopped for its budget, because
        // each run starts with a new one.
        EXPECT_EQ(0, lua.doString("return calls")[0].asNumber()) << code;
    }

    // The functions themselves are Lua's.
    LuaState lua(true);
    lua.setInstructionLimit(20000);
    const LuaValueList r = lua.doString("local t = {1, 2, 3} table.insert(t, 2, 9) local removed = table.remove(t, 1) "
                                        "table.insert(t, 4) return table.concat(t, ',', 1, 4), removed, "
                                        "table.concat(t, ','), table.concat(t, '-', 3), table.remove({}, 5)");
    // Worked through, {1,2,3} becomes {1,9,2,3} after the insert at 2, removing the first leaves
    // {9,2,3} and returns 1, and appending 4 gives {9,2,3,4}. The final remove on an empty table
    // returns nothing, so there are four results and not five.
    ASSERT_EQ(4u, r.size());
    EXPECT_EQ("9,2,3,4", r[0].asString());
    EXPECT_EQ(1, r[1].asNumber());
    EXPECT_EQ("9,2,3,4", r[2].asString());
    EXPECT_EQ("3-4", r[3].asString());
}

TEST(LuaStateTest, OverBudgetRunsReportTheLimitThroughAMessageHandler)
{
    // The handler cannot run (or allocate) once the budget is spent; the
    // caller still learns why the run ended.
    LuaState lua(true);
    // Defined while no limit is set. It concatenates strings and builds a traceback, which is work
    // that a run with a spent budget can no longer pay for.
    lua.doString("function handler(e) return 'handled: ' .. tostring(e) .. debug.traceback() end");
    lua.setInstructionLimit(20000);
    // The budget is spent in four ways: a plain loop, a loop that allocates, one large string.rep,
    // and a pattern that backtracks.
    for (const char* code : {"while true do end", "local t = {} while true do t[#t + 1] = {} end",
                             "local s = string.rep('x', 2^24)", "local s = string.rep('a', 40):find(('.-'):rep(12) .. 'x')"})
    {
        const std::string message = messageOf([&] { lua.doString(code, "=c", "handler"); });
        EXPECT_TRUE(mentionsLimit(message)) << code << ": " << message;
    }
    // With budget left the handler does run. Only the start is compared, because the traceback
    // that follows depends on the call stack.
    EXPECT_EQ("handled: c:1: boom", messageOf([&] { lua.doString("error('boom')", "=c", "handler"); })
                                        .substr(0, std::strlen("handled: c:1: boom")));
}

TEST(LuaStateTest, PatternFunctionsKeepLuaSemantics)
{
    // Lua's own library in a state of its own is the reference.
    std::unique_ptr<lua_State, void (*)(lua_State*)> reference(luaL_newstate(), lua_close);
    luaL_openlibs(reference.get());
    LuaState guarded(true);
    // Large enough for each expression below, while the limited versions of the functions are
    // still the ones in use.
    guarded.setInstructionLimit(1000000);

    const char* expressions[] = {
        "string.find('hello world', 'o w')",
        "string.find('hello world', 'l+')",
        "string.find('hello', 'l', 1, true)",
        "string.find('a.b', '.', 1, true)",
        "string.find('abc', 'b', -1)",
        "string.find('abc', '', 10)",
        "string.find('abc', '', 4)",
        "string.find('', '')",
        "string.find('abc', '^b')",
        "string.find('aaab', 'a-b')",
        "string.find('x = 12, y = 7', '(%a+) = (%d+)')",
        "string.find('THE (quick) fox', '%((%a+)%)')",
        "string.find('key=val', '()=()')",
        "string.match('  trim  ', '^%s*(.-)%s*$')",
        "string.match('2024-01-31', '(%d+)-(%d+)-(%d+)')",
        "string.match('f(a(b)c)d', '%b()')",
        "string.match('THE quick', '%f[%a]%a+', 4)",
        "string.match('hello', '(h)(e)(l)(l)(o)')",
        "string.match('abcabc', '(abc)%1')",
        "string.match('[x]', '[%[]')",
        "string.match('a-b', '[a%-]+')",
        "string.match('A1_b', '[%w_]+')",
        "string.match('xyz', '[^x]+')",
        "string.match('a]b', '[]]')",
        "string.match('0x1F', '%x+$')",
        "string.match('\\0a', '%z')",
        "string.match('tab\\there', '%c')",
        "string.match('abc', '.-$')",
        "string.match('abc', 'a?b?c?d?')",
        "string.match('a.b', '%.')",
        "string.match('A', '%U')",
        "string.match('€uro', '%a+')",
        "string.gsub('hello world', 'o', '0')",
        "string.gsub('hello world', '(%w+)', '<%1>')",
        "string.gsub('hello world', '%w+', '%0 %0', 1)",
        "string.gsub('abc', '', '-')",
        "string.gsub('abc', '^', '>')",
        "string.gsub('abc', 'b*', 'X')",
        "string.gsub('$name is $age', '%$(%w+)', {name = 'Ann', age = 7})",
        "string.gsub('a b c', '%a', function(c) if c == 'b' then return false end return c:upper() end)",
        "string.gsub('a b', '(%a)', '%%%1')",
        "string.gsub('abc', 'b', '%')",
        "string.gsub('x', 'x', 12)",
        "string.gsub('a', '(a', 'x')",
        "string.gsub('a,b,,c', ',', ';', 2)",
        "string.gsub('hello', '()ll()', '%1-%2')",
        "(function() local t = {} for k, v in string.gmatch('a=1, b=2', '(%w+)=(%w+)') do t[#t + 1] = k .. v end "
        "return table.concat(t, ' ') end)()",
        "(function() local t = {} for w in string.gmatch('one two  three', '%a*') do t[#t + 1] = '[' .. w .. ']' end "
        "return table.concat(t) end)()",
        "(function() local t = {} for p in string.gmatch('abc', '()') do t[#t + 1] = p end return #t end)()",
        "(function() local n = 0 for w in string.gfind('a b c', '%a') do n = n + 1 end return n end)()",
        "('abc'):find('b')",
        "('%d'):rep(3)",
    };
    const char* errors[] = {
        "string.find('a', '%')",
        "string.find('a', '[a')",
        "string.find('a', '(a')",
        "string.match('a', 'a)')",
        "string.find('a', '%1')",
        "string.find('a', '%b')",
        "string.find('a', '%fa')",
        "string.gsub('a', 'a', '%2')",
        "string.gsub('a', 'a', true)",
        "string.gsub('a', 'a', function() return {} end)",
        "string.find('a', string.rep('(', 40) .. 'a' .. string.rep(')', 40))",
        "string.find(nil, 'a')",
        "string.gmatch('a')",
    };
    // Runs the expression in pcall and joins the success flag and the results into one string,
    // each with its type: finding 'o w' in 'hello world' gives boolean:true|number:5|number:7. The
    // type keeps the number 1 apart from the string "1".
    const auto referenceResult = [&](const std::string& expression) {
        lua_State* L = reference.get();
        const std::string code = "local r = {pcall(function() return " + expression +
                                 " end)} for i = 1, #r do r[i] = type(r[i]) .. ':' .. tostring(r[i]) end "
                                 "return table.concat(r, '|')";
        // The chunk name is the same in both states, so error messages that carry a position can
        // be compared as whole texts.
        EXPECT_EQ(0, luaL_loadbuffer(L, code.data(), code.size(), "=test")) << expression;
        EXPECT_EQ(0, lua_pcall(L, 0, 1, 0)) << expression;
        size_t length = 0;
        const char* text = lua_tolstring(L, -1, &length);
        // Copied before lua_settop removes the value, as the pointer is valid only while Lua still
        // holds the string.
        std::string result(text, length);
        lua_settop(L, 0);
        return result;
    };
    const auto guardedResult = [&](const std::string& expression) {
        return guarded
            .doString("local r = {pcall(function() return " + expression +
                      " end)} for i = 1, #r do r[i] = type(r[i]) .. ':' .. tostring(r[i]) end "
                      "return table.concat(r, '|')",
                      "=test")[0]
            .asString();
    };
    for (const char* expression : expressions)
    {
        const std::string expected = referenceResult(expression);
        // The reference must succeed first; otherwise a mistake in an expression would give two
        // equal errors and pass as agreement.
        EXPECT_EQ(0u, expected.find("boolean:true")) << expression << " fails in the reference: " << expected;
        EXPECT_EQ(expected, guardedResult(expression)) << expression;
    }
    for (const char* expression : errors)
    {
        const std::string expected = referenceResult(expression);
        // The reverse check: each of these must fail in plain Lua, and the guarded state must then
        // give the same error text.
        EXPECT_EQ(0u, expected.find("boolean:false")) << expression << " succeeds in the reference: " << expected;
        EXPECT_EQ(expected, guardedResult(expression)) << expression;
    }
}

// The first script shows the scale: thirty a? and thirty a against thirty letters match only if
// each a? takes nothing. As a? tries to take a letter first, up to 2^30 paths come before that
// one.
TEST(LuaStateTest, PatternMatchingStaysInsideTheLimit)
{
    // Patterns whose matching backtracks for hours, and subjects scanned again and again.
    const char* runaways[] = {
        "local s = string.rep('a', 30) return s:find(string.rep('a?', 30) .. string.rep('a', 30))",
        "local s = string.rep('a', 40) .. 'b' return s:find(('.-'):rep(20) .. 'c')",
        "return (string.rep('a', 1e4)):match('a*a*a*a*b')",
        "return (string.rep('a', 1e4)):gsub('(a-)(a-)(a-)b', '')",
        "for w in (string.rep('a', 1e4)):gmatch('a-a-a-b') do end",
        "local s = string.rep('(', 1e5) while true do s:find('%b()') end",
        "local s = string.rep('a', 1e6) while true do s:find('b') end",
        "local s = string.rep('a', 1e5) while true do s:find(string.rep('a', 1000) .. 'b', 1, true) end",
        "local s = string.rep('ab', 1e5) while true do s:gsub('a', '') end",
    };
    for (const char* code : runaways)
    {
        finishesInTime(code, [code] {
            LuaState lua(true);
            // A small budget must stop each script, including those made of endless loops around
            // matches that are cheap or fail quickly.
            lua.setInstructionLimit(20000);
            const std::string message = messageOf([&] { lua.doString(code); });
            EXPECT_TRUE(mentionsLimit(message)) << code << ": " << message;
            // The boot budget too.
            lua.setInstructionLimit(50000000);
            const std::string boot = messageOf([&] { lua.doString(code); });
            // With the larger budget a script that has no endless loop may also finish by itself,
            // and messageOf then returns "(nothing thrown)".
            EXPECT_TRUE(mentionsLimit(boot) || boot == "(nothing thrown)") << code << ": " << boot;
        });
    }

    // A long pattern is refused before it can exhaust the C stack, with or without a limit.
    LuaState lua(true);
    // No instruction limit has been set on this state yet, so the refusal has to come from a check
    // on the matching itself and not from the budget.
    const std::string deep = messageOf([&] {
        lua.doString("local s = string.rep('a', 30000) return s:find(string.rep('a?', 30000) .. string.rep('a', 30000))");
    });
    EXPECT_NE(std::string::npos, deep.find("pattern too complex")) << deep;
    // Ordinary matching within the budget.
    lua.setInstructionLimit(20000);
    EXPECT_EQ("b", lua.doString("return ('a=b'):match('=(.*)')")[0].asString());
}
