/*
 * Tests the debug modes that a script switches with cpp:luaDebugHookEnable(mode, on): mode 1
 * writes indented trace lines, mode 2 records the call stack for dumps, and mode 3 counts
 * instructions and writes a report file when it is switched off. Scripts go in through run, and
 * the results are read from the captured trace, the report, Lua's own hook settings or the global
 * gLua tables. Those tables hold entries of more than one connection, so the tests compare sizes
 * before and after or look up one key, and take luaDebugTablesMutex while reading them. Many
 * expectations contain script line numbers, so moving a line within a script changes the expected
 * text.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "../../utilities/CommaLocale.h"
#include "LuaWithModelServicesFixture.h"
#include "tamber/lua/LuaWithModelDebugHooks.h"

using LuaBind::LuaValue;

namespace
{

constexpr const char* kReportFile = "Settings/lua_profile_report.txt";

// Reads the report back as rows of cells. A function row has seven: key, calls, own share, own
// count, inclusive share, inclusive count and the number of calls still active. TOTAL and
// GlobalScope have six, without the last.
class LuaWithModelDebugHooksTest : public LuaWithModelServicesFixture
{
protected:
    /** The report's lines, each split at its tabs. */
    std::vector<std::vector<std::string>> reportRows()
    {
        std::vector<std::vector<std::string>> rows;
        std::stringstream lines(readFile("user", kReportFile));
        std::string line;
        // A blank line becomes a row without cells and keeps its place: the heading is row 0, the
        // blank line row 1, TOTAL row 2, GlobalScope row 3, and the function rows start at 4.
        while (std::getline(lines, line))
        {
            std::vector<std::string> cells;
            std::stringstream fields(line);
            std::string cell;
            while (std::getline(fields, cell, '\t'))
                cells.push_back(cell);
            rows.push_back(cells);
        }
        return rows;
    }

    /** The row of a function key, or an empty one. */
    static std::vector<std::string> rowOf(const std::vector<std::vector<std::string>>& rows, const std::string& key)
    {
        for (const auto& row : rows)
            if (!row.empty() && row[0] == key)
                return row;
        // Callers check the size or use at(), so a key that isn't in the report shows up as a
        // failure and not as a read past the end.
        return {};
    }

    /** The trace texts from the first one equal to first on. */
    std::vector<std::string> textsFrom(const std::string& first)
    {
        const std::vector<std::string> texts = capture.texts();
        // If the text was never traced, start is the end and the result is empty, which the
        // callers' checks then report.
        const auto start = std::find(texts.begin(), texts.end(), first);
        return std::vector<std::string>(start, texts.end());
    }

    static std::string percent(int32_t count, int32_t total)
    {
        // The arithmetic is done in float and in this order because the result is compared with
        // the report as text. One of three gives 33.333332 this way, while double would print
        // 33.333333.
        const float share = static_cast<float>(count) * 100.0f / static_cast<float>(total);
        char text[64];
        std::snprintf(text, sizeof text, "%f", static_cast<double>(share));
        return text;
    }
};

} // namespace

TEST_F(LuaWithModelDebugHooksTest, FlagsSelectTheHookRowByRow)
{
    // The flags stand for modes 1, 2 and 3. Profiling decides the hook whenever it is on, with a
    // count event after each instruction; trace or call stack without it need line events and no
    // count.
    struct Case
    {
        bool trace, callstack, profile;
        int mask;
        int count;
    } cases[] = {
        {false, false, true, LUA_MASKCALL | LUA_MASKRET | LUA_MASKCOUNT, 1},
        {true, true, true, LUA_MASKCALL | LUA_MASKRET | LUA_MASKCOUNT, 1},
        {true, false, true, LUA_MASKCALL | LUA_MASKRET | LUA_MASKCOUNT, 1},
        {true, true, false, LUA_MASKCALL | LUA_MASKRET | LUA_MASKLINE, 0},
        {true, false, false, LUA_MASKCALL | LUA_MASKRET | LUA_MASKLINE, 0},
        {false, true, false, LUA_MASKCALL | LUA_MASKRET | LUA_MASKLINE, 0},
        {false, false, false, 0, 0},
    };
    for (const Case& c : cases)
    {
        // The longest text, with three times "false", has 98 characters, so it fits. Each row sets
        // all three modes, so its result doesn't depend on the row before.
        char code[160];
        std::snprintf(code, sizeof code,
                      "cpp:luaDebugHookEnable(1, %s) cpp:luaDebugHookEnable(2, %s) cpp:luaDebugHookEnable(3, %s)",
                      c.trace ? "true" : "false", c.callstack ? "true" : "false", c.profile ? "true" : "false");
        run(code);
        EXPECT_EQ(c.mask, lua_gethookmask(mainThread())) << code;
        EXPECT_EQ(c.count, lua_gethookcount(mainThread())) << code;
        // Lua reports no hook function once the mask is 0, so the two must agree in each row.
        EXPECT_EQ(c.mask == 0, lua_gethook(mainThread()) == nullptr) << code;
    }
}

