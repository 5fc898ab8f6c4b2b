// Lua for a plug-in binary: Debian's liblua5.1 loaded privately at first use
// (RTLD_LOCAL | RTLD_DEEPBIND) and reached through a table of its functions.
//
// Hosts may embed a Lua of their own and export its C functions under the
// same names, without symbol versions; a plug-in that imported lua_* from the
// shared library would have some of its calls bound to the host's Lua, on
// one of our states, and crash. Each binary instead defines the whole C API
// here, hidden (not in its dynamic table), and forwards every call to the
// library it opened itself; DEEPBIND keeps the library's calls among its own
// functions as well. Test programs and tools link the library as usual.
//
// AddressSanitizer and ThreadSanitizer refuse RTLD_DEEPBIND (their interceptors
// would be bypassed). Built with either, the library is opened in a link-map
// namespace of its own instead (dlmopen with LM_ID_NEWLM): there it sees only
// itself and the libraries it needs, loaded afresh, so neither its own calls nor
// ours can reach a host's Lua. The library's memory still comes from our
// allocators (every state is made with lua_newstate), which the sanitizers see.
// The C library loaded into that namespace sets its character-class tables up
// only for the thread that loaded it (the process's own C library does it for
// the threads it starts), and Lua's lexer reads them: each thread sets them up
// once before its first call into the library.
//
// When the library cannot be opened or lacks a function, no state can be
// made (lua_newstate and luaL_newstate give null, which every caller already
// handles); every other function needs a state, so it is never reached then.

#include <dlfcn.h>

#include <cstdarg>

#include <lua.hpp>

#include "utilities/Trace.h"

