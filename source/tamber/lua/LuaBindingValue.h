#pragma once
// Lua values held in C++: nil, boolean, number, string (any bytes), table
// (an ordered map, value semantics), function (source, binary chunk or C
// function) and userdata, with typed accessors that throw TypeMismatchError,
// and the conversions between these values and a Lua stack.

#include <concepts>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include <lua.hpp>

#include "tamber/lua/LuaBindingErrors.h"

namespace LuaBind
{

class LuaValue;
/** A Lua table: keys ordered by type, then value (numbers ascending, strings byte-wise). */
using LuaValueMap = std::map<LuaValue, LuaValue>;
/** An argument or result list. */
using LuaValueList = std::vector<LuaValue>;

/** Chunk name under which function values are loaded. */
inline constexpr const char* kFunctionChunkName = "Diluculum Lua chunk";
/** Message of a refused precompiled chunk. */
inline constexpr const char* kBinaryChunkRefused = "precompiled chunk refused: only Lua source text is accepted here";

/** A Lua function held in C++: source text, a Lua 5.1 binary chunk, or a C function. */
class LuaFunction
{
public:
    enum class Kind
    {
        source,
        binaryChunk,
        cFunction
    };

    /** A function made from Lua source; pushing it compiles it under kFunctionChunkName. */
    static LuaFunction fromSource(std::string source);
    /** A function made from a binary chunk as lua_dump writes it. */
    static LuaFunction fromBinaryChunk(std::string bytes);
    /** A C function (without upvalues). */
    explicit LuaFunction(lua_CFunction function);

    /** What the function is made of. */
    Kind getKind() const noexcept { return kind; }
    /** The source text or the binary chunk bytes (empty for a C function). */
    const std::string& getData() const noexcept { return data; }
    /** The C function, or nullptr. */
    lua_CFunction getCFunction() const noexcept { return cFunction; }

    /** Orders functions by kind, then content. */
    bool operator<(const LuaFunction& other) const;
    /** Same kind and content. */
    bool operator==(const LuaFunction& other) const;

private:
    LuaFunction(Kind kind, std::string data);
    Kind kind;
    std::string data;
    lua_CFunction cFunction = nullptr;
};

/** A Lua userdata held in C++: a light userdata's pointer, or a copy of a full userdata's bytes. */
class LuaUserData
{
public:
    /** A light userdata. */
    static LuaUserData light(void* pointer);
    /** A full userdata of these bytes (pushed as a new userdata without metatable). */
    static LuaUserData full(std::string bytes);

    /** True for a light userdata. */
    bool isLight() const noexcept { return lightFlag; }
    /** The light userdata's pointer (nullptr for a full one). */
    void* getPointer() const noexcept { return pointer; }
    /** The full userdata's bytes. */
    const std::string& getBytes() const noexcept { return bytes; }

    /** Orders light before full, then by pointer or bytes. */
    bool operator<(const LuaUserData& other) const;
    /** Same kind and content. */
    bool operator==(const LuaUserData& other) const;

private:
    bool lightFlag = false;
    void* pointer = nullptr;
    std::string bytes;
};

/** One Lua value. Copies are cheap: a table's map is shared and never changed after construction. */
class LuaValue
{
public:
    /** nil. */
    LuaValue() = default;
    /** A boolean. */
    LuaValue(bool value);
    /** A number (every arithmetic type but bool). */
    template <typename T>
        requires(std::is_arithmetic_v<T> && !std::same_as<T, bool>)
    LuaValue(T number) : value(static_cast<double>(number))
    {
    }
    /** A string (all bytes kept, zero bytes included). */
    LuaValue(const std::string& text);
    /** A string (all bytes kept). */
    LuaValue(std::string&& text);
    /** A string up to its terminating zero (nil for nullptr). */
    LuaValue(const char* text);
    /** A table. */
    LuaValue(const LuaValueMap& table);
    /** A table. */
    LuaValue(LuaValueMap&& table);
    /** A function. */
    LuaValue(const LuaFunction& function);
    /** A userdata. */
    LuaValue(const LuaUserData& userData);

