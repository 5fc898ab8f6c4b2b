// Resource monitors for GUI scripts: a script creates a monitor by name (the
// process shares one per name across instances), chooses the domains it
// watches, starts and stops live watching, and fetches what changed as Lua
// table text; one more procedure tells a resource's modification time.
//
// Every procedure runs on the message thread except the fetch, which may run
// as a background job. The monitor table therefore has a lock of its own, and
// each procedure works on its own share of the monitor, so a monitor killed
// while a job uses it lives until the job is done.

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <ctime>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>

#include "platform/model/ModelProgress.h"
#include "tamber/globals/ResourceMonitor.h"
#include "tamber/globals/ResourceMonitorText.h"
#include "tamber/globals/TamberGlobals.h"
#include "tamber/gui/LuaGGUIWindow.h"
#include "tamber/gui/LuaGGUIWindowState.h"
#include "utilities/Exceptions.h"
#include "utilities/Trace.h"

namespace
{
using LuaBind::LuaValue;
using LuaBind::LuaValueList;
using LuaBind::LuaValueMap;

/** The process's services; throws naming procedure when there are none. */
pTamberGlobals services(const char* procedure)
{
    pTamberGlobals globals = getTamberGlobals();
    if (!globals)
        TRACED_THROW(std::runtime_error(std::string(procedure) + ": no services"));
    return globals;
}

/**
 * The domain names of argument 2 (after the monitor name, a string): the table's values, or (byKeys) its keys;
 * with verbose tracing each is traced as "[proc<Procedure>] <domain>".
 */
std::set<std::string> domainArgument(const char* procedure, const LuaValueList& args, bool byKeys)
{
    cLuaGGUIWindow::requireArgument(procedure, args, 2);
    args[1].asString();
    std::set<std::string> domains;
    for (const auto& [key, value] : args[2].asTable())
        domains.insert(byKeys ? key.asString() : value.asString());
    if (gTraceFlag)
    {
        std::string traced = std::string("proc") + procedure;
        traced[4] = static_cast<char>(std::toupper(static_cast<unsigned char>(traced[4])));
        for (const std::string& domain : domains)
            trace("[%s] %s", traced.c_str(), domain.c_str());
    }
    return domains;
}

/** One entry of a script's last state: a table with all five fields, read as a notification with action None. */
cResourceMonitorNotification lastStateEntry(const LuaValue& value)
{
    const LuaValueMap& entry = value.asTable();
    const auto field = [&entry](const char* name) -> const LuaValue& {
        static const LuaValue nil;
        const auto found = entry.find(LuaValue(name));
        return found == entry.end() ? nil : found->second;
    };
    cResourceMonitorNotification n;
    n.domain = field("domain").asString();
    n.name = field("name").asString();
    n.time = field("time").asInteger();
    n.size = static_cast<uint64_t>(std::max<int64_t>(0, field("size").asInteger()));
    n.isDir = field("isDir").asBoolean();
    return n;
}
} // namespace

void cLuaGGUIWindow::registerResourceMonitorProcs()
{
    registerMemberProc("createResourceMonitor", &cLuaGGUIWindow::procCreateResourceMonitor, false);
    registerMemberProc("killResourceMonitor", &cLuaGGUIWindow::procKillResourceMonitor, false);
    registerMemberProc("addMonitoredResources", &cLuaGGUIWindow::procAddMonitoredResources, false);
    registerMemberProc("removeMonitoredResources", &cLuaGGUIWindow::procRemoveMonitoredResources, false);
    registerMemberProc("updateMonitoredResources", &cLuaGGUIWindow::procUpdateMonitoredResources, false);
    registerMemberProc("startResourceMonitoring", &cLuaGGUIWindow::procStartResourceMonitoring, false);
    registerMemberProc("stopResourceMonitoring", &cLuaGGUIWindow::procStopResourceMonitoring, false);
    registerMemberProc("isResourceMonitorOnline", &cLuaGGUIWindow::procIsResourceMonitorOnline, false);
    registerMemberProc("getResourceMonitorNotifications", &cLuaGGUIWindow::procGetResourceMonitorNotifications,
                       true);
    registerMemberProc("getResourceModifiedCTime", &cLuaGGUIWindow::procGetResourceModifiedCTime, false);
}

std::shared_ptr<iResourceMonitor> cLuaGGUIWindow::resourceMonitor(const char* procedure, const std::string& name)
{
    std::lock_guard<std::mutex> lock(fState->fResourceMonitorsLock);
    const auto found = fState->fResourceMonitors.find(name);
    if (found == fState->fResourceMonitors.end())
        TRACED_THROW(std::runtime_error(std::string(procedure) + ": no resource monitor named " + name));
    return found->second;
}

void cLuaGGUIWindow::procCreateResourceMonitor(const LuaValueList& args, LuaValueList&)
{
    requireArgument("createResourceMonitor", args, 3);
    const std::string& name = args[1].asString();
    const std::string& prefix = args[2].asString();
    std::vector<std::string> extensions;
    for (const auto& [key, value] : args[3].asTable())
        extensions.push_back("." + value.asString());

    std::shared_ptr<iResourceMonitor> monitor =
        services("createResourceMonitor")->createResourceMonitor(name, fState->fStore, prefix, std::move(extensions));
    {
        std::lock_guard<std::mutex> lock(fState->fResourceMonitorsLock);
        // The replaced share leaves with `monitor`, after the lock: ending a monitor joins its threads.
        std::swap(fState->fResourceMonitors[name], monitor);
    }
}

