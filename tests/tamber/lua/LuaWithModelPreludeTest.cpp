// The script prelude every connection runs: the table view `m`, shared change
// hooks, deferred calls, errors and evaluation, inclusion, and the builders
// and commit of relation-spec texts.

#include <cmath>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "../../utilities/TempFolder.h"
#include "LuaWithModelTestSupport.h"

using LuaBind::LuaValue;
using LuaBind::LuaValueList;

namespace
{

// "Error found when calling 'luaThrow': " + text: how a prelude refusal reaches the script.
std::string thrown(const std::string& text)
{
    return "Error found when calling 'luaThrow': " + text;
}

class LuaWithModelPreludeTest : public LuaWithModelFixture
{
protected:
    // Counts the calls of the real `cpp` methods named, in the Lua table
    // cppCalls, by wrapping them in the class table of `cpp`.
    void countCalls(const std::vector<std::string>& methods)
    {
        // Resets the counts and then swaps each method for a wrapper that counts, passes its
        // arguments on and returns the real results. Naming a method in a second call would wrap
        // the wrapper, and each call would then count twice.
        run("cppCalls = {}");
        for (const std::string& method : methods)
            run("local class = getmetatable(cpp) local real = class." + method + " class." + method +
                " = function(self, ...) cppCalls." + method + " = (cppCalls." + method +
                " or 0) + 1 return real(self, ...) end");
    }

    int calls(const std::string& method)
    {
        const LuaValue count = value("return cppCalls['" + method + "']");
        // A method that was not called has no entry in cppCalls, so nil reads as 0.
        return count.type() == LUA_TNIL ? 0 : static_cast<int>(count.asNumber());
    }

    std::string text(const std::string& code) { return value(code).asString(); }

    // Checks each chunk fails with the prelude refusal of exactly its text.
    void expectRefusals(const std::vector<std::pair<const char*, std::string>>& cases)
    {
        // The whole message is compared, prefix included, so a change in wording or spacing breaks
        // the test. The chunk is printed on failure to show which row it was.
        for (const auto& c : cases)
            EXPECT_EQ(thrown(c.second), LuaBindTest::messageOf([&] { run(c.first); })) << c.first;
    }
    double number(const std::string& code) { return value(code).asNumber(); }
};

} // namespace

TEST_F(LuaWithModelPreludeTest, EveryConnectionRunsIt)
{
    EXPECT_EQ(LUA_TFUNCTION, value("return syncCommit").type());
    EXPECT_EQ(LUA_TTABLE, value("return m").type());
    // Also a state without the standard libraries: the top level needs none.
    auto bare = createLuaWithModelConnection(store, nullptr, nullptr, {}, false);
    // Getting the function back shows that the prelude ran to its end far enough to define
    // onChange, with no library loaded.
    EXPECT_EQ(LUA_TFUNCTION, bare->doString("return onChange", "", "")[0].type());
}

TEST_F(LuaWithModelPreludeTest, SyncCommitWritesTheExampleText)
{
    // Objects with the ids 5, 6, 31 (0x1F) and 32 (0x20).
    while (store->getObjectCount() <= 32)
        makeFloat((std::string("o") += std::to_string(store->getObjectCount())).c_str(), 0.0f);
    // Made after the loop, so it does not take one of the ids that the expected text names.
    makeString("spec", "");
    // The builders take object names and write ids, so n turns the wanted ids into names first.
    run("local n = function(id) return cpp:getName(id) end "
        "syncCommit('spec', { syncCopy(n(31), n(32)), syncFromTo(n(5), 0, 1, n(6)) }, true)");
    EXPECT_EQ("I c 1F 20 f 5 0 10000 6 0 10000 8000 ", textOf("spec"));

    run("syncCommit('spec', {}, false)");
    // An empty list without the flag clears the text, so the relations of a spec can be removed by
    // committing nothing.
    EXPECT_EQ("", textOf("spec"));
    // Without the third argument the text has no leading I. -1 is written as a 64-bit value,
    // FFFFFFFFFFFF0000, and 0.25 as 4000. The y is the dummy entry, and Dc is a copy whose third
    // argument asked for a direct one.
    run("local n = function(id) return cpp:getName(id) end "
        "syncCommit('spec', { syncKnob2AnyGain(n(5), n(6), -1, 0.5), syncNoiseGen(n(5), n(6), n(5), n(6), n(5), true, -1),"
        " syncDummy(), syncCopy(n(5), n(6), true), syncQuantized(n(5), n(6), 0.25) })");
    EXPECT_EQ("K 5 6 FFFFFFFFFFFF0000 8000 8000 8000 O 5 6 5 6 5 FFFFFFFFFFFF0000 y Dc 5 6 q 5 6 4000 ",
              textOf("spec"));
    // The refusal comes from the assignment to the spec object, hence its set text rather than one
    // that names syncCommit.
    expectRefusals({{"syncCommit('missing', {})", "set : Unknown model object! missing"}});
}

