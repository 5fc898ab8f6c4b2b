/*
 * Turns debugging choices kept in the store and in user resource files into calls on the model
 * monitor and the trace helpers. The boot function returns the flag that the idle function takes
 * as clearInIdle, so the file behind that flag is looked up at boot and not again in the idle.
 */
#include "tamber/instance/TamberInstanceDebug.h"

#include <string>
#include <vector>

#include "platform/model/ModelSets.h"
#include "tamber/globals/TamberGlobals.h"
#include "tamber/gui/StringSlotPool.h"
#include "utilities/Alerts.h"
#include "utilities/StringUtils.h"
#include "utilities/Trace.h"

namespace
{
constexpr const char* kTraceHwbNo = "Settings/trace_hwb_no.txt";
} // namespace

void applyModelTraceMonitor(const Model::pStore& store, iTamberGlobals& globals, bool save)
{
    std::string text;
    store->getString(Model::getIdOrThrow(store, "model_trace_monitor"), text);
    if (text.empty())
        store->setMonitor(false, nullptr);
    else if (text == "*")
        store->setMonitor(true, nullptr);
    else
    {
        // A text such as "gain|pan" becomes the two fragments "gain" and "pan".
        const std::vector<std::string> watch = splitString(text, "|");
        store->setMonitor(true, &watch);
    }
    if (save)
        globals.saveTextResource("user", "Settings/model_trace_monitor.txt", false, text, false);
}

void bigDebugTraceSink(const char* line, void*)
{
    // Any thread that traces comes here, the audio thread included: the pools take no lock and allocate nothing.
    cStringSlotPool::store(line);
}

bool runBootDebugRegisterSwitches(iTamberGlobals& globals)
{
    const bool traceRegisters = !globals.resourceExists("user", kTraceHwbNo, false);
    if (traceRegisters)
        Vantor::traceHardwareBreakpoints();
    if (globals.resourceExists("user", "Settings/clear_hwb_init.txt", false))
        Vantor::clearHardwareBreakpoints();
    // Repeats the trace after the optional clear, so the two log entries bracket it; one lookup
    // decides both.
    if (traceRegisters)
        Vantor::traceHardwareBreakpoints();
    return globals.resourceExists("user", "Settings/clear_hwb_idle.txt", false);
}

void runIdleDebugRegisterSwitches(iTamberGlobals& globals, bool clearInIdle)
{
    // Testing gTraceFlag first spares the idle a resource lookup while tracing is off.
    if (gTraceFlag && !globals.resourceExists("user", kTraceHwbNo, false))
        Vantor::traceHardwareBreakpoints();
    // Depends on neither gTraceFlag nor the trace_hwb_no file.
    if (clearInIdle)
    {
        Vantor::clearHardwareBreakpoints();
        Vantor::traceHardwareBreakpoints();
    }
}
