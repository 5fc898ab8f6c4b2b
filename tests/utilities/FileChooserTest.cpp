// The chooser seam: headless answers, the showing flag around a dialog, also
// when the dialog fails or a second one is asked from inside the first.

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "utilities/FileChooser.h"

namespace
{
class FileChooserTest : public ::testing::Test
{
protected:
    void TearDown() override { setFileChooser({}); }
};
} // namespace

TEST_F(FileChooserTest, WithoutAChooserEveryQuestionIsACancel)
{
    EXPECT_FALSE(hasFileChooser());
    EXPECT_EQ("", runFileChooser(cFileChooserRequest{true, "Pick", "/", ""}));
    EXPECT_FALSE(isFileChooserShowing());
}

TEST_F(FileChooserTest, TheFlagIsUpExactlyWhileADialogRuns)
{
    std::vector<bool> showing;
    int depth = 0;
    setFileChooser([&](const cFileChooserRequest& request) -> std::string {
        showing.push_back(isFileChooserShowing());
        if (request.title == "fail")
            throw std::runtime_error("dialog failed");
        // A chooser asked from inside the first one's loop: the flag stays up until both are gone.
        if (++depth == 1)
        {
            runFileChooser(cFileChooserRequest{false, "inner", "", ""});
            showing.push_back(isFileChooserShowing());
        }
        return request.initialPath;
    });
    EXPECT_TRUE(hasFileChooser());
    EXPECT_EQ("/start", runFileChooser(cFileChooserRequest{true, "outer", "/start", ""}));
    EXPECT_FALSE(isFileChooserShowing());
    EXPECT_THROW(runFileChooser(cFileChooserRequest{false, "fail", "", ""}), std::runtime_error);
    EXPECT_FALSE(isFileChooserShowing());
    EXPECT_EQ((std::vector<bool>{true, true, true, true}), showing);
}
