#include "platform/model/ModelPlugState.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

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
    const int defaultId = Model::findOrCreateAttribute(store, id, "Default", false, Model::kTypeFloat);
    float value = 0.0f;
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

} // namespace

void getPlugState(const Model::pStore& store, std::map<std::string, std::string>& out, const std::string& setName)
{
    cTraceScope scope(true);
    scope.enter("%s", __PRETTY_FUNCTION__);
    const int setId = Model::getIdOrThrow(store, setName.c_str());
    const std::vector<int32_t> members = Model::readSetMembers(store, setId);
    for (size_t position = 0; position < members.size(); ++position)
    {
        const int id = members[position];
        const char* name = store->getName(id);
        std::string text;
        if (store->getType(id) == Model::kTypeFloat)
        {
            text = formatDoubleC("%.9g", static_cast<double>(store->getFloat(id)));
        }
        else
            store->getString(id, text);
        out[name] = text;
        cTraceScope member(store->isMonitored(id) || gTraceFlag);
        member.enter("%3d: %s = %s", static_cast<int>(position), name, text.c_str());
    }
}

void setPlugState(const Model::pStore& store, const std::map<std::string, std::string>& state,
                  const std::string& setName)
{
    cTraceScope scope(true);
    scope.enter("%s", __PRETTY_FUNCTION__);
    if (!isCompatible(store, state))
    {
        if (gTraceFlag)
            trace("Got incompatible state");
        return;
    }
    const int setId = Model::getIdOrThrow(store, setName.c_str());
    const std::vector<int32_t> members = Model::readSetMembers(store, setId);
    for (size_t position = 0; position < members.size(); ++position)
    {
        const int id = members[position];
        const char* name = store->getName(id);
        const bool isFloat = store->getType(id) == Model::kTypeFloat;
        const auto found = state.find(name);
        if (found != state.end())
        {
            cTraceScope member(store->isMonitored(id) || gTraceFlag);
            member.enter("%3d: %s = %s", static_cast<int>(position), name, found->second.c_str());
            if (isFloat)
                store->setFloat(id, static_cast<float>(parseLeadingDoubleC(found->second.c_str())));
            else
                store->setString(id, found->second.c_str(), -1);
            continue;
        }
        if (gTraceFlag)
            trace("not in state: %s (will be set to default)", name);
        if (isFloat)
            restoreFloatDefault(store, id, name);
        else
            restoreStringDefault(store, id, name);
    }
    const int counterId = Model::getIdOrThrow(store, kStateCounter);
    store->setFloat(counterId, store->getFloat(counterId) + 1.0f);
}
