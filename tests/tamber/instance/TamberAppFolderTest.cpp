#include <gtest/gtest.h>

#include <string>

#include "../resources/DomainRootsFixture.h"
#include "tamber/instance/TamberAppFolder.h"
#include "tamber/resources/TamberResourcesInstance.h"

namespace
{

class TamberAppFolderTest : public ::testing::Test
{
protected:
    void TearDown() override { clearDomainOverrides(); }

    /** Makes relative (a folder) hold product data. */
    void carryData(const std::string& relative) { f.write(relative + "BusesLayout.lua", "return {}"); }

    /** Where the "app" domain resolves for a binary in binaryFolder, after the plug-in's start-up call. */
    std::wstring appDomainFor(const std::string& binaryFolder)
    {
        f.roots.binaryFolder = f.wide(binaryFolder);
        useCarriedAppFolder(f.roots);
        return createIOResourceInstance(f.roots)->getResourcePath("app", nullptr);
    }

    cDomainRootsFixture f;
    const std::string installedApp = "home/.local/share/Vantor Audio/Brindle/App/";
};

} // namespace

TEST_F(TamberAppFolderTest, BesideBinaryFolderIsNamedAfterTheProduct)
{
    EXPECT_EQ(getBesideBinaryDataFolderName(), "BrindleData");
}

// Each format's binary in the layout the build leaves it, carrying its data.
TEST_F(TamberAppFolderTest, EachFormatFindsTheDataItCarries)
{
    const struct
    {
        const char* format;
        std::string binaryFolder;
        std::string dataFolder;
    } cases[] = {
        {"VST3", "build/VST3/Brindle.vst3/Contents/x86_64-linux/", "build/VST3/Brindle.vst3/Contents/Resources/"},
        {"LV2", "build/LV2/Brindle.lv2/", "build/LV2/Brindle.lv2/"},
        {"VST2", "build/VST/", "build/VST/BrindleData/"},
        {"Standalone", "build/Standalone/", "build/Standalone/BrindleData/"},
    };
    for (const auto& c : cases)
    {
        carryData(c.dataFolder);
        EXPECT_EQ(findCarriedAppFolder(f.wide(c.binaryFolder)), f.wide(c.dataFolder)) << c.format;
        // Without a trailing slash the same.
        const std::wstring bare = f.wide(c.binaryFolder.substr(0, c.binaryFolder.size() - 1));
        EXPECT_EQ(findCarriedAppFolder(bare), f.wide(c.dataFolder)) << c.format;
    }
}

// A folder counts only with the bus layouts in it: a bundle's Resources folder alone,
// an LV2 bundle holding only its .ttl files or a data folder without the layouts is no data.
TEST_F(TamberAppFolderTest, FoldersWithoutBusLayoutsAreNotData)
{
    f.write("x/Brindle.vst3/Contents/Resources/moduleinfo.json", "{}");
    f.write("x/Brindle.lv2/manifest.ttl", "");
    f.write("x/VST/BrindleData/Params.csv", "");
    f.write("x/Plain/BusesLayout.lua/inner", ""); // a folder of that name is no file
    EXPECT_EQ(findCarriedAppFolder(f.wide("x/Brindle.vst3/Contents/x86_64-linux/")), L"");
    EXPECT_EQ(findCarriedAppFolder(f.wide("x/Brindle.lv2/")), L"");
    EXPECT_EQ(findCarriedAppFolder(f.wide("x/VST/")), L"");
    EXPECT_EQ(findCarriedAppFolder(f.wide("x/Plain/")), L"");
    EXPECT_EQ(findCarriedAppFolder(L""), L"");
}

// Inside a bundle that lacks its own data, data beside the binary still counts.
TEST_F(TamberAppFolderTest, BundleResourcesComeBeforeAFolderBesideTheBinary)
{
    const std::string binary = "b/Brindle.vst3/Contents/x86_64-linux/";
    carryData(binary + "BrindleData/");
    EXPECT_EQ(findCarriedAppFolder(f.wide(binary)), f.wide(binary + "BrindleData/"));
    carryData("b/Brindle.vst3/Contents/Resources/");
    EXPECT_EQ(findCarriedAppFolder(f.wide(binary)), f.wide("b/Brindle.vst3/Contents/Resources/"));
}

// Where the build leaves a bundle its own data wins over an installed copy; an installed
// binary without carried data uses the installed data.
TEST_F(TamberAppFolderTest, CarriedDataWinsOverTheInstalledDataOtherwiseTheInstalledApplies)
{
    carryData(installedApp);
    carryData("build/Brindle.lv2/");
    EXPECT_EQ(appDomainFor("build/Brindle.lv2/"), f.wide("build/Brindle.lv2/"));
    EXPECT_EQ(getDomainOverride("app"), f.wide("build/Brindle.lv2/"));

    clearDomainOverrides();
    f.write("home/.vst/libBrindle.so", "");
    EXPECT_EQ(appDomainFor("home/.vst/"), f.wide(installedApp));
    EXPECT_EQ(getDomainOverride("app"), L"");
}

TEST_F(TamberAppFolderTest, TamberDomainSetLeavesTheDomainsAlone)
{
    carryData("build/Brindle.lv2/");
    f.roots.binaryFolder = f.wide("build/Brindle.lv2/");
    f.roots.hasTamberDomain = true;
    f.roots.tamberDomain = "app," + (f / "dev/");
    EXPECT_EQ(useCarriedAppFolder(f.roots), L"");
    EXPECT_EQ(getDomainOverride("app"), L"");
}