void cLuaGGUIWindow::procKillResourceMonitor(const LuaValueList& args, LuaValueList&)
{
    requireArgument("killResourceMonitor", args, 1);
    const std::string& name = args[1].asString();
    std::shared_ptr<iResourceMonitor> released;
    {
        std::lock_guard<std::mutex> lock(fState->fResourceMonitorsLock);
        if (const auto found = fState->fResourceMonitors.find(name); found != fState->fResourceMonitors.end())
        {
            released = std::move(found->second);
            fState->fResourceMonitors.erase(found);
        }
    }
}

void cLuaGGUIWindow::procAddMonitoredResources(const LuaValueList& args, LuaValueList&)
{
    const std::set<std::string> domains = domainArgument("addMonitoredResources", args, false);
    resourceMonitor("addMonitoredResources", args[1].asString())->addWatchedResources(domains);
}

void cLuaGGUIWindow::procRemoveMonitoredResources(const LuaValueList& args, LuaValueList&)
{
    const std::set<std::string> domains = domainArgument("removeMonitoredResources", args, false);
    resourceMonitor("removeMonitoredResources", args[1].asString())->removeWatchedResources(domains);
}

void cLuaGGUIWindow::procUpdateMonitoredResources(const LuaValueList& args, LuaValueList&)
{
    const std::set<std::string> domains = domainArgument("updateMonitoredResources", args, true);
    resourceMonitor("updateMonitoredResources", args[1].asString())->updateWatchedResources(domains);
}

void cLuaGGUIWindow::procStartResourceMonitoring(const LuaValueList& args, LuaValueList&)
{
    requireArgument("startResourceMonitoring", args, 1);
    resourceMonitor("startResourceMonitoring", args[1].asString())->startMonitoring();
}

void cLuaGGUIWindow::procStopResourceMonitoring(const LuaValueList& args, LuaValueList&)
{
    requireArgument("stopResourceMonitoring", args, 1);
    resourceMonitor("stopResourceMonitoring", args[1].asString())->stopMonitoring();
}

void cLuaGGUIWindow::procIsResourceMonitorOnline(const LuaValueList& args, LuaValueList& results)
{
    requireArgument("isResourceMonitorOnline", args, 1);
    results.emplace_back(resourceMonitor("isResourceMonitorOnline", args[1].asString())->isOnline());
}

void cLuaGGUIWindow::procGetResourceMonitorNotifications(const LuaValueList& args, LuaValueList& results)
{
    const char* const procedure = "getResourceMonitorNotifications";
    requireArgument(procedure, args, 1);
    // Called through runProc: argument 0 is its table, in the foreground or in a job.
    const LuaValueMap& run = args[0].asTable();
    const auto prefixValue = run.find(LuaValue("modelPrefix"));
    const std::string prefix = prefixValue != run.end() && prefixValue->second.type() == LUA_TSTRING
                                   ? prefixValue->second.asString()
                                   : std::string();
    Model::cProgressHandler progress(fState->fStore, prefix, &getCheckStop());
    const std::string& name = args[1].asString();

    std::unique_ptr<std::vector<cResourceMonitorNotification>> lastState;
    if (args.size() > 2 && args[2].type() == LUA_TTABLE)
    {
        lastState = std::make_unique<std::vector<cResourceMonitorNotification>>();
        for (const auto& [key, value] : args[2].asTable())
            lastState->push_back(lastStateEntry(value));
        if (gTraceFlag)
            trace("lastDbStateMap.size %d", static_cast<int>(lastState->size()));
    }
    std::vector<std::string> domains;
    if (args.size() > 3 && args[3].type() == LUA_TTABLE)
        for (const auto& [key, value] : args[3].asTable())
            domains.push_back(value.asString());

    const std::shared_ptr<iResourceMonitor> monitor = resourceMonitor(procedure, name);
    const std::vector<cResourceMonitorNotification> notifications =
        domains.empty() ? monitor->getNotifications(lastState, progress)
                        : monitor->addMonitoredResources(std::move(domains), progress);
    std::string text = makeResourceMonitorNotificationText(notifications);
    if (gTraceFlag)
        trace("%s", text.c_str());
    results.emplace_back(std::move(text));
}

void cLuaGGUIWindow::procGetResourceModifiedCTime(const LuaValueList& args, LuaValueList& results)
{
    requireArgument("getResourceModifiedCTime", args, 3);
    const std::string& domain = args[1].asString();
    const std::string& name = args[2].asString();
    const bool flat = args[3].asBoolean();
    const std::string path = services("getResourceModifiedCTime")->getFullPath(domain.c_str(), name.c_str(), flat);
    // Throws boost's error, which names the reason and the path, for a file that is missing or cannot be read.
    const std::time_t seconds = boost::filesystem::last_write_time(boost::filesystem::path(path));
    results.emplace_back(static_cast<double>(seconds));
}
