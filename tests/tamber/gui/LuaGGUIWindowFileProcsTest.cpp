// The window's file, folder, domain, launch and drag procedures as scripts
// call them through cpp:proc: with a fake chooser, programs started only
// through the recording spawn seam (a stub opener first in PATH), and the
// fake editor recording the drags it is asked for.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <zip.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "../resources/ExecuteTestSupport.h"
#include "LuaGGUIWindowFixture.h"
#include "tamber/resources/TamberResourcesExecute.h"
#include "utilities/FileChooser.h"

namespace
{
using namespace GUITesting;

// Drives the window's file procedures from Lua and compares what comes back with what the fakes
// saw. Each case builds a window over a temporary domain tree, runs short scripts in its Lua state
// through lua() or luaError(), and then checks the answer, the store's values, the disk and the
// requests recorded. The chooser and the spawn seam are installed by free functions, outside the
// fixture, so a case sets them up itself and TearDown takes them out again. The editor is
// different: a case hands it to the window with openWindow.
class LuaGGUIWindowFileProcsTest : public WindowFixture
{
protected:
    void TearDown() override
    {
        // The installed callbacks capture locals of the test body or the fixture itself, so they
        // are replaced with empty ones before a later case could call into objects that are gone.
        setFileChooser({});
        setExecuteSeam({});
        WindowFixture::TearDown();
    }

    /** Runs code in the window's Lua state; the text of the error it raises, or "(none)". */
    static std::string luaError(cLuaGGUIWindow& window, const std::string& code)
    {
        try
        {
            // The script's results are dropped here, so a call that answers false without raising
            // still counts as "(none)".
            lua(window, code);
        }
        catch (const std::exception& e)
        {
            return e.what();
        }
        return "(none)";
    }
    static bool contains(const std::string& text, const std::string& part)
    {
        return text.find(part) != std::string::npos;
    }
    /** Starts recording spawns instead of starting programs. */
    void recordSpawns()
    {
        cExecuteSeam seam;
        // The lambda writes to this fixture's spawned list, and since it returns normally the
        // caller sees every spawn as a success.
        seam.spawn = [this](const std::string& program, const std::vector<std::string>& argv) {
            spawned.emplace_back(program, argv);
        };
        setExecuteSeam(seam);
    }
    /** A zip at path holding one executable file name. */
    static void makeZip(const std::string& path, const std::string& name)
    {
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        int error = 0;
        // ZIP_TRUNCATE empties an archive already at path, so the result holds exactly the one
        // entry added below.
        zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
        // A failed ASSERT returns from this helper only; the calling test records the failure and
        // carries on.
        ASSERT_NE(nullptr, archive);
        const std::string contents = "#!/bin/sh\n";
        // The last argument, 1, makes libzip release the buffer with free(), so it needs a
        // malloc'd copy and not the string's own memory. The size is 10 bytes, without the
        // terminating zero.
        zip_source_t* source = zip_source_buffer(archive, strdup(contents.c_str()), contents.size(), 1);
        const zip_int64_t index = zip_file_add(archive, name.c_str(), source, ZIP_FL_ENC_UTF_8);
        ASSERT_GE(index, 0);
        // For Unix entries the file mode sits in the upper 16 bits of the attributes: a regular
        // file with 0755 gives 0x81ED0000. This is what marks the entry as executable.
        zip_file_set_external_attributes(archive, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX,
                                         (S_IFREG | 0755) << 16);
        // libzip writes the archive to disk on close, so the file can't be used before this
        // succeeds.
        ASSERT_EQ(0, zip_close(archive));
    }

