#pragma once
// Registration of the product chain's block types with a block factory.

namespace Block
{

class cBlockFactory;

/** Registers "cShaperFXAutomation", "cCrossover", "cLimiter", "cGain", "cTransientShaper",
    "cSimpleComp", "cClickFix" and "cStereoWidth" with factory. */
void registerDynamicsBlocks(cBlockFactory& factory);

} // namespace Block
