// The scripts' automation gestures and repaint requests, through the window's
// procedures to the instance's host parameters and a host that records every
// call. The instance's store listener is left out, so only what the
// procedures themselves send reaches the host.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "../instance/TamberHostParamsTestSupport.h"
#include "GUIWindowFixture.h"
#include "tamber/lua/LuaBindingErrors.h"

namespace
{
using namespace GUITesting;
using Calls = std::vector<std::string>;

// Each test builds a window with automatedWindow(), drives its procedures through lua() or call(),
// and compares the strings that host recorded. The instance holds only a raw pointer to the object
// that params owns, so a test that rebuilds the window must take the old set apart first, in the
// order TearDown() uses.
class LuaGGUIWindowAutomationProcsTest : public GUIWindowFixture
{
protected:
    void TearDown() override
    {
        // The raw pointer goes first, so the instance never points at a destroyed
        // cTamberHostParams. The observer handle that build() received outlives params, and the
        // base fixture is torn down last.
        instance.hostParams = nullptr;
        params.reset();
        paramsHandle.reset();
        GUIWindowFixture::TearDown();
    }

    /** A window whose store holds "Attack" 0.25, "Sustain" 0.75 and "Output" 0.5 as host parameters 0, 1 and 2,
        and "Hidden" 0.3, which the host does not see. */
    std::shared_ptr<cLuaGGUIWindow> automatedWindow()
    {
        auto window = makeWindow();
        store = stores.back();
        addHostExposed(store, "Attack", 0.25f, nullptr, "%");
        addHostExposed(store, "Sustain", 0.75f, nullptr, "%");
        addHostExposed(store, "Output", 0.5f, nullptr, "sdb");
        // Not added through addHostExposed(), so it gets no host index and the three parameters
        // above keep 0, 1 and 2.
        findOrCreateParam(store, "Hidden", 0.3f, false);
        paramsHandle = store->createObserverHandle(&observer, true, -1);
        params = std::make_unique<cTamberHostParams>(store, &host);
        params->build(paramsHandle);
        instance.hostParams = params.get();
        return window;
    }