TEST_F(LuaWithModelPreludeTest, BuilderRefusals)
{
    makeFloat("a", 0.0f);
    makeFloat("b", 0.0f);
    // Composite builders report the inner builder that failed: syncTriangleCrossFade fails as
    // syncFromTo and syncModulateAndClamp as syncCopy. The names in the texts are matched as they
    // are written, odd spellings included. The table message ends after the colon because
    // serialize2 is not defined here; another test defines it and gets its text.
    expectRefusals({
        {"syncCopy('a', 'nope')", "syncCopy no such dst param nope"},
        {"syncCopy(nil, 'a')", "objectExists() incorrect arg: nil or \"\""},
        {"syncCopy('', 'a')", "objectExists() incorrect arg: nil or \"\""},
        {"syncCopy({}, 'a')", "objectExists() incorrect arg type table:"},
        {"syncTriangleCrossFade('a', 'left', 'b')", "syncFromTo no such to param left"},
        {"syncMulTriple('a', 'b', 'a', 'x')", "syncMulTripe no such dst param x"},
        {"syncMulMixInv('a', 'x', 'b')", "syncMulBipolarAB no such b param x"},
        {"syncNoiseGen('a', 'a', 'a', 'a', 'a', false)", "syncNoiseGen no fxreset param"},
        {"syncNoiseGen('a', 'a', 'a', 'a', 'a', false, 'r')", "syncNoiseGen no such b param r"},
        {"syncModulateAndClamp('a', 'b', 'a', 'style')", "syncCopy no such a param style"},
        {"syncFromScaled('a', 'x')", "syncFromScaled no such dst param x"},
    });
}

TEST_F(LuaWithModelPreludeTest, CommittedSpecsKeepParametersInStep)
{
    makeFloat("knob", 0.25f);
    makeFloat("gain", 0.0f);
    // 5 is the middle of the input range 0 to 10 used below, so the shape constant alone decides
    // where the output lands.
    makeFloat("level", 5.0f);
    makeFloat("mapped", 0.0f);
    makeFloat("copy", 0.0f);
    run("createSyncSpecParam('relations') "
        "syncCommit('relations', { syncKnob2Gain('knob', 'gain'), syncFromTo('level', 0, 10, 'mapped', 100, 300, 0.8),"
        " syncCopy('knob', 'copy', true) }, true)");
    // A commit stores the text but does not apply the relations at once; the targets follow with
    // the pass below.
    EXPECT_EQ(0.0f, store->getFloat(store->find("gain"))) << "parsed at the next pass";
    connection->sendNotifications(true, 0.0f);

    // 0.8 * 65536 is 52428.8 and the fraction is lost, so the expected values have to use the cut
    // constant rather than 0.8.
    const double c = 52428.0 / 65536.0; // 0.8 as a 16.16 constant
    // For the knob at 0.25 the exponent is (4.5 - 11) / 20 = -0.325, a gain of about 0.473.
    const double expectedGain = std::pow(10.0, (18 * 0.25 - 7 - 4) / 20.0);
    // With the input at its middle the denominator comes to 0.5, so the fraction equals c and the
    // result is about 100 + 200 * 0.79999 = 259.998.
    const double expectedMapped = 100 + 200 * (0.5 * c / (0.5 * (2 * c - 1) + 1 - c));
    // The tolerance is relative because the store holds floats while the expected value is
    // computed in doubles.
    EXPECT_NEAR(expectedGain, store->getFloat(store->find("gain")), 1e-6 * expectedGain);
    EXPECT_NEAR(expectedMapped, store->getFloat(store->find("mapped")), 1e-6 * expectedMapped);

    // A single write shows both kinds of relation: copy has followed before the next line runs,
    // while gain still needs the flush below.
    run("m.knob = 0.5");
    EXPECT_EQ(0.5f, store->getFloat(store->find("copy"))) << "direct copy inside the write";
    run("flushModelSync()");
    // The formula used for 0.25 does not hold here: at 0.5 it would give about 0.79, not 1.
    EXPECT_NEAR(1.0, store->getFloat(store->find("gain")), 1e-6);
}

