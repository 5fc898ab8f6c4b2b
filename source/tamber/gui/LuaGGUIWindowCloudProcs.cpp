// Cloud texts: named text resources kept in step with a per-product folder at
// the web endpoint. Each has a local copy in the user domain, "<folder>/<name>",
// and a stamp beside it, "<folder>/SyncInfo/<name>.stamp", holding the
// revision of that copy or "local file". The window lists a folder at most once
// per 120 seconds of idle time and keeps the last list it received per folder;
// the script sees the list in "SharedPresetsList" as a Lua table text.
//
// Folder and file names, which come from the endpoint's list, must stay inside
// the user folder; a request that fails keeps the list it had.

#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "platform/model/ModelSets.h"
#include "tamber/globals/TamberGlobals.h"
#include "tamber/gui/CloudEndpoint.h"
#include "tamber/gui/CloudFileList.h"
#include "tamber/gui/LuaGGUIWindow.h"
#include "tamber/gui/LuaGGUIWindowState.h"
#include "tamber/resources/TamberResourcesFiles.h"
#include "utilities/Exceptions.h"
#include "utilities/StringUtils.h"
#include "utilities/Trace.h"

namespace
{
using LuaBind::LuaValueList;

const char* const kListPath = "/sw-web-test2/index.php";
const char* const kDownloadPath = "/sw-web-test2/";
const char* const kLocalFileStamp = "local file";
// The idle time between two list requests of one folder, in seconds.
constexpr double kListIntervalSeconds = 120.0;
// The idle rate when the store has no usable one (the instance's default).
constexpr float kDefaultIdleRate = 60.0f;

/** The string at position n; a missing or other value raises the binding's type mismatch. */
const std::string& stringArgument(const LuaValueList& args, size_t n)
{
    return (args.size() > n ? args[n] : LuaBind::nilValue()).asString();
}

bool isSuccess(int32_t status)
{
    return status >= 200 && status <= 299;
}

/** Throws naming the resource unless folder/name is a relative path inside the folder with name a plain file. */
void checkCloudNames(const char* procedure, const std::string& folder, const std::string& name)
{
    const std::string path = folder + "/" + name;
    const bool plainName = !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
    if (!plainName || folder.empty() || !isContainedSpec(path) || path.find('\0') != std::string::npos)
        TRACED_THROW(std::runtime_error(std::string(procedure) + ": not a resource inside the user folder: " + path));
}

std::string localCopyPath(const std::string& folder, const std::string& name)
{
    return folder + "/" + name;
}

std::string stampPath(const std::string& folder, const std::string& name)
{
    return folder + "/SyncInfo/" + name + ".stamp";
}
} // namespace

void cLuaGGUIWindow::registerCloudProcs()
{
    registerProc(
        "cloudSync",
        [this](const LuaValueList& args, LuaValueList&) {
            cloudRequest(stringArgument(args, 1), false, std::string(), std::string());
        },
        false);
    registerMemberProc("getTextResourceInCloud", &cLuaGGUIWindow::procGetTextResourceInCloud, false);
    registerMemberProc("saveTextResourceInCloud", &cLuaGGUIWindow::procSaveTextResourceInCloud, false);
}

void cLuaGGUIWindow::cloudRequest(const std::string& folder, bool save, const std::string& name,
                                  const std::string& text)
{
    const Model::pStore& store = fState->fStore;
    if (!save)
    {
        const auto record = fState->fSharedPresetLists.find(folder);
        if (record == fState->fSharedPresetLists.end())
            return;
        const int idleRateId = store->find("TamberIdleRate");
        float idleRate = idleRateId >= 0 ? store->getFloat(idleRateId) : kDefaultIdleRate;
        if (!std::isfinite(idleRate))
            idleRate = kDefaultIdleRate;
        const double ticks = double(int64_t(fState->fIdleCounter) - int64_t(record->second.stamp));
        if (!(ticks > kListIntervalSeconds * double(idleRate)))
            return;
    }
    std::string product;
    store->getString(Model::getIdOrThrow(store, "StateProductName"), product);
    std::string problem;
    const std::string endpoint = readCloudEndpoint(*getTamberGlobals(), problem);
    if (endpoint.empty())
    {
        if (gTraceFlag)
            trace("cloudRequest: %s: nothing sent: %s", folder.c_str(), problem.c_str());
        return;
    }

    std::vector<std::pair<std::string, std::string>> fields = {{"product", product}, {"domain", folder}};
    if (save)
    {
        fields.emplace_back("filename", name);
        fields.emplace_back("data", text);
    }
    std::string answer;
    const int32_t status = postCloudRequest(endpoint + kListPath, fields, answer);

    const auto record = fState->fSharedPresetLists.find(folder);
    if (record == fState->fSharedPresetLists.end())
        return;
    // A failed request counts as a request for the throttle, and keeps the list the folder had.
    record->second.stamp = fState->fIdleCounter;
    if (!isSuccess(status))
    {
        trace("cloudRequest: %s: list kept, the endpoint answered status %d", folder.c_str(), static_cast<int>(status));
        return;
    }
    const std::vector<cCloudFileEntry> rows = parseCloudFileList(answer);
    record->second.entries.clear();
    for (const cCloudFileEntry& row : rows)
        record->second.entries.emplace(row.name, row.revision); // a name listed twice keeps its first revision
    store->setString(fState->fSharedPresetsListId, cloudFileListLuaText(rows).c_str(), -1);
}

