// Fuzz target for marshal.decode with functions refused: any bytes must
// decode or fail with a Lua error, in a fresh state under memory and
// instruction limits, and whatever decodes must encode again.
#include <cstddef>
#include <cstdint>
#include <string>

#include "tamber/lua/LuaBindingErrors.h"
#include "tamber/lua/LuaBindingState.h"
#include "tamber/lua/Marshal.h"

namespace
{

constexpr size_t kMaxInput = 1 << 16;

int openModule(lua_State* L, void*, int*)
{
    luaopen_marshal(L);
    lua_pop(L, 1);
    return 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > kMaxInput)
        return 0;
    try
    {
        LuaBind::LuaState state(true);
        state.setBinaryChunksAllowed(false);
        state.runProtected(openModule, nullptr);
        state.setGlobal("bytes", LuaBind::LuaValue(std::string(reinterpret_cast<const char*>(data), size)));
        state.setInstructionLimit(200000);
        state.setMemoryLimit(state.getMemoryUsed() + 16 * 1024 * 1024);
        state.doString("local ok, v = pcall(marshal.decode, bytes) "
                       "if ok then marshal.decode(marshal.encode(v)) end");
    }
    catch (const LuaBind::LuaError&)
    {
    }
    return 0;
}