// Every exported function of the Lua 5.1 C API, auxiliary library and
// standard libraries, as X(return type, name, (parameters), (arguments)).
// lua_pushfstring and luaL_error take variable arguments and are written
// out below over lua_pushvfstring.
#define TAMBER_LUA_FUNCTIONS(X) \
    X(lua_State *, lua_newstate, (lua_Alloc f, void *ud), (f, ud)) \
    X(void, lua_close, (lua_State *L), (L)) \
    X(lua_State *, lua_newthread, (lua_State *L), (L)) \
    X(lua_CFunction, lua_atpanic, (lua_State *L, lua_CFunction panicf), (L, panicf)) \
    X(int, lua_gettop, (lua_State *L), (L)) \
    X(void, lua_settop, (lua_State *L, int idx), (L, idx)) \
    X(void, lua_pushvalue, (lua_State *L, int idx), (L, idx)) \
    X(void, lua_remove, (lua_State *L, int idx), (L, idx)) \
    X(void, lua_insert, (lua_State *L, int idx), (L, idx)) \
    X(void, lua_replace, (lua_State *L, int idx), (L, idx)) \
    X(int, lua_checkstack, (lua_State *L, int sz), (L, sz)) \
    X(void, lua_xmove, (lua_State *from, lua_State *to, int n), (from, to, n)) \
    X(int, lua_isnumber, (lua_State *L, int idx), (L, idx)) \
    X(int, lua_isstring, (lua_State *L, int idx), (L, idx)) \
    X(int, lua_iscfunction, (lua_State *L, int idx), (L, idx)) \
    X(int, lua_isuserdata, (lua_State *L, int idx), (L, idx)) \
    X(int, lua_type, (lua_State *L, int idx), (L, idx)) \
    X(const char *, lua_typename, (lua_State *L, int tp), (L, tp)) \
    X(int, lua_equal, (lua_State *L, int idx1, int idx2), (L, idx1, idx2)) \
    X(int, lua_rawequal, (lua_State *L, int idx1, int idx2), (L, idx1, idx2)) \
    X(int, lua_lessthan, (lua_State *L, int idx1, int idx2), (L, idx1, idx2)) \
    X(lua_Number, lua_tonumber, (lua_State *L, int idx), (L, idx)) \
    X(lua_Integer, lua_tointeger, (lua_State *L, int idx), (L, idx)) \
    X(int, lua_toboolean, (lua_State *L, int idx), (L, idx)) \
    X(const char *, lua_tolstring, (lua_State *L, int idx, size_t *len), (L, idx, len)) \
    X(size_t, lua_objlen, (lua_State *L, int idx), (L, idx)) \
    X(lua_CFunction, lua_tocfunction, (lua_State *L, int idx), (L, idx)) \
    X(void *, lua_touserdata, (lua_State *L, int idx), (L, idx)) \
    X(lua_State *, lua_tothread, (lua_State *L, int idx), (L, idx)) \
    X(const void *, lua_topointer, (lua_State *L, int idx), (L, idx)) \
    X(void, lua_pushnil, (lua_State *L), (L)) \
    X(void, lua_pushnumber, (lua_State *L, lua_Number n), (L, n)) \
    X(void, lua_pushinteger, (lua_State *L, lua_Integer n), (L, n)) \
    X(void, lua_pushlstring, (lua_State *L, const char *s, size_t l), (L, s, l)) \
    X(void, lua_pushstring, (lua_State *L, const char *s), (L, s)) \
    X(const char *, lua_pushvfstring, (lua_State *L, const char *fmt, va_list argp), (L, fmt, argp)) \
    X(void, lua_pushcclosure, (lua_State *L, lua_CFunction fn, int n), (L, fn, n)) \
    X(void, lua_pushboolean, (lua_State *L, int b), (L, b)) \
    X(void, lua_pushlightuserdata, (lua_State *L, void *p), (L, p)) \
    X(int, lua_pushthread, (lua_State *L), (L)) \
    X(void, lua_gettable, (lua_State *L, int idx), (L, idx)) \
    X(void, lua_getfield, (lua_State *L, int idx, const char *k), (L, idx, k)) \
    X(void, lua_rawget, (lua_State *L, int idx), (L, idx)) \
    X(void, lua_rawgeti, (lua_State *L, int idx, int n), (L, idx, n)) \
    X(void, lua_createtable, (lua_State *L, int narr, int nrec), (L, narr, nrec)) \
    X(void *, lua_newuserdata, (lua_State *L, size_t sz), (L, sz)) \
    X(int, lua_getmetatable, (lua_State *L, int objindex), (L, objindex)) \
    X(void, lua_getfenv, (lua_State *L, int idx), (L, idx)) \
    X(void, lua_settable, (lua_State *L, int idx), (L, idx)) \
    X(void, lua_setfield, (lua_State *L, int idx, const char *k), (L, idx, k)) \
    X(void, lua_rawset, (lua_State *L, int idx), (L, idx)) \
    X(void, lua_rawseti, (lua_State *L, int idx, int n), (L, idx, n)) \
    X(int, lua_setmetatable, (lua_State *L, int objindex), (L, objindex)) \
    X(int, lua_setfenv, (lua_State *L, int idx), (L, idx)) \
    X(void, lua_call, (lua_State *L, int nargs, int nresults), (L, nargs, nresults)) \
    X(int, lua_pcall, (lua_State *L, int nargs, int nresults, int errfunc), (L, nargs, nresults, errfunc)) \
    X(int, lua_cpcall, (lua_State *L, lua_CFunction func, void *ud), (L, func, ud)) \
    X(int, lua_load, (lua_State *L, lua_Reader reader, void *dt, const char *chunkname), (L, reader, dt, chunkname)) \
    X(int, lua_dump, (lua_State *L, lua_Writer writer, void *data), (L, writer, data)) \
    X(int, lua_yield, (lua_State *L, int nresults), (L, nresults)) \
    X(int, lua_resume, (lua_State *L, int narg), (L, narg)) \
    X(int, lua_status, (lua_State *L), (L)) \
    X(int, lua_gc, (lua_State *L, int what, int data), (L, what, data)) \
    X(int, lua_error, (lua_State *L), (L)) \
    X(int, lua_next, (lua_State *L, int idx), (L, idx)) \
    X(void, lua_concat, (lua_State *L, int n), (L, n)) \
    X(lua_Alloc, lua_getallocf, (lua_State *L, void **ud), (L, ud)) \
    X(void, lua_setallocf, (lua_State *L, lua_Alloc f, void *ud), (L, f, ud)) \
    X(void, lua_setlevel, (lua_State *from, lua_State *to), (from, to)) \
    X(int, lua_getstack, (lua_State *L, int level, lua_Debug *ar), (L, level, ar)) \
    X(int, lua_getinfo, (lua_State *L, const char *what, lua_Debug *ar), (L, what, ar)) \
    X(const char *, lua_getlocal, (lua_State *L, const lua_Debug *ar, int n), (L, ar, n)) \
    X(const char *, lua_setlocal, (lua_State *L, const lua_Debug *ar, int n), (L, ar, n)) \
    X(const char *, lua_getupvalue, (lua_State *L, int funcindex, int n), (L, funcindex, n)) \
    X(const char *, lua_setupvalue, (lua_State *L, int funcindex, int n), (L, funcindex, n)) \
    X(int, lua_sethook, (lua_State *L, lua_Hook func, int mask, int count), (L, func, mask, count)) \
    X(lua_Hook, lua_gethook, (lua_State *L), (L)) \
    X(int, lua_gethookmask, (lua_State *L), (L)) \
    X(int, lua_gethookcount, (lua_State *L), (L)) \
    X(void, luaL_register, (lua_State *L, const char *libname, const luaL_Reg *l), (L, libname, l)) \
    X(int, luaL_getmetafield, (lua_State *L, int obj, const char *e), (L, obj, e)) \
    X(int, luaL_callmeta, (lua_State *L, int obj, const char *e), (L, obj, e)) \
    X(int, luaL_typerror, (lua_State *L, int narg, const char *tname), (L, narg, tname)) \
    X(int, luaL_argerror, (lua_State *L, int numarg, const char *extramsg), (L, numarg, extramsg)) \
    X(const char *, luaL_checklstring, (lua_State *L, int numArg, size_t *l), (L, numArg, l)) \
    X(const char *, luaL_optlstring, (lua_State *L, int numArg, const char *def, size_t *l), (L, numArg, def, l)) \
    X(lua_Number, luaL_checknumber, (lua_State *L, int numArg), (L, numArg)) \
    X(lua_Number, luaL_optnumber, (lua_State *L, int nArg, lua_Number def), (L, nArg, def)) \
    X(lua_Integer, luaL_checkinteger, (lua_State *L, int numArg), (L, numArg)) \
    X(lua_Integer, luaL_optinteger, (lua_State *L, int nArg, lua_Integer def), (L, nArg, def)) \
    X(void, luaL_checkstack, (lua_State *L, int sz, const char *msg), (L, sz, msg)) \
    X(void, luaL_checktype, (lua_State *L, int narg, int t), (L, narg, t)) \
    X(void, luaL_checkany, (lua_State *L, int narg), (L, narg)) \
    X(int, luaL_newmetatable, (lua_State *L, const char *tname), (L, tname)) \
    X(void *, luaL_checkudata, (lua_State *L, int ud, const char *tname), (L, ud, tname)) \
    X(void, luaL_where, (lua_State *L, int lvl), (L, lvl)) \
    X(int, luaL_checkoption, (lua_State *L, int narg, const char *def, const char *const lst[]), (L, narg, def, lst)) \
    X(int, luaL_ref, (lua_State *L, int t), (L, t)) \
    X(void, luaL_unref, (lua_State *L, int t, int ref), (L, t, ref)) \
    X(int, luaL_loadfile, (lua_State *L, const char *filename), (L, filename)) \
    X(int, luaL_loadbuffer, (lua_State *L, const char *buff, size_t sz, const char *name), (L, buff, sz, name)) \
    X(int, luaL_loadstring, (lua_State *L, const char *s), (L, s)) \
    X(lua_State *, luaL_newstate, (void), ()) \
    X(const char *, luaL_gsub, (lua_State *L, const char *s, const char *p, const char *r), (L, s, p, r)) \
    X(const char *, luaL_findtable, (lua_State *L, int idx, const char *fname, int szhint), (L, idx, fname, szhint)) \
    X(void, luaL_buffinit, (lua_State *L, luaL_Buffer *B), (L, B)) \
    X(char *, luaL_prepbuffer, (luaL_Buffer *B), (B)) \
    X(void, luaL_addlstring, (luaL_Buffer *B, const char *s, size_t l), (B, s, l)) \
    X(void, luaL_addstring, (luaL_Buffer *B, const char *s), (B, s)) \
    X(void, luaL_addvalue, (luaL_Buffer *B), (B)) \
    X(void, luaL_pushresult, (luaL_Buffer *B), (B)) \
    X(int, luaopen_base, (lua_State *L), (L)) \
    X(int, luaopen_table, (lua_State *L), (L)) \
    X(int, luaopen_io, (lua_State *L), (L)) \
    X(int, luaopen_os, (lua_State *L), (L)) \
    X(int, luaopen_string, (lua_State *L), (L)) \
    X(int, luaopen_math, (lua_State *L), (L)) \
    X(int, luaopen_debug, (lua_State *L), (L)) \
    X(int, luaopen_package, (lua_State *L), (L)) \
    X(void, luaL_openlibs, (lua_State *L), (L)) \

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TAMBER_LUA_OWN_NAMESPACE 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define TAMBER_LUA_OWN_NAMESPACE 1
#endif
#endif

