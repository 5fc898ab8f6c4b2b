#include "platform/model/ModelPlugState.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <utility>

#include "platform/model/ModelParamMeta.h"
#include "platform/model/ModelSets.h"
#include "utilities/Alerts.h"
#include "utilities/CSVParser.h"
#include "utilities/StringUtils.h"
#include "utilities/Trace.h"

namespace
{

const char* const kProductName = "StateProductName";
const char* const kCompatibleProducts = "StateCompatibleProducts";
const char* const kStateCounter = "SetStateCounter";

// A product name from the state map; null when the map has none.
const std::string* mapProductName(const std::map<std::string, std::string>& state)
{
    const auto found = state.find(kProductName);
    return found == state.end() ? nullptr : &found->second;
}

// A state is accepted when its product name equals the store's, or is one of
// the fields of the first row of the store's compatible-products list. A name
// missing on either side never matches.
bool isCompatible(const Model::pStore& store, const std::map<std::string, std::string>& state)
{
    const std::string* theirs = mapProductName(state);
    if (!theirs)
        return false;
    const int ownId = store->find(kProductName);
    if (ownId >= 0)
    {
        std::string ours;
        store->getString(ownId, ours);
        if (ours == *theirs)
            return true;
    }
    const int listId = store->find(kCompatibleProducts);
    if (listId < 0)
        return false;
    std::string list;
    store->getString(listId, list);
    const cCSVParser parser(list.c_str(), -1, ',', '"', '\r', '\n');
    if (parser.rows.empty())
        return false;
    for (const auto& field : parser.rows.front())
        if (std::strcmp(field.data(), theirs->c_str()) == 0)
            return true;
    return false;
}

void restoreFloatDefault(const Model::pStore& store, int id, const char* name)
{
    Model::cMetaData meta;
    int defaultId = Model::findOrCreateAttribute(store, id, "Default", false, Model::kTypeFloat);
    float value = 0.0f;
    // A "Default" attribute that is no finite number (a script's 0/0) counts as none: the metadata's default, which
    // is always finite, stands in for it.
    if (defaultId >= 0 && !std::isfinite(store->getFloat(defaultId)))
    {
        trace("setPlugState: %s.Default is no finite number, ignored", name);
        defaultId = -1;
    }
    if (defaultId >= 0)
    {
        value = store->getFloat(defaultId);
        if (Model::loadMeta(store, id, meta) && meta.defaultValue != value)
            showAlert(std::string("setPlugState: mismatching default: ") + name);
    }
    else if (Model::loadMeta(store, id, meta))
        value = meta.defaultValue;
    else
        showAlert(std::string("setPlugState: no default: ") + name);
    store->setFloat(id, value);
}

void restoreStringDefault(const Model::pStore& store, int id, const char* name)
{
    Model::cMetaData meta;
    const int defaultId = Model::findOrCreateAttribute(store, id, "Default", false, Model::kTypeString);
    std::string text;
    if (defaultId >= 0)
    {
        store->getString(defaultId, text);
        if (Model::loadMeta(store, id, meta) && (meta.defaultText ? *meta.defaultText : std::string()) != text)
            showAlert(std::string("setPlugState: mismatching default: ") + name);
    }
    else if (Model::loadMeta(store, id, meta))
        text = meta.defaultText ? *meta.defaultText : std::string();
    else
        showAlert(std::string("setPlugState: no default: ") + name);
    store->setString(id, text.c_str(), -1);
}

// The value a saved float member restores to, or none when its text is refused. A blob from outside
// may hold any text: a text that is not one plain decimal number, or no finite one, is refused (the
// member keeps its value); one outside the member's range is limited to it; both are logged,
// whatever the verbose switch says.
std::optional<float> restoredFloat(const Model::pStore& store, int id, const char* name, const std::string& text)
{
    double value = 0.0;
    const bool decimal = decimalTextToDouble(text, value);
    if (!decimal || !std::isfinite(value))
    {
        trace("setPlugState: %s = %s is %s, kept %s", name, text.c_str(),
              decimal ? "no finite number" : "not a number",
              formatDoubleC("%.9g", static_cast<double>(store->getFloat(id))).c_str());
        return std::nullopt;
    }
    Model::cMetaData meta;
    const bool hasMeta = Model::loadMeta(store, id, meta);
    if (!std::isfinite(static_cast<float>(value)))
    {
        // A value beyond float's range is still a side of the range, not "no number".
        if (!hasMeta)
        {
            trace("setPlugState: %s = %s is beyond a float, kept %s", name, text.c_str(),
                  formatDoubleC("%.9g", static_cast<double>(store->getFloat(id))).c_str());
            return std::nullopt;
        }
        const float limited =
            value > 0 ? std::max(meta.scale.min, meta.scale.max) : std::min(meta.scale.min, meta.scale.max);
        trace("setPlugState: %s = %s is out of range, limited to %s", name, text.c_str(),
              formatDoubleC("%.9g", static_cast<double>(limited)).c_str());
        return limited;
    }
    auto restored = static_cast<float>(value);
    if (hasMeta)
    {
        const float low = std::min(meta.scale.min, meta.scale.max);
        const float high = std::max(meta.scale.min, meta.scale.max);
        if (restored < low || restored > high)
        {
            const float limited = std::clamp(restored, low, high);
            trace("setPlugState: %s = %s is out of range, limited to %s", name, text.c_str(),
                  formatDoubleC("%.9g", static_cast<double>(limited)).c_str());
            restored = limited;
        }
    }
    return restored;
}

// A member of the state's set, held (see holdMembers) with the name it has while held.
struct cHeldMember
{
    int id;
    std::string name;
};

// The members of set object setId that are still members, each held by claims until claims go. A graph's claims
// may end on another thread while a state is saved or restored: a member they free loses its name and its id may go
// to another object, so a member read or written after that would be saved under "" or restore into another object.
// A member found by its name through claims cannot be freed while they last; one freed before that, or whose id has
// since gone to an object outside the set, is no member any more and is left out.
std::vector<cHeldMember> holdMembers(const Model::pStore& store, int setId, const Model::ObjectClaims& claims)
{
    const std::vector<int32_t> listed = Model::readSetMembers(store, setId);
    std::vector<cHeldMember> held;
    held.reserve(listed.size());
    {
        // Only around the look-ups: a listener called by a write later must not make objects under these claims.
        const Model::cScopedObjectClaims scope(store, claims);
        for (const int id : listed)
        {
            std::string name;
            store->getName(id, name); // "" for a freed id
            if (!name.empty() && store->find(name.c_str()) == id)
                held.push_back({id, std::move(name)});
        }
    }
    // Held ones cannot leave the set by being freed now: one that is no longer listed took a freed member's id.
    const std::vector<int32_t> members = Model::readSetMembers(store, setId);
    held.erase(std::remove_if(held.begin(), held.end(),
                              [&](const cHeldMember& member) {
                                  return std::find(members.begin(), members.end(), member.id) == members.end();
                              }),
               held.end());
    return held;
}

} // namespace