    // Declared before params, which is given its address: members are destroyed in reverse order,
    // so the host outlives its user.
    cRecordingHost host;
    Model::pStore store;
    Model::ObserverHandle paramsHandle;
    std::unique_ptr<cTamberHostParams> params;
};

TEST_F(LuaGGUIWindowAutomationProcsTest, OneDragIsOneGestureCarryingTheStoreValues)
{
    auto window = automatedWindow();
    // Guards the indices in the expected calls: a count of 4 would mean "Hidden" had reached the
    // host.
    ASSERT_EQ(3, params->getParamCount());
    // As a script drags: it sets the store parameter, then tells the host; the value goes with no argument.
    lua(*window, R"(
        cpp:proc('beginEditAutomationParam', 'Sustain')
        cpp:set('Sustain', 0.5)
        cpp:proc('setEditAutomationParam', 'Sustain')
        cpp:set('Sustain', 0.125)
        cpp:proc('setEditAutomationParam', 'Sustain')
        cpp:proc('endEditAutomationParam', 'Sustain')
    )");
    // "Sustain" is host parameter 1. Its starting 0.75 does not appear, because a begin carries no
    // value; each set reports what the store holds at that moment, 0.5 and then 0.125.
    EXPECT_EQ((Calls{"begin 1", "set 1 0.500", "set 1 0.125", "end 1"}), host.calls());
}

TEST_F(LuaGGUIWindowAutomationProcsTest, RequestsOutsideAGestureOrTheHostParametersSendNothing)
{
    struct Case
    {
        const char* what;
        std::vector<std::pair<const char*, const char*>> steps; // procedure, parameter name
        Calls expected;
    };
    const Case cases[] = {
        {"a second begin inside a gesture",
         {{"beginEditAutomationParam", "Attack"}, {"beginEditAutomationParam", "Attack"},
          {"endEditAutomationParam", "Attack"}},
         {"begin 0", "end 0"}},
        {"a set without a begin", {{"setEditAutomationParam", "Output"}}, {}},
        {"an end without a begin", {{"endEditAutomationParam", "Output"}}, {}},
        {"a parameter the host does not see",
         {{"beginEditAutomationParam", "Hidden"}, {"setEditAutomationParam", "Hidden"},
          {"endEditAutomationParam", "Hidden"}},
         {}},
        {"a name the store lacks",
         {{"beginEditAutomationParam", "NoSuchParameter"}, {"setEditAutomationParam", "NoSuchParameter"},
          {"endEditAutomationParam", "NoSuchParameter"}},
         {}},
    };
    for (const Case& c : cases)
    {
        auto window = automatedWindow();
        // A request that cannot be honoured is dropped silently: the script sees no error, even
        // for a name the store lacks.
        for (const auto& step : c.steps)
            EXPECT_EQ("(none)", errorOf([&] { call(*window, step.first, {step.second}); })) << c.what;
        EXPECT_EQ(c.expected, host.calls()) << c.what;
        // The same order as in TearDown(), needed here because the next automatedWindow() assigns
        // a new handle before it replaces params. Clearing the host last keeps one case's calls
        // out of the next comparison.
        instance.hostParams = nullptr;
        params.reset();
        paramsHandle.reset();
        host.clear();
    }
}

TEST_F(LuaGGUIWindowAutomationProcsTest, PushBeforeAnyRestoreSendsEveryCurrentValueAsOneGestureEach)
{
    auto window = automatedWindow();
    // The backup starts at the values the parameters hold, so nothing is zeroed.
    lua(*window, "cpp:proc('pushAutomationToHost')");
    EXPECT_EQ((Calls{"begin 0", "set 0 0.250", "end 0", "begin 1", "set 1 0.750", "end 1", "begin 2", "set 2 0.500",
                     "end 2"}),
              host.calls());
    // The push only reads the store, so the values must still be those automatedWindow() set.
    EXPECT_FLOAT_EQ(0.25f, number(store, "Attack"));
    EXPECT_FLOAT_EQ(0.75f, number(store, "Sustain"));
    EXPECT_FLOAT_EQ(0.5f, number(store, "Output"));
}

TEST_F(LuaGGUIWindowAutomationProcsTest, ANameThatIsNoTextIsATypeMismatch)
{
    auto window = automatedWindow();
    // The number 1.0 stands where the name belongs. Unlike an unknown name, which is ignored, a
    // wrong type throws, and it does so before anything reaches the host.
    for (const char* procedure : {"beginEditAutomationParam", "setEditAutomationParam", "endEditAutomationParam"})
        EXPECT_THROW(call(*window, procedure, {1.0}), LuaBind::TypeMismatchError) << procedure;
    EXPECT_TRUE(host.calls().empty());
}

class LuaGGUIWindowRepaintTest : public GUIWindowFixture
{
protected:
    /** A window open at an editor, of size width x height, with empty rectangle lists. */
    std::shared_ptr<cLuaGGUIWindow> openWindowOfSize(int32_t width, int32_t height)
    {
        auto window = makeWindow();
        window->openWindow(nullptr, &makeEditor());
        cLuaGGUIWindowTestAccess::setAppliedSize(*window, width, height);
        return window;
    }
};

TEST_F(LuaGGUIWindowRepaintTest, NoArgumentQueuesExactlyTheWholeWindow)
{
    auto window = openWindowOfSize(800, 600);
    // These two are queued first to show that a repaint without arguments leaves one rectangle
    // covering the window, not three.
    window->addDirtyRect(10, 10, 5, 5);
    window->addDirtyRect(500, 400, 20, 20);
    lua(*window, "cpp:proc('wantRepaint')");
    EXPECT_EQ(window->getNewRects(), (Rects{{0, 0, 800, 600}}));
}

TEST_F(LuaGGUIWindowRepaintTest, FourNumbersAreTruncatedAndQueuedOtherCountsDoNothing)
{
    struct Case
    {
        const char* what;
        LuaBind::LuaValueList args;
        Rects expected;
    };
    const Case cases[] = {
        {"fractions truncate toward zero", {10.7, 20.2, 30.9, 40.1}, {{10, 20, 30, 40}}},
        // Flooring -0.9 would give -1 and clip the width to 29.
        {"negative fractions truncate toward zero", {-0.9, 2.5, 30.9, 40.1}, {{0, 2, 30, 40}}},
        {"two numbers", {1.0, 2.0}, {}},
        {"one number", {1.0}, {}},
        {"three numbers", {1.0, 2.0, 3.0}, {}},
        {"five numbers", {1.0, 2.0, 3.0, 4.0, 5.0}, {}},
    };
    for (const Case& c : cases)
    {
        // Lets go of the previous case's window, so each case opens its own and starts with
        // nothing queued.
        windows.clear();
        auto window = openWindowOfSize(800, 600);
        call(*window, "wantRepaint", c.args);
        EXPECT_EQ(window->getNewRects(), c.expected) << c.what;
    }
}

TEST_F(LuaGGUIWindowRepaintTest, AClosedWindowQueuesNothing)
{
    auto window = makeWindow();
    // The size is set although the window was never opened, so the empty result below comes from
    // its being closed and not from a zero area.
    cLuaGGUIWindowTestAccess::setAppliedSize(*window, 800, 600);
    call(*window, "wantRepaint");
    call(*window, "wantRepaint", {10.0, 20.0, 30.0, 40.0});
    EXPECT_TRUE(window->getNewRects().empty());
}

TEST_F(LuaGGUIWindowRepaintTest, TextForANumberIsATypeMismatch)
{
    auto window = openWindowOfSize(800, 600);
    // "20" would convert to a number under Lua's own coercion, but the binding refuses it. The
    // valid first argument queues nothing either.
    EXPECT_THROW(call(*window, "wantRepaint", {10.0, "20", 30.0, 40.0}), LuaBind::TypeMismatchError);
    EXPECT_TRUE(window->getNewRects().empty());
    // Four arguments again, since other counts are ignored. Here pcall catches the mismatch as an
    // ordinary Lua error, and the search by substring allows for text around the message.
    const LuaBind::LuaValue message =
        lua(*window, "local ok, e = pcall(function() cpp:proc('wantRepaint', 'x', 1, 2, 3) end) return e");
    EXPECT_NE(std::string::npos, message.asString().find("Type mismatch")) << message.asString();
}
} // namespace
