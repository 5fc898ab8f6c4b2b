// The window's usage-report procedures: scripts start the reporter with a
// description of the plug-in and its user, mark the editor's window
// sessions, report parameter changes and stop it. A reporter is made only for
// a user who agreed to usage reports ("collect_usage.txt" in the user domain,
// written only by the user's own choice), who has not opted out
// ("no_collect_usage.txt", which always wins), and only when the product
// configures a collector, reached over https. Without a reporter every
// procedure does nothing.
//
// Consent is read whenever it matters, never kept: the reporter's emitter asks
// it before every event it stores and every request it sends, and every
// procedure asks it first. Once it is gone the reporter is dropped without a
// further event, and the stored events (with the identifiers they carry) are
// deleted; an initialisation without consent deletes what an earlier session
// left.

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <lua.hpp>

#include "platform/common/OSUtils.h"
#include "tamber/analytics/CollectorEndpoint.h"
#include "tamber/analytics/EventStore.h"
#include "tamber/analytics/SnowplowAnalytics.h"
#include "tamber/gui/LuaGGUIWindow.h"
#include "tamber/gui/LuaGGUIWindowState.h"
#include "tamber/resources/TamberResourcesInstance.h"
#include "utilities/Exceptions.h"
#include "utilities/SaturatingCast.h"

namespace
{

constexpr const char* kConsentMarker = "collect_usage.txt";
constexpr const char* kOptOutMarker = "no_collect_usage.txt";
constexpr const char* kEventStoreFile = "Data/events.db";

/** Whether the user agrees to usage reports now: the consent marker is there and the opt-out marker is not. */
bool consentGiven(iTamberGlobals& globals)
{
    return globals.resourceExists("user", kConsentMarker, true) && !globals.resourceExists("user", kOptOutMarker, true);
}

/** Deletes the events a store file at path holds, if there is one; makes no file. */
void clearStoredEvents(const std::string& path)
{
    std::error_code ignored;
    if (!path.empty() && std::filesystem::exists(path, ignored))
        cEventStore(path).clear();
}

/** The number at key of table truncated toward zero (saturating), 0 when absent; another type raises the binding's type mismatch. */
int64_t tableInteger(const LuaBind::LuaValueMap& table, const char* key)
{
    const auto found = table.find(LuaBind::LuaValue(key));
    return found == table.end() ? 0 : found->second.asInteger();
}

/** The context the script's table describes, each missing key at its default. */
iAnalytics::Context readAnalyticsContext(const LuaBind::LuaValueMap& table)
{
    iAnalytics::Context context;
    context.userId = tableInteger(table, "userId");
    context.screenWidth = saturatedInt32(tableInteger(table, "screenWidth"));
    context.screenHeight = saturatedInt32(tableInteger(table, "screenHeight"));
    context.spliceId = getTableString(table, "spliceId", "");
    context.computerId = getTableString(table, "computerId", "");
    context.timezone = getTableString(table, "timezone", getTimeZoneName());
    context.host = getTableString(table, "host", "");
    context.hostVersion = getTableString(table, "hostVersion", "");
    context.productName = getTableString(table, "productName", "");
    context.productVersion = getTableString(table, "productVersion", "");
    return context;
}

} // namespace

void cLuaGGUIWindow::registerAnalyticsProcs()
{
    registerMemberProc("analyticsInitialize", &cLuaGGUIWindow::procAnalyticsInitialize, false);
    registerMemberProc("analyticsShutDown", &cLuaGGUIWindow::procAnalyticsShutDown, false);
    registerMemberProc("analyticsGuiStart", &cLuaGGUIWindow::procAnalyticsGuiStart, false);
    registerMemberProc("analyticsGuiEnd", &cLuaGGUIWindow::procAnalyticsGuiEnd, false);
    registerMemberProc("analyticsParameterChanged", &cLuaGGUIWindow::procAnalyticsParameterChanged, false);
}

