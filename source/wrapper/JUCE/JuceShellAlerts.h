#pragma once
// The shell's side of alerts, choosers and logging: what the framework "shows to the user" reaches a
// JUCE alert window when there is a display, the file and folder choosers show JUCE's dialog, and
// what JUCE itself logs reaches the framework's trace log.

#include <functional>
#include <string>

namespace JuceShellAlerts
{
/** Opens the window of one alert; called on the message thread. */
using tAlertWindowOpener = std::function<void(const std::string& title, const std::string& message)>;

/** True when the environment names a window system the process can reach (X11 or Wayland). */
bool hasDisplay();

/**
 * Installs the alert presenter and the file chooser (only with a display: headless, alerts are only
 * logged and every chooser answers as a cancel) and routes JUCE's log messages into the trace log.
 * The presenter never blocks its caller, which may be the audio thread or a host call: it posts the
 * alert to the message thread and returns. An empty opener shows JUCE's asynchronous alert window.
 * The chooser shows JUCE's modal native dialog on the message thread.
 */
void install(tAlertWindowOpener opener = {});

/**
 * Installs the modifier-key query the framework asks at start-up (a key held while the plug-in
 * loads chooses a configuration): the window system's pointer state, asked when the question comes.
 * Headless, installs nothing and no key counts as held.
 */
void installKeyState();

/**
 * Gives the GUI's exception report its way to quit a standalone program (stopping JUCE's dispatch
 * loop). A plug-in gets none: stopping the host's message loop would quit the host.
 */
void installMessageLoopStop();
} // namespace JuceShellAlerts