TEST_F(LuaWithModelDebugHooksTest, TraceModeIndentsByDepthAlsoWhileVerboseTracingWasOff)
{
    // Mode 1 is on before outer is called, but verbose tracing starts only inside inner. The
    // indentation must therefore count calls even while no lines are written.
    run("function inner()\n"             // 1
        "  cpp:traceEnable(true)\n"      // 2
        "  local x = 1\n"                // 3
        "end\n"                          // 4
        "function outer() inner() end\n" // 5
        "cpp:luaDebugHookEnable(1, true)\n"
        "outer()\n"
        "cpp:luaDebugHookEnable(1, false)\n");
    const std::vector<std::string> texts = capture.texts();
    const int post = lineIndex("lua traceEnable(1) post");
    ASSERT_GE(post, 0);
    for (int i = 0; i < post; ++i)
        EXPECT_EQ(std::string::npos, texts[i].find("LuaDebug")) << texts[i];
    // outer and inner are active: two spaces; their returns come back out one by one.
    const std::vector<std::string> after = textsFrom("lua traceEnable(1) post");
    // A return takes its own level off before its line is written: inside inner there are two
    // spaces, on the return of inner one, on the return of outer none.
    EXPECT_NE(after.end(), std::find(after.begin(), after.end(), "  LuaDebugLine 3"));
    EXPECT_NE(after.end(), std::find_if(after.begin(), after.end(), [](const std::string& t) {
                  return t.starts_with(" LuaDebugCalR ") && t.ends_with(" } inner");
              }));
    EXPECT_NE(after.end(), std::find_if(after.begin(), after.end(), [](const std::string& t) {
                  return t.starts_with("LuaDebugCalR ") && t.ends_with(" } outer");
              }));
}

TEST_F(LuaWithModelDebugHooksTest, SwitchingTraceOnInsideNestedCallsKeepsTheIndentationEmpty)
{
    setTraceFlag(true);
    // Here the mode starts two calls deep, so the hook sees the returns of inner and outer but
    // never saw their calls.
    run("function inner()\n"
        "  cpp:luaDebugHookEnable(1, true)\n"
        "end\n"
        "function outer() inner() end\n"
        "outer()\n"
        "local y = 2\n"
        "pcall(function()\n"
        "  local z = 3\n"
        "end)\n"
        "cpp:luaDebugHookEnable(1, false)\n");
    // The returns of inner and outer shortened an empty indentation: what follows starts at the margin.
    EXPECT_GE(lineIndex("LuaDebugLine 6"), 0);
    // A Lua function called from C (pcall) has no name; its call line carries the depth of the call.
    const int call = lineIndex(" LuaDebugCall 8 { (null)");
    EXPECT_GE(call, 0);
    // The three lines must follow each other directly. A call is written before its level is
    // added: pcall at the margin, the function with one space, its first line with two. Each
    // return then has the indentation of its call.
    EXPECT_EQ(call + 1, lineIndex("  LuaDebugLine 8"));
    EXPECT_EQ(call - 1, lineIndex("LuaDebugCall -1 { pcall"));
    EXPECT_GE(lineIndex(" LuaDebugCalR 9 } (null)"), call);
    EXPECT_GE(lineIndex("LuaDebugCalR -1 } pcall"), call);
}