void cLuaGGUIWindow::procAnalyticsInitialize(const LuaBind::LuaValueList& args, LuaBind::LuaValueList&)
{
    const pTamberGlobals globals = requireTamberGlobals("analyticsInitialize");
    if (!analyticsConsentHolds())
        return;
    if (fState->fAnalytics)
        return;
    if (!consentGiven(*globals))
    {
        clearStoredEvents(globals->getFullPath("user", kEventStoreFile, false));
        return;
    }
    std::optional<cCollectorEndpoint> collector = findCollector(*globals);
    if (!collector)
        return;

    static const LuaBind::LuaValueMap kNoTable;
    const bool hasTable = args.size() > 1 && args[1].type() == LUA_TTABLE;
    const iAnalytics::Context context = readAnalyticsContext(hasTable ? args[1].asTable() : kNoTable);
    logAnalyticsContext(context);

    // SQLite makes the file but not its folder.
    globals->getIOResourceInstance()->createFolder("user", kEventStoreFile, true);
    const std::string path = globals->getFullPath("user", kEventStoreFile, false);
    fState->fAnalyticsServices = globals;
    // The emitter stops for good the first time its question finds the consent gone (asked by another instance's
    // emitter too): the window has to learn of it to make a new reporter once the user agrees again.
    auto silenced = std::make_shared<std::atomic<bool>>(false);
    fState->fAnalyticsSilenced = silenced;
    fState->fAnalytics = createAnalytics(path, context, *collector, [globals, silenced] {
        if (consentGiven(*globals))
            return true;
        silenced->store(true);
        return false;
    });
}

bool cLuaGGUIWindow::analyticsConsentHolds()
{
    if (!fState->fAnalytics)
        return true;
    const bool given = consentGiven(*fState->fAnalyticsServices);
    if (given && !(fState->fAnalyticsSilenced && fState->fAnalyticsSilenced->load()))
        return true;
    // Its emitter finds the consent gone at the session's last event: it stores nothing and empties the store. A
    // reporter silenced while the consent was away is dropped as well, so that the next initialisation makes one
    // that reports.
    fState->fAnalytics.reset();
    return given;
}

void cLuaGGUIWindow::procAnalyticsShutDown(const LuaBind::LuaValueList&, LuaBind::LuaValueList&)
{
    // Taken out of the slot first: the slot is empty even while the reporter sends its last event.
    std::unique_ptr<iAnalytics> reporter = std::move(fState->fAnalytics);
    reporter.reset();
}

void cLuaGGUIWindow::procAnalyticsGuiStart(const LuaBind::LuaValueList&, LuaBind::LuaValueList&)
{
    if (analyticsConsentHolds() && fState->fAnalytics)
        fState->fAnalytics->guiSessionStart();
}

void cLuaGGUIWindow::procAnalyticsGuiEnd(const LuaBind::LuaValueList&, LuaBind::LuaValueList&)
{
    if (analyticsConsentHolds() && fState->fAnalytics)
        fState->fAnalytics->guiSessionEnd();
}

void cLuaGGUIWindow::procAnalyticsParameterChanged(const LuaBind::LuaValueList& args, LuaBind::LuaValueList&)
{
    if (!analyticsConsentHolds() || !fState->fAnalytics)
        return;
    if (args.size() < 3)
        TRACED_THROW("incorrect number of arguments to analyticsParameterChanged");
    if (args[1].type() != LUA_TSTRING)
        TRACED_THROW("first argument to analyticsParamterChanged should be a string");
    const std::string& name = args[1].asString();
    const LuaBind::LuaValue& value = args[2];
    switch (value.type())
    {
    case LUA_TSTRING:
        fState->fAnalytics->trackParameterChanged(name, value.asString());
        break;
    case LUA_TNUMBER:
        fState->fAnalytics->trackParameterChanged(name, value.asNumber());
        break;
    case LUA_TBOOLEAN:
        fState->fAnalytics->trackParameterChanged(name, value.asBoolean());
        break;
    default:
        TRACED_THROW("invalid value type to analyticsParameterChanged");
    }
}
