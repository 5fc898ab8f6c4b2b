// Runs one pattern function on a fuzzed pattern and subject, in a limited
// state (where the binding's own matcher counts its steps) and in a state of
// Lua's own library: whenever the limited match finishes, both must give the
// same results or the same error. Nothing may crash or hang.
//
// Input: one byte choosing the function, the pattern up to the first zero
// byte, the subject after it.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "tamber/lua/LuaBindingState.h"

namespace
{

constexpr size_t kMaxPattern = 64;
constexpr size_t kMaxSubject = 512;

// Calls the chosen function on the globals p and s and returns its results
// (or its error) as one text; the same chunk runs in both states.
const char* const kCalls[] = {
    "return string.find(s, p)",
    "return string.find(s, p, 2)",
    "return string.match(s, p)",
    "local t = {} for a, b in string.gmatch(s, p) do t[#t + 1] = tostring(a) .. ',' .. tostring(b) "
    "if #t > 64 then break end end return table.concat(t, ';')",
    "return string.gsub(s, p, '<%0>')",
    "return string.gsub(s, p, function(a) return #a > 1 and a:upper() or nil end, 8)",
};

const char* const kWrapper = "local f = ... local r = {pcall(f)} for i = 1, #r do r[i] = type(r[i]) .. ':' .. "
                             "tostring(r[i]) end return table.concat(r, '|')";

// Runs the call in L through the wrapper; false when the chunks did not load or run.
bool runIn(lua_State* L, const char* call, std::string& out)
{
    if (luaL_loadstring(L, kWrapper) != 0 || luaL_loadstring(L, call) != 0)
        return false;
    if (lua_pcall(L, 1, 1, 0) != 0)
        return false;
    size_t length = 0;
    const char* text = lua_tolstring(L, -1, &length);
    out.assign(text != nullptr ? text : "", length);
    lua_settop(L, 0);
    return true;
}

void setInputs(lua_State* L, const std::string& pattern, const std::string& subject)
{
    lua_pushlstring(L, pattern.data(), pattern.size());
    lua_setglobal(L, "p");
    lua_pushlstring(L, subject.data(), subject.size());
    lua_setglobal(L, "s");
}

struct Body
{
    const char* call;
    std::string* out;
    bool ran;
};

int runLimited(lua_State* L, void* context, int*)
{
    Body* body = static_cast<Body*>(context);
    body->ran = runIn(L, body->call, *body->out);
    return 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const char* call = kCalls[data[0] % (sizeof(kCalls) / sizeof(kCalls[0]))];
    const char* rest = reinterpret_cast<const char*>(data + 1);
    const size_t restSize = size - 1;
    const void* zero = std::memchr(rest, 0, restSize);
    const size_t patternSize = zero != nullptr ? static_cast<size_t>(static_cast<const char*>(zero) - rest) : restSize;
    if (patternSize > kMaxPattern || restSize - patternSize > kMaxSubject + 1)
        return 0;
    const std::string pattern(rest, patternSize);
    const std::string subject = zero != nullptr ? std::string(rest + patternSize + 1, restSize - patternSize - 1) : "";

    std::string limited;
    try
    {
        LuaBind::LuaState state(true);
        setInputs(state.getState(), pattern, subject);
        state.setInstructionLimit(200000);
        state.setMemoryLimit(state.getMemoryUsed() + 16 * 1024 * 1024);
        Body body{call, &limited, false};
        state.runProtected(runLimited, &body);
        if (!body.ran)
            return 0;
    }
    catch (const LuaBind::LuaError&)
    {
        return 0; // over a limit: Lua's own matcher might take hours here
    }
    if (limited.find(LuaBind::kInstructionLimitMessage) != std::string::npos ||
        limited.find("not enough memory") != std::string::npos)
        return 0;

    // The limited match took at most its budget of steps, and Lua's matcher takes the same steps.
    std::unique_ptr<lua_State, void (*)(lua_State*)> reference(luaL_newstate(), lua_close);
    luaL_openlibs(reference.get());
    setInputs(reference.get(), pattern, subject);
    std::string expected;
    if (!runIn(reference.get(), call, expected))
        return 0;
    if (expected != limited)
        __builtin_trap();
    return 0;
}