TEST_F(LuaWithModelPreludeTest, RecommittingOneSpecKeepsTheOthersFollowing)
{
    for (const char* name : {"source", "left", "right", "right2"})
        makeFloat(name, 0.0f);
    // Both specs read the same source, so dropping one spec's relations by mistake would show as a
    // target that stops following.
    run("createSyncSpecParam('leftSpec') createSyncSpecParam('rightSpec') "
        "syncCommit('leftSpec', { syncCopy('source', 'left') }) "
        "syncCommit('rightSpec', { syncCopy('source', 'right') })");
    connection->sendNotifications(true, 0.0f);
    // Re-committing either spec must leave the other one's relation in place.
    run("syncCommit('rightSpec', { syncCopy('source', 'right2') })");
    connection->sendNotifications(true, 0.0f);
    // The source changes only after the new commit has been taken in, so the values below show
    // which relations are still in force.
    run("m.source = 0.25");
    connection->sendNotifications(true, 0.0f);
    EXPECT_EQ(0.25f, store->getFloat(store->find("left")));
    EXPECT_EQ(0.25f, store->getFloat(store->find("right2")));
    // right was a target only in the text that was replaced. It still has its first value because
    // nothing writes to it any more.
    EXPECT_EQ(0.0f, store->getFloat(store->find("right"))) << "the replaced relation is gone";
    // Now the spec committed first is committed again, this time with the flag, and the source
    // changes before any pass has run. Both targets must still arrive at 0.5 in the one pass that
    // follows.
    run("syncCommit('leftSpec', { syncCopy('source', 'left') }, true) m.source = 0.5");
    connection->sendNotifications(true, 0.0f);
    EXPECT_EQ(0.5f, store->getFloat(store->find("left")));
    EXPECT_EQ(0.5f, store->getFloat(store->find("right2")));
}

TEST_F(LuaWithModelPreludeTest, RelationSpecMethodArguments)
{
    // A valid text, a copy from object 0 to object 1, so the errors below come from the arguments
    // and not from parsing.
    makeString("spec", "c 0 1 ");
    expectErrors({
        {"cpp:createRelationSpecParam()",
         "Error found when calling 'createRelationSpecParam': createRelationSpecParam() Bad parameters!"},
        {"cpp:createRelationSpecParam('spec')",
         "Error found when calling 'createRelationSpecParam': createRelationSpecParam() Bad parameters!"},
        {"cpp:createRelationSpecParam(1, 2)",
         "Error found when calling 'createRelationSpecParam': createRelationSpecParam() Bad parameters!"},
    });
    // An id of -1 is accepted without an error, and flushModelSync ignores its argument. Neither
    // call leaves a result.
    EXPECT_EQ(0u, run("cpp:createRelationSpecParam(-1) return cpp:flushModelSync('ignored')").size());
    // A parse error reaches the script; the text names an id the store never handed out.
    run("cpp:set('spec', 'c 0 7FFF ')");
    // The fraction added to the id is dropped, so the call still finds the spec and fails on its
    // text. 7FFF in hex is the 32767 in the message.
    expectErrors({{"cpp:createRelationSpecParam(nameToId('spec') + 0.7)",
                   "Error found when calling 'createRelationSpecParam': relationSpecUpdated() no such object id "
                   "32767, spec=c 0 7FFF "}});
}

