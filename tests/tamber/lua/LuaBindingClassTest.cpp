/*
 * Drives a C++ class through its Lua binding: the class is described once, registered in a state
 * and then called from Lua snippets whose results, error texts and object counts are compared with
 * exact values. The fixture binds one counter as the global obj without giving Lua ownership, so
 * tests can read its total from C++ after a script has changed it. Ownership is checked through a
 * shared count of living objects, which must come back to its earlier value after a forced
 * collection, a delete or the closing of a state.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "LuaBindingTestSupport.h"
#include "tamber/lua/LuaBindingClass.h"
#include "utilities/Exceptions.h"

using namespace LuaBind;
using LuaBindTest::messageOf;

namespace
{

class cCounter
{
public:
    // Atomic because ConcurrentStatesShareOneClassDescription makes and destroys counters on two
    // threads.
    static inline std::atomic<int> alive{0};

    explicit cCounter(double start = 0, LuaState* lua = nullptr) : total(start), lua(lua) { ++alive; }
    ~cCounter() { --alive; }

    LuaValueList add(const LuaValueList& args)
    {
        // The list holds only the values after the object, so at(0) is the 5 of obj:add(5). A
        // value of another type makes asNumber throw before total changes.
        total += args.at(0).asNumber();
        return {LuaValue(total)};
    }
    LuaValueList echo(const LuaValueList& args) { return args; }
    LuaValueList failStd(const LuaValueList&) { throw std::runtime_error("bad thing"); }
    LuaValueList failLua(const LuaValueList&) { TRACED_THROW(LuaError("get() Bad parameters!")); }
    // Throws something outside std::exception, so the wrapper has no text to take and must use its
    // fixed message.
    LuaValueList failOther(const LuaValueList&) { throw 42; }
    // Runs Lua again from inside a method.
    LuaValueList reenter(const LuaValueList& args) { return lua->doString(args.at(0).asString()); }

    double total;
    // Used by reenter alone. Counters made by cCounter.new get null here, since the factory passes
    // just the start value, so reenter may be called only on a counter built with a state, such as
    // the fixture's.
    LuaState* lua;
};

const LuaClass<cCounter>& counterClass()
{
    // Built on first use and shared from then on; C++ runs the initializer once even if two
    // threads arrive together, which the concurrent test relies on.
    static const LuaClass<cCounter> description = [] {
        // Factory behind cCounter.new: without an argument the total starts at 0, and new(10)
        // followed by add(1) gives 11. The raw pointer passes to the binding, which then has to
        // delete it.
        LuaClass<cCounter> c("cCounter", [](const LuaValueList& args) {
            return new cCounter(args.empty() ? 0 : args[0].asNumber());
        });
        // The order counts: getMethodNames is expected to return the names as they are added here,
        // which is not alphabetical, with failStd before failLua.
        c.addMethod("add", &cCounter::add);
        c.addMethod("echo", &cCounter::echo);
        c.addMethod("failStd", &cCounter::failStd);
        c.addMethod("failLua", &cCounter::failLua);
        c.addMethod("failOther", &cCounter::failOther);
        c.addMethod("reenter", &cCounter::reenter);
        return c;
    }();
    return description;
}

class LuaClassTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        counterClass().registerIn(lua);
        // The class has to be registered first, or binding an object throws. The final false keeps
        // ownership with the fixture, so neither a collection nor the closing of the state may
        // delete counter.
        counterClass().setGlobalObject(lua, "obj", &counter, false);
    }

    LuaState lua{true};
    // Declared after lua and therefore destroyed before it: obj may still refer to this counter
    // when the state closes, so closing must leave unowned objects alone.
    cCounter counter{0, &lua};
};

} // namespace

TEST_F(LuaClassTest, RegistrationBuildsClassTableAndMetatable)
{
    // The class table is both the metatable of its objects and its own __index, so the lookup of
    // obj:add goes from the userdata to cCounter and finds the method there.
    const LuaValueList r = lua.doString(
        "local mt = __Diluculum__Class_Metatables.cCounter "
        "return cCounter.classname, mt == cCounter, getmetatable(obj) == cCounter, cCounter.__index == cCounter, "
        "type(cCounter.new), type(cCounter.delete), type(cCounter.__gc), type(cCounter.add), type(obj)");
    const std::vector<LuaValue> expected = {LuaValue("cCounter"), LuaValue(true),       LuaValue(true),
                                            LuaValue(true),       LuaValue("function"), LuaValue("function"),
                                            LuaValue("function"), LuaValue("function"), LuaValue("userdata")};
    EXPECT_EQ(expected, r);

    // A second class joins the existing metatable registry.
    LuaClass<cCounter> other("cOther");
    other.registerIn(lua);
    EXPECT_TRUE(lua.doString("return __Diluculum__Class_Metatables.cCounter == cCounter and "
                             "__Diluculum__Class_Metatables.cOther == cOther")[0]
                    .asBoolean());
    EXPECT_EQ((std::vector<std::string>{"add", "echo", "failStd", "failLua", "failOther", "reenter"}),
              counterClass().getMethodNames());
}

TEST_F(LuaClassTest, ColonCallsPassArgumentListsAndResults)
{
    EXPECT_EQ(5, lua.doString("return obj:add(5)")[0].asNumber());
    EXPECT_EQ(5, counter.total);
    // The result count needs its own call inside select, because assigning to four locals drops
    // the fifth value, the trailing nil. The doubled backslash hands Lua the escape \0, which
    // makes a string of three bytes with a zero in the middle.
    const LuaValueList r = lua.doString(
        "local a, b, c, d = obj:echo(1, nil, 'a\\0b', { x = { 2 } }, nil) "
        "return select('#', obj:echo(1, nil, 'a\\0b', { x = { 2 } }, nil)), a, b, c, d.x[1]");
    EXPECT_EQ(5, r[0].asNumber()); // trailing nils are part of the list
    EXPECT_EQ(1, r[1].asNumber());
    EXPECT_EQ(LUA_TNIL, r[2].type());
    // The length is given because a std::string built from the literal alone would stop at the
    // zero byte.
    EXPECT_EQ(std::string("a\0b", 3), r[3].asString());
    EXPECT_EQ(2, r[4].asNumber());
    // An empty list comes back as no values at all, not as one nil.
    EXPECT_EQ(0, lua.doString("return select('#', obj:echo())")[0].asNumber());
}

TEST_F(LuaClassTest, DotInsteadOfColonReportsTypeMismatch)
{
    // A dot call puts 5 where the object belongs, so the check of the first argument fails before
    // the method runs, and total stays 0. The bare userdata in the last row has the right Lua
    // type, so the expected name in its message changes from 'userdata' to the class name.
    LuaBindTest::expectRunTimeErrors(
        lua,
        {
            {"obj.add(5)",
             "Error found when calling 'add': Type mismatch: 'userdata' was expected but 'number' was found."},
            {"obj.echo('x')",
             "Error found when calling 'echo': Type mismatch: 'userdata' was expected but 'string' was found."},
            {"obj.add()",
             "Error found when calling 'add': Type mismatch: 'userdata' was expected but 'no value' was found."},
            {"obj.add(newproxy(false))",
             "Error found when calling 'add': Type mismatch: 'cCounter' was expected but 'userdata' was found."},
        });
    EXPECT_EQ(0, counter.total);
}

TEST_F(LuaClassTest, ForgedAndForeignUserdataAreRefused)
{
    // A second class whose objects must not pass for counters.
    LuaClass<cCounter> other("cOther");
    // Both descriptions use the same C++ type, so telling stranger from a counter has to rest on
    // the class an object was bound with.
    other.addMethod("add", &cCounter::add);
    other.registerIn(lua);
    cCounter stranger;
    other.setGlobalObject(lua, "stranger", &stranger, false);
    // Scripts cannot change a userdata's metatable or see the registry; C code
    // could, so the test forges from C: forge(u, mt), realMetatable(o), registry.
    lua_State* L = lua.getState();
    // lua_settop cuts or pads the stack to exactly two values, so lua_setmetatable takes the table
    // from the top and gives it to the first. Unlike Lua's own setmetatable, the C function
    // accepts a userdata.
    lua_register(L, "forge", [](lua_State* S) {
        lua_settop(S, 2);
        lua_setmetatable(S, 1);
        return 0;
    });
    // lua_getmetatable returns 0 and pushes nothing when there is no metatable, and 1 with the
    // table pushed otherwise, so its return value doubles as the number of Lua results.
    lua_register(L, "realMetatable", [](lua_State* S) { return lua_getmetatable(S, 1); });
    lua_pushvalue(L, LUA_REGISTRYINDEX);
    lua_setglobal(L, "registry");

    const char* mismatch = "Error found when calling 'add': Type mismatch: 'cCounter' was expected but 'userdata' was found.";
    // The forged metatable is the class table, so u:add is found and the call gets as far as the
    // check of its first argument. The refusal must come from what the userdata holds, since its
    // metatable looks right.
    LuaBindTest::expectRunTimeErrors(
        lua,
        {
            // An empty userdata with the class metatable.
            {"local u = newproxy(false) forge(u, realMetatable(obj)) u:add(1)", mismatch},
            // A userdata of Lua's own with the class metatable.
            {"local f = io.tmpfile() forge(f, cCounter) f:add(1)", mismatch},
            // An object of another class, called as a counter.
            {"cCounter.add(stranger, 1)", mismatch},
            {"forge(stranger, cCounter) stranger:add(1)", mismatch},
            {"local u = newproxy(false) forge(u, cCounter) u:delete()",
             "Error found when calling 'delete': Type mismatch: 'cCounter' was expected but 'userdata' was found."},
        });
    EXPECT_EQ(0, counter.total);
    EXPECT_EQ(0, stranger.total);

    // Collecting forged objects, or a real object under another class's
    // metatable, frees nothing that the binding did not make and own.
    const int before = cCounter::alive;
    // Setting f to nil matters, since a local that is still in scope would keep the file alive.
    // The full collection at the end runs the pending finalizers at once, so the count compared
    // below is settled.
    lua.doString("for i = 1, 10 do local u = newproxy(false) forge(u, cCounter) end "
                 "local f = io.tmpfile() forge(f, cCounter) f = nil "
                 "local box = registry['LuaBind.CallBox'] "
                 "for i = 1, 10 do forge(newproxy(false), box) end "
                 "cCounter.__gc(stranger) cOther.__gc(obj) "
                 "collectgarbage('collect')");
    EXPECT_EQ(before, cCounter::alive);
    // This gives 1 because no refused call above changed the total; the same call at the end of
    // the test gives 2.
    EXPECT_EQ(1, lua.doString("return obj:add(1)")[0].asNumber());

    // An owned object collected under another class's metatable is destroyed as what it is.
    lua.doString("local c = cCounter.new(1) forge(c, realMetatable(stranger)) c = nil collectgarbage('collect')");
    EXPECT_EQ(before, cCounter::alive);

    // The runner the binding keeps in the registry takes nothing from scripts.
    lua.doString("for _, f in pairs(registry) do if type(f) == 'function' then "
                 "pcall(f, newproxy(false)) pcall(f, obj) pcall(f) end end");
    EXPECT_EQ(2, lua.doString("return obj:add(1)")[0].asNumber());
}

TEST_F(LuaClassTest, ExceptionsInMethodsBecomeLuaErrors)
{
    LuaBindTest::expectRunTimeErrors(
        lua,
        {
            {"obj:failStd()", "Error found when calling 'failStd': bad thing"},
            {"obj:failLua()", "Error found when calling 'failLua': get() Bad parameters!"},
            {"obj:failOther()", "Error found when calling 'failOther': Unknown exception caught by wrapper."},
            {"obj:add('x')",
             "Error found when calling 'add': Type mismatch: 'number' was expected but 'string' was found."},
            // The frame names the function as Lua called it, with no source position.
            {"local f = obj.failStd; f(obj)", "Error found when calling 'f': bad thing"},
        });
    // Scripts can catch them, and the state goes on working.
    const LuaValueList r = lua.doString("local ok, m = pcall(obj.failStd, obj) return ok, m, obj:add(2)");
    EXPECT_FALSE(r[0].asBoolean());
    EXPECT_EQ("Error found when calling 'failStd': bad thing", r[1].asString());
    // The result is 2 because the failed add('x') left the total at 0.
    EXPECT_EQ(2, r[2].asNumber());
    EXPECT_EQ(0, lua_gettop(lua.getState()));
}

TEST_F(LuaClassTest, TheArgumentsOfACallShareOneConversionLimit)
{
    // Lua holds a string once however often it is passed; the C++ copy holds
    // it once per argument. 100 arguments of one 1 MiB string would be a
    // 100 MiB list, and each argument alone is small.
    lua.doString("big = string.rep('x', 2^20) numbers = {} for i = 1, 300000 do numbers[i] = i end", "=setup");
    struct Case
    {
        // Body of a Lua function whose return values become the arguments of obj:echo.
        const char* arguments;
        bool refused;
    };
    const Case cases[] = {
        {"local a = {} for i = 1, 100 do a[i] = big end return unpack(a)", true},
        {"local a = {} for i = 1, 10 do a[i] = big end return unpack(a)", false},
        {"return numbers, numbers", true}, // 600,000 values each, more than a conversion copies together
        {"return numbers", false},
    };
    for (const Case& c : cases)
    {
        // The second result is the error text after a refusal and the number of echoed values
        // otherwise. The and/or chain stops at e when the first call failed, so a refused list is
        // not sent again outside pcall, where it would end the chunk.
        const LuaValueList r = lua.doString(std::string("local function args() ") + c.arguments +
                                            " end local ok, e = pcall(obj.echo, obj, args()) "
                                            "return ok, not ok and e or select('#', obj:echo(args()))");
        ASSERT_EQ(2u, r.size()) << c.arguments;
        EXPECT_EQ(!c.refused, r[0].asBoolean()) << c.arguments;
        if (c.refused)
        {
            EXPECT_EQ("Error found when calling 'echo': Lua value too large to convert.", r[1].asString())
                << c.arguments;
        }
    }
    EXPECT_EQ(0, lua_gettop(lua.getState()));
}

TEST_F(LuaClassTest, MethodBodiesMayRunLuaAgain)
{
    // The inner chunk runs on the same state while the outer call is still active. Its three
    // values return as a list that becomes the results of reenter, with 4 from adding to a total
    // of 0.
    const LuaValueList r = lua.doString("return obj:reenter('return 1, obj:add(4), 3')");
    EXPECT_EQ((LuaValueList{LuaValue(1), LuaValue(4), LuaValue(3)}), r);
    // The inner error leaves the nested doString as a C++ exception, passes through reenter and is
    // framed with that method's name; the position in the text is the inner chunk's.
    EXPECT_EQ("Error found when calling 'reenter': [string \"Diluculum Lua chunk\"]:1: inner",
              messageOf([&] { lua.doString("obj:reenter('error(\"inner\")')"); }));
}

TEST_F(LuaClassTest, ObjectsCollectedByLuaWhileTheOwnerKeepsRunning)
{
    const int before = cCounter::alive;
    // Losing the global of an object Lua does not own leaves it alone.
    lua.doString("obj:delete() cCounter.__gc(obj) obj = nil collectgarbage('collect')");
    EXPECT_EQ(before, cCounter::alive);
    counter.add({LuaValue(1)});
    EXPECT_EQ(1, counter.total);

    // Objects made by "new" are owned: the collector destroys them.
    lua.doString("local a = cCounter.new(10) assert(a:add(1) == 11) a = nil collectgarbage('collect')");
    EXPECT_EQ(before, cCounter::alive);

    // "delete" destroys once; later calls find no object.
    EXPECT_EQ("Error found when calling 'add': The object of class 'cCounter' was deleted.",
              messageOf([&] { lua.doString("local b = cCounter.new() b:delete() b:delete() b:add(1)"); }));
    // The second delete passed quietly, since the error above names 'add'. This collection
    // finalizes the object already deleted, which must not lower the count again.
    lua.doString("collectgarbage('collect')");
    EXPECT_EQ(before, cCounter::alive);

    // Owned objects still alive when the state closes are destroyed with it.
    {
        LuaState other(true);
        counterClass().registerIn(other);
        other.doString("keep = cCounter.new(3)");
        // The global keep still reaches the object here, so only closing the state at the end of
        // this block can destroy it.
        EXPECT_EQ(before + 1, cCounter::alive);
    }
    EXPECT_EQ(before, cCounter::alive);
}

TEST_F(LuaClassTest, ObjectsPushedFromCppAndUnregisteredClasses)
{
    auto* owned = new cCounter(7);
    counterClass().pushObject(lua, owned, true);
    lua_setglobal(lua.getState(), "pushed");
    EXPECT_EQ(8, lua.doString("return pushed:add(1)")[0].asNumber());
    // Read while pushed is still alive, hence the expected drop by one after the collection.
    const int alive = cCounter::alive;
    lua.doString("pushed = nil collectgarbage('collect')");
    EXPECT_EQ(alive - 1, cCounter::alive);

    LuaState bare(false);
    cCounter local;
    EXPECT_EQ("class 'cCounter' is not registered in this Lua state",
              messageOf([&] { counterClass().setGlobalObject(bare, "x", &local, false); }));
    // A refused binding must leave no half-made value on the stack.
    EXPECT_EQ(0, lua_gettop(bare.getState()));
}

namespace
{
int probeBody(lua_State* L)
{
    // When the argument is missing, luaL_checkstring raises Lua's error before the std::string
    // exists, so no destructor is pending.
    const std::string mode = luaL_checkstring(L, 1);
    if (mode == "std")
        throw std::runtime_error("disk gone");
    if (mode == "other")
        throw 7;
    lua_pushnumber(L, 12);
    return 1;
}
// The fixed name goes into the text after the frame, while the frame itself uses the name Lua
// called: through the alias p2 the message reads 'p2': probe exception: unknown.
int probe(lua_State* L) { return guardedCall(L, "probe", probeBody); }
} // namespace

TEST(LuaGuardTest, PlainFunctionExceptionsBecomeFramedLuaErrors)
{
    LuaState lua(true);
    lua_register(lua.getState(), "probe", probe);
    EXPECT_EQ(12, lua.doString("return probe('ok')")[0].asNumber());
    EXPECT_EQ("Error found when calling 'probe': probe exception: disk gone",
              messageOf([&] { lua.doString("probe('std')"); }));
    EXPECT_EQ("Error found when calling 'p2': probe exception: unknown",
              messageOf([&] { lua.doString("local p2 = probe p2('other')"); }));
    // Lua's own argument errors pass through unchanged.
    EXPECT_EQ("[string \"Diluculum Lua chunk\"]:1: bad argument #1 to 'probe' (string expected, got no value)",
              messageOf([&] { lua.doString("probe()"); }));
}

TEST(LuaClassConcurrentTest, ConcurrentStatesShareOneClassDescription)
{
    auto work = [] {
        for (int round = 0; round < 20; ++round)
        {
            LuaState lua(true);
            counterClass().registerIn(lua);
            const LuaValueList r = lua.doString(
                "local c = cCounter.new() for i = 1, 50 do c:add(i) end "
                "local ok = pcall(c.add, 1) return c:add(0), ok");
            // The sum of 1 to 50 is 50 * 51 / 2 = 1275, and add(0) reads it without changing it.
            // The failing pcall sends both threads through the error path as well; apart from the
            // description and the living count, each round has a state of its own.
            EXPECT_EQ(1275, r[0].asNumber());
            EXPECT_FALSE(r[1].asBoolean());
        }
    };
    std::thread a(work);
    std::thread b(work);
    a.join();
    b.join();
}
