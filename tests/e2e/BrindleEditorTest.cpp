// The built binaries' editors, opened as a host opens them, on a virtual display: the render host's editor helpers
// (a desktop window at a fixed place, the message loop, screenshots) on each plug-in format and on the standalone
// program. The shipped product has no editor ("HasEditor" 0); the cases that need one run a copy of the binary whose
// carried data turns it on.

#include "EditorHost.h"
#include "PluginHost.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace
{
using RenderHost::eFormat;
namespace fs = std::filesystem;

RenderHost::cPluginHost* gHost = nullptr;

class cHostEnvironment : public ::testing::Environment
{
public:
    void SetUp() override { gHost = new RenderHost::cPluginHost(); }
    void TearDown() override
    {
        delete gHost;
        gHost = nullptr;
    }
};

bool displayReachable()
{
    return juce::Desktop::getInstance().getDisplays().getPrimaryDisplay() != nullptr;
}

/** The folder that holds what a host is pointed at (the bundle, or the VST2 library with its data folder). */
fs::path builtFolder(eFormat format)
{
    switch (format)
    {
    case eFormat::VST3:
        return fs::path(BRINDLE_VST3_BINARY).parent_path().parent_path().parent_path(); // <bundle>
    case eFormat::LV2:
        return fs::path(BRINDLE_LV2_BINARY).parent_path(); // <bundle>
    case eFormat::VST2:
        return fs::path(BRINDLE_VST2_BINARY).parent_path();
    }
    return {};
}

/** The product data a copy of folder carries, where the binary looks for it first. */
fs::path dataFolder(eFormat format, const fs::path& folder)
{
    switch (format)
    {
    case eFormat::VST3:
        return folder / "Contents" / "Resources";
    case eFormat::LV2:
        return folder;
    case eFormat::VST2:
        return folder / (std::string(BRINDLE_PRODUCT_NAME) + "Data");
    }
    return {};
}

/** Sets "HasEditor" in the product's Params.csv to value. */
void setHasEditor(const fs::path& data, int value)
{
    const fs::path params = data / "Params.csv";
    std::ifstream in(params);
    std::ostringstream out;
    std::string line;
    while (std::getline(in, line))
    {
        if (line.rfind("HasEditor,", 0) == 0)
            line = "HasEditor," + std::to_string(value) + line.substr(line.find(',', 10));
        out << line << '\n';
    }
    in.close();
    std::ofstream(params, std::ios::trunc) << out.str();
}

class BrindleEditorTest : public ::testing::TestWithParam<eFormat>
{
protected:
    void SetUp() override
    {
        temp = fs::temp_directory_path() / ("brindle-editor-" + std::to_string(getpid()));
        fs::remove_all(temp);
        fs::create_directories(temp / "home");
    }
    void TearDown() override
    {
        std::error_code ignored;
        fs::remove_all(temp, ignored);
    }

    /** A copy of the built binary with "HasEditor" set to hasEditor; the path a host is pointed at. */
    std::string copyWithEditor(int hasEditor)
    {
        const fs::path from = builtFolder(GetParam());
        const fs::path to = temp / "copy" / from.filename();
        fs::create_directories(to.parent_path());
        fs::copy(from, to, fs::copy_options::recursive);
        setHasEditor(dataFolder(GetParam(), to), hasEditor);
        if (GetParam() == eFormat::LV2)
        {
            // An LV2 host learns of the editor from the bundle's .ttl files, which JUCE's helper writes from what
            // the loaded binary reports: written again for the copy's data.
            juce::ChildProcess helper;
            const juce::String binary((to / fs::path(BRINDLE_LV2_BINARY).filename()).string());
            EXPECT_TRUE(helper.start(juce::StringArray{BRINDLE_LV2_HELPER, binary}));
            EXPECT_TRUE(helper.waitForProcessToFinish(60000));
            EXPECT_EQ(0u, helper.getExitCode()) << helper.readAllProcessOutput();
        }
        if (GetParam() == eFormat::VST2)
            return (to / fs::path(BRINDLE_VST2_BINARY).filename()).string();
        return to.string();
    }

    fs::path temp;
};

} // namespace

// The product as shipped offers hosts no editor: the helper refuses to open one.
TEST_P(BrindleEditorTest, TheShippedProductHasNoEditor)
{
    std::string error;
    auto plugin = gHost->load(copyWithEditor(0), GetParam(), 44100.0, 512, error);
    ASSERT_NE(nullptr, plugin) << error;
    EXPECT_FALSE(plugin->hasEditor());
    EXPECT_THROW(RenderHost::cEditorWindow window(*plugin), std::runtime_error);
}

