#pragma once
// One-at-a-time modal alerts. The presenter is injectable: the plug-in shell
// installs one that shows a window on the message thread; without one (no
// display, tests, command-line tools) alerts are only logged, so nothing ever
// blocks a headless host.

#include <cstddef>
#include <functional>
#include <string>

/** Shows (title, message); returns true when the user confirmed with the default button. */
using tAlertPresenter = std::function<bool(const std::string& title, const std::string& message)>;

/** Installs the presenter; an empty function restores log-only alerts. */
void setAlertPresenter(tAlertPresenter presenter);
/** True while a presenter is installed (alerts reach a window, not only the log). */
bool hasAlertPresenter();
/** Sets the alert title (the application name, "Tamber" until set). */
void setAppName(const std::string& name);
/** The alert title. */
std::string getAppName();
/** Shows one modal alert; false when skipped, suppressed or not confirmed. */
bool showAlert(const std::string& text);
/** Bytes a posted alert keeps, its terminating NUL included; a longer text is cut. */
inline constexpr size_t kPostedAlertTextSize = 1024;
/** Leaves text for the message thread's idle to show (showPostedAlert), for threads that must not wait for a
    modal alert, the audio thread above all. One alert waits at a time: while one waits, this one is dropped and
    only counted. Never blocks, allocates, locks or traces. True when the text now waits. */
bool postAlert(const char* text) noexcept;
/** For the message thread's idle: traces how many posts were dropped since the last call, then shows the
    waiting posted alert, if any, through showAlert and frees the slot for the next. True when one waited. */
bool showPostedAlert();
/** True while a posted alert waits for the idle. */
bool hasPostedAlert() noexcept;
/** Stores a process-wide alert function pointer (kept for callers; alerts use showAlert). */
void setAlertFunction(bool (*function)(const std::string&));
/** True while an alert is on screen. */
bool isAlertShowing();
/** Reports whether modifier key 1..4 is held; the shell installs one that asks its windowing system. */
using tKeyStateFunction = bool (*)(int keyNumber);
/** Installs the modifier-key query; without one no key counts as held (no display). */
void setKeyStateFunction(tKeyStateFunction function);
/** True while a modifier-key query is installed. */
bool hasKeyStateFunction();
/** Whether modifier key 1 Shift, 2 Control, 3 Option (Alt), 4 Command (Super) is held. */
bool isKeyDown(int keyNumber);
/** Copies valid one- to three-byte UTF-8 sequences, escapes every other byte as "%xx". */
std::string makeValidUtf8(const char* text, size_t length);

namespace Vantor
{
/** Writes the calling thread's debug registers to the trace (verbose only). */
void traceHardwareBreakpoints();
/** Writes them likewise, then clears them for the calling thread. */
void clearHardwareBreakpoints();
} // namespace Vantor
