#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <stdexcept>
#include <sys/stat.h>

#include "DomainRootsFixture.h"
#include "tamber/resources/TamberResourcesDomains.h"

namespace
{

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
        if (const char* old = getenv(name))
            previous = old;
        if (value != nullptr)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    ~cScopedVariable()
    {
        if (previous)
            setenv(name, previous->c_str(), 1);
        else
            unsetenv(name);
    }

private:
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
    for (const char* domain : {"user", "logs", "cache", "locks"})
        getSystemPath(domain, f.roots);
    for (const char* folder : {"home/.local/share", "home/.local/state", "home/.cache", "locks"})
    {
        struct stat st;
        ASSERT_EQ(0, stat((f / folder).c_str(), &st)) << folder;
        EXPECT_EQ(0700u, st.st_mode & 0777) << folder;
    }
    // Machine folders are only looked for, never made.
    EXPECT_FALSE(f.exists("opt/Vantor Audio"));
}

TEST(TamberResourcesDomainsTest, FailuresNameTheDomain)
{
    cDomainRootsFixture f;
    EXPECT_EQ("getSystemPath: Unknown domain: vst_x86", systemPathError("vst_x86", f.roots));
    EXPECT_EQ("getSystemPath: Unknown domain: NOOVERRIDEapp", systemPathError("NOOVERRIDEapp", f.roots));
    EXPECT_EQ("getSystemPath: Unknown domain: ", systemPathError("", f.roots));
    // Desktop was not created, and ~/.vst only gets its suffix after the home test.
    EXPECT_EQ("getSystemPath: isDirectory", systemPathError("desktop", f.roots));
    f.write("opt-file", "x");
    f.roots.applications = f.wide("opt-file");
    EXPECT_EQ("getSystemPath: isDirectory", systemPathError("prg", f.roots));
}

TEST(TamberResourcesDomainsTest, RootsFromTheEnvironment)
{
    cScopedVariable home("HOME", "/home/someone");
    cScopedVariable data("XDG_DATA_HOME", "/data/home");
    cScopedVariable dirs("XDG_DATA_DIRS", "relative/ignored:/first:/second/");
    cScopedVariable state("XDG_STATE_HOME", nullptr);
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

    cScopedVariable noDirs("XDG_DATA_DIRS", nullptr);
    EXPECT_EQ((std::vector<std::wstring>{L"/usr/local/share/", L"/usr/share/"}), cDomainRoots::fromEnvironment().dataDirs);
}

TEST(TamberResourcesDomainsTest, DefaultRootsAndOverridesAreProcessWide)
{
    cDomainRootsFixture f;
    setDefaultDomainRoots(f.roots);
    EXPECT_EQ(f.wide("opt/"), getSystemPath("prg"));
    resetDefaultDomainRoots();
    EXPECT_EQ(cDomainRoots::fromEnvironment().applications, getDefaultDomainRoots().applications);

    setDomainOverride("app", L"/bundle/data/");
    EXPECT_EQ(L"/bundle/data/", getDomainOverride("app"));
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
    when.tm_mon = 1;
    when.tm_mday = 9;
    when.tm_hour = 7;
    when.tm_min = 5;
    when.tm_sec = 3;
    when.tm_isdst = -1;
    const time_t time = mktime(&when);
    EXPECT_EQ("2024-02-09 - 07-05-03", getTimeStampString(time));

    const time_t before = ::time(nullptr);
    const std::string now = getTimeStampString(0);
    const time_t after = ::time(nullptr);
    EXPECT_TRUE(now == getTimeStampString(before) || now == getTimeStampString(after)) << now;
}
