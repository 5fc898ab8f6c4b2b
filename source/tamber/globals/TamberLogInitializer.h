#pragma once
// The process's log file: a process-wide object, made on first use before the
// global services, that names a fresh log file in the "logs" domain, holds an
// inter-process lock on it while it lives, routes the host framework's log
// messages into the trace log and switches verbose tracing on when the user
// placed "Settings/do_trace.txt" in the user domain.
//
// Log file names are "<%Y-%m-%d - %H-%M-%S> Plugin Log.txt", from the local
// time the initialiser was made. A name is used only when its lock was taken
// and the file did not exist yet; otherwise " (2)", " (3)" ... go before
// " Log.txt", so two processes started in the same second never write into
// one file, and a new initialiser never truncates an earlier process's log.

#include <memory>
#include <string>

#include "tamber/resources/ResourceLock.h"
#include "tamber/resources/TamberResourcesInstance.h"

/** Receives the host framework's log messages; the shell's adapter forwards them here. */
class JuceLogger
{
public:
    virtual ~JuceLogger() = default;
    /** Writes message (UTF-8) as one trace line while verbose tracing is on; drops it otherwise. */
    virtual void logMessage(const std::string& message);
};

/** Attaches logger as the host framework's current logger, or detaches it for nullptr. */
using tHostLoggerHook = void (*)(JuceLogger* logger);
/** Installs the hook the initialiser calls when it is made and destroyed (the plug-in shell sets it). */
void setHostLoggerHook(tHostLoggerHook hook);

/** The process-wide log initialiser; shared by whoever holds it. */
class cTamberLogInitializer
{
public:
    /** Makes the resource instance, claims and sets the log file, applies "Settings/do_trace.txt". */
    cTamberLogInitializer();
    /** Detaches the host logger and releases the log lock; tracing goes on into the same file. */
    ~cTamberLogInitializer();

    /** The resource instance the initialiser made (shared with the global services). */
    const std::shared_ptr<iIOResourceInstance>& getResourceInstance() const noexcept { return resourceInstance; }
    /** The local time of construction as "%Y-%m-%d - %H-%M-%S" (the process's start date). */
    const std::string& getTimeStamp() const noexcept { return timeStamp; }
    /** The log file's name in the "logs" domain. */
    const std::string& getLogFileName() const noexcept { return logFileName; }
    /** True while the inter-process lock on the log file is held. */
    bool hasLogLock() const noexcept { return logLock != nullptr; }

    cTamberLogInitializer(const cTamberLogInitializer&) = delete;
    cTamberLogInitializer& operator=(const cTamberLogInitializer&) = delete;

private:
    // Picks the first free log file name, locks it and creates the file.
    void claimLogFile();
    // Removes the claimed log file when nothing was written to it.
    void removeLogFileIfEmpty() noexcept;

    std::shared_ptr<iIOResourceInstance> resourceInstance;
    pResourceLock logLock;
    std::string timeStamp;
    std::string logFileName;
    JuceLogger logger;
    tHostLoggerHook hook = nullptr;
};

/** Shared pointer to the log initialiser. */
using pTamberLogInitializer = std::shared_ptr<cTamberLogInitializer>;

/** The live log initialiser, made when there is none. */
pTamberLogInitializer getTamberLogInitializer();
