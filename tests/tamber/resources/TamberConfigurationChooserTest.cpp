/*
 * Runs the configuration chooser over a temporary domain folder, with a picker and an alert
 * presenter that record what they are given instead of opening windows. A test writes config
 * files, installs an answer where it needs one, calls the chooser, then checks the default config
 * on disk. The scan cache is cleared around each test, so one test's listing cannot serve the
 * next.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../../utilities/TraceCapture.h"
#include "ResourceFolderFixture.h"
#include "tamber/resources/TamberConfigurationChooser.h"
#include "tamber/resources/TamberResourceScanner.h"
#include "utilities/Alerts.h"

namespace
{

constexpr const char* kDomain = "Brindle/NOREDIRECTuser";

class ConfigurationChooserTest : public TraceFixture
{
protected:
    void SetUp() override
    {
        TraceFixture::SetUp();
        clearResourceScanCache();
        tree.mapFolder(kDomain, "user");
        setAlertPresenter([this](const std::string&, const std::string& message) {
            alerts.push_back(message);
            return true;
        });
    }
    void TearDown() override
    {
        // The picker captures this fixture, so it must not outlive it; removing it also lets a
        // later test start with no picker.
        setConfigurationPicker(nullptr);
        clearResourceScanCache();
        TraceFixture::TearDown();
    }

    /** Installs a picker that records what it was shown and answers answer. */
    void pickAnswering(const std::string& answer)
    {
        setConfigurationPicker([this, answer](const std::string& title, const std::string& message,
                                              const std::vector<std::string>& names) {
            shown.push_back(title + "|" + message);
            offered = names;
            return answer;
        });
    }

    cResourceFolderFixture tree;
    std::vector<std::string> alerts, shown, offered;
};

} // namespace

TEST_F(ConfigurationChooserTest, CopiesTheChosenConfigOverTheDefault)
{
    tree.write("user/b.config", "rows of b");
    tree.write("user/Settings/default.config", "old rows");
    // The upper-case extension shows that configs are matched ignoring case, while readme.txt must
    // not be offered.
    tree.write("user/nested/a.CONFIG", "rows of a");
    tree.write("user/readme.txt", "not a config");
    pickAnswering("nested/a.CONFIG");

    chooseConfiguration(tree.instance, kDomain);

    EXPECT_EQ(std::vector<std::string>{"Choose config|Choose config to run"}, shown);
    // Names are offered relative to the domain folder, with their subfolder and original spelling,
    // and the picker answers with one of them.
    EXPECT_EQ((std::vector<std::string>{"b.config", "Settings/default.config", "nested/a.CONFIG"}), offered);
    EXPECT_EQ("rows of a", tree.read("user/Settings/default.config"));
    // The chosen file stays in place: it is copied, not moved.
    EXPECT_EQ("rows of a", tree.read("user/nested/a.CONFIG"));
    EXPECT_TRUE(alerts.empty());
}

TEST_F(ConfigurationChooserTest, WithoutConfigsItAlertsAndChangesNothing)
{
    // This file sits beside the default config but has another extension, so it does not count as
    // one.
    tree.write("user/Settings/default.txt", "kept");
    pickAnswering("anything");

    chooseConfiguration(tree.instance, kDomain);

    EXPECT_EQ(std::vector<std::string>{"No configs found!"}, alerts);
    EXPECT_TRUE(shown.empty());
    EXPECT_EQ("kept", tree.read("user/Settings/default.txt"));
}

TEST_F(ConfigurationChooserTest, KeepsTheDefaultWhenNothingValidIsChosen)
{
    tree.write("user/b.config", "rows of b");
    tree.write("user/Settings/default.config", "old rows");

    // No window available: logged, nothing changed.
    chooseConfiguration(tree.instance, kDomain);
    EXPECT_EQ("old rows", tree.read("user/Settings/default.config"));
    bool logged = false;
    // Only the start of the text is compared, so whatever follows it may vary.
    for (const std::string& text : capture.texts())
        logged = logged || text.find("Configuration chooser: no window") == 0;
    EXPECT_TRUE(logged);

    // An answer that is not listed, and the default itself (removing it first would lose it).
    for (const char* answer : {"../../escape.config", "", "Settings/default.config"})
    {
        SCOPED_TRACE(answer);
        pickAnswering(answer);
        chooseConfiguration(tree.instance, kDomain);
        EXPECT_EQ("old rows", tree.read("user/Settings/default.config"));
    }
}