TEST_F(LuaWithModelDebugHooksTest, TraceAndCallstackTogetherWriteNoTraceLinesAndTheDumpShowsTheStack)
{
    // Switched on one after the other: between the two, trace mode alone would write lines.
    run("cpp:luaDebugHookEnable(1, true) cpp:luaDebugHookEnable(2, true)");
    setTraceFlag(true);
    // The method is refused while inner and outer are still on the stack, so the dump shows them
    // although pcall catches the error. Raising it again makes run throw, which proves that the
    // refusal took place.
    EXPECT_THROW(run("local unused = 0\n"                                                     // 1
                     "function inner()\n"                                              // 2
                     "  local x = 1\n"                                                 // 3
                     "  cpp:getParamSet(nil)\n"                                        // 4
                     "end\n"                                                           // 5
                     "function outer()\n"                                              // 6
                     "  inner()\n"                                                     // 7
                     "end\n"                                                           // 8
                     "local ok, e = pcall(outer)\n"                                    // 9
                     "error(e)\n"),
                 LuaBind::LuaRunTimeError);
    EXPECT_FALSE(capture.anyContains("LuaDebug"));
    // Innermost first: the method, inner on its line 4 (entered at 3), outer (called by pcall, so unnamed), pcall.
    const std::vector<std::string> dump = textsFrom("Lua Callstack");
    // The heading and the four innermost frames are checked. The size is a lower bound because the
    // chunk's own frame lies below pcall.
    ASSERT_GE(dump.size(), 5u);
    EXPECT_EQ("  Lua Callstack -1: getParamSet:-1", dump[1]);
    // The first number is the line being executed, the one after the name the line on which the
    // function was entered. C functions have no lines and show -1 for both.
    EXPECT_EQ("  Lua Callstack 4: inner:3", dump[2]);
    EXPECT_EQ("  Lua Callstack 7: (null):7", dump[3]);
    EXPECT_EQ("  Lua Callstack -1: pcall:-1", dump[4]);
}

TEST_F(LuaWithModelDebugHooksTest, ProfileCountsExclusiveAndInclusiveInstructions)
{
    // Each function stands on one line of its own, so the line number at the end of its key, as in
    // rec_3, is easy to foresee.
    const char* functions = "function leaf() local a = 1 local b = a + 1 end\n"   // 1
                            "function caller() leaf() leaf() end\n"               // 2
                            "function rec(n) if n > 0 then rec(n - 1) end end\n"; // 3
    run(functions);
    // rec(0) makes no further call, so this first report gives the cost of one innermost call,
    // needed below to take apart the two nested calls.
    run("cpp:luaDebugHookEnable(3, true) rec(0) cpp:luaDebugHookEnable(3, false)");
    const auto single = reportRows();
    const auto recOnce = rowOf(single, "rec_3");
    ASSERT_EQ(7u, recOnce.size());
    const int32_t innerCall = std::stoi(recOnce[3]);
    EXPECT_EQ(recOnce[3], recOnce[5]); // alone, exclusive and inclusive agree
    EXPECT_GT(innerCall, 0);

    // rec(1) calls rec(0), which costs the same as in the first report. Were that 5 instructions
    // and the outer call 9, the own count would be 14 and the inclusive count 9, because the inner
    // 5 run while rec is already active.
    run("cpp:luaDebugHookEnable(3, true) rec(1) caller() cpp:luaDebugHookEnable(3, false)");
    const auto rows = reportRows();
    const auto rec = rowOf(rows, "rec_3");
    const auto leaf = rowOf(rows, "leaf_1");
    const auto caller = rowOf(rows, "caller_2");
    ASSERT_EQ(7u, rec.size());
    ASSERT_EQ(7u, leaf.size());
    ASSERT_EQ(7u, caller.size());
    EXPECT_EQ("2", rec[1]);
    EXPECT_EQ("2", leaf[1]);
    EXPECT_EQ("1", caller[1]);
    // While rec is active twice, its instructions count as its own but not as inclusive.
    EXPECT_EQ(std::stoi(rec[3]) - innerCall, std::stoi(rec[5]));
    // caller includes both calls of leaf.
    EXPECT_EQ(std::stoi(caller[3]) + std::stoi(leaf[3]), std::stoi(caller[5]));
    // leaf calls nothing, so it has no instructions but its own to include.
    EXPECT_EQ(leaf[3], leaf[5]);
    // Nothing is active any more but the call that switched profiling off.
    EXPECT_EQ("0", rec[6]);
    EXPECT_EQ("1", rowOf(rows, "luaDebugHookEnable_-1").at(6));

    // Every instruction went to the global scope or to the function on top; TOTAL and GlobalScope run on
    // over reports, the function rows start again.
    const auto total = rowOf(rows, "TOTAL");
    const auto global = rowOf(rows, "GlobalScope");
    ASSERT_EQ(6u, total.size());
    ASSERT_EQ(6u, global.size());
    // Both running counts carry over from the first report, so its values are subtracted to get
    // what the second profile added. Had GlobalScope gone from 10 to 16, 6 would count here, and
    // the own counts of the function rows come on top.
    int32_t counted = std::stoi(global[3]) - std::stoi(rowOf(single, "GlobalScope").at(3));
    for (size_t i = 4; i < rows.size(); ++i)
        counted += std::stoi(rows[i].at(3));
    // The shares are taken of the running total over both reports, not of what the second one
    // added.
    const int32_t totalCount = std::stoi(total[3]);
    EXPECT_EQ(totalCount - std::stoi(rowOf(single, "TOTAL").at(3)), counted);
    EXPECT_EQ(percent(std::stoi(rec[3]), totalCount), rec[2]);
    EXPECT_EQ(percent(std::stoi(caller[5]), totalCount), caller[4]);
    EXPECT_EQ("100.000000", total[2]);
}

