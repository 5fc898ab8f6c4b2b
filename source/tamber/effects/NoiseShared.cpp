#include "tamber/effects/NoiseShared.h"

#include <cmath>

#include "tamber/globals/MultiSample.h"
#include "tamber/globals/TamberGlobals.h"
#include "tamber/sampler/AESamplePlayer.h"
#include "utilities/SaturatingCast.h"

namespace Block
{

cNoiseTypeSet::cNoiseTypeSet(int32_t count)
{
    // "types" below 1 leaves no type: the blocks then pass their input.
    fTypes.resize(count > 0 ? static_cast<size_t>(count) : 0);
}

bool cNoiseTypeSet::load(const std::shared_ptr<iTamberGlobals>& globals)
{
    // The stack table is written by the scan without a lock: read only after it completed.
    if (fLoaded || !globals || !globals->isSampleSetScanComplete())
        return fLoaded;
    for (size_t i = 0; i < fTypes.size(); ++i)
        fTypes[i] = globals->getStackData(kNoiseKitPieceId, static_cast<int32_t>(i));
    fLoaded = true;
    return true;
}

void cNoiseTypeSet::setType(int32_t type, std::shared_ptr<iMultiSample> stack)
{
    if (type >= 0 && type < count())
        fTypes[static_cast<size_t>(type)] = std::move(stack);
    fLoaded = true;
}

int32_t cNoiseTypeSet::indexOf(float value) const noexcept
{
    const int32_t count = this->count();
    if (count == 0)
        return -1;
    // Truncated toward zero; values outside int32 (and NaN) read as out of range.
    int32_t t = truncatedInt32Or(value, -1);
    if (static_cast<uint32_t>(t) >= static_cast<uint32_t>(count))
        t = count - 1;
    return t;
}

bool cNoiseTypeSet::select(int32_t type, cAESamplePlayer& player, float& levelFactor) const noexcept
{
    player.releaseSupplier();
    if (type < 0 || type >= count())
        return false;
    const std::shared_ptr<iMultiSample>& stack = fTypes[static_cast<size_t>(type)];
    if (!stack)
        return false;
    levelFactor = 1.0f;
    float gain = 1.0f;
    iSampleDataLayer* layer = nullptr;
    if (!stack->SelectLayerByVelocity(127, true, &gain, &layer) || layer == nullptr)
        return false;
    const tAESampleSlot* slot = layer->GetCurrentSlot();
    if (slot == nullptr || slot->empty() || (*slot)[0] == nullptr)
        return false;
    return player.setSupplier((*slot)[0]);
}

} // namespace Block