void cLuaGGUIWindow::writeSyncStamp(const std::string& folder, const std::string& name, const std::string& text)
{
    const pTamberGlobals globals = getTamberGlobals();
    globals->saveTextResource("user", localCopyPath(folder, name).c_str(), false, text, false);
    const cSharedPresetList& record = fState->fSharedPresetLists[folder];
    const auto listed = record.entries.find(name);
    const std::string stamp = listed != record.entries.end() ? std::to_string(listed->second) : kLocalFileStamp;
    globals->saveTextResource("user", stampPath(folder, name).c_str(), false, stamp, false);
}

void cLuaGGUIWindow::procSaveTextResourceInCloud(const LuaValueList& args, LuaValueList&)
{
    const std::string& folder = stringArgument(args, 1);
    const std::string& name = stringArgument(args, 2);
    const std::string& text = stringArgument(args, 4);
    checkCloudNames("saveTextResourceInCloud", folder, name);
    cloudRequest(folder, true, name, text);
    writeSyncStamp(folder, name, text);
}

void cLuaGGUIWindow::procGetTextResourceInCloud(const LuaValueList& args, LuaValueList& results)
{
    const std::string& folder = stringArgument(args, 1);
    const std::string& name = stringArgument(args, 2);
    checkCloudNames("getTextResourceInCloud", folder, name);
    cloudRequest(folder, false, std::string(), std::string());

    const cSharedPresetList& record = fState->fSharedPresetLists[folder];
    const auto listed = record.entries.find(name);
    const pTamberGlobals globals = getTamberGlobals();
    const std::string copyPath = localCopyPath(folder, name);
    const bool hasCopy = globals->resourceExists("user", copyPath.c_str(), false);
    int32_t stampRevision = 0;
    if (hasCopy && globals->resourceExists("user", stampPath(folder, name).c_str(), false))
    {
        std::string stamp;
        globals->getTextResource("user", stampPath(folder, name).c_str(), false, stamp, false);
        if (!stringToInt(stamp, stampRevision))
            stampRevision = 0;
    }
    const bool validStamp = stampRevision != 0;
    const auto localText = [&] {
        std::string copy;
        globals->getTextResource("user", copyPath.c_str(), false, copy, false);
        return copy;
    };

    if (listed == record.entries.end())
    {
        // Not listed: a copy made here (no valid stamp) is the text; a copy of a revision the endpoint no longer
        // lists is not.
        if (hasCopy && !validStamp)
            results.emplace_back(localText());
        return;
    }
    if (hasCopy && validStamp && stampRevision == listed->second)
    {
        results.emplace_back(localText());
        return;
    }

    std::string answer;
    int32_t status = 0;
    std::string problem;
    const std::string endpoint = readCloudEndpoint(*getTamberGlobals(), problem);
    if (!endpoint.empty())
    {
        std::string product;
        fState->fStore->getString(Model::getIdOrThrow(fState->fStore, "StateProductName"), product);
        const std::string url = endpoint + kDownloadPath + escapeUrlSpaces(product + "/" + folder + "/" + name);
        status = postCloudRequest(url, {}, answer);
    }
    if (isSuccess(status) && !answer.empty())
    {
        writeSyncStamp(folder, name, answer);
        results.emplace_back(answer);
        return;
    }
    // No new revision came: the local copy, and the services' error when there is none.
    results.emplace_back(localText());
}
