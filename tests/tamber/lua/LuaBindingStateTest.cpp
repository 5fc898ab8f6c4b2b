/*
 * Runs small Lua scripts through LuaState and checks what comes back: results as value lists,
 * errors as exception types or as exact text through messageOf. Each test, and each case in the
 * larger tables, builds its own LuaState, so globals, hooks and limits do not leak between them.
 * Setup scripts usually run before a limit is set, because limits apply to the runs that follow.
 * Many tests end by reading lua_gettop, since a call that left a value behind would shift the
 * stack for the next one. tryCallGlobal is the exception to the throwing style: it answers with a
 * status and a caller's buffer.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "../../utilities/TempFolder.h"
#include "../../utilities/TraceCapture.h"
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
    // An unset global reads as a nil value instead of raising. print and loadstring come from
    // Lua's base library, so these lines show that not even that one is opened.
    EXPECT_EQ(LUA_TNIL, bare.getGlobal("string").type());
    EXPECT_EQ(LUA_TNIL, bare.getGlobal("print").type());
    EXPECT_EQ(LUA_TNIL, bare.getGlobal("loadstring").type());
}

TEST(LuaStateTest, DoStringReturnsEveryResultInOrderAndCleansTheStack)
{
    LuaState lua(true);
    // The nil in the middle has to keep its slot. If it were dropped, the list would hold three
    // values and true would move to index 2.
    const LuaValueList results = lua.doString("return 1, 'two', nil, true");
    ASSERT_EQ(4u, results.size());
    EXPECT_EQ(1, results[0].asNumber());
    EXPECT_EQ("two", results[1].asString());
    EXPECT_EQ(LUA_TNIL, results[2].type());
    EXPECT_TRUE(results[3].asBoolean());
    // A chunk without a return gives an empty list, not a list holding one nil.
    EXPECT_TRUE(lua.doString("x = 1").empty());
    EXPECT_EQ(0, lua_gettop(lua.getState()));
}

TEST(LuaStateTest, ChunkNameAppearsInMessages)
{
    LuaState lua(true);
    // A path-like name is shown as a string chunk; "=" and "@" prefixes follow Lua's rules.
    EXPECT_EQ("[string \"/app/AudioBoot.lua\"]:2: boom",
              messageOf([&] { lua.doString("\nerror('boom')", "/app/AudioBoot.lua"); }));
    // With no name given, doString supplies the default name seen here.
    EXPECT_EQ("[string \"Diluculum Lua chunk\"]:1: boom", messageOf([&] { lua.doString("error('boom')"); }));
    // A code text used as its own name is shortened by Lua to its first line.
    const std::string code = "local a = 1\nerror('boom')";
    EXPECT_EQ("[string \"local a = 1...\"]:2: boom", messageOf([&] { lua.doString(code, code); }));
}

TEST(LuaStateTest, MessageHandlerSeesTheErrorFirst)
{
    LuaState lua(true);
    // What the handler returns replaces the error text, so the exception carries "handled: ..."
    // and not the raw message. tostring keeps the concatenation from failing when the error value
    // is not a string.
    lua.doString("function luaErrorFunc(m) return 'handled: ' .. tostring(m) end");
    // The "=" makes Lua show the rest of the name as it stands: "c:1:" without the [string "..."]
    // wrapping.
    EXPECT_EQ("handled: c:1: boom", messageOf([&] { lua.doString("error('boom')", "=c", "luaErrorFunc"); }));
    // A missing handler global turns any error into an error-handler failure.
    EXPECT_THROW(lua.doString("error('boom')", "=c", "noSuchHandler"), LuaErrorError);
    // Success with a handler keeps all results and removes the handler.
    EXPECT_EQ(2u, lua.doString("return 1, 2", "=c", "luaErrorFunc").size());
    // One check covers both failed runs and the successful one: a handler left on the stack by one
    // of them would show up here.
    EXPECT_EQ(0, lua_gettop(lua.getState()));
}

TEST(LuaStateTest, CallPassesValueListsBothWays)
{
    LuaState lua(true);
    // select('#', ...) counts nils too, so the first result is the number of arguments received
    // and the rest are the arguments echoed back.
    lua.doString("function f(...) return select('#', ...), ... end");
    LuaValueMap table;
    table[LuaValue("k")] = LuaValue("v");
    // Four arguments give 1 + 4 = 5 results. The table is argument 3, so it comes back at index 3,
    // behind the count, after being turned into a Lua table and back into a LuaValue.
    const LuaValueList results = lua.call("f", {LuaValue(1), LuaValue(), LuaValue(table), LuaValue()});
    ASSERT_EQ(5u, results.size());
    EXPECT_EQ(4, results[0].asNumber()); // trailing nils are arguments too
    EXPECT_EQ("v", results[3][LuaValue("k")].asString());

    EXPECT_THROW(lua.call("missing"), LuaRunTimeError);
    // Level 0 in error('x', 0) leaves out the chunk name and line, so the handler gets a plain "x"
    // and the expected text is exactly "H x".
    lua.doString("function luaErrorFunc(m) return 'H ' .. m end function g() error('x', 0) end");
    EXPECT_EQ("H x", messageOf([&] { lua.call("g", {}, "luaErrorFunc"); }));
    EXPECT_EQ(0, lua_gettop(lua.getState()));
}

TEST(LuaStateTest, CallPathReachesTableFieldsWithoutCompilingTheName)
{
    LuaState lua(true);
    lua.doString(R"(
        function luaErrorFunc(m) return 'H ' .. m end
        function top(s) return 'top ' .. s end
        presets = { inner = { merge = function(s) return 'merged ' .. s end } }
        presets.notTable = 5
        ran = false
    )");
    EXPECT_EQ("top a", lua.callPath("top", {LuaValue("a")}).at(0).asString());
    // "]]" would close a long-bracket string if arguments were pasted into source text. Passed as
    // a value, it arrives unchanged.
    EXPECT_EQ("merged b]]", lua.callPath("presets.inner.merge", {LuaValue("b]]")}).at(0).asString());
    // A name is looked up, never run: text that would run as code is only a name nobody has.
    EXPECT_THROW(lua.callPath("top(ran) ran = true; top", {LuaValue("x")}), LuaRunTimeError);
    // Had the path been compiled as code, its middle part would have set ran to true.
    EXPECT_FALSE(lua.getGlobal("ran").asBoolean());
    struct Case
    {
        const char* path;
        const char* message;
    };
    // The first two paths fail while the tables are being walked, before a call starts, so the
    // handler's "H " is absent and the message names the prefix that is no table. The third path
    // resolves to nil in an existing table, so the failure comes from the call itself and passes
    // through the handler.
    for (const Case& c : {Case{"nothing.merge", "attempt to call 'nothing.merge': 'nothing' is not a table"},
                          Case{"presets.notTable.x", "attempt to call 'presets.notTable.x': 'presets.notTable' is not a table"},
                          Case{"presets.inner.missing", "H attempt to call a nil value"}})
    {
        EXPECT_EQ(c.message, messageOf([&] { lua.callPath(c.path, {}, "luaErrorFunc"); })) << c.path;
        EXPECT_EQ(0, lua_gettop(lua.getState())) << c.path;
    }
}

TEST(LuaStateTest, CallGlobalDiscardsResultsAndLeavesTheStack)
{
    LuaState lua(true);
    // The three return values are there to be discarded. If callGlobal kept them, two calls would
    // leave six extra values above the owner's 99.
    lua.doString("count = 0 function process() count = count + 1 return 1, 2, 3 end");
    lua_State* L = lua.getState();
    lua_pushinteger(L, 99); // an owner's value on the stack stays untouched
    lua.callGlobal("process");
    lua.callGlobal("process");
    EXPECT_EQ(1, lua_gettop(L));
    EXPECT_EQ(99, lua_tointeger(L, 1));
    // The owner's value is removed so that the last check can expect an empty stack after the
    // failed call.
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
    // Lua itself tells a precompiled chunk from source text by this first byte.
    EXPECT_EQ(LUA_SIGNATURE[0], chunk[0]);
    // Binary chunks can contain zero bytes, so the string has to travel with its full length or
    // loadstring would see a truncated chunk.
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
        // rfind with position 0 is a starts-with test. Only the name and line are compared,
        // leaving the parser's own wording free.
        EXPECT_EQ(std::string(e.what()).rfind("[string \"Diluculum Lua chunk\"]:1:", 0), 0u) << e.what();
    }
    EXPECT_EQ(0, lua_gettop(lua.getState()));
}

TEST(LuaStateTest, PrecompiledChunksCanBeRefused)
{
    LuaState lua(false);
    const std::string chunk = lua.compile("return 5");
    // The same bytes run while binary chunks are allowed, which is the default, so the refusals
    // below come from the switch and not from a bad chunk.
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
    // Functions handed over as values are checked as well, when they are pushed into the state.
    EXPECT_THROW(lua.setGlobal("f", LuaValue(LuaFunction::fromBinaryChunk(chunk))), LuaSyntaxError);
    // The bytes are binary although they are labelled as source, so the content decides and not
    // the label. This bare state has no print: a LuaSyntaxError instead of a LuaRunTimeError shows
    // that the argument is refused before the call is tried.
    EXPECT_THROW(lua.call("print", {LuaValue(LuaFunction::fromSource(chunk))}), LuaSyntaxError);
    EXPECT_EQ(6, lua.doString("return 6")[0].asNumber());
    EXPECT_EQ(0, lua_gettop(lua.getState()));
}

TEST(LuaStateTest, InstructionLimitStopsRunawayScripts)
{
    LuaState lua(true);
    // Room enough for the 1000-turn loop below, which needs only a few thousand instructions and
    // sums to 1000 * 1001 / 2 = 500500.
    lua.setInstructionLimit(100000);
    EXPECT_EQ(500500, lua.doString("local s = 0 for i = 1, 1000 do s = s + i end return s")[0].asNumber());

    const std::string loop = messageOf([&] { lua.doString("while true do end", "=data"); });
    // The position comes in front of the limit message, so it is searched for and not compared
    // whole.
    EXPECT_NE(std::string::npos, loop.find(kInstructionLimitMessage)) << loop;
    EXPECT_THROW(lua.doString("while true do end"), LuaRunTimeError);

    // The script cannot swallow the limit with pcall and carry on.
    EXPECT_THROW(lua.doString("while true do pcall(function() while true do end end) end"), LuaRunTimeError);

    // Each run gets the full budget again; the state stays usable.
    EXPECT_EQ(3, lua.doString("return 1 + 2")[0].asNumber());
    // Defining spin costs next to nothing; the limit has to strike in callGlobal as it does in
    // doString.
    lua.doString("function spin() while true do end end");
    EXPECT_THROW(lua.callGlobal("spin"), LuaRunTimeError);

    // Zero lifts the limit. The loop below makes a million additions, at least ten times the old
    // budget, and the hook must then be gone altogether, not just idle.
    lua.setInstructionLimit(0);
    EXPECT_EQ(1e6, lua.doString("local n = 0 for i = 1, 1e6 do n = n + 1 end return n")[0].asNumber());
    EXPECT_EQ(nullptr, lua_gethook(lua.getState()));
}

TEST(LuaStateTest, InstructionLimitHoldsForEveryCoroutine)
{
    // Each script tries to hide endless work in coroutines; n counts the
    // increments, each of which costs at least three instructions.
    struct Case
    {
        const char* name;
        const char* before; // run first, without a limit
        const char* code;
    };
    const Case cases[] = {
        {"one endless coroutine after another", "",
         "while true do coroutine.resume(coroutine.create(function() while true do n = n + 1 end end)) end"},
        {"short coroutines that end before their hook", "",
         "while true do pcall(coroutine.wrap(function() for i = 1, 20 do n = n + 1 end end)) end"},
        {"coroutines inside coroutines", "",
         "while true do coroutine.resume(coroutine.create(function() while true do "
         "coroutine.resume(coroutine.create(function() for i = 1, 10 do n = n + 1 end end)) end end)) end"},
        {"a coroutine made before the limit was set",
         "kept = coroutine.wrap(function() while true do n = n + 1 end end)", "while true do pcall(kept) end"},
        {"a hook lifted in a pcall", "", "pcall(debug.sethook) while true do n = n + 1 end"},
    };
    const int limit = 20000;
    for (const Case& c : cases)
    {
        LuaState lua(true);
        // This runs before the limit is set, so the coroutine in kept already exists by then and
        // must still be brought under the count later.
        lua.doString(std::string("n = 0 ") + c.before);
        lua.setInstructionLimit(limit);
        const std::string message = messageOf([&] { lua.doString(c.code); });
        EXPECT_NE(std::string::npos, message.find(kInstructionLimitMessage)) << c.name << ": " << message;
        lua.setInstructionLimit(0);
        const double n = lua.getGlobal("n").asNumber();
        // With a limit of 20000, n can reach at most 6666. If each coroutine started with a budget
        // of its own, n would go past that.
        EXPECT_LE(n * 3, limit) << c.name;
        // Shows that the script did get to its counting loop and was not stopped by something
        // earlier.
        EXPECT_GT(n, 0) << c.name;
    }

    // Scripts may use coroutines within their budget, and cannot lift it.
    LuaState lua(true);
    lua.setInstructionLimit(limit);
    // Each next() resumes the coroutine once, so 100 switches add up to 1 + ... + 100 = 5050
    // without hitting the limit.
    EXPECT_EQ(5050, lua.doString("local next = coroutine.wrap(function() for i = 1, 100 do coroutine.yield(i) end end) "
                                 "local sum = 0 for i = 1, 100 do sum = sum + next() end return sum")[0]
                        .asNumber());
    EXPECT_EQ("[string \"Diluculum Lua chunk\"]:1: debug.sethook cannot replace the hook that counts the instruction "
              "limit",
              messageOf([&] { lua.doString("debug.sethook() while true do end"); }));
    // Inside a coroutine the refusal comes back from resume as a value. error(e, 0) raises it
    // again without a second position, so the text equals the one from the main thread.
    EXPECT_EQ("[string \"Diluculum Lua chunk\"]:1: debug.sethook cannot replace the hook that counts the instruction "
              "limit",
              messageOf([&] { lua.doString("local co = coroutine.create(function() debug.sethook() end) "
                                           "local ok, e = coroutine.resume(co) error(e, 0)"); }));
}

TEST(LuaStateTest, MemoryLimitHoldsForEveryCoroutine)
{
    LuaState lua(true);
    // The limit is set relative to current use because the opened libraries already take memory.
    // That leaves 4 MiB of headroom, far too little for a table of ten million elements.
    lua.setMemoryLimit(lua.getMemoryUsed() + 4 * 1024 * 1024);
    // coroutine.resume turns the failure into false plus a message, so doString itself succeeds
    // and returns two values.
    const LuaValueList r = lua.doString(
        "return coroutine.resume(coroutine.create(function() local t = {} for i = 1, 1e7 do t[i] = i end end))");
    ASSERT_EQ(2u, r.size());
    EXPECT_FALSE(r[0].asBoolean());
    EXPECT_EQ("not enough memory", r[1].asString());
    EXPECT_EQ(3, lua.doString("return 1 + 2")[0].asNumber());
}

TEST(LuaStateTest, PrecompiledChunksAreRefusedByEveryLoader)
{
    LuaState lua(true);
    const std::string chunk = lua.compile("return 7");
    cTempFolder folder;
    // Binary mode keeps the chunk's bytes as they are. The temporary stream closes at the end of
    // the statement, so the file is complete before Lua opens it.
    auto write = [&](const std::string& name, const std::string& bytes) {
        std::ofstream(folder / name, std::ios::binary) << bytes;
    };
    write("bin.lua", chunk);
    // Lua's file loaders skip a first line starting with "#", so the binary signature only appears
    // after it and the check has to look there too.
    write("hashbin.lua", "#!/usr/bin/lua\n" + chunk);
    write("src.lua", "#!/usr/bin/lua\nreturn 42");
    write("bad.lua", "#!/usr/bin/lua\nreturn +");
    lua.setGlobal("chunk", LuaValue(chunk));
    lua.setGlobal("folder", LuaValue(folder.path() + "/"));
    // package.path is replaced so that require looks in the temporary folder. pieces(s, size)
    // builds a reader for load that hands out size bytes per call and returns nil at the end; with
    // size 1 the signature arrives one byte at a time.
    lua.doString("package.path = folder .. '?.lua' "
                 "function pieces(s, size) local i = 1 return function() local p = s:sub(i, i + size - 1) "
                 "i = i + size if p ~= '' then return p end end end");

    // Allowed (the default), the loaders take precompiled chunks as Lua's own do.
    for (const char* code : {"return loadstring(chunk)()", "return load(pieces(chunk, 1))()",
                             "return loadfile(folder .. 'bin.lua')()", "return dofile(folder .. 'hashbin.lua')",
                             "return loadstring(string.dump(loadstring(chunk)))()", "return require 'bin'"})
        EXPECT_EQ(7, lua.doString(code)[0].asNumber()) << code;

    // require 'bin' above left its result in package.loaded, which is why its case below clears
    // that entry first; otherwise require would return the cached 7 without loading.
    lua.setBinaryChunksAllowed(false);
    const std::string refused = kBinaryChunkRefused;
    // select(2, ...) drops the leading nil or false and keeps the message. An empty message marks
    // a case that must load and return a number.
    const struct
    {
        const char* code;
        std::string message; // the load error, or the error raised
    } cases[] = {
        {"return select(2, loadstring(chunk))", refused},
        {"return select(2, loadstring(string.dump(function() return 1 end), 'dumped'))", refused},
        {"return select(2, load(pieces(chunk, 1)))", refused},
        {"return select(2, load(pieces(chunk, 64)))", refused},
        {"return select(2, loadfile(folder .. 'bin.lua'))", refused},
        {"return select(2, loadfile(folder .. 'hashbin.lua'))", refused},
        {"return select(2, pcall(dofile, folder .. 'bin.lua'))", refused},
        {"package.loaded.bin = nil return select(2, pcall(require, 'bin'))",
         "error loading module 'bin' from file '" + folder.path() + "/bin.lua':\n\t" + refused},
        // Source text still loads, with its line numbers after a skipped "#" line.
        {"return loadstring('return 1')()", ""},
        {"return load(pieces('return 1', 3))()", ""},
        {"return dofile(folder .. 'src.lua')", ""},
        {"return require 'src'", ""},
        {"return select(2, loadfile(folder .. 'bad.lua'))", folder.path() + "/bad.lua:2: unexpected symbol near '+'"},
        {"return select(2, loadfile(folder .. 'none.lua'))",
         "cannot open " + folder.path() + "/none.lua: No such file or directory"},
    };
    for (const auto& c : cases)
    {
        const LuaValue result = lua.doString(c.code).at(0);
        // When a case that should fail gives something other than a string, its type name is
        // compared instead, so the failure shows that type and asString is not called on it.
        if (c.message.empty())
            EXPECT_EQ(LUA_TNUMBER, result.type()) << c.code;
        else
            EXPECT_EQ(c.message, result.type() == LUA_TSTRING ? result.asString() : result.typeName()) << c.code;
    }
    EXPECT_EQ(0, lua_gettop(lua.getState()));
}

TEST(LuaStateTest, MemoryLimitStopsRunawayAllocation)
{
    LuaState lua(false);
    lua.setMemoryLimit(lua.getMemoryUsed() + 4 * 1024 * 1024);
    try
    {
        // Each turn doubles an 8-byte string: after 19 turns it is 4 MiB, the whole headroom, so
        // the run fails long before turn 40.
        lua.doString("local s = 'xxxxxxxx' for i = 1, 40 do s = s .. s end return #s");
        FAIL();
    }
    catch (const LuaMemoryError& e)
    {
        EXPECT_STREQ("not enough memory", e.what());
    }
    EXPECT_EQ(3, lua.doString("local t = { 1, 2, 3 } return #t")[0].asNumber());
    lua.setMemoryLimit(0);
    // Twenty doublings give 8 * 2^20 bytes, twice the headroom that stopped the earlier run, so
    // this passes only if zero really lifted the limit.
    EXPECT_EQ(8 * 1024 * 1024, lua.doString("local s = 'xxxxxxxx' for i = 1, 20 do s = s .. s end return #s")[0].asNumber());
}

// The audio thread's way into a script: a status and a copied text, never an exception or a trace line.
TEST(LuaStateTest, TryCallGlobalGivesFailuresAsStatusAndText)
{
    struct Case
    {
        const char* name;
        const char* script;
        int status;
        std::string text; // the start of the expected error text
    };
    // The runaway cases leave the text empty, which matches the start of whatever arrives; their
    // message is checked separately below, by case name.
    const std::vector<Case> cases = {
        {"runs", "function f(a, b) seen = a * 10 + b end", 0, ""},
        {"error", "function f() error('broken') end", LUA_ERRRUN, "[string \"probe\"]:1: broken"},
        {"not a function", "f = 12", LUA_ERRRUN, "attempt to call a number value"},
        {"missing", "", LUA_ERRRUN, "attempt to call a nil value"},
        {"error value no string", "function f() error({}) end", LUA_ERRRUN, kNoErrorInformation},
        {"runaway", "function f() while true do end end", LUA_ERRRUN, ""},
        {"runaway under pcall", "function f() while true do pcall(function() while true do end end) end end",
         LUA_ERRRUN, ""},
        {"memory", "function f() local s = 'xxxxxxxx' for i = 1, 40 do s = s .. s end end", LUA_ERRMEM,
         "not enough memory"},
    };
    TraceCapture capture;
    capture.install();
    // Declared after capture and so destroyed before it: the callback is cleared while the capture
    // still exists, even if an exception leaves the test early.
    struct Uninstall
    {
        ~Uninstall() { setTraceCallback(nullptr, nullptr); }
    } uninstall;
    for (const Case& c : cases)
    {
        LuaState lua(true);
        lua.doString(c.script, "probe");
        lua.setInstructionLimit(100000);
        lua.setMemoryLimit(lua.getMemoryUsed() + 4 * 1024 * 1024);
        const int top = lua_gettop(lua.getState());
        // f computes a * 10 + b, so 4 and 2 give 42; swapped arguments would give 24.
        const lua_Number arguments[] = {4, 2};
        // The known content shows that a successful call leaves the buffer alone.
        char text[64] = "untouched";
        EXPECT_EQ(c.status, lua.tryCallGlobal("f", arguments, 2, text, sizeof text)) << c.name;
        EXPECT_EQ(top, lua_gettop(lua.getState())) << c.name << ": the stack is as it was";
        if (c.status == 0)
        {
            EXPECT_STREQ("untouched", text) << c.name;
            EXPECT_EQ(42, lua.getGlobal("seen").asNumber()) << c.name << ": the arguments arrive in order";
        }
        else
        {
            // A starts-with test. The expected text is cut to 63 characters first, because the
            // 64-byte buffer also has to hold the terminator.
            EXPECT_EQ(0u, std::string(text).find(c.text.substr(0, sizeof text - 1))) << c.name << ": " << text;
            EXPECT_LT(std::strlen(text), sizeof text) << c.name;
        }
        if (std::string(c.name).rfind("runaway", 0) == 0)
        {
            EXPECT_NE(nullptr, std::strstr(text, kInstructionLimitMessage)) << c.name << ": " << text;
        }
        // The state is usable afterwards: the next run gets its full budget again.
        EXPECT_EQ(3, lua.doString("return 1 + 2")[0].asNumber()) << c.name;
    }
    // gtest evaluates the streamed part only when the check fails, so front() is not called on an
    // empty list.
    EXPECT_TRUE(capture.lines().empty()) << capture.lines().front();
}

TEST(LuaStateTest, TryCallGlobalCutsLongMessagesToTheBuffer)
{
    LuaState lua(true);
    lua.doString("function f() error(string.rep('y', 500), 0) end");
    // Sixteen bytes hold 15 characters and the terminator, so the 500-character message comes back
    // as 15 times 'y'.
    char text[16];
    EXPECT_EQ(LUA_ERRRUN, lua.tryCallGlobal("f", nullptr, 0, text, sizeof text));
    EXPECT_EQ(std::string(15, 'y'), text);
    EXPECT_EQ(LUA_ERRRUN, lua.tryCallGlobal("f", nullptr, 0, nullptr, 0)) << "no buffer: the status alone";
    EXPECT_EQ(0, lua_gettop(lua.getState()));
}

TEST(LuaStateTest, ClearingAnUnsetLimitKeepsOtherHooks)
{
    LuaState lua(true);
    lua_Hook other = [](lua_State*, lua_Debug*) {};
    lua_sethook(lua.getState(), other, LUA_MASKLINE, 0);
    // No limit was set, so the hook in place belongs to someone else. Neither this call nor the
    // run after it may remove or replace that hook.
    lua.setInstructionLimit(0);
    lua.doString("return 1");
    EXPECT_EQ(other, lua_gethook(lua.getState()));
}

TEST(LuaStateTest, BareStateReadsALayoutTable)
{
    LuaState lua(false);
    lua.setInstructionLimit(1000000);
    lua.setBinaryChunksAllowed(false);
    // "in" is a reserved word in Lua and has to be written as a bracketed key, while out can stand
    // plain. Table constructors need no library, so a bare state is enough.
    const LuaValueList results = lua.doString(
        "return { { [\"in\"] = { { \"Input\", \"stereo\", true, false } }, "
        "out = { { \"Output\", \"stereo\", true, false } } } }",
        "/app/BusesLayout.lua");
    ASSERT_EQ(1u, results.size());
    const LuaValueMap& layouts = results[0].asTable();
    // The result list counts from 0 as in C++, but keys inside the table keep Lua's numbering from
    // 1.
    const LuaValue& input = layouts.at(LuaValue(1))[LuaValue("in")][LuaValue(1)];
    EXPECT_EQ("Input", input[LuaValue(1)].asString());
    EXPECT_EQ("stereo", input[LuaValue(2)].asString());
    EXPECT_TRUE(input[LuaValue(3)].asBoolean());
    // The fourth field is false; asString throws on a boolean and does not convert it.
    EXPECT_THROW(input[LuaValue(4)].asString(), TypeMismatchError);
    // There is only one layout, and at() throws for a missing key.
    EXPECT_THROW(layouts.at(LuaValue(2)), std::out_of_range);
}
