#include "tamber/lua/SQLDatabaseUtils.h"

#include <cmath>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include <SQLiteCpp/SQLiteCpp.h>
#include <sqlite3.h>

extern "C" {
#include <lauxlib.h>
#include <lua.h>
}

#include "tamber/globals/SQLStatementChecks.h"
#include "tamber/globals/TamberGlobals.h"
#include "tamber/lua/LuaBindingClass.h"
#include "tamber/lua/LuaBindingGuards.h"
#include "utilities/Exceptions.h"
#include "utilities/VantorMicroprofile.h"

namespace
{
// Lua errors unwind with longjmp, so the functions work in two phases: the
// C++ work (SQLite, the services) fills a result that a Lua userdata owns,
// then the results are pushed with no C++ object alive that a raising push
// would skip. The userdata's finalizer destroys the result either way.
constexpr char kResultMetatable[] = "tamber.SQLStatementResult";

struct cSQLValue
{
    bool isNumber = false;
    double number = 0.0;
    std::string text; // TEXT and BLOB with all their bytes; NULL is ""
};

/** What stopped a statement before its end: a limit of the script's state. */
enum class eSQLStop
{
    none,
    instructions, ///< the run's instruction budget ran out
    memory        ///< the rows would not fit in the state's memory limit
};

struct cSQLResult
{
    bool query = false;
    int changes = 0;
    int columns = 0;
    std::vector<std::string> names; // of columns 2 .. n
    std::vector<cSQLValue> cells;   // row by row, columns values each
    eSQLStop stopped = eSQLStop::none;
    size_t bytes = 0; // the rows' size as buffered here, at least what Lua needs for them
};

int destroyResult(lua_State* L)
{
    static_cast<cSQLResult*>(lua_touserdata(L, 1))->~cSQLResult();
    return 0;
}

/** A new result owned by a userdata pushed on the stack. */
cSQLResult* pushResult(lua_State* L)
{
    void* memory = lua_newuserdata(L, sizeof(cSQLResult));
    auto* result = new (memory) cSQLResult();
    luaL_getmetatable(L, kResultMetatable);
    lua_setmetatable(L, -2);
    return result;
}

std::shared_ptr<iTamberGlobals> services()
{
    std::shared_ptr<iTamberGlobals> globals = getTamberGlobals();
    if (!globals)
        TRACED_THROW(std::runtime_error("no process-wide services"));
    return globals;
}

cSQLValue valueOf(const SQLite::Column& column)
{
    cSQLValue value;
    switch (column.getType())
    {
    case SQLITE_INTEGER:
        value.isNumber = true;
        value.number = static_cast<double>(column.getInt64());
        break;
    case SQLITE_FLOAT:
        value.isNumber = true;
        value.number = column.getDouble();
        break;
    case SQLITE_TEXT:
    case SQLITE_BLOB:
    {
        // The whole value: text and blobs may hold zero bytes.
        const void* bytes = column.getBlob();
        const int size = column.getBytes();
        if (bytes && size > 0)
            value.text.assign(static_cast<const char*>(bytes), static_cast<size_t>(size));
        break;
    }
    default:
        break;
    }
    return value;
}

/** Binds the Lua values at indices first .. last to the statement's placeholders in order. */
void bindValues(lua_State* L, int first, int top, SQLite::Statement& statement)
{
    const int expected = statement.getBindParameterCount();
    if (top - first + 1 != expected)
        throw std::runtime_error(std::to_string(top - first + 1) + " values for " + std::to_string(expected) +
                                 " parameters");
    for (int i = first; i <= top; ++i)
    {
        const int index = i - first + 1;
        switch (lua_type(L, i))
        {
        case LUA_TSTRING:
        {
            size_t length = 0;
            const char* text = lua_tolstring(L, i, &length);
            statement.bind(index, std::string(text, length));
            break;
        }
        case LUA_TNUMBER:
        {
            const double number = lua_tonumber(L, i);
            if (std::floor(number) == number && number >= -9223372036854775808.0 && number < 9223372036854775808.0)
                statement.bind(index, static_cast<int64_t>(number));
            else
                statement.bind(index, number);
            break;
        }
        case LUA_TBOOLEAN:
            statement.bind(index, lua_toboolean(L, i) ? 1 : 0);
            break;
        case LUA_TNIL:
            statement.bind(index);
            break;
        default:
            throw std::runtime_error(std::string("cannot bind a ") + lua_typename(L, lua_type(L, i)) + " value");
        }
    }
}

/** Runs sql on the connection name, binding the Lua values at indices 3 .. lastValue. */
/** The rows the statement just run changed: 0 when it changed none (sqlite3_changes keeps the count of the last
    statement that changed rows, so a CREATE TABLE after an INSERT would report the INSERT's rows). */
int changesSince(sqlite3* handle, int totalBefore)
{
    return sqlite3_total_changes(handle) != totalBefore ? sqlite3_changes(handle) : 0;
}

/** Runs every statement of sql in order; returns the rows the last one changed. */
int runAll(SQLite::Database& database, const char* sql)
{
    sqlite3* handle = database.getHandle();
    int changes = 0;
    for (const char* at = sql; at && *at;)
    {
        sqlite3_stmt* raw = nullptr;
        const char* tail = nullptr;
        if (sqlite3_prepare_v2(handle, at, -1, &raw, &tail) != SQLITE_OK)
            throw SQLite::Exception(handle);
        at = tail;
        if (!raw)
            continue; // blanks or a comment
        const std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> statement(raw, sqlite3_finalize);
        const int before = sqlite3_total_changes(handle);
        int status;
        while ((status = sqlite3_step(raw)) == SQLITE_ROW)
        {
        }
        if (status != SQLITE_DONE)
            throw SQLite::Exception(handle, status);
        changes = changesSince(handle, before);
    }
    return changes;
}

// SQLite runs this many virtual machine instructions between two calls of the progress handler; each is charged
// as one Lua instruction.
constexpr int kProgressInterval = 1000;

/** While alive, SQLite's work on the connection is charged to the instruction budget of the script's state: once
    it is spent, the progress handler interrupts the statement (a Lua error cannot be raised while SQLite and C++
    objects are in the middle of it). The connection is shared by every script of the process and has one progress
    handler, so its mutex is held meanwhile: no other thread's statement runs on it, or sets the handler, before
    this one has cleared it. */
class cChargedStatementScope
{
public:
    cChargedStatementScope(lua_State* L, sqlite3* handle, cSQLResult& result)
        : handle(handle), mutex(sqlite3_db_mutex(handle)), guards(LuaBind::guardsOf(L)), result(result)
    {
        sqlite3_mutex_enter(mutex);
        sqlite3_progress_handler(handle, kProgressInterval, &cChargedStatementScope::progress, this);
    }
    ~cChargedStatementScope()
    {
        sqlite3_progress_handler(handle, 0, nullptr, nullptr);
        sqlite3_mutex_leave(mutex);
    }
    cChargedStatementScope(const cChargedStatementScope&) = delete;
    cChargedStatementScope& operator=(const cChargedStatementScope&) = delete;

private:
    static int progress(void* context)
    {
        auto* scope = static_cast<cChargedStatementScope*>(context);
        if (LuaBind::chargeInstructions(scope->guards, kProgressInterval))
            return 0;
        scope->result.stopped = eSQLStop::instructions;
        return 1;
    }

