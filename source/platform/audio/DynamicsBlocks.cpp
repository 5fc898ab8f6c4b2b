/*
 * Pairs four type names with the functions that create those blocks, in the caller's factory;
 * registerStandardBlockTypes runs this last, after the container and transient shaper
 * registrations.
 */
#include "platform/audio/DynamicsBlocks.h"

#include "platform/audio/BlockSystemFactory.h"
#include "platform/audio/CrossoverBlock.h"
#include "platform/audio/GainBlock.h"
#include "platform/audio/LimiterBlock.h"
#include "platform/audio/ShaperFXAutomationBlock.h"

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