TEST_F(LuaWithModelDebugHooksTest, AnUnnamedFunctionIsReportedByItsLine)
{
    run("cpp:luaDebugHookEnable(3, true)\n"
        "pcall(function()\n"
        "  local x = 1\n"
        "end)\n"
        "cpp:luaDebugHookEnable(3, false)\n");
    const auto row = rowOf(reportRows(), "<unnamed>_3");
    ASSERT_EQ(7u, row.size());
    EXPECT_EQ("1", row[1]);
}

TEST_F(LuaWithModelDebugHooksTest, AReportOfNothingAndASecondReport)
{
    // Switching the mode off writes a report even if it was never on. With a total of 0 the share
    // of GlobalScope is 0 divided by 0, which prints as nan with or without a sign, so both forms
    // are accepted. TOTAL shows 100 all the same.
    run("cpp:luaDebugHookEnable(3, false)");
    const std::string header = "NAME\tCALLS\tMYCLOCKS%\tMYCLOCKS\tALLCLOCKS%\tALLCLOCKS\tINSIDE\n";
    const std::string empty = header + "\nTOTAL\t0\t100.000000\t0\t100.000000\t0\nGlobalScope\t0\t";
    const std::string report = readFile("user", kReportFile);
    EXPECT_TRUE(report == empty + "-nan\t0\t-nan\t0" || report == empty + "nan\t0\tnan\t0") << report;

    run("cpp:luaDebugHookEnable(3, true) local s = 0 for i = 1, 10 do s = s + i end "
        "cpp:luaDebugHookEnable(3, false)");
    const auto first = reportRows();
    // More than four rows means that there are function rows besides the heading, the blank line
    // and the two sums.
    EXPECT_GT(first.size(), 4u);
    // Nothing was counted since the last report: the function rows are gone, while TOTAL is
    // repeated unchanged.
    run("cpp:luaDebugHookEnable(3, false)");
    const auto second = reportRows();
    ASSERT_EQ(4u, second.size());
    EXPECT_EQ("TOTAL", second[2].at(0));
    EXPECT_EQ("GlobalScope", second[3].at(0));
    EXPECT_EQ(first[2], second[2]);
    EXPECT_FALSE(readFile("user", kReportFile).ends_with("\n"));
}

