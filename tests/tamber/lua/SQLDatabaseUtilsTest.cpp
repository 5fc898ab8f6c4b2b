/*
 * Runs SQL from Lua scripts against real SQLite files and compares the results as text. A script
 * creates or connects a database under a name, then passes that name with each statement; the
 * connections are shared between Lua states and not owned by one. The fixture leaves a connection
 * 'a' whose table t holds the single row (1, 'x'), and the tests build on that row. Later tests
 * set instruction and memory limits on the state and expect them to stop a statement while SQLite
 * is still working on it.
 */
#include <gtest/gtest.h>

#include <SQLiteCpp/SQLiteCpp.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

extern "C" {
#include <lua.h>
}

#include "../../utilities/VantorMicroprofileTestHooks.h"
#include "../globals/TamberGlobalsFixture.h"
#include "LuaBindingTestSupport.h"
#include "tamber/lua/LuaBindingErrors.h"
#include "tamber/lua/LuaBindingState.h"
#include "tamber/lua/SQLDatabaseUtils.h"
#include "utilities/VantorMicroprofile.h"

namespace
{
// show(v): a value as text, tables with their keys sorted, so results compare as strings.
constexpr char kShow[] = R"(
function show(v)
  if type(v) ~= "table" then
    if type(v) == "string" then return string.format("%q", v) end
    return tostring(v)
  end
  local keys = {}
  for k in pairs(v) do keys[#keys + 1] = k end
  table.sort(keys, function(a, b) return tostring(a) < tostring(b) end)
  local parts = {}
  for _, k in ipairs(keys) do parts[#parts + 1] = "[" .. show(k) .. "]=" .. show(v[k]) end
  return "{" .. table.concat(parts, ",") .. "}"
end
)";

// Registration touches the raw Lua state, so it goes through runProtected and not a direct call.
// Returning a fresh state lets one test run two side by side.
std::unique_ptr<LuaBind::LuaState> stateWithSQLFunctions()
{
    auto lua = std::make_unique<LuaBind::LuaState>();
    lua->runProtected(
        [](lua_State* L, void*, int*) -> int {
            registerSQLDatabaseFunctions(L);
            return 0;
        },
        nullptr);
    return lua;
}

class SQLDatabaseUtilsTest : public TamberGlobalsFixture
{
protected:
    // The globals come first, then the state, then the show helper, since the scripts depend on
    // them. The create script runs through Lua as well, so a failure there stops the test before
    // its body.
    void SetUp() override
    {
        TamberGlobalsFixture::SetUp();
        services = globals();
        lua = stateWithSQLFunctions();
        lua->doString(kShow);
        ASSERT_EQ("true", run("return tostring(createSQLDatabase('user', 'db/a.sqlite', 'a', "
                              "\"CREATE TABLE t(id INTEGER, name TEXT); INSERT INTO t VALUES(1,'x');\"))"));
    }
    // The order is the reverse of the setup: the state goes first, while the services are still
    // there.
    void TearDown() override
    {
        lua.reset();
        services.reset();
        TamberGlobalsFixture::TearDown();
    }

    /** Runs code and gives its first result as text. */
    std::string run(const std::string& code)
    {
        const LuaBind::LuaValueList results = lua->doString(code);
        // No result reads as an empty string. Scripts wrap numbers and booleans in tostring, so
        // that the first result is text.
        return results.empty() ? "" : results[0].asString();
    }
    /** The message of the Lua error code raises. */
    std::string errorOf(const std::string& code)
    {
        // When nothing is thrown the text "no error" comes back, which matches none of the
        // expected messages, so a missing error fails the comparison.
        try
        {
            lua->doString(code);
        }
        catch (const std::exception& e)
        {
            return e.what();
        }
        return "no error";
    }
    // Binary mode keeps the bytes as they are on disk, without line-end translation.
    std::string fileBytes(const std::string& relative) const
    {
        std::ifstream in(folderOf("user") + relative, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    std::shared_ptr<cTamberGlobals> services;
    std::unique_ptr<LuaBind::LuaState> lua;
};

// Messages start with a position and other context, so the tests compare their ends. The size is
// checked first because the subtraction would wrap around for a text shorter than the tail.
bool endsWith(const std::string& text, const std::string& tail)
{
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}
} // namespace

// The first column becomes the key and is left out of the row, so a query for id alone gives an
// empty row table. NULL turns into an empty string, both as a key and as a value. Keys keep their
// number type, as 2.5 shows.
TEST_F(SQLDatabaseUtilsTest, QueriesReturnRowsKeyedByTheFirstColumn)
{
    struct Case
    {
        const char* sql;
        const char* expected; // show(rows) .. " " .. count
    };
    const Case cases[] = {
        {"SELECT id,name FROM t", "{[1]={[\"name\"]=\"x\"}} 1"},
        {"sElEcT id,name FROM t", "{[1]={[\"name\"]=\"x\"}} 1"},
        // A query is a statement with result columns, however its text starts.
        {" select id,name FROM t", "{[1]={[\"name\"]=\"x\"}} 1"},
        {"WITH q AS (SELECT 1 AS id, 'x' AS name) SELECT * FROM q", "{[1]={[\"name\"]=\"x\"}} 1"},
        {"SELECT id FROM t", "{[1]={}} 1"},
        {"SELECT id,name FROM t WHERE id > 5", "{} 0"},
        {"SELECT NULL, 'v' AS a, NULL AS b", "{[\"\"]={[\"a\"]=\"v\",[\"b\"]=\"\"}} 1"},
        {"SELECT 2.5 AS k, 7 AS n", "{[2.5]={[\"n\"]=7}} 1"},
        // Rows with a repeated key overwrite earlier ones; the count counts every row.
        {"SELECT 1 AS k, 'a' AS v UNION ALL SELECT 1, 'b'", "{[1]={[\"v\"]=\"b\"}} 2"},
    };
    // Long brackets hold the SQL, so its quotes need no escaping. The row count follows the rows
    // after a space.
    for (const Case& c : cases)
        EXPECT_EQ(c.expected, run(std::string("local rows, n = executeSQLStatement('a', [[") + c.sql +
                                  "]]) return show(rows) .. ' ' .. tostring(n)"))
            << c.sql;
}

// The statements build on each other, so their order matters: t grows from one row to three before
// the first UPDATE counts it.
TEST_F(SQLDatabaseUtilsTest, OtherStatementsReturnTheChangedRowCount)
{
    EXPECT_EQ("0", run("return tostring(executeSQLStatement('a', 'CREATE TABLE u(v)'))"))
        << "also right after the create script's INSERT on this connection";
    // The three INSERTs add four rows in total, but the result is 2, from the last one.
    EXPECT_EQ("2", run("return tostring(executeSQLStatement('a', \"INSERT INTO t VALUES(2,'y'); INSERT INTO t "
                       "VALUES(3,'z'); INSERT INTO u VALUES(1), (2);\"))"))
        << "the whole text runs; the count is the last statement's";
    EXPECT_EQ("3", run("return tostring(executeSQLStatement('a', \"UPDATE t SET name = 'w'\"))"));
    // select(2, ...) skips the rows and keeps the count.
    EXPECT_EQ("2", run("return tostring(select(2, executeSQLStatement('a', 'SELECT * FROM u')))"));
    // The UPDATE changes three rows, yet the CREATE after it resets the answer to 0. The trailing
    // comment does not count as a statement.
    EXPECT_EQ("0", run("return tostring(executeSQLStatement('a', \"UPDATE t SET name = 'v'; CREATE TABLE w(v); -- done\"))"))
        << "the last statement changed nothing";
}

TEST_F(SQLDatabaseUtilsTest, BoundValuesAreNeverSplicedIntoTheText)
{
    // Pasted into the text, this value would close the string and drop the table. As a bound value
    // it is stored character for character, and the query below reads it back.
    EXPECT_EQ("1", run("return tostring(executeSQLStatement('a', 'INSERT INTO t VALUES(?, ?)', 2, "
                       "\"x'); DROP TABLE t;--\"))"));
    // The extra parentheses cut the call down to its first result, so show gets the rows without
    // the count.
    EXPECT_EQ("{[1]={[\"name\"]=\"x\"},[2]={[\"name\"]=\"x'); DROP TABLE t;--\"}}",
              run("return show((executeSQLStatement('a', 'SELECT id,name FROM t')))"));

    // Types as SQLite stores them.
    run("executeSQLStatement('a', 'CREATE TABLE v(k, x)')");
    // Column x is declared without a type, so SQLite applies no conversion and typeof reports what
    // was really bound.
    run("executeSQLStatement('a', 'INSERT INTO v VALUES(1, ?)', 5)");
    run("executeSQLStatement('a', 'INSERT INTO v VALUES(2, ?)', 0.5)");
    // SQLite has no boolean type; true is stored as the integer 1.
    run("executeSQLStatement('a', 'INSERT INTO v VALUES(3, ?)', true)");
    // A trailing nil still counts as a value for its placeholder and is stored as NULL.
    run("executeSQLStatement('a', 'INSERT INTO v VALUES(4, ?)', nil)");
    // The text has a zero in the middle. It is three bytes long, which the length check further
    // down confirms.
    run("executeSQLStatement('a', 'INSERT INTO v VALUES(5, ?)', 'a\\0b')");
    EXPECT_EQ("{[1]={[\"t\"]=\"integer\",[\"x\"]=5},[2]={[\"t\"]=\"real\",[\"x\"]=0.5},"
              "[3]={[\"t\"]=\"integer\",[\"x\"]=1},[4]={[\"t\"]=\"null\",[\"x\"]=\"\"},"
              "[5]={[\"t\"]=\"text\",[\"x\"]=\"a\\000b\"}}",
              run("return show((executeSQLStatement('a', 'SELECT k, x, typeof(x) AS t FROM v')))"));
    // Text and blobs reach Lua with all their bytes.
    EXPECT_EQ("3", run("local rows = executeSQLStatement('a', 'SELECT k, x FROM v WHERE k = ?', 5) "
                       "return tostring(#rows[5].x)"));
    EXPECT_EQ("3", run("local rows = executeSQLStatement('a', \"SELECT 1, CAST(x'610062' AS BLOB) AS b\") "
                       "return tostring(#rows[1].b)"));

    // Bound values belong to one statement with as many placeholders.
    EXPECT_TRUE(endsWith(errorOf("executeSQLStatement('a', 'INSERT INTO v VALUES(?, ?)', 1)"),
                         "executeSQLStatement exception: 1 values for 2 parameters"));
    // The refusal comes before anything runs: the count of 5 just below shows that neither the
    // INSERT nor the DROP took effect.
    EXPECT_TRUE(endsWith(errorOf("executeSQLStatement('a', 'INSERT INTO v VALUES(9, ?); DROP TABLE v', 1)"),
                         "a statement with bound values must be the only statement of its text"));
    EXPECT_EQ("5", run("return tostring(select(2, executeSQLStatement('a', 'SELECT * FROM v')))"));
    EXPECT_TRUE(endsWith(errorOf("executeSQLStatement('a', 'SELECT ?', {})"), "cannot bind a table value"));
}

// The error a script sees has the function's name in front and SQLite's own text at the end. An
// unknown connection name is reported in the same way as a syntax error.
TEST_F(SQLDatabaseUtilsTest, ErrorsNameTheFunctionAndReachTheLog)
{
    const std::string unknown = errorOf("executeSQLStatement('nobody', 'SELECT 1')");
    EXPECT_NE(std::string::npos, unknown.find("Error found when calling 'executeSQLStatement'")) << unknown;
    EXPECT_TRUE(endsWith(unknown, "executeSQLStatement exception: executeStatement could not get database")) << unknown;

    // Tracing is turned off so that the line counted below can only come from output that does not
    // depend on it. It must appear once, not twice.
    setTraceFlag(false);
    const std::string syntax = errorOf("executeSQLStatement('a', 'SELEKT 1')");
    EXPECT_TRUE(endsWith(syntax, "near \"SELEKT\": syntax error")) << syntax;
    EXPECT_EQ(1u, countLines("executeSQLStatement exception: near \"SELEKT\": syntax error"))
        << "written to the log also without verbose tracing";

    // Missing arguments are refused with Lua's argument error.
    for (const char* call : {"createSQLDatabase('user', 'db/b.sqlite', 'b')", "connectToSQLDatabase('user')",
                             "disconnectSQLDatabase()", "executeSQLStatement('a')"})
        EXPECT_NE(std::string::npos, errorOf(call).find("string expected, got no value")) << call;
}

// A name stays with the first file it was given. The two files are told apart by their content:
// a.sqlite has t with one row, b.sqlite has an empty w.
TEST_F(SQLDatabaseUtilsTest, ConnectionsAreSharedByName)
{
    ASSERT_EQ("true", run("return tostring(createSQLDatabase('user', 'db/b.sqlite', 'b', 'CREATE TABLE w(v)'))"));
    const std::string before = fileBytes("db/a.sqlite");
    // The script would drop t if it ran. Creating over an existing file answers false, skips the
    // script and leaves the bytes unchanged.
    EXPECT_EQ("false", run("return tostring(createSQLDatabase('user', 'db/a.sqlite', 'a2', 'DROP TABLE t'))"));
    EXPECT_EQ(before, fileBytes("db/a.sqlite")) << "an existing file is left as it was";

    // This gives a second name to a file that is already open as 'a'.
    EXPECT_EQ("true", run("return tostring(connectToSQLDatabase('user', 'db/a.sqlite', 'c'))"));
    EXPECT_EQ("true", run("return tostring(connectToSQLDatabase('user', 'db/b.sqlite', 'c'))"))
        << "a taken name answers true";
    // The query finds t, so c still reads a.sqlite; b.sqlite has no such table.
    EXPECT_EQ("1", run("return tostring(select(2, executeSQLStatement('c', 'SELECT * FROM t')))"))
        << "and keeps its first file";
    EXPECT_EQ("true", run("return tostring(connectToSQLDatabase('user', 'db/b.sqlite'))"));
    EXPECT_EQ("0", run("return tostring(select(2, executeSQLStatement('db/b.sqlite', 'SELECT * FROM w')))"))
        << "the name defaults to the path";
    // Connecting does not create a file: a missing one answers false.
    EXPECT_EQ("false", run("return tostring(connectToSQLDatabase('user', 'db/none.sqlite'))"));

    run("disconnectSQLDatabase('c')");
    EXPECT_TRUE(endsWith(errorOf("executeSQLStatement('c', 'SELECT 1')"), "could not get database"));
    // Disconnecting an unknown name does nothing. An error here would escape from run and fail the
    // test.
    run("disconnectSQLDatabase('never-connected')");
}

// None of these statements hands back a row before it ends, so a check made only between rows
// would never get its turn. The limit has to reach into a running SQLite step.
TEST_F(SQLDatabaseUtilsTest, StatementsStopAtTheInstructionLimit)
{
    // Statements that never end unless stopped: a count over an endless series,
    // and scans of it that write nothing, run as a script and as a bound statement.
    const std::string endless = "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) ";
    // The series starts at 1 and grows, so x < 0 never holds and the INSERTs scan forever without
    // writing. The last one binds -1 to get the same condition through the path for bound values.
    const std::string statements[] = {
        "executeSQLStatement('a', [[" + endless + "SELECT count(*) FROM c]])",
        "executeSQLStatement('a', [[INSERT INTO t " + endless + "SELECT x, 'y' FROM c WHERE x < 0]])",
        "executeSQLStatement('a', [[INSERT INTO t " + endless + "SELECT x, 'y' FROM c WHERE x < ?]], -1)",
    };
    lua->setInstructionLimit(20000);
    for (const std::string& code : statements)
    {
        // The time bound turns a statement that is not stopped into a test failure after ten
        // seconds.
        LuaBindTest::finishesInTime(code.c_str(), [&] {
            const std::string message = errorOf(code);
            EXPECT_NE(std::string::npos, message.find(LuaBind::kInstructionLimitMessage)) << code << ": " << message;
        }, std::chrono::seconds(10));
    }
    // The connection and the state go on as before.
    EXPECT_EQ("{[1]={[\"name\"]=\"x\"}} 1",
              run("local rows, n = executeSQLStatement('a', 'SELECT id,name FROM t') return show(rows) .. ' ' .. n"));
    // The limit was this state's: a state without one runs long statements on the same connection to their end.
    const std::unique_ptr<LuaBind::LuaState> other = stateWithSQLFunctions();
    // The count is the first and only column, so it is the key of the single row, and next returns
    // it. The new state finds 'a' without connecting, because the name is not tied to the state
    // that created it.
    EXPECT_EQ(300000, other->doString("local rows = executeSQLStatement('a', [[WITH RECURSIVE c(x) AS (SELECT 1 "
                                      "UNION ALL SELECT x + 1 FROM c LIMIT 300000) SELECT count(*) FROM c]]) "
                                      "return next(rows)")[0]
                          .asNumber());
}

// Unlike the endless statements of the instruction test, this query delivers rows one after
// another, and it is their growing number that has to hit the limit.
TEST_F(SQLDatabaseUtilsTest, RowsStopAtTheMemoryLimit)
{
    // The limit is set 16 MiB above what the state already uses, so the room left does not depend
    // on how much the setup took.
    lua->setMemoryLimit(lua->getMemoryUsed() + 16 * 1024 * 1024);
    // Endless rows: without a bound they would pile up until the process has no memory left.
    const std::string code = "executeSQLStatement('a', [[WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 "
                             "FROM c) SELECT x, 'row ' || x AS name FROM c]])";
    LuaBindTest::finishesInTime("endless rows", [&] {
        try
        {
            // The memory error has its own handler ahead of the general one, so a different error,
            // such as the instruction limit, is reported as a failure.
            lua->doString(code);
            ADD_FAILURE() << "no error";
        }
        catch (const LuaBind::LuaMemoryError& e)
        {
            EXPECT_NE(std::string::npos, std::string(e.what()).find("not enough memory")) << e.what();
        }
        catch (const std::exception& e)
        {
            ADD_FAILURE() << "not the memory error: " << e.what();
        }
    }, std::chrono::seconds(10));

    // Results that fit arrive whole, also under both limits.
    lua->setInstructionLimit(1000000);
    // The count and the last row together show that nothing was cut off. The state has just run
    // out of memory once, so this also shows that the failed rows were released.
    EXPECT_EQ("10000 row 10000",
              run("local rows, n = executeSQLStatement('a', [[WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL "
                  "SELECT x + 1 FROM c LIMIT 10000) SELECT x, 'row ' || x AS name FROM c]]) "
                  "return n .. ' ' .. rows[10000].name"));
    EXPECT_EQ("{[1]={[\"name\"]=\"x\"}} 1",
              run("local rows, n = executeSQLStatement('a', 'SELECT id,name FROM t') return show(rows) .. ' ' .. n"));
}

TEST_F(SQLDatabaseUtilsTest, StatementsRunInsideTheirProfilerScope)
{
    // Clears what was counted before, so that the two statements below are the only ones in the
    // figures.
    VantorMicroprofile::resetForTesting();
    gMicroprofileEnabled = true;
    run("executeSQLStatement('a', 'SELECT 1')");
    // The message is not needed; errorOf only keeps the expected error from ending the test.
    errorOf("executeSQLStatement('nobody', 'SELECT 1')");
    // Figures, report and depth are copied first, because the reset clears them. Resetting ahead
    // of the checks also leaves profiling off for later tests.
    const VantorMicroprofile::cTokenFigures figures = VantorMicroprofile::getFigures("GUIFlush", "executeStatement");
    const std::string report = VantorMicroprofile::report();
    const int64_t depth = gMicroprofileDepth;
    VantorMicroprofile::resetForTesting();
    // The failed call counts like the successful one, as the scope is entered before the
    // connection is looked up.
    EXPECT_EQ(2, figures.calls) << report;
    EXPECT_NE(std::string::npos, report.find("GUIFlush/executeStatement")) << report;
    EXPECT_EQ(0, depth) << "the scope closed also when the statement failed";
}
