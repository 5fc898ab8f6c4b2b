// The window's procedure table and its dispatch: every name a GUI script may
// call through `cpp:proc`, the callable behind it and whether a background job
// may run it. Each procedure family registers its names with one call of
// populateProcMapping, in the table's order.

#include <stdexcept>
#include <string>
#include <utility>

#include "tamber/gui/LuaGGUIWindow.h"
#include "tamber/gui/LuaGGUIWindowState.h"
#include "utilities/Exceptions.h"

pTamberGlobals requireTamberGlobals(const char* procedure)
{
    pTamberGlobals globals = getTamberGlobals();
    if (!globals)
        TRACED_THROW(std::runtime_error(std::string(procedure) + ": no global services"));
    return globals;
}

void cLuaGGUIWindow::populateProcMapping()
{
    registerBitmapAndFontProcs();
    registerAutomationProcs();
    registerHostViewProcs();
    registerJobProcs();
    registerUtilityProcs();
    registerFileProcs();
    registerSystemStatsProcs();
    registerSharedMemoryProcs();
    registerLockProcs();
    registerAudioGraphProcs();
    registerPresetProcs();
    registerCloudProcs();
    registerResourceMonitorProcs();
    registerHttpProcs();
    registerCrossInstanceProcs();
    registerRecorderProcs();
    registerSampleProcs();
    registerBeatProcs();
    registerAnalyticsProcs();
    registerMidiProcs();
    registerSampleMapProcs();
    registerAnalysisProcs();
}

void cLuaGGUIWindow::registerMemberProc(const std::string& name, tMemberProc member, bool allowInJob)
{
    cProcEntry& entry = fState->fProcs[name];
    entry.procedure = [this, member](const LuaBind::LuaValueList& args, LuaBind::LuaValueList& results) {
        (this->*member)(args, results);
    };
    entry.allowInJob = allowInJob;
}

void cLuaGGUIWindow::registerProc(const std::string& name,
                                  std::function<void(const LuaBind::LuaValueList&, LuaBind::LuaValueList&)> procedure,
                                  bool allowInJob)
{
    cProcEntry& entry = fState->fProcs[name];
    entry.procedure = std::move(procedure);
    entry.allowInJob = allowInJob;
}

void cLuaGGUIWindow::registerProcWithMode(const std::string& name, tMemberProcWithMode member,
                                          const std::string& mode, bool allowInJob)
{
    cProcEntry& entry = fState->fProcs[name];
    entry.procedure = [this, member, mode](const LuaBind::LuaValueList& args, LuaBind::LuaValueList& results) {
        (this->*member)(args, results, mode);
    };
    entry.allowInJob = allowInJob;
}

void cLuaGGUIWindow::proc(const std::string& name, const LuaBind::LuaValueList& args, LuaBind::LuaValueList& results)
{
    const auto found = fState->fProcs.find(name);
    if (found == fState->fProcs.end())
        TRACED_THROW(std::runtime_error("No such proc: " + name));
    // Nothing is caught: the binding turns an exception into the script's Lua error.
    found->second.procedure(args, results);
}

void cLuaGGUIWindow::requireArgument(const char* procedure, const LuaBind::LuaValueList& args, size_t n)
{
    if (args.size() <= n)
        TRACED_THROW(std::runtime_error(std::string(procedure) + ": missing argument " + std::to_string(n)));
}
