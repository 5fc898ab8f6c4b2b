// The shell's alerts and logging, with JUCE's message thread (this test's main thread).

#include <gtest/gtest.h>

#include <juce_audio_processors/juce_audio_processors.h>

#include <atomic>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../../utilities/AlertsTestHooks.h"
#include "tamber/gui/GUIExceptionReport.h"
#include "utilities/Alerts.h"
#include "utilities/FileChooser.h"
#include "utilities/Trace.h"
#include "wrapper/JUCE/JuceShellAlerts.h"
#include "DisplayEnvironment.h"

// Drives the alert path from showAlert on some thread, through the presenter that install
// registers, to a window callback run from JUCE's message loop. The presenter, file chooser, trace
// callback and JUCE logger are process-wide, so the fixture resets the first two around each test
// and the tests that touch the others detach them. Each display-dependent test sets up its display
// before installing, because the same install call leaves a presenter with a display and none
// without.
juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter();

namespace
{
class JuceShellAlertsTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Resetting before as well as after keeps a test independent of what ran earlier: the
        // entry point test asserts that no presenter exists before it creates the processor.
        resetAlertsForTesting();
        setFileChooser({});
    }
    void TearDown() override
    {
        resetAlertsForTesting();
        setFileChooser({});
    }
};
} // namespace

TEST_F(JuceShellAlertsTest, AnAlertFromAnyThreadOpensItsWindowLaterOnTheMessageThread)
{
    cDisplayEnvironment display(":99");
    std::atomic<int> opened{0};
    std::atomic<bool> onMessageThread{false};
    std::string title;
    std::string text;
    JuceShellAlerts::install([&](const std::string& t, const std::string& m) {
        onMessageThread = juce::MessageManager::getInstance()->isThisTheMessageThread();
        title = t;
        text = m;
        // Counted last, so once the loop below sees opened at 1, title and text are already
        // written.
        ++opened;
    });
    ASSERT_TRUE(hasAlertPresenter());

    // Raised on another thread (as the instance's audio and boot failures are): the call
    // returns at once, before any window exists.
    bool confirmed = false;
    std::thread raiser([&] { confirmed = showAlert("Boot failed: disk full"); });
    // The join orders the raiser's write to confirmed before the read below. This thread has not
    // run the message loop yet, so opened must still be 0.
    raiser.join();
    EXPECT_TRUE(confirmed);
    EXPECT_EQ(opened.load(), 0) << "the caller never waits for a window";
    EXPECT_FALSE(isAlertShowing()) << "a second alert is not skipped while the first one's window is open";

    // Runs the loop in 10 ms slices, at most 100 of them (about a second), and stops at the first
    // window.
    for (int i = 0; i < 100 && opened.load() == 0; ++i)
        juce::MessageManager::getInstance()->runDispatchLoopUntil(10);
    ASSERT_EQ(opened.load(), 1);
    EXPECT_TRUE(onMessageThread.load());
    EXPECT_EQ(title, getAppName());
    EXPECT_EQ(text, "Boot failed: disk full");
}

TEST_F(JuceShellAlertsTest, HeadlessAlertsAreOnlyLoggedAndJuceLogsIntoTheTrace)
{
    cDisplayEnvironment headless(nullptr);
    // Planted so that the hasFileChooser check below proves a chooser from before is removed, not
    // just that none was added.
    setFileChooser([](const cFileChooserRequest&) { return std::string("/left over"); });
    JuceShellAlerts::install([](const std::string&, const std::string&) { FAIL() << "no window without a display"; });
    JuceShellAlerts::installKeyState();
    EXPECT_FALSE(hasAlertPresenter());
    EXPECT_FALSE(hasKeyStateFunction());
    EXPECT_FALSE(isKeyDown(3));
    EXPECT_FALSE(hasFileChooser()) << "headless, a chooser answers as a cancel without any dialog";

    std::vector<std::string> lines;
    // A lambda that captures nothing converts to a plain function pointer, so the vector travels
    // as context. The callback must be cleared before lines goes out of scope.
    setTraceCallback([](const char* line, void* context) { static_cast<std::vector<std::string>*>(context)->push_back(line); },
                     &lines);
    juce::Logger::writeToLog("device list changed");
    EXPECT_TRUE(showAlert("shown only in the log"));
    // Gives a wrongly queued window time to open and reach the FAIL above.
    juce::MessageManager::getInstance()->runDispatchLoopUntil(20);
    setTraceCallback(nullptr, nullptr);
    juce::Logger::setCurrentLogger(nullptr);

    // Matches a substring, so anything the trace puts around the message does not matter.
    auto logged = [&](const std::string& text) {
        for (const auto& line : lines)
            if (line.find(text) != std::string::npos)
                return true;
        return false;
    };
    EXPECT_TRUE(logged("JUCE: device list changed"));
    EXPECT_TRUE(logged("shown only in the log"));
}

// The seam is wired: the entry point every client wrapper calls first installs the presenter.
TEST_F(JuceShellAlertsTest, ThePluginEntryPointInstallsThePresenter)
{
    cDisplayEnvironment display(":99");
    ASSERT_FALSE(hasAlertPresenter());
    std::unique_ptr<juce::AudioProcessor> processor(createPluginFilter());
    ASSERT_NE(processor, nullptr);
    EXPECT_TRUE(hasAlertPresenter());
    EXPECT_TRUE(hasKeyStateFunction()) << "the start-up key query is wired";
    EXPECT_TRUE(hasFileChooser()) << "the scripts' file and folder choosers are wired";
    processor.reset();
    juce::Logger::setCurrentLogger(nullptr);
}

// A plug-in never gets a way to stop its host's message loop, whatever was installed before.
TEST_F(JuceShellAlertsTest, ThePluginEntryPointInstallsNoMessageLoopStop)
{
    // Without a stop function set first, the check below would pass even if the entry point left
    // an earlier one in place.
    setGUIStopMessageLoop([] {});
    std::unique_ptr<juce::AudioProcessor> processor(createPluginFilter());
    ASSERT_NE(processor, nullptr);
    EXPECT_FALSE(hasGUIStopMessageLoop());
    processor.reset();
    juce::Logger::setCurrentLogger(nullptr);
}
