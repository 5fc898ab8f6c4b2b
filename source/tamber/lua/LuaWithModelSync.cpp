#include "tamber/lua/LuaWithModelSync.h"

#include <stdexcept>
#include <string>

#include "utilities/AudioThreadFailures.h"
#include "utilities/Exceptions.h"
#include "utilities/Trace.h"

namespace
{

// Writes the lines the throw macro writes, for refusals that are only logged.
void traceRefusal(const char* text, int line)
{
    cTraceScope scope(true);
    scope.enter("Exception thrown");
    trace("Exception %s thrown at %s:%d", text, __FILE__, line);
    traceStack();
}

} // namespace

cModelSync::cModelSync() = default;

cModelSync::~cModelSync()
{
    // Listeners end with the handle; the handle must go before its store.
    fObserverHandle.reset();
    fStore.reset();
}

void cModelSync::init(const Model::pStore& store)
{
    fStore = store;
    fObserverHandle = fStore->createObserverHandle(this, false, -1);
    for (cRelationSpecHandler& handler : fRelationSpecs)
        handler.setStore(store);
}

void cModelSync::hookRelationSpecParam(int id)
{
    int slot = -1;
    for (int k = 0; k < kSlotCount; ++k)
    {
        const int32_t bound = fRelationSpecs[k].getSpecId();
        if (bound == id)
            return;
        if (bound == -1)
        {
            slot = k;
            break;
        }
    }
    if (slot < 0)
    {
        traceRefusal("hookRelationSpecParam() NO MORE SLOTS fRelationSpecs", __LINE__);
        return;
    }
    fStore->addListener(fObserverHandle, id, slot, nullptr, false);
    fRelationSpecs[slot].setSpecId(id);
    objectChanged(id, slot);
}

void cModelSync::objectChanged(int id, int userId)
{
    char spec[kSpecBufferSize];
    const int length = fStore->copyString(id, spec, kSpecBufferSize);
    if (length >= kSpecBufferSize)
        TRACED_THROW(std::runtime_error("cModelSync : relationSpec too long"));
    if (static_cast<unsigned>(userId) >= static_cast<unsigned>(kSlotCount))
        TRACED_THROW(std::runtime_error("cModelSync : invalid userId"));
    spec[length < 0 ? 0 : length] = '\0';
    fRelationSpecs[userId].relationSpecUpdated(spec, fObserverHandle);
}

bool cModelSync::isIdle(bool tick, float tickRate)
{
    // A tick steps noise only at a positive rate.
    if (tick && tickRate > 0.0f)
        for (const cRelationSpecHandler& handler : fRelationSpecs)
        {
            if (handler.getSpecId() == -1)
                break;
            if (handler.hasNoise())
                return false;
        }
    return fObserverHandle->countQueued() == 0;
}

void cModelSync::doSync(bool tick, float tickRate, cAudioThreadFailures* quietFailures)
{
    if (tick)
    {
        for (cRelationSpecHandler& handler : fRelationSpecs)
        {
            if (handler.getSpecId() == -1)
                break;
            handler.tickNoise(tickRate);
        }
    }
    for (int flush = 0; flush < kMaxFlushes; ++flush)
    {
        const bool verbose = gTraceFlag && quietFailures == nullptr;
        cTraceScope scope(verbose);
        if (verbose) // the audio thread's pass comes here every host block: no call while quiet
            scope.enter("modelsync: flush %d", flush);
        if (fStore->deliverQueued(fObserverHandle) == 0)
            return;
    }
    // A cycle that never settles comes back every pass: on the audio thread that is every host block.
    if (quietFailures != nullptr)
        quietFailures->note(kModelSyncStuckMessage);
    else
        traceRefusal(kModelSyncStuckMessage, __LINE__);
}
