#include "tamber/gui/ModelPtrSlot.h"

#include <stdexcept>
#include <string>

#include "utilities/Exceptions.h"

namespace
{
/** The holder's sample when it has one with frames and channels; null otherwise. */
const cTamberSampleData* sampleOf(const cSampleDataHolder& holder) noexcept
{
    const cTamberSampleData* sample = holder.get();
    return sample && sample->fNumFrames > 0 && sample->fNumChannels > 0 ? sample : nullptr;
}
} // namespace

cModelPtrSlotHandOver<cSampleDataHolder>::cModelPtrSlotHandOver(Block::cSampleSourceHandOver& registry)
    : fRegistry(&registry)
{
}

cModelPtrSlotHandOver<cSampleDataHolder>::tPublication cModelPtrSlotHandOver<cSampleDataHolder>::publish(
    const Model::pStore& store, int32_t pointerId, const std::shared_ptr<cSampleDataHolder>& holder)
{
    if (!store || pointerId < 0)
        TRACED_THROW(std::runtime_error("Sample data has no store object to go into"));
    const cTamberSampleData* sample = holder ? sampleOf(*holder) : nullptr;
    if (!sample)
    {
        store->setString(pointerId, "", 0);
        return std::nullopt;
    }
    // The registry's share keeps the holder, and with it the sample and its cache entry, until it is collected.
    const std::shared_ptr<const Vantor::cAudioSample> shared(holder, sample);
    const Block::cSampleSourceToken token = fRegistry->publish(shared, store.get(), pointerId);
    const std::string list = fRegistry->makeList(token);
    store->setString(pointerId, list.data(), static_cast<int>(list.size()));
    return token;
}

void cModelPtrSlotHandOver<cSampleDataHolder>::release(tPublication publication)
{
    if (!publication)
        return;
    fRegistry->release(*publication);
    fRegistry->collect();
}

bool cModelPtrSlotHandOver<cSampleDataHolder>::sameContent(const cSampleDataHolder& a,
                                                          const cSampleDataHolder& b) noexcept
{
    // A sample's channel table points into the sample itself: two holders have equal tables exactly when they
    // hold the same sample (or both none).
    return sampleOf(a) == sampleOf(b);
}

bool cModelPtrSlotHandOver<cSampleDataHolder>::changesNothing(const Model::pStore& store, int32_t pointerId,
                                                            const cSampleDataHolder& holder)
{
    if (sampleOf(holder) || !store || pointerId < 0 || store->getType(pointerId) != Model::kTypeString)
        return false;
    std::string current;
    store->getString(pointerId, current);
    return current.empty();
}
