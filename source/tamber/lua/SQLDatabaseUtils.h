#pragma once
// SQLite databases for scripts: four plain Lua functions over the services'
// process-wide registry of named connections, so that a database connected by
// one script is used by every script of every instance under the same name.
//   createSQLDatabase(domain, path, name, sql)       -> boolean
//   connectToSQLDatabase(domain, path [, name])      -> boolean
//   disconnectSQLDatabase(name)
//   executeSQLStatement(name, sql [, value, ...])    -> rows table and row count for a text whose first statement
//                                                        has result columns, else the changed-row count
// Further values of executeSQLStatement are bound to the statement's "?"
// placeholders in order (text, 64-bit integer or double, boolean as 0 or 1,
// nil as NULL), never spliced into its text; with values the text is one
// statement. TEXT and BLOB values reach Lua with all their bytes.

struct lua_State;

/** Sets the four functions as globals of L (inside a protected call). */
void registerSQLDatabaseFunctions(lua_State* L);
