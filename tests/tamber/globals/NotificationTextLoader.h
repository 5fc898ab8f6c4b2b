#pragma once
// Reads a resource monitor's notification text back as a script does, in a
// plain Lua 5.1 state: loadstring of the outer table of long strings, then
// loadstring of each chunk, then the records' fields.

#include <lua.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tamber/globals/ResourceMonitor.h"

namespace NotificationTextTesting
{
/** One record as Lua gave it back: numbers as the doubles Lua holds. */
struct cLoadedRecord
{
    std::string domain;
    std::string name;
    double time = 0;
    double size = 0;
    bool isDir = false;
    int32_t action = -1; // -1: an action name outside the six
};

/** True when loaded holds n's fields (the numbers as Lua reads their decimal text: the nearest double). */
inline bool sameRecord(const cResourceMonitorNotification& n, const cLoadedRecord& loaded)
{
    return n.domain == loaded.domain && n.name == loaded.name && static_cast<double>(n.time) == loaded.time &&
           static_cast<double>(n.size) == loaded.size && n.isDir == loaded.isDir && n.action == loaded.action;
}

/** What the text gave back: the records in order and the number of chunks, or the error of the first failure. */
struct cLoaded
{
    std::vector<cLoadedRecord> records;
    size_t chunks = 0;
    std::string error; // empty when the text loaded
};

inline cLoaded loadNotificationText(const std::string& text)
{
    static const char* const kReader = R"(
        local text = ...
        local outer, e = loadstring("return " .. text)
        if not outer then error("outer table: " .. e, 0) end
        local chunks = outer()
        local all = {}
        for i = 1, #chunks do
            local f, e2 = loadstring("return " .. chunks[i])
            if not f then error("chunk " .. i .. ": " .. e2, 0) end
            for _, r in ipairs(f()) do all[#all + 1] = r end
        end
        return all, #chunks
    )";
    cLoaded loaded;
    std::unique_ptr<lua_State, void (*)(lua_State*)> state(luaL_newstate(), lua_close);
    lua_State* L = state.get();
    luaL_openlibs(L);
    if (luaL_loadstring(L, kReader) != 0)
    {
        loaded.error = lua_tostring(L, -1);
        return loaded;
    }
    lua_pushlstring(L, text.data(), text.size());
    if (lua_pcall(L, 1, 2, 0) != 0)
    {
        loaded.error = lua_tostring(L, -1);
        return loaded;
    }
    loaded.chunks = static_cast<size_t>(lua_tonumber(L, -1));
    lua_pop(L, 1);
    const auto text_of = [L](const char* field) {
        lua_getfield(L, -1, field);
        size_t length = 0;
        const char* s = lua_tolstring(L, -1, &length);
        std::string out = s ? std::string(s, length) : std::string("(not a string)");
        lua_pop(L, 1);
        return out;
    };
    const auto number_of = [L](const char* field) {
        lua_getfield(L, -1, field);
        const double n = lua_tonumber(L, -1);
        lua_pop(L, 1);
        return n;
    };
    static const char* const kActions[] = {"None", "Add", "Remove", "Modify", "Rename_from", "Rename_to"};
    const size_t count = lua_objlen(L, -1);
    for (size_t i = 1; i <= count; ++i)
    {
        lua_rawgeti(L, -1, static_cast<int>(i));
        cLoadedRecord n;
        n.domain = text_of("domain");
        n.name = text_of("name");
        n.time = number_of("time");
        n.size = number_of("size");
        lua_getfield(L, -1, "isDir");
        n.isDir = lua_toboolean(L, -1) != 0;
        lua_pop(L, 1);
        const std::string action = text_of("action");
        for (int32_t a = 0; a < 6; ++a)
            if (action == kActions[a])
                n.action = a;
        loaded.records.push_back(n);
        lua_pop(L, 1);
    }
    return loaded;
}
} // namespace NotificationTextTesting
