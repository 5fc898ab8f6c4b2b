#pragma once
// Registration of the effect block types that need the framework's services
// (sample sets, the sample player) with a block factory.

namespace Block
{

class cBlockFactory;

/** Registers "cNoiseFX" and "cNoise". */
void registerTamberEffectBlocks(cBlockFactory& factory);

} // namespace Block