TEST_F(LuaWithModelDebugHooksTest, AModeSwitchedOnInACoroutineHooksTheMainThreadAndLaterCoroutines)
{
    // co exists before the mode is switched on, later is made afterwards by the main thread. A new
    // coroutine takes over the hook of the thread that creates it, so of the two only later gets
    // one.
    run("co = coroutine.create(function()\n"
        "  cpp:luaDebugHookEnable(2, true)\n"
        "  coroutine.yield()\n"
        "end)\n"
        "coroutine.resume(co)\n"
        "later = coroutine.create(function()\n"
        "  local function deep()\n"
        "    coroutine.yield()\n"
        "  end\n"
        "  deep()\n"
        "end)\n"
        "coroutine.resume(later)\n");
    const int events = LUA_MASKCALL | LUA_MASKRET | LUA_MASKLINE;
    EXPECT_EQ(events, lua_gethookmask(mainThread()));
    lua_getglobal(mainThread(), "co");
    lua_State* running = lua_tothread(mainThread(), -1);
    lua_getglobal(mainThread(), "later");
    lua_State* later = lua_tothread(mainThread(), -1);
    // The globals co and later still refer to the threads, so the pointers stay valid after the
    // pop.
    lua_pop(mainThread(), 2);
    ASSERT_NE(nullptr, running);
    ASSERT_NE(nullptr, later);
    // Only the three events of the mode are compared; other bits of the mask don't matter here.
    EXPECT_EQ(0, lua_gethookmask(running) & events);
    EXPECT_EQ(events, lua_gethookmask(later) & events);

    // The later coroutine records into its own entry, innermost first.
    capture.clear();
    // later is suspended inside yield, so its frames are still active and can be dumped from
    // outside.
    luaCallstackDump(later);
    const std::vector<std::string> dump = capture.texts();
    ASSERT_EQ(4u, dump.size());
    EXPECT_EQ("  Lua Callstack -1: yield:-1", dump[1]);
    EXPECT_EQ("  Lua Callstack 8: deep:8", dump[2]);
    EXPECT_EQ("  Lua Callstack 10: (null):9", dump[3]); // the body begins with the closure of deep
    capture.clear();
    luaCallstackDump(mainThread());
    // Records are kept per thread: the frames of the coroutine must not turn up in the dump of the
    // main thread.
    EXPECT_FALSE(capture.anyContains("deep"));
}

TEST_F(LuaWithModelDebugHooksTest, ACoroutineMadeWhereADeadOneWasRecordsOnlyItsOwnFrames)
{
    // The dead coroutine fails three calls deep, so no return ever took its frames off the record.
    run("cpp:luaDebugHookEnable(2, true)\n"
        "local function failing()\n"
        "  local function middle()\n"
        "    local function deep() error('boom') end\n"
        "    deep()\n"
        "  end\n"
        "  middle()\n"
        "end\n"
        "dead = coroutine.create(failing)\n"
        "assert(not coroutine.resume(dead))\n"
        "later = coroutine.create(function()\n" // 11
        "  local function fresh()\n"               // 12
        "    coroutine.yield()\n"                  // 13
        "  end\n"                                  // 14
        "  fresh()\n"                              // 15
        "end)\n");
    // The value is popped at once; the global of that name keeps the coroutine alive while its
    // pointer is used.
    const auto threadOf = [this](const char* name) {
        lua_getglobal(mainThread(), name);
        lua_State* thread = lua_tothread(mainThread(), -1);
        lua_pop(mainThread(), 1);
        return thread;
    };
    lua_State* dead = threadOf("dead");
    lua_State* later = threadOf("later");
    ASSERT_NE(nullptr, dead);
    ASSERT_NE(nullptr, later);
    {
        // A coroutine made where a dead one was finds the dead one's record under its key (the allocator gives
        // the address out again; not every allocator does so soon, so the record is put there as it would be).
        const std::lock_guard<std::mutex> lock(luaDebugTablesMutex());
        // A key is a pair of the state's serial and the thread. The search goes by thread alone,
        // and the copy takes over the serial, so the two keys differ in nothing but the thread.
        const auto deadRecord = std::find_if(gLuaCallstacks.begin(), gLuaCallstacks.end(),
                                             [dead](const auto& entry) { return entry.first.second == dead; });
        ASSERT_NE(gLuaCallstacks.end(), deadRecord);
        ASSERT_GE(deadRecord->second.size(), 3u) << "the failed calls are still on the record";
        gLuaCallstacks[{deadRecord->first.first, later}] = deadRecord->second;
    }
    // The coroutine starts only now, with the foreign frames already under its key. They have to
    // be gone before its own frames are recorded.
    run("coroutine.resume(later)\n");

    capture.clear();
    luaCallstackDump(later);
    const std::vector<std::string> dump = capture.texts();
    // One heading and three frames. Any frame left from the dead coroutine would make the dump
    // longer.
    ASSERT_EQ(4u, dump.size()) << ::testing::PrintToString(dump);
    EXPECT_EQ("  Lua Callstack -1: yield:-1", dump[1]);
    EXPECT_EQ("  Lua Callstack 13: fresh:13", dump[2]);
    EXPECT_EQ("  Lua Callstack 15: (null):14", dump[3]);
}

