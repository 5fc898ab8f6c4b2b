/*
 * Checks how LuaValue converts, compares and moves between C++ and a Lua state. The first tests
 * work on values alone: accessor errors, integer conversion, table lookup and key order. The rest
 * send values through a LuaState, with setGlobal and getGlobal or as results of doString, and
 * compare what comes back. Refused conversions are read through messageOf, and an empty Lua stack
 * is then checked, because a state must stay usable after a failed conversion.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "LuaBindingTestSupport.h"
#include "tamber/lua/LuaBindingState.h"
#include "tamber/lua/LuaBindingValue.h"

using namespace LuaBind;
using LuaBindTest::messageOf;

TEST(LuaValueTest, TypedAccessorsThrowTypeMismatchWithLuaTypeNames)
{
    struct Case
    {
        LuaValue value;
        std::function<void(const LuaValue&)> access;
        const char* message;
    };
    // A default LuaValue is nil. asInteger names 'number' as the expected type because Lua has no
    // separate integer type name, and indexing a non-table fails with the same text as asTable.
    const std::vector<Case> cases = {
        {LuaValue("text"), [](const LuaValue& v) { v.asNumber(); },
         "Type mismatch: 'number' was expected but 'string' was found."},
        {LuaValue(1.5), [](const LuaValue& v) { v.asString(); },
         "Type mismatch: 'string' was expected but 'number' was found."},
        {LuaValue(), [](const LuaValue& v) { v.asBoolean(); },
         "Type mismatch: 'boolean' was expected but 'nil' was found."},
        {LuaValue(true), [](const LuaValue& v) { v.asTable(); },
         "Type mismatch: 'table' was expected but 'boolean' was found."},
        {LuaValue("x"), [](const LuaValue& v) { v.asInteger(); },
         "Type mismatch: 'number' was expected but 'string' was found."},
        {LuaValue(LuaValueMap{}), [](const LuaValue& v) { v.asUserData(); },
         "Type mismatch: 'userdata' was expected but 'table' was found."},
        {LuaValue(3), [](const LuaValue& v) { v.asFunction(); },
         "Type mismatch: 'function' was expected but 'number' was found."},
        {LuaValue(3), [](const LuaValue& v) { (void)v[LuaValue(1)]; },
         "Type mismatch: 'table' was expected but 'number' was found."},
    };
    for (const Case& c : cases)
    {
        try
        {
            c.access(c.value);
            ADD_FAILURE() << "no throw for " << c.message;
        }
        catch (const TypeMismatchError& e)
        {
            // Only TypeMismatchError is caught, so an accessor that throws another type fails the
            // test instead of passing on its text.
            EXPECT_STREQ(c.message, e.what());
        }
    }
}

TEST(LuaValueTest, IntegerTruncatesTowardZeroAndClampsOutOfRange)
{
    EXPECT_EQ(2, LuaValue(2.9).asInteger());
    EXPECT_EQ(-2, LuaValue(-2.9).asInteger());
    // 4294967296 is 2^32, so a conversion that passes through 32 bits would fail here.
    EXPECT_EQ(4294967296LL, LuaValue(4294967296.5).asInteger());
    // Casting a double outside the int64_t range, or a NaN, is undefined in C++, so asInteger has
    // to settle these cases itself: the nearest limit, and 0 for NaN.
    EXPECT_EQ(std::numeric_limits<int64_t>::max(), LuaValue(1e300).asInteger());
    EXPECT_EQ(std::numeric_limits<int64_t>::min(), LuaValue(-1e300).asInteger());
    EXPECT_EQ(0, LuaValue(std::nan("")).asInteger());
}

TEST(LuaValueTest, TableIndexingAndKeyOrder)
{
    LuaValueMap map;
    // Inserted as 'b', 10, 2, 'a' so that the expected order 2, 10, 'a', 'b' can only come from
    // the key comparison.
    map[LuaValue("b")] = LuaValue(2);
    map[LuaValue(10)] = LuaValue("ten");
    map[LuaValue(2)] = LuaValue("two");
    map[LuaValue("a")] = LuaValue(1);
    const LuaValue table(map);
    EXPECT_EQ("two", table[LuaValue(2)].asString());
    // A missing key yields nil, as in Lua, and does not throw.
    EXPECT_EQ(LUA_TNIL, table[LuaValue("missing")].type());

    // Numbers ascending first (type code 3), then strings byte-wise (type code 4).
    std::vector<LuaValue> keys;
    for (const auto& entry : table.asTable())
        keys.push_back(entry.first);
    ASSERT_EQ(4u, keys.size());
    EXPECT_EQ(2, keys[0].asNumber());
    EXPECT_EQ(10, keys[1].asNumber());
    EXPECT_EQ("a", keys[2].asString());
    EXPECT_EQ("b", keys[3].asString());
}

TEST(LuaValueTest, StringsWithEmbeddedZerosSurviveTheStack)
{
    // The flag is false where a script needs only the language itself, and true in the tests whose
    // scripts call library functions such as string.rep or print.
    LuaState lua(false);
    // The length is given because a std::string built from the bare literal would stop at the
    // first zero, after 'a'.
    const std::string bytes("a\0b\0\0c", 6);
    lua.setGlobal("s", LuaValue(bytes));
    const LuaValueList results = lua.doString("return s, #s, s .. '\\0'");
    ASSERT_EQ(3u, results.size());
    EXPECT_EQ(bytes, results[0].asString());
    EXPECT_EQ(6, results[1].asNumber());
    EXPECT_EQ(std::string("a\0b\0\0c\0", 7), results[2].asString());
}

TEST(LuaValueTest, NestedTablesRoundTripThroughLua)
{
    LuaState lua(false);
    // The nested table has no key of its own and so takes index 3, after 1 and 'two'.
    const LuaValueList results = lua.doString(
        "return { 1, 'two', { inner = { true, false }, [3.5] = 'x' }, name = 'n\\0z' }");
    ASSERT_EQ(1u, results.size());
    const LuaValue& table = results[0];
    EXPECT_EQ(1, table[LuaValue(1)].asNumber());
    EXPECT_EQ("two", table[LuaValue(2)].asString());
    EXPECT_TRUE(table[LuaValue(3)][LuaValue("inner")][LuaValue(1)].asBoolean());
    EXPECT_FALSE(table[LuaValue(3)][LuaValue("inner")][LuaValue(2)].asBoolean());
    EXPECT_EQ("x", table[LuaValue(3)][LuaValue(3.5)].asString());
    EXPECT_EQ(std::string("n\0z", 3), table[LuaValue("name")].asString());

    // Back into Lua and out again: the same value.
    lua.setGlobal("t", table);
    // inner[2] is false, which is a stored value and not an absent one: the length must still be
    // 2.
    const LuaValueList again = lua.doString("return t, t[3].inner[2], #t[3].inner");
    EXPECT_EQ(table, again[0]);
    EXPECT_FALSE(again[1].asBoolean());
    EXPECT_EQ(2, again[2].asNumber());
}

TEST(LuaValueTest, SelfContainingAndTooDeepTablesAreRefused)
{
    LuaState lua(false);
    EXPECT_EQ("A table that contains itself cannot be converted to a value.",
              messageOf([&] { lua.doString("local t = { 1 }; t.me = t; return t"); }));
    EXPECT_EQ("Table nesting too deep to convert to a value.",
              messageOf([&] { lua.doString("local t = {}; for i = 1, 500 do t = { t } end; return t"); }));
    // Each pass doubles the references, so 41 small tables would unfold into 2^40 copies of the
    // innermost one. Neither the self-containment check nor the nesting check catches this; the
    // size limit must.
    EXPECT_EQ("Lua value too large to convert.",
              messageOf([&] { lua.doString("local t = { 1 } for i = 1, 40 do t = { t, t } end return t"); }));
    // A table met twice but not inside itself is fine, and the stack is clean afterwards.
    const LuaValueList shared = lua.doString("local s = { 7 }; return { a = s, b = s }");
    EXPECT_EQ(7, shared[0][LuaValue("b")][LuaValue(1)].asNumber());
    EXPECT_EQ(0, lua_gettop(lua.getState()));
}

TEST(LuaValueTest, ValuesSharedManyTimesAreRefusedByTheBytesTheyWouldCopy)
{
    // Each reference to a string, a function or a userdata becomes a copy of
    // its bytes; the copies of one conversion (one value, or all results of
    // a run) are limited together.
    LuaState lua(true);
    // big takes 1 MiB. The body has 16384 assignments to different globals, which makes
    // bigFunction large once dumped.
    lua.doString("big = string.rep('x', 2^20) "
                 "local body = {} for i = 1, 2^14 do body[i] = 'v' .. i .. ' = ' .. i end "
                 "bigFunction = loadstring(table.concat(body, '\\n'))",
                 "=setup");
    // Lua holds each big string once, but 100 references would copy 100 MiB. In the unpack case
    // each result would fit alone, so it fails only if the results of a run share one limit.
    const char* tooLarge[] = {
        "local t = {} for i = 1, 100 do t[i] = big end return t",
        "local t = {} for i = 1, 100 do t[big .. i] = true end return t", // distinct strings add up too
        "local a = {} for i = 1, 100 do a[i] = big end return unpack(a)",
        "local a = {} for i = 1, 300 do a[i] = bigFunction end return a",
    };
    for (const char* code : tooLarge)
        EXPECT_EQ("Lua value too large to convert.", messageOf([&] { lua.doString(code); })) << code;
    EXPECT_EQ(0, lua_gettop(lua.getState()));

    // Eleven references to big, about 11 MiB, plus one function stay within the limit, so sharing
    // as such is not refused.
    const LuaValueList fits = lua.doString("local t = {} for i = 1, 10 do t[i] = big end return t, big, bigFunction");
    ASSERT_EQ(3u, fits.size());
    EXPECT_EQ(10u, fits[0].asTable().size());
    EXPECT_EQ(size_t{1} << 20, fits[1].asString().size());
    // At over 256 KiB each, the 300 references in the last refused case come to more than 75 MiB.
    EXPECT_GT(fits[2].asFunction().getData().size(), size_t{256} * 1024) << "the function of the last case is big";
}

TEST(LuaValueTest, FunctionsAndUserdataConvert)
{
    LuaState lua(true);
    const LuaValueList results =
        lua.doString("return function(a) return a * 2 end, print, newproxy(false)");
    ASSERT_EQ(3u, results.size());
    // A Lua function is carried as its dumped bytecode, which starts with the first byte of
    // LUA_SIGNATURE. A C function such as print cannot be dumped and needs its own kind.
    EXPECT_EQ(LuaFunction::Kind::binaryChunk, results[0].asFunction().getKind());
    EXPECT_EQ(LUA_SIGNATURE[0], results[0].asFunction().getData()[0]);
    EXPECT_EQ(LuaFunction::Kind::cFunction, results[1].asFunction().getKind());
    EXPECT_EQ("userdata", results[2].typeName());

    // A dumped function runs again when pushed back.
    lua.setGlobal("doubler", results[0]);
    // The function uses no upvalues; a dump would not carry their values.
    EXPECT_EQ(42, lua.doString("return doubler(21)")[0].asNumber());

    // Only the address of anchor travels through Lua, so the same pointer must come back.
    int anchor = 0;
    lua.setGlobal("p", LuaValue(LuaUserData::light(&anchor)));
    const LuaValue back = lua.getGlobal("p");
    EXPECT_EQ(LUA_TLIGHTUSERDATA, back.type());
    EXPECT_EQ(&anchor, back.asUserData().getPointer());
}
