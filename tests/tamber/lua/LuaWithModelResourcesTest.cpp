/*
 * Runs Lua chunks that call the resource methods of cpp against real files in the domain folders
 * of the fixture. Each test lays out its files, runs a chunk through run or value, and then checks
 * the results, the disk or the trace. Failures come in two forms that the tests keep apart: some
 * calls raise a Lua error, others return a message as text. Names looked up without their folder
 * depend on a scan of the domain, so the tests that write such files scan before they ask for
 * them.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "LuaWithModelServicesFixture.h"

using LuaBind::LuaValue;
using LuaBind::LuaValueList;

namespace
{

// Adds the two steps that the listing tests need: fetching the list from the global where the
// method leaves it, and turning the Lua table into texts that can be compared.
class LuaWithModelResourcesTest : public LuaWithModelServicesFixture
{
protected:
    /** The texts of a list table. */
    static std::vector<std::string> textsOf(const LuaValue& table)
    {
        // The keys are dropped, so the result has the order in which asTable yields its entries.
        // The listing tests compare that order too.
        std::vector<std::string> texts;
        for (const auto& [key, text] : table.asTable())
            texts.push_back(text.asString());
        return texts;
    }
    /** The list getFlatFileList leaves in its global for the arguments (Lua text). */
    std::vector<std::string> listed(const std::string& arguments)
    {
        // The arguments are pasted into the chunk as they are, so strings must bring their own Lua
        // quotes. The call and the read are separate chunks; the list survives between them
        // because it sits in a global.
        run("cpp:getFlatFileList(" + arguments + ")");
        return textsOf(value("return _getFlatFileListReturn"));
    }
};

} // namespace

// Reading the content of a missing file raises a Lua error, while asking for facts about it gives
// a neutral value followed by the message. resourceExists is plainly false, with no error.
TEST_F(LuaWithModelResourcesTest, MissingResources)
{
    expectErrors({
        {"cpp:getRawResource('user', 'x', false)",
         "Error found when calling 'getRawResource': getRawResource() no such resource: user x"},
        {"cpp:getTextResource('user', 'x', false, true)",
         "Error found when calling 'getTextResource': getTextResource() no such resource: user x"},
    });
    struct Case
    {
        const char* method;
        // The first result when the file is missing: 0 for the size, empty text for the time, and
        // nil for the hash, since a default LuaValue is nil.
        LuaValue neutral;
    } cases[] = {
        {"getResourceSize", LuaValue(0)},
        {"getResourceModifiedTime", LuaValue("")},
        {"getResourceHash", LuaValue()},
    };
    for (const Case& c : cases)
    {
        // run is used here because value would keep just the first result, and the message is the
        // second one.
        const LuaValueList results = run(std::string("return cpp:") + c.method + "('user', 'x', false)");
        // This has to stop the test, since the checks below index both results.
        ASSERT_EQ(2u, results.size()) << c.method;
        EXPECT_EQ(c.neutral, results[0]) << c.method;
        EXPECT_EQ(std::string(c.method) + "() no such resource: user x", results[1].asString());
    }
    EXPECT_FALSE(value("return cpp:resourceExists('user', 'x', false)").asBoolean());
}

