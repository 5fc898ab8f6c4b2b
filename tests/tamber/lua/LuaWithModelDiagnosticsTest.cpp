/*
 * Tests the diagnostic calls that scripts reach through cpp: parameter set listings, refusals with
 * a call stack dump, trace output, rounding to float, debug hook modes, alerts and delivery of a
 * custom observer handle. A test runs script text against the fixture's store and connection, then
 * reads the Lua result, the captured log lines or the connection's flags. The capture and the
 * trace flag carry over from one call to the next, so tests clear or set them just before the step
 * they check.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>

#include "../../utilities/AlertsTestHooks.h"
#include "LuaWithModelServicesFixture.h"
#include "utilities/Alerts.h"
#include "utilities/AudioThreadMark.h"

using LuaBind::LuaValue;
using LuaBind::LuaValueList;
using LuaBind::LuaValueMap;

namespace
{

class cCountingObserver : public Model::iObserver
{
public:
    void objectChanged(int, int) override { ++calls; }
    int calls = 0;
};

class LuaWithModelDiagnosticsTest : public LuaWithModelServicesFixture
{
protected:
    /** The names of a table of names at 1..n. */
    static std::vector<std::string> namesOf(const LuaValue& table)
    {
        std::vector<std::string> names;
        for (const auto& [key, name] : table.asTable())
            names.push_back(name.asString());
        return names;
    }
};

} // namespace

TEST_F(LuaWithModelDiagnosticsTest, GetParamSetListsMembersInStoredOrder)
{
    // Mix is created before Gain, so the list form must give Mix first; alphabetical order would
    // give Gain first.
    run("cpp:create('Mix', 1) cpp:create('Gain', 0.5) cpp:create('Drive', 0)"
        "cpp:createMeta('Mix', 'Set_State', true) cpp:createMeta('Gain', 'Set_State', true)"
        "cpp:createMeta('Drive', 'Set_Empty', false)");
    // The call leaves its answer in the global _getParamSetReturn, which is why the next line
    // reads that global rather than a return value.
    run("cpp:getParamSet('Set_State', true)");
    const LuaValue list = value("return _getParamSetReturn");
    ASSERT_EQ(2u, list.asTable().size());
    EXPECT_EQ("Mix", list.asTable().at(LuaValue(1)).asString());
    EXPECT_EQ("Gain", list.asTable().at(LuaValue(2)).asString());

    // Leaving out the second argument equals passing false: the answer is then keyed by name with
    // true as value, not numbered from 1.
    for (const char* call : {"cpp:getParamSet('Set_State', false)", "cpp:getParamSet('Set_State')"})
    {
        run(call);
        const LuaValueMap expected{{LuaValue("Gain"), LuaValue(true)}, {LuaValue("Mix"), LuaValue(true)}};
        EXPECT_EQ(expected, value("return _getParamSetReturn").asTable()) << call;
    }
    // The prelude's wrapper hands the global back.
    EXPECT_EQ(2u, value("return getParamSet('Set_State', true)").asTable().size());
}

TEST_F(LuaWithModelDiagnosticsTest, GetParamSetOnValuesThatAreNoSets)
{
    const int gain = store->create("Gain", Model::kTypeFloat);
    const int text = store->create("Text", Model::kTypeString);
    // Only the first id names an object. The others are too large, negative, and the largest
    // int32.
    const int32_t ids[] = {gain, 1000000, -3, 0x7FFFFFFF};
    // A set's text holds raw 32-bit ids, not digits. The length is passed explicitly because the
    // bytes contain zeros: 1000000 is 0x000F4240, whose top byte is 0.
    store->setString(text, reinterpret_cast<const char*>(ids), sizeof ids);
    store->create("Set_None", Model::kTypeString);
    // A float and an empty string both give an empty table instead of an error, and the name needs
    // no Set_ prefix: Text is read as a set too.
    struct Case
    {
        const char* name;
        LuaValueMap expected;
    } cases[] = {
        {"Gain", {}},
        {"Set_None", {}},
        {"Text", {{LuaValue(1), LuaValue("Gain")}}}, // ids outside the store are skipped
    };
    for (const Case& c : cases)
    {
        run(std::string("cpp:getParamSet('") + c.name + "', true)");
        EXPECT_EQ(c.expected, value("return _getParamSetReturn").asTable()) << c.name;
    }
}

