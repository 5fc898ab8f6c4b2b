/*
 * Turns a Lua value into a byte string and back, and copies one by running both halves over the
 * same bytes. Encoding walks the value recursively, writing a type byte and contents into a
 * growing buffer; tables, functions and userdata also get a number, so that meeting one again
 * writes just that number. Decoding walks the bytes in the same order and hands out the same
 * numbers, with the constants taking 1 to n on both sides. A change to when one side numbers a
 * value must be made on the other too, or later references resolve to the wrong value.
 */
#include "tamber/lua/Marshal.h"

#include <cstdint>
#include <cstring>

#include <lua.hpp>

#include "tamber/lua/LuaBindingGuards.h"

// Every function here runs inside Lua and may raise (longjmp): they hold no
// object with a destructor, and the output buffer is a userdata whose
// finalizer frees it whichever way the call ends.

namespace
{

constexpr unsigned char kMagic = 0x8E;
// The tag follows the type byte of a table, function or userdata: a reference carries a number, a
// value its contents, a persisted value its constructor table.
constexpr unsigned char kTagReference = 1;
constexpr unsigned char kTagValue = 2;
constexpr unsigned char kTagPersisted = 3;
constexpr uint64_t kMaxPiece = 0xFFFFFFFFull;
constexpr const char* kBufferMeta = "tamber.marshal.buffer";

// Output bytes held in memory from the Lua state's own allocator, which is kept here so that
// growing and freeing go through the same one.
struct Buffer
{
    char* data;
    size_t size;
    size_t capacity;
    lua_Alloc allocate;
    void* context;
};

// Runs as the userdata's __gc. The allocator is told the capacity, not the bytes used, because
// that is the size reserve obtained; clearing data makes a second run do nothing.
int freeBuffer(lua_State* L)
{
    Buffer* buffer = static_cast<Buffer*>(lua_touserdata(L, 1));
    if (buffer != nullptr && buffer->data != nullptr)
    {
        buffer->allocate(buffer->context, buffer->data, buffer->capacity, 0);
        buffer->data = nullptr;
        buffer->capacity = 0;
    }
    return 0;
}

Buffer* newBuffer(lua_State* L)
{
    Buffer* buffer = static_cast<Buffer*>(lua_newuserdata(L, sizeof(Buffer)));
    // These fields are set before the steps below, which may raise or attach the finalizer, so
    // freeBuffer never meets an uninitialised pointer.
    buffer->data = nullptr;
    buffer->size = 0;
    buffer->capacity = 0;
    buffer->allocate = lua_getallocf(L, &buffer->context);
    if (luaL_newmetatable(L, kBufferMeta))
    {
        lua_pushcfunction(L, freeBuffer);
        lua_setfield(L, -2, "__gc");
        lua_pushboolean(L, 0);
        lua_setfield(L, -2, "__metatable");
    }
    lua_setmetatable(L, -2);
    return buffer;
}

// False when the memory could not be had; the caller raises once it may.
bool reserve(Buffer& buffer, size_t extra)
{
    if (buffer.size + extra <= buffer.capacity)
        return true;
    // Keeps the needed size at or below SIZE_MAX / 2, so the doubling below cannot wrap round.
    // With size 60, capacity 64 and extra 100, 160 bytes are needed and capacity goes 64, 128,
    // 256.
    if (extra > SIZE_MAX / 2 - buffer.size)
        return false;
    size_t capacity = buffer.capacity < 64 ? 64 : buffer.capacity;
    while (capacity < buffer.size + extra)
        capacity *= 2;
    // If growing fails, the old block is untouched and still belongs to the buffer, so the
    // finalizer frees it.
    void* grown = buffer.allocate(buffer.context, buffer.data, buffer.capacity, capacity);
    if (grown == nullptr)
        return false;
    buffer.data = static_cast<char*>(grown);
    buffer.capacity = capacity;
    return true;
}

void append(lua_State* L, Buffer& buffer, const void* bytes, size_t count)
{
    if (!reserve(buffer, count))
        luaL_error(L, "Out of memory!");
    if (count > 0)
        std::memcpy(buffer.data + buffer.size, bytes, count);
    buffer.size += count;
}

void appendByte(lua_State* L, Buffer& buffer, unsigned char byte)
{
    append(L, buffer, &byte, 1);
}

void appendLength(lua_State* L, Buffer& buffer, size_t length)
{
    if (static_cast<uint64_t>(length) > kMaxPiece)
        luaL_error(L, "buffer too long");
    const uint32_t value = static_cast<uint32_t>(length);
    append(L, buffer, &value, sizeof(value));
}

// Writes a length field to fill in once what it measures is written.
size_t beginPiece(lua_State* L, Buffer& buffer)
{
    // An offset is kept and not a pointer, since the block may move when later appends grow it.
    const size_t at = buffer.size;
    appendLength(L, buffer, 0);
    return at;
}

void endPiece(lua_State* L, Buffer& buffer, size_t at)
{
    // The field itself isn't counted: with the field at offset 10 and 30 bytes written, the piece
    // is 30 - 10 - 4 = 16 bytes long.
    const size_t length = buffer.size - at - sizeof(uint32_t);
    if (static_cast<uint64_t>(length) > kMaxPiece)
        luaL_error(L, "buffer too long");
    const uint32_t value = static_cast<uint32_t>(length);
    std::memcpy(buffer.data + at, &value, sizeof(value));
}

void needStack(lua_State* L, int slots)
{
    // Lua guarantees a C function only a few stack slots, and the recursion here holds several per
    // level, so room is asked for before pushing.
    if (!lua_checkstack(L, slots))
        luaL_error(L, "marshal: out of stack space");
}

// ---- encoding ----

struct Encoder
{
    Buffer* buffer;
    int seen;       ///< stack index of the table value -> reference number
    int32_t next;   ///< the last reference number given
};

// index must be absolute, counted from the bottom of the stack, because values are pushed before
// it is used again. depth is the number of tables, functions and persisted values around this one.
void encodeValue(lua_State* L, Encoder& encoder, int index, int depth);

// Records the value under the next number, keyed by identity, so two tables with equal contents
// get different numbers. rememberValue must give the same number at the matching point of
// decoding.
void numberValue(lua_State* L, Encoder& encoder, int index)
{
    if (encoder.next == INT32_MAX)
        luaL_error(L, "marshal: too many values to number");
    needStack(L, 2);
    lua_pushvalue(L, index);
    lua_pushinteger(L, ++encoder.next);
    lua_rawset(L, encoder.seen);
}

// Writes a reference and returns true when the value at index was numbered already.
bool encodeReference(lua_State* L, Encoder& encoder, int index)
{
    needStack(L, 1);
    lua_pushvalue(L, index);
    lua_rawget(L, encoder.seen);
    if (lua_isnil(L, -1))
    {
        lua_pop(L, 1);
        return false;
    }
    const int32_t reference = static_cast<int32_t>(lua_tointeger(L, -1));
    lua_pop(L, 1);
    // In {t, t} without constants the outer table is 1 and t is 2, so the second t becomes its
    // type byte, this tag and the number 2.
    appendByte(L, *encoder.buffer, kTagReference);
    append(L, *encoder.buffer, &reference, sizeof(reference));
    return true;
}

// Writes the key-value pairs of the table at index as one length-prefixed piece.
void encodePairs(lua_State* L, Encoder& encoder, int index, int depth)
{
    const size_t at = beginPiece(L, *encoder.buffer);
    needStack(L, 3);
    lua_pushnil(L);
    // lua_next reads the table raw, and nothing is written about a metatable, so the decoded table
    // has none.
    while (lua_next(L, index) != 0)
    {
        const int top = lua_gettop(L);
        encodeValue(L, encoder, top - 1, depth);
        encodeValue(L, encoder, top, depth);
        // Only the value goes; lua_next needs the key on the stack to find the following pair.
        lua_pop(L, 1);
    }
    endPiece(L, *encoder.buffer, at);
}

// The value at index has a "__persist" metamethod on the stack top: writes its constructor table.
void encodePersisted(lua_State* L, Encoder& encoder, int index, int depth)
{
    needStack(L, 3);
    lua_pushvalue(L, index);
    lua_call(L, 1, 1);
    if (lua_type(L, -1) != LUA_TFUNCTION)
        luaL_error(L, "__persist must return a function");
    // The returned function goes into slot 1 of a fresh table, where decodePersisted looks for it.
    // Written like any other function, it carries the object's state in its upvalues.
    lua_createtable(L, 1, 0);
    lua_insert(L, -2);
    lua_rawseti(L, -2, 1);
    appendByte(L, *encoder.buffer, kTagPersisted);
    encodePairs(L, encoder, lua_gettop(L), depth);
    lua_pop(L, 1);
    // The decoder numbers the rebuilt value once its constructor ran, so its
    // number comes after everything the constructor table numbered.
    numberValue(L, encoder, index);
}

// A name for a C function, from the globals and the library tables among them.
void pushFunctionName(lua_State* L, int index)
{
    // Searches one level of tables below the globals, giving for example "string.format", and
    // serves only the error text. Keys that are not strings are passed over, because lua_tostring
    // would turn a number key into a string in place and upset lua_next.
    needStack(L, 6);
    lua_pushnil(L);
    while (lua_next(L, LUA_GLOBALSINDEX) != 0)
    {
        if (lua_type(L, -2) == LUA_TSTRING)
        {
            if (lua_rawequal(L, -1, index))
            {
                lua_pop(L, 1);
                return;
            }
            if (lua_type(L, -1) == LUA_TTABLE)
            {
                lua_pushnil(L);
                while (lua_next(L, -2) != 0)
                {
                    if (lua_type(L, -2) == LUA_TSTRING && lua_rawequal(L, -1, index))
                    {
                        // The stack now holds the outer key, its table and the inner key. The
                        // joined name replaces the outer key and the two above it are dropped,
                        // leaving one result.
                        lua_pop(L, 1);
                        lua_pushfstring(L, "%s.%s", lua_tostring(L, -3), lua_tostring(L, -1));
                        lua_replace(L, -4);
                        lua_pop(L, 2);
                        return;
                    }
                    lua_pop(L, 1);
                }
            }
        }
        lua_pop(L, 1);
    }
    lua_pushliteral(L, "?");
}

int dumpWriter(lua_State*, const void* bytes, size_t count, void* context)
{
    Buffer& buffer = *static_cast<Buffer*>(context);
    // A non-zero result makes lua_dump stop and return it, so encodeFunction raises the error
    // after the dump has ended.
    if (!reserve(buffer, count))
        return 1;
    std::memcpy(buffer.data + buffer.size, bytes, count);
    buffer.size += count;
    return 0;
}

void encodeFunction(lua_State* L, Encoder& encoder, int index, int depth)
{
    if (lua_iscfunction(L, index))
    {
        pushFunctionName(L, index);
        luaL_error(L, "attempt to persist a C function '%s'", lua_tostring(L, -1));
    }
    // Numbered before its upvalues are written, so a local function that calls itself meets its
    // own number there and ends as a reference.
    numberValue(L, encoder, index);
    Buffer& buffer = *encoder.buffer;
    appendByte(L, buffer, kTagValue);
    const size_t at = beginPiece(L, buffer);
    needStack(L, 3);
    lua_pushvalue(L, index);
    const int failed = lua_dump(L, dumpWriter, &buffer);
    lua_pop(L, 1);
    if (failed != 0)
        luaL_error(L, "Out of memory!");
    endPiece(L, buffer, at);
    const size_t upvaluesAt = beginPiece(L, buffer);
    // Each non-nil upvalue becomes a pair of slot number and value; skipped slots stay nil after
    // loading. Two closures that shared one local variable each get their own after decoding,
    // though a table held in it is still shared.
    for (int i = 1; lua_getupvalue(L, index, i) != nullptr; ++i)
    {
        if (!lua_isnil(L, -1))
        {
            lua_pushinteger(L, i);
            encodeValue(L, encoder, lua_gettop(L), depth);
            lua_pop(L, 1);
            encodeValue(L, encoder, lua_gettop(L), depth);
        }
        lua_pop(L, 1);
    }
    endPiece(L, buffer, upvaluesAt);
}

void encodeValue(lua_State* L, Encoder& encoder, int index, int depth)
{
    Buffer& buffer = *encoder.buffer;
    const int type = lua_type(L, index);
    switch (type)
    {
    case LUA_TNIL:
        appendByte(L, buffer, LUA_TNIL);
        return;
    case LUA_TBOOLEAN:
        appendByte(L, buffer, LUA_TBOOLEAN);
        appendByte(L, buffer, lua_toboolean(L, index) ? 1 : 0);
        return;
    case LUA_TNUMBER:
    {
        const double number = lua_tonumber(L, index);
        appendByte(L, buffer, LUA_TNUMBER);
        append(L, buffer, &number, sizeof(number));
        return;
    }
    case LUA_TSTRING:
    {
        // Strings are written out at each occurrence and not numbered; the stored length lets them
        // contain zero bytes.
        size_t length = 0;
        const char* text = lua_tolstring(L, index, &length);
        appendByte(L, buffer, LUA_TSTRING);
        appendLength(L, buffer, length);
        append(L, buffer, text, length);
        return;
    }
    case LUA_TTABLE:
    case LUA_TFUNCTION:
    case LUA_TUSERDATA:
        break;
    default:
        luaL_error(L, "invalid value type (%s)", lua_typename(L, type));
    }
    appendByte(L, buffer, static_cast<unsigned char>(type));
    // Looked up before the checks below, so a constant may be a C function or a userdata without
    // __persist, which would otherwise raise. A reference is also accepted beyond the depth limit.
    if (encodeReference(L, encoder, index))
        return;
    // The outermost value has depth 0, so depths 0 to 199 may open a new level. decodeValue
    // applies the same limit, which also bounds the C stack used by the recursion.
    if (depth >= Marshal::kMaxDepth)
        luaL_error(L, "encode: value nested deeper than %d levels", Marshal::kMaxDepth);
    needStack(L, 2);
    if (type == LUA_TFUNCTION)
    {
        encodeFunction(L, encoder, index, depth + 1);
        return;
    }
    const bool persisted = luaL_getmetafield(L, index, "__persist") != 0;
    if (persisted)
    {
        encodePersisted(L, encoder, index, depth + 1);
        return;
    }
    if (type == LUA_TUSERDATA)
        luaL_error(L, "attempt to encode userdata (no __persist hook)");
    // Numbered before its pairs, as decodeValue does, which lets a table contain itself.
    numberValue(L, encoder, index);
    appendByte(L, buffer, kTagValue);
    encodePairs(L, encoder, index, depth + 1);
}

// Checks the optional constants argument and returns its length (0 without one).
int checkConstants(lua_State* L, int index, const char* function)
{
    if (lua_isnoneornil(L, index))
        return 0;
    if (lua_type(L, index) != LUA_TTABLE)
        luaL_error(L, "bad argument #2 to %s (expected table)", function);
    const size_t length = lua_objlen(L, index);
    // Constants take the numbers from 1 to their count, and numbers are int32_t, so the count must
    // leave room for at least one more.
    if (length > static_cast<size_t>(INT32_MAX - 1))
        luaL_error(L, "bad argument #2 to %s (expected table)", function);
    return static_cast<int>(length);
}

// Encodes the value at valueIndex with the constants at constantsIndex; leaves the buffer userdata on the top.
Buffer* encodeTo(lua_State* L, int valueIndex, int constantsIndex, int constantCount)
{
    needStack(L, 6);
    Buffer* buffer = newBuffer(L);
    lua_newtable(L);
    // Numbering goes on after the constants: with two of them, the first new table is 3.
    // decodeFrom starts from the same count, so both sides need the same constants in the same
    // order.
    Encoder encoder{buffer, lua_gettop(L), static_cast<int32_t>(constantCount)};
    for (int i = 1; i <= constantCount; ++i)
    {
        lua_rawgeti(L, constantsIndex, i);
        const int type = lua_type(L, -1);
        // Only these types are looked up in the numbering. A string or number among the constants
        // is left out, yet its position stays reserved.
        if (type == LUA_TTABLE || type == LUA_TFUNCTION || type == LUA_TUSERDATA)
        {
            lua_pushvalue(L, -1);
            lua_rawget(L, encoder.seen);
            const bool known = !lua_isnil(L, -1);
            lua_pop(L, 1);
            if (!known)
            {
                lua_pushinteger(L, i);
                lua_rawset(L, encoder.seen);
                // lua_rawset popped the constant as its key, so the pop at the end of the loop
                // must be skipped.
                continue;
            }
        }
        lua_pop(L, 1);
    }
    appendByte(L, *buffer, kMagic);
    encodeValue(L, encoder, valueIndex, 0);
    lua_pop(L, 1); // the numbering
    return buffer;
}

// ---- decoding ----

struct Decoder
{
    // Points into the source string or buffer, which must stay on the Lua stack while decoding
    // runs.
    const unsigned char* at;
    int refs;        ///< stack index of the table reference number -> value
    int32_t next;    ///< the last reference number given
    bool functionsAllowed;
    bool charged;    ///< values are charged to the state's instruction budget
};

[[noreturn]] void badCode(lua_State* L)
{
    luaL_error(L, "bad code");
    __builtin_unreachable();
}

[[noreturn]] void badData(lua_State* L, const char* why)
{
    luaL_error(L, "bad encoded data (%s)", why);
    __builtin_unreachable();
}

void take(lua_State* L, Decoder& decoder, const unsigned char* end, void* out, size_t count)
{
    // Compares the bytes left with the count before moving the pointer, so an oversized count
    // can't carry it past the end.
    if (static_cast<size_t>(end - decoder.at) < count)
        badCode(L);
    std::memcpy(out, decoder.at, count);
    decoder.at += count;
}

unsigned char takeByte(lua_State* L, Decoder& decoder, const unsigned char* end)
{
    unsigned char byte = 0;
    take(L, decoder, end, &byte, 1);
    return byte;
}

// Reads a length and returns the end of the piece it measures, which must lie inside end.
const unsigned char* takePiece(lua_State* L, Decoder& decoder, const unsigned char* end)
{
    uint32_t length = 0;
    take(L, decoder, end, &length, sizeof(length));
    if (static_cast<size_t>(end - decoder.at) < length)
        badCode(L);
    // The position stays at the start of the piece; the caller reads up to the returned end or
    // jumps to it.
    return decoder.at + length;
}

void rememberValue(lua_State* L, Decoder& decoder)
{
    if (decoder.next == INT32_MAX)
        badData(L, "too many values");
    lua_pushvalue(L, -1);
    lua_rawseti(L, decoder.refs, ++decoder.next);
}

void decodeValue(lua_State* L, Decoder& decoder, const unsigned char* end, int depth);

void pushReference(lua_State* L, Decoder& decoder, const unsigned char* end)
{
    int32_t reference = 0;
    take(L, decoder, end, &reference, sizeof(reference));
    // Only numbers already given out are valid. A table or function is numbered before its
    // contents are read, so a cycle resolves to the partly filled value.
    if (reference < 1 || reference > decoder.next)
        badData(L, "unknown reference");
    lua_rawgeti(L, decoder.refs, reference);
}

// Reads pairs up to pieceEnd into the table on the stack top.
void decodePairs(lua_State* L, Decoder& decoder, const unsigned char* pieceEnd, int depth)
{
    while (decoder.at < pieceEnd)
    {
        decodeValue(L, decoder, pieceEnd, depth);
        // Neither nil nor NaN can be a table key, and NaN is the one number that differs from
        // itself.
        if (lua_isnil(L, -1) || (lua_type(L, -1) == LUA_TNUMBER && lua_tonumber(L, -1) != lua_tonumber(L, -1)))
            badData(L, "bad key");
        decodeValue(L, decoder, pieceEnd, depth);
        lua_rawset(L, -3);
    }
}

// Rebuilds a persisted table or userdata: runs the constructor its table names and numbers the result.
void decodePersisted(lua_State* L, Decoder& decoder, const unsigned char* end, int depth)
{
    const unsigned char* pieceEnd = takePiece(L, decoder, end);
    lua_newtable(L);
    decodePairs(L, decoder, pieceEnd, depth);
    lua_rawgeti(L, -1, 1);
    // With function loading off, a constructor can still arrive as a reference, for instance to a
    // constant.
    if (lua_type(L, -1) != LUA_TFUNCTION)
        badData(L, "persisted value without a constructor");
    lua_call(L, 0, 1);
    lua_remove(L, -2);
    rememberValue(L, decoder);
}

struct ChunkReader
{
    const char* data;
    size_t size;
};

// Hands lua_load the whole chunk on the first call and size 0 on the next, which ends the input.
const char* readChunk(lua_State*, void* context, size_t* size)
{
    ChunkReader* reader = static_cast<ChunkReader*>(context);
    *size = reader->size;
    reader->size = 0;
    return *size > 0 ? reader->data : nullptr;
}

void decodeFunction(lua_State* L, Decoder& decoder, const unsigned char* end, int depth)
{
    if (!decoder.functionsAllowed)
        badData(L, "functions not allowed");
    const unsigned char* chunkEnd = takePiece(L, decoder, end);
    const size_t chunkSize = static_cast<size_t>(chunkEnd - decoder.at);
    // lua_load would also compile source text; requiring the first byte of LUA_SIGNATURE limits it
    // to precompiled chunks. The empty case is tested first, as at[0] would lie beyond the piece.
    if (chunkSize == 0 || decoder.at[0] != static_cast<unsigned char>(LUA_SIGNATURE[0]))
        badData(L, "not a function");
    ChunkReader reader{reinterpret_cast<const char*>(decoder.at), chunkSize};
    if (lua_load(L, readChunk, &reader, "=marshal") != 0)
        badData(L, lua_tostring(L, -1));
    decoder.at = chunkEnd;
    rememberValue(L, decoder);
    const int function = lua_gettop(L);
    const unsigned char* upvaluesEnd = takePiece(L, decoder, end);
    while (decoder.at < upvaluesEnd)
    {
        decodeValue(L, decoder, upvaluesEnd, depth);
        const lua_Number slot = lua_tonumber(L, -1);
        // The range is tested before the cast, so NaN or a huge number never reaches it; 2.5 is
        // then refused because it differs from 2. The type test rejects a string such as "3",
        // which lua_tonumber would convert.
        if (lua_type(L, -1) != LUA_TNUMBER || !(slot >= 1 && slot <= 255) || slot != static_cast<int>(slot))
            badData(L, "bad upvalue");
        const int index = static_cast<int>(slot);
        lua_pop(L, 1);
        decodeValue(L, decoder, upvaluesEnd, depth);
        // The result is null when the loaded function has no upvalue at that index.
        if (lua_setupvalue(L, function, index) == nullptr)
            badData(L, "bad upvalue");
    }
}

// Whether L belongs to a state of the binding, whose allocator keeps its limits.
bool isBindingState(lua_State* L)
{
    void* context = nullptr;
    // The allocator function tells the states apart, so a plain Lua state is not charged for
    // decoding.
    return lua_getallocf(L, &context) == &LuaBind::guardedAllocate && context != nullptr;
}

void decodeValue(lua_State* L, Decoder& decoder, const unsigned char* end, int depth)
{
    // Each value costs an instruction: a piece may repeat one small pair
    // millions of times, which allocates nothing for the budget to see.
    // Nothing here holds a C++ object, so the limit may raise.
    if (decoder.charged)
        LuaBind::spendInstructions(L, 1);
    needStack(L, 4);
    const unsigned char type = takeByte(L, decoder, end);
    switch (type)
    {
    // encodeValue refuses threads, but their type byte is accepted here and gives nil.
    case LUA_TNIL:
    case LUA_TTHREAD:
        lua_pushnil(L);
        return;
    case LUA_TBOOLEAN:
        lua_pushboolean(L, takeByte(L, decoder, end) != 0);
        return;
    case LUA_TNUMBER:
    {
        double number = 0;
        take(L, decoder, end, &number, sizeof(number));
        lua_pushnumber(L, number);
        return;
    }
    case LUA_TSTRING:
    {
        const unsigned char* pieceEnd = takePiece(L, decoder, end);
        lua_pushlstring(L, reinterpret_cast<const char*>(decoder.at), static_cast<size_t>(pieceEnd - decoder.at));
        decoder.at = pieceEnd;
        return;
    }
    case LUA_TTABLE:
    case LUA_TFUNCTION:
    case LUA_TUSERDATA:
        break;
    default:
        badCode(L);
    }
    const unsigned char tag = takeByte(L, decoder, end);
    if (tag == kTagReference)
    {
        pushReference(L, decoder, end);
        return;
    }
    if (depth >= Marshal::kMaxDepth)
        badData(L, "nested too deeply");
    if (type == LUA_TTABLE && tag == kTagValue)
    {
        const unsigned char* pieceEnd = takePiece(L, decoder, end);
        lua_newtable(L);
        rememberValue(L, decoder);
        decodePairs(L, decoder, pieceEnd, depth + 1);
    }
    else if (type == LUA_TFUNCTION && tag == kTagValue)
        decodeFunction(L, decoder, end, depth + 1);
    else if (type == LUA_TUSERDATA && tag == kTagValue)
        lua_pushnil(L);
    else if (tag == kTagPersisted && type != LUA_TFUNCTION)
        decodePersisted(L, decoder, end, depth + 1);
    else
        luaL_error(L, "bad encoded data");
}

// Decodes size bytes at data with the constants at constantsIndex; pushes the value.
void decodeFrom(lua_State* L, const char* data, size_t size, int constantsIndex, int constantCount,
                bool functionsAllowed)
{
    if (size == 0)
        luaL_error(L, "bad header");
    if (static_cast<unsigned char>(data[0]) != kMagic)
        luaL_error(L, "bad magic");
    needStack(L, 4);
    lua_newtable(L);
    Decoder decoder{reinterpret_cast<const unsigned char*>(data) + 1, lua_gettop(L),
                    static_cast<int32_t>(constantCount), functionsAllowed, isBindingState(L)};
    for (int i = 1; i <= constantCount; ++i)
    {
        // Plain values are stored too, so constant i always has number i, and a hole in the list
        // reads back as nil.
        lua_rawgeti(L, constantsIndex, i);
        lua_rawseti(L, decoder.refs, i);
    }
    decodeValue(L, decoder, reinterpret_cast<const unsigned char*>(data) + size, 0);
    lua_remove(L, decoder.refs);
}

// Whether the state takes precompiled chunks: a state of the binding may refuse them, others take them.
bool stateAcceptsBytecode(lua_State* L)
{
    return !isBindingState(L) || LuaBind::guardsOf(L).binaryChunksAllowed;
}

int encode(lua_State* L)
{
    const int constantCount = checkConstants(L, 2, "encode");
    // Fixes the value at index 1 and the constants at 2: extra arguments go and missing ones
    // become nil, so encode() encodes nil.
    lua_settop(L, 2);
    Buffer* buffer = encodeTo(L, 1, 2, constantCount);
    lua_pushlstring(L, buffer->data, buffer->size);
    return 1;
}

int decode(lua_State* L)
{
    size_t size = 0;
    const char* data = luaL_checklstring(L, 1, &size);
    const int constantCount = checkConstants(L, 2, "decode");
    // Bytecode runs unverified: loading it is the caller's explicit choice, and never where the state refuses it.
    const bool functionsAllowed =
        lua_type(L, 3) == LUA_TBOOLEAN && lua_toboolean(L, 3) != 0 && stateAcceptsBytecode(L);
    // The flag has been read and may go, but the string must stay at index 1 because data points
    // into it.
    lua_settop(L, 2);
    decodeFrom(L, data, size, 2, constantCount, functionsAllowed);
    return 1;
}

int clone(lua_State* L)
{
    const int constantCount = checkConstants(L, 2, "clone");
    lua_settop(L, 2);
    // The bytes never leave this call and their functions come from lua_dump of live ones.
    Buffer* buffer = encodeTo(L, 1, 2, constantCount);
    // The buffer userdata that encodeTo left on the stack keeps the bytes alive while they are
    // decoded. Passing true lets functions be cloned even where the state refuses precompiled
    // chunks to decode.
    decodeFrom(L, buffer->data, buffer->size, 2, constantCount, true);
    return 1;
}

const luaL_Reg kFunctions[] = {{"encode", encode}, {"decode", decode}, {"clone", clone}, {nullptr, nullptr}};

} // namespace

int luaopen_marshal(lua_State* L)
{
    luaL_register(L, "marshal", kFunctions);
    return 1;
}
