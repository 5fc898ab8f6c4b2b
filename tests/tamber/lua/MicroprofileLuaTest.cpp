/*
 * Checks the profiler functions offered to Lua against the profiler's own counters. A script opens
 * and closes scopes by name, and the tests read the result back either in C++ or from the table a
 * script receives. The enabled flag, the depth and the figures are global to the process, so each
 * test starts and ends with a reset.
 */
#include <gtest/gtest.h>

#include <string>

#include "../../utilities/TraceCapture.h"
#include "../../utilities/VantorMicroprofileTestHooks.h"
#include "LuaBindingTestSupport.h"
#include "tamber/lua/LuaBindingErrors.h"
#include "tamber/lua/MicroprofileLua.h"
#include "utilities/VantorMicroprofile.h"

namespace
{
class MicroprofileLuaTest : public TraceFixture
{
protected:
    // The reset comes before a test body can enter a scope, so counts such as 3 or 0 are exact
    // whatever ran earlier.
    void SetUp() override
    {
        TraceFixture::SetUp();
        VantorMicroprofile::resetForTesting();
        registerMicroprofileLuaFunctions(lua.getState());
    }
    void TearDown() override
    {
        VantorMicroprofile::resetForTesting();
        TraceFixture::TearDown();
    }

    LuaBind::LuaState lua;
};

TEST_F(MicroprofileLuaTest, RegistersFourFunctions)
{
    for (const char* name : {"microprofileEnable", "microprofileEnter", "microprofileLeave", "microprofileFigures"})
        EXPECT_EQ(lua.doString(std::string("return type(") + name + ")").at(0).asString(), "function") << name;
}

// While profiling is off, a scope leaves no trace, not even a token with zero calls.
TEST_F(MicroprofileLuaTest, ScriptScopesCountOnceEnabled)
{
    EXPECT_TRUE(lua.doString("microprofileEnter('off') microprofileLeave()").empty());
    EXPECT_EQ(VantorMicroprofile::getTokenCount(), 0);
    EXPECT_FALSE(gMicroprofileEnabled);

    EXPECT_TRUE(lua.doString("return microprofileEnable()").empty());
    EXPECT_TRUE(gMicroprofileEnabled);
    // The last leave has no matching enter. The depth must stay at 0 and not drop to -1.
    lua.doString("for i = 1, 3 do microprofileEnter('tick') microprofileLeave() end microprofileLeave()");
    EXPECT_EQ(VantorMicroprofile::getFigures("lua", "tick").calls, 3);
    EXPECT_EQ(gMicroprofileDepth, 0);
}

// The figures reach a script: one table per scope, in the order first entered, native scopes included.
TEST_F(MicroprofileLuaTest, FiguresAreReadableFromAScript)
{
    EXPECT_EQ(lua.doString("return #microprofileFigures()").at(0).asNumber(), 0.0);
    lua.doString("microprofileEnable() for i = 1, 3 do microprofileEnter('tick') microprofileLeave() end");
    {
        // The inner block ends the scope before the figures are read.
        const VantorMicroprofile::cScope native("paint", "native");
    }
    // The three ticks count towards the current frame and none towards the last one, hence 3 and
    // 0. Times vary between runs, so they are only compared with each other and with zero.
    const auto figures = lua.doString(R"(
        local f = microprofileFigures()
        return #f, f[1].group, f[1].name, f[1].calls, f[2].group, f[2].name, f[2].calls,
               f[1].total >= f[1].longest, f[1].longest >= 0, f[1].frameCalls, f[1].lastFrameCalls
    )");
    // A shorter list has to stop the test here, because the lines below index up to 10.
    ASSERT_EQ(figures.size(), 11u);
    EXPECT_EQ(figures[0].asNumber(), 2.0);
    EXPECT_EQ(figures[1].asString(), "lua");
    EXPECT_EQ(figures[2].asString(), "tick");
    EXPECT_EQ(figures[3].asNumber(), 3.0);
    EXPECT_EQ(figures[4].asString(), "paint");
    EXPECT_EQ(figures[5].asString(), "native");
    EXPECT_EQ(figures[6].asNumber(), 1.0);
    EXPECT_TRUE(figures[7].asBoolean());
    EXPECT_TRUE(figures[8].asBoolean());
    EXPECT_EQ(figures[9].asNumber(), 3.0);
    EXPECT_EQ(figures[10].asNumber(), 0.0);
}

// A whole number loses its decimal part in the name: 5 is found under "5", not "5.0".
TEST_F(MicroprofileLuaTest, NumberNamesBecomeTheirText)
{
    lua.doString("microprofileEnable() microprofileEnter(5) microprofileLeave() microprofileEnter(2.5) "
                 "microprofileLeave()");
    EXPECT_EQ(VantorMicroprofile::getFigures("lua", "5").calls, 1);
    EXPECT_EQ(VantorMicroprofile::getFigures("lua", "2.5").calls, 1);
}

// Profiling is switched on first, so a call that slipped through would be counted. A refused enter
// must leave neither an open scope nor a new token behind.
TEST_F(MicroprofileLuaTest, MissingNameIsRefused)
{
    lua.doString("microprofileEnable()");
    for (const char* code : {"microprofileEnter()", "microprofileEnter(nil)", "microprofileEnter({})"})
    {
        const std::string message = LuaBindTest::messageOf([&] { lua.doString(code); });
        EXPECT_NE(message.find("bad argument #1 to 'microprofileEnter'"), std::string::npos) << code << ": " << message;
    }
    EXPECT_EQ(gMicroprofileDepth, 0);
    EXPECT_EQ(VantorMicroprofile::getTokenCount(), 0);
}
} // namespace
