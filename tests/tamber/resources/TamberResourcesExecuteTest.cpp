/*
 * Checks how a resource instance starts programs, opens documents and URLs, and unpacks zip
 * packages before running what is inside. The started programs are small scripts that record their
 * arguments in marker files, and a substitute xdg-open found through PATH records what was opened,
 * so real launches can be observed. Launches are detached: a test waits for an expected record,
 * and checks that no record or marker exists where nothing may start. The restart test goes
 * further and replaces the spawning function itself through the execute seam.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <stdexcept>

#include "DomainRootsFixture.h"
#include "ExecuteTestSupport.h"
#include "tamber/resources/TamberResources.h"
#include "tamber/resources/TamberResourcesExecute.h"
#include "utilities/Unicode.h"

namespace
{

class TamberResourcesExecuteTest : public ::testing::Test
{
protected:
    TamberResourcesExecuteTest() : instance(createIOResourceInstance(f.roots)) {}

    /** The absolute folder of domain, ending in '/'. */
    std::string folderOf(const char* domain) { return wStringToUtf8(instance->getResourcePath(domain, "")); }
    // The file in which a script leaves its arguments. Tests use a different name for each
    // purpose, so that one program's record is not taken for another's.
    std::string marker(const std::string& name) const { return stubs.folder / name; }

    /** A zip at path holding (name, contents, mode) entries; mode 0 gives none, S_IFLNK marks a link. */
    struct cEntry
    {
        std::string name;
        std::string contents;
        unsigned mode;
    };
    // A failed ASSERT leaves only this helper, not the calling test, which then runs on with an
    // incomplete archive and reports further failures.
    static void makeZip(const std::string& path, const std::vector<cEntry>& entries)
    {
        // zip_open creates the archive file but not the folders above it.
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        int error = 0;
        zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
        ASSERT_NE(nullptr, archive);
        for (const cEntry& entry : entries)
        {
            // The last argument hands the copy to libzip, which frees it, so it has to come from
            // malloc as strdup's does. strdup stops at the first zero byte while the size covers
            // the whole string, so contents must not hold one.
            zip_source_t* source = zip_source_buffer(archive, strdup(entry.contents.c_str()), entry.contents.size(), 1);
            const zip_int64_t index = zip_file_add(archive, entry.name.c_str(), source, ZIP_FL_ENC_UTF_8);
            ASSERT_GE(index, 0) << entry.name;
            // The Unix mode sits in the upper 16 bits of the attributes: S_IFREG | 0755 is 0x81ED
            // and is stored as 0x81ED0000.
            if (entry.mode != 0)
                zip_file_set_external_attributes(archive, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX,
                                                 entry.mode << 16);
        }
        // The archive is written here; the calls above only register what goes into it.
        ASSERT_EQ(0, zip_close(archive));
    }
    /** The text of the program script writeProgram makes, for packing into an archive. */
    std::string programText(const std::string& markerPath)
    {
        // The script is written out and read back, so a packed program records its arguments just
        // like an unpacked one. Each call overwrites the scratch file.
        const std::string scratch = stubs.folder / "scratch.sh";
        cExecuteStubs::writeProgram(scratch, markerPath);
        std::ifstream in(scratch);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    // Gives the exception's text, or a fixed text when nothing was thrown, so that a missing
    // exception shows up as a mismatch in the comparison.
    static std::string errorOf(const std::function<void()>& action)
    {
        try
        {
            action();
        }
        catch (const std::exception& e)
        {
            return e.what();
        }
        return "(no exception)";
    }

    // Members are initialised in the order of declaration, so f has to stay before instance, whose
    // construction reads f.roots.
    cDomainRootsFixture f;
    cExecuteStubs stubs;
    std::shared_ptr<iIOResourceInstance> instance;
};

} // namespace

