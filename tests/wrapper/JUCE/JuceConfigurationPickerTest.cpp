// The configuration chooser as the plug-in shell installs it: nothing when the
// environment names no display; with one, the chooser and its JUCE window,
// which the test drives as a developer would. The cases that need a display
// to reach run again under a virtual one (see CMakeLists.txt).

#include "wrapper/JUCE/JuceConfigurationPicker.h"
#include "DisplayEnvironment.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <juce_audio_processors/juce_audio_processors.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../../tamber/globals/TamberLogInitializerTestHooks.h"
#include "../../tamber/resources/DomainRootsFixture.h"
#include "../../utilities/AlertsTestHooks.h"
#include "tamber/globals/TamberGlobals.h"
#include "tamber/globals/TamberLogInitializer.h"
#include "tamber/resources/TamberConfigurationChooser.h"
#include "tamber/resources/TamberResourceScanner.h"
#include "tamber/resources/TamberResourcesInstance.h"
#include "utilities/Alerts.h"

juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter();

namespace
{

// Without a window manager (a virtual display) JUCE names window properties whose atoms do not exist yet, and
// Xlib's default error handler would end the process; hosts install their own, as JUCE does for standalone
// programs. The test installs one that ignores errors, as those do.
void ignoreXErrors()
{
    static const bool installed = [] {
        void* x11 = dlopen("libX11.so.6", RTLD_NOW);
        using tHandler = int (*)(void*, void*);
        using tSetHandler = tHandler (*)(tHandler);
        auto setHandler = x11 != nullptr ? reinterpret_cast<tSetHandler>(dlsym(x11, "XSetErrorHandler")) : nullptr;
        if (setHandler != nullptr)
            setHandler([](void*, void*) { return 0; });
        return setHandler != nullptr;
    }();
    (void)installed;
}

bool displayReachable()
{
    ignoreXErrors();
    return juce::Desktop::getInstance().getDisplays().getPrimaryDisplay() != nullptr;
}

// Set by the run under a virtual display: there, a missing display is a failure, not a reason to skip.
bool displayRequired()
{
    const char* required = std::getenv("BRINDLE_TEST_REQUIRE_DISPLAY");
    return required != nullptr && std::string(required) == "1";
}

// What the developer saw and did in one window.
struct cWindowVisit
{
    std::string title;
    std::vector<std::string> offered;
    std::string buttons;
};

class JuceConfigurationPickerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        resetAlertsForTesting();
        setConfigurationChooser(nullptr);
        setConfigurationPicker(nullptr);
        setDefaultDomainRoots(tree.roots);
        clearResourceScanCache();
    }
    void TearDown() override
    {
        setConfigurationChooser(nullptr);
        setConfigurationPicker(nullptr);
        resetTamberGlobals();
        resetTamberLogInitializerForTesting();
        clearResourceScanCache();
        clearDomainOverrides();
        resetDefaultDomainRoots();
        resetAlertsForTesting();
    }

    /** Runs the shell's entry as a client wrapper does and drops the processor it gives. */
    static void createAndDropTheProcessor()
    {
        std::unique_ptr<juce::AudioProcessor> processor(createPluginFilter());
        ASSERT_NE(nullptr, processor);
    }

    /** Once the chooser's window is modal, records it, lets act choose, and leaves the window to act's close. */
    void whenTheWindowShows(std::function<void(juce::AlertWindow&)> act)
    {
        juce::MessageManager::callAsync([this, act] {
            // Other alert windows may be up too (the shell's own, of the processor made without layouts).
            juce::AlertWindow* window = nullptr;
            auto& modal = *juce::ModalComponentManager::getInstance();
            for (int i = 0; i < modal.getNumModalComponents() && window == nullptr; ++i)
                if (auto* alert = dynamic_cast<juce::AlertWindow*>(modal.getModalComponent(i)))
                    if (alert->getComboBoxComponent(kConfigChooserDropdownName) != nullptr)
                        window = alert;
            if (window == nullptr)
            {
                whenTheWindowShows(act); // not up yet: look again on the next message
                return;
            }
            cWindowVisit visit;
            visit.title = window->getName().toStdString();
            if (juce::ComboBox* box = window->getComboBoxComponent(kConfigChooserDropdownName))
                for (int i = 0; i < box->getNumItems(); ++i)
                    visit.offered.push_back(box->getItemText(i).toStdString());
            visit.buttons = std::to_string(window->getNumButtons());
            visits.push_back(visit);
            act(*window);
        });
    }

    cDomainRootsFixture tree;
    std::vector<cWindowVisit> visits;
};

} // namespace

