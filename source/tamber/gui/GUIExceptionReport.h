#pragma once
// How the window reports the failures its entry points catch: one modal alert
// (one at a time, as every alert), and the text kept as the last GUI
// exception text.

#include <string>

/** Shows text in the alert and keeps it as the last GUI exception text. */
void reportGUIException(const std::string& text);
/** The same report under the name the draw pass and the procedures use. */
inline void showGUIExceptionAlert(const std::string& text)
{
    reportGUIException(text);
}
/** The text of the last report (empty before the first). */
std::string getLastGUIExceptionText();

/**
 * Reports the exception being handled; call it only inside a catch block. A std::bad_alloc gets the
 * out-of-memory text, another std::exception the serious-error text, each followed by exceptionText and the
 * exception's message, through reportGUIException; anything else gets the serious-error text followed by
 * unknownText, straight to the alert. Never throws.
 */
void reportCaughtGUIException(const char* exceptionText, const char* unknownText) noexcept;

/** Stops the program's message loop; only a standalone program installs one (null: none). */
using tGUIStopMessageLoop = void (*)();
/** Installs the stop of the message loop (the standalone wrapper does; a plug-in never stops its host's loop). */
void setGUIStopMessageLoop(tGUIStopMessageLoop stop);
/** True while a stop of the message loop is installed. */
bool hasGUIStopMessageLoop();
/** Runs the installed stop of the message loop; false (nothing done) when none is installed. */
bool runGUIStopMessageLoop();
/** reportGUIException under the given product name: a name beginning "Vantor Cloud Sync" also stops the message
    loop, when a stop is installed. */
void reportGUIExceptionFor(const std::string& text, const std::string& pluginName);
