#include <gtest/gtest.h>

#include <boost/filesystem.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <sys/stat.h>

#include "../../utilities/TempFolder.h"
#include "../../utilities/TraceCapture.h"
#include "tamber/globals/SpliceFolders.h"
#include "utilities/Trace.h"

namespace
{

// HOME points into a temporary folder while a case runs.
class SpliceFoldersTest : public TraceFixture
{
protected:
    void SetUp() override
    {
        TraceFixture::SetUp();
        const char* home = std::getenv("HOME");
        hadHome = home != nullptr;
        oldHome = hadHome ? home : "";
        setenv("HOME", temp.path().c_str(), 1);
        setTraceFlag(true);
    }
    void TearDown() override
    {
        if (hadHome)
            setenv("HOME", oldHome.c_str(), 1);
        else
            unsetenv("HOME");
        TraceFixture::TearDown();
    }

    std::filesystem::path users() const
    {
        return std::filesystem::path(temp.path()) / "Library/Application Support/com.splice.Splice/users";
    }
    void write(const std::string& relative, const std::string& text) const
    {
        const std::filesystem::path path = users() / relative;
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << text;
    }
    // The settings files below the users folder in the order the walk lists them.
    std::vector<std::string> walkOrder() const
    {
        std::vector<std::string> order;
        for (boost::filesystem::recursive_directory_iterator it(users().string()), end; it != end; ++it)
            if (it->path().filename() == "settings.json" && !boost::filesystem::is_directory(it->path()))
                order.push_back(std::filesystem::relative(it->path().string(), users()).string());
        return order;
    }

    cTempFolder temp;
    bool hadHome = false;
    std::string oldHome;
};

std::string settingsNaming(const std::string& folder)
{
    return "{\"splice_folder\": \"" + folder + "\", \"other\": 1}";
}

} // namespace

TEST_F(SpliceFoldersTest, EveryUsersFolderInWalkOrder)
{
    write("a/settings.json", settingsNaming("/Users/a/Splice"));
    write("b/settings.json", settingsNaming("/Users/b/Splice"));
    std::vector<std::string> expected;
    for (const std::string& file : walkOrder())
        expected.push_back(file[0] == 'a' ? "/Users/a/Splice" : "/Users/b/Splice");
    ASSERT_EQ(2u, expected.size());
    EXPECT_EQ(expected, findSpliceFolders());
    EXPECT_TRUE(capture.anyContains("findSpliceFolders found folder /Users/a/Splice"));
}

TEST_F(SpliceFoldersTest, OnlyAbsoluteStringMembersOfObjectsCountAndTheWalkGoesOn)
{
    // One user folder holds all cases, so the walk's order among them does not matter.
    write("u1/settings.json", settingsNaming("Splice/Samples"));
    write("u2/settings.json", "[\"/Users/x\"]");
    write("u3/settings.json", "42");
    write("u4/settings.json", "{\"folder\": \"/Users/x\"}");
    write("u5/settings.json", "{\"splice_folder\": 7}");
    write("u6/settings.json", settingsNaming("/Users/six/Splice"));
    write("u7/settings.json", settingsNaming("\\\\Users\\\\seven")); // no root: skipped
    write("u8/settings.json", settingsNaming("/Users\\\\eight\\\\Splice"));
    write("u9/Settings.json", settingsNaming("/Users/case"));
    write("u9/settings.json/deep/settings.json", settingsNaming("/Users/below"));
    std::vector<std::string> found = findSpliceFolders();
    std::sort(found.begin(), found.end());
    EXPECT_EQ((std::vector<std::string>{"/Users/below", "/Users/eight/Splice", "/Users/six/Splice"}), found);
    EXPECT_FALSE(capture.anyContains("findSpliceFolders unknown error"));
}

// Another program's settings file cut short (by its crash or a full disk) or never JSON at all costs only itself:
// the users listed after it in the walk keep their folders. The broken files are chosen by the walk's own order, so
// the first file it reads is always one of them.
TEST_F(SpliceFoldersTest, ASettingsFileThatIsNotJsonCostsOnlyItself)
{
    for (const char* user : {"a", "b", "c", "d", "e"})
        write(std::string(user) + "/settings.json", settingsNaming(std::string("/Users/") + user + "/Splice"));
    const std::vector<std::string> order = walkOrder();
    ASSERT_EQ(5u, order.size());
    const std::string broken[] = {"{ not json", "{\"splice_folder\": \"/Users/cut", ""};
    std::vector<std::string> expected;
    for (size_t i = 0; i < order.size(); ++i)
    {
        if (i % 2 == 0)
            write(order[i], broken[i / 2]);
        else
            expected.push_back("/Users/" + order[i].substr(0, 1) + "/Splice");
    }
    EXPECT_EQ(expected, findSpliceFolders());
    for (size_t i = 0; i < order.size(); i += 2)
        EXPECT_TRUE(capture.anyContains("findSpliceFolders skipped " + (users() / order[i]).string() + ": not JSON"))
            << order[i];
    EXPECT_FALSE(capture.anyContains("findSpliceFolders unknown error"));
}

TEST_F(SpliceFoldersTest, NoHomeOrNoApplicationDataGivesNothing)
{
    EXPECT_TRUE(findSpliceFolders().empty());
    EXPECT_FALSE(capture.anyContains("findSpliceFolders"));

    write("a/settings.json", settingsNaming("/Users/a/Splice"));
    unsetenv("HOME");
    EXPECT_TRUE(findSpliceFolders().empty());
    EXPECT_TRUE(capture.anyContains("findSpliceFolders: failed to find home directory"));
}

// A settings file is outside input: a link to an endless device, a FIFO nobody writes or a huge file must neither
// hang the call nor fill memory. They are skipped and the walk goes on.
TEST_F(SpliceFoldersTest, LinksSpecialFilesAndHugeFilesAreSkipped)
{
    std::filesystem::create_directories(users() / "zero");
    std::filesystem::create_symlink("/dev/zero", users() / "zero/settings.json");
    std::filesystem::create_directories(users() / "fifo");
    ASSERT_EQ(0, mkfifo((users() / "fifo/settings.json").c_str(), 0600));
    write("link-target/real.json", settingsNaming("/Users/linked"));
    std::filesystem::create_directories(users() / "link");
    std::filesystem::create_symlink(users() / "link-target/real.json", users() / "link/settings.json");
    std::string huge = settingsNaming("/Users/huge");
    huge.append(2 * 1024 * 1024, ' ');
    write("huge/settings.json", huge);
    write("fine/settings.json", settingsNaming("/Users/fine"));

    std::future<std::vector<std::string>> found = std::async(std::launch::async, findSpliceFolders);
    ASSERT_EQ(std::future_status::ready, found.wait_for(std::chrono::seconds(60)));
    EXPECT_EQ(std::vector<std::string>{"/Users/fine"}, found.get());
    EXPECT_TRUE(capture.anyContains("settings.json: not a regular file"));
    EXPECT_TRUE(capture.anyContains("huge/settings.json: larger than 1 MiB"));
}
