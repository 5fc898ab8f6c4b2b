#include "utilities/CrashHandler.h"

#include <atomic>
#include <csignal>
#include <mutex>

namespace
{

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
constexpr int kSignalCount = sizeof(kFatalSignals) / sizeof(kFatalSignals[0]);

std::atomic<tCrashHandler> gHandler{nullptr};
std::mutex gInstallMutex;
// The actions in place before ours, put back when the hook is removed or has run.
struct sigaction gPrevious[kSignalCount];
bool gInstalled = false;

void restorePrevious()
{
    for (int i = 0; i < kSignalCount; ++i)
        sigaction(kFatalSignals[i], &gPrevious[i], nullptr);
}

void onFatalSignal(int signalNumber)
{
    // The earlier actions first, so a crash inside the handler cannot loop back here.
    restorePrevious();
    gInstalled = false;
    if (tCrashHandler handler = gHandler.load())
        handler();
    raise(signalNumber);
}

} // namespace

void setCrashHandler(tCrashHandler handler)
{
    std::lock_guard<std::mutex> lock(gInstallMutex);
    gHandler.store(handler);
    if (handler == nullptr)
    {
        if (gInstalled)
            restorePrevious();
        gInstalled = false;
        return;
    }
    if (gInstalled)
        return;
    struct sigaction action = {};
    action.sa_handler = onFatalSignal;
    sigemptyset(&action.sa_mask);
    for (int i = 0; i < kSignalCount; ++i)
        sigaction(kFatalSignals[i], &action, &gPrevious[i]);
    gInstalled = true;
}

tCrashHandler getCrashHandler()
{
    return gHandler.load();
}