    sqlite3* handle;
    sqlite3_mutex* mutex;
    LuaBind::StateGuards& guards;
    cSQLResult& result;
};

/** Buffers one row; false, with the result marked, once the rows would be more than the state's memory limit can
    hold: Lua would fail to take them, and until then they would pile up here without bound. */
bool keepRow(cSQLResult& result, SQLite::Statement& statement, size_t memoryLimit)
{
    for (int i = 0; i < result.columns; ++i)
    {
        cSQLValue value = valueOf(statement.getColumn(i));
        result.bytes += sizeof(cSQLValue) + value.text.size();
        if (memoryLimit != 0 && result.bytes > memoryLimit)
        {
            result.stopped = eSQLStop::memory;
            return false;
        }
        result.cells.push_back(std::move(value));
    }
    return true;
}

void runStatement(lua_State* L, cSQLResult& result, const char* name, const char* sql, int lastValue)
{
    VantorMicroprofile::cScope scope("GUIFlush", "executeStatement");
    const std::shared_ptr<SQLite::Database> database = services()->getDatabase(name);
    if (!database)
        TRACED_THROW(std::runtime_error("executeStatement could not get database"));
    const cChargedStatementScope charged(L, database->getHandle(), result);
    const bool bound = lastValue > 2;
    if (bound)
        checkSingleStatement(*database, sql, "a statement with bound values must be the only statement of its text");
    SQLite::Statement statement(*database, sql);
    // A query is a statement with result columns, however its text starts.
    result.query = statement.getColumnCount() > 0;
    if (bound)
        bindValues(L, 3, lastValue, statement);
    if (result.query)
    {
        result.columns = statement.getColumnCount();
        for (int i = 1; i < result.columns; ++i)
            result.names.emplace_back(statement.getColumnName(i));
        const size_t memoryLimit = LuaBind::guardsOf(L).memory.limit;
        while (statement.executeStep())
            if (!keepRow(result, statement, memoryLimit))
                break;
    }
    else if (bound)
    {
        const int before = sqlite3_total_changes(database->getHandle());
        statement.exec();
        result.changes = changesSince(database->getHandle(), before);
    }
    else
    {
        // The whole text, which may hold several statements.
        result.changes = runAll(*database, sql);
    }
}

/** Runs the statement; one that a limit of the state stopped ends without an exception, marked in the result. */
void runWithinLimits(lua_State* L, cSQLResult& result, const char* name, const char* sql, int lastValue)
{
    try
    {
        runStatement(L, result, name, sql, lastValue);
    }
    catch (...)
    {
        // The progress handler's interruption comes back as SQLite's error.
        if (result.stopped == eSQLStop::none)
            throw;
    }
}

/** Raises the error of the limit that stopped the statement. No C++ object of the statement is alive any more. */
[[noreturn]] void raiseStopped(lua_State* L, cSQLResult& result)
{
    const size_t bytes = result.bytes;
    std::vector<cSQLValue>().swap(result.cells);
    if (result.stopped == eSQLStop::instructions)
        LuaBind::spendInstructions(L, 0); // the budget is spent: this raises the limit's error
    // Lua's own memory error, as taking the rows would have raised it: a block of their size is more than the
    // state's allocator grants.
    lua_newuserdata(L, bytes);
    luaL_error(L, "not enough memory");
    __builtin_unreachable();
}

void pushValue(lua_State* L, const cSQLValue& value)
{
    if (value.isNumber)
        lua_pushnumber(L, value.number);
    else
        lua_pushlstring(L, value.text.data(), value.text.size());
}

int createBody(lua_State* L)
{
    const char* domain = luaL_checkstring(L, 1);
    const char* path = luaL_checkstring(L, 2);
    const char* name = luaL_checkstring(L, 3);
    const char* sql = luaL_checkstring(L, 4);
    const bool created = services()->createDatabase(domain, path, name, sql);
    lua_pushboolean(L, created);
    return 1;
}

int connectBody(lua_State* L)
{
    const char* domain = luaL_checkstring(L, 1);
    const char* path = luaL_checkstring(L, 2);
    const char* name = lua_isnoneornil(L, 3) ? path : luaL_checkstring(L, 3);
    const bool connected = services()->connectDatabase(domain, path, name);
    lua_pushboolean(L, connected);
    return 1;
}

int disconnectBody(lua_State* L)
{
    const char* name = luaL_checkstring(L, 1);
    services()->disconnectDatabase(name);
    return 0;
}

int executeBody(lua_State* L)
{
    const char* name = luaL_checkstring(L, 1);
    const char* sql = luaL_checkstring(L, 2);
    const int lastValue = lua_gettop(L);
    luaL_checkstack(L, 8, "executeSQLStatement");
    cSQLResult* result = pushResult(L);
    runWithinLimits(L, *result, name, sql, lastValue);
    if (result->stopped != eSQLStop::none)
        raiseStopped(L, *result);
    if (!result->query)
    {
        lua_pushinteger(L, result->changes);
        return 1;
    }
    const int columns = result->columns;
    const size_t rows = result->cells.size() / static_cast<size_t>(columns);
    lua_newtable(L);
    for (size_t r = 0; r < rows; ++r)
    {
        const cSQLValue* row = &result->cells[r * static_cast<size_t>(columns)];
        pushValue(L, row[0]);
        lua_newtable(L);
        for (int i = 1; i < columns; ++i)
        {
            const std::string& column = result->names[static_cast<size_t>(i - 1)];
            lua_pushlstring(L, column.data(), column.size());
            pushValue(L, row[i]);
            lua_rawset(L, -3);
        }
        lua_rawset(L, -3);
    }
    lua_pushnumber(L, static_cast<lua_Number>(rows));
    return 2;
}

int createSQLDatabase(lua_State* L)
{
    return LuaBind::guardedCall(L, "createSQLDatabase", createBody);
}
int connectToSQLDatabase(lua_State* L)
{
    return LuaBind::guardedCall(L, "connectToSQLDatabase", connectBody);
}
int disconnectSQLDatabase(lua_State* L)
{
    return LuaBind::guardedCall(L, "disconnectSQLDatabase", disconnectBody);
}
int executeSQLStatement(lua_State* L)
{
    return LuaBind::guardedCall(L, "executeSQLStatement", executeBody);
}
} // namespace

void registerSQLDatabaseFunctions(lua_State* L)
{
    luaL_newmetatable(L, kResultMetatable);
    lua_pushcfunction(L, destroyResult);
    lua_setfield(L, -2, "__gc");
    lua_pop(L, 1);
    lua_register(L, "createSQLDatabase", createSQLDatabase);
    lua_register(L, "connectToSQLDatabase", connectToSQLDatabase);
    lua_register(L, "disconnectSQLDatabase", disconnectSQLDatabase);
    lua_register(L, "executeSQLStatement", executeSQLStatement);
}