TEST_F(LuaWithModelPreludeTest, TableViewAssignmentRules)
{
    makeFloat("num", 5.0f);
    makeString("str", "old");
    // A float object cannot hold a table. The table is kept on the Lua side in modelLuaTables and
    // the number goes up by one, from 5 to 6, so that listeners see a change.
    run("m.num = { 1, 2 }");
    EXPECT_EQ(6.0f, store->getFloat(store->find("num")));
    EXPECT_EQ(2.0, number("return m.num[2]"));
    EXPECT_EQ(2.0, number("return modelLuaTables.num[2]"));
    run("m.num = { 3 }");
    // Each new table adds one more, even though the object already held a table.
    EXPECT_EQ(7.0f, store->getFloat(store->find("num")));

    const double tabId = number("return create('tab', { 9 })");
    EXPECT_EQ(static_cast<double>(store->find("tab")), tabId);
    // An object created from a table starts at 1000, and later table assignments count up from
    // there.
    EXPECT_EQ(1000.0f, store->getFloat(store->find("tab")));
    EXPECT_EQ(9.0, number("return m.tab[1]"));

    run("m.str = 'new'");
    EXPECT_EQ("new", textOf("str"));
    EXPECT_EQ("new", text("return m.str"));
    // Each entry of the third argument becomes an object of its own, named after its parent: unit
    // is stored as fresh.unit.
    run("create('fresh', 0.25, { unit = 'Hz' })");
    EXPECT_EQ(0.25f, store->getFloat(store->find("fresh")));
    EXPECT_EQ("Hz", textOf("fresh.unit"));
    // The order matters: copy takes 0.25 first, then invalidate adds one to fresh to force a
    // change, so num keeps 0.25 while fresh ends at 1.25.
    run("copy('fresh', 'num') invalidate('fresh')");
    EXPECT_EQ(0.25f, store->getFloat(store->find("num")));
    EXPECT_EQ(1.25f, store->getFloat(store->find("fresh")));

    expectRefusals({
        {"return m.absent", "get : Unknown model object! absent"},
        {"m.absent = 1", "set : Unknown model object! absent"},
        {"return legacy_get(nil)", "get : Unknown model object! (nil)"},
        {"create('other', 1, 5)", "setModelTreeValue() metaInfo not table!"},
    });
    // The functions below the table view do not raise an error: for an absent object or a nil name
    // they return no values at all.
    EXPECT_TRUE(run("return getModelTreeValue('absent')").empty());
    EXPECT_TRUE(run("return setModelTreeValue(nil, 1)").empty());
}

TEST_F(LuaWithModelPreludeTest, OnChangeSharesOneStoreHookPerObject)
{
    makeFloat("a", 0.0f);
    makeFloat("b", 0.0f);
    // Must come before the first onChange, or the hook call it makes would not be counted.
    countCalls({"onChangeHook", "onChangeUnhook"});
    // The first callback joins tostring(extra) to its tag, so the explicit nil at the end shows up
    // as 'onenil'.
    run("seen = {} "
        "r1 = onChange('a', function(tag, extra) seen[#seen + 1] = tag .. tostring(extra) end, 'one', nil) "
        "r2 = onChange('a', function(tag) seen[#seen + 1] = tag end, 'two')");
    EXPECT_EQ(1, calls("onChangeHook"));
    // A reference is a pair of listen id and position. Both hooks on a share the listen id and
    // differ in position, 1 and 2.
    EXPECT_EQ(number("return r1[1]"), number("return r2[1]"));
    EXPECT_EQ(1.0, number("return r1[2]"));
    EXPECT_EQ(2.0, number("return r2[2]"));

    run("m.a = 1");
    connection->sendNotifications(true, 0.0f);
    EXPECT_EQ("onenil,two", text("return table.concat(seen, ',')"));

    // A disabled hook is skipped; enabling it with runInitFuncs calls it at once.
    run("seen = {} enableHook(r1, false) m.a = 2");
    connection->sendNotifications(true, 0.0f);
    EXPECT_EQ("two", text("return table.concat(seen, ',')"));
    // The third argument makes the enabled hook run inside this call, with no change and no
    // notification pass.
    run("seen = {} enableHook(r1, true, true)");
    EXPECT_EQ("onenil", text("return table.concat(seen, ',')"));

    // Unhooking: the store side goes once, with the last hook; a second unhook of the same reference changes nothing.
    const double listenId = number("return r1[1]");
    // r2 still uses the listen id, so the store hook has to stay. The repeated call must not count
    // as the removal of a second hook, which would cut r2 off.
    run("onChangeUnhook(r1) onChangeUnhook(r1)");
    EXPECT_EQ(0, calls("onChangeUnhook"));
    run("seen = {} m.a = 3");
    connection->sendNotifications(true, 0.0f);
    EXPECT_EQ("two", text("return table.concat(seen, ',')"));
    // With the last hook gone the listen id is released in the store, and its entry in modelHooks
    // is removed.
    run("onChangeUnhook(r2)");
    EXPECT_EQ(1, calls("onChangeUnhook"));
    EXPECT_EQ(LUA_TNIL, value("return modelHooks[r2[1]]").type());

    // The next onChange on any object takes the freed listen id first.
    EXPECT_EQ(listenId, number("return onChange('b', function() end)[1]"));
    // The object b had no store hook yet, so this is the second real call, although it uses a
    // listen id that was used before.
    EXPECT_EQ(2, calls("onChangeHook"));

    // The function is checked with the object present, and the object with a valid function, so
    // each row can fail for one reason only.
    expectRefusals({
        {"onChange('a', 5)", "onChange func not a function: a: 5"},
        {"onChange('nothing', function() end)", "OnChange no such param: nothing"},
    });
}

