#pragma once
// Modal file and folder choosers. The chooser is injectable, as the alert
// presenter is: the plug-in shell installs one that shows a dialog on the
// message thread; without one (no display, tests, command-line tools) every
// question is answered as a cancel, so nothing ever blocks a headless host.
//
// A dialog runs a nested message loop that keeps calling the windows (idle
// timer, paint, input); isFileChooserShowing tells their entry points to skip
// their work meanwhile.

#include <functional>
#include <string>

/** One question to a chooser. */
struct cFileChooserRequest
{
    /** True: choose a folder; false: choose an existing file to open. */
    bool folder = false;
    /** The dialog's title (UTF-8). */
    std::string title;
    /** The folder or file the dialog starts at (UTF-8); empty: the chooser's own choice. */
    std::string initialPath;
    /** File patterns in the chooser's syntax ("*.wav;*.aif"); empty for every file. Not used for folders. */
    std::string patterns;
};

/** Shows the dialog until the user answers; the chosen path (UTF-8), or "" on cancel. */
using tFileChooser = std::function<std::string(const cFileChooserRequest& request)>;

/** Installs the chooser; an empty function restores the headless answer (always a cancel). */
void setFileChooser(tFileChooser chooser);
/** True while a chooser is installed. */
bool hasFileChooser();
/** Asks the installed chooser (none: "", as a cancel); isFileChooserShowing is true until it answers. */
std::string runFileChooser(const cFileChooserRequest& request);
/** True while a chooser's dialog is up. */
bool isFileChooserShowing();
