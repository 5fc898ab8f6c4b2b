#include "tamber/instance/TamberInstanceState.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <string>

#include "platform/PlugWrap/HostParameters.h"
#include "platform/model/ModelPlugState.h"
#include "tamber/instance/TamberHostParams.h"
#include "utilities/StringUtils.h"
#include "utilities/Trace.h"

namespace
{

const char* const kStateSet = "Set_State";

// The name of the process-wide lock held while a state is applied to this store's instance.
std::string setStateMutexName(const Model::pStore& store)
{
    const int id = store->find("InstanceId");
    const int instanceId = id < 0 ? 0 : static_cast<int>(store->getFloat(id));
    char name[32];
    std::snprintf(name, sizeof name, "SetState%d", instanceId);
    return name;
}

// Builds that wrote number texts in the host's locale saved a host value under a comma-decimal locale with a comma
// for its point ("0,800000012"), and read it back there: their projects must still bring back their sound. A text that
// is one plain decimal number once its only comma is a point (and has no point of its own) is read so, and text is
// rewritten in the form the store reads; any other text is left as it is.
bool readDecimalComma(std::string& text, double& value)
{
    const size_t comma = text.find(',');
    if (comma == std::string::npos || text.find(',', comma + 1) != std::string::npos ||
        text.find('.') != std::string::npos)
        return false;
    std::string pointed = text;
    pointed[comma] = '.';
    if (!decimalTextToDouble(pointed, value))
        return false;
    text = std::move(pointed);
    return true;
}

// Host-exposed members hold the normalised value the host shows, so a restored one is a finite
// number from 0 to 1: a number outside is limited to it, a non-finite one keeps the current value
// (under a rule that refuses such a text, the text is left for setPlugState to refuse the state
// whole), and a text that is no number is left for setPlugState to refuse.
PlugWrap::tPlugState limitHostValues(const Model::pStore& store, cTamberHostParams* params,
                                     const PlugWrap::tPlugState& state, ePlugStateRule rule)
{
    PlugWrap::tPlugState limited = state;
    if (!params)
        return limited;
    const int32_t count = params->getParamCount();
    for (int32_t i = 0; i < count; ++i)
    {
        const auto found = limited.find(params->getParamName(i));
        if (found == limited.end())
            continue;
        double value = 0.0;
        if (!decimalTextToDouble(found->second, value) && !readDecimalComma(found->second, value))
            continue;
        if (std::isfinite(value) && value >= 0.0 && value <= 1.0)
        {
            // A choice holds one of its steps: a value between them (a foreign or damaged state) would show one
            // choice in the host while the laws, which read the steps alone, keep another. It goes to the
            // nearest step, as the host's choice parameter would send it.
            const int32_t steps = params->getParamStepCount(i);
            if (steps < 2 || steps > PlugWrap::kMaxChoiceSteps)
                continue;
            const double last = static_cast<double>(steps - 1);
            const double snapped = std::round(value * last) / last;
            if (std::fabs(snapped - value) < 1e-6) // a step as a float prints it
                continue;
            const std::string text = formatDoubleC("%.9g", snapped);
            trace("setState: %s = %s lies between steps, restored as %s", found->first.c_str(), found->second.c_str(),
                  text.c_str());
            found->second = text;
            continue;
        }
        if (!std::isfinite(value) && rule != ePlugStateRule::kPerMember)
            continue;
        const int id = store->find(found->first.c_str());
        const double replacement = std::isfinite(value) ? std::clamp(value, 0.0, 1.0)
                                   : id >= 0            ? static_cast<double>(store->getFloat(id))
                                                        : 0.0;
        const std::string text = formatDoubleC("%.9g", replacement);
        trace("setState: %s = %s is %s, restored as %s", found->first.c_str(), found->second.c_str(),
              std::isfinite(value) ? "out of range" : "no finite number", text.c_str());
        found->second = text;
    }
    return limited;
}

// One apply on a guard, from its start to its end however it ends.
class cApplyScope
{
public:
    cApplyScope(cInstanceStateGuard& guard, const Model::pStore& store) : guard(guard)
    {
        guard.beginApply(store, kStateSet);
    }
    ~cApplyScope() { guard.endApply(); }

    cApplyScope(const cApplyScope&) = delete;
    cApplyScope& operator=(const cApplyScope&) = delete;

private:
    cInstanceStateGuard& guard;
};

} // namespace

void cInstanceStateGuard::read(const Model::pStore& store, const std::string& setName, PlugWrap::tPlugState& out)
{
    // Held over the store's read too: an apply cannot begin writing while a save reads the members.
    const std::lock_guard<std::mutex> lock(mutex);
    if (applying > 0 && beforeRead)
    {
        for (const auto& [name, text] : before)
            out[name] = text;
        return;
    }
    getPlugState(store, out, setName);
}

void cInstanceStateGuard::beginApply(const Model::pStore& store, const std::string& setName)
{
    const std::lock_guard<std::mutex> lock(mutex);
    if (applying++ > 0)
        return;
    before.clear();
    beforeRead = false;
    try
    {
        getPlugState(store, before, setName);
        beforeRead = true;
    }
    catch (...)
    {
        // A save meanwhile reads the store as it would without an apply (and fails as that read fails).
        before.clear();
    }
}

void cInstanceStateGuard::endApply() noexcept
{
    const std::lock_guard<std::mutex> lock(mutex);
    if (applying > 0 && --applying == 0)
    {
        before.clear();
        beforeRead = false;
    }
}

void getInstanceState(const Model::pStore& store, cInstanceStateGuard& guard, cTamberHostParams* params,
                      PlugWrap::tPlugState& state)
{
    cTraceScope scope(true);
    scope.enter("virtual void cTamberInstance::getState(std::map<std::string, std::string> &)");
    guard.read(store, kStateSet, state);
    if (!gTraceFlag || !params)
        return;
    const int32_t count = params->getParamCount();
    for (int32_t i = 0; i < count; ++i)
    {
        const float value = params->getParam(i);
        trace("getState() %3d = (%s) %f (%s)", static_cast<int>(i), params->getParamName(i),
              static_cast<double>(value), params->getParamAsText(i, value).c_str());
    }
}

cPlugStateResult applyInstanceState(const Model::pStore& store, cInstanceStateGuard& guard,
                                    const pTamberGlobals& services, cTamberHostParams* params,
                                    const PlugWrap::tPlugState& state, ePlugStateRule rule)
{
    // Held until return, also when applying throws.
    const std::shared_ptr<OrboThreads::MutexLock> lock =
        services ? services->lockMutex(setStateMutexName(store), false) : nullptr;
    // Taken inside the named lock: no other thread's apply is half done when the state before this one is read.
    const cApplyScope applying(guard, store);
    const cPlugStateResult result = setPlugState(store, limitHostValues(store, params, state, rule), kStateSet, rule);
    if (params)
        params->refillAutomationBackup();
    return result;
}

void setInstanceState(const Model::pStore& store, cInstanceStateGuard& guard, const pTamberGlobals& services,
                      cTamberHostParams* params, const PlugWrap::tPlugState& state)
{
    cTraceScope scope(true);
    scope.enter("virtual void cTamberInstance::setState(const std::map<std::string, std::string> &)");
    const cPlugStateResult result =
        applyInstanceState(store, guard, services, params, state, ePlugStateRule::kPerMember);
    if (!result.applied)
    {
        // Nothing was written: the log says why the project's settings did not come back.
        const auto product = state.find("StateProductName");
        trace("setState: refused, the state %s; the current settings are kept",
              product == state.end() ? "names no product" : ("is of another product (" + product->second + ")").c_str());
    }
}
