#pragma once
// Registration of the effect block types with a block factory.

namespace Block
{

class cBlockFactory;

/** Registers "cFlutter" and "cSimpleReverb" with factory. */
void registerEffectBlocks(cBlockFactory& factory);

} // namespace Block
