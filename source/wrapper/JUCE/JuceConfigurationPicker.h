#pragma once
// The configuration chooser's window in the plug-in: a JUCE alert window that
// lists the "config" files found in a combo box and runs modally on the
// message thread, whichever thread resolves the domain. The shell installs it,
// together with the chooser itself, when the environment names a display (the
// rule of the shell's alerts); a headless process (servers, render hosts,
// tests) gets neither, so nothing there ever waits for a window no one can see.
// A named display that cannot be reached chooses nothing.

#include <string>
#include <vector>

/** Installs the configuration chooser and its window when the environment names a display; headless, installs
 *  nothing. Returns whether they were installed. */
bool installConfigurationChooser();

/** Shows the chooser's window (title, message, a combo box of names with the first selected, one button) modally on
 *  the message thread, waiting for it from any other thread, and returns the combo box's text however the window
 *  was closed; "" when the display cannot be reached. */
std::string pickConfigurationInWindow(const std::string& title, const std::string& message,
                                      const std::vector<std::string>& names);