TEST_F(LuaWithModelDebugHooksTest, ShortLivedCoroutinesLeaveTheTablesBounded)
{
    // Sizes are taken under the lock and returned as a copy, so they can be compared after it is
    // released.
    const auto sizes = [] {
        const std::lock_guard<std::mutex> lock(luaDebugTablesMutex());
        return std::vector<size_t>{gLuaTraceIndents.size(), gLuaCallstacks.size(), gLuaProfiles.size(),
                                   gLuaProfileTotals.size(), gLuaProfileGlobalScopes.size()};
    };
    // The most entries any table gained (one may have lost some).
    const auto grownBy = [](const std::vector<size_t>& before, const std::vector<size_t>& after) {
        // The sizes are made signed before subtracting: 2 minus 3 in size_t would wrap to a huge
        // number and count as growth. Starting at 0 means that pure losses give 0.
        long long most = 0;
        for (size_t i = 0; i < before.size(); ++i)
            most = std::max(most, static_cast<long long>(after[i]) - static_cast<long long>(before[i]));
        return most;
    };
    // Every coroutine is kept until all have run, so that none is made where another was.
    const std::string count = std::to_string(3 * kLuaCoroutineRecordLimit);
    // Even rounds end with an ordinary return, odd ones with a tail call, where f takes the place
    // of the body's frame. Both kinds of ending have to remove the coroutine's records.
    const std::string finishing = "local kept = {}\n"
                                  "for i = 1, " + count + " do\n"
                                  "  local function f() return i end\n"
                                  "  local co = coroutine.wrap(function()\n"
                                  "    if i % 2 == 0 then return f() + 1 end\n"
                                  "    return f()\n" // the body's frame goes before its end
                                  "  end)\n"
                                  "  co()\n"
                                  "  kept[i] = co\n"
                                  "end\n";
    // Half of the coroutines fail and half stay suspended in yield. With three times the limit in
    // all, each half alone is one and a half times the limit, so neither kind can pass unbounded
    // unnoticed.
    const std::string ending = "local kept = {}\n"
                               "for i = 1, " + count + " do\n"
                               "  local co = coroutine.create(function()\n"
                               "    local function f() if i % 2 == 0 then error('job failed') end coroutine.yield() end\n"
                               "    f()\n"
                               "  end)\n"
                               "  coroutine.resume(co)\n"
                               "  kept[i] = co\n"
                               "end\n";
    const char* modes[] = {"1", "2", "3"};
    for (const char* mode : modes)
    {
        // A new connection for each mode, so that no mode left on by the one before takes part.
        connect({});
        // A call on the main thread makes its entries: they stay, as its frames do.
        run(std::string("cpp:luaDebugHookEnable(") + mode + ", true) tostring(0)");
        // Measured after the main thread has its entries, as these would otherwise look like
        // growth caused by the coroutines.
        const std::vector<size_t> before = sizes();
        run(finishing);
        run("collectgarbage('collect')");
        // The sizes must match exactly. This comes before the script with failing coroutines,
        // because some of their records stay.
        EXPECT_EQ(before, sizes()) << "mode " << mode << ": coroutines that returned";
        // Failed and abandoned coroutines give no sign of their end; only so many of them keep records.
        run(ending);
        run("collectgarbage('collect')");
        const long long grown = grownBy(before, sizes());
        // Some growth is required too: without it the upper bound would also hold if coroutines
        // were not recorded at all.
        EXPECT_GT(grown, 0) << "mode " << mode;
        EXPECT_LE(grown, static_cast<long long>(kLuaCoroutineRecordLimit)) << "mode " << mode << ": failed or dropped";
        run(std::string("cpp:luaDebugHookEnable(") + mode + ", false)");
    }
}

