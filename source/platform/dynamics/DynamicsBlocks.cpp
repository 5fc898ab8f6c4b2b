#include "platform/dynamics/DynamicsBlocks.h"

#include "platform/blocks/BlockSystemFactory.h"
#include "platform/dynamics/ClickFixBlock.h"
#include "platform/dynamics/CrossoverBlock.h"
#include "platform/dynamics/AudioWaveVizBlock.h"
#include "platform/dynamics/GainBlock.h"
#include "platform/dynamics/LimiterBlock.h"
#include "platform/dynamics/MergeBlock.h"
#include "platform/dynamics/MonoToStereoBlock.h"
#include "platform/dynamics/PeakMeasureBlock.h"
#include "platform/dynamics/SelectorBlock.h"
#include "platform/dynamics/ShaperFXAutomationBlock.h"
#include "platform/dynamics/SimpleCompBlock.h"
#include "platform/dynamics/StereoWidthBlock.h"
#include "platform/dynamics/TransientShaperBlock.h"

namespace Block
{

void registerDynamicsBlocks(cBlockFactory& factory)
{
    factory.registerType("cShaperFXAutomation", &createShaperFXAutomationBlock);
    factory.registerType("cCrossover", &createCrossoverBlock);
    factory.registerType("cLimiter", &createLimiterBlock);
    factory.registerType("cGain", &createGainBlock);
    factory.registerType("cTransientShaper", &createTransientShaperBlock);
    factory.registerType("cSimpleComp", &createSimpleCompBlock);
    factory.registerType("cClickFix", &createClickFixBlock);
    factory.registerType("cStereoWidth", &createStereoWidthBlock);
    factory.registerType("cPeakMeasure", &createPeakMeasureBlock);
    factory.registerType("cAudioWaveViz", &createAudioWaveVizBlock);
    factory.registerType("cMonoToStereo", &createMonoToStereoBlock);
    factory.registerType("cMerge", &createMergeBlock);
    factory.registerType("cSelector", &createSelectorBlock);
}

} // namespace Block
