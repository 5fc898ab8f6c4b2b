/* Stands in for the Lua a host embeds and exports (as a DAW with its own Lua
 * does): the C names of Lua's entry points, unversioned, each only counting
 * its calls. A plug-in whose Lua calls bind to these has lost its own Lua. */

#include <stddef.h>

int gForeignLuaCalls = 0;

void* luaL_newstate(void) { ++gForeignLuaCalls; return NULL; }
void* lua_newstate(void* allocator, void* data) { ++gForeignLuaCalls; return NULL; }
void lua_close(void* state) { ++gForeignLuaCalls; }
void luaL_openlibs(void* state) { ++gForeignLuaCalls; }
int lua_cpcall(void* state, void* function, void* data) { ++gForeignLuaCalls; return 1; }
int lua_pcall(void* state, int arguments, int results, int handler) { ++gForeignLuaCalls; return 1; }
int luaL_loadbuffer(void* state, const char* text, size_t size, const char* name) { ++gForeignLuaCalls; return 1; }
int lua_gettop(void* state) { ++gForeignLuaCalls; return 0; }
void lua_settop(void* state, int index) { ++gForeignLuaCalls; }
