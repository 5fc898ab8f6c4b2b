#include "platform/dynamics/DynamicsBlocks.h"

#include "platform/blocks/BlockSystemFactory.h"
#include "platform/dynamics/CrossoverBlock.h"
#include "platform/dynamics/GainBlock.h"
#include "platform/dynamics/LimiterBlock.h"
#include "platform/dynamics/ShaperFXAutomationBlock.h"

namespace Block
{

void registerDynamicsBlocks(cBlockFactory& factory)
{
    factory.registerType("cShaperFXAutomation", &createShaperFXAutomationBlock);
    factory.registerType("cCrossover", &createCrossoverBlock);
    factory.registerType("cLimiter", &createLimiterBlock);
    factory.registerType("cGain", &createGainBlock);
}

} // namespace Block
