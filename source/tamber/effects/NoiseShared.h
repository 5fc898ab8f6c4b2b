#pragma once
// What the two noise blocks share: the set of noise types (one multisample of
// the noise kit piece per variant, whose loudest layer's current slot gives
// the recording), the choice of a type from the "NoiseType" value, and the
// click-free level ramp that moves the noise level once per batch.
//
// Threads: the set is loaded on the thread that builds or prepares the block
// (never while the sample-set scan still writes its table); selection and the
// ramp run on the audio thread and allocate nothing.

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/dsp/LinearBatchRamp.h"

class cAESamplePlayer;
class iMultiSample;
class iTamberGlobals;

namespace Block
{

/** Kit piece whose variants 0 … types - 1 are the noise recordings. */
constexpr int32_t kNoiseKitPieceId = 990101;
/** Noise types a block has when its argument names none. */
constexpr int32_t kDefaultNoiseTypes = 7;


/** The noise recordings of one block. */
class cNoiseTypeSet
{
public:
    /** Room for count types (below 1: none). */
    explicit cNoiseTypeSet(int32_t count);

    /**
     * Takes the stacks of the noise kit piece from the services once their
     * sample-set scan has completed; until then (or without services) nothing,
     * and a later call tries again. True once loaded.
     */
    bool load(const std::shared_ptr<iTamberGlobals>& globals);
    /** Sets the stack of type (a bench's own multisample); the set counts as loaded. */
    void setType(int32_t type, std::shared_ptr<iMultiSample> stack);
    /** True once load found a completed scan. */
    bool isLoaded() const noexcept { return fLoaded; }
    /** Number of types (0 when the argument asked for none). */
    int32_t count() const noexcept { return static_cast<int32_t>(fTypes.size()); }
    /** The type a "NoiseType" value selects: truncated; at or above the count, or negative, the last; -1 without types. */
    int32_t indexOf(float value) const noexcept;
    /**
     * Gives player the recording of type: the velocity-127 top layer's current
     * slot, its first place. Without a stack, a layer or a recording there the
     * player is left without supplier. levelFactor is set for a type with a
     * stack (1.0: the stack format carries no level table). True when the
     * player has a supplier now.
     */
    bool select(int32_t type, cAESamplePlayer& player, float& levelFactor) const noexcept;

private:
    std::vector<std::shared_ptr<iMultiSample>> fTypes;
    bool fLoaded = false;
};

} // namespace Block
