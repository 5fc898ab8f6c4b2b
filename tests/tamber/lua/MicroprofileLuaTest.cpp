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

TEST_F(MicroprofileLuaTest, RegistersThreeFunctions)
{
    for (const char* name : {"microprofileEnable", "microprofileEnter", "microprofileLeave"})
        EXPECT_EQ(lua.doString(std::string("return type(") + name + ")").at(0).asString(), "function") << name;
}

TEST_F(MicroprofileLuaTest, ScriptScopesCountOnceEnabled)
{
    EXPECT_TRUE(lua.doString("microprofileEnter('off') microprofileLeave()").empty());
    EXPECT_EQ(VantorMicroprofile::getTokenCount(), 0);
    EXPECT_FALSE(gMicroprofileEnabled);

    EXPECT_TRUE(lua.doString("return microprofileEnable()").empty());
    EXPECT_TRUE(gMicroprofileEnabled);
    lua.doString("for i = 1, 3 do microprofileEnter('tick') microprofileLeave() end microprofileLeave()");
    EXPECT_EQ(VantorMicroprofile::getFigures("lua", "tick").calls, 3);
    EXPECT_EQ(gMicroprofileDepth, 0);
}

TEST_F(MicroprofileLuaTest, NumberNamesBecomeTheirText)
{
    lua.doString("microprofileEnable() microprofileEnter(5) microprofileLeave() microprofileEnter(2.5) "
                 "microprofileLeave()");
    EXPECT_EQ(VantorMicroprofile::getFigures("lua", "5").calls, 1);
    EXPECT_EQ(VantorMicroprofile::getFigures("lua", "2.5").calls, 1);
}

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
