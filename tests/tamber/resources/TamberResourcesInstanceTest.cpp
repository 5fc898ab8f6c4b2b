#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "DomainRootsFixture.h"
#include "tamber/resources/TamberResourcesInstance.h"
#include "utilities/Trace.h"

namespace
{

class TamberResourcesInstanceTest : public ::testing::Test
{
protected:
    void TearDown() override { clearDomainOverrides(); }

    std::shared_ptr<iIOResourceInstance> make() { return createIOResourceInstance(f.roots); }
    std::wstring resolve(const char* domain, const char* spec = nullptr) { return make()->getResourcePath(domain, spec); }

    // The composed "app" folder of this product in the per-user data tree.
    const std::string appFolder = "home/.local/share/Vantor Audio/Brindle/App/";

    cDomainRootsFixture f;
};

} // namespace

TEST_F(TamberResourcesInstanceTest, ComposedFolders)
{
    const struct
    {
        const char* domain;
        std::string folder;
    } cases[] = {
        {"app", appFolder},
        {"luasystem", "home/.local/share/Vantor Audio/Brindle/LuaSystem/"},
        {"sound", "home/.local/share/Vantor Audio/Brindle/Sound Data/"},
        {"user", "home/.local/share/Brindle/-1/"},
        {"extmidi", "home/.local/share/Brindle/External MIDI Files/"},
        {"logs", "home/.local/state/Brindle Logs/"},
        {"cache", "home/.cache/Vantor Audio/Brindle/"},
        {"prg", "opt/Vantor Audio/"},
        {"vst", "home/.vst/"},
        {"Vantor Online Installer/prg", "opt/"},
        {"Vantor Online Installer/user", "home/.local/share/Vantor Online Installer/"},
        {"Kestrel Tide/user", "home/.local/share/Kestrel Tide/"},
        {"Other Product/user", "home/.local/share/Other Product/-1/"},
        {"app_kt", "usr/local/share/Kestrel Tide/"},
        {"NOREDIRECTapp", appFolder},
        {"NOOVERRIDEapp", appFolder},
    };
    auto instance = make();
    for (const auto& c : cases)
        EXPECT_EQ(f.wide(c.folder), instance->getResourcePath(c.domain, nullptr)) << c.domain;
    EXPECT_EQ(f.wide(appFolder + "Boot.lua"), instance->getResourcePath("app", "Boot.lua"));
    EXPECT_EQ(L"/abs/file", instance->getResourcePath("raw", "/abs/file"));
    EXPECT_EQ(L"relative/file", instance->getResourcePath("", "relative/file"));
}

TEST_F(TamberResourcesInstanceTest, ProductDataIsLookedForInXdgOrder)
{
    f.write("usr/share/Vantor Audio/Brindle/App/Boot.lua", "");
    EXPECT_EQ(f.wide("usr/share/Vantor Audio/Brindle/App/"), resolve("app"));
    f.write("usr/local/share/Vantor Audio/Brindle/App/Boot.lua", "");
    EXPECT_EQ(f.wide("usr/local/share/Vantor Audio/Brindle/App/"), resolve("app"));
    f.write(appFolder + "Boot.lua", "");
    EXPECT_EQ(f.wide(appFolder), resolve("app"));
    // Each product data domain is looked for on its own.
    EXPECT_EQ(f.wide("home/.local/share/Vantor Audio/Brindle/Sound Data/"), resolve("sound"));
}

