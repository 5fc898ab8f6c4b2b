// The window's shared memory procedures as scripts call them, checked against
// the block as the system holds it under /dev/shm and against other processes
// of the user (forked children) that make blocks or hold a block's lock.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <fstream>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "ForkedChild.h"
#include "GUIWindowFixture.h"
#include "tamber/globals/TamberGlobals.h"
#include "tamber/gui/SharedMemoryData.h"
#include "utilities/Trace.h"
#include "utilities/Unicode.h"

namespace
{
using LuaBind::LuaValue;
using LuaBind::LuaValueList;

// Has to match the 'CloudSync/app' literal in the scripts below. The tests rely on a hold taken in
// this domain under the block's name being the very lock the shared memory procedures use.
constexpr const char* kLockDomain = "CloudSync/app";

class LuaGGUIWindowSharedMemoryProcsTest : public GUIWindowFixture
{
protected:
    void TearDown() override
    {
        // The fixture is torn down first and the blocks go afterwards. A listed name may have no
        // block left by then, as when a window already removed its own.
        GUIWindowFixture::TearDown();
        for (const std::string& name : names)
            cSharedMemoryData::remove(name);
    }
    /** A block name no other test or run uses; removed from the system after the case. */
    std::string blockName(const std::string& stem)
    {
        // The process id keeps runs going on at the same time apart. The name is listed before any
        // block exists, so the block is still removed when an ASSERT leaves the test early.
        names.push_back("test-" + std::to_string(getpid()) + "-" + stem);
        return names.back();
    }
    // The system name carries no leading slash: here it follows the folder, while shm_open needs
    // the "/" put in front.
    static std::string pathOf(const std::string& name) { return "/dev/shm/" + cSharedMemoryData::systemName(name); }
    /** The block's bytes as the system holds them (empty when it has none). */
    static std::string bytesOf(const std::string& name)
    {
        // A missing file gives a stream that reads nothing, hence the empty string. An existing
        // block gives its full size, zero bytes included, so an empty text and a missing block can
        // be told apart.
        std::ifstream in(pathOf(name), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    /** Whether another process of the user gets the block's lock at once. */
    bool lockFreeForAnotherProcess(const std::string& name)
    {
        // The question is put to another process because the window's own process can take a lock
        // it already holds, so asking from here would not show the hold.
        return isResourceFreeForAnotherProcess(wStringToUtf8(f.roots.lockFolder), kLockDomain, name);
    }
    /** setSharedMemory(0, name, function). */
    static LuaValueList set(cLuaGGUIWindow& window, const std::string& name, const std::string& function)
    {
        // The function is passed by name, which may be a dotted path such as "presets.record". The
        // result is one true when the text was stored and an empty list when the function's answer
        // was not.
        return call(window, "setSharedMemory", {0, name, function});
    }

    std::vector<std::string> names;
};

TEST_F(LuaGGUIWindowSharedMemoryProcsTest, ABlockExistsOnceAProcessMadeItAndOnlyForTheUser)
{
    auto window = makeWindow();
    const std::string name = blockName("folder/block"); // a '/' in the name is part of the name
    // An empty list means there is no block; a block with no text would give a list with one empty
    // string.
    EXPECT_TRUE(call(*window, "getSharedMemory", {name}).empty());
    EXPECT_TRUE(bytesOf(name).empty()) << "reading leaves nothing behind";

    // The child works on its forked copy of the window, so the parent's window has only ever seen
    // the block missing. The block outlives the child, since shared memory stays until it is
    // unlinked.
    cForkedChild child([&] {
        const LuaValueList made = call(*window, "getOrCreateSharedMemory", {name});
        return made.size() == 1 && made[0].asString().empty() ? '1' : '0';
    });
    ASSERT_EQ('1', child.answer());
    child.finish();

    EXPECT_EQ(LuaValueList{LuaValue("")}, call(*window, "getSharedMemory", {name}));
    struct stat st{};
    ASSERT_EQ(0, stat(pathOf(name).c_str(), &st));
    // The mask drops the file type bits, leaving read and write for the owner and nothing for
    // anyone else.
    EXPECT_EQ(0600u, st.st_mode & 0777u);
    EXPECT_EQ(off_t(cSharedMemoryData::kBlockBytes), st.st_size);

    // The block this window first read is written all the same.
    lua(*window, "function append(s) return s .. 'x' end");
    EXPECT_EQ(LuaValueList{LuaValue(true)}, set(*window, name, "append"));
    EXPECT_EQ(LuaValueList{LuaValue("x")}, call(*window, "getSharedMemory", {name}));
    EXPECT_EQ('x', bytesOf(name).at(0));
}

TEST_F(LuaGGUIWindowSharedMemoryProcsTest, SetStoresOnlyAStringTheBlockCanHold)
{
    auto window = makeWindow();
    const std::string name = blockName("sizes");
    // In Lua 0 counts as true, so length 0 answers an empty string, which is stored. Only nil
    // makes the function answer nothing.
    lua(*window, "function answer(s) seen = s if length then return string.rep('a', length) end end");
    struct Case
    {
        const char* length; // nil: the function answers nothing
        bool stored;
    };
    // The text the block should hold, carried from case to case. It is 19999 letters after the
    // first case and stays so through the two refused ones; the case "3" is therefore still given
    // 19999 letters, and the case "0" is given "aaa".
    std::string expected;
    // The terminating zero takes one byte of the 20000: 19999 letters just fit, 20000 do not.
    // Storing 3 after 19999 shows that a shorter text hides the rest of the longer one.
    for (const Case& c : {Case{"19999", true}, Case{"20000", false}, Case{"nil", false}, Case{"3", true},
                          Case{"0", true}})
    {
        lua(*window, std::string("length = ") + c.length);
        const LuaValueList results = set(*window, name, "answer");
        EXPECT_EQ(c.stored ? LuaValueList{LuaValue(true)} : LuaValueList{}, results) << c.length;
        // Compared before expected is updated, because the function sees the text from before its
        // own answer is stored.
        EXPECT_EQ(expected, lua(*window, "return seen").asString()) << "the function is given the block's text";
        if (c.stored)
            expected = std::string(std::stoul(c.length), 'a');
        EXPECT_EQ(LuaValueList{LuaValue(expected)}, call(*window, "getOrCreateSharedMemory", {name})) << c.length;
    }
}

TEST_F(LuaGGUIWindowSharedMemoryProcsTest, ClearEmptiesTheBlockAndAHeldLockMakesReadersGiveUp)
{
    auto window = makeWindow();
    const std::string name = blockName("clear");
    lua(*window, "function fill() return 'filled' end");
    set(*window, name, "fill");
    call(*window, "clearSharedMemory", {name});
    // The block keeps its size and every byte is zeroed, not just the first.
    EXPECT_EQ(std::string(cSharedMemoryData::kBlockBytes, '\0'), bytesOf(name));
    EXPECT_EQ(LuaValueList{LuaValue("")}, call(*window, "getOrCreateSharedMemory", {name}));

    cForkedChild child([&] { return holdResourceLockInChild(kLockDomain, name); });
    // The answer arrives once the child has the lock, and the child keeps it until finish().
    // Without this wait the reads could run before the lock is taken.
    ASSERT_EQ('1', child.answer());
    // The block exists, so the empty list can only come from the lock: readers give up where
    // writers wait.
    EXPECT_TRUE(call(*window, "getOrCreateSharedMemory", {name}).empty());
    EXPECT_TRUE(call(*window, "getSharedMemory", {name}).empty());
    child.finish();
    EXPECT_EQ(LuaValueList{LuaValue("")}, call(*window, "getSharedMemory", {name}));
}

TEST_F(LuaGGUIWindowSharedMemoryProcsTest, WritersWaitForALockHeldElsewhere)
{
    auto window = makeWindow();
    const std::string name = blockName("writers");
    lua(*window, "function write() return 'written' end");
    // The order matters: the first pass leaves "written" in the block, so the empty text after the
    // second proves that the clear waited and took effect.
    for (const char* procedure : {"setSharedMemory", "clearSharedMemory"})
    {
        // The child lets go of the lock by exiting a moment after it took it: a writer that tried only once
        // would have given up by then.
        cForkedChild child([&] { return holdResourceLockInChild(kLockDomain, name); }, 100);
        ASSERT_EQ('1', child.answer());
        if (std::string(procedure) == "setSharedMemory")
            EXPECT_EQ(LuaValueList{LuaValue(true)}, set(*window, name, "write"));
        else
            call(*window, procedure, {name});
        EXPECT_EQ(std::string(procedure) == "setSharedMemory" ? "written" : "",
                  call(*window, "getSharedMemory", {name}).at(0).asString());
    }
}

TEST_F(LuaGGUIWindowSharedMemoryProcsTest, ASmallerBlockMadeElsewhereIsNeverOverrun)
{
    const std::string name = blockName("small");
    // Made directly, past the procedures, to get a block of 100 bytes. O_EXCL makes the call fail
    // if the name is already taken.
    const int fd = shm_open(("/" + cSharedMemoryData::systemName(name)).c_str(), O_CREAT | O_EXCL | O_RDWR, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(0, ftruncate(fd, 100));
    const std::string hundred(100, 'x'); // no terminating zero at all
    ASSERT_EQ(100, ::write(fd, hundred.data(), hundred.size()));
    close(fd);

    auto window = makeWindow();
    // With no zero in the block, the reader has to stop at the block's real size, here after 100
    // bytes.
    EXPECT_EQ(LuaValueList{LuaValue(hundred)}, call(*window, "getSharedMemory", {name}));
    lua(*window, "function answer() return string.rep('b', length) end");
    lua(*window, "length = 100");
    EXPECT_TRUE(set(*window, name, "answer").empty()) << "no room for the terminating zero";
    lua(*window, "length = 150");
    EXPECT_TRUE(set(*window, name, "answer").empty());
    EXPECT_EQ(hundred, bytesOf(name));
    lua(*window, "length = 99");
    // 99 letters and the terminating zero fill the 100 bytes exactly.
    EXPECT_EQ(LuaValueList{LuaValue(true)}, set(*window, name, "answer"));
    EXPECT_EQ(std::string(99, 'b') + '\0', bytesOf(name));
    call(*window, "clearSharedMemory", {name});
    EXPECT_EQ(std::string(100, '\0'), bytesOf(name)) << "zeroed, and not grown";
}

TEST_F(LuaGGUIWindowSharedMemoryProcsTest, TheFunctionGetsTheTextAsAValueByteForByte)
{
    auto window = makeWindow();
    const std::string name = blockName("texts");
    lua(*window, "function store() return nextText end presets = { record = function(s) seen = s end }");
    // Texts that would break if pasted into a script as a long bracket string: a closing bracket
    // merges with the delimiter, a first line end is dropped, and "]])" would end the string and
    // run what follows.
    for (const std::string& text : {std::string("ends in ]"), std::string("\nstarts with a line end"),
                                   std::string("holds ]] and ]=] and ]==]"), std::string("]])) error('x') --"),
                                   std::string("bytes \x01\x7f\xff")})
    {
        // Set through the Lua state, not through script source, so the test itself needs no
        // quoting.
        window->getLua()->getLuaState()->setGlobal("nextText", LuaValue(text));
        ASSERT_EQ(LuaValueList{LuaValue(true)}, set(*window, name, "store"));
        // record answers nothing, so nothing is stored and the result is empty, yet it has seen
        // the stored text.
        EXPECT_TRUE(set(*window, name, "presets.record").empty());
        EXPECT_EQ(text, lua(*window, "return seen").asString());
    }
}

TEST_F(LuaGGUIWindowSharedMemoryProcsTest, AFailingFunctionLeavesTheBlockAndItsLock)
{
    auto window = makeWindow();
    const std::string name = blockName("failing");
    lua(*window, "function keep() return 'kept' end function number() return 5 end function fail() error('failed on purpose') end");
    set(*window, name, "keep");
    struct Case
    {
        const char* function;
        const char* error;
    };
    // Three ways to fail: an answer of the wrong type, which is not converted to "5", an error
    // raised inside the function, and a name whose table does not exist.
    for (const Case& c : {Case{"number", "Type mismatch: 'string' was expected but 'number' was found."},
                          Case{"fail", "failed on purpose"}, Case{"missing.function", "'missing' is not a table"}})
    {
        // Only a part of the message is looked for, as Lua's error() puts the script position in
        // front of its text.
        EXPECT_NE(std::string::npos, errorOf([&] { set(*window, name, c.function); }).find(c.error)) << c.function;
        // A lock left behind by the failure would keep other processes from the block.
        EXPECT_TRUE(lockFreeForAnotherProcess(name)) << c.function;
        EXPECT_EQ(LuaValueList{LuaValue("kept")}, call(*window, "getSharedMemory", {name})) << c.function;
    }
}

TEST_F(LuaGGUIWindowSharedMemoryProcsTest, TheScriptsOwnHoldOfTheBlockLockIsUsed)
{
    auto window = makeWindow();
    const std::string name = blockName("held");
    lua(*window, "name = '" + name + "'");
    lua(*window, "function write() return 'written' end");
    // Taken before the procedures run, so they meet a lock their own window already holds and must
    // neither wait for it nor release it.
    ASSERT_TRUE(lua(*window, "return cpp:proc('lockResource', 'CloudSync/app', name, -1)").asBoolean());
    EXPECT_EQ(LuaValueList{LuaValue(true)}, set(*window, name, "write"));
    call(*window, "clearSharedMemory", {name});
    EXPECT_EQ(LuaValueList{LuaValue("")}, call(*window, "getOrCreateSharedMemory", {name}));
    EXPECT_FALSE(lockFreeForAnotherProcess(name)) << "the script's hold outlives the procedures";
    lua(*window, "cpp:proc('unlockResource', 'CloudSync/app', name)");
    // One unlock is enough, so the procedures left no extra hold of their own.
    EXPECT_TRUE(lockFreeForAnotherProcess(name));

    // Inside setSharedMemory's function the block's lock is the window's: reading it and taking it succeed at once.
    lua(*window, R"(
        function nested(s)
            inner = cpp:proc('getSharedMemory', name)
            locked = cpp:proc('lockResource', 'CloudSync/app', name, -1)
            return s .. '+'
        end
    )");
    EXPECT_EQ(LuaValueList{LuaValue(true)}, set(*window, name, "nested"));
    // The block was cleared above, and the function's answer is stored only after it returns, so
    // the nested read finds an empty text and not "+".
    EXPECT_EQ("", lua(*window, "return inner").asString());
    EXPECT_TRUE(lua(*window, "return locked").asBoolean());
    // nested never unlocks, so its hold remains once setSharedMemory has given up its own.
    EXPECT_FALSE(lockFreeForAnotherProcess(name)) << "the lock taken inside stays with the window";
}

TEST_F(LuaGGUIWindowSharedMemoryProcsTest, TeardownRemovesTheInstancesOwnBlocksOnly)
{
    // With an identifier its blocks go; with none (no object, or an empty text) nothing is known to be its own.
    const struct
    {
        const char* what;
        bool hasObject;
        bool hasIdentifier;
    } cases[] = {{"with-id", true, true}, {"empty-id", true, false}, {"no-id", false, false}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        auto window = makeWindow();
        const Model::pStore store = stores.back();
        const std::string session = "session-" + std::to_string(getpid());
        if (c.hasObject)
            store->setString(store->create("SessionUUID", Model::kTypeString), c.hasIdentifier ? session.c_str() : "",
                             -1);
        // The session text is part of this name in all three cases, but only in the first does the
        // window's store hold it as the identifier.
        const std::string own = blockName(std::string("of-") + session + "-" + c.what);
        const std::string shared = blockName(std::string("shared-") + c.what);
        setTraceFlag(true);
        // Emptied for each case, so the counts below cover this window only.
        capture.clear();
        call(*window, "getOrCreateSharedMemory", {own});
        call(*window, "getOrCreateSharedMemory", {shared});
        EXPECT_EQ(1u, countLines("new " + own + ", 20000"));
        EXPECT_EQ(1u, countLines("Created shared memory: " + own));
        // The fixture's list and the local variable both refer to the window, so both must let go
        // before its teardown can be observed.
        windows.clear();
        window.reset();
        setTraceFlag(false);
        EXPECT_EQ(c.hasIdentifier, bytesOf(own).empty());
        // An empty identifier is contained in every name, so treating it as a match would take
        // this block away too.
        EXPECT_EQ(cSharedMemoryData::kBlockBytes, bytesOf(shared).size());
        // The trace line appears once for each block the window used, including those that stay in
        // the system, so it does not tell which were removed.
        for (const std::string& name : {own, shared})
            EXPECT_EQ(1u, countLines("removing shared memory: " + name)) << name;
    }
}
} // namespace
