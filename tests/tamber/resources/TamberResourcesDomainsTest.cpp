/*
 * Checks how domain names become folders and how the roots behind them are found. The path tests
 * build a fixture tree and pass its roots to getSystemPath, so expected folders lie inside that
 * tree. The environment tests instead set variables through cScopedVariable and read them back
 * with cDomainRoots::fromEnvironment. Environment variables, default roots and overrides are
 * shared by the whole process, so a test that changes them undoes the change before it ends.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <sys/stat.h>
#include <vector>

#include "DomainRootsFixture.h"
#include "tamber/resources/TamberResourcesDomains.h"
#include "tamber/resources/TamberResourcesInstance.h"

namespace
{

// Turns the exception into its text so that a test can compare it with EXPECT_EQ. A call that
// succeeds gives "no error", which then shows up as the mismatch; exceptions not derived from
// std::runtime_error pass through to the test.
std::string systemPathError(const std::string& domain, const cDomainRoots& roots)
{
    try
    {
        getSystemPath(domain, roots);
    }
    catch (const std::runtime_error& e)
    {
        return e.what();
    }
    return "no error";
}

// Sets or removes an environment variable for one scope.
class cScopedVariable
{
public:
    cScopedVariable(const char* name, const char* value) : name(name)
    {
        // The old value is copied before the change, because setenv and unsetenv may invalidate
        // the pointer that getenv returned.
        if (const char* old = getenv(name))
            previous = old;
        if (value != nullptr)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    ~cScopedVariable()
    {
        // An empty optional means the variable did not exist before, which is not the same as
        // existing with an empty value, so it is removed again.
        if (previous)
            setenv(name, previous->c_str(), 1);
        else
            unsetenv(name);
    }

private:
    // Only the pointer is kept, so the name must outlive the object; string literals do.
    const char* name;
    std::optional<std::string> previous;
};

} // namespace

TEST(TamberResourcesDomainsTest, ProductNames)
{
    EXPECT_STREQ("Brindle", getPluginName());
    EXPECT_STREQ("Brindle", getProductLineName());
    EXPECT_STREQ("Vantor Audio", getPluginManufacturer());
    EXPECT_STREQ("Vantor Online Installer", getOnlineInstallerName());
}

TEST(TamberResourcesDomainsTest, SystemFoldersFollowTheXdgLayout)
{
    cDomainRootsFixture f;
    // The first data dir does not exist: the machine-wide folder is the next one.
    std::filesystem::remove_all(f / "usr/local/share");
    // Domains may share a folder, as "user" and "extmidi" do, and some add fixed subfolders to the
    // machine-wide one. The "root" row is the one that lies outside the fixture tree.
    const struct
    {
        const char* domain;
        std::string folder;
    } cases[] = {
        {"app", f / "usr/share/"},
        {"app_kt", f / "usr/share/Kestrel Tide/"},
        {"aax", f / "usr/share/Avid/Audio/Plug-Ins/"},
        {"rtas", f / "usr/share/Digidesign/Plug-Ins/"},
        {"gbi", f / "usr/share/GarageBand/Instrument Library/Track Settings/Software/"},
        {"user", f / "home/.local/share/"},
        {"extmidi", f / "home/.local/share/"},
        {"logs", f / "home/.local/state/"},
        {"cache", f / "home/.cache/"},
        {"prg", f / "opt/"},
        {"vst", f / "home/.vst/"},
        {"au", f / "home/.lv2/"},
        {"temp", f / "tmp/"},
        {"locks", f / "locks/"},
        {"binary", f / "bin/"},
        {"root", "/"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(utf8ToWString(c.folder.c_str()), getSystemPath(c.domain, f.roots)) << c.domain;
}

TEST(TamberResourcesDomainsTest, MachineDataFallsBackToPerUserData)
{
    cDomainRootsFixture f;
    f.roots.dataDirs = {f.wide("missing/"), f.wide("also-missing/")};
    EXPECT_EQ(f.wide("home/.local/share/"), getSystemPath("app", f.roots));
}

TEST(TamberResourcesDomainsTest, PerUserAndLockFoldersAreCreatedPrivate)
{
    cDomainRootsFixture f;
    // The calls are made for their side effect: resolving one of these domains creates its folder.
    // The returned paths are not needed.
    for (const char* domain : {"user", "logs", "cache", "locks"})
        getSystemPath(domain, f.roots);
    for (const char* folder : {"home/.local/share", "home/.local/state", "home/.cache", "locks"})
    {
        struct stat st;
        // An assertion, because st holds nothing usable when stat fails.
        ASSERT_EQ(0, stat((f / folder).c_str(), &st)) << folder;
        EXPECT_EQ(0700u, st.st_mode & 0777) << folder;
    }
    // Machine folders are only looked for, never made.
    EXPECT_FALSE(f.exists("opt/Vantor Audio"));
}

TEST(TamberResourcesDomainsTest, FailuresNameTheDomain)
{
    cDomainRootsFixture f;
    // A domain must match a known name in full: "vst" is known, "vst_x86" is not.
    EXPECT_EQ("getSystemPath: Unknown domain: vst_x86", systemPathError("vst_x86", f.roots));
    EXPECT_EQ("getSystemPath: Unknown domain: NOOVERRIDEapp", systemPathError("NOOVERRIDEapp", f.roots));
    EXPECT_EQ("getSystemPath: Unknown domain: ", systemPathError("", f.roots));
    // Desktop was not created, and ~/.vst only gets its suffix after the home test.
    EXPECT_EQ("getSystemPath: isDirectory", systemPathError("desktop", f.roots));
    f.write("opt-file", "x");
    // The path now exists but is a regular file, which gives the same message as a folder that is
    // missing.
    f.roots.applications = f.wide("opt-file");
    EXPECT_EQ("getSystemPath: isDirectory", systemPathError("prg", f.roots));
}

TEST(TamberResourcesDomainsTest, RootsFromTheEnvironment)
{
    cScopedVariable home("HOME", "/home/someone");
    cScopedVariable data("XDG_DATA_HOME", "/data/home");
    // Relative entries are dropped and a missing final slash is added, so the three entries become
    // "/first/" and "/second/".
    cScopedVariable dirs("XDG_DATA_DIRS", "relative/ignored:/first:/second/");
    cScopedVariable state("XDG_STATE_HOME", nullptr);
    // A relative value counts as not set, so the cache folder falls back to .cache below HOME.
    cScopedVariable cache("XDG_CACHE_HOME", "not/absolute");
    cScopedVariable tamber("TAMBER_DOMAIN", "app,/somewhere");
    const cDomainRoots roots = cDomainRoots::fromEnvironment();
    EXPECT_EQ(L"/home/someone/", roots.home);
    EXPECT_EQ(L"/data/home/", roots.dataHome);
    EXPECT_EQ((std::vector<std::wstring>{L"/first/", L"/second/"}), roots.dataDirs);
    EXPECT_EQ(L"/home/someone/.local/state/", roots.stateHome);
    EXPECT_EQ(L"/home/someone/.cache/", roots.cacheHome);
    EXPECT_EQ(L"/home/someone/Desktop/", roots.desktop);
    EXPECT_TRUE(roots.hasTamberDomain);
    EXPECT_EQ("app,/somewhere", roots.tamberDomain);
    // Only products named "Tamber ..." take development redirections.
    EXPECT_FALSE(roots.developmentRedirection);
    // The program file holding this code is the test executable.
    EXPECT_EQ("tamber_tests", roots.applicationFileName);
    EXPECT_EQ(L'/', roots.binaryFolder.back());

    // This second object for XDG_DATA_DIRS saves the list set above. Destruction runs in reverse
    // order, so it puts that list back first and the earlier object then restores the original
    // value.
    cScopedVariable noDirs("XDG_DATA_DIRS", nullptr);
    EXPECT_EQ((std::vector<std::wstring>{L"/usr/local/share/", L"/usr/share/"}), cDomainRoots::fromEnvironment().dataDirs);
}

// A home folder whose name is not UTF-8 (made under another encoding) is still the user's folder: settings and
// logs go into it and are read back from it, and no look-alike folder with a replacement character appears.
TEST(TamberResourcesDomainsTest, AHomeWhoseNameIsNoUtf8KeepsItsBytes)
{
    cDomainRootsFixture f;
    // The byte 0xff cannot occur in UTF-8, and 0xe9 followed by a space is an incomplete sequence,
    // so the name cannot be decoded.
    const std::string home = f / "caf\xe9 \xff home";
    std::filesystem::create_directories(home);
    cScopedVariable homeVariable("HOME", home.c_str());
    cScopedVariable data("XDG_DATA_HOME", nullptr);
    cScopedVariable state("XDG_STATE_HOME", nullptr);
    cScopedVariable cache("XDG_CACHE_HOME", (home + "/cache \xfe").c_str());
    cDomainRoots roots = cDomainRoots::fromEnvironment();
    // The lock folder still comes from the fixture, which keeps locks inside the temporary tree.
    roots.lockFolder = f.roots.lockFolder;
    EXPECT_EQ(home + "/", wStringToNativePath(roots.home));
    EXPECT_EQ(home + "/cache \xfe/", wStringToNativePath(roots.cacheHome));

    const auto resources = createIOResourceInstance(roots);
    resources->saveFile("user", "Settings/choice.txt", "kept", 4, false);
    std::vector<char> text;
    resources->loadTextFile("user", "Settings/choice.txt", text);
    // loadTextFile puts a zero after the text, so the comparison stops at the first one.
    EXPECT_EQ("kept", std::string(text.begin(), std::find(text.begin(), text.end(), 0)));
    // rfind with position 0 can match only at the start, so a result of 0 means "begins with
    // home".
    for (const char* domain : {"user", "logs", "cache"})
        EXPECT_EQ(0u, wStringToNativePath(resources->getResourcePath(domain, nullptr)).rfind(home, 0)) << domain;

    // What was written is in the real folder, and the tree holds no other home.
    std::vector<std::string> written;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(f.temp.path()))
        if (entry.path().filename() == "choice.txt")
            written.push_back(entry.path().string());
    ASSERT_EQ(1u, written.size());
    EXPECT_EQ(0u, written[0].rfind(home + "/", 0)) << written[0];
    for (const auto& entry : std::filesystem::directory_iterator(f.temp.path()))
        EXPECT_EQ(std::string::npos, entry.path().string().find("\xef\xbf\xbd")) << entry.path();
}

TEST(TamberResourcesDomainsTest, DefaultRootsAndOverridesAreProcessWide)
{
    cDomainRootsFixture f;
    setDefaultDomainRoots(f.roots);
    EXPECT_EQ(f.wide("opt/"), getSystemPath("prg"));
    resetDefaultDomainRoots();
    // After the reset the defaults agree with the environment again.
    EXPECT_EQ(cDomainRoots::fromEnvironment().applications, getDefaultDomainRoots().applications);

    setDomainOverride("app", L"/bundle/data/");
    EXPECT_EQ(L"/bundle/data/", getDomainOverride("app"));
    // An empty path removes the override; a domain without one also reads as empty.
    setDomainOverride("app", L"");
    EXPECT_EQ(L"", getDomainOverride("app"));
    setDomainOverride("sound", L"/x/");
    clearDomainOverrides();
    EXPECT_EQ(L"", getDomainOverride("sound"));
}

TEST(TamberResourcesDomainsTest, TimeStampsAreLocalTimeToTheSecond)
{
    std::tm when{};
    when.tm_year = 2024 - 1900;
    // Months count from 0, so 1 is February, the "02" in the expected stamp.
    when.tm_mon = 1;
    when.tm_mday = 9;
    when.tm_hour = 7;
    when.tm_min = 5;
    when.tm_sec = 3;
    // With -1 mktime works out itself whether daylight saving time applies, so the hour stays 7 in
    // the local zone.
    when.tm_isdst = -1;
    const time_t time = mktime(&when);
    EXPECT_EQ("2024-02-09 - 07-05-03", getTimeStampString(time));

    const time_t before = ::time(nullptr);
    // Zero stands for the current time. The second may change during the call, so the stamp of the
    // moment before or after it is accepted.
    const std::string now = getTimeStampString(0);
    const time_t after = ::time(nullptr);
    EXPECT_TRUE(now == getTimeStampString(before) || now == getTimeStampString(after)) << now;
}
