// The effect block types above the platform layer: each family adds its registration here.

#include "tamber/effects/TamberEffectBlocks.h"

#include "platform/blocks/BlockSystemFactory.h"
#include "tamber/effects/NoiseBlock.h"
#include "tamber/effects/NoiseFXBlock.h"

namespace Block
{

tBlockTypes tamberEffectBlockTypes()
{
    static constexpr cBlockType kTypes[] = {
        // Noise recordings of the noise kit piece, followed or gated by the input.
        {"cNoiseFX", &createNoiseFXBlock},
        {"cNoise", &createNoiseBlock},
    };
    return kTypes;
}

} // namespace Block
