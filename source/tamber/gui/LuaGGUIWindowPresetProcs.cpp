// The plug state as GUI scripts read and restore it: a table of texts keyed by
// the members of a state set, a dump of it into the user's settings, and
// presets exchanged with the web endpoint as CSV rows. Requests run on the
// calling (message) thread within the endpoint's limits.

#include <map>
#include <stdexcept>
#include <string>

#include "platform/model/ModelPlugState.h"
#include "platform/model/ModelSets.h"
#include "tamber/globals/TamberGlobals.h"
#include "tamber/gui/CloudEndpoint.h"
#include "tamber/gui/LuaGGUIWindow.h"
#include "tamber/gui/LuaGGUIWindowState.h"
#include "tamber/gui/PresetText.h"
#include "utilities/Alerts.h"
#include "utilities/Exceptions.h"
#include "utilities/StringUtils.h"
#include "utilities/TamberHTTP.h"
#include "utilities/Trace.h"

namespace
{
using LuaBind::LuaValueList;

const char* const kStateSet = "Set_State";
const char* const kStateDumpFile = "Settings/StateDump.txt";
const char* const kPresetPath = "/sw-web-test/index.php";

/** The set name at position n, kStateSet when the call does not carry one. */
std::string setNameArgument(const LuaValueList& args, size_t n)
{
    if (args.size() <= n || args[n].type() == LUA_TNIL)
        return kStateSet;
    return args[n].asString();
}
} // namespace

void cLuaGGUIWindow::registerPresetProcs()
{
    registerMemberProc("getState", &cLuaGGUIWindow::procGetState, false);
    registerMemberProc("setState", &cLuaGGUIWindow::procSetState, false);
    registerMemberProc("dumpState", &cLuaGGUIWindow::procDumpState, false);
    registerMemberProc("listPresets", &cLuaGGUIWindow::procListPresets, false);
    registerMemberProc("loadPreset", &cLuaGGUIWindow::procLoadPreset, false);
    registerMemberProc("savePreset", &cLuaGGUIWindow::procSavePreset, false);
}

void cLuaGGUIWindow::procGetState(const LuaValueList& args, LuaValueList& results)
{
    std::map<std::string, std::string> state;
    getPlugState(fState->fStore, state, setNameArgument(args, 1));
    LuaBind::LuaValueMap table;
    for (const auto& [name, value] : state)
        table.emplace(LuaBind::LuaValue(name), LuaBind::LuaValue(value));
    results.emplace_back(std::move(table));
}

void cLuaGGUIWindow::procSetState(const LuaValueList& args, LuaValueList& results)
{
    // Every key and value is checked before anything is set.
    const LuaBind::LuaValue& given = args.size() > 1 ? args[1] : LuaBind::nilValue();
    std::map<std::string, std::string> state;
    for (const auto& [key, value] : given.asTable())
        state[key.asString()] = value.asString();
    const cPlugStateResult result = applyStateSet(state, setNameArgument(args, 2), ePlugStateRule::kPerMember);
    // The members whose text was no number kept their values: the script learns which.
    LuaBind::LuaValueMap refused;
    for (size_t i = 0; i < result.refused.size(); ++i)
        refused.emplace(LuaBind::LuaValue(static_cast<double>(i + 1)), LuaBind::LuaValue(result.refused[i]));
    results.emplace_back(std::move(refused));
}

cPlugStateResult cLuaGGUIWindow::applyStateSet(const std::map<std::string, std::string>& state,
                                               const std::string& setName, ePlugStateRule rule)
{
    // The instance's state is applied where the host's restore is: a preset and a restore on another thread never
    // mix, and the host's automation backup becomes the preset's (pushAutomationToHost must not bring back the
    // values from before it).
    if (setName == kStateSet && fState->fInstance)
        return fState->fInstance->applyScriptState(state, rule);
    return setPlugState(fState->fStore, state, setName, rule);
}

void cLuaGGUIWindow::procDumpState(const LuaValueList&, LuaValueList&)
{
    std::map<std::string, std::string> state;
    getPlugState(fState->fStore, state, kStateSet);
    getTamberGlobals()->saveTextResource("user", kStateDumpFile, false, formatStateDump(state), false);
}

void cLuaGGUIWindow::procListPresets(const LuaValueList&, LuaValueList& results)
{
    showAlert("deprecated");
    results.emplace_back(LuaBind::LuaValueMap());
}

void cLuaGGUIWindow::procLoadPreset(const LuaValueList& args, LuaValueList&)
{
    const LuaBind::LuaValue& address = args.size() > 1 ? args[1] : LuaBind::nilValue();
    const std::string url = escapeUrlSpaces(address.asString());
    std::string answer;
    const int32_t status = postCloudRequest(url, {}, answer);
    // A failed fetch leaves the state as it was: its body is an error page, not a preset.
    if (status < 200 || status > 299)
    {
        trace("loadPreset: no preset from %s (status %d)", maskUrlSecrets(url).c_str(), static_cast<int>(status));
        return;
    }
    // Whole or not at all: a cut or malformed preset, or one whose number is no number, changes nothing. A preset
    // without the count row (saved before it existed) is whole only when it names every member of the state.
    const cPresetText preset = readPresetText(answer);
    if (!preset.problem.empty())
        TRACED_THROW(std::runtime_error("loadPreset: refused, " + preset.problem + "; nothing was changed"));
    const cPlugStateResult result = applyStateSet(
        preset.state, kStateSet, preset.counted ? ePlugStateRule::kWhole : ePlugStateRule::kWholeAndComplete);
    if (!result.refused.empty())
    {
        const std::string& name = result.refused.front();
        TRACED_THROW(std::runtime_error("loadPreset: refused, " + name + " = \"" + preset.state.at(name) +
                                        "\" is not a number; nothing was changed"));
    }
    if (result.applied)
        return;
    if (!result.missing.empty())
        TRACED_THROW(std::runtime_error("loadPreset: refused, the preset lacks " +
                                        std::to_string(result.missing.size()) + " of the state's members (first " +
                                        result.missing.front() + ") and may be cut; nothing was changed"));
    const auto product = preset.state.find("StateProductName");
    TRACED_THROW(std::runtime_error(product == preset.state.end()
                                        ? "loadPreset: refused, the preset names no product and may be cut; nothing "
                                          "was changed"
                                        : "loadPreset: refused, the preset is of another product (" + product->second +
                                              "); nothing was changed"));
}

void cLuaGGUIWindow::procSavePreset(const LuaValueList&, LuaValueList&)
{
    std::map<std::string, std::string> state;
    getPlugState(fState->fStore, state, kStateSet);
    std::string typeName;
    fState->fStore->getString(Model::getIdOrThrow(fState->fStore, "PresetTypeName"), typeName);
    std::string problem;
    const std::string endpoint = readCloudEndpoint(*getTamberGlobals(), problem);
    if (endpoint.empty())
        TRACED_THROW(std::runtime_error("no preset endpoint (" + problem + ")"));
    std::string answer;
    const int32_t status =
        postCloudRequest(endpoint + kPresetPath, {{"resourcetype", typeName}, {"data", formatPresetRows(state)}},
                         answer);
    if (status < 200 || status > 299)
        trace("savePreset: the endpoint answered status %d", static_cast<int>(status));
}
