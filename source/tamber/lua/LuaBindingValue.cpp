/*
 * Carries values between a Lua stack and C++ objects that stand on their own, with the ordering
 * that lets those objects serve as map keys. Reading goes from toLuaValue into the recursive
 * readValue, which charges a budget, reports trouble by throwing and has its stack leftovers
 * removed by toLuaValue. Pushing goes through pushLuaValue, which recurses over tables and reports
 * trouble by raising Lua errors, so it must run inside a protected call. Functions and userdata
 * cross as a pointer, chunk text or raw bytes, so upvalues, metatables and object identity do not
 * survive a round trip.
 */
#include "tamber/lua/LuaBindingValue.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "utilities/Exceptions.h"

namespace LuaBind
{

// ---- LuaFunction ----------------------------------------------------------

LuaFunction::LuaFunction(Kind kind, std::string data) : kind(kind), data(std::move(data)) {}

LuaFunction::LuaFunction(lua_CFunction function) : kind(Kind::cFunction), cFunction(function) {}

LuaFunction LuaFunction::fromSource(std::string source) { return LuaFunction(Kind::source, std::move(source)); }

LuaFunction LuaFunction::fromBinaryChunk(std::string bytes) { return LuaFunction(Kind::binaryChunk, std::move(bytes)); }

bool LuaFunction::operator<(const LuaFunction& other) const
{
    if (kind != other.kind)
        return kind < other.kind;
    // Built-in < gives no guaranteed order for unrelated pointers; std::less does, which a map key
    // needs.
    if (kind == Kind::cFunction)
        return std::less<void*>()(reinterpret_cast<void*>(cFunction), reinterpret_cast<void*>(other.cFunction));
    return data < other.data;
}

bool LuaFunction::operator==(const LuaFunction& other) const
{
    return kind == other.kind && data == other.data && cFunction == other.cFunction;
}

// ---- LuaUserData ----------------------------------------------------------

LuaUserData LuaUserData::light(void* pointer)
{
    LuaUserData result;
    result.lightFlag = true;
    result.pointer = pointer;
    return result;
}

LuaUserData LuaUserData::full(std::string bytes)
{
    LuaUserData result;
    result.bytes = std::move(bytes);
    return result;
}

bool LuaUserData::operator<(const LuaUserData& other) const
{
    // When the flags differ, the light one sorts first: light against full gives true, full
    // against light gives false.
    if (lightFlag != other.lightFlag)
        return lightFlag;
    if (lightFlag)
        return std::less<void*>()(pointer, other.pointer);
    return bytes < other.bytes;
}

bool LuaUserData::operator==(const LuaUserData& other) const
{
    return lightFlag == other.lightFlag && pointer == other.pointer && bytes == other.bytes;
}

// ---- LuaValue -------------------------------------------------------------

LuaValue::LuaValue(bool value) : value(value) {}
LuaValue::LuaValue(const std::string& text) : value(text) {}
LuaValue::LuaValue(std::string&& text) : value(std::move(text)) {}
// A null pointer leaves the value nil. Other text ends at its first zero byte, so strings with
// embedded zeros need the std::string constructors.
LuaValue::LuaValue(const char* text)
{
    if (text != nullptr)
        value = std::string(text);
}
// The map is stored behind a shared pointer to const: sharing the pointer shares one table that
// cannot be modified through it.
LuaValue::LuaValue(const LuaValueMap& table) : value(std::make_shared<const LuaValueMap>(table)) {}
LuaValue::LuaValue(LuaValueMap&& table) : value(std::make_shared<const LuaValueMap>(std::move(table))) {}
LuaValue::LuaValue(const LuaFunction& function) : value(function) {}
LuaValue::LuaValue(const LuaUserData& userData) : value(userData) {}

int LuaValue::type() const noexcept
{
    // The case numbers are positions in the variant. Reordering its alternatives means updating
    // this switch and those in operator<, operator== and pushLuaValue together.
    switch (value.index())
    {
    case 0:
        return LUA_TNIL;
    case 1:
        return LUA_TBOOLEAN;
    case 2:
        return LUA_TNUMBER;
    case 3:
        return LUA_TSTRING;
    case 4:
        return LUA_TTABLE;
    case 5:
        return LUA_TFUNCTION;
    // Light and full userdata share one alternative, so the flag inside decides which Lua type is
    // reported.
    default:
        return std::get<LuaUserData>(value).isLight() ? LUA_TLIGHTUSERDATA : LUA_TUSERDATA;
    }
}

std::string LuaValue::typeName() const
{
    // lua_typename ignores its state argument in Lua 5.1.
    return lua_typename(nullptr, type());
}

bool LuaValue::asBoolean() const
{
    if (const bool* b = std::get_if<bool>(&value))
        return *b;
    TRACED_THROW(TypeMismatchError("boolean", typeName()));
}

double LuaValue::asNumber() const
{
    if (const double* d = std::get_if<double>(&value))
        return *d;
    TRACED_THROW(TypeMismatchError("number", typeName()));
}

int64_t LuaValue::asInteger() const
{
    // Throws for anything but a number; numeric strings are not converted. Fractions are cut
    // toward zero: 2.7 gives 2 and -2.7 gives -2.
    const double number = asNumber();
    // Out-of-range conversions are undefined in C++: clamp them.
    if (std::isnan(number))
        return 0;
    // The literal rounds to 2^63 as a double, one more than int64_t can hold, so equality must
    // clamp too. The next smaller double, 2^63 - 1024, still converts exactly.
    if (number >= 9223372036854775807.0)
        return std::numeric_limits<int64_t>::max();
    if (number <= -9223372036854775808.0)
        return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(number);
}

const std::string& LuaValue::asString() const
{
    if (const std::string* s = std::get_if<std::string>(&value))
        return *s;
    TRACED_THROW(TypeMismatchError("string", typeName()));
}

const LuaValueMap& LuaValue::asTable() const
{
    if (const Table* t = std::get_if<Table>(&value))
        return **t;
    TRACED_THROW(TypeMismatchError("table", typeName()));
}

const LuaFunction& LuaValue::asFunction() const
{
    if (const LuaFunction* f = std::get_if<LuaFunction>(&value))
        return *f;
    TRACED_THROW(TypeMismatchError("function", typeName()));
}

const LuaUserData& LuaValue::asUserData() const
{
    if (const LuaUserData* u = std::get_if<LuaUserData>(&value))
        return *u;
    TRACED_THROW(TypeMismatchError("userdata", typeName()));
}

// Looks up without inserting. An absent key and a key stored with nil give the same answer. A
// found item is a reference into this value's table and lives no longer than that table; a value
// that is no table throws.
const LuaValue& LuaValue::operator[](const LuaValue& key) const
{
    const LuaValueMap& table = asTable();
    const auto found = table.find(key);
    return found == table.end() ? nilValue() : found->second;
}

namespace
{
// A total order on doubles (NaN after every number) so that maps stay valid.
int compareNumbers(double a, double b)
{
    // With a NaN and b = 1 the result is 1 - 0 = 1, so a sorts later; two NaNs give 0 and count as
    // equal. Plain < would make NaN equivalent to every number and break the map's ordering.
    const bool aNaN = std::isnan(a);
    const bool bNaN = std::isnan(b);
    if (aNaN || bNaN)
        return int(aNaN) - int(bNaN);
    return a < b ? -1 : (b < a ? 1 : 0);
}
} // namespace

bool LuaValue::operator<(const LuaValue& other) const
{
    const int typeA = type();
    const int typeB = other.type();
    // Values of different types sort by Lua's type constants, so any boolean precedes any number.
    // Past this point both sides hold the same alternative, which the std::get calls below rely
    // on.
    if (typeA != typeB)
        return typeA < typeB;
    switch (value.index())
    {
    case 0:
        return false;
    case 1:
        return std::get<bool>(value) < std::get<bool>(other.value);
    case 2:
        return compareNumbers(std::get<double>(value), std::get<double>(other.value)) < 0;
    case 3:
        return std::get<std::string>(value) < std::get<std::string>(other.value);
    case 4:
        return *std::get<Table>(value) < *std::get<Table>(other.value);
    case 5:
        return std::get<LuaFunction>(value) < std::get<LuaFunction>(other.value);
    default:
        return std::get<LuaUserData>(value) < std::get<LuaUserData>(other.value);
    }
}

bool LuaValue::operator==(const LuaValue& other) const
{
    if (value.index() != other.value.index())
        return false;
    switch (value.index())
    {
    case 0:
        return true;
    // Uses the same comparison as operator<, so NaN equals NaN here, unlike with the built-in ==.
    case 2:
        return compareNumbers(std::get<double>(value), std::get<double>(other.value)) == 0;
    // Compares contents; the variant's own == would compare the shared pointers and call two equal
    // tables different.
    case 4:
        return *std::get<Table>(value) == *std::get<Table>(other.value);
    default:
        return value == other.value;
    }
}

const LuaValue& nilValue()
{
    static const LuaValue nil;
    return nil;
}

// ---- Stack conversions ----------------------------------------------------

namespace
{

// Writer callback for lua_dump. An exception must not travel through Lua's C frames, so a failed
// append becomes a nonzero result, which stops the dump and is what lua_dump returns to readValue.
int appendDump(lua_State*, const void* bytes, size_t size, void* target) noexcept
{
    try
    {
        static_cast<std::string*>(target)->append(static_cast<const char*>(bytes), size);
        return 0;
    }
    catch (...)
    {
        return 1;
    }
}

struct ReadState
{
    // Holds just the ancestors of the table being read. A table reached twice through siblings is
    // therefore converted twice, while one that reaches itself is refused.
    std::vector<const void*> path; // tables being read, outermost first
    LuaReadBudget& budget;
};

[[noreturn]] void throwTooLarge()
{
    TRACED_THROW(LuaError("Lua value too large to convert."));
}

// Counts bytes about to be copied against the conversion's budget.
void chargeBytes(ReadState& read, size_t bytes)
{
    // Subtracting from the maximum avoids overflow in the sum. With 10 bytes left, a request for
    // 10 passes and one for 11 throws, so the total never exceeds the maximum.
    if (bytes > kMaxConvertedBytes - read.budget.bytes)
        throwTooLarge();
    read.budget.bytes += bytes;
}

LuaValue readValue(lua_State* L, int index, int depth, ReadState& read)
{
    // Keys and items count as well as tables: {10, 20} costs 5, one for the table and two for each
    // pair.
    if (++read.budget.values > kMaxConvertedValues)
        throwTooLarge();
    // Pushes below would shift a relative index, so it is made absolute: with 7 slots in use, -2
    // becomes 6. Pseudo-indices do not depend on the top and stay as they are.
    if (index < 0 && index > LUA_REGISTRYINDEX)
        index = lua_gettop(L) + index + 1;
    switch (lua_type(L, index))
    {
    case LUA_TBOOLEAN:
        return LuaValue(lua_toboolean(L, index) != 0);
    case LUA_TNUMBER:
        return LuaValue(lua_tonumber(L, index));
    case LUA_TSTRING:
    {
        size_t length = 0;
        const char* text = lua_tolstring(L, index, &length);
        chargeBytes(read, length);
        return LuaValue(std::string(text, length));
    }
    case LUA_TTABLE:
    {
        const void* identity = lua_topointer(L, index);
        if (std::find(read.path.begin(), read.path.end(), identity) != read.path.end())
            TRACED_THROW(LuaError("A table that contains itself cannot be converted to a value."));
        // The outermost table has depth 0, so kMaxTableDepth nested levels pass and the next
        // throws. This bounds the C++ recursion and the Lua stack slots, since each open level
        // keeps a key and an item there.
        if (depth >= kMaxTableDepth)
            TRACED_THROW(LuaError("Table nesting too deep to convert to a value."));
        read.path.push_back(identity);
        LuaValueMap table;
        lua_pushnil(L);
        while (lua_next(L, index) != 0)
        {
            LuaValue key = readValue(L, -2, depth + 1, read);
            LuaValue item = readValue(L, -1, depth + 1, read);
            // Distinct Lua keys can become equal values, such as two tables with the same
            // contents; emplace keeps the first one lua_next delivers.
            table.emplace(std::move(key), std::move(item));
            // Removes the item but leaves the key, which lua_next needs to find the following
            // pair.
            lua_pop(L, 1);
        }
        read.path.pop_back();
        return LuaValue(std::move(table));
    }
    case LUA_TFUNCTION:
    {
        if (lua_iscfunction(L, index))
            return LuaValue(LuaFunction(lua_tocfunction(L, index)));
        std::string chunk;
        // lua_dump works on the function at the top of the stack, so a copy goes there first.
        lua_pushvalue(L, index);
        const int failed = lua_dump(L, appendDump, &chunk);
        lua_pop(L, 1);
        if (failed != 0)
            TRACED_THROW(LuaMemoryError("not enough memory to dump a Lua function"));
        chargeBytes(read, chunk.size());
        return LuaValue(LuaFunction::fromBinaryChunk(std::move(chunk)));
    }
    case LUA_TLIGHTUSERDATA:
        return LuaValue(LuaUserData::light(lua_touserdata(L, index)));
    case LUA_TUSERDATA:
        chargeBytes(read, lua_objlen(L, index));
        return LuaValue(LuaUserData::full(
            std::string(static_cast<const char*>(lua_touserdata(L, index)), lua_objlen(L, index))));
    default: // nil, none, thread
        return LuaValue();
    }
}

} // namespace

LuaValue toLuaValue(lua_State* L, int index)
{
    LuaReadBudget budget;
    return toLuaValue(L, index, budget);
}

// Passing one budget to several calls limits their combined size, whereas the overload above
// starts afresh each time.
LuaValue toLuaValue(lua_State* L, int index, LuaReadBudget& budget)
{
    if (index < 0 && index > LUA_REGISTRYINDEX)
        index = lua_gettop(L) + index + 1;
    // Grow the stack before any C++ object exists: growing may raise a Lua memory error.
    if (!lua_checkstack(L, kReadStackReserve))
        TRACED_THROW(LuaError("no stack space to read a Lua value"));
    const int top = lua_gettop(L);
    ReadState read{{}, budget};
    try
    {
        return readValue(L, index, 0, read);
    }
    catch (...)
    {
        // A throw in the middle of a traversal leaves keys and items of the open tables on the
        // stack; this drops them.
        lua_settop(L, top);
        throw;
    }
}

// Runs where Lua errors may longjmp: no local here may need a destructor.
void pushLuaValue(lua_State* L, const LuaValue& value, bool allowBinaryChunks, int* loadStatus)
{
    // On success exactly one value is added. loadStatus is written just when a function is refused
    // or fails to load; other errors leave it untouched.
    switch (value.value.index())
    {
    case 0:
        lua_pushnil(L);
        return;
    case 1:
        lua_pushboolean(L, *std::get_if<bool>(&value.value) ? 1 : 0);
        return;
    case 2:
        lua_pushnumber(L, *std::get_if<double>(&value.value));
        return;
    case 3:
    {
        const std::string* text = std::get_if<std::string>(&value.value);
        lua_pushlstring(L, text->data(), text->size());
        return;
    }
    case 4:
    {
        const LuaValueMap* table = std::get_if<LuaValue::Table>(&value.value)->get();
        // One slot for the table and two for the pair being built; nested tables reserve their
        // own.
        luaL_checkstack(L, 3, "table too deep to push");
        lua_createtable(L, 0, static_cast<int>(table->size()));
        for (const auto& entry : *table)
        {
            pushLuaValue(L, entry.first, allowBinaryChunks, loadStatus);
            pushLuaValue(L, entry.second, allowBinaryChunks, loadStatus);
            // Stores without metamethods and pops the pair. A nil or NaN key, which the C++ map
            // can hold, makes this raise an error.
            lua_rawset(L, -3);
        }
        return;
    }
    case 5:
    {
        const LuaFunction* function = std::get_if<LuaFunction>(&value.value);
        if (function->getKind() == LuaFunction::Kind::cFunction)
        {
            lua_pushcfunction(L, function->getCFunction());
            return;
        }
        const std::string& data = function->getData();
        // Lua picks its loader by the first byte, so source text starting with the signature byte
        // counts as binary too.
        const bool binary = function->getKind() == LuaFunction::Kind::binaryChunk ||
                            (!data.empty() && data[0] == LUA_SIGNATURE[0]);
        if (binary && !allowBinaryChunks)
        {
            if (loadStatus != nullptr)
                *loadStatus = LUA_ERRSYNTAX;
            lua_pushstring(L, kBinaryChunkRefused);
            lua_error(L);
        }
        const int status = luaL_loadbuffer(L, data.data(), data.size(), kFunctionChunkName);
        if (status != 0)
        {
            // Raising the error again through lua_error would make a protected call report a
            // run-time error, so the real status, such as a syntax error, travels separately.
            if (loadStatus != nullptr)
                *loadStatus = status;
            lua_error(L);
        }
        return;
    }
    default:
    {
        const LuaUserData* userData = std::get_if<LuaUserData>(&value.value);
        if (userData->isLight())
        {
            lua_pushlightuserdata(L, userData->getPointer());
            return;
        }
        const std::string& bytes = userData->getBytes();
        // Creates a new block with no metatable, filled with a copy of the bytes.
        void* block = lua_newuserdata(L, bytes.size());
        if (!bytes.empty())
            std::memcpy(block, bytes.data(), bytes.size());
        return;
    }
    }
}

} // namespace LuaBind
