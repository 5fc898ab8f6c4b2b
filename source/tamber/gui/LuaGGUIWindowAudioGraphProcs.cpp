// The audio graph of the window's scripts: createBlock and connect build a
// root container that the window keeps under construction, swapAudioRoot hands
// it to the engine and starts a fresh one, setOfflineRendering switches the
// instance's continuous offline rendering.
//
// A root under construction has services of its own (Block::cAudioRoot): its
// blocks listen on two handles nothing delivers and register drives in a
// drive manager nothing ticks until the engine adopts the root, so the audio
// thread never reaches a graph the script is still wiring; and the store
// objects its blocks make are claimed by it, freed when it dies unless
// somebody else took them up. swapAudioRoot publishes every root at once: the
// engine adopts the newest at its next prepare, a newer publication frees the
// one it replaced, and the roots the engine let go of are freed here, on the
// message thread, when its count object "AudioRootPtrCount" moves.
//
// The sample data of the sample procedures goes through two-slot holders keyed
// by the id of their count object, which a sampler block changes when it
// adopts what was handed over; the window's change handler then acknowledges
// the slot, freeing the object the audio side let go.

#include <map>
#include <stdexcept>
#include <string>
#include <utility>

#include "platform/blocks/BlockSystemContainer.h"
#include "tamber/engine/CreateBlockCall.h"
#include "tamber/engine/TamberAudioEngineEnvironment.h"
#include "tamber/engine/TamberAudioEngineHandOver.h"
#include "tamber/engine/TamberAudioEngineRoot.h"
#include "tamber/globals/TamberGlobals.h"
#include "tamber/gui/LuaGGUIWindow.h"
#include "tamber/gui/LuaGGUIWindowState.h"
#include "tamber/gui/ModelPtrSlot.h"
#include "utilities/Exceptions.h"

namespace
{
constexpr int kUserIdSampleDataAdopted = 0;
constexpr int kUserIdAudioRootAdopted = 1;
constexpr const char* kAudioRootPtr = "AudioRootPtr";
constexpr const char* kAudioRootPtrCount = "AudioRootPtrCount";

/**
 * The slot of slots for count object countId, writing into pointerId. A new slot (also in place of one the change
 * handler made for an id it did not know) has its count object registered on handle with userId first.
 */
template <typename T>
cModelPtrSlot<T>& slotFor(std::map<int32_t, cModelPtrSlot<T>>& slots, const Model::pStore& store,
                          const Model::ObserverHandle& handle, int32_t countId, int32_t pointerId, int userId,
                          cModelPtrSlotHandOver<T> handOver)
{
    auto found = slots.find(countId);
    if (found != slots.end() && found->second.getPointerId() == pointerId)
        return found->second;
    if (found != slots.end())
        slots.erase(found);
    store->addListener(handle, countId, userId, nullptr, false);
    return slots.try_emplace(countId, pointerId, nullptr, std::move(handOver)).first->second;
}
} // namespace

void cLuaGGUIWindow::registerAudioGraphProcs()
{
    registerMemberProc("createBlock", &cLuaGGUIWindow::procCreateBlock, false);
    registerMemberProc("connect", &cLuaGGUIWindow::procConnect, false);
    registerMemberProc("swapAudioRoot", &cLuaGGUIWindow::procSwapAudioRoot, false);
    registerMemberProc("setOfflineRendering", &cLuaGGUIWindow::procSetOfflineRendering, false);
}

Block::iConstruct& cLuaGGUIWindow::rootUnderConstruction(const char* procedure)
{
    Block::iConstruct* construct = fState->fRootBlock ? fState->fRootBlock->getConstruct() : nullptr;
    if (!construct)
        TRACED_THROW(std::runtime_error(std::string(procedure) + ": the window has no audio root to build in"));
    return *construct;
}

Block::pBlockFactory cLuaGGUIWindow::engineBlockFactory(const char* procedure)
{
    Block::pBlockFactory factory = fState->fInstance ? fState->fInstance->getBlockFactory() : nullptr;
    if (!factory)
        TRACED_THROW(std::runtime_error(std::string(procedure) + ": no audio engine makes blocks"));
    return factory;
}

void cLuaGGUIWindow::startRootUnderConstruction(const Block::pBlockFactory& factory)
{
    Block::pAudioRoot services = Block::makeAudioRootServices(fState->fStore);
    fState->fRootBlock = createRootBlock(factory, fState->fStore, makeGlobalsBusLayoutReader(getTamberGlobals()));
    fState->fRootServices = std::move(services);
}

