#include "wrapper/JUCE/JuceShellAlerts.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <cstdlib>

#include "tamber/gui/GUIExceptionReport.h"
#include "utilities/Alerts.h"
#include "utilities/FileChooser.h"
#include "utilities/Trace.h"

namespace JuceShellAlerts
{
namespace
{
// JUCE's log lines go where the framework's own go, not to the host's terminal.
class cTraceLogger : public juce::Logger
{
    void logMessage(const juce::String& message) override { trace("JUCE: %s", message.toRawUTF8()); }
};

bool isSet(const char* name)
{
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0';
}

void openJuceAlertWindow(const std::string& title, const std::string& message)
{
    // A display named in the environment may still be out of reach; the text is in the log anyway.
    if (juce::Desktop::getInstance().getDisplays().getPrimaryDisplay() == nullptr)
        return;
    juce::AlertWindow::showMessageBoxAsync(juce::MessageBoxIconType::WarningIcon, juce::String::fromUTF8(title.c_str()),
                                           juce::String::fromUTF8(message.c_str()));
}

// JUCE's "native" dialog: on Linux zenity or kdialog when one is installed, else JUCE's own. Its modal loop keeps
// the message thread running; the windows skip their entry points meanwhile (isFileChooserShowing).
std::string showJuceFileChooser(const cFileChooserRequest& request)
{
    if (!juce::MessageManager::getInstance()->isThisTheMessageThread())
    {
        trace("file chooser asked off the message thread: answered as a cancel");
        return std::string();
    }
    const juce::String initial = juce::String::fromUTF8(request.initialPath.c_str());
    const juce::File start = juce::File::isAbsolutePath(initial) ? juce::File(initial) : juce::File();
    juce::FileChooser chooser(juce::String::fromUTF8(request.title.c_str()), start,
                              request.folder ? juce::String() : juce::String::fromUTF8(request.patterns.c_str()),
                              true, false);
    const bool chosen = request.folder ? chooser.browseForDirectory() : chooser.browseForFileToOpen(nullptr);
    return chosen ? chooser.getResult().getFullPathName().toStdString() : std::string();
}

// 1 Shift, 2 Control, 3 Option (Alt), 4 Command: on Linux the window system has no separate
// command key, so the control key stands for it, as everywhere in JUCE.
void stopDispatchLoop()
{
    juce::MessageManager::getInstance()->stopDispatchLoop();
}

bool isModifierHeld(int keyNumber)
{
    const juce::ModifierKeys held = juce::ModifierKeys::getCurrentModifiersRealtime();
    switch (keyNumber)
    {
    case 1: return held.isShiftDown();
    case 2: return held.isCtrlDown();
    case 3: return held.isAltDown();
    case 4: return held.isCommandDown();
    default: return false;
    }
}
} // namespace

bool hasDisplay()
{
    return isSet("DISPLAY") || isSet("WAYLAND_DISPLAY");
}

void install(tAlertWindowOpener opener)
{
    // One logger for the life of the process: the library stays loaded until the process ends.
    static cTraceLogger* const logger = new cTraceLogger;
    juce::Logger::setCurrentLogger(logger);

    if (!hasDisplay())
    {
        setAlertPresenter({});
        setFileChooser({});
        return;
    }
    setFileChooser(showJuceFileChooser);
    if (!opener)
        opener = openJuceAlertWindow;
    setAlertPresenter([opener](const std::string& title, const std::string& message) {
        // The text is already logged; the window follows when the message thread gets to it.
        juce::MessageManager::callAsync([opener, title, message] { opener(title, message); });
        return true;
    });
}
void installKeyState()
{
    setKeyStateFunction(hasDisplay() ? &isModifierHeld : nullptr);
}

void installMessageLoopStop()
{
    setGUIStopMessageLoop(juce::JUCEApplicationBase::isStandaloneApp() ? &stopDispatchLoop : nullptr);
}
} // namespace JuceShellAlerts