// With "HasEditor" 1 the host opens the editor at the product's size, idles it while audio runs, takes a
// screenshot of it and closes it; twice, as users reopen editors.
TEST_P(BrindleEditorTest, AnEditorOpensIdlesAndCloses)
{
    if (!displayReachable())
        GTEST_SKIP() << "no display";
    std::string error;
    auto plugin = gHost->load(copyWithEditor(1), GetParam(), 44100.0, 512, error);
    ASSERT_NE(nullptr, plugin) << error;
    ASSERT_TRUE(plugin->hasEditor());
    RenderHost::prepare(*plugin, 44100.0, 512);
    for (int round = 0; round < 2; ++round)
    {
        RenderHost::cEditorWindow window(*plugin);
        ASSERT_TRUE(window.waitUntilShowing());
        const juce::Rectangle<int> area = window.getScreenBounds();
        EXPECT_EQ(800, area.getWidth()); // "PlugWidth" × "PlugHeight" at zoom 1
        EXPECT_EQ(480, area.getHeight());
        juce::AudioBuffer<float> buffer(2, 8820);
        buffer.clear();
        RenderHost::render(*plugin, buffer, 512);
        RenderHost::runMessageLoop(300);
        const auto shot = RenderHost::captureScreen(area.getX(), area.getY(), area.getWidth(), area.getHeight(), error);
        ASSERT_TRUE(shot) << error;
        EXPECT_TRUE(RenderHost::savePNG(*shot,
                                        RenderHost::artefactFolder() + "/brindle-editor-" +
                                            RenderHost::formatName(GetParam()) + ".png",
                                        error))
            << error;
        window.close();
        RenderHost::runMessageLoop(50);
    }
    plugin.reset();
}

INSTANTIATE_TEST_SUITE_P(Formats, BrindleEditorTest, ::testing::Values(eFormat::VST3, eFormat::LV2, eFormat::VST2),
                         [](const ::testing::TestParamInfo<eFormat>& info) {
                             return std::string(RenderHost::formatName(info.param));
                         });

// The standalone program shows its window on the display; the helper finds it, screenshots it and ends it.
TEST(BrindleStandaloneEditorTest, TheStandaloneShowsAWindowAndEnds)
{
    if (!displayReachable())
        GTEST_SKIP() << "no display";
    const fs::path temp = fs::temp_directory_path() / ("brindle-standalone-" + std::to_string(getpid()));
    fs::remove_all(temp);
    fs::create_directories(temp);
    const fs::path built = fs::path(BRINDLE_STANDALONE_BINARY).parent_path();
    fs::copy(built, temp / "Standalone", fs::copy_options::recursive);
    {
        RenderHost::cStandaloneProcess program((temp / "Standalone" / fs::path(BRINDLE_STANDALONE_BINARY).filename())
                                                   .string());
        const auto area = program.waitForWindow();
        ASSERT_TRUE(area) << "no window appeared";
        std::string error;
        const auto shot = RenderHost::captureScreen(std::max(0, area->getX()), std::max(0, area->getY()),
                                                    std::min(area->getWidth(), 1280), std::min(area->getHeight(), 1024),
                                                    error);
        ASSERT_TRUE(shot) << error;
        EXPECT_TRUE(RenderHost::savePNG(*shot, RenderHost::artefactFolder() + "/brindle-standalone.png", error))
            << error;
        EXPECT_TRUE(program.isRunning());
        const int status = program.close();
        EXPECT_TRUE(WIFEXITED(status) || (WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM)) << status;
    }
    std::error_code ignored;
    fs::remove_all(temp, ignored);
}

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    // The copies' user data (and a marker a failing driver writes) go to a temporary home, not the user's.
    const fs::path home = fs::temp_directory_path() / ("brindle-editor-home-" + std::to_string(getpid()));
    fs::create_directories(home);
    setenv("HOME", home.c_str(), 1);
    setenv("XDG_DATA_HOME", (home / ".local/share").c_str(), 1);
    setenv("XDG_STATE_HOME", (home / ".local/state").c_str(), 1);
    setenv("XDG_CACHE_HOME", (home / ".cache").c_str(), 1);
    ::testing::AddGlobalTestEnvironment(new cHostEnvironment);
    const int result = RUN_ALL_TESTS();
    std::error_code ignored;
    fs::remove_all(home, ignored);
    return result;
}
