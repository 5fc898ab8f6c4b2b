/*
 * Checks how a Lua failure becomes a C++ exception: the status code picks a class derived from
 * LuaError, and the error value on the Lua stack supplies the text. Bare codes are tried first,
 * then a hand-made error value, then scripts that really fail. Where a state is used, the stack
 * must be empty again afterwards.
 */
#include <gtest/gtest.h>

#include "tamber/lua/LuaBindingErrors.h"
#include "tamber/lua/LuaBindingState.h"

using namespace LuaBind;

TEST(LuaErrorTest, StatusCodesMapToErrorClasses)
{
    struct Case
    {
        int status;
        std::function<bool(const LuaError&)> isExpectedClass;
    };
    // 99 is no Lua status, so it must give LuaError itself. That row compares typeid, because a
    // dynamic_cast to the base would accept the derived classes too.
    const std::vector<Case> cases = {
        {LUA_ERRRUN, [](const LuaError& e) { return dynamic_cast<const LuaRunTimeError*>(&e) != nullptr; }},
        {LUA_ERRSYNTAX, [](const LuaError& e) { return dynamic_cast<const LuaSyntaxError*>(&e) != nullptr; }},
        {LUA_ERRMEM, [](const LuaError& e) { return dynamic_cast<const LuaMemoryError*>(&e) != nullptr; }},
        {LUA_ERRERR, [](const LuaError& e) { return dynamic_cast<const LuaErrorError*>(&e) != nullptr; }},
        {LUA_ERRFILE, [](const LuaError& e) { return dynamic_cast<const LuaFileError*>(&e) != nullptr; }},
        {99, [](const LuaError& e) { return typeid(e) == typeid(LuaError); }},
    };
    for (const Case& c : cases)
    {
        try
        {
            throwLuaError(c.status, "message " + std::to_string(c.status));
        }
        catch (const LuaError& e)
        {
            EXPECT_TRUE(c.isExpectedClass(e)) << "status " << c.status;
            EXPECT_EQ("message " + std::to_string(c.status), e.what());
        }
    }
}

TEST(LuaErrorTest, ErrorValueThatIsNoStringGivesTheStandardText)
{
    LuaState lua(false);
    lua_State* L = lua.getState();
    lua_newtable(L);
    try
    {
        throwLuaError(L, LUA_ERRRUN);
        FAIL();
    }
    catch (const LuaRunTimeError& e)
    {
        EXPECT_STREQ("Sorry, there is no additional information about this error.", e.what());
    }
    EXPECT_EQ(0, lua_gettop(L)); // the error value was popped

    LuaState full(true);
    try
    {
        full.doString("error({})");
        FAIL();
    }
    catch (const LuaRunTimeError& e)
    {
        EXPECT_STREQ(kNoErrorInformation, e.what());
    }
}

TEST(LuaErrorTest, RealFailuresRaiseTheirClassWithLuasMessage)
{
    LuaState lua(true);
    try
    {
        lua.doString("x = = 1", "Settings/broken.lua");
        FAIL();
    }
    catch (const LuaSyntaxError& e)
    {
        // rfind with position 0 tests whether the message starts with this text; what Lua writes
        // after it is left open.
        EXPECT_EQ(std::string(e.what()).rfind("[string \"Settings/broken.lua\"]:1:", 0), 0u) << e.what();
    }
    try
    {
        lua.doString("local t = nil; return t.x", "=boot");
        FAIL();
    }
    catch (const LuaRunTimeError& e)
    {
        // A chunk name that starts with '=' is shown as it stands, here boot, while a plain name
        // like the one above appears as [string "..."].
        EXPECT_STREQ("boot:1: attempt to index local 't' (a nil value)", e.what());
    }
    // A message handler that fails itself.
    lua.doString("function badHandler(m) error('again') end");
    try
    {
        // The third argument names the global function used as message handler. Its own failure
        // replaces 'first', and the status becomes LUA_ERRERR.
        lua.doString("error('first')", "=x", "badHandler");
        FAIL();
    }
    catch (const LuaErrorError& e)
    {
        EXPECT_STREQ("error in error handling", e.what());
    }
    EXPECT_EQ(0, lua_gettop(lua.getState()));
}

TEST(LuaErrorTest, ErrorFrameAndTypeMismatchTexts)
{
    EXPECT_EQ("Error found when calling 'get': Type mismatch: 'userdata' was expected but 'string' was found.",
              errorFrame("get", TypeMismatchError("userdata", "string").what()));
    const TypeMismatchError e("table", "nil");
    EXPECT_EQ("table", e.getExpectedType());
    EXPECT_EQ("nil", e.getFoundType());
}