TEST_F(LuaWithModelPreludeTest, LaterExecuteRunsTheTakenQueueInOrder)
{
    run("order = {} "
        "function note(x, y) order[#order + 1] = tostring(x) .. tostring(y) end");
    // The result is the number of functions run, so an empty queue gives 0.
    EXPECT_EQ(0.0, number("return laterExecute()"));
    // The second function calls note directly and also defers another call while the queue is
    // being run.
    run("doLater(note, 1, nil) doLater(function() note('inner') doLater(note, 'next') end) doLater(note, 3, 'c')");
    // The queue is taken as a whole before it runs, so 'next' is not among these 3. It waits for
    // the following call, which returns 1; a function that defers itself therefore cannot keep one
    // call running forever.
    EXPECT_EQ(3.0, number("return laterExecute()"));
    EXPECT_EQ("1nil,innernil,3c", text("return table.concat(order, ',')"));
    EXPECT_EQ(1.0, number("return laterExecute()"));
    EXPECT_EQ("1nil,innernil,3c,nextnil", text("return table.concat(order, ',')"));
    // The message goes on with a stack traceback that depends on the call path, so only its
    // beginning is compared.
    const std::string message = LuaBindTest::messageOf([&] { run("doLater(5)"); });
    EXPECT_EQ(0u, message.find(thrown("doLater func not a function: stack traceback:")));
}

