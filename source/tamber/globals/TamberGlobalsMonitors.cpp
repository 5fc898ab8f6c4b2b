// The services' table of resource monitors by name, kept weakly.
#include "tamber/globals/ResourceMonitor.h"
#include "tamber/globals/TamberGlobalsServices.h"
#include "utilities/Trace.h"

// Returns the live monitor registered under name, in which case store, prefix and extensions are
// ignored. Otherwise it builds one and records it weakly, so the callers' shared pointers decide
// its lifetime.
std::shared_ptr<iResourceMonitor> cTamberGlobals::createResourceMonitor(const std::string& name,
                                                                        const Model::pStore& store,
                                                                        const std::string& prefix,
                                                                        std::vector<std::string> extensions)
{
    // Held through construction, so two threads asking for the same new name cannot each build a
    // monitor.
    OrboThreads::MutexLock lock(monitorMutex);
    std::weak_ptr<iResourceMonitor>& slot = resourceMonitors[name];
    if (std::shared_ptr<iResourceMonitor> live = slot.lock())
        return live;
    const bool traceMonitor = gTraceFlag || resourceExists("user", "Settings/trace_resource_monitor.txt", false);
    auto monitor = std::make_shared<cResourceMonitor>(resourceInstance, store, prefix, std::move(extensions),
                                                      traceMonitor);
    // Replaces an empty or expired reference.
    slot = monitor;
    return monitor;
}