// Too few arguments, too many and wrong types are all refused. There is no conversion to boolean:
// nil, 0 and 'no' fail where a flag is expected, and the number 1 fails as a file name.
TEST_F(LuaWithModelResourcesTest, BadCalls)
{
    // The whole message is compared. The two save methods report "Bad parameters!" without
    // repeating their name, unlike the other methods in this list.
    expectErrors({
        {"cpp:getRawResource('user', 'x', nil)", "Error found when calling 'getRawResource': getRawResource() Bad parameters!"},
        {"cpp:getRawResource('user', 'x', false, true, true)",
         "Error found when calling 'getRawResource': getRawResource() Bad parameters!"},
        {"cpp:getTextResource('user', 1, false)",
         "Error found when calling 'getTextResource': getTextResource() Bad parameters!"},
        {"cpp:getFullPath('user', 'x', false, true, 1)",
         "Error found when calling 'getFullPath': getFullPath() Bad parameters!"},
        {"cpp:saveTextResource('user', 'x', false)", "Error found when calling 'saveTextResource': Bad parameters!"},
        {"cpp:saveTextResource('user', 'x', false, 'a', 1)",
         "Error found when calling 'saveTextResource': Bad parameters!"},
        {"cpp:saveTableResource('user', 'x', false, {})", "Error found when calling 'saveTableResource': Bad parameters!"},
        {"cpp:removeResource('user', 'x')", "Error found when calling 'removeResource': removeResource() Bad parameters!"},
        {"cpp:resourceExists('user', 'x', false, false)",
         "Error found when calling 'resourceExists': resourceExists() Bad parameters!"},
        {"cpp:isResourceLocked('user', 'x', 0)",
         "Error found when calling 'isResourceLocked': isResourceLocked() Bad parameters!"},
        {"cpp:getResourceSize('user', 'x')", "Error found when calling 'getResourceSize': getResourceSize() Bad parameters!"},
        {"cpp:getResourceModifiedTime('user')",
         "Error found when calling 'getResourceModifiedTime': getResourceModifiedTime() Bad parameters!"},
        {"cpp:getResourceHash('user', 'x', 'no')",
         "Error found when calling 'getResourceHash': getResourceHash() Bad parameters!"},
        {"cpp:scanDomain()", "Error found when calling 'scanDomain': scanDomain() Bad parameters!"},
        {"cpp:scanDomain('user', true, true, true)", "Error found when calling 'scanDomain': scanDomain() Bad parameters!"},
        {"cpp:getFlatFileList('user')", "Error found when calling 'getFlatFileList': getFlatFileList() Bad parameters!"},
        {"cpp:getFlatFileList('user', '', nil)",
         "Error found when calling 'getFlatFileList': getFlatFileList() Bad parameters!"},
    });
}

TEST_F(LuaWithModelResourcesTest, ReadsKeepEveryByteAndInformationDescribesTheFile)
{
    // The length 3 is needed: built from the literal alone, the string would end at the zero byte
    // and hold just "a".
    write("user", "zero.bin", std::string("a\0b", 3));
    write("user", "empty.txt", "");
    EXPECT_EQ(std::string("a\0b", 3), value("return cpp:getRawResource('user', 'zero.bin', false)").asString());
    EXPECT_EQ(std::string("a\0b", 3), value("return cpp:getTextResource('user', 'zero.bin', false, false)").asString());
    EXPECT_EQ(3, value("return cpp:getResourceSize('user', 'zero.bin', false)").asNumber());
    // An empty file is told apart from a missing one by the result count: here the size 0 comes
    // without a message, and the hash below is text instead of nil.
    EXPECT_EQ(0, value("return cpp:getResourceSize('user', 'empty.txt', false)").asNumber());
    EXPECT_EQ("d41d8cd98f00b204e9800998ecf8427e", value("return cpp:getResourceHash('user', 'empty.txt', false)").asString());
    // The time differs from run to run, so only its form is checked. regex_match must cover the
    // whole text, which leaves no room for anything before or after the 21 characters.
    EXPECT_TRUE(std::regex_match(value("return cpp:getResourceModifiedTime('user', 'zero.bin', false)").asString(),
                                 std::regex(R"(\d{4}-\d\d-\d\d - \d\d-\d\d-\d\d)")));

    // Switched on late so that the trace is checked for this one call; TearDown of the fixture
    // switches it off again.
    setTraceFlag(true);
    EXPECT_TRUE(value("return cpp:resourceExists('user', 'zero.bin', false)").asBoolean());
    EXPECT_TRUE(capture.anyContains("lua resourceExists(user,zero.bin)"));
    EXPECT_TRUE(capture.anyContains("lua resourceExists(user,zero.bin): true"));
}

