#pragma once
// The process-wide queue of command-line texts: broadcasts between the
// instances of the process end here, and the windows' idles take one text per
// idle into the store string "CommandLine". One queue serves every window, so
// with several instances each text goes to the window whose idle runs first.
//
// Bounded: when it is full the oldest text is dropped. Guarded by its own
// mutex, so a text queued from another thread cannot corrupt it.

#include <cstddef>
#include <optional>
#include <string>

/** Most texts the queue holds; a further text drops the oldest. */
inline constexpr size_t kCommandLineQueueLimit = 256;

/** Appends text; returns true when the queue was full and its oldest text was dropped. */
bool pushCommandLine(std::string text);
/** Removes and returns the oldest text; empty when there is none. */
std::optional<std::string> takeCommandLine();
/** Number of queued texts. */
size_t getCommandLineCount();
/** Drops every queued text. */
void clearCommandLines();