TEST_F(JuceConfigurationPickerTest, TheShellInstallsTheChooserOnlyWhereADisplayIsNamed)
{
    {
        cDisplayEnvironment headless(nullptr);
        createAndDropTheProcessor();
        EXPECT_EQ(nullptr, getConfigurationChooser());
    }
    {
        cDisplayEnvironment named(":99");
        createAndDropTheProcessor();
        EXPECT_EQ(&chooseConfiguration, getConfigurationChooser());
    }
}

// A display that is named but cannot be reached chooses nothing: "Settings/default.config" stays, nothing waits.
TEST_F(JuceConfigurationPickerTest, AnUnreachableDisplayChoosesNothing)
{
    if (displayReachable())
        GTEST_SKIP() << "a display is reachable";
    tree.write("cfg/a.config", "rows of a");
    tree.write("cfg/Settings/default.config", "old rows");
    cIOResourceInstance instance(tree.roots);
    instance.setDomainPath("cfg", tree.wide("cfg/"));
    cDisplayEnvironment named(":99");
    ASSERT_TRUE(installConfigurationChooser());
    getConfigurationChooser()(instance, "cfg");
    EXPECT_EQ("old rows", tree.read("cfg/Settings/default.config"));
    EXPECT_EQ("", pickConfigurationInWindow(kConfigChooserTitle, kConfigChooserMessage, {"a.config"}));
}

// With a display, the developer's choice in the shell's window, by its button or by closing the window otherwise,
// is copied over "Settings/default.config".
TEST_F(JuceConfigurationPickerTest, WithADisplayTheWindowChoosesTheConfig)
{
    if (!displayReachable())
    {
        if (displayRequired())
            FAIL() << "no display, though this run was given one";
        GTEST_SKIP() << "no display";
    }
    createAndDropTheProcessor();
    ASSERT_EQ(&chooseConfiguration, getConfigurationChooser());

    tree.write("cfg/a.config", "rows of a");
    tree.write("cfg/sub/b.config", "rows of b");
    tree.write("cfg/Settings/default.config", "old rows");
    cIOResourceInstance instance(tree.roots);
    instance.setDomainPath("cfg", tree.wide("cfg/"));
    const std::vector<std::string> listed = {"a.config", "Settings/default.config", "sub/b.config"};

    // Chosen in the combo box and confirmed with the button.
    whenTheWindowShows([](juce::AlertWindow& window) {
        window.getComboBoxComponent(kConfigChooserDropdownName)->setSelectedItemIndex(2, juce::dontSendNotification);
        window.triggerButtonClick(kConfigChooserButtonName);
    });
    getConfigurationChooser()(instance, "cfg");
    ASSERT_EQ(1u, visits.size());
    EXPECT_EQ(kConfigChooserTitle, visits[0].title);
    EXPECT_EQ(listed, visits[0].offered);
    EXPECT_EQ("1", visits[0].buttons);
    EXPECT_EQ("rows of b", tree.read("cfg/Settings/default.config"));

    // Closed without the button: the name shown in the combo box still counts.
    whenTheWindowShows([](juce::AlertWindow& window) {
        window.getComboBoxComponent(kConfigChooserDropdownName)->setSelectedItemIndex(0, juce::dontSendNotification);
        window.exitModalState(-1);
    });
    getConfigurationChooser()(instance, "cfg");
    ASSERT_EQ(2u, visits.size());
    EXPECT_EQ("rows of a", tree.read("cfg/Settings/default.config"));
}

// The window answers a chooser running on another thread too: the resolving thread waits for it.
TEST_F(JuceConfigurationPickerTest, TheWindowAnswersAChooserOnAnotherThread)
{
    if (!displayReachable())
    {
        if (displayRequired())
            FAIL() << "no display, though this run was given one";
        GTEST_SKIP() << "no display";
    }
    std::string answer = "<none>";
    std::atomic<bool> finished{false};
    std::thread resolver([&] {
        answer = pickConfigurationInWindow(kConfigChooserTitle, kConfigChooserMessage, {"one.config", "two.config"});
        finished = true;
    });
    whenTheWindowShows([](juce::AlertWindow& window) {
        window.getComboBoxComponent(kConfigChooserDropdownName)->setSelectedItemIndex(1, juce::dontSendNotification);
        window.triggerButtonClick(kConfigChooserButtonName);
    });
    // This thread is the message thread: it dispatches until the resolver has its answer.
    const auto giveUp = juce::Time::getMillisecondCounter() + 60000;
    while (!finished && juce::Time::getMillisecondCounter() < giveUp)
        juce::MessageManager::getInstance()->runDispatchLoopUntil(10);
    ASSERT_TRUE(finished) << "the window never answered";
    resolver.join();
    EXPECT_EQ("two.config", answer);
    ASSERT_EQ(1u, visits.size());
    EXPECT_EQ((std::vector<std::string>{"one.config", "two.config"}), visits[0].offered);
}
