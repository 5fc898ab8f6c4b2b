/*
 * Runs short scripts that reach the model through the cpp object and through fastModelGet and
 * fastModelSet, then reads the store directly to see what they did. The fixture adds a float and a
 * string object before each test, and many expectations rest on their ids and first values. Tests
 * that need another store drop the connection, replace the store and connect again, in that order.
 * Two tests race a script against a second thread over many rounds. Failing calls are compared by
 * their full error text, and the trace tests switch the trace flag on and search the captured
 * lines.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../../platform/model/NewSetRace.h"
#include "../../platform/model/StaleFindStore.h"
#include "LuaWithModelTestSupport.h"
#include "platform/model/ModelSets.h"
#include "tamber/lua/LuaWithModelAccess.h"

using LuaBind::LuaValue;

namespace
{

// Gives each test one object of either type. Both ids start at -1, the value that find returns for
// an unknown name, so an id that was not set up names no object.
class LuaWithModelAccessTest : public LuaWithModelFixture
{
protected:
    void SetUp() override
    {
        LuaWithModelFixture::SetUp();
        // The order and number of objects made here matter: NamesAndIds expects 'f' to have id 2,
        // and the error tests expect id 4 to be unknown. A further object here would break both.
        floatId = makeFloat("f", 0.1f);
        stringId = makeString("s", "text");
    }

    int floatId = -1;
    int stringId = -1;
};

TEST_F(LuaWithModelAccessTest, GetReadsFloatsAsStoredAndStringsAsText)
{
    // The stored value is a 32-bit float, and Lua gets it widened to a double without rounding:
    // 0.1f becomes 0.10000000149011612, not 0.1.
    EXPECT_EQ(0.10000000149011612, value("return cpp:get('f')").asNumber());
    EXPECT_EQ("text", value("return cpp:get('s')").asString());
    EXPECT_EQ("text", value("return cpp:get('s', true)").asString());
}

TEST_F(LuaWithModelAccessTest, GetTracesValuesUnlessTheFlagIsFalse)
{
    setTraceFlag(true);
    // The silent calls must run first, since the calls below leave the very lines whose absence is
    // checked here.
    run("cpp:get('f', false) cpp:get('s', false)");
    EXPECT_FALSE(traced("lua model->get(f) : 0.100000"));
    EXPECT_FALSE(traced("lua model->get(s) : text"));
    run("cpp:get('f') cpp:get('s', true)");
    EXPECT_TRUE(traced("lua model->get(f) : 0.100000"));
    EXPECT_TRUE(traced("lua model->get(s) : text"));
}

// What the user typed into the window's popup field may be a password: reading or writing it traces the name only,
// whichever way the script goes.
TEST_F(LuaWithModelAccessTest, TheTypedTextNeverReachesTheTrace)
{
    makeString("TextEditorText", "hunter2");
    setTraceFlag(true);
    // Covers get with and without the flag, set, and the write by id, because each of them traces
    // on its own and could leak the value.
    run("cpp:get('TextEditorText') cpp:get('TextEditorText', true) cpp:set('TextEditorText', 'swordfish') "
        "fastModelSet(cpp:nameToId('TextEditorText'), 'tr0ub4dor')");
    // The last write is in the store, so the calls did take effect and the search below does not
    // pass merely because nothing ran.
    EXPECT_EQ("tr0ub4dor", textOf("TextEditorText"));
    EXPECT_TRUE(traced("lua model->get(TextEditorText)"));
    EXPECT_TRUE(traced("lua model->set(TextEditorText)"));
    EXPECT_TRUE(traced("fastModelSet(TextEditorText)"));
    // Searches all captured lines and not just those of the model calls, so a value that slips out
    // in some other message is found too.
    for (const std::string& line : capture.texts())
        for (const char* secret : {"hunter2", "swordfish", "tr0ub4dor"})
            EXPECT_EQ(std::string::npos, line.find(secret)) << line;
}

TEST_F(LuaWithModelAccessTest, SetWritesByLuaType)
{
    // Booleans become 1 and 0 in a float object.
    run("cpp:set('f', true)");
    EXPECT_EQ(1.0f, store->getFloat(floatId));
    run("cpp:set('f', false)");
    EXPECT_EQ(0.0f, store->getFloat(floatId));
    run("cpp:set('f', 0.7)");
    EXPECT_EQ(0.7f, store->getFloat(floatId));
    // The text ends at the embedded zero. The size of 2 is 'a' with its terminator; the 'b' behind
    // the zero is not stored.
    run("cpp:set('s', 'a\\0b')");
    EXPECT_EQ("a", textOf("s"));
    EXPECT_EQ(2, store->getStringSize(stringId));
}

TEST_F(LuaWithModelAccessTest, CreateMakesNewObjectsAndLeavesExistingOnes)
{
    // An existing object wins before the value matters: even a table, which set refuses, passes
    // without an error and leaves 'f' at 0.1.
    run("cpp:create('f', 5) cpp:create('f', {}) cpp:create('s', 'other')");
    EXPECT_EQ(0.1f, store->getFloat(floatId));
    EXPECT_EQ("text", textOf("s"));

    // For a new object a table is accepted too, but its contents are not kept: the result is a
    // float object holding 0.
    run("cpp:create('newTable', {1, 2})");
    const int tableId = store->find("newTable");
    ASSERT_NE(-1, tableId);
    EXPECT_EQ(Model::kTypeFloat, store->getType(tableId));
    EXPECT_EQ(0.0f, store->getFloat(tableId));

    run("cpp:create('newText', 'hello') cpp:create('newNumber', 2.5) cpp:create('newBool', true)");
    EXPECT_EQ(Model::kTypeString, store->getType(store->find("newText")));
    EXPECT_EQ("hello", textOf("newText"));
    EXPECT_EQ(2.5f, store->getFloat(store->find("newNumber")));
    EXPECT_EQ(1.0f, store->getFloat(store->find("newBool")));
}

// The script found no object, then another maker made it and wrote it before the script's create went on: the
// object keeps the other maker's value, whichever call the script made it with.
TEST_F(LuaWithModelAccessTest, CreateKeepsAnObjectAnotherMakerMadeMeanwhile)
{
    // The connection is dropped before its store is replaced, and connect then builds a new one on
    // the wrapped store.
    connection.reset();
    // The hooks below create and write through inner, so they act as the other maker without going
    // through the wrapper the script is using.
    const Model::pStore inner = store;
    const auto stale = std::make_shared<ModelTest::cStaleFindStore>(inner);
    store = stale;
    connect(nullptr, {});

    stale->beforeNextFindReturns(
        "late", [&] { inner->setString(inner->create("late", Model::kTypeString), "theirs", -1); });
    run("cpp:create('late', 'mine')");
    EXPECT_EQ("theirs", textOf("late"));

    stale->beforeNextFindReturns("count", [&] { inner->setFloat(inner->create("count", Model::kTypeFloat), 3.0f); });
    run("cpp:create('count', 7)");
    EXPECT_EQ(3.0f, store->getFloat(store->find("count")));

    // createMeta keeps the attribute in an object named 'f.label', so the hook waits for that
    // joined name and not for 'f'.
    stale->beforeNextFindReturns(
        "f.label", [&] { inner->setString(inner->create("f.label", Model::kTypeString), "theirs", -1); });
    run("cpp:createMeta('f', 'label', 'mine')");
    EXPECT_EQ("theirs", textOf("f.label"));
}

TEST_F(LuaWithModelAccessTest, NamesAndIds)
{
    EXPECT_EQ(-1, value("return cpp:nameToId('missing')").asNumber());
    EXPECT_EQ(stringId, value("return cpp:nameToId('s')").asNumber());
    EXPECT_FALSE(value("return cpp:objectExists('missing')").asBoolean());
    EXPECT_TRUE(value("return cpp:objectExists('s')").asBoolean());
    // Fixes the id that the next line relies on: getName drops the fraction, so 2.9 names object
    // 2, which is 'f'.
    EXPECT_EQ(2, floatId);
    EXPECT_EQ("f", value("return cpp:getName(2.9)").asString());
}

// A script holds on to the id nameToId gave it. When the claims that made the object end on another thread during
// the call, the script gets an id that goes on naming that object, or -1; never an id the store frees under it and
// hands to the next new object (the script's writes would then change that one).
TEST_F(LuaWithModelAccessTest, ConcurrentNameToIdWhileTheObjectsClaimsEnd)
{
    constexpr int kRounds = 6000;
    connection.reset();
    // At most one object per round stays behind, plus 'Next' and the fixture's few; the 64 spare
    // places cover those.
    store = Model::createStore(kRounds + 64);
    connect(nullptr, {});
    run("function ask(name) return cpp:nameToId(name) end");
    // Each counter holds the last round that reached its step, and a round passes through them in
    // order: the maker sets made, the test asks the script and sets asked, the maker creates
    // 'Next' and sets followed, the test checks the id and sets checked. They start at -1 so that
    // round 0 waits as well.
    std::atomic<int> made{-1};
    std::atomic<int> asked{-1};
    std::atomic<int> followed{-1};
    std::atomic<int> checked{-1};
    std::thread maker([&] {
        for (int i = 0; i < kRounds; ++i)
        {
            {
                // claims outlives the inner scope and ends with the enclosing block, after made is
                // set and the spin is over. The object can therefore vanish before, during or
                // after the script's lookup.
                Model::ObjectClaims claims = store->createObjectClaims();
                {
                    const Model::cScopedObjectClaims scope(store, claims);
                    store->create(("N" + std::to_string(i)).c_str(), Model::kTypeFloat);
                }
                made.store(i);
                // The claims end at varying moments of the script's call.
                for (volatile int spin = 0; spin < (i * 37) % 4000; spin = spin + 1)
                {
                }
            }
            // 'Next' may only be created once the script has its answer; otherwise it would not
            // show whether the id already handed out can be reused.
            while (asked.load() < i)
                std::this_thread::yield();
            // The next object takes the id freed with the claims, if any.
            Model::ObjectClaims next = store->createObjectClaims();
            {
                const Model::cScopedObjectClaims scope(store, next);
                store->create("Next", Model::kTypeFloat);
            }
            followed.store(i);
            // next lives until the end of the round, so 'Next' still exists while the test looks
            // at the id. Ending it earlier would hide a reused id.
            while (checked.load() < i)
                std::this_thread::yield();
        }
    });
    int wrong = 0;
    int kept = 0;
    for (int i = 0; i < kRounds; ++i)
    {
        while (made.load() < i)
            std::this_thread::yield();
        const std::string name = "N" + std::to_string(i);
        const int id = static_cast<int>(value("return ask('" + name + "')").asNumber());
        asked.store(i);
        while (followed.load() < i)
            std::this_thread::yield();
        // -1 is a correct answer, because the object may already be gone. Only ids the script was
        // given have to go on naming the object.
        if (id != -1)
        {
            ++kept;
            // Checked both ways: the name must still lead to the id, and the id to the name. An id
            // that had been reused would give 'Next' here.
            if (store->find(name.c_str()) != id || name != store->getName(id))
                ++wrong;
        }
        checked.store(i);
    }
    maker.join();
    EXPECT_EQ(wrong, 0) << "of " << kept << " ids the script kept";
}

TEST_F(LuaWithModelAccessTest, CreateMetaJoinsSetsOnce)
{
    // true and 1 both ask to join, and the second call must not list the member twice.
    run("cpp:createMeta('f', 'Set_Mine', true) cpp:createMeta('f', 'Set_Mine', 1)");
    const int setId = store->find("Set_Mine");
    ASSERT_NE(-1, setId);
    EXPECT_EQ(std::vector<int32_t>{floatId}, Model::readSetMembers(store, setId));

    // Neither 0.5 nor false asks to join, and then the set object is not created at all.
    run("cpp:createMeta('s', 'Set_Other', 0.5) cpp:createMeta('s', 'Set_Other', false)");
    EXPECT_EQ(-1, store->find("Set_Other"));
}

// A script joins a parameter to a new set while another thread registers one of its own in the same set at the
// same moment, round after round: both stay members.
TEST_F(LuaWithModelAccessTest, CreateMetaAndAnotherThreadMakingOneNewSetKeepBothMembers)
{
    constexpr int kRounds = 2000;
    connection.reset();
    // Each round uses three objects, one for S, one for T and the new set: 6000 for 2000 rounds,
    // with 64 to spare.
    store = Model::createStore(3 * kRounds + 64);
    connect(nullptr, {});
    // The parameters are made beforehand, so the race is only about creating the set and adding
    // members to it.
    for (int round = 0; round < kRounds; ++round)
        for (const char* side : {"S", "T"})
            store->create((side + std::to_string(round)).c_str(), Model::kTypeFloat);
    run("function join(round) cpp:createMeta('S' .. round, 'Set_New' .. round, true) end");
    // The other thread joins at varying moments of the script's call.
    const int lost = ModelTest::membersLostInNewSets(store, kRounds, "T", 3000,
                                                     [&](int round) { run("join(" + std::to_string(round) + ")"); });
    EXPECT_EQ(0, lost) << "members lost in " << kRounds << " new sets";
}

TEST_F(LuaWithModelAccessTest, CreateMetaKeepsExistingAttributes)
{
    // The attribute is an object of its own named 'f.Default', and the first value stays: 0.5, not
    // 0.7.
    run("cpp:createMeta('f', 'Default', 0.5) cpp:createMeta('f', 'Default', 0.7)");
    EXPECT_EQ(0.5f, store->getFloat(store->find("f.Default")));
    // The owner need not exist for an attribute: 'nobody.label' is made although there is no
    // object 'nobody'. Joining a set is stricter and fails for a missing object.
    run("cpp:createMeta('nobody', 'label', 'Gain') cpp:createMeta('nobody', 'label', 'Other')");
    EXPECT_EQ("Gain", textOf("nobody.label"));
}

TEST_F(LuaWithModelAccessTest, RawDataStateRoundTripsThroughHexText)
{
    // The bytes are kept as two uppercase hex digits each, so the zero byte, which would end a
    // plain text, survives: 1, 171, 0, 255 becomes 01AB00FF.
    run("cpp:setRawDataState('s', string.char(1, 171, 0, 255))");
    EXPECT_EQ("01AB00FF", textOf("s"));
    EXPECT_EQ(std::string("\x01\xAB\x00\xFF", 4), value("return cpp:getRawDataState('s')").asString());
}

TEST_F(LuaWithModelAccessTest, RawDataStateDecodingOfOddTexts)
{
    // A character that is no hex digit, or a missing second one, acts as if all its bits were set:
    // '4G' gives FF, 'G4' gives F4, and 'ABC' gives AB and then FF for the lone C. Lower-case
    // digits count as well.
    const struct
    {
        const char* text;
        std::string bytes;
    } cases[] = {
        {"4G", "\xFF"}, {"G4", "\xF4"}, {"ABC", "\xAB\xFF"}, {"", ""}, {"abcd", "\xAB\xCD"}, {"01ab", "\x01\xAB"},
    };
    for (const auto& c : cases)
    {
        store->setString(stringId, c.text, -1);
        // The script method and the free function must decode alike, so each text goes through
        // both.
        EXPECT_EQ(c.bytes, value("return cpp:getRawDataState('s')").asString()) << c.text;
        EXPECT_EQ(c.bytes, decodeRawDataState(c.text)) << c.text;
    }
    // A float object holds no text, so it decodes to nothing.
    EXPECT_EQ("", value("return cpp:getRawDataState('f')").asString());
}

TEST_F(LuaWithModelAccessTest, BadCallsFailWithTheMethodsTexts)
{
    // Every text starts with the name of the method the script called, while the rest comes from
    // the method itself; set and create share the setOrCreate texts. The number of arguments is
    // checked apart from their types: set('f') fails as bad parameters, set('f', nil) as an
    // unknown type. With a dot instead of a colon, 'f' lands in the place of the userdata.
    expectErrors({
        {"cpp:get()", "Error found when calling 'get': get() Bad parameters!"},
        {"cpp:get('f', nil)", "Error found when calling 'get': get() Bad parameters!"},
        {"cpp:get('f', 1)", "Error found when calling 'get': get() Bad parameters!"},
        {"cpp:get(1)", "Error found when calling 'get': get() Bad parameters!"},
        {"cpp:get('n')", "Error found when calling 'get': ModelGet : Unknown model object! n"},
        {"cpp.get('f')", "Error found when calling 'get': Type mismatch: 'userdata' was expected but 'string' was found."},
        {"cpp:set('f')", "Error found when calling 'set': setOrCreate Bad parameters!"},
        {"cpp:set('f', 1, 2)", "Error found when calling 'set': setOrCreate Bad parameters!"},
        {"cpp:set(1, 1)", "Error found when calling 'set': setOrCreate Bad parameters!"},
        {"cpp:set('f', nil)", "Error found when calling 'set': ModelSet : Unknown type: nil: f"},
        {"cpp:set('f', {})", "Error found when calling 'set': ModelSet : Unknown type: table: f"},
        {"cpp:set('f', print)", "Error found when calling 'set': ModelSet : Unknown type: function: f"},
        {"cpp:set('n', 1)", "Error found when calling 'set': setOrCreate() : Unknown model object! : n"},
        {"cpp:create('n')", "Error found when calling 'create': setOrCreate Bad parameters!"},
        {"cpp:objectExists()", "Error found when calling 'objectExists': objectExists() Bad parameters!"},
        {"cpp:objectExists(1)", "Error found when calling 'objectExists': objectExists() Bad parameters!"},
        {"cpp:nameToId('a', 'b')", "Error found when calling 'nameToId': nameToId() Bad parameters!"},
        {"cpp:getName('1')", "Error found when calling 'getName': getName() Bad parameters!"},
        {"cpp:getName(-1)", "Error found when calling 'getName': getName() : Unknown model id! : -1"},
        {"cpp:getName(4)", "Error found when calling 'getName': getName() : Unknown model id! : 4"},
        {"cpp:getName(0/0)", "Error found when calling 'getName': getName() : Unknown model id! : nan"},
        {"cpp:getName(1e300)", "Error found when calling 'getName': getName() : Unknown model id! : 1e+300"},
        {"cpp:createMeta('f', 'k')", "Error found when calling 'createMeta': createMeta Bad parameters 1!"},
        {"cpp:createMeta('f', 1, 2)", "Error found when calling 'createMeta': createMeta Bad parameters 1!"},
        {"cpp:createMeta('f', 'Set_A', 'yes')", "Error found when calling 'createMeta': createMeta Bad parameters 3!"},
        {"cpp:createMeta('f', 'k', true)", "Error found when calling 'createMeta': createMeta Bad parameters 2!"},
        {"cpp:createMeta('f', 'k', {})", "Error found when calling 'createMeta': createMeta Bad parameters 2!"},
        {"cpp:getRawDataState()", "Error found when calling 'getRawDataState': getRawDataState Bad parameters!"},
        {"cpp:getRawDataState('n')",
         "Error found when calling 'getRawDataState': getRawDataState() : Unknown model object! : n"},
        {"cpp:setRawDataState('s', 1)", "Error found when calling 'setRawDataState': setRawDataState Bad parameters!"},
        {"cpp:setRawDataState('n', 'x')",
         "Error found when calling 'setRawDataState': setRawDataState() : Unknown model object! : n"},
    });
    EXPECT_TRUE(traced("Lua Callstack"));
    // The refused calls must have changed nothing: both objects keep their first values, and the
    // failed create left no 'n' behind.
    EXPECT_EQ(0.1f, store->getFloat(floatId));
    EXPECT_EQ("text", textOf("s"));
    EXPECT_EQ(-1, store->find("n"));
}

TEST_F(LuaWithModelAccessTest, CreateMetaSetForMissingObjectKeepsTheNewSet)
{
    // The set is made before the missing member is noticed, so the call fails but leaves an empty
    // set.
    expectErrors({{"cpp:createMeta('nobody', 'Set_B', true)",
                   "Error found when calling 'createMeta': No such model param: nobody"}});
    const int setId = store->find("Set_B");
    ASSERT_NE(-1, setId);
    EXPECT_TRUE(Model::readSetMembers(store, setId).empty());
}

TEST_F(LuaWithModelAccessTest, FullStoreReachesTheScript)
{
    // Starts at the current object count, so the loop adds just as many objects as are still free
    // and the script's create is the first one too many.
    for (int i = store->getObjectCount(); i < store->getMaxObjects(); ++i)
        makeFloat(("fill" + std::to_string(i)).c_str(), 0.0f);
    expectErrors({{"cpp:create('one too many', 1)",
                   "Error found when calling 'create': Max nr of model objects exceeded"}});
}

TEST_F(LuaWithModelAccessTest, FastFunctionsReachObjectsById)
{
    EXPECT_EQ(0.10000000149011612, value("return fastModelGet(" + std::to_string(floatId) + ")").asNumber());
    // The id may also arrive as a string of digits.
    EXPECT_EQ("text", value("return fastModelGet('" + std::to_string(stringId) + "')").asString());

    const std::string f = std::to_string(floatId);
    const std::string s = std::to_string(stringId);
    // fastModelSet hands the written value back to the script.
    EXPECT_EQ(3, value("return fastModelSet(" + f + ", 3)").asNumber());
    EXPECT_EQ(3.0f, store->getFloat(floatId));
    run("fastModelSet(" + f + ", true)");
    EXPECT_EQ(1.0f, store->getFloat(floatId));
    // A text that looks like a number stays text; neither the value nor the object's type changes
    // to float.
    run("fastModelSet(" + s + ", '42')");
    EXPECT_EQ(Model::kTypeString, store->getType(stringId));
    EXPECT_EQ("42", textOf("s"));
    run("fastModelSet(" + s + ", 'a\\0b')");
    EXPECT_EQ("a", value("return fastModelGet(" + s + ")").asString());
}

TEST_F(LuaWithModelAccessTest, FastFunctionsRefuseBadIdsAndValues)
{
    const std::string f = std::to_string(floatId);
    // An unsupported value gives only a short error; its Lua type code goes to the trace, 5 for a
    // table and -1 for an argument that was not passed. Fractions are dropped before the lookup,
    // so 4.5 is reported as 4, and 1e12, which does not fit in 32 bits, is reported in full
    // instead of wrapping round to some valid id.
    expectErrors({
        {"fastModelSet(0, {})", "Error found when calling 'fastModelSet': fastModelSet exception: fastModelSet"},
        {"fastModelSet(0)", "Error found when calling 'fastModelSet': fastModelSet exception: fastModelSet"},
        {"fastModelGet(-1)",
         "Error found when calling 'fastModelGet': fastModelGet exception: fastModelGet : Unknown model id! : -1"},
        {"fastModelGet(4.5)",
         "Error found when calling 'fastModelGet': fastModelGet exception: fastModelGet : Unknown model id! : 4"},
        {"fastModelSet(1e12, 1)",
         "Error found when calling 'fastModelSet': fastModelSet exception: fastModelSet : Unknown model id! : 1000000000000"},
    });
    EXPECT_TRUE(traced("unsupported lua type: 5"));
    EXPECT_TRUE(traced("unsupported lua type: -1"));
    EXPECT_EQ(0.1f, store->getFloat(floatId));
}

TEST_F(LuaWithModelAccessTest, HexTextOfRawBytes)
{
    EXPECT_EQ("", encodeRawDataState(""));
    // Bytes from 0x80 up must give two digits like the others, with no sign extension where char
    // is signed. The length is passed because the data starts with a zero.
    EXPECT_EQ("00017FAB80FF", encodeRawDataState(std::string("\x00\x01\x7F\xAB\x80\xFF", 6)));
}

} // namespace
