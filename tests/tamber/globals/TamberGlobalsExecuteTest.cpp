#include <gtest/gtest.h>

#include <sys/stat.h>

#include "../resources/ExecuteTestSupport.h"
#include "TamberGlobalsFixture.h"

namespace
{
class TamberGlobalsExecuteTest : public TamberGlobalsFixture
{
protected:
    cExecuteStubs stubs;
};
} // namespace

TEST_F(TamberGlobalsExecuteTest, FlatNamesRunFromTheFolderTheirScanRegistered)
{
    const std::string app = folderOf("app");
    const std::string marker = stubs.folder / "ran";
    cExecuteStubs::writeProgram(app + "deep/er/run.sh", marker);
    write("app", "deep/er/notes.txt", "n");
    auto services = globals(); // scans "app" now, with the files in place

    EXPECT_TRUE(services->execute("exe", "app", "run.sh", true, "one arg", false));
    EXPECT_EQ((std::vector<std::string>{app + "deep/er/run.sh", "one arg"}), cExecuteStubs::waitForArgs(marker));

    EXPECT_TRUE(services->execute("showfile", "app", "notes.txt", true, "", false));
    EXPECT_EQ(std::vector<std::string>{app + "deep/er"}, stubs.waitForOpened());

    // Not flat, the same name is looked for at the top of the domain.
    EXPECT_THROW(services->execute("exe", "app", "run.sh", false, "", false), std::runtime_error);
    EXPECT_FALSE(services->execute("file", "app", "notes.txt", false, "", false));
}
