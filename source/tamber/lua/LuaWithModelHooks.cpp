/*
 * Lets scripts watch store objects through listen ids, call the owner's procedures, raise errors
 * and format numbers as hexadecimal. Two maps carry the hook state: listen id to object id, and
 * object id to its listen ids. The first hook of an object adds a store listener; unhooking
 * empties the object's list but keeps its entry and the listener, so a later hook only refills the
 * list. The argument checks rely on scriptError not returning, since the code after them uses what
 * they tested.
 */
#include "tamber/lua/LuaWithModelHooks.h"

#include <cstdint>
#include <cstdio>
#include <limits>

#include "tamber/lua/LuaWithModelConnection.h"
#include "utilities/Exceptions.h"
#include "utilities/Trace.h"

using LuaBind::LuaValue;
using LuaBind::LuaValueList;

namespace
{

// A listen id: the Lua number truncated toward zero, kept to 32 bits.
int listenIdOf(const LuaValue& value)
{
    return static_cast<int32_t>(value.asInteger());
}

int toHexStringBody(lua_State* L)
{
    const double number = static_cast<double>(lua_tonumber(L, 1));
    // Stays 0 for NaN, which fails all three comparisons below, including number == number.
    int64_t value = 0;
    // Out-of-range doubles would make the conversion undefined: clamp them.
    if (number >= 9223372036854775807.0)
        value = std::numeric_limits<int64_t>::max();
    else if (number <= -9223372036854775808.0)
        value = std::numeric_limits<int64_t>::min();
    else if (number == number)
        value = static_cast<int64_t>(number);
    // The longest text is sixteen digits and the terminator: -1 gives FFFFFFFFFFFFFFFF, 26.9 gives
    // 1A.
    char text[24];
    std::snprintf(text, sizeof text, "%llX", static_cast<unsigned long long>(value));
    lua_pushstring(L, text);
    return 1;
}

} // namespace

int toHexString(lua_State* L)
{
    return LuaBind::guardedCall(L, "toHexString", toHexStringBody);
}

LuaValueList cLuaWithModelConnection::onChangeHook(const LuaValueList& args)
{
    if (args.size() != 2 || args[0].type() != LUA_TSTRING || args[1].type() != LUA_TNUMBER)
        scriptError("onChangeHook() Bad parameters!");
    const std::string& name = args[0].asString();
    if (gTraceFlag)
        ::trace("lua onChange(%s)", name.c_str());
    const int id = fStore->find(name.c_str());
    if (id == -1)
        scriptError("onChangeHook() no such param " + name);
    const int listenId = listenIdOf(args[1]);
    // A listen id stands for one object at a time and becomes free again once onChangeUnhook has
    // erased it.
    if (fListenIdToObjectId.count(listenId) != 0)
        scriptError("onChangeHook() luaListenId aldready hooked! " + name);
    fListenIdToObjectId[listenId] = id;

    const auto entry = fObjectIdToListenIds.find(id);
    if (entry != fObjectIdToListenIds.end())
    {
        // Although the map holds a vector, a second simultaneous hook is refused; an empty list is
        // what onChangeUnhook leaves behind.
        if (!entry->second.empty())
            scriptError("onChangeHook() tried to hook cpp twice! " + name);
        // The store listener of the object's first hook is still in place.
        entry->second.push_back(listenId);
        return {};
    }

    // Objects whose values the audio side publishes for the window are
    // delivered with the owner's own queue when it has one.
    bool custom = false;
    if (fCustomObserverHandle)
    {
        // For an object named gain this looks up gain.AudioToGui. The choice is made at the
        // object's first hook, so a later change of the companion's value does not move the
        // listener to the other handle.
        const int companion = fStore->find((name + ".AudioToGui").c_str());
        custom = companion != -1 && fStore->getFloat(companion) != 0.0f;
    }
    if (custom)
    {
        fStore->addListener(fCustomObserverHandle, id, -1, this, false);
        fCustomHookedIds.insert(id);
    }
    else
        fStore->addListener(fObserverHandle, id, -1, nullptr, false);
    fObjectIdToListenIds[id] = {listenId};
    return {};
}

LuaValueList cLuaWithModelConnection::onChangeUnhook(const LuaValueList& args)
{
    if (args.size() != 1 || args[0].type() != LUA_TNUMBER)
        scriptError("onChangeUnhook() Bad parameters!");
    const int listenId = listenIdOf(args[0]);
    const auto hooked = fListenIdToObjectId.find(listenId);
    if (hooked == fListenIdToObjectId.end())
        scriptError("onChangeUnhook() no such luaListenId");
    // The object id is read through hooked here, before the erase below invalidates the iterator.
    std::vector<int>& listenIds = fObjectIdToListenIds[hooked->second];
    std::erase(listenIds, listenId);
    // The store listener stays: a later hook of the object reuses it.
    fListenIdToObjectId.erase(hooked);
    return {};
}

LuaValueList cLuaWithModelConnection::proc(const LuaValueList& args)
{
    if (fHardCodedListener == nullptr)
        scriptError("Expected hardCodedListener!");
    if (args.empty() || (args[0].type() != LUA_TSTRING && args[0].type() != LUA_TTABLE))
        scriptError("proc() Bad parameters!");
    // A call that starts with a table runs under the fixed name runProc. The arguments are passed
    // on whole, so the listener finds the name or the table at args[0].
    const std::string name = args[0].type() == LUA_TSTRING ? args[0].asString() : std::string("runProc");
    cTraceScope scope(gTraceFlag);
    scope.enter("lua proc(%s)", name.c_str());
    LuaValueList results;
    fHardCodedListener->proc(name, args, results);
    return results;
}

LuaValueList cLuaWithModelConnection::luaThrow(const LuaValueList& args)
{
    if (args.size() != 1 || args[0].type() != LUA_TSTRING)
        scriptError("luaThrow() Bad parameters!");
    // Comes before the throw, while the Lua functions that led here are still active.
    traceLuaCallstack();
    TRACED_THROW(LuaBind::LuaRunTimeError(args[0].asString()));
}
