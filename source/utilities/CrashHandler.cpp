/*
 * Runs one process-wide handler when a fatal signal arrives, then lets the default action end the
 * process.
 */
#include "utilities/CrashHandler.h"

#include <atomic>
#include <csignal>

namespace
{

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};

std::atomic<tCrashHandler> gHandler{nullptr};

void restoreDefaults()
{
    struct sigaction action = {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    for (int signalNumber : kFatalSignals)
        sigaction(signalNumber, &action, nullptr);
}

void onFatalSignal(int signalNumber)
{
    // Back to the default first, so a crash inside the handler ends the process instead of looping.
    restoreDefaults();
    if (tCrashHandler handler = gHandler.load())
        handler();
    // The signal is blocked while its handler runs, so this one takes effect on return, and the
    // process ends with the original signal.
    raise(signalNumber);
}

} // namespace

void setCrashHandler(tCrashHandler handler)
{
    // Stored before the signal actions change, so a signal arriving right after finds the new
    // handler.
    gHandler.store(handler);
    if (handler == nullptr)
    {
        restoreDefaults();
        return;
    }
    struct sigaction action = {};
    action.sa_handler = onFatalSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESETHAND;
    for (int signalNumber : kFatalSignals)
        sigaction(signalNumber, &action, nullptr);
}

tCrashHandler getCrashHandler()
{
    return gHandler.load();
}
