// The audio graph of the window's scripts: createBlock and connect build a
// root container that the window keeps under construction, swapAudioRoot hands
// it to the engine and starts a fresh one, setOfflineRendering switches the
// instance's continuous offline rendering. The hand-overs (roots, and the
// sample data of the sample procedures) go through two-slot holders keyed by
// the id of their count object, which the engine (or a sampler block) changes
// when it adopts what was handed over; the window's change handler then
// acknowledges the slot, freeing the object the audio side let go here, on the
// message thread.

#include <map>
#include <stdexcept>
#include <string>
#include <utility>

#include "platform/blocks/BlockSystemContainer.h"
#include "tamber/engine/CreateBlockCall.h"
#include "tamber/engine/TamberAudioEngineEnvironment.h"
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

Block::pBlock cLuaGGUIWindow::createEmptyRootBlock(const Block::pBlockFactory& factory)
{
    return createRootBlock(factory, fState->fStore, makeGlobalsBusLayoutReader(getTamberGlobals()));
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
    // The blocks get the instance's handles and drive manager, as the engine's own blocks do.
    const Block::pBlock block = factory->createBlock(call.toArguments(fState->fStore, fState->fInstanceHandle,
                                                                      fState->fInstanceQueuedHandle,
                                                                      getTamberGlobals(), fState->fDriveManager));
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
    const int32_t pointerId = fState->fStore->find(kAudioRootPtr);
    const int32_t countId = fState->fStore->find(kAudioRootPtrCount);
    if (pointerId == -1 || countId == -1)
        TRACED_THROW(std::runtime_error("swapAudioRoot: no audio engine takes audio roots"));
    // The next root is made first: a failure leaves the root under construction as it was.
    Block::pBlock next = createEmptyRootBlock(factory);

    Block::cContainer::optimisePorts(fState->fRootBlock.get());
    cModelPtrSlot<Block::iBlock>& slot =
        slotFor(fState->fAudioRootSlots, fState->fStore, fState->fObserverHandle, countId, pointerId,
                kUserIdAudioRootAdopted, cModelPtrSlotHandOver<Block::iBlock>(fState->fInstance->getAudioRootHandOver()));
    // A root pending before and never published is released here.
    slot.setPending(std::exchange(fState->fRootBlock, std::move(next)));
    if (!slot.isWaiting())
        slot.publish(fState->fStore);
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
        auto found = fState->fAudioRootSlots.try_emplace(id, -1, nullptr, cModelPtrSlotHandOver<Block::iBlock>(nullptr))
                         .first;
        found->second.acknowledge(fState->fStore);
    }
}

void cLuaGGUIWindow::clearSampleDataSlots()
{
    // Ends every publication while the rest of the window still stands; samples a sampler block still pins are
    // freed by a later collection.
    fState->fSampleDataSlots.clear();
}