TEST_F(TamberResourcesExecuteTest, WebOpensOnlyHttpUrlsAsOneUnchangedArgument)
{
    // The second URL carries $(...), backticks and a semicolon. If a shell read the URL, one of
    // them would create this file, so its absence at the end shows that none did.
    const std::string pwned = stubs.folder / "pwned";
    const struct Case
    {
        std::string url;
        bool opens;
    } cases[] = {
        {"https://example.org/a?b=c", true},
        {"http://example.org/$(touch " + pwned + ")`touch " + pwned + "`;touch " + pwned + "&x=\"'", true},
        {"HTTPS://Example.org/", true},
        {"file:///etc/passwd", false},
        {"javascript:alert(1)", false},
        {"--help", false},
        {"", false},
    };
    for (const Case& c : cases)
    {
        // Without this, a refused URL would find the record left by the one opened before it.
        stubs.clearOpened();
        EXPECT_EQ(c.opens, instance->execute("web", "user", c.url.c_str(), "x")) << c.url;
        if (c.opens)
            EXPECT_EQ(std::vector<std::string>{c.url}, stubs.waitForOpened()) << c.url;
        else
            EXPECT_FALSE(stubs.wasOpened()) << c.url;
    }
    EXPECT_FALSE(std::filesystem::exists(pwned));
}

TEST_F(TamberResourcesExecuteTest, ShowFileOpensTheFolderThatHoldsTheItem)
{
    // write takes a path relative to the tree, so the tree's own path and the slash after it are
    // cut off: with a tree at "/tmp/t", "/tmp/t/usr/" becomes "usr/".
    f.write(folderOf("app").substr(f.temp.path().size() + 1) + "sub/x.txt", "x");
    EXPECT_TRUE(instance->execute("showfile", "app", "sub/x.txt", "ignored"));
    // The opener gets the folder alone, without a final slash, the file name or the parameters.
    EXPECT_EQ(std::vector<std::string>{folderOf("app") + "sub"}, stubs.waitForOpened());
}

TEST_F(TamberResourcesExecuteTest, FileOpensDocumentsAndStartsExecutables)
{
    const std::string app = folderOf("app");
    // A missing document gives false, whereas a missing program of type "exe" throws.
    EXPECT_FALSE(instance->execute("file", "app", "missing.txt", "p"));
    EXPECT_FALSE(stubs.wasOpened());

    f.write(app.substr(f.temp.path().size() + 1) + "docs/read me.txt", "doc");
    EXPECT_TRUE(instance->execute("file", "app", "docs/read me.txt", "unused parameters"));
    EXPECT_EQ(std::vector<std::string>{app + "docs/read me.txt"}, stubs.waitForOpened());

    cExecuteStubs::writeProgram(app + "bin/tool.sh", marker("tool"));
    // An executable file is started itself instead of being handed to the opener, and here the
    // parameters do reach it.
    EXPECT_TRUE(instance->execute("file", "app", "bin/tool.sh", "p q"));
    EXPECT_EQ((std::vector<std::string>{app + "bin/tool.sh", "p q"}), cExecuteStubs::waitForArgs(marker("tool")));
}

TEST_F(TamberResourcesExecuteTest, ExeStartsDetachedWithParametersAsOneArgument)
{
    const std::string app = folderOf("app");
    for (const char* type : {"exe", "exe_bg"})
    {
        const std::string m = marker(type);
        // The script sleeps for 3 seconds, so a launch that waited for it could not meet the
        // 2-second limit below.
        cExecuteStubs::writeProgram(app + "Run " + type, m, "sleep 3\n");
        const auto start = std::chrono::steady_clock::now();
        EXPECT_TRUE(instance->execute(type, "app", (std::string("Run ") + type).c_str(), "a b; rm -rf x"));
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2)) << type; // not waiting for it
        // The parameters arrive as a single argument, neither split at spaces nor read by a shell.
        EXPECT_EQ((std::vector<std::string>{app + "Run " + type, "a b; rm -rf x"}), cExecuteStubs::waitForArgs(m));
        // A detached launch must not leave the host with an ended child that nobody has waited
        // for.
        EXPECT_EQ(0, cExecuteStubs::zombieChildren()) << type;
        std::ifstream parent(m + ".ppid");
        long parentId = 0;
        parent >> parentId;
        EXPECT_NE(getpid(), parentId) << type; // the program is no child of the host
    }
}