void getPlugState(const Model::pStore& store, std::map<std::string, std::string>& out, const std::string& setName)
{
    cTraceScope scope(true);
    scope.enter("%s", __PRETTY_FUNCTION__);
    const int setId = Model::getIdOrThrow(store, setName.c_str());
    const Model::ObjectClaims claims = store->createObjectClaims();
    const std::vector<cHeldMember> members = holdMembers(store, setId, claims);
    for (size_t position = 0; position < members.size(); ++position)
    {
        const int id = members[position].id;
        const std::string& name = members[position].name;
        std::string text;
        if (store->getType(id) == Model::kTypeFloat)
        {
            text = formatDoubleC("%.9g", static_cast<double>(store->getFloat(id)));
        }
        else
            store->getString(id, text);
        out[name] = text;
        cTraceScope member(store->isMonitored(id) || gTraceFlag);
        member.enter("%3d: %s = %s", static_cast<int>(position), name.c_str(), text.c_str());
    }
}

cPlugStateResult setPlugState(const Model::pStore& store, const std::map<std::string, std::string>& state,
                              const std::string& setName, ePlugStateRule rule)
{
    cTraceScope scope(true);
    scope.enter("%s", __PRETTY_FUNCTION__);
    cPlugStateResult result;
    if (!isCompatible(store, state))
    {
        if (gTraceFlag)
            trace("Got incompatible state");
        return result;
    }
    const int setId = Model::getIdOrThrow(store, setName.c_str());
    // Held until the last write: none of them can be freed and its id given to another object in between.
    const Model::ObjectClaims claims = store->createObjectClaims();
    std::vector<cHeldMember> members = holdMembers(store, setId, claims);

    // Every member's value is read before anything is written, so a refused state changes nothing.
    struct cRestore
    {
        int id;
        std::string name;
        const std::string* text; // null: the map lacks the member
        std::optional<float> value;
    };
    std::vector<cRestore> restores;
    restores.reserve(members.size());
    for (cHeldMember& member : members)
    {
        cRestore restore{member.id, std::move(member.name), nullptr, std::nullopt};
        const int id = restore.id;
        const std::string& name = restore.name;
        const auto found = state.find(name);
        restore.text = found == state.end() ? nullptr : &found->second;
        if (!restore.text)
            result.missing.emplace_back(name);
        else if (store->getType(id) == Model::kTypeFloat)
        {
            restore.value = restoredFloat(store, id, name.c_str(), *restore.text);
            if (!restore.value)
                result.refused.emplace_back(name);
        }
        restores.push_back(std::move(restore));
    }
    if ((rule != ePlugStateRule::kPerMember && !result.refused.empty()) ||
        (rule == ePlugStateRule::kWholeAndComplete && !result.missing.empty()))
        return result;
    // Looked up before the first write: a store without the counter refuses the state whole.
    const int counterId = Model::getIdOrThrow(store, kStateCounter);

    for (size_t position = 0; position < restores.size(); ++position)
    {
        const cRestore& restore = restores[position];
        const bool isFloat = store->getType(restore.id) == Model::kTypeFloat;
        if (restore.text)
        {
            cTraceScope member(store->isMonitored(restore.id) || gTraceFlag);
            member.enter("%3d: %s = %s", static_cast<int>(position), restore.name.c_str(), restore.text->c_str());
            if (!isFloat)
                store->setString(restore.id, restore.text->c_str(), -1);
            else if (restore.value)
                store->setFloat(restore.id, *restore.value);
            continue;
        }
        if (gTraceFlag)
            trace("not in state: %s (will be set to default)", restore.name.c_str());
        if (isFloat)
            restoreFloatDefault(store, restore.id, restore.name.c_str());
        else
            restoreStringDefault(store, restore.id, restore.name.c_str());
    }
    store->setFloat(counterId, store->getFloat(counterId) + 1.0f);
    result.applied = true;
    return result;
}
