// The product's setup as the shell hands it to the reboot proxy: what a full
// reboot resets, seen through the services object built afterwards.

#include "wrapper/JUCE/JuceWrapFilter.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "../../tamber/globals/TamberLogInitializerTestHooks.h"
#include "../../tamber/resources/DomainRootsFixture.h"
#include "tamber/globals/TamberGlobals.h"
#include "tamber/globals/TamberLogInitializer.h"
#include "tamber/resources/TamberResourceScanner.h"
#include "tamber/resources/TamberResourcesInstance.h"
#include "utilities/Unicode.h"

namespace
{

class JuceWrapFilterProductSetupTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        setDefaultDomainRoots(tree.roots);
        clearResourceScanCache();
    }
    void TearDown() override
    {
        resetTamberGlobals();
        resetTamberLogInitializerForTesting();
        clearResourceScanCache();
        resetDefaultDomainRoots();
    }

    /** The app domain's folder (UTF-8, ending in '/'). */
    std::string appFolder() const
    {
        return wStringToUtf8(createIOResourceInstance(tree.roots)->getResourcePath("app", ""));
    }
    /** Writes text to path in the app domain's folder. */
    void writeApp(const std::string& path, const std::string& text) const
    {
        const std::filesystem::path full = appFolder() + path;
        std::filesystem::create_directories(full.parent_path());
        std::ofstream(full, std::ios::binary) << text;
    }

    cDomainRootsFixture tree;
};

} // namespace

// A full reboot (mode 4) runs the setup's reset: the next services object reads the disk again, so a file added
// before the reboot is found and a removed one is gone.
TEST_F(JuceWrapFilterProductSetupTest, AFullRebootRescansTheDomains)
{
    writeApp("Old/old.lua", "old");
    ASSERT_TRUE(getTamberGlobals()->resourceExists("app", "old.lua", true));
    writeApp("New/new.lua", "new");
    std::filesystem::remove_all(appFolder() + "Old");

    const cWrapFilterSetup setup = JuceWrapFilter::productSetup();
    ASSERT_TRUE(setup.resetServices);
    setup.resetServices();

    const pTamberGlobals services = getTamberGlobals();
    EXPECT_TRUE(services->resourceExists("app", "new.lua", true));
    std::vector<std::string> scripts;
    services->getFlatFileList("app", "lua", false, false, false, scripts);
    EXPECT_EQ(std::vector<std::string>{"New/new.lua"}, scripts);
}
