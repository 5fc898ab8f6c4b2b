#include "tamber/globals/TamberLogInitializer.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "utilities/Alerts.h"
#include "utilities/OrboThreads.h"
#include "utilities/Trace.h"
#include "utilities/Unicode.h"

namespace
{

// Candidate names tried before giving up on a file of our own.
constexpr int kMaxLogNames = 100;

std::atomic<tHostLoggerHook> gHostLoggerHook{nullptr};

struct LiveInitializer
{
    OrboThreads::Mutex mutex;
    std::weak_ptr<cTamberLogInitializer> live;
};

LiveInitializer& liveInitializer()
{
    static LiveInitializer* const instance = new LiveInitializer; // usable from static destructors
    return *instance;
}

enum class Creation
{
    created,
    existed,
    failed
};

// Creates the log file only when no file has that name yet.
Creation createNewFile(const std::wstring& path)
{
    const int fd = open(wStringToNativePath(path).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0)
    {
        close(fd);
        return Creation::created;
    }
    return errno == EEXIST ? Creation::existed : Creation::failed;
}

} // namespace

void JuceLogger::logMessage(const std::string& message)
{
    if (gTraceFlag)
        trace("%s", message.c_str());
}

void setHostLoggerHook(tHostLoggerHook hook)
{
    gHostLoggerHook.store(hook);
}

cTamberLogInitializer::cTamberLogInitializer()
    : resourceInstance(createIOResourceInstance()), timeStamp(getTimeStampString(0))
{
    hook = gHostLoggerHook.load();
    if (hook != nullptr)
        hook(&logger);
    try
    {
        cTraceScope scope(true);
        scope.enter("%s", "cTamberLogInitializer::cTamberLogInitializer()");
        setAppName(getPluginName());
        claimLogFile();
        setLogPath(wStringToNativePath(resourceInstance->getResourcePath("logs", logFileName.c_str())));
        if (resourceInstance->fileExists("user", "Settings/do_trace.txt"))
        {
            setTraceFlag(true, 0);
            trace("VERBOSE TRACING IS ON DUE do_trace.txt");
        }
    }
    catch (...)
    {
        // The host framework must not keep a logger that dies with this object.
        if (hook != nullptr)
            hook(nullptr);
        throw;
    }
}

cTamberLogInitializer::~cTamberLogInitializer()
{
    {
        cTraceScope scope(true);
        scope.enter("%s", "cTamberLogInitializer::~cTamberLogInitializer()");
        if (hook != nullptr)
            hook(nullptr);
    }
    removeLogFileIfEmpty();
}

// A log nothing was written to records nothing: it goes, rather than one empty file piling up
// per load. The trace module lets go of it first, so a later line cannot bring it back.
void cTamberLogInitializer::removeLogFileIfEmpty() noexcept
{
    try
    {
        if (logFileName.empty())
            return;
        const std::string path = wStringToNativePath(resourceInstance->getResourcePath("logs", logFileName.c_str()));
        struct stat status{};
        if (lstat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode) || status.st_size != 0)
            return;
        if (getLogPath() == path)
            setLogPath("");
        unlink(path.c_str());
    }
    catch (...)
    {
        // Leaving an empty file behind is harmless.
    }
}

void cTamberLogInitializer::claimLogFile()
{
    const std::string first = timeStamp + " Plugin" + " Log.txt";
    try
    {
        resourceInstance->createFolder("logs", first.c_str(), true);
    }
    catch (const std::exception& e)
    {
        // The trace module reports a log file it cannot open; go on with the name.
        trace("log folder not created: %s", e.what());
    }
    for (int number = 1; number <= kMaxLogNames; ++number)
    {
        const std::string name =
            number == 1 ? first : timeStamp + " Plugin (" + std::to_string(number) + ")" + " Log.txt";
        pResourceLock lock = resourceInstance->lockFile("logs", name.c_str(), 0);
        if (!lock)
            continue; // another process (or initialiser) writes this one
        const Creation creation = createNewFile(resourceInstance->getResourcePath("logs", name.c_str()));
        if (creation == Creation::existed)
            continue; // an earlier log of the same second: never truncate it
        logLock = lock;
        logFileName = name;
        return;
    }
    logFileName = first;
}

pTamberLogInitializer getTamberLogInitializer()
{
    cTraceScope scope(true);
    scope.enter("%s", "pTamberLogInitializer getTamberLogInitializer()");
    LiveInitializer& state = liveInitializer();
    OrboThreads::MutexLock lock(state.mutex);
    if (pTamberLogInitializer live = state.live.lock())
        return live;
    auto made = std::make_shared<cTamberLogInitializer>();
    state.live = made;
    return made;
}

// For the tests only, which declare it (tests/tamber/globals/TamberLogInitializerTestHooks.h).
void resetTamberLogInitializerForTesting()
{
    LiveInitializer& state = liveInitializer();
    OrboThreads::MutexLock lock(state.mutex);
    state.live.reset();
    gHostLoggerHook.store(nullptr);
}
