#include "platform/model/ModelPlugState.h"

#include <algorithm>
#include <cmath>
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

// The value a saved float member restores to. A blob from outside may hold any text: a value that
// is no finite number keeps the member's current value, one outside the member's range is limited
// to it; both are logged, whatever the verbose switch says.
float restoredFloat(const Model::pStore& store, int id, const char* name, const std::string& text)
{
    double value = 0.0;
    if (!stringToDouble(text, value))
    {
        value = parseLeadingDoubleC(text.c_str());
        trace("setPlugState: %s = %s is not a number, read as %s", name, text.c_str(),
              formatDoubleC("%.9g", value).c_str());
    }
    if (!std::isfinite(value) || !std::isfinite(static_cast<float>(value)))
    {
        const float current = store->getFloat(id);
        // A value beyond float's range is still a side of the range, not "no number".
        Model::cMetaData meta;
        if (std::isfinite(value) && Model::loadMeta(store, id, meta))
        {
            const float limited = value > 0 ? std::max(meta.scale.min, meta.scale.max)
                                            : std::min(meta.scale.min, meta.scale.max);
            trace("setPlugState: %s = %s is out of range, limited to %s", name, text.c_str(),
                  formatDoubleC("%.9g", static_cast<double>(limited)).c_str());
            return limited;
        }
        trace("setPlugState: %s = %s is no finite number, kept %s", name, text.c_str(),
              formatDoubleC("%.9g", static_cast<double>(current)).c_str());
        return current;
    }
    auto restored = static_cast<float>(value);
    Model::cMetaData meta;
    if (Model::loadMeta(store, id, meta))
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
                store->setFloat(id, restoredFloat(store, id, name, found->second));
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
