// The window's small procedures that belong to no larger family: parameter
// readouts, clocks and dates, version and wrapper queries, text functions,
// messages to the other instances, resource-cache and tracing controls, two
// withdrawn sample-buffer names, and the test procedure of the job machinery.
// All but testProc run on the message thread; testProc may run as a job and
// then touches the window only through the store.

#include <array>
#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "platform/model/ModelProgress.h"
#include "tamber/globals/TamberGlobals.h"
#include "tamber/gui/GUIExceptionReport.h"
#include "tamber/gui/LuaGGUIWindow.h"
#include "tamber/gui/LuaGGUIWindowState.h"
#include "tamber/gui/StringSlotPool.h"
#include "tamber/resources/TamberProductIdentity.h"
#include "tamber/resources/TamberResourcesDomains.h"
#include "tamber/resources/TamberResourcesInstance.h"
#include "utilities/Alerts.h"
#include "utilities/Exceptions.h"
#include "utilities/OrboThreads.h"
#include "utilities/SaturatingCast.h"
#include "utilities/StringUtils.h"
#include "utilities/Trace.h"
#include "utilities/Unicode.h"

namespace
{
using LuaBind::LuaValue;
using LuaBind::LuaValueList;

// Readouts longer than this are cut: the scripts draw them in fixed fields.
constexpr size_t kReadoutBytes = 100;

/** The window's parameter named by argument 1 with both cached values stale; throws for a name the store lacks. */
Model::cFloatParam& freshParam(Model::iCache* cache, const char* procedure, const LuaValueList& args)
{
    cLuaGGUIWindow::requireArgument(procedure, args, 1);
    const std::string& name = args[1].asString();
    Model::cFloatParam* param = cache ? cache->getParamByName(name.c_str()) : nullptr;
    if (param == nullptr)
        TRACED_THROW(std::runtime_error("No such model param: " + name));
    param->markStale();
    return *param;
}

/** Trace lines into the window's line pools, once installed for the whole process. */
void storeTraceLine(const char* line, void*)
{
    cStringSlotPool::store(line);
}
} // namespace

