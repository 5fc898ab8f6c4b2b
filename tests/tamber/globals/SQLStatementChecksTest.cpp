/*
 * Checks two independent verdicts on SQL text against an in-memory database with one row: whether
 * it is a single statement, and whether its first statement only reads. A DELETE after a SELECT
 * therefore fails the first check but passes the second. The row count at the end shows that the
 * checks prepare statements without running them.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Exception.h>

#include "tamber/globals/SQLStatementChecks.h"

TEST(SQLStatementChecksTest, RefusesASecondStatementAndAnyStatementThatCanWrite)
{
    SQLite::Database database(":memory:", SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    database.exec("CREATE TABLE t(v); INSERT INTO t VALUES(1)");
    struct cCase
    {
        const char* sql;
        // Stays true when only semicolons, blanks and comments follow the statement; any other
        // tail counts as a second one, even a misspelt SELEKT.
        bool single;
        // Returning rows is not enough: INSERT and UPDATE with RETURNING still write.
        bool readOnly;
    };
    const cCase cases[] = {
        {"SELECT v FROM t", true, true},
        {"SELECT v FROM t;", true, true},
        {"SELECT v FROM t ; -- why\n /* and */ ;", true, true},
        {"WITH w AS (SELECT v FROM t) SELECT v FROM w", true, true},
        {"SELECT v FROM t; DELETE FROM t", false, true},
        {"SELECT v FROM t;; ; DELETE FROM t", false, true},
        {"SELECT v FROM t; SELEKT", false, true},
        {"INSERT INTO t VALUES(2) RETURNING v", true, false},
        {"UPDATE t SET v = 3 RETURNING v", true, false},
        {"DELETE FROM t", true, false},
        {"CREATE TABLE u(w)", true, false},
    };
    for (const cCase& c : cases)
    {
        if (c.single)
            EXPECT_NO_THROW(checkSingleStatement(database, c.sql, "two")) << c.sql;
        else
            EXPECT_THROW(checkSingleStatement(database, c.sql, "two"), std::runtime_error) << c.sql;
        if (c.readOnly)
            EXPECT_NO_THROW(checkReadOnlyStatement(database, c.sql, "writes")) << c.sql;
        else
            EXPECT_THROW(checkReadOnlyStatement(database, c.sql, "writes"), std::runtime_error) << c.sql;
    }
    // The refusal carries the caller's text; a first statement that does not prepare is SQLite's error.
    try
    {
        checkReadOnlyStatement(database, "DELETE FROM t", "must only read");
        FAIL();
    }
    catch (const std::runtime_error& error)
    {
        EXPECT_STREQ("must only read", error.what());
    }
    // SQLite::Exception derives from std::runtime_error, so naming the derived type tells a syntax
    // error from a refusal.
    EXPECT_THROW(checkSingleStatement(database, "SELEKT 1", "two"), SQLite::Exception);
    EXPECT_THROW(checkReadOnlyStatement(database, "SELEKT 1", "writes"), SQLite::Exception);
    // Nothing ran.
    EXPECT_EQ(1, database.execAndGet("SELECT count(*) FROM t").getInt());
}