TEST_F(LuaWithModelPreludeTest, WrappersOverMissingMethodsNameThem)
{
    // Each wrapper is called with arguments it accepts; what stops it is the method the connection lacks.
    const std::vector<std::pair<const char*, const char*>> cases = {
        {"INCLUDE('Boot.lua')", "INCLUDE() needs cpp:resourceExists"},
        {"trace('text', 1)", "trace() needs cpp:trace"},
        {"alert('text')", "alert() needs cpp:alert"},
        {"getParamSet('Set_State')", "getParamSet() needs cpp:getParamSet"},
        {"getFlatFileList('app', '*.lua')", "getFlatFileList() needs cpp:getFlatFileList"},
        {"scanDomain('app')", "scanDomain() needs cpp:scanDomain"},
        {"getRawResource('app', 'x', true)", "getRawResource() needs cpp:getRawResource"},
        {"getTextResource('app', 'x', true)", "getTextResource() needs cpp:getTextResource"},
        {"removeResource('user', 'x', true)", "removeResource() needs cpp:removeResource"},
        {"resourceExists('app', 'x', true)", "resourceExists() needs cpp:resourceExists"},
        {"isResourceLocked('app', 'x', true)", "isResourceLocked() needs cpp:isResourceLocked"},
        {"getResourceSize('app', 'x', true)", "getResourceSize() needs cpp:getResourceSize"},
        {"getResourceModifiedTime('app', 'x', true)", "getResourceModifiedTime() needs cpp:getResourceModifiedTime"},
        {"getResourceHash('app', 'x', true)", "getResourceHash() needs cpp:getResourceHash"},
        {"saveTextResource('user', 'x', true, 'text')", "saveTextResource() needs cpp:saveTextResource"},
        {"saveTableResource('user', 'x', true, '{}')", "saveTableResource() needs cpp:saveTableResource"},
        {"truncToFloat(0.1)", "truncToFloat() needs cpp:truncToFloat"},
        {"flushCustomObserver()", "flushCustomObserver() needs cpp:flushCustomObserver"},
        {"traceEnable(true)", "traceEnable() needs cpp:traceEnable"},
        {"clearCache()", "clearCache() needs cpp:clearCache"},
        {"modelDebugDump()", "modelDebugDump() needs cpp:modelDebugDump"},
        {"breakpoint()", "breakpoint() needs cpp:debug"},
        {"luaTraceEnable(true)", "luaTraceEnable() needs cpp:luaDebugHookEnable"},
        {"luaCallstackEnable(true)", "luaCallstackEnable() needs cpp:luaDebugHookEnable"},
        {"luaProfileEnable(true)", "luaProfileEnable() needs cpp:luaDebugHookEnable"},
    };
    // This connection lacks those methods: they are taken out of its class table.
    run("local class = getmetatable(cpp) "
        "for _, m in ipairs({'resourceExists', 'trace', 'alert', 'getParamSet', 'getFlatFileList', 'scanDomain', "
        "'getRawResource', 'getTextResource', 'removeResource', 'isResourceLocked', 'getResourceSize', "
        "'getResourceModifiedTime', 'getResourceHash', 'saveTextResource', 'saveTableResource', 'truncToFloat', "
        "'flushCustomObserver', 'traceEnable', 'clearCache', 'modelDebugDump', 'debug', 'luaDebugHookEnable'}) do "
        "class[m] = nil end");
    // The error points at the script line that called the wrapper.
    for (const auto& c : cases)
        EXPECT_EQ("[string \"script\"]:2: " + std::string(c.second) + ", which this connection does not have",
                  LuaBindTest::messageOf([&] {
                      connection->getLuaState()->doString(std::string("local x = 1\n") + c.first, "script");
                  }))
            << c.first;
    EXPECT_FALSE(traced("Exception thrown")) << "a missing method logs nothing";
    // The empty domain is still refused first.
    expectRefusals({{"getTextResource('', 'x', true)", "getTextResource() no domain!"}});
    // The message handler traces through trace(), and keeps working without it.
    EXPECT_EQ("kept", text("return luaErrorFunc('kept')"));
}

TEST_F(LuaWithModelPreludeTest, PrecompiledChunksAreRefused)
{
    cTempFolder folder;
    // This gives the binary form of the chunk. Its only effect would be to set evilRan, so that
    // global staying nil shows that nothing was run.
    const std::string chunk = connection->getLuaState()->compile("evilRan = true");
    // The stream is a temporary and closes at the end of the statement, so the file is complete
    // before a loader reads it. Binary mode keeps the bytes from being changed as line ends.
    std::ofstream(folder / "bin.lua", std::ios::binary) << chunk;
    connection->getLuaState()->setGlobal("folder", LuaValue(folder.path() + "/"));
    // package.path lets Lua's own searcher find bin.lua under the name 'bin'. dumped is a second
    // binary chunk, made inside the script with string.dump.
    run("package.path = folder .. '?.lua' dumped = string.dump(function() evilRan = true end)");

    expectRefusals({{"eval(dumped, 'dumped')", "\ndumped precompiled Lua chunks are refused"}});
    // Every other way a script compiles text refuses them too.
    const std::string refused = LuaBind::kBinaryChunkRefused;
    // Loaders return nil and a message, and pcall returns false and a message, so select(2) picks
    // the text in each row. The reader function given to load hands out the chunk once and then
    // nil, which ends the input.
    const std::vector<std::pair<const char*, std::string>> loaders = {
        {"return select(2, loadstring(dumped))", refused},
        {"local done return select(2, load(function() if not done then done = true return dumped end end))", refused},
        {"return select(2, loadfile(folder .. 'bin.lua'))", refused},
        {"return select(2, pcall(dofile, folder .. 'bin.lua'))", refused},
        // Lua's own searcher of package.path (the prelude's require reads modules as resources, through eval).
        {"return select(2, pcall(package.loaders[2], 'bin'))",
         "error loading module 'bin' from file '" + folder.path() + "/bin.lua':\n\t" + refused},
    };
    for (const auto& c : loaders)
        EXPECT_EQ(c.second, text(c.first)) << c.first;
    EXPECT_EQ(LUA_TNIL, value("return evilRan").type());
    // Owners running a precompiled text are refused as well.
    EXPECT_EQ("Lua doString exception: " + refused,
              LuaBindTest::messageOf([&] { connection->doString(chunk, "AudioBoot.lua", "luaErrorFunc"); }));
    // Checked again because the owner's doString above is a separate way in, tried after the first
    // check.
    EXPECT_EQ(LUA_TNIL, value("return evilRan").type());
    // Source text is fine.
    EXPECT_EQ(4.0, number("return eval('return ... * 2', 'double', 2)"));
    // Shows that loadstring still compiles ordinary source and returns a function that can be
    // called.
    EXPECT_EQ(3.0, number("return loadstring('return 3')()"));
}

