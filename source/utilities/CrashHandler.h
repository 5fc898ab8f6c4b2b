#pragma once
// Process crash hook: a function run when the process dies of a fatal signal
// (crash-handler hook for Linux, over sigaction). The handler runs once, then
// the signal's default action ends the process as it would have anyway.

/** Function run on a fatal signal. */
using tCrashHandler = void (*)();

/** Installs handler for SIGSEGV, SIGBUS, SIGILL, SIGFPE and SIGABRT; nullptr restores the default actions. */
void setCrashHandler(tCrashHandler handler);
/** The installed handler, or nullptr. */
tCrashHandler getCrashHandler();