TEST_F(LuaWithModelDiagnosticsTest, BadCallsAreRefusedAfterACallStackDump)
{
    // An explicit nil is not the same as a missing argument: getParamSet('Set_State') is accepted
    // elsewhere, but a nil second argument is refused. Strings that look like numbers are not
    // converted either.
    expectErrors({
        {"cpp:getParamSet('Set_State', nil)", "Error found when calling 'getParamSet': getParamSet() Bad parameters!"},
        {"cpp:getParamSet('Set_State', 1)", "Error found when calling 'getParamSet': getParamSet() Bad parameters!"},
        {"cpp:getParamSet()", "Error found when calling 'getParamSet': getParamSet() Bad parameters!"},
        {"cpp:trace(1)", "Error found when calling 'trace': trace() Bad parameters!"},
        {"cpp:traceEnable(1)", "Error found when calling 'traceEnable': traceEnable() Bad parameters!"},
        {"cpp:truncToFloat('1')", "Error found when calling 'truncToFloat': truncToFloat() Bad parameters!"},
        {"cpp:luaDebugHookEnable(1)",
         "Error found when calling 'luaDebugHookEnable': luaDebugHookEnable() Bad parameters!"},
        {"cpp:luaDebugHookEnable('1', true)",
         "Error found when calling 'luaDebugHookEnable': luaDebugHookEnable() Bad parameters!"},
        {"cpp:alert('a', 'b')", "Error found when calling 'alert': alert() Bad parameters!"},
    });
    // The refusals above have already written dumps, so the capture is emptied to make sure the
    // lines found below belong to this one call.
    capture.clear();
    EXPECT_THROW(run("cpp:getParamSet('Set_State', nil)"), LuaBind::LuaRunTimeError);
    const std::vector<std::string> texts = capture.texts();
    const auto dump = std::find(texts.begin(), texts.end(), "Lua Callstack");
    const auto thrown = std::find_if(texts.begin(), texts.end(),
                                     [](const std::string& t) { return t.find(" thrown at ") != std::string::npos; });
    EXPECT_NE(texts.end(), dump);
    EXPECT_NE(texts.end(), thrown);
    // Both iterators point into the same vector, so comparing them compares line positions: the
    // dump must come before the line that reports the throw.
    EXPECT_LT(dump, thrown);

    // An absent set is no bad call: no dump before it.
    capture.clear();
    expectErrors({{"cpp:getParamSet('X')", "Error found when calling 'getParamSet': getParamSet() No such param set: X"}});
    EXPECT_EQ(-1, lineIndex("Lua Callstack"));
}

TEST_F(LuaWithModelDiagnosticsTest, TraceWritesOnlyInVerboseMode)
{
    // Relies on the trace flag being off when the test starts.
    run("cpp:trace('quiet')");
    EXPECT_FALSE(capture.anyContains("LUA_TRACE"));
    setTraceFlag(true);
    run("cpp:trace('loud')");
    EXPECT_GE(lineIndex("LUA_TRACE: loud"), 0);
}

TEST_F(LuaWithModelDiagnosticsTest, TraceEnableWritesTheLinesOfTheVerboseSide)
{
    // The pre line follows the flag as it was before the call, the post line the flag as the call
    // leaves it. Switching on from quiet, {false, true}, therefore shows only post, and switching
    // off from verbose shows only pre.
    struct Case
    {
        bool verbose;
        bool on;
        bool pre;
        bool post;
    } cases[] = {
        {false, true, false, true},
        {true, false, true, false},
        {true, true, true, true},
        {false, false, false, false},
    };
    for (const Case& c : cases)
    {
        setTraceFlag(c.verbose);
        capture.clear();
        run(c.on ? "cpp:traceEnable(true)" : "cpp:traceEnable(false)");
        const std::string value = c.on ? "1" : "0";
        EXPECT_EQ(c.pre, lineIndex("lua traceEnable(" + value + ") pre") >= 0) << c.verbose << c.on;
        EXPECT_EQ(c.post, lineIndex("lua traceEnable(" + value + ") post") >= 0) << c.verbose << c.on;
        EXPECT_EQ(c.on, gTraceFlag.load());
    }
}