TEST_F(LuaWithModelDebugHooksTest, FramesThatAnErrorUnwoundLeaveTheRecords)
{
    // An error takes frames off with no return events: caught by pcall, or
    // ending a run. Afterwards each mode's record holds the active frames only.
    run("-- boom is on line 3: the profile keys it as called from pcall (unnamed) apart from the chunk's line 1\n"
        "function refused() cpp:getParamSet(nil) end\n"
        "function boom() error('boom') end\n");
    const tLuaThreadKey key{connection->getLuaState()->getSerial(), mainThread()};
    // Makes 50 times 20 caught errors and 50 that end a run, so even one frame left per error
    // would add up to over a thousand. The last run succeeds, so the records are read after an
    // ordinary return.
    const auto failAgainAndAgain = [this] {
        for (int i = 0; i < 50; ++i)
        {
            run("for i = 1, 20 do pcall(boom) end");
            EXPECT_THROW(run("boom()"), LuaBind::LuaRunTimeError);
        }
        run("local done = true");
    };
    const auto recordedFrames = [&key] {
        const std::lock_guard<std::mutex> lock(luaDebugTablesMutex());
        const auto found = gLuaCallstacks.find(key);
        // A missing entry and an empty one both mean that no frame is active, so both count as 0.
        return found == gLuaCallstacks.end() ? size_t{0} : found->second.size();
    };
    // The lines a refused call writes for the record.
    const auto refusedCallDump = [this] {
        capture.clear();
        EXPECT_THROW(run("refused()"), LuaBind::LuaRunTimeError);
        std::vector<std::string> lines;
        // The prefix with two spaces picks out the frames and leaves out the heading and other
        // trace lines.
        for (const std::string& text : capture.texts())
            if (text.starts_with("  Lua Callstack "))
                lines.push_back(text);
        return lines;
    };

    run("cpp:luaDebugHookEnable(2, true)");
    // This dump is taken before the series of errors and serves as the measure: the one taken
    // afterwards must be the same line for line.
    const std::vector<std::string> first = refusedCallDump();
    ASSERT_GE(first.size(), 2u);
    EXPECT_EQ("  Lua Callstack -1: getParamSet:-1", first[0]);
    EXPECT_LE(first.size(), 4u) << "the method, refused, the chunk and the binding's runner at most";
    failAgainAndAgain();
    EXPECT_EQ(0u, recordedFrames()) << "no frame is active between runs";
    EXPECT_EQ(first, refusedCallDump());
    run("cpp:luaDebugHookEnable(2, false)");

    run("cpp:luaDebugHookEnable(1, true)");
    failAgainAndAgain();
    {
        const std::lock_guard<std::mutex> lock(luaDebugTablesMutex());
        // Indexing makes an empty entry if there is none, so this holds both for an indentation
        // cut back to nothing and for one that was dropped.
        EXPECT_EQ("", gLuaTraceIndents[key]) << "trace lines between runs start at the margin";
    }
    run("cpp:luaDebugHookEnable(1, false)");

    run("cpp:luaDebugHookEnable(3, true)");
    failAgainAndAgain();
    EXPECT_EQ(0u, recordedFrames());
    run("cpp:luaDebugHookEnable(3, false)");
    // No call of boom, error or pcall is still counted as active; only the frames of the run that wrote the
    // report are: the binding's runner, the chunk and the call.
    const std::set<std::string> active = {"<unnamed>_-1", "<unnamed>_1", "luaDebugHookEnable_-1"};
    std::set<std::string> seen;
    for (const auto& row : reportRows())
    {
        // Blank and sum rows fall out by their size. The heading also has seven cells and needs
        // the check by name.
        if (row.size() != 7 || row[0] == "NAME")
            continue;
        seen.insert(row[0]);
        EXPECT_EQ(active.count(row[0]) != 0 ? "1" : "0", row[6]) << row[0];
    }
    // These functions must appear in the report; otherwise the check that none of them is active
    // would have passed without looking at them.
    for (const char* name : {"boom_3", "<unnamed>_3", "error_-1", "pcall_-1"})
        EXPECT_EQ(1u, seen.count(name)) << name;
}

