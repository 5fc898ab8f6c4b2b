#pragma once
// Checks on SQL texts that come from scripts, made before anything runs: a text
// must hold one statement, and where only reading is wanted, that statement
// must not be able to write.

#include <SQLiteCpp/Database.h>

/** Throws std::runtime_error(refusal) unless sql holds exactly one statement (blanks, comments and stray ';' aside);
    a first statement that does not prepare throws SQLite::Exception. Runs nothing. */
void checkSingleStatement(SQLite::Database& database, const char* sql, const char* refusal);

/** Throws std::runtime_error(refusal) when the first statement of sql could change a database (SQLite's read-only
    test on the statement as prepared); a text that does not prepare throws SQLite::Exception. Runs nothing. */
void checkReadOnlyStatement(SQLite::Database& database, const char* sql, const char* refusal);