namespace
{

constexpr const char* kLuaLibraryName = "liblua5.1.so.0";

// The library opened where a host's exported Lua cannot reach it (see the top of the file).
void* openPrivately()
{
#ifdef TAMBER_LUA_OWN_NAMESPACE
    return dlmopen(LM_ID_NEWLM, kLuaLibraryName, RTLD_NOW | RTLD_LOCAL);
#else
    return dlopen(kLuaLibraryName, RTLD_NOW | RTLD_LOCAL | RTLD_DEEPBIND);
#endif
}

struct cLuaLibrary
{
    bool fLoaded = false;
#ifdef TAMBER_LUA_OWN_NAMESPACE
    // The namespace's C library's per-thread set-up of its character classes (null when it has none).
    void (*prepareThread)() = nullptr;
#endif
#define TAMBER_LUA_POINTER(ret, name, params, args) ret(*name) params = nullptr;
    TAMBER_LUA_FUNCTIONS(TAMBER_LUA_POINTER)
#undef TAMBER_LUA_POINTER

    cLuaLibrary()
    {
        void* handle = openPrivately();
        if (handle == nullptr)
        {
            const char* error = dlerror();
            trace("Lua library %s cannot be loaded: %s", kLuaLibraryName, error != nullptr ? error : "");
            refuseStates();
            return;
        }
        const char* missing = nullptr;
#define TAMBER_LUA_RESOLVE(ret, name, params, args)                          \
    name = reinterpret_cast<ret(*) params>(dlsym(handle, #name));            \
    if (name == nullptr && missing == nullptr)                               \
        missing = #name;
        TAMBER_LUA_FUNCTIONS(TAMBER_LUA_RESOLVE)
#undef TAMBER_LUA_RESOLVE
        if (missing != nullptr)
        {
            trace("Lua library %s lacks %s", kLuaLibraryName, missing);
            dlclose(handle);
            refuseStates();
            return;
        }
#ifdef TAMBER_LUA_OWN_NAMESPACE
        prepareThread = reinterpret_cast<void (*)()>(dlsym(handle, "__ctype_init"));
#endif
        fLoaded = true; // kept open until the process ends, like the binary itself
    }

    // Without the library no state can be made; nothing else is reachable without one.
    void refuseStates()
    {
        lua_newstate = [](lua_Alloc, void*) -> lua_State* { return nullptr; };
        luaL_newstate = []() -> lua_State* { return nullptr; };
    }
};

// Opened once, on the first call from any thread (a thread-safe static).
const cLuaLibrary& lua()
{
    static const cLuaLibrary library;
#ifdef TAMBER_LUA_OWN_NAMESPACE
    thread_local bool threadPrepared = false;
    if (!threadPrepared)
    {
        threadPrepared = true;
        if (library.prepareThread != nullptr)
            library.prepareThread();
    }
#endif
    return library;
}

} // namespace

extern "C"
{

#define TAMBER_LUA_FORWARD(ret, name, params, args) \
    ret(name) params { return lua().name args; }
TAMBER_LUA_FUNCTIONS(TAMBER_LUA_FORWARD)
#undef TAMBER_LUA_FORWARD

const char*(lua_pushfstring)(lua_State* L, const char* fmt, ...)
{
    va_list arguments;
    va_start(arguments, fmt);
    const char* text = lua().lua_pushvfstring(L, fmt, arguments);
    va_end(arguments);
    return text;
}

int(luaL_error)(lua_State* L, const char* fmt, ...)
{
    // As the library does it: position, message, then raise.
    lua().luaL_where(L, 1);
    va_list arguments;
    va_start(arguments, fmt);
    lua().lua_pushvfstring(L, fmt, arguments);
    va_end(arguments);
    lua().lua_concat(L, 2);
    return lua().lua_error(L);
}

} // extern "C"