void cLuaGGUIWindow::procCreateBlock(const LuaBind::LuaValueList& args, LuaBind::LuaValueList&)
{
    // The first missing position is the one named.
    for (size_t position = 1; position <= 4; ++position)
        requireArgument("createBlock", args, position);
    // Everything is read before anything is made: a wrong type changes nothing.
    const cCreateBlockCall call = cCreateBlockCall::read(args);
    Block::iConstruct& root = rootUnderConstruction("createBlock");
    const Block::pBlockFactory factory = engineBlockFactory("createBlock");
    // The blocks get the root's own handles and drive manager, and what they make in the store is the root's.
    const Block::cAudioRoot& services = *fState->fRootServices;
    const Model::cScopedObjectClaims claiming(fState->fStore, services.fObjects);
    const Block::pBlock block = factory->createBlock(call.toArguments(fState->fStore, services.fObserverHandle,
                                                                      services.fParamObserverHandle,
                                                                      getTamberGlobals(), services.fDriveManager));
    root.addBlock(call.fName, block);
}

void cLuaGGUIWindow::procConnect(const LuaBind::LuaValueList& args, LuaBind::LuaValueList&)
{
    requireArgument("connect", args, 1);
    requireArgument("connect", args, 2);
    const std::string from = args[1].asString();
    const std::string to = args[2].asString();
    // The container resolves both ends before it changes anything.
    rootUnderConstruction("connect").connect(from, to);
}

void cLuaGGUIWindow::procSwapAudioRoot(const LuaBind::LuaValueList&, LuaBind::LuaValueList&)
{
    rootUnderConstruction("swapAudioRoot");
    const Block::pBlockFactory factory = engineBlockFactory("swapAudioRoot");
    const std::shared_ptr<Block::cAudioRootHandOver> handOver =
        fState->fInstance ? fState->fInstance->getAudioRootHandOver() : nullptr;
    const int32_t countId = fState->fStore->find(kAudioRootPtrCount);
    if (!handOver || fState->fStore->find(kAudioRootPtr) == -1 || countId == -1)
        TRACED_THROW(std::runtime_error("swapAudioRoot: no audio engine takes audio roots"));
    if (fState->fAudioRootCountId != countId)
    {
        // The engine's adoptions tell the window when the roots it let go of may be freed.
        fState->fStore->addListener(fState->fObserverHandle, countId, kUserIdAudioRootAdopted, nullptr, false);
        fState->fAudioRootCountId = countId;
    }

    // The next root is made first: a failure leaves the root under construction as it was.
    Block::pBlock built = fState->fRootBlock;
    Block::pAudioRoot services = fState->fRootServices;
    startRootUnderConstruction(factory);
    Block::cContainer::optimisePorts(built.get());
    services->fRoot = std::move(built);
    // A root published before and not adopted yet is freed here: the engine adopts the newest.
    handOver->publish(std::move(services));
}

void cLuaGGUIWindow::procSetOfflineRendering(const LuaBind::LuaValueList& args, LuaBind::LuaValueList&)
{
    requireArgument("setOfflineRendering", args, 1);
    const bool on = args[1].asBoolean();
    if (fState->fInstance)
        fState->fInstance->requestOfflineRender(on);
}

void cLuaGGUIWindow::handOverSampleData(const std::string& name, std::shared_ptr<cSampleDataHolder> holder)
{
    const Model::pStore& store = fState->fStore;
    int32_t listId = store->find(name.c_str());
    if (listId == -1)
    {
        listId = store->create(name.c_str(), Model::kTypeString);
        store->setString(listId, "", 0);
    }
    const std::string countName = name + "Count";
    int32_t countId = store->find(countName.c_str());
    if (countId == -1)
    {
        countId = store->create(countName.c_str(), Model::kTypeFloat);
        store->setFloat(countId, 0.0f);
    }
    cModelPtrSlot<cSampleDataHolder>& slot =
        slotFor(fState->fSampleDataSlots, store, fState->fObserverHandle, countId, listId, kUserIdSampleDataAdopted,
                cModelPtrSlotHandOver<cSampleDataHolder>());
    slot.setPending(std::move(holder));
    if (!slot.isWaiting())
        slot.publishIfChanged(store);
}

void cLuaGGUIWindow::acknowledgeHandOver(int id, int userId)
{
    // An id without a slot gets an empty one, which is not waiting: nothing further happens.
    if (userId == kUserIdSampleDataAdopted)
    {
        auto found = fState->fSampleDataSlots.try_emplace(id, -1, nullptr, cModelPtrSlotHandOver<cSampleDataHolder>())
                         .first;
        found->second.acknowledge(fState->fStore);
    }
    else if (userId == kUserIdAudioRootAdopted)
    {
        if (const std::shared_ptr<Block::cAudioRootHandOver> handOver =
                fState->fInstance ? fState->fInstance->getAudioRootHandOver() : nullptr)
            handOver->releaseRetired();
    }
}

void cLuaGGUIWindow::clearSampleDataSlots()
{
    // Ends every publication while the rest of the window still stands; samples a sampler block still pins are
    // freed by a later collection.
    fState->fSampleDataSlots.clear();
}