    // Program and argument list of each recorded spawn, oldest first; the list includes argv[0].
    std::vector<std::pair<std::string, std::vector<std::string>>> spawned;
};

TEST_F(LuaGGUIWindowFileProcsTest, ChoosersGiveTheAnswerInTheScriptsFormAndACancelAsEmpty)
{
    auto window = makeWindow("");
    // Headless (no chooser installed): every question is answered as a cancel.
    EXPECT_EQ("", lua(*window, "return cpp:proc('chooseFolder', 'Pick', '/')").asString());

    const std::string picked = folderOf("user") + "picked";
    std::filesystem::create_directories(picked);
    std::string answer;
    std::vector<cFileChooserRequest> asked;
    // Captures by reference, so the loop below can change the answer between calls without
    // installing a new chooser.
    setFileChooser([&](const cFileChooserRequest& request) {
        asked.push_back(request);
        return answer;
    });
    // A folder answer gets a closing slash unless it already ends in a separator: picked becomes
    // picked + "/", while "/" and "C:\x\" stay as they are. A file answer has its backslashes
    // turned round, so "C:\x\y.wav" reads "C:/x/y.wav". An empty answer stays empty in both forms
    // and never turns into "/".
    const struct Case
    {
        const char* call;
        std::string answer;
        std::string result;
    } cases[] = {
        {"cpp:proc('chooseFolder', 'Pick', '/start')", picked, picked + "/"},
        {"cpp:proc('chooseFolder', 'Pick', '/start')", picked + "/", picked + "/"},
        {"cpp:proc('chooseFolder', 'Pick', '/start')", "/", "/"},
        {"cpp:proc('chooseFolder', 'Pick', '/start')", "C:\\x\\", "C:\\x\\"},
        {"cpp:proc('chooseFolder', 'Pick', '/start')", "", ""},
        {"cpp:proc('chooseFile', 'Open', '/start/a.wav', '*.wav')", "C:\\x\\y.wav", "C:/x/y.wav"},
        {"cpp:proc('chooseFile', 'Open', '/start/a.wav', '*.wav')", "/a/b.wav", "/a/b.wav"},
        {"cpp:proc('chooseFile', 'Open', '/start/a.wav', '*.wav')", "", ""},
    };
    for (const Case& c : cases)
    {
        answer = c.answer;
        EXPECT_EQ(c.result, lua(*window, std::string("return ") + c.call).asString()) << c.call << " " << c.answer;
    }
    // One request per call, cancels included. The headless question above was asked before this
    // chooser was installed, so it doesn't count.
    ASSERT_EQ(std::size(cases), asked.size());
    EXPECT_TRUE(asked.front().folder);
    EXPECT_EQ("Pick", asked.front().title);
    EXPECT_EQ("/start", asked.front().initialPath);
    EXPECT_EQ("", asked.front().patterns);
    EXPECT_FALSE(asked.back().folder);
    EXPECT_EQ("Open", asked.back().title);
    EXPECT_EQ("/start/a.wav", asked.back().initialPath);
    EXPECT_EQ("*.wav", asked.back().patterns);
    EXPECT_FALSE(isFileChooserShowing());
    // Arguments are counted after the procedure's name, so the third one is the pattern.
    EXPECT_TRUE(contains(luaError(*window, "cpp:proc('chooseFile', 'Open', '/')"), "missing argument 3"));
}

TEST_F(LuaGGUIWindowFileProcsTest, WhileAChooserHoldsItsAnswerTheEntryPointsChangeNothing)
{
    auto window = makeWindow(R"(
function idle() idles = (idles or 0) + 1 end
function draw() draws = (draws or 0) + 1 GUIPrimitivesN = 0 GUIStringPrimitivesN = 0 end
)");
    // makeWindow created this store, and makeStore appends each new one at the end.
    const Model::pStore store = stores.back();
    FakeHostGUI& editor = makeEditor();
    window->openWindow(nullptr, &editor);
    window->setWindowSize(40, 30);
    paint(*window, {0, 0, 40, 30});
    // One idle and one paint run before the dialog, so the tick, the draw count and the pixels
    // have real values to compare against.
    window->idle();
    const float tick = number(store, "IdleTimerTick");
    const LuaBind::LuaValue draws = lua(*window, "return draws");
    // Copies all 40 * 30 = 1200 pixels, because the window goes on owning the buffer that the
    // paint inside the dialog could change.
    const std::vector<uint32_t> before(window->getBackBuffer().getPixels(),
                                       window->getBackBuffer().getPixels() + 40 * 30);

    bool showing = false;
    // Runs inside the script's chooseFolder call, so each entry point below re-enters a window
    // whose Lua state is still in the middle of that call.
    setFileChooser([&](const cFileChooserRequest&) {
        // The dialog's loop keeps calling the window while the script waits for the answer.
        showing = isFileChooserShowing();
        window->idle();
        window->mouseMove(7, 8);
        window->mouseDown(7, 8, PlugWrap::eButton(0));
        window->filesDropped(7, 8, {L"/tmp/x.wav"});
        window->addDirtyRect(0, 0, 40, 30);
        window->sendDirtyRects();
        paint(*window, {0, 0, 40, 30});
        return std::string("/chosen");
    });
    // idles is zeroed in the same chunk, just before the question, so any idle() that reached the
    // script during the dialog would show as a count above 0.
    EXPECT_EQ("/chosen/", lua(*window, "idles = 0 return cpp:proc('chooseFolder', 'Pick', '')").asString());
    EXPECT_TRUE(showing);
    EXPECT_FALSE(isFileChooserShowing());
    EXPECT_EQ(tick, number(store, "IdleTimerTick"));
    EXPECT_EQ(0.0, lua(*window, "return idles").asNumber());
    EXPECT_EQ(draws, lua(*window, "return draws"));
    for (const char* name : {"MouseX", "MouseY", "MouseDown"})
        EXPECT_EQ(0.0f, number(store, name)) << name;
    EXPECT_EQ(before, std::vector<uint32_t>(window->getBackBuffer().getPixels(),
                                            window->getBackBuffer().getPixels() + 40 * 30));

    // Once the answer is in, the window works again.
    window->idle();
    // The count was 0 after the dialog, so 1 means this idle reached the script and the blocked
    // one was not made up for later.
    EXPECT_EQ(1.0, lua(*window, "return idles").asNumber());
    window->mouseDown(7, 8, PlugWrap::eButton(0));
    EXPECT_EQ(1.0f, number(store, "MouseDown"));
}

TEST_F(LuaGGUIWindowFileProcsTest, ExecuteOpensAndLaunchesThroughTheServices)
{
    cExecuteStubs stubs;
    recordSpawns();
    auto window = makeWindow("");
    const std::string app = folderOf("app");
    write("app", "docs/read me.txt", "doc");

    // "showfile" opens only the folder that holds the item, with the desktop's opener.
    EXPECT_TRUE(lua(*window, "return cpp:proc('execute', 'showfile', 'app', 'docs/read me.txt')").asBoolean());
    ASSERT_EQ(1u, spawned.size());
    EXPECT_EQ(stubs.bin() + "/xdg-open", spawned[0].first);
    // The opener gets its bare name as argv[0] although the program is a full path, and the folder
    // comes without a closing slash.
    EXPECT_EQ((std::vector<std::string>{"xdg-open", app + "docs"}), spawned[0].second);

    // An unknown action fails after the path was resolved, and after the archive was unpacked.
    const std::string expected = "Error: systemExecute expected 'exe', 'web' or 'file'";
    EXPECT_TRUE(contains(luaError(*window, "cpp:proc('execute', 'open', 'app', 'docs/read me.txt')"), expected));
    // Both the action and the path are wrong here, and the path's error is the one raised: the
    // domain check comes before the action check.
    EXPECT_TRUE(contains(luaError(*window, "cpp:proc('execute', 'open', 'app', '../outside')"), "leaves its domain"));
    makeZip(app + "pkg/Y.ZIP", "Y");
    EXPECT_TRUE(contains(luaError(*window, "cpp:proc('execute', 'open', 'app', 'pkg/Y.ZIP')"), expected));
    // The call failed, yet the unpacked item stays on disk.
    EXPECT_TRUE(std::filesystem::exists(app + "pkg/Y"));

    // A zipped program is unpacked beside itself and the item inside runs, its arguments one argv entry.
    makeZip(app + "tools/X.ZIP", "X");
    EXPECT_TRUE(lua(*window, "return cpp:proc('execute', 'exe', 'app', 'tools/X.ZIP', 'a b; c', false)").asBoolean());
    EXPECT_TRUE(std::filesystem::exists(app + "tools/X"));
    // Going from 1 to 2 also shows that the failed calls in between spawned nothing. ASSERT stops
    // the test before an index past the end.
    ASSERT_EQ(2u, spawned.size());
    EXPECT_EQ(app + "tools/X", spawned[1].first);
    // Unlike the opener, a launched program gets its full path as argv[0].
    EXPECT_EQ((std::vector<std::string>{app + "tools/X", "a b; c"}), spawned[1].second);

    // From the user's domain nothing is unpacked or run.
    const std::string user = folderOf("user");
    makeZip(user + "tools/X.ZIP", "X");
    EXPECT_TRUE(contains(luaError(*window, "cpp:proc('execute', 'exe', 'user', 'tools/X.ZIP')"),
                         "not a program domain: user"));
    // The domain is refused before the archive is touched, so no item appears beside it.
    EXPECT_FALSE(std::filesystem::exists(user + "tools/X"));

    // A flat name runs from the folder the scan found it in.
    write("app", "bin/deep/flattool", "#!/bin/sh\n");
    chmod((app + "bin/deep/flattool").c_str(), 0755);
    // The flat lookup relies on this scan, so it has to come after the file is written.
    services->startResourceScan("app", true, true);
    // The last argument, true only in this call, has the name looked up as a flat one: flattool is
    // given without bin/deep.
    EXPECT_TRUE(lua(*window, "return cpp:proc('execute', 'exe', 'app', 'flattool', '', false, true)").asBoolean());
    ASSERT_EQ(3u, spawned.size());
    EXPECT_EQ(app + "bin/deep/flattool", spawned[2].first);

    // The flag must be a boolean, and nothing runs when it is not.
    EXPECT_TRUE(contains(luaError(*window, "cpp:proc('execute', 'exe', 'app', 'tools/X', '', 1)"), "Type mismatch"));
    EXPECT_EQ(3u, spawned.size());
}

TEST_F(LuaGGUIWindowFileProcsTest, DomainFoldersAreReadRedirectedForEveryInstanceAndTested)
{
    auto first = makeWindow("");
    // A second window with its own store but the same services, which makeStore creates once and
    // then reuses.
    auto second = openWindow();
    const std::string moved = f.temp.path() + "/moved";
    std::filesystem::create_directories(moved + "/full/inner");
    std::filesystem::create_directories(moved + "/empty");
    // The temporary stream closes at the end of this statement, so the file is on disk before the
    // checks.
    std::ofstream(moved + "/file.txt") << "x";

    EXPECT_EQ(folderOf("user"), lua(*first, "return cpp:proc('getDomainPath', 'user')").asString());
    lua(*first, "cpp:proc('setDomainPath', 'user', '" + moved + "')");
    // Set without a closing slash through the first window, read with one through the second: the
    // redirect lives in what the windows share.
    EXPECT_EQ(moved + "/", lua(*second, "return cpp:proc('getDomainPath', 'user')").asString());
    EXPECT_EQ(moved + "/", lua(*first, "return cpp:proc('getDomainPath', 'user')").asString());

    // Tests on the tree the domain now names.
    const struct Case
    {
        const char* path;
        bool folder;
        bool empty;
    } cases[] = {{"full", true, false}, {"empty", true, true}, {"file.txt", false, false}};
    for (const Case& c : cases)
    {
        const std::string args = std::string("'user', '") + c.path + "'";
        EXPECT_EQ(c.folder, lua(*second, "return cpp:proc('isFolder', " + args + ")").asBoolean()) << c.path;
        // isFolderEmpty is asked for real folders only, so the empty value given for file.txt is
        // not used.
        if (c.folder)
            EXPECT_EQ(c.empty, lua(*second, "return cpp:proc('isFolderEmpty', " + args + ")").asBoolean()) << c.path;
    }
    // A name that doesn't exist answers false, whereas an unknown domain raises an error.
    EXPECT_FALSE(lua(*second, "return cpp:proc('isFolder', 'user', 'missing')").asBoolean());

    // A folder that would not name one is refused and changes nothing.
    for (const char* bad : {"", "relative/folder"})
        EXPECT_TRUE(contains(luaError(*first, std::string("cpp:proc('setDomainPath', 'user', '") + bad + "')"),
                             "setDomainPath: not an absolute folder")) << bad;
    EXPECT_EQ(moved + "/", lua(*first, "return cpp:proc('getDomainPath', 'user')").asString());

    // Errors: an unknown domain, a missing flat flag.
    for (const char* call : {"cpp:proc('isFolder', 'nosuchdomain', 'x')", "cpp:proc('isFolderEmpty', 'nosuchdomain', 'x')",
                             "cpp:proc('getDomainPath', 'nosuchdomain')",
                             "cpp:proc('setPermissionsRecursive', 'nosuchdomain', 'x', false)"})
        EXPECT_TRUE(contains(luaError(*first, call), "Unknown domain: nosuchdomain")) << call;
    EXPECT_TRUE(contains(luaError(*first, "cpp:proc('setPermissionsRecursive', 'user', 'x')"),
                         "setPermissionsRecursive: missing argument 3"));
    // These two calls are checked only for not raising; their effect is not looked at.
    EXPECT_EQ("(none)", luaError(*first, "cpp:proc('setPermissionsRecursive', 'user', 'full', false)"));
    EXPECT_EQ("(none)", luaError(*first, "cpp:proc('exportMidiDbToMidiFiles')"));
}

TEST_F(LuaGGUIWindowFileProcsTest, DragsOutResolveEveryFileAndFollowTheEditor)
{
    auto window = makeWindow("");
    const Model::pStore store = stores.back();
    const std::string user = folderOf("user");
    const std::string app = folderOf("app");

    // No editor: nothing to drag from.
    EXPECT_FALSE(lua(*window, "return cpp:proc('performExternalDragDropOfFiles', {'a.wav'})").asBoolean());
    EXPECT_EQ(0.0f, number(store, "DragDropActive"));

    FakeHostGUI& editor = makeEditor();
    window->openWindow(nullptr, &editor);
    // The optional second argument picks the domain: left out it is user, a string applies to all
    // files, and a table pairs up by position, so {'app', 'user', 'app'} takes b.wav from user and
    // the other two from app.
    const struct Case
    {
        const char* call;
        std::vector<std::wstring> paths;
    } cases[] = {
        {"{'a.wav', 'sub/b.wav'}", {utf8ToWString((user + "a.wav").c_str()), utf8ToWString((user + "sub/b.wav").c_str())}},
        {"{'a.wav', 'b.wav'}, 'app'", {utf8ToWString((app + "a.wav").c_str()), utf8ToWString((app + "b.wav").c_str())}},
        {"{'a.wav', 'b.wav', 'c.wav'}, {'app', 'user', 'app'}",
         {utf8ToWString((app + "a.wav").c_str()), utf8ToWString((user + "b.wav").c_str()),
          utf8ToWString((app + "c.wav").c_str())}},
    };
    // Has to be on before the drags, since the "drag drop ended" lines are counted after the loop;
    // the fixture's TearDown turns it off.
    setTraceFlag(true);
    editor.dragStarts = true;
    for (const Case& c : cases)
    {
        editor.drags.clear();
        EXPECT_TRUE(lua(*window, std::string("return cpp:proc('performExternalDragDropOfFiles', ") + c.call + ")")
                        .asBoolean())
            << c.call;
        ASSERT_EQ(1u, editor.drags.size()) << c.call;
        EXPECT_EQ(c.paths, editor.drags[0].paths) << c.call;
        EXPECT_FALSE(editor.drags[0].canMoveFiles);
        EXPECT_EQ(1.0f, number(store, "DragDropActive")) << c.call;
        // The fake only keeps the callback, so the drag stays active until the test ends it here.
        editor.drags[0].onFinished();
        EXPECT_EQ(0.0f, number(store, "DragDropActive")) << c.call;
    }
    // Three cases, each finished once, give three lines.
    EXPECT_EQ(std::size(cases), countLines("drag drop ended"));

    // A drag that is over before the editor answers leaves the flag down.
    editor.dragEndsAtOnce = true;
    // The fake calls onFinished before it returns true, so a window that raised the flag after the
    // editor's answer would leave it up for good.
    EXPECT_TRUE(lua(*window, "return cpp:proc('performExternalDragDropOfFiles', {'a.wav'})").asBoolean());
    EXPECT_EQ(0.0f, number(store, "DragDropActive"));
    editor.dragEndsAtOnce = false;

    // A drag the editor does not start leaves the flag down.
    editor.dragStarts = false;
    // The fake returns false and doesn't call onFinished, so lowering the flag is up to the
    // window.
    EXPECT_FALSE(lua(*window, "return cpp:proc('performExternalDragDropOfFiles', {'a.wav'})").asBoolean());
    EXPECT_EQ(0.0f, number(store, "DragDropActive"));

    // Bad entries raise before anything is asked of the editor; so does a name leaving its domain.
    editor.drags.clear();
    // In order: a number among the names, one domain for two files, a domain argument that is
    // neither string nor table, and a plain string in place of the file list.
    for (const char* call : {"{'a.wav', 2}", "{'a.wav', 'b.wav'}, {'user'}", "{'a.wav'}, 5", "'a.wav'"})
        EXPECT_TRUE(contains(luaError(*window, std::string("cpp:proc('performExternalDragDropOfFiles', ") + call + ")"),
                             "Type mismatch"))
            << call;
    // The first name is fine, but one bad name refuses the whole drag and not just its own file.
    EXPECT_TRUE(contains(luaError(*window, "cpp:proc('performExternalDragDropOfFiles', {'a.wav', '../../x'})"),
                         "leaves its domain"));
    EXPECT_TRUE(editor.drags.empty());
    EXPECT_EQ(0.0f, number(store, "DragDropActive"));
}

} // namespace