TEST_F(TamberResourcesInstanceTest, OverridesInOrderOfPrecedence)
{
    f.write("bin/installData/installData_app/Boot.lua", "");
    EXPECT_EQ(f.wide("bin/installData/installData_app/"), resolve("app"));
    f.write("bin/Brindle.so/Contents/Resources/installData/installData_app/Boot.lua", "");
    EXPECT_EQ(f.wide("bin/Brindle.so/Contents/Resources/installData/installData_app/"), resolve("app"));
    f.write("bundle/data/Boot.lua", "");
    setDomainOverride("app", f.wide("bundle/data"));
    EXPECT_EQ(f.wide("bundle/data/"), resolve("app"));
    // A missing override folder is passed over.
    setDomainOverride("sound", f.wide("bundle/missing"));
    EXPECT_EQ(f.wide("home/.local/share/Vantor Audio/Brindle/Sound Data/"), resolve("sound"));
    // The prefixes switch overrides off; other domains are not overridden.
    EXPECT_EQ(f.wide(appFolder), resolve("NOOVERRIDEapp"));
    EXPECT_EQ(f.wide(appFolder), resolve("NOREDIRECTapp"));
    EXPECT_EQ(f.wide("home/.local/share/Vantor Audio/Brindle/LuaSystem/"), resolve("luasystem"));

    // A qualified domain looks for the product's installer bundle in the programs folder.
    f.write("opt/Vantor Online Installer.app/Contents/Resources/installData/installData_user/x", "");
    EXPECT_EQ(f.wide("opt/Vantor Online Installer.app/Contents/Resources/installData/installData_user/"),
              resolve("Vantor Online Installer/user"));
}

TEST_F(TamberResourcesInstanceTest, RedirectionRows)
{
    const struct
    {
        const char* config;
        const char* domain;
        std::wstring folder;
        std::vector<std::wstring> ignored;
    } cases[] = {
        {"appIGNORE,Tests|app,/Volumes/Data/App/", "app", L"/Volumes/Data/App/", {L"Tests"}},
        {"app,/Volumes/Data/App\r\nappIGNORE,Tests", "app", L"/Volumes/Data/App/", {}},
        {"\"sound\",\"/with, comma\"\n", "sound", L"/with, comma/", {}},
        {"user,/Volumes/U", "user", L"/Volumes/U/-1/", {}},
        {"app,/Volumes/Data/App/", "NOOVERRIDEapp", L"/Volumes/Data/App/", {}},
        {"app,/Volumes/Data/App/", "NOREDIRECTapp", f.wide(appFolder), {}},
        {"appIGNORE,a|appIGNORE,b", "app", f.wide(appFolder), {L"a", L"b"}},
        // A text's ignored names are those of its domain, whatever product folder or prefix it carries.
        {"appIGNORE,Tests|app,/Volumes/Data/App/", "Brindle/NOOVERRIDEapp", L"/Volumes/Data/App/", {L"Tests"}},
        {"appIGNORE,Tests", "NOREDIRECTapp", f.wide(appFolder), {}},
    };
    for (const auto& c : cases)
    {
        f.write(appFolder + "config.txt", c.config);
        auto instance = make();
        EXPECT_EQ(c.folder, instance->getResourcePath(c.domain, nullptr)) << c.config;
        EXPECT_EQ(c.ignored, instance->getDomainEntry(c.domain)) << c.config << " " << c.domain;
    }
}

