#pragma once
// Registration of the product chain's block types with a block factory.

namespace Block
{

class cBlockFactory;

/** Registers the dynamics blocks ("cShaperFXAutomation", "cCrossover", "cLimiter", "cGain", "cTransientShaper",
    "cSimpleComp", "cClickFix", "cStereoWidth") and the meter and routing blocks with factory. */
void registerDynamicsBlocks(cBlockFactory& factory);

} // namespace Block