TEST_F(TamberResourcesExecuteTest, ZipTargetsUnpackBesideThemselvesAndRunTheItemInside)
{
    const std::string app = folderOf("app");
    // The program to run is the entry named like the archive without its extension, so tools/X.ZIP
    // leads to tools/X. The extension is recognised in upper case too, and the stored mode makes
    // the unpacked file executable.
    makeZip(app + "tools/X.ZIP", {{"X", programText(marker("zipped")), S_IFREG | 0755}});
    EXPECT_TRUE(instance->execute("exe", "app", "tools/X.ZIP", "z"));
    EXPECT_EQ((std::vector<std::string>{app + "tools/X", "z"}), cExecuteStubs::waitForArgs(marker("zipped")));

    const struct Case
    {
        const char* spec;
        // In the first archive a good program comes before the entry that leaves the folder; the
        // checks below expect that program to be absent as well.
        std::vector<cEntry> entries;
    } bad[] = {
        {"evil/Y.zip", {{"Y", programText(marker("evil")), S_IFREG | 0755}, {"../escaped", "e", 0}}},
        {"link/Y.zip", {{"Y", "/bin/sh", S_IFLNK | 0777}}},
        {"Top.zip", {{"Top", programText(marker("evil")), S_IFREG | 0755}}}, // would unpack into itself
    };
    for (const Case& c : bad)
    {
        makeZip(app + c.spec, c.entries);
        // Finding the prefix at position 0 is enough, since the reason after it differs from case
        // to case.
        EXPECT_EQ(0u, errorOf([&] { instance->execute("exe", "app", c.spec, ""); }).find("extractFile() failed: "))
            << c.spec;
    }
    EXPECT_FALSE(std::filesystem::exists(app + "escaped"));
    EXPECT_FALSE(std::filesystem::exists(app + "evil/Y"));
    // symlink_status looks at the link itself, so even a link whose target is missing would be
    // noticed.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(app + "link/Y")));
    EXPECT_FALSE(std::filesystem::exists(app + "Top"));
    EXPECT_FALSE(std::filesystem::exists(marker("evil")));
}

TEST_F(TamberResourcesExecuteTest, UnknownTypesThrowAfterResolvingAndUnpacking)
{
    const std::string app = folderOf("app");
    const std::string expected = "Error: systemExecute expected 'exe', 'web' or 'file'";
    EXPECT_EQ(expected, errorOf([&] { instance->execute("open", "app", "doc.txt", ""); }));
    makeZip(app + "pkg/Y.ZIP", {{"Y", "data", 0}});
    EXPECT_EQ(expected, errorOf([&] { instance->execute("open", "app", "pkg/Y.ZIP", ""); }));
    // The package was unpacked although the call threw: the type is checked only after that step.
    EXPECT_TRUE(std::filesystem::exists(app + "pkg/Y"));
    // Resolving comes first: a path that leaves its domain fails as such.
    EXPECT_NE(std::string::npos, errorOf([&] { instance->execute("open", "app", "../x", ""); }).find("leaves its domain"));
    // A null type ends in the same error as an unknown one.
    EXPECT_EQ(expected, errorOf([] { systemExecute(nullptr, L"/", L""); }));
    EXPECT_FALSE(stubs.wasOpened());
}