TEST_F(LuaWithModelPreludeTest, EvalReportsWhereItFailed)
{
    // The three rows fail at different stages: while compiling, on the type of the argument, and
    // while running. The chunk name stands in front of the message in the first and the last, and
    // each text begins with a line break.
    expectRefusals({
        {"eval('return +', 'chunk')", "\nchunk [string \"chunk\"]:1: unexpected symbol near '+'"},
        {"eval(5)", "\neval str NOT A STRING butnumber not a string"},
        {"eval('error(\"boom\", 0)', 'runner')", "\nrunner boom"},
    });
    EXPECT_EQ(3.0, number("return eval('return 3, 4')"));
}

TEST_F(LuaWithModelPreludeTest, LuaErrorFuncKeepsTheMessage)
{
    // No "RELEASE_BUILD": a release build, the message as it came.
    EXPECT_EQ("plain", text("return luaErrorFunc('plain')"));
    // Here the handler is passed by name to the owner's doString, so its result must come through
    // that path unchanged.
    const std::string fromOwner =
        LuaBindTest::messageOf([&] { connection->doString("error('kept', 0)", "owner", "luaErrorFunc"); });
    EXPECT_EQ("Lua doString exception: kept", fromOwner);

    // Once this object exists with the value 0, the handler adds a stack traceback. The value 1
    // set below brings back the plain message.
    const int release = makeFloat("RELEASE_BUILD", 0.0f);
    const std::string debugText = text("return luaErrorFunc('dev')");
    // The traceback itself depends on the call path, so the check covers just the message and the
    // heading after it.
    EXPECT_EQ(0u, debugText.find("dev\r\n\r\nstack traceback:"));
    store->setFloat(release, 1.0f);
    EXPECT_EQ("tagged", text("return luaErrorFunc('tagged')"));

    // A failing debugger hook or a non-string message does not break the handler.
    store->setFloat(release, 0.0f);
    // This function replaces the debugger hook with one that fails, at a time when RELEASE_BUILD
    // is 0 again and the handler takes its longer path.
    run("function breakInDebugger() error('hook failed') end");
    // A table as message is turned into text, which begins with 'table: ' and then varies, so only
    // the start is compared.
    EXPECT_EQ(0u, text("return luaErrorFunc({})").find("table: "));
}

TEST_F(LuaWithModelPreludeTest, ObjectExistsAndWrappers)
{
    makeFloat("here", 1.0f);
    EXPECT_TRUE(value("return objectExists('here')").asBoolean());
    EXPECT_FALSE(value("return objectExists('there')").asBoolean());
    // objectExists adds the text of this function to its error, so defining it changes the message
    // from an empty ending to 'T'.
    run("function serialize2(t) return 'T' end");
    expectRefusals({{"objectExists({})", "objectExists() incorrect arg type table:T"}});
    EXPECT_EQ(static_cast<double>(store->find("here")), number("return nameToId('here')"));
    // An empty domain is refused before any resource is looked up. The three texts differ slightly
    // in wording and are matched exactly.
    expectRefusals({{"getRawResource('', 'x', true)", "getRawResource() no domain!"},
                  {"getResourceModifiedTime('', 'x', true)", "getResourceModifiedTime() domain!"},
                  {"saveTableResource('', 'x', true, {})", "saveTableResource() no domain!"}});
}