    /** The Lua type code: LUA_TNIL, LUA_TBOOLEAN, LUA_TNUMBER, LUA_TSTRING, LUA_TTABLE, LUA_TFUNCTION, LUA_TUSERDATA or LUA_TLIGHTUSERDATA. */
    int type() const noexcept;
    /** The Lua type name ("nil", "boolean", "number", "string", "table", "function", "userdata"). */
    std::string typeName() const;

    /** The boolean; TypeMismatchError for another type. */
    bool asBoolean() const;
    /** The number; TypeMismatchError for another type. */
    double asNumber() const;
    /** The number truncated toward zero (clamped to the 64-bit range, NaN gives 0); TypeMismatchError for another type. */
    int64_t asInteger() const;
    /** The string; TypeMismatchError for another type. */
    const std::string& asString() const;
    /** The table; TypeMismatchError for another type. */
    const LuaValueMap& asTable() const;
    /** The function; TypeMismatchError for another type. */
    const LuaFunction& asFunction() const;
    /** The userdata; TypeMismatchError for another type. */
    const LuaUserData& asUserData() const;

    /** The table's value at key, nil when absent; TypeMismatchError ("table" expected) for a value that is no table. */
    const LuaValue& operator[](const LuaValue& key) const;

    /** Orders by type code, then by value. */
    bool operator<(const LuaValue& other) const;
    /** Same type and value (tables compared by content). */
    bool operator==(const LuaValue& other) const;

private:
    friend void pushLuaValue(lua_State* L, const LuaValue& value, bool allowBinaryChunks, int* loadStatus);
    using Table = std::shared_ptr<const LuaValueMap>;
    std::variant<std::monostate, bool, double, std::string, Table, LuaFunction, LuaUserData> value;
};

/** The shared nil value. */
const LuaValue& nilValue();

/** Deepest table nesting that the stack conversions accept. */
inline constexpr int kMaxTableDepth = 100;
/** Most values (table entries count twice: key and value) that one conversion copies; a table shared many times
    over could otherwise expand without bound. */
inline constexpr size_t kMaxConvertedValues = 1000000;
/** Most bytes (strings, dumped functions, userdata blocks) that one conversion copies: Lua holds a string once
    however often it is referred to, a copy holds it once per reference. */
inline constexpr size_t kMaxConvertedBytes = 64u * 1024u * 1024u;
/** Free stack slots that reading a value of up to kMaxTableDepth levels needs. */
inline constexpr int kReadStackReserve = 2 * kMaxTableDepth + 8;

/** What the values read so far in one conversion have copied. The values of one list (a call's arguments, a run's
    results) share one, so that the limits hold for the list as a whole. */
struct LuaReadBudget
{
    size_t values = 0;
    size_t bytes = 0;
};

/** Reads the value at a stack index. Tables are copied deeply (raw access, no metamethods); a table that contains
    itself, nests deeper than kMaxTableDepth or holds more than kMaxConvertedValues values throws LuaError, and so
    does a value that would copy more than kMaxConvertedBytes ("Lua value too large to convert."). Lua functions are
    dumped to binary chunks (their upvalues are not kept), threads read as nil. Grows the stack by kReadStackReserve
    slots first if needed; after that it allocates nothing in Lua, so it never raises a Lua error while C++ objects
    are alive. */
LuaValue toLuaValue(lua_State* L, int index);

/** The same, counting against budget what the earlier values of the same list copied. */
LuaValue toLuaValue(lua_State* L, int index, LuaReadBudget& budget);

/** Pushes a value. May raise a Lua error (memory, a function that does not compile, a nil or NaN table key), so call it
    only where Lua errors are caught: inside a Lua C function or a protected call, with no C++ object of its own frames
    left to destroy. A refused binary chunk (allowBinaryChunks false) or a failed compile stores Lua's load status in
    *loadStatus when given, before raising. */
void pushLuaValue(lua_State* L, const LuaValue& value, bool allowBinaryChunks = true, int* loadStatus = nullptr);

} // namespace LuaBind
