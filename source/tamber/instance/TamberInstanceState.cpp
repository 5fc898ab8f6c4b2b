#include "tamber/instance/TamberInstanceState.h"

#include <cstdio>

#include "platform/model/ModelPlugState.h"
#include "tamber/instance/TamberHostParams.h"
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

} // namespace

void getInstanceState(const Model::pStore& store, cTamberHostParams* params, PlugWrap::tPlugState& state)
{
    cTraceScope scope(true);
    scope.enter("virtual void cTamberInstance::getState(std::map<std::string, std::string> &)");
    getPlugState(store, state, kStateSet);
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

void setInstanceState(const Model::pStore& store, const pTamberGlobals& services, cTamberHostParams* params,
                      const PlugWrap::tPlugState& state)
{
    cTraceScope scope(true);
    scope.enter("virtual void cTamberInstance::setState(const std::map<std::string, std::string> &)");
    // Held until return, also when applying throws.
    const std::shared_ptr<OrboThreads::MutexLock> lock =
        services ? services->lockMutex(setStateMutexName(store), false) : nullptr;
    setPlugState(store, state, kStateSet);
    if (params)
        params->refillAutomationBackup();
}
