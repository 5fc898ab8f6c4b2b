/*
 * Checks how a Lua bus-layout script becomes a list of layouts, how that list is cached, and how
 * host proposals are judged against it. Scripts are parsed from strings, so no file is read: parse
 * goes straight to the parser, while readerOf wraps a script as the callback that the cache and
 * the process-wide reader call when they need text. Counting those callback calls shows whether a
 * list was built again or reused. The later tests feed parsed lists into the bus properties and
 * the layout check, so they rely on the parsing rules tested first.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/PlugWrap/BusesLayout.h"

namespace
{

// Passed as the chunk name with each script. The syntax error case looks for this text in the
// exception, so the parser has to carry the name into its message.
const char* const kChunk = "/app/BusesLayout.lua";

cBusLayoutList parse(const std::string& script)
{
    return parseBusLayouts(script, kChunk);
}

// The script is captured by value, so the reader can be called repeatedly and after the argument
// is gone. The counter is captured as a plain pointer and must outlive the reader; it is atomic
// because the concurrency test shares one reader between threads.
tBusLayoutReader readerOf(std::string script, std::atomic<int>* calls = nullptr)
{
    return [script, calls]() -> std::optional<cBusLayoutScript> {
        if (calls)
            ++*calls;
        return cBusLayoutScript{script, kChunk};
    };
}

// A bus is written as name, channel type, active by default, may be disabled. The key needs the
// ["in"] form because in is a reserved word in Lua.
const char* const kOneStereoEachWay =
    "return { { [\"in\"] = { { \"Input\", \"stereo\", true, false } }, out = { { \"Output\", \"stereo\", true, false } } } }";

// Two layouts, (mono in, mono out) then (stereo in, stereo out).
const char* const kMonoThenStereo = R"(
    return {
      { ["in"] = { { "In", "mono", true, false } },   out = { { "Out", "mono", true, false } } },
      { ["in"] = { { "In", "stereo", true, false } }, out = { { "Out", "stereo", true, false } } },
    })";

} // namespace

TEST(BusLayoutTest, ReadsLayoutsBusesAndChannelTotals)
{
    const cBusLayoutList one = parse(kOneStereoEachWay);
    ASSERT_EQ(1u, one.size());
    ASSERT_EQ(1u, one[0].inputs.size());
    ASSERT_EQ(1u, one[0].outputs.size());
    EXPECT_EQ("Input", one[0].inputs[0].name);
    EXPECT_TRUE(one[0].inputs[0].allowsStereo);
    EXPECT_FALSE(one[0].inputs[0].allowsMono);
    EXPECT_TRUE(one[0].inputs[0].activeByDefault);
    EXPECT_FALSE(one[0].inputs[0].mayBeDisabled);
    EXPECT_EQ("Output", one[0].outputs[0].name);
    EXPECT_EQ(2, one[0].inputChannels);
    EXPECT_EQ(2, one[0].outputChannels);

    // Channel types, totals (2 for stereo-capable buses, else 1) and ascending key order.
    const cBusLayoutList several = parse(R"(
        local sidechain = { "Side", "any", false, true }
        return {
          [2] = { ["in"] = {}, out = { { "Out", "weird", true, true } } },
          [1] = { ["in"] = { [2] = sidechain, [1] = { "Main", "mono", true, false } },
                  out = { { "Out", "any", true, false } } },
        })");
    // The script writes key 2 before key 1, for the layouts and for the input buses, so reading in
    // source order would fail the checks below.
    ASSERT_EQ(2u, several.size());
    const cBusLayout& first = several[0];
    ASSERT_EQ(2u, first.inputs.size());
    EXPECT_EQ("Main", first.inputs[0].name);
    EXPECT_TRUE(first.inputs[0].allowsMono);
    EXPECT_FALSE(first.inputs[0].allowsStereo);
    EXPECT_EQ("Side", first.inputs[1].name);
    EXPECT_TRUE(first.inputs[1].allowsMono);
    EXPECT_TRUE(first.inputs[1].allowsStereo);
    EXPECT_FALSE(first.inputs[1].activeByDefault);
    EXPECT_TRUE(first.inputs[1].mayBeDisabled);
    // Main is mono and adds 1, Side is "any" and adds 2. Side counts although it is not active by
    // default.
    EXPECT_EQ(3, first.inputChannels);
    EXPECT_EQ(2, first.outputChannels);
    const cBusLayout& second = several[1];
    EXPECT_TRUE(second.inputs.empty());
    EXPECT_EQ(0, second.inputChannels);
    // The unknown type "weird" is no error: the bus is kept with neither format allowed, and still
    // adds 1 to the total.
    EXPECT_FALSE(second.outputs[0].allowsMono);
    EXPECT_FALSE(second.outputs[0].allowsStereo);
    EXPECT_EQ(1, second.outputChannels);
}

TEST(BusLayoutTest, RefusesBadScripts)
{
    // std::out_of_range is a logic_error, not a runtime_error, so the two catch blocks below
    // cannot take each other's exceptions. In the table, absent entries give kOutOfRange, and
    // wrong types, Lua errors and exceeded limits give kRuntime.
    enum Kind { kRuntime, kOutOfRange };
    struct Case
    {
        const char* name;
        std::string script;
        Kind kind;
        std::string message; // exact text when it starts with '=', else a fragment
    };
    // Some scripts depend on fine points of Lua. "return f()" is a tail call that uses no stack,
    // so it runs until the time limit, while "1 + f()" needs a frame per call and overflows the
    // stack. The memory case doubles 8 bytes up to 40 times, which would reach 2^43 bytes. The
    // shared tables are small in Lua but unfold to 1000 layouts of 2000 buses, two million in all.
    // In the cyclic case layout 1 is the table itself, which has no "in".
    const Case cases[] = {
        {"no chunk text", "", kRuntime, "=BusLayouts specification is empty"},
        {"returns nothing", "local x = 1 return", kRuntime, "=BusLayouts specification is empty"},
        {"result not a table", "return 5", kRuntime, "must be a table, found number"},
        {"layout not a table", "return { 'x' }", kRuntime, "layout 1 must be a table, found string"},
        {"name given as a number", "return { { ['in'] = { { 42, 'stereo', true, false } }, out = {} } }", kRuntime,
         "name [1] must be a string, found number"},
        {"flag given as a string", "return { { ['in'] = {}, out = { { 'O', 'mono', 'yes', false } } } }", kRuntime,
         "active flag [3] must be a boolean, found string"},
        {"missing out", "return { { ['in'] = {} } }", kOutOfRange, "\"out\" is missing"},
        {"missing disable flag", "return { { ['in'] = { { 'I', 'mono', true } }, out = {} } }", kOutOfRange,
         "[4] is missing"},
        {"syntax error", "return {", kRuntime, kChunk},
        {"no standard libraries", "print('x') return {}", kRuntime, "attempt to call global 'print'"},
        {"script error", "error('stop here')", kRuntime, "attempt to call global 'error'"},
        {"endless loop", "while true do end", kRuntime, "ran too long"},
        {"endless recursion", "local function f() return f() end return f()", kRuntime, "ran too long"},
        {"deep recursion", "local function f() return 1 + f() end return f()", kRuntime, "stack overflow"},
        {"memory hog", "local s = 'xxxxxxxx' for i = 1, 40 do s = s .. s end return s", kRuntime, "too much memory"},
        {"precompiled chunk", "\x1bLua\x51", kRuntime, "must be Lua source text"},
        {"cyclic tables", "local t = {} t[1] = t return t", kOutOfRange, "is missing"},
        {"shared tables multiplying", R"(
            local bus = { "B", "stereo", true, false }
            local buses = {} for i = 1, 1000 do buses[i] = bus end
            local layout = { ["in"] = buses, out = buses }
            local all = {} for i = 1, 1000 do all[i] = layout end
            return all)",
         kRuntime, "=bus-layout table is too large"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        try
        {
            parse(c.script);
            // Reached only when parse returns normally; the failure is recorded and the loop goes
            // on to the next case.
            ADD_FAILURE() << "accepted";
        }
        catch (const std::out_of_range& e)
        {
            EXPECT_EQ(kOutOfRange, c.kind) << e.what();
            EXPECT_NE(std::string::npos, std::string(e.what()).find(c.message)) << e.what();
        }
        catch (const std::runtime_error& e)
        {
            EXPECT_EQ(kRuntime, c.kind) << e.what();
            // The leading '=' is only a marker for a full comparison and is cut off before
            // comparing.
            if (c.message[0] == '=')
                EXPECT_EQ(c.message.substr(1), e.what());
            else
                EXPECT_NE(std::string::npos, std::string(e.what()).find(c.message)) << e.what();
        }
    }
}

// A failed read must leave the cache empty: after a missing file and then a script without a
// result, the third get still has to build a list.
TEST(BusLayoutTest, CacheBuildsOnceAndRetriesAfterFailure)
{
    cBusLayoutCache cache;
    const tBusLayoutReader missing = [] { return std::optional<cBusLayoutScript>(); };
    try
    {
        cache.get(missing);
        ADD_FAILURE() << "missing file accepted";
    }
    catch (const std::runtime_error& e)
    {
        EXPECT_STREQ("Could not find the bus layouts file \"BusesLayout.lua\"!", e.what());
    }
    EXPECT_THROW(cache.get(readerOf("return")), std::runtime_error);

    std::atomic<int> calls{0};
    const pBusLayoutList built = cache.get(readerOf(kOneStereoEachWay, &calls));
    ASSERT_TRUE(built);
    EXPECT_EQ(1u, built->size());
    // This script holds two layouts and the missing reader has no text, so either would show if
    // the cache called it again. The count of 1 confirms that only the first good reader ran.
    EXPECT_EQ(built, cache.get(readerOf(kMonoThenStereo, &calls)));
    EXPECT_EQ(built, cache.get(missing));
    EXPECT_EQ(1, calls.load());
}

TEST(BusLayoutTest, ConcurrentFirstReadsBuildOneList)
{
    cBusLayoutCache cache;
    std::atomic<int> calls{0};
    const tBusLayoutReader reader = readerOf(kMonoThenStereo, &calls);
    // Sized before the threads start, so each thread writes its own element and the vector never
    // reallocates. The elements are read only after all joins.
    std::vector<pBusLayoutList> seen(8);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < seen.size(); ++i)
        threads.emplace_back([&, i] { seen[i] = cache.get(reader); });
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(1, calls.load());
    for (const pBusLayoutList& list : seen)
        EXPECT_EQ(seen[0], list);
    EXPECT_EQ(2u, seen[0]->size());
}

// The list is shared by the whole process, so its contents may come from another reader. The test
// therefore compares only the two results and the call count, not the layouts.
TEST(BusLayoutTest, ProcessWideListIsReadOnce)
{
    std::atomic<int> calls{0};
    const pBusLayoutList first = readBusLayouts(readerOf(kOneStereoEachWay, &calls));
    EXPECT_EQ(first, readBusLayouts(readerOf(kMonoThenStereo, &calls)));
    EXPECT_LE(calls.load(), 1); // another test in this process may have built it already
}

TEST(BusLayoutTest, BusesPropertiesComeFromTheFirstLayout)
{
    // The second layout has no buses, so using it instead of the first would fail the size checks.
    // An "any" bus is given 2 channels and a mono bus 1.
    const cBusesProperties props = buildBusesProperties(parse(R"(
        return {
          { ["in"] = { { "Main", "any", true, false }, { "Side", "mono", false, true } },
            out = { { "Out", "stereo", true, false } } },
          { ["in"] = {}, out = {} },
        })"));
    ASSERT_EQ(2u, props.inputs.size());
    EXPECT_EQ("Main", props.inputs[0].name);
    EXPECT_EQ(2, props.inputs[0].channels);
    EXPECT_TRUE(props.inputs[0].activeByDefault);
    EXPECT_EQ("Side", props.inputs[1].name);
    EXPECT_EQ(1, props.inputs[1].channels);
    EXPECT_FALSE(props.inputs[1].activeByDefault);
    ASSERT_EQ(1u, props.outputs.size());
    EXPECT_EQ(2, props.outputs[0].channels);

    // An empty list has no first layout to take buses from, so an exception is expected rather
    // than empty properties.
    EXPECT_THROW(buildBusesProperties(parse("return {}")), std::out_of_range);
}

TEST(BusLayoutTest, JudgesProposedLayouts)
{
    const cBusLayoutList monoThenStereo = parse(kMonoThenStereo);
    const cBusLayoutList anyBus = parse("return { { ['in'] = { { 'I', 'any', true, false } }, out = { { 'O', 'any', true, false } } } }");
    const cBusLayoutList noInput = parse("return { { ['in'] = {}, out = { { 'O', 'stereo', true, false } } } }");
    const cBusLayoutList stereoFixed = parse(kOneStereoEachWay);
    const cBusLayoutList none;
    // Side may be disabled and Main may not, which is why 0 channels is accepted for Side here but
    // refused for the only input of stereoFixed.
    const cBusLayoutList withSidechain = parse(R"(
        return { { ["in"] = { { "Main", "stereo", true, false }, { "Side", "stereo", false, true } },
                   out = { { "Out", "stereo", true, false } } } })");

    struct Case
    {
        const char* name;
        // Held by reference, so the lists above must live as long as the table of cases.
        const cBusLayoutList& layouts;
        // Channel counts per bus, inputs first and then outputs; 0 stands for a bus that is
        // switched off.
        cBusesLayoutProposal proposal;
        bool supported;
    };
    // One layout has to fit the whole proposal: {2} in with {1} out fails on monoThenStereo
    // although each side matches one of its layouts. Proposed buses past the end of a layout are
    // accepted only with 0 channels, so {2, 0} passes on stereoFixed and {2, 2} does not.
    const Case cases[] = {
        {"mono in, mono out", monoThenStereo, {{1}, {1}}, true},
        {"stereo in, stereo out", monoThenStereo, {{2}, {2}}, true},
        {"stereo in, mono out", monoThenStereo, {{2}, {1}}, false},
        {"mono in, stereo out", monoThenStereo, {{1}, {2}}, false},
        {"any bus takes mono", anyBus, {{1}, {1}}, true},
        {"any bus takes stereo", anyBus, {{2}, {2}}, true},
        {"any bus refuses three channels", anyBus, {{3}, {2}}, false},
        {"no input bus layout, main input off", noInput, {{0}, {2}}, true},
        {"no input bus layout, proposal without inputs", noInput, {{}, {2}}, true},
        {"no input bus layout refuses mono input", noInput, {{1}, {2}}, false},
        {"input that may not be disabled", stereoFixed, {{0}, {2}}, false},
        {"sidechain disabled", withSidechain, {{2, 0}, {2}}, true},
        {"sidechain stereo", withSidechain, {{2, 2}, {2}}, true},
        {"sidechain mono", withSidechain, {{2, 1}, {2}}, false},
        {"bus beyond the layout carrying nothing", stereoFixed, {{2, 0}, {2}}, true},
        {"bus beyond the layout carrying audio", stereoFixed, {{2, 2}, {2}}, false},
        {"negative channel count", anyBus, {{-1}, {2}}, false},
        {"empty list", none, {{2}, {2}}, false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.supported, isBusesLayoutSupported(c.layouts, c.proposal));
    }
}