TEST_F(LuaWithModelDiagnosticsTest, TruncToFloatRoundsToSinglePrecision)
{
    const double huge = std::numeric_limits<double>::infinity();
    // The largest float is 2^128 - 2^104, so it is exactly representable as a double.
    const double floatMax = static_cast<double>(std::numeric_limits<float>::max());
    // 16777217 lies midway between the floats 16777216 and 16777218 and goes down to the even one,
    // while 16777219 goes up. Near 2^128 doubles are 2^75 apart, so subtracting 2^75 gives the
    // last double below the midpoint. 1e-50 is smaller than the smallest float and becomes zero.
    struct Case
    {
        const char* argument;
        double expected;
    } cases[] = {
        {"0.1", 0.100000001490116119384765625},
        {"16777217", 16777216.0},
        {"16777219", 16777220.0}, // a tie goes to the even neighbour
        {"-0.1", -0.100000001490116119384765625},
        {"1e300", huge},
        {"-1e300", -huge},
        {"2^128 - 2^104", floatMax},
        {"2^128 - 2^103 - 2^75", floatMax}, // just below the midpoint to 2^128
        {"2^128 - 2^103", huge},            // the midpoint ties to even, upwards
        {"1e-50", 0.0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.expected, value(std::string("return cpp:truncToFloat(") + c.argument + ")").asNumber())
            << c.argument;
    // NaN compares unequal to itself, so it cannot be a row in the table above.
    EXPECT_TRUE(std::isnan(value("return cpp:truncToFloat(0/0)").asNumber()));
}

TEST_F(LuaWithModelDiagnosticsTest, LuaDebugHookEnableTakesTheIntegerPartOfTheMode)
{
    run("cpp:luaDebugHookEnable(1.9, true)");
    EXPECT_TRUE(connection->isLuaTraceEnabled());
    // 4, 0.5 (cut to 0) and -2.5 (cut to -2) match no mode. They raise no error and change none of
    // the three flags.
    run("cpp:luaDebugHookEnable(4, true) cpp:luaDebugHookEnable(0.5, true) cpp:luaDebugHookEnable(-2.5, true)");
    EXPECT_TRUE(connection->isLuaTraceEnabled());
    EXPECT_FALSE(connection->isLuaCallstackEnabled());
    EXPECT_FALSE(connection->isLuaProfileEnabled());
    // 2.99 is cut to 2, so these two calls switch on the two remaining modes.
    run("cpp:luaDebugHookEnable(2.99, true) cpp:luaDebugHookEnable(3, true)");
    EXPECT_TRUE(connection->isLuaCallstackEnabled());
    EXPECT_TRUE(connection->isLuaProfileEnabled());
    // The prelude's wrappers name the modes.
    run("luaTraceEnable(false) luaCallstackEnable(false) luaProfileEnable(false)");
    EXPECT_FALSE(connection->isLuaTraceEnabled());
    EXPECT_FALSE(connection->isLuaCallstackEnabled());
    EXPECT_FALSE(connection->isLuaProfileEnabled());
    EXPECT_TRUE(existsIn("user", "Settings/lua_profile_report.txt"));
}

TEST_F(LuaWithModelDiagnosticsTest, DebugDoesNothing)
{
    // select('#') counts results, so 0 shows that nothing is returned, not even a nil.
    EXPECT_EQ(0, value("return select('#', cpp:debug(1, nil, 'x'))").asNumber());
    EXPECT_EQ(0, value("return select('#', cpp:debug())").asNumber());
    run("breakpoint('here')");
}

TEST_F(LuaWithModelDiagnosticsTest, AlertAnswersThePresenterButNeverOnTheAudioThread)
{
    int shown = 0;
    bool answer = true;
    setAlertPresenter([&](const std::string&, const std::string& message) {
        ++shown;
        EXPECT_EQ("careful", message);
        return answer;
    });
    EXPECT_TRUE(value("return cpp:alert('careful')").asBoolean());
    answer = false;
    EXPECT_FALSE(value("return cpp:alert('careful')").asBoolean());
    EXPECT_EQ(2, shown);

    resetAlertsForTesting();
    shown = 0;
    setAlertPresenter([&](const std::string&, const std::string&) {
        ++shown;
        return true;
    });
    // Starts as true so that the false expected below can only come from the alert call.
    bool result = true;
    // The mark is made inside the thread. The main thread does nothing but wait in join meanwhile,
    // so the Lua state is not used from two threads at once.
    std::thread audio([&] {
        const cAudioThreadMark mark;
        result = value("return cpp:alert('careful')").asBoolean();
    });
    audio.join();
    EXPECT_FALSE(result);
    EXPECT_EQ(0, shown);
    // The presenter is skipped, but the message still reaches the log.
    EXPECT_TRUE(capture.anyContains("careful"));
    // The mark ends with its scope.
    EXPECT_TRUE(value("return cpp:alert('careful')").asBoolean());
    EXPECT_EQ(1, shown);
}

TEST_F(LuaWithModelDiagnosticsTest, FlushCustomObserverDeliversTheCreatorsHandle)
{
    cCountingObserver observer;
    Model::ObserverHandle custom = store->createObserverHandle(&observer, false, -1);
    connect(custom);
    const int id = store->create("Watched", Model::kTypeFloat);
    // The listener must be in place before setFloat, or the change would not be queued for this
    // handle.
    store->addListener(custom, id, -1, nullptr, false);
    store->setFloat(id, 1.0f);
    // The write only queues the change; the observer hears of it when the handle is flushed.
    EXPECT_EQ(0, observer.calls);
    run("cpp:flushCustomObserver('ignored')");
    EXPECT_EQ(1, observer.calls);
    run("flushCustomObserver()");
    // The first flush emptied the queue, so a second one delivers nothing more.
    EXPECT_EQ(1, observer.calls);

    // Without a custom handle there is nothing to deliver.
    connect({});
    EXPECT_EQ(0, value("return select('#', cpp:flushCustomObserver())").asNumber());
    connection.reset();
    // The observer is a local variable, so its listener is taken out of the store before the
    // test's scope ends.
    store->removeListener(custom, id, -1, nullptr);
}