TEST_F(LuaWithModelResourcesTest, FullPaths)
{
    write("user", "real/f.txt", "x");
    // The link gives one file two paths. Without it the composed and the resolved path could be
    // equal, and the effect of the last argument would not show.
    std::filesystem::create_directory_symlink(folderOf("user") + "real", folderOf("user") + "link");
    const std::string composed = folderOf("user") + "link/f.txt";
    EXPECT_EQ(composed, value("return cpp:getFullPath('user', 'link/f.txt', false)").asString());
    EXPECT_EQ(composed, value("return cpp:getFullPath('user', 'link/f.txt', false, true)").asString());
    // Passing false as the fifth argument must give the same as leaving it out, which keeps the
    // link in the path.
    EXPECT_EQ(composed, value("return cpp:getFullPath('user', 'link/f.txt', false, true, false)").asString());
    // With true as the fifth argument links are resolved, so link/f.txt comes back as real/f.txt.
    // The expected text goes through canonical as well, because the temporary folder may itself
    // lie behind a link.
    EXPECT_EQ(std::filesystem::canonical(folderOf("user") + "real/f.txt").string(),
              value("return cpp:getFullPath('user', 'link/f.txt', false, false, true)").asString());
    // A path that does not exist cannot be made canonical, so the composed path is returned
    // instead of an error.
    EXPECT_EQ(folderOf("user") + "link/none.txt",
              value("return cpp:getFullPath('user', 'link/none.txt', false, false, true)").asString());
}

TEST_F(LuaWithModelResourcesTest, SaveTextReplacesOrAppends)
{
    // The cases run in order on one file, and each expected text builds on what the case before
    // left: "two" plus "+" gives "two+". True appends only as the last of five arguments; with a
    // sixth argument the file is replaced, even when both are true.
    struct Case
    {
        const char* call;
        const char* expected;
    } cases[] = {
        {"cpp:saveTextResource('user', 'a/t.txt', false, 'one')", "one"},
        {"cpp:saveTextResource('user', 'a/t.txt', false, 'two')", "two"},
        {"cpp:saveTextResource('user', 'a/t.txt', false, '+', true)", "two+"},
        {"cpp:saveTextResource('user', 'a/t.txt', false, 'three', false)", "three"},
        {"cpp:saveTextResource('user', 'a/t.txt', false, 'four', true, 'ignored')", "four"},
        {"cpp:saveTextResource('user', 'a/t.txt', false, 'five', true, true)", "five"},
    };
    for (const Case& c : cases)
    {
        // select('#', ...) counts results, so 0 means that nothing was returned, whereas a
        // returned nil would count as 1. Calling value on the save itself would throw, as it takes
        // element 0 of an empty list.
        EXPECT_EQ(0, value(std::string("return select('#', ") + c.call + ")").asNumber()) << c.call;
        EXPECT_EQ(c.expected, readFile("user", "a/t.txt")) << c.call;
    }
    // Appending to a file that is not there creates it, along with its folder b.
    run("cpp:saveTextResource('user', 'b/new.txt', false, 'made', true)");
    EXPECT_EQ("made", readFile("user", "b/new.txt"));
}

TEST_F(LuaWithModelResourcesTest, SaveTableStoresSourceThatEvalReadsBack)
{
    // The table is passed as Lua source text, not as a table. No result means success.
    EXPECT_EQ(0, value("return select('#', cpp:saveTableResource('user', 't', false, '{1,2}'))").asNumber());
    // The stored text gets "return " in front, which is what lets eval hand the table back.
    EXPECT_EQ("return {1,2}", readFile("user", "t"));
    const LuaValueList back = run("local t = eval(getTextResource('user', 't', false)) return t[1], t[2], #t");
    EXPECT_EQ((LuaValueList{LuaValue(1), LuaValue(2), LuaValue(2)}), back);

    // Source that does not compile is reported as returned text, not raised, and the check further
    // down shows that the stored file was left as it was.
    const std::string message = value("return cpp:saveTableResource('user', 't', false, '{')").asString();
    // Only the chunk name and the line are compared; what follows is the wording of Lua's own
    // parser.
    EXPECT_TRUE(message.starts_with("[string \"Diluculum Lua chunk\"]:1:")) << message;
    EXPECT_EQ("return {1,2}", readFile("user", "t"));
}

TEST_F(LuaWithModelResourcesTest, RemoveTakesFoldersWithTheirContents)
{
    // The file lies two levels deep, so removing gone works only if the removal descends into
    // folders.
    write("user", "gone/inner/f.txt", "x");
    EXPECT_EQ(0, value("return select('#', cpp:removeResource('user', 'gone', false))").asNumber());
    EXPECT_FALSE(existsIn("user", "gone"));
    // A refusal of the file layer comes back as text.
    EXPECT_EQ(LUA_TSTRING, value("return cpp:removeResource('user', '../outside', false)").type());
}

