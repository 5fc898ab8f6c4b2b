/*
 * Checks a Lua module that turns values into byte strings and back, through scripts run on a Lua
 * state. The expected bytes are built by hand: a leading 0x8E, a type byte, then the payload,
 * where tables nest further values that carry no 0x8E of their own. Encoding, decoding and cloning
 * share one numbering of tables, which is what keeps shared and cyclic tables intact. Later tests
 * feed damaged input and set limits on the state, expecting a Lua error each time. Lengths and
 * doubles appear in little-endian order, so the expectations fit a little-endian host.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "LuaBindingTestSupport.h"
#include "tamber/lua/LuaBindingErrors.h"
#include "tamber/lua/Marshal.h"

namespace
{

// The pop takes off the one value that luaopen_marshal leaves on the stack; the tests then reach
// the module through its global.
int openModule(lua_State* L, void*, int*)
{
    luaopen_marshal(L);
    lua_pop(L, 1);
    return 0;
}

// The test framework builds a new fixture object for each test, so a limit or a bytecode ban set
// on the state in one test does not carry over to the next.
class MarshalTest : public ::testing::Test
{
protected:
    void SetUp() override { lua.runProtected(openModule, nullptr); }

    // The expression is pasted between the parentheses of the call, so an empty one calls encode
    // with no argument.
    std::string bytesOf(const std::string& expression)
    {
        return lua.doString("return marshal.encode(" + expression + ")").at(0).asString();
    }
    // The message after the caller's position, which luaL_error puts first.
    std::string errorOf(const std::string& code)
    {
        const std::string message = LuaBindTest::messageOf([&] { lua.doString(code); });
        const size_t at = message.find("]:1: ");
        return at == std::string::npos ? message : message.substr(at + 5);
    }
    // Handing the bytes over as a global avoids escaping zeros, quotes and line breaks in Lua
    // source.
    void setBytes(const std::string& bytes)
    {
        lua.setGlobal("bytes", LuaBind::LuaValue(bytes));
    }

    LuaBind::LuaState lua;
};

// Pushing characters one at a time keeps zero bytes, which building from a C string would cut off.
// Values up to 0xFF are accepted and narrowed to char.
std::string hexBytes(std::initializer_list<int> values)
{
    std::string out;
    for (int v : values)
        out.push_back(static_cast<char>(v));
    return out;
}

// Copies the double in the host's own layout, so equality holds bit for bit, also for values such
// as -0.1 that have no exact binary form.
std::string doubleBytes(double value)
{
    std::string out(sizeof(value), '\0');
    std::memcpy(out.data(), &value, sizeof(value));
    return out;
}

TEST_F(MarshalTest, ModuleIsGlobalAndLoadedPackage)
{
    EXPECT_TRUE(lua.doString("return marshal == package.loaded.marshal and type(marshal.encode) == 'function' "
                             "and type(marshal.decode) == 'function' and type(marshal.clone) == 'function'")
                    .at(0)
                    .asBoolean());
}

// String and table lengths take four bytes, low byte first. For {'x'} the table length is 0x0F:
// the key takes 1 + 8 bytes, the value 1 + 4 + 1, together 15. A missing argument encodes exactly
// like nil.
TEST_F(MarshalTest, ScalarsEncodeToTheFixedBytes)
{
    struct Case
    {
        const char* expression;
        std::string bytes;
    };
    const std::vector<Case> cases = {
        {"nil", hexBytes({0x8E, 0x00})},
        {"", hexBytes({0x8E, 0x00})},
        {"true", hexBytes({0x8E, 0x01, 0x01})},
        {"false", hexBytes({0x8E, 0x01, 0x00})},
        {"1.5", hexBytes({0x8E, 0x03}) + doubleBytes(1.5)},
        {"-0.1", hexBytes({0x8E, 0x03}) + doubleBytes(-0.1)},
        {"'ab'", hexBytes({0x8E, 0x04, 0x02, 0x00, 0x00, 0x00, 0x61, 0x62})},
        {"'a\\0b'", hexBytes({0x8E, 0x04, 0x03, 0x00, 0x00, 0x00, 0x61, 0x00, 0x62})},
        {"{}", hexBytes({0x8E, 0x05, 0x02, 0x00, 0x00, 0x00, 0x00})},
        // One pair: key 1 as a number, value "x".
        {"{'x'}", hexBytes({0x8E, 0x05, 0x02, 0x0F, 0x00, 0x00, 0x00, 0x03}) + doubleBytes(1.0) +
                      hexBytes({0x04, 0x01, 0x00, 0x00, 0x00, 0x78})},
    };
    for (const Case& c : cases)
        EXPECT_EQ(bytesOf(c.expression), c.bytes) << c.expression;
}

// The string case holds 2000 bytes, half of them zeros, so a length measured by a terminator would
// fail. Each script compares inside Lua and returns one boolean.
TEST_F(MarshalTest, ValuesRoundTrip)
{
    const char* const cases[] = {
        "local v = marshal.decode(marshal.encode(nil)) return v == nil",
        "return marshal.decode(marshal.encode(false)) == false",
        "return marshal.decode(marshal.encode(1e300)) == 1e300",
        "local s = string.rep('a\\0', 1000) return marshal.decode(marshal.encode(s)) == s",
        ("local t = marshal.decode(marshal.encode({1, 2, x = {y = 'z'}, [true] = 4.5})) "
         "return t[1] == 1 and t[2] == 2 and t.x.y == 'z' and t[true] == 4.5"),
        "local t = marshal.clone({a = {b = {c = 'd'}}}) return t.a.b.c == 'd'",
    };
    for (const char* code : cases)
        EXPECT_TRUE(lua.doString(code).at(0).asBoolean()) << code;
}

// A table has to get its number before its pairs are read. Otherwise t.self, met while t is still
// being filled, would have nothing to refer to.
TEST_F(MarshalTest, SharedAndCyclicTablesKeepTheirIdentity)
{
    EXPECT_TRUE(lua.doString("local t = {} t.self = t local u = marshal.decode(marshal.encode(t)) "
                             "return u ~= t and u.self == u")
                    .at(0)
                    .asBoolean());
    // Here s is reached by three paths, one of them a level deeper, and must come out as one table
    // instead of three equal copies.
    EXPECT_TRUE(lua.doString("local s = {n = 1} local u = marshal.decode(marshal.encode({a = s, b = s, c = {s}})) "
                             "return u.a == u.b and u.c[1] == u.a and u.a.n == 1")
                    .at(0)
                    .asBoolean());
    // The second mention is written as a reference: type 5, tag 1, number 2 (after the outer table's 1).
    const std::string bytes = bytesOf("(function() local s = {} return {s, s} end)()");
    EXPECT_NE(bytes.find(hexBytes({0x05, 0x01, 0x02, 0x00, 0x00, 0x00})), std::string::npos);
}

TEST_F(MarshalTest, ConstantsStandForTheirIndexOnBothSides)
{
    // A table that is constants[1] is a reference to 1.
    EXPECT_EQ(lua.doString("local shared = {} return marshal.encode(shared, {shared})").at(0).asString(),
              hexBytes({0x8E, 0x05, 0x01, 0x01, 0x00, 0x00, 0x00}));
    // Encoding writes a as reference 1, and decoding looks up 1 in its own list, which holds b.
    // The two lists have to agree in order, not in the objects they hold.
    EXPECT_TRUE(lua.doString("local a, b = {name = 'a'}, {name = 'b'} "
                             "local u = marshal.decode(marshal.encode({x = a, y = 3}, {a}), {b}) "
                             "return u.x == b and u.y == 3")
                    .at(0)
                    .asBoolean());
    // Numbering starts after the constants: the outer table is 3 when there are two.
    EXPECT_TRUE(lua.doString("local c1, c2 = {}, {} local t = {} t.me = t "
                             "local bytes = marshal.encode(t, {c1, c2}) "
                             "return bytes:find('\\5\\1\\3\\0\\0\\0', 1, true) ~= nil")
                    .at(0)
                    .asBoolean());
    // clone uses its list for both halves, so a listed table comes out as the very same object and
    // is not copied.
    EXPECT_TRUE(lua.doString("local c = {} local u = marshal.clone({c, c}, {c}) return u[1] == c and u[2] == c")
                    .at(0)
                    .asBoolean());
}

TEST_F(MarshalTest, BadArgumentsAndUnencodableValues)
{
    // In the decode case '\142' is decimal for 0x8E, so the bytes are a valid nil and only the
    // second argument can be at fault. A C function is refused at the top level and inside a table
    // alike, and the message gives its name, with the library in front for string.format.
    const std::vector<LuaBindTest::ErrorCase> cases = {
                 {"marshal.encode(1, 5)", "bad argument #2 to encode (expected table)"},
                 {"marshal.decode('\\142\\0', 'x')", "bad argument #2 to decode (expected table)"},
                 {"marshal.encode(coroutine.create(function() end))", "invalid value type (thread)"},
                 {"marshal.encode({io.stdout})", "attempt to encode userdata (no __persist hook)"},
                 {"marshal.encode(setmetatable({}, {__persist = function() return 1 end}))",
                  "__persist must return a function"},
                 {"marshal.encode(print)", "attempt to persist a C function 'print'"},
                 {"marshal.encode({f = string.format})", "attempt to persist a C function 'string.format'"},
    };
    for (const LuaBindTest::ErrorCase& c : cases)
        EXPECT_EQ(errorOf(c.code), c.message) << c.code;
    // Three hundred nested tables are more than encode accepts. Only the number 200 is looked for,
    // so the rest of the wording may change.
    EXPECT_NE(errorOf("local t = {} for i = 1, 300 do t = {t} end marshal.encode(t)").find("200"), std::string::npos);
}

TEST_F(MarshalTest, MalformedInputIsRefusedWithALuaError)
{
    struct Case
    {
        std::string bytes;
        const char* message;
    };
    // A valid encoding of 'ab'. Dropping its last byte leaves a length of 2 with one byte behind
    // it.
    const std::string ab = hexBytes({0x8E, 0x04, 0x02, 0x00, 0x00, 0x00, 0x61, 0x62});
    // The checks go from the outside in: header, type byte, payload size, table tag, reference
    // number. A number with two payload bytes instead of eight is cut short. Reference 1 is
    // unknown when no table has been started and no constants were given. Functions and persisted
    // values are refused even with an empty body, since the third argument of decode is absent.
    const std::vector<Case> cases = {
        {"", "bad header"},
        {hexBytes({0x00, 0x00}), "bad magic"},
        {hexBytes({0x8E}), "bad code"},
        {ab.substr(0, ab.size() - 1), "bad code"},
        {hexBytes({0x8E, 0x03, 0x00, 0x00}), "bad code"},
        {hexBytes({0x8E, 0x02}), "bad code"},
        {hexBytes({0x8E, 0x09}), "bad code"},
        // A length of 4 GiB in a short string is never allocated.
        {hexBytes({0x8E, 0x04, 0xFF, 0xFF, 0xFF, 0xFF, 0x61}), "bad code"},
        {hexBytes({0x8E, 0x05, 0x02, 0xFF, 0xFF, 0xFF, 0xFF}), "bad code"},
        // A table whose pairs claim more than their piece holds.
        {hexBytes({0x8E, 0x05, 0x02, 0x02, 0x00, 0x00, 0x00, 0x04, 0x05, 0x00, 0x00, 0x00, 0x61}), "bad code"},
        {hexBytes({0x8E, 0x05, 0x04}), "bad encoded data"},
        {hexBytes({0x8E, 0x05, 0x01, 0x01, 0x00, 0x00, 0x00}), "bad encoded data (unknown reference)"},
        {hexBytes({0x8E, 0x05, 0x01, 0xFF, 0xFF, 0xFF, 0xFF}), "bad encoded data (unknown reference)"},
        {hexBytes({0x8E, 0x06, 0x02, 0x00, 0x00, 0x00, 0x00}), "bad encoded data (functions not allowed)"},
        {hexBytes({0x8E, 0x07, 0x03, 0x00, 0x00, 0x00, 0x00}), "bad encoded data (persisted value without a constructor)"},
        // A nil key.
        {hexBytes({0x8E, 0x05, 0x02, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00}), "bad encoded data (bad key)"},
    };
    for (const Case& c : cases)
    {
        setBytes(c.bytes);
        // PrintToString keeps unprintable bytes readable in the failure message.
        EXPECT_EQ(errorOf("marshal.decode(bytes)"), c.message) << ::testing::PrintToString(c.bytes);
    }
    // Deep nesting ends in an error, not in a C stack overflow.
    std::string deep = hexBytes({0x01, 0x01});
    // Built from the inside out, because a table's length is known only once its content is. The
    // core is the two bytes of true, and each round wraps it as the value of key 1, adding 15
    // bytes: type, tag, four of length and nine of key. A thousand rounds give 15002 bytes.
    for (int i = 0; i < 1000; ++i)
    {
        const std::string pairs = hexBytes({0x03}) + doubleBytes(1.0) + deep;
        const uint32_t length = static_cast<uint32_t>(pairs.size());
        std::string lengthBytes(sizeof(length), '\0');
        std::memcpy(lengthBytes.data(), &length, sizeof(length));
        deep = hexBytes({0x05, 0x02}) + lengthBytes + pairs;
    }
    // The leading 0x8E goes on once, after the nesting is finished.
    setBytes(hexBytes({0x8E}) + deep);
    EXPECT_EQ(errorOf("marshal.decode(bytes)"), "bad encoded data (nested too deeply)");
}

// Decoding is more lenient than encoding here: encode refuses a live thread, yet its type byte 8
// is read as nil. The same goes for type 7 with tag 2, while tag 3 needs a constructor.
TEST_F(MarshalTest, ThreadsAndValueTaggedUserdataDecodeAsNil)
{
    for (const std::string& bytes : {hexBytes({0x8E, 0x08}), hexBytes({0x8E, 0x07, 0x02})})
    {
        setBytes(bytes);
        EXPECT_TRUE(lua.doString("return marshal.decode(bytes) == nil").at(0).asBoolean());
    }
}

// The cloned f needs both its upvalues: with n = 2 and base.k = 10, g(1) is 1 * 2 + 10 = 12 and
// g(5) is 20. Functions go through the same numbering as tables, as fact, which holds itself as an
// upvalue, shows.
TEST_F(MarshalTest, FunctionsCloneWithTheirUpvaluesAndDecodeOnlyWhenAsked)
{
    EXPECT_TRUE(lua.doString("local base = {k = 10} local n = 2 "
                             "local function f(x) return x * n + base.k end "
                             "local g = marshal.clone(f) "
                             "return g ~= f and g(5) == f(5) and g(1) == 12")
                    .at(0)
                    .asBoolean());
    // Two closures sharing one table keep sharing it; a recursive function keeps calling itself.
    EXPECT_TRUE(lua.doString("local s = {} local function fact(n) return n <= 1 and 1 or n * fact(n - 1) end "
                             "local u = marshal.clone({fact, s, function() return s end}) "
                             "return u[1](5) == 120 and u[3]() == u[2]")
                    .at(0)
                    .asBoolean());
    EXPECT_EQ(errorOf("marshal.decode(marshal.encode(function() return 1 end))"),
              "bad encoded data (functions not allowed)");
    // The number 1 counts as true in Lua but is not enough here; functions are accepted when the
    // boolean true is passed.
    EXPECT_EQ(errorOf("marshal.decode(marshal.encode(function() return 1 end), nil, 1)"),
              "bad encoded data (functions not allowed)");
    EXPECT_EQ(lua.doString("return marshal.decode(marshal.encode(function() return 7 end), nil, true)()")
                  .at(0)
                  .asNumber(),
              7);
}

// The ban on binary chunks outranks the third argument of decode. It has to cover constructors
// too, as they travel as functions and would run during decoding.
TEST_F(MarshalTest, StateThatRefusesBytecodeNeverLoadsDecodedFunctions)
{
    lua.setBinaryChunksAllowed(false);
    EXPECT_EQ(errorOf("marshal.decode(marshal.encode(function() return 1 end), nil, true)"),
              "bad encoded data (functions not allowed)");
    // A persisted value's constructor is a function too.
    EXPECT_EQ(errorOf("local t = setmetatable({}, {__persist = function() return function() return {} end end}) "
                      "marshal.decode(marshal.encode(t), nil, true)"),
              "bad encoded data (functions not allowed)");
    // clone makes its bytes itself from live functions.
    EXPECT_EQ(lua.doString("return marshal.clone(function() return 3 end)()").at(0).asNumber(), 3);
}

// The hook gets the original table and returns a function whose upvalues carry the data, here v =
// 4; running it on decoding makes the new value. That value takes a number like a plain table
// does. If only one side counted it, the later references to s in {p, s, p, s} would point at the
// wrong entry.
TEST_F(MarshalTest, PersistedValuesAreRebuiltByTheirConstructor)
{
    EXPECT_TRUE(lua.doString("local mt = {} "
                             "mt.__persist = function(t) local v = t.v return function() "
                             "return setmetatable({v = v, rebuilt = true}, mt) end end "
                             "local p = setmetatable({v = 4}, mt) "
                             "local u = marshal.clone({p, p, {p}}) "
                             "return u[1].rebuilt and u[1].v == 4 and u[2] == u[1] and u[3][1] == u[1] "
                             "and getmetatable(u[1]).__persist ~= nil")
                    .at(0)
                    .asBoolean());
    // A persisted table mentioned before and after a shared plain table: references on both sides line up.
    EXPECT_TRUE(lua.doString("local mt = {__persist = function() return function() return {p = true} end end} "
                             "local p, s = setmetatable({}, mt), {} "
                             "local u = marshal.clone({a = {p, s, p, s}}) "
                             "local a = u.a return a[1].p and a[1] == a[3] and a[2] == a[4] and a[2] ~= a[1]")
                    .at(0)
                    .asBoolean());
}

TEST_F(MarshalTest, LimitsOfTheStateHoldDuringDecoding)
{
    // A constructor that never ends is stopped by the instruction limit.
    lua.setInstructionLimit(100000);
    // Encoding this table is quick; the endless loop starts only when the decoding half of clone
    // calls the constructor, so the limit must also hold there.
    EXPECT_NE(errorOf("local t = setmetatable({}, {__persist = function() return function() while true do end end end}) "
                      "marshal.clone(t)")
                  .find(LuaBind::kInstructionLimitMessage),
              std::string::npos);
}

TEST_F(MarshalTest, EveryDecodedValueCostsAnInstruction)
{
    // One table whose piece repeats the pair [1] = true: decoding it allocates
    // nothing past the first pair, so only a charge per value bounds the work.
    const auto repeatedPairs = [](uint32_t pairs) {
        // A pair takes 11 bytes: nine for the key and two for the value.
        const std::string pair = hexBytes({LUA_TNUMBER}) + doubleBytes(1.0) + hexBytes({LUA_TBOOLEAN, 1});
        std::string bytes = hexBytes({0x8E, LUA_TTABLE, 2});
        // Two million pairs make 22,000,000 bytes, well inside the 32-bit length field. Raising
        // the count past about 390 million would wrap it.
        const uint32_t length = pairs * static_cast<uint32_t>(pair.size());
        bytes.append(reinterpret_cast<const char*>(&length), sizeof(length));
        for (uint32_t i = 0; i < pairs; ++i)
            bytes += pair;
        return bytes;
    };
    setBytes(repeatedPairs(2000000));
    // A thousand pairs are 2000 values, a tenth of the limit of 20000, while the large input has
    // four million. Both strings are in place before the limit is set, and the small one is
    // decoded after the failure to show that the state still works.
    lua.setGlobal("few", LuaBind::LuaValue(repeatedPairs(1000)));
    lua.setInstructionLimit(20000);
    const std::string message = errorOf("marshal.decode(bytes)");
    EXPECT_NE(std::string::npos, message.find(LuaBind::kInstructionLimitMessage)) << message;
    // Within the budget the value decodes as before.
    EXPECT_TRUE(lua.doString("local t = marshal.decode(few) return t[1] == true and next(t, 1) == nil").at(0).asBoolean());
}

} // namespace