// Another product's configuration names folders of its own domain: they must not be passed over in ours. And a
// domain read under several texts lists each name once, however many of them resolve.
TEST_F(TamberResourcesInstanceTest, IgnoredNamesBelongToTheProductWhoseRowsNamedThemAndAreListedOnce)
{
    f.write(appFolder + "config.txt", "appIGNORE,Mine|appIGNORE,Tests");
    f.write("home/.local/share/Vantor Audio/Other Product/App/config.txt", "appIGNORE,Kits");
    auto instance = make();
    const char* const texts[] = {"app", "NOOVERRIDEapp", "Brindle/app", "Other Product/app", "Brindle/NOOVERRIDEapp",
                                 "Other Product/NOOVERRIDEapp", "NOREDIRECTapp"};
    for (const char* text : texts)
        instance->getResourcePath(text, nullptr);
    const std::vector<std::wstring> ours{L"Mine", L"Tests"};
    const std::vector<std::wstring> theirs{L"Kits"};
    const struct
    {
        const char* text;
        std::vector<std::wstring> ignored;
    } cases[] = {
        {"app", ours},
        {"NOOVERRIDEapp", ours},
        {"Brindle/app", ours},
        {"Brindle/NOOVERRIDEapp", ours},
        {"Other Product/app", theirs},
        {"Other Product/NOOVERRIDEapp", theirs},
        {"NOREDIRECTapp", {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.ignored, instance->getDomainEntry(c.text)) << c.text;

    // Read again after the rows changed, the file's rows replace what was read before.
    f.write(appFolder + "config.txt", "appIGNORE,Mine");
    instance->setDomainPath("Brindle/app", f.wide(appFolder)); // drops the cached prefixed texts of the domain
    instance->getResourcePath("Brindle/NOOVERRIDEapp", nullptr);
    EXPECT_EQ(std::vector<std::wstring>{L"Mine"}, instance->getDomainEntry("app"));
}

TEST_F(TamberResourcesInstanceTest, UnknownDomainsFailAndAreNotCached)
{
    auto instance = make();
    EXPECT_EQ("getSystemPath: Unknown domain: vst_x86", errorOf([&] { instance->getResourcePath("vst_x86", "a"); }));
    EXPECT_EQ("getSystemPath: Unknown domain: NOOVERRIDEapp",
              errorOf([&] { instance->getResourcePath("NOREDIRECTNOOVERRIDEapp", nullptr); }));
    EXPECT_EQ("getSystemPath: Unknown domain: nonsense", errorOf([&] { instance->fileExists("nonsense", "x"); }));
    // Plug-in folder domains belong to the installer, whose "config.txt" redirects them.
    f.write("home/.local/share/Vantor Audio/Vantor Online Installer/App/config.txt", "vst_x86,/plugins");
    EXPECT_EQ(L"/plugins/x", instance->getResourcePath("vst_x86", "x"));
}

TEST_F(TamberResourcesInstanceTest, UserFolderFromUserCsv)
{
    f.write("home/.local/share/Brindle/-1/Settings/a.txt", "shared");
    f.write("home/.local/share/Vantor Online Installer/user.csv", "12345,Name\n");
    EXPECT_EQ(f.wide("home/.local/share/Brindle/12345/"), resolve("user"));
    EXPECT_EQ("shared", f.read("home/.local/share/Brindle/12345/Settings/a.txt"));

    // The "-1" folder is copied only while the user's folder does not exist.
    f.write("home/.local/share/Brindle/-1/Settings/a.txt", "changed");
    EXPECT_EQ(f.wide("home/.local/share/Brindle/12345/"), resolve("user"));
    EXPECT_EQ("shared", f.read("home/.local/share/Brindle/12345/Settings/a.txt"));

    // The installer's and Kestrel Tide's user folders get no user sub-folder.
    EXPECT_EQ(f.wide("home/.local/share/Vantor Online Installer/"), resolve("Vantor Online Installer/user"));

    // A user id is one folder name: anything else falls back to "-1", also when spelled with
    // overlong UTF-8 forms of '.' and '/' or not decodable at all.
    for (const char* id : {"../../escape", "..", "a/b", "\xC0\xAE\xC0\xAE", "\xC0\xAE\xC0\xAE\xC0\xAFx", "caf\xE9"})
    {
        f.write("home/.local/share/Vantor Online Installer/user.csv", id);
        EXPECT_EQ(f.wide("home/.local/share/Brindle/-1/"), resolve("user")) << id;
    }
    f.write("home/.local/share/Vantor Online Installer/user.csv", ",empty id\n");
    EXPECT_EQ(f.wide("home/.local/share/Brindle/-1/"), resolve("user"));
}

TEST_F(TamberResourcesInstanceTest, DevelopmentRedirectionOnlyForDevelopmentProducts)
{
    f.roots.hasTamberDomain = true;
    f.roots.tamberDomain = "sound,/dev/sound";
    f.write("home/.local/share/Brindle/-1/Settings/default.config", "cache,/dev/cache");
    f.write(appFolder + "config.txt", "cache,/release/cache|sound,/release/sound");

    EXPECT_EQ(L"/release/sound/", resolve("sound"));
    EXPECT_EQ(L"/release/cache/", resolve("cache"));

    f.roots.developmentRedirection = true;
    // TAMBER_DOMAIN comes first, then "Settings/default.config" in place of "config.txt".
    EXPECT_EQ(L"/dev/sound/", resolve("sound"));
    EXPECT_EQ(L"/dev/cache/", resolve("cache"));
}

TEST_F(TamberResourcesInstanceTest, SetDomainPathReplacesCachedResolutions)
{
    auto instance = std::make_shared<cIOResourceInstance>(f.roots);
    instance->setDomainPath("Brindle/NOOVERRIDEapp", L"/cached/a/");
    instance->setDomainPath("Brindle/NOREDIRECTapp", L"/cached/b/");
    instance->setDomainPath("NOOVERRIDEapp", L"/cached/c/");
    EXPECT_EQ(L"/cached/a/x", instance->getResourcePath("Brindle/NOOVERRIDEapp", "x"));

    instance->setDomainPath("app", L"/new/");
    EXPECT_EQ(L"/new/x", instance->getResourcePath("app", "x"));
    EXPECT_EQ(L"/cached/c/", instance->lookupDomainPath("NOOVERRIDEapp"));
    EXPECT_EQ(L"/cached/a/", instance->lookupDomainPath("Brindle/NOOVERRIDEapp"));

    instance->setDomainPath("Brindle/app", L"/qualified/");
    EXPECT_EQ(L"/qualified/", instance->lookupDomainPath("Brindle/app"));
    EXPECT_EQ(f.wide(appFolder), instance->lookupDomainPath("Brindle/NOOVERRIDEapp"));
    EXPECT_EQ(f.wide(appFolder), instance->lookupDomainPath("Brindle/NOREDIRECTapp"));
    EXPECT_EQ(L"/cached/c/", instance->lookupDomainPath("NOOVERRIDEapp"));

    // Resolutions are kept: a redirection written later does not change them.
    const std::wstring sound = instance->getResourcePath("sound", nullptr);
    f.write(appFolder + "config.txt", "sound,/later/");
    EXPECT_EQ(sound, instance->getResourcePath("sound", nullptr));
    EXPECT_EQ(L"/later/", make()->getResourcePath("sound", nullptr));
}

TEST_F(TamberResourcesInstanceTest, PathsNeverLeaveTheirDomain)
{
    f.write(appFolder + "sub/file.txt", "inside");
    std::filesystem::create_symlink(f / "opt", f / (appFolder + "out"));
    std::filesystem::create_symlink(f / (appFolder + "sub"), f / (appFolder + "in"));
    std::filesystem::create_symlink(f / "nowhere", f / (appFolder + "dangling"));
    auto instance = make();

    for (const char* spec : {"../x", "a/../../x", "..", "/etc/passwd", "out/x", "out", "dangling", "sub/../../App/x"})
        EXPECT_EQ(std::string("getResourcePath: path leaves its domain: app:") + spec,
                  errorOf([&] { instance->getResourcePath("app", spec); }))
            << spec;
    EXPECT_EQ("getResourcePath: path leaves its domain: :/etc/passwd",
              errorOf([&] { instance->getResourcePath("", "/etc/passwd"); }));
    EXPECT_EQ("getResourcePath: path leaves its domain: :../x", errorOf([&] { instance->getResourcePath("", "../x"); }));
    EXPECT_EQ("lookupDomainPath: invalid product folder: ../user",
              errorOf([&] { instance->getResourcePath("../user", "x"); }));

    // Links that stay inside, names that merely contain dots, and "raw" pass.
    EXPECT_EQ(f.wide(appFolder + "in/file.txt"), instance->getResourcePath("app", "in/file.txt"));
    EXPECT_EQ(f.wide(appFolder + "..a/b..c"), instance->getResourcePath("app", "..a/b..c"));
    EXPECT_EQ(L"/etc/passwd", instance->getResourcePath("raw", "/etc/passwd"));

    // The operations refuse them too, with their own wrapping.
    std::vector<char> text;
    EXPECT_EQ("loadTextFile() exception: getResourcePath: path leaves its domain: app:out/x | resource: app:out/x",
              errorOf([&] { instance->loadTextFile("app", "out/x", text); }));
    EXPECT_FALSE(f.exists("opt/x"));
    EXPECT_EQ("saveFile() exception: getResourcePath: path leaves its domain: app:../x | resource: app:../x",
              errorOf([&] { instance->saveFile("app", "../x", "a", 1, false); }));
}

// Domain texts come from scripts too: a product folder or domain name that is empty, a dot name, a bare prefix or
// not UTF-8 either fails by name or resolves to one folder component below the data folders (undecodable bytes,
// overlong dots among them, become U+FFFD, never a way up).
TEST_F(TamberResourcesInstanceTest, HostileDomainNamesFailOrStayOneComponent)
{
    const struct
    {
        const char* domain;
        std::string folder; // relative to the tree; empty when error is expected
        std::string error;
    } cases[] = {
        {"/user", "home/.local/share/Brindle/-1/", ""},
        {"caf\xE9/app", "home/.local/share/Vantor Audio/caf\xEF\xBF\xBD/App/", ""},
        {"\xC0\xAE\xC0\xAE/user", "home/.local/share/\xEF\xBF\xBD\xEF\xBF\xBD/-1/", ""},
        {"./user", "", "lookupDomainPath: invalid product folder: ./user"},
        {"Brindle/..", "", "getSystemPath: Unknown domain: .."},
        {"Brindle/../x", "", "getSystemPath: Unknown domain: ../x"},
        {"Brindle/", "", "getSystemPath: Unknown domain: "},
        {"NOREDIRECT", "", "getSystemPath: Unknown domain: "},
        {"NOOVERRIDE\xFF", "", "getSystemPath: Unknown domain: \xFF"},
        {"Brindle/\xFFuser", "", "getSystemPath: Unknown domain: \xFFuser"},
    };
    auto instance = make();
    for (const auto& c : cases)
    {
        if (c.error.empty())
            EXPECT_EQ(f.wide(c.folder), instance->getResourcePath(c.domain, nullptr)) << c.domain;
        else
            EXPECT_EQ(c.error, errorOf([&] { instance->getResourcePath(c.domain, nullptr); })) << c.domain;
    }
}

// An existence test is no way out either, and no error: behind a link that leads out of the domain (or nowhere)
// nothing of the domain exists. Paths that leave the domain by their text stay errors.
TEST_F(TamberResourcesInstanceTest, ExistenceBehindLinksOutOfTheDomainIsFalse)
{
    f.write("opt/x", "outside");
    f.write(appFolder + "sub/file.txt", "inside");
    std::filesystem::create_symlink(f / "opt", f / (appFolder + "out"));
    std::filesystem::create_symlink(f / "opt/x", f / (appFolder + "file-out"));
    std::filesystem::create_symlink(f / "nowhere", f / (appFolder + "dangling"));
    std::filesystem::create_symlink(f / (appFolder + "sub"), f / (appFolder + "in"));
    auto instance = make();

    for (const char* spec : {"out", "out/x", "file-out", "dangling", "dangling/x"})
        EXPECT_FALSE(instance->fileExists("app", spec)) << spec;
    EXPECT_TRUE(instance->fileExists("app", "in/file.txt"));
    EXPECT_TRUE(instance->fileExists("app", "sub/file.txt"));
    EXPECT_EQ("getResourcePath: path leaves its domain: app:../x", errorOf([&] { instance->fileExists("app", "../x"); }));
    EXPECT_EQ("getResourcePath: path leaves its domain: app:file-out",
              errorOf([&] { instance->getResourcePath("app", "file-out"); }));
}

TEST_F(TamberResourcesInstanceTest, ConcurrentResolutionGivesOneAnswerPerDomain)
{
    f.write("home/.local/share/Vantor Online Installer/user.csv", "777");
    f.write("home/.local/share/Brindle/-1/a.txt", "x");
    f.write(appFolder + "config.txt", "appIGNORE,Tests");
    const char* domains[] = {"app", "user", "sound", "logs", "cache", "NOOVERRIDEapp", "Kestrel Tide/user", "extmidi"};
    std::vector<std::wstring> expected;
    for (const char* domain : domains)
        expected.push_back(make()->getResourcePath(domain, "x"));

    auto instance = make();
    std::vector<std::thread> threads;
    std::vector<int> mismatches(8, 0);
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            for (int round = 0; round < 50; ++round)
                for (size_t d = 0; d < std::size(domains); ++d)
                {
                    const size_t i = (d + t) % std::size(domains);
                    if (instance->getResourcePath(domains[i], "x") != expected[i])
                        ++mismatches[t];
                }
        });
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(std::vector<int>(8, 0), mismatches);
    EXPECT_EQ(f.wide("home/.local/share/Brindle/777/"), instance->getResourcePath("user", nullptr));
    EXPECT_FALSE(instance->getDomainEntry("app").empty());
}
