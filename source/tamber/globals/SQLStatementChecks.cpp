/*
 * Lets SQLite compile a script's SQL without stepping it, so its own parser decides where
 * statements end and whether they write. Both checks start from prepareFirst; one then follows the
 * tail to the end of the text, the other asks about the first statement alone.
 */
#include "tamber/globals/SQLStatementChecks.h"

#include <memory>
#include <stdexcept>

#include <SQLiteCpp/Exception.h>
#include <sqlite3.h>

#include "utilities/Exceptions.h"

namespace
{
using tStatementHandle = std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)>;

/** Prepares the first statement of sql (none for blanks, comments or a lone ';'); tail receives what follows it. */
tStatementHandle prepareFirst(sqlite3* handle, const char* sql, const char*& tail, int& status)
{
    sqlite3_stmt* raw = nullptr;
    status = sqlite3_prepare_v2(handle, sql, -1, &raw, &tail);
    // A failed or empty prepare leaves raw null, and unique_ptr does not call its deleter on null.
    return tStatementHandle(raw, sqlite3_finalize);
}
} // namespace

void checkSingleStatement(SQLite::Database& database, const char* sql, const char* refusal)
{
    sqlite3* handle = database.getHandle();
    const char* tail = nullptr;
    int status = SQLITE_OK;
    prepareFirst(handle, sql, tail, status);
    if (status != SQLITE_OK)
        throw SQLite::Exception(handle, status);
    // Whatever follows must be empty: several empty statements (";;") may stand before a real one.
    while (tail != nullptr && *tail != '\0')
    {
        const char* next = nullptr;
        const tStatementHandle statement = prepareFirst(handle, tail, next, status);
        // "SELECT 1; SELECT 2" is refused because the tail compiles to a statement; a trailing
        // comment yields null and passes. A tail that fails to compile gets the refusal too, not
        // SQLite's error.
        if (status != SQLITE_OK || statement != nullptr)
            TRACED_THROW(std::runtime_error(refusal));
        if (next == nullptr || next == tail)
            break;
        tail = next;
    }
}

void checkReadOnlyStatement(SQLite::Database& database, const char* sql, const char* refusal)
{
    sqlite3* handle = database.getHandle();
    const char* tail = nullptr;
    int status = SQLITE_OK;
    const tStatementHandle statement = prepareFirst(handle, sql, tail, status);
    if (status != SQLITE_OK)
        throw SQLite::Exception(handle, status);
    // Blank or comment-only text has no statement to ask about and passes.
    if (statement != nullptr && sqlite3_stmt_readonly(statement.get()) == 0)
        TRACED_THROW(std::runtime_error(refusal));
}
