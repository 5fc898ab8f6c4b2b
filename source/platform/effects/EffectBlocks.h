#pragma once
// Registration of the effect block types with a block factory.

namespace Block
{

class cBlockFactory;

/** Registers "cFlutter", "cSimpleReverb", "cReso1" and "cReso12" with factory. */
void registerEffectBlocks(cBlockFactory& factory);

} // namespace Block
