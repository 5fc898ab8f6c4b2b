// The sample analysis for scripts: "runTsne" analyses the sounds of resource
// domains and places them on the sample map, "runTsneDump" collects their
// spectrograms into debug files for making a map model. Both hand their
// records over in batches through a store object that the script empties, so a
// script runs them as background jobs ("runProc" with "async") and reads the
// batches on its own thread; a stopped job or a closing window ends the run at
// its next look at the object. Called directly, a run that needs more than one
// batch fails at the second instead of freezing the script's thread.

#include <string>

#include "platform/model/ModelProgress.h"
#include "tamber/gui/LuaGGUIWindow.h"
#include "tamber/gui/LuaGGUIWindowState.h"
#include "tamber/samples/SampleDomainAnalyzer.h"
#include "utilities/OrboThreadPool.h"

namespace
{
using LuaBind::LuaValue;
using LuaBind::LuaValueList;

/** The "modelPrefix" text of value when value is a table holding one, else nothing. */
const LuaValue* prefixIn(const LuaValue& value)
{
    if (value.type() != LUA_TTABLE)
        return nullptr;
    const LuaValue& prefix = value[LuaValue("modelPrefix")];
    return prefix.type() == LUA_TSTRING ? &prefix : nullptr;
}
} // namespace

void cLuaGGUIWindow::registerAnalysisProcs()
{
    registerProc(
        "runTsne", [this](const LuaValueList& args, LuaValueList&) { runSampleAnalysis(args, false); }, true);
    registerProc(
        "runTsneDump", [this](const LuaValueList& args, LuaValueList&) { runSampleAnalysis(args, true); }, true);
}

void cLuaGGUIWindow::runSampleAnalysis(const LuaValueList& args, bool dump)
{
    // The progress objects' prefix: the options' own, else the one the job table gave "runProc".
    const LuaValue* prefix = args.size() > 1 ? prefixIn(args[1]) : nullptr;
    if (prefix == nullptr && !args.empty())
        prefix = prefixIn(args[0]);
    Model::cProgressHandler progress(fState->fStore, prefix != nullptr ? prefix->asString() : std::string(),
                                     &getCheckStop());
    cSampleDomainAnalyzer analyzer(args, progress, fState->fStore, &getCheckStop());
    // Scripts get no threads of their own: outside a job the run is on the script's thread, which alone empties
    // the object. A second batch would wait for ever there; the run fails instead.
    analyzer.setReaderRunsElsewhere(OrboThreads::ThreadPoolJob::getCurrentThreadPoolJob() != nullptr);
    analyzer.run(dump);
}
