// Runs arbitrary text in a bare, limited Lua state and converts its results.
// Nothing may crash, hang or escape but the binding's errors, and every value
// read out must come back unchanged after a trip through another state.

#include <cstddef>
#include <cstdint>
#include <string>

#include "tamber/lua/LuaBindingState.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string code(reinterpret_cast<const char*>(data), size);
    LuaBind::LuaValueList results;
    try
    {
        LuaBind::LuaState untrusted(false);
        untrusted.setInstructionLimit(200000);
        untrusted.setMemoryLimit(untrusted.getMemoryUsed() + 16 * 1024 * 1024);
        untrusted.setBinaryChunksAllowed(false);
        results = untrusted.doString(code, "fuzz");
    }
    catch (const LuaBind::LuaError&)
    {
        return 0;
    }
    try
    {
        LuaBind::LuaState other(false);
        other.setMemoryLimit(other.getMemoryUsed() + 256 * 1024 * 1024);
        LuaBind::LuaValueMap all;
        for (size_t i = 0; i < results.size(); ++i)
            if (results[i].type() != LUA_TNIL) // a nil table entry does not exist in Lua
                all[LuaBind::LuaValue(i + 1)] = results[i];
        const LuaBind::LuaValue sent(all);
        other.setGlobal("r", sent);
        if (!(other.getGlobal("r") == sent))
            __builtin_trap();
    }
    catch (const LuaBind::LuaMemoryError&)
    {
    }
    return 0;
}