TEST_F(LuaWithModelDebugHooksTest, ClosedConnectionsLeaveNoEntries)
{
    const auto sizes = [] {
        const std::lock_guard<std::mutex> lock(luaDebugTablesMutex());
        return std::vector<size_t>{gLuaTraceIndents.size(), gLuaCallstacks.size(), gLuaProfiles.size(),
                                   gLuaProfileTotals.size(), gLuaProfileGlobalScopes.size()};
    };
    // Entries that exist already, such as those of the fixture's own connection, are part of the
    // measure, so it need not be zero.
    const std::vector<size_t> before = sizes();
    for (int i = 0; i < 300; ++i)
    {
        // Each connection is destroyed at the end of its round with both modes still on, so
        // closing has to remove the entries of its main thread and of its coroutine.
        auto other = createLuaWithModelConnection(store, nullptr, nullptr, {}, true);
        other->getLuaState()->doString("cpp:luaDebugHookEnable(1, true) cpp:luaDebugHookEnable(3, true) "
                                       "local s = 0 for i = 1, 5 do s = s + i end "
                                       "local co = coroutine.wrap(function() return 1 end) co()");
    }
    EXPECT_EQ(before, sizes());
}

TEST_F(LuaWithModelDebugHooksTest, TheInstructionLimitHoldsInEveryMode)
{
    connection->getLuaState()->setInstructionLimit(20000);
    // The modes replace the plain limit hook with their own, so each of those hooks has to keep
    // the limit as well, also inside a coroutine.
    const char* cases[] = {
        "cpp:luaDebugHookEnable(3, true) while true do end",
        "cpp:luaDebugHookEnable(1, true) while true do end",
        "cpp:luaDebugHookEnable(2, true) while true do end",
        "cpp:luaDebugHookEnable(1, true) cpp:luaDebugHookEnable(2, true) while true do end",
        "cpp:luaDebugHookEnable(3, true) local co = coroutine.wrap(function() while true do end end) co()",
        // Setting a hook restarts Lua's count: switching in a loop must not slip past the limit.
        "while true do cpp:luaDebugHookEnable(4, true) end",
    };
    for (const char* code : cases)
    {
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(std::string(LuaBind::kInstructionLimitMessage), LuaBindTest::messageOf([&] { run(code); }))
            << code;
        // The message alone would also fit a loop that was stopped much too late; the time bound
        // rules that out.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20)) << code;
        // This run succeeds although the one before used up its instructions, so the limit counts
        // anew for each run. Turning the modes off also gives the next case a clean start.
        run("cpp:luaDebugHookEnable(1, false) cpp:luaDebugHookEnable(2, false) cpp:luaDebugHookEnable(3, false)");
        // With the modes off the plain limit hook is back.
        EXPECT_EQ(LUA_MASKCOUNT, lua_gethookmask(mainThread())) << code;
    }
}

TEST_F(LuaWithModelDebugHooksTest, TheReportWritesDecimalPointsUnderACommaLocale)
{
    const cCommaLocale locale;
    ASSERT_COMMA_LOCALE(locale);
    run("function f() local a = 1 end cpp:luaDebugHookEnable(3, true) f() f() cpp:luaDebugHookEnable(3, false)");
    const auto rows = reportRows();
    EXPECT_EQ("100.000000", rowOf(rows, "TOTAL").at(2));
    const auto f = rowOf(rows, "f_1");
    ASSERT_EQ(7u, f.size());
    // Shares are printed with six decimals whatever their value, so a point has to be there even
    // for a whole number.
    EXPECT_NE(std::string::npos, f[2].find('.')) << f[2];
    // Cells are separated by tabs and no key used here contains a comma, so any comma in the file
    // would come from a number.
    EXPECT_EQ(std::string::npos, readFile("user", kReportFile).find(','));
}