TEST_F(TamberResourcesExecuteTest, LaunchFailuresAndForeignDomainsAreRefused)
{
    const std::string app = folderOf("app");
    const std::string launch = "Error: systemExecute: LSOpenApplication: ";
    // The reason comes from the system's attempt to start the program, so a failure behind the
    // detached launch still reaches the caller.
    EXPECT_EQ(launch + "No such file or directory", errorOf([&] { instance->execute("exe", "app", "nothing", ""); }));
    f.write(app.substr(f.temp.path().size() + 1) + "plain.txt", "not a program");
    EXPECT_EQ(launch + "Permission denied", errorOf([&] { instance->execute("exe_bg", "app", "plain.txt", ""); }));

    const std::string user = folderOf("user");
    // Both the script and the package could run as they are, which leaves the domain as the only
    // ground for refusal.
    cExecuteStubs::writeProgram(user + "dl/run.sh", marker("foreign"));
    makeZip(user + "dl/Pack.zip", {{"Pack", programText(marker("foreign")), S_IFREG | 0755}});
    const std::string refused = "Error: systemExecute: refused: not a program domain: ";
    // The last row shows that prefixes do not hide the domain: "Brindle/NOREDIRECTuser" is still
    // judged as "user", while the message repeats the text as it was passed.
    const struct Case
    {
        const char* type;
        const char* domain;
        const char* spec;
    } cases[] = {
        {"exe", "user", "dl/run.sh"},
        {"exe_bg", "user", "dl/run.sh"},
        {"file", "user", "dl/run.sh"},
        {"exe", "user", "dl/Pack.zip"},
        {"exe", "Brindle/NOREDIRECTuser", "dl/run.sh"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(refused + c.domain, errorOf([&] { instance->execute(c.type, c.domain, c.spec, "p"); }))
            << c.type << " " << c.domain << ":" << c.spec;
    EXPECT_FALSE(std::filesystem::exists(user + "dl/Pack")); // refused before unpacking
    // A program started by mistake would run detached and need a moment to write its marker, so
    // the check for absence waits first.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(std::filesystem::exists(marker("foreign")));

    // Documents of any domain still open.
    f.write(user.substr(f.temp.path().size() + 1) + "dl/notes.txt", "n");
    EXPECT_TRUE(instance->execute("file", "user", "dl/notes.txt", ""));
    EXPECT_EQ(std::vector<std::string>{user + "dl/notes.txt"}, stubs.waitForOpened());
}

TEST_F(TamberResourcesExecuteTest, ProgramDomainsAreTheInstalledOnes)
{
    // The "NOREDIRECT" and "Brindle/" prefixes are ignored, but the rest must match in full:
    // "application" begins with "app" and is still no program domain.
    const struct Case
    {
        const char* domain;
        bool program;
    } cases[] = {
        {"app", true},       {"luasystem", true},     {"prg", true},         {"binary", true},
        {"NOREDIRECTapp", true}, {"Brindle/app", true}, {"user", false},      {"temp", false},
        {"cache", false},    {"raw", false},          {"application", false}, {nullptr, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.program, isProgramDomain(c.domain)) << (c.domain != nullptr ? c.domain : "NULL");
}

TEST_F(TamberResourcesExecuteTest, RestartAsAdminStartsTheOwnProgramThroughTheSeam)
{
    std::vector<std::pair<std::string, std::vector<std::string>>> spawned;
    cExecuteSeam seam;
    // Records the call instead of starting anything, so the test does not restart its own program.
    seam.spawn = [&](const std::string& program, const std::vector<std::string>& argv)
    { spawned.emplace_back(program, argv); };
    seam.ownProgram = [] { return std::string("/opt/brindle/host program"); };
    // The seam applies to the whole process; the one in force before is kept so that it can be put
    // back.
    const cExecuteSeam previous = setExecuteSeam(seam);
    instance->restartAsAdmin(nullptr);
    instance->restartAsAdmin("x y");
    seam.spawn = [](const std::string&, const std::vector<std::string>&) { throw std::runtime_error("no memory"); };
    setExecuteSeam(seam);
    const std::string failure = errorOf([&] { instance->restartAsAdmin(nullptr); });
    // Restored before the assertions, because a failing ASSERT leaves the test at once and later
    // tests would inherit the throwing spawn.
    setExecuteSeam(previous);

    const std::string program = "/opt/brindle/host program";
    ASSERT_EQ(2u, spawned.size());
    EXPECT_EQ(program, spawned[0].first);
    EXPECT_EQ((std::vector<std::string>{program, "admin"}), spawned[0].second);
    // Extra parameters join "admin" in one argument, separated by a space.
    EXPECT_EQ((std::vector<std::string>{program, "admin x y"}), spawned[1].second);
    EXPECT_EQ("Error: systemExecute: LSOpenApplication: no memory", failure);
}

TEST_F(TamberResourcesExecuteTest, SpawnDetachedReportsWhyAProgramCannotStart)
{
    const std::string text = stubs.folder / "text.txt";
    // The temporary stream closes at the end of the statement, so the file is complete before it
    // is tried. It has no execute permission.
    std::ofstream(text) << "x";
    // Here the bare system text is expected; the longer prefix seen in the tests above is added by
    // systemExecute.
    EXPECT_EQ("No such file or directory", errorOf([&] { spawnDetached(stubs.folder / "none", {"none"}); }));
    EXPECT_EQ("Permission denied", errorOf([&] { spawnDetached(text, {"text"}); }));
    EXPECT_EQ(0, cExecuteStubs::zombieChildren());
    EXPECT_EQ(stubs.bin() + "/xdg-open", findProgramInPath("xdg-open"));
    // A program that is not found gives an empty string, not an exception.
    EXPECT_EQ("", findProgramInPath("surely-no-such-program-here"));
}