// A script may not write or delete through raw or the empty domain. The refusal is returned as
// text, so a script that ignores the result runs on.
TEST_F(LuaWithModelResourcesTest, ScriptsChangeNoFileThroughRawOrTheEmptyDomain)
{
    // One path has no file and the other has one, so both kinds of damage would show: a save would
    // create the first, a removal would delete the second.
    const std::string outside = f / "tmp/outside.txt";
    const std::string existing = f / "tmp/existing.txt";
    f.write("tmp/existing.txt", "keep");
    struct Case
    {
        // Held as std::string because the calls are joined from paths at run time; a const char*
        // would point into a temporary that is already gone.
        std::string call;
        std::string refusal;
    } cases[] = {
        {"cpp:saveTextResource('raw', '" + outside + "', false, 'x')",
         "saveTextResource: the domain raw is read-only for scripts"},
        {"cpp:saveTableResource('raw', '" + outside + "', false, '{}')",
         "saveTableResource: the domain raw is read-only for scripts"},
        {"cpp:removeResource('raw', '" + existing + "', false)", "removeResource: the domain raw is read-only for scripts"},
        {"cpp:saveTextResource('', '" + outside + "', false, 'x')",
         "saveTextResource: the empty domain is read-only for scripts"},
        {"cpp:removeResource('', '" + existing + "', false)", "removeResource: the empty domain is read-only for scripts"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.refusal, value("return " + c.call).asString()) << c.call;
    // The message alone would not prove that the disk was left alone.
    EXPECT_FALSE(std::filesystem::exists(outside));
    EXPECT_EQ("keep", f.read("tmp/existing.txt"));
    // Reading through raw stays.
    EXPECT_EQ("keep", value("return cpp:getTextResource('raw', '" + existing + "', false)").asString());
}

TEST_F(LuaWithModelResourcesTest, ListingsFilterByExtensionInByteOrder)
{
    // The names mix upper and lower case in their extensions, have one file in a subfolder and one
    // with an extension outside the filter.
    for (const char* name : {"a.lua", "B.PNG", "c.Lua", "d.txt", "scripts/x.lua"})
        write("sound", name, "x");
    // The filter ignores case, so png finds B.PNG and lua finds c.Lua. The order does not: "B" is
    // byte 0x42 and comes before "a", 0x61. By default a file in a subfolder is listed by its bare
    // name.
    EXPECT_EQ((std::vector<std::string>{"B.PNG", "a.lua", "c.Lua", "x.lua"}), listed("'sound', 'lua;png'"));
    // False as the third argument keeps the folder in the name, giving scripts/x.lua.
    EXPECT_EQ((std::vector<std::string>{"B.PNG", "a.lua", "c.Lua", "scripts/x.lua"}), listed("'sound', 'lua;png', false"));
    // An empty filter lets all files through, d.txt included.
    EXPECT_EQ(5u, listed("'sound', ''").size());
    // The prelude's wrapper hands the list over and clears the global.
    EXPECT_EQ(5, value("return #getFlatFileList('sound', '')").asNumber());
    EXPECT_EQ(LUA_TNIL, value("return _getFlatFileListReturn").type());

    // The scan cache keeps the first listing until a forced rescan replaces it.
    write("sound", "e.lua", "x");
    EXPECT_EQ(4u, listed("'sound', 'lua;png', true, false").size());
    EXPECT_EQ(5u, listed("'sound', 'lua;png', true, true").size());
    // The forced rescan stays in effect for later calls that do not ask for one.
    EXPECT_EQ(5u, listed("'sound', 'lua;png'").size());
}

TEST_F(LuaWithModelResourcesTest, AFlatNameResolvesToTheLastFolderInByteOrder)
{
    write("sound", "one/same.txt", "first");
    write("sound", "two/same.txt", "second");
    // Listing does not merge equal names, so the same text appears once for each folder.
    EXPECT_EQ((std::vector<std::string>{"same.txt", "same.txt"}), listed("'sound', 'txt'"));
    run("cpp:scanDomain('sound')");
    // True asks for a lookup by bare name. "two" sorts after "one", so its file wins.
    EXPECT_EQ("second", value("return cpp:getTextResource('sound', 'same.txt', true)").asString());
}

TEST_F(LuaWithModelResourcesTest, ClearCacheMakesANewServicesObject)
{
    write("sound", "kit/s.wav", "wave");
    run("cpp:scanDomain('sound', false, false)");
    EXPECT_TRUE(value("return cpp:resourceExists('sound', 's.wav', true)").asBoolean());
    // Holding the old object also keeps its address in use, so the new one cannot land on the same
    // address and make the comparison below fail by chance.
    const pTamberGlobals before = getTamberGlobals();
    run("cpp:clearCache()");
    // The connection keeps the old object; the new one lives while somebody holds it, as an instance would.
    const pTamberGlobals after = getTamberGlobals();
    EXPECT_NE(before, after);
    // The new object has not scanned the domain, so the bare name is unknown although the file is
    // still on disk. The scan below makes it known again.
    EXPECT_FALSE(value("return cpp:resourceExists('sound', 's.wav', true)").asBoolean());
    run("cpp:scanDomain('sound')");
    EXPECT_TRUE(value("return cpp:resourceExists('sound', 's.wav', true)").asBoolean());
}

TEST_F(LuaWithModelResourcesTest, LockedResources)
{
    write("user", "locked.txt", "x");
    EXPECT_FALSE(value("return cpp:isResourceLocked('user', 'locked.txt', false)").asBoolean());
    {
        // The lock lasts as long as this handle. The inner block ends it, and the check after the
        // block must then see the file as free.
        const pResourceLock lock = getTamberGlobals()->lockResource("user", "locked.txt", false, 0);
        ASSERT_NE(nullptr, lock);
        EXPECT_TRUE(value("return cpp:isResourceLocked('user', 'locked.txt', false)").asBoolean());
    }
    EXPECT_FALSE(value("return cpp:isResourceLocked('user', 'locked.txt', false)").asBoolean());
}

TEST_F(LuaWithModelResourcesTest, ModelDebugDumpWritesTheStoreInIdOrder)
{
    // Gain is created before Mix, so its line must come first in the dump.
    store->setFloat(store->create("Gain", Model::kTypeFloat), 0.5f);
    store->setFloat(store->create("Mix", Model::kTypeFloat), 1.0f);
    run("cpp:modelDebugDump()");
    const std::string dump = readFile("user", "Settings/model_debug.txt");
    const size_t id = dump.find("InstanceId,");
    const size_t count = dump.find("\nInstanceCount,");
    const size_t gain = dump.find("\nGain,0.5\n");
    const size_t mix = dump.find("\nMix,1\n");
    ASSERT_NE(std::string::npos, gain) << dump;
    ASSERT_NE(std::string::npos, mix) << dump;
    EXPECT_EQ(0u, id);
    // A missing InstanceCount would fail here as well, because npos is larger than any position.
    EXPECT_LT(count, gain);
    // The newline that ends the Gain line is also the one that starts the Mix pattern. Equality
    // therefore means that no line stands between them.
    EXPECT_EQ(gain + std::string("\nGain,0.5").size(), mix);
}

TEST_F(LuaWithModelResourcesTest, ThePreludesRequireReadsModulesAsResources)
{
    // The module counts its own runs in a global, which makes a second load visible.
    write("luasystem", "lib/mod.lua", "loads = (loads or 0) + 1 return { name = 'mod' }");
    run("cpp:scanDomain('luasystem', true)");
    // Only the last part of the dotted name matters here: a.b.mod is found as lib/mod.lua, by its
    // bare name, hence the scan before.
    EXPECT_EQ("mod", value("return require('a.b.mod').name").asString());
    EXPECT_TRUE(value("return require('a.b.mod') == package.loaded['a.b.mod']").asBoolean());
    // Two require calls have run by now, and the second was served from package.loaded.
    EXPECT_EQ(1, value("return loads").asNumber());
    // A precompiled module is refused like every precompiled chunk.
    write("luasystem", "lib/bin.lua", connection->getLuaState()->compile("evilRan = true"));
    // The new file has to be scanned in, otherwise require would fail because it cannot find the
    // module, not because it is precompiled.
    run("cpp:scanDomain('luasystem', true)");
    const std::string message = LuaBindTest::messageOf([&] { run("require('bin')"); });
    EXPECT_NE(std::string::npos, message.find("precompiled Lua chunks are refused")) << message;
    // The global would exist if the chunk had run before it was refused.
    EXPECT_EQ(LUA_TNIL, value("return evilRan").type());
}