void cLuaGGUIWindow::registerUtilityProcs()
{
    registerProc(
        "idle", [this](const LuaValueList&, LuaValueList&) { idle(); }, false);
    registerProc(
        "scaleValue",
        [this](const LuaValueList& args, LuaValueList& results) {
            Model::cFloatParam& param = freshParam(fState->fCache.get(), "scaleValue", args);
            const bool forDisplay = args.size() > 2 && args[2].type() != LUA_TNIL && args[2].asBoolean();
            results.emplace_back(param.getScaled(forDisplay));
        },
        false);
    registerProc(
        "scaleAndFormatValue",
        [this](const LuaValueList& args, LuaValueList& results) {
            Model::cFloatParam& param = freshParam(fState->fCache.get(), "scaleAndFormatValue", args);
            std::array<char, kReadoutBytes> text{};
            param.getMetaData().formatValue(text, param.get());
            results.emplace_back(std::string(text.data()));
        },
        false);
    registerProc(
        "CreateLuaThread",
        [](const LuaValueList& args, LuaValueList&) {
            requireArgument("CreateLuaThread", args, 1);
            args[1].asString(); // read for its type only: scripts get no threads of their own
        },
        false);
    registerProc(
        "broadcastMessage",
        [this](const LuaValueList& args, LuaValueList&) {
            requireArgument("broadcastMessage", args, 1);
            const std::string& message = args[1].asString();
            if (fState->fInstance)
                fState->fInstance->broadcastMessage(message);
        },
        false);
    registerProc(
        "quit",
        [](const LuaValueList&, LuaValueList&) {
            if (gTraceFlag)
                trace("%s", "lua quit!!!");
            // Only a standalone program has a loop to stop; a plug-in never ends its host.
            runGUIStopMessageLoop();
        },
        false);
    registerProc(
        "getVersion", [](const LuaValueList&, LuaValueList& results) { results.emplace_back(getBinaryVersion()); },
        false);
    registerProc(
        "getMSTime",
        [](const LuaValueList&, LuaValueList& results) {
            const auto now = std::chrono::steady_clock::now().time_since_epoch();
            results.emplace_back(std::chrono::duration<double, std::milli>(now).count());
        },
        false);
    registerProc(
        "getDateString",
        [](const LuaValueList&, LuaValueList& results) { results.emplace_back(getTimeStampString(0)); }, false);
    registerProc(
        "getFreeDiskSpace",
        [](const LuaValueList& args, LuaValueList& results) {
            requireArgument("getFreeDiskSpace", args, 1);
            const std::string& path = args[1].asString();
            const pTamberGlobals globals = getTamberGlobals();
            iIOResourceInstance* resources = globals ? globals->getIOResourceInstance() : nullptr;
            results.emplace_back(resources ? static_cast<double>(resources->getFreeDiskSpace(path.c_str())) : -1.0);
        },
        false);
    registerProc(
        "getNumberOfPlugInstances",
        [this](const LuaValueList&, LuaValueList& results) { results.emplace_back(fState->fStore->getInstanceCount()); },
        false);
    registerProc(
        "getHash",
        [](const LuaValueList& args, LuaValueList& results) {
            requireArgument("getHash", args, 1);
            results.emplace_back(getMD5String(args[1].asString()));
        },
        false);
    registerProc(
        "unicodeNormalized",
        [](const LuaValueList& args, LuaValueList& results) {
            requireArgument("unicodeNormalized", args, 1);
            results.emplace_back(unicodeNormalized(args[1].asString()));
        },
        false);
    registerProc(
        "purgeResources",
        [](const LuaValueList& args, LuaValueList&) {
            requireArgument("purgeResources", args, 1);
            const int32_t percent = saturatedInt32(args[1].asInteger());
            if (const pTamberGlobals globals = getTamberGlobals())
                globals->purgeResourceCache(percent);
        },
        false);
    registerProc(
        "getWrapperType",
        [this](const LuaValueList&, LuaValueList& results) {
            results.emplace_back(fState->fInstance ? fState->fInstance->getWrapperType() : std::string());
        },
        false);
    registerProc(
        "setGeneralErrorMessage",
        [](const LuaValueList& args, LuaValueList&) {
            requireArgument("setGeneralErrorMessage", args, 1);
            setFatalErrorMessage(args[1].asString());
        },
        false);
    registerProc(
        "startBigDebugTracing",
        [](const LuaValueList&, LuaValueList&) { setTraceCallback(&storeTraceLine, nullptr); },
        false);
    registerProc(
        "createSampleBuffer",
        [](const LuaValueList&, LuaValueList& results) {
            showAlert("DEPRECATED, is this used? createSampleBuffer");
            results.emplace_back(-1);
        },
        false);
    registerProc(
        "clearSampleData",
        [](const LuaValueList&, LuaValueList&) { showAlert("DEPRECATED, is this used? clearSampleData"); }, false);
    registerMemberProc("testProc", &cLuaGGUIWindow::procTestProc, true);
}

void cLuaGGUIWindow::procTestProc(const LuaValueList& args, LuaValueList& results)
{
    requireArgument("testProc", args, 1);
    const LuaValue& run = args[0];
    const LuaValue& prefixValue = run[LuaValue("modelPrefix")];
    const std::string prefix = prefixValue.type() == LUA_TSTRING ? prefixValue.asString() : std::string();
    Model::cProgressHandler progress(fState->fStore, prefix, &getCheckStop());
    const int64_t delayMs = args[1].asInteger();
    if (delayMs >= 0)
        OrboThreads::sleep(saturatedInt32(delayMs));
    // Also the job's look at its stop flag: a stopped job ends here, before the value is stored.
    progress.setProgress(0, 1, "working", 0, 1, "", 0.5f);

    requireArgument("testProc", args, 3);
    const std::string& name = args[2].asString();
    const std::string& value = args[3].asString();
    int32_t id = fState->fStore->find(name.c_str());
    if (id < 0)
        id = fState->fStore->create(name.c_str(), Model::kTypeString);
    fState->fStore->setString(id, value.c_str(), -1);
    if (args.size() >= 5)
        TRACED_THROW(std::runtime_error("testProc error"));
    results.emplace_back(value);
}

std::string getTableString(const LuaBind::LuaValueMap& table, const char* key, const std::string& defaultText)
{
    const auto found = table.find(LuaValue(key));
    return found == table.end() ? defaultText : found->second.asString();
}
