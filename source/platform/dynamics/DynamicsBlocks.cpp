/*
 * Pairs each block type name with the function that creates that block, in one constant table
 * returned to the caller. No block is made here: the table holds only the addresses of the create
 * functions, which the block headers included above declare. A new block type needs its header
 * included and a row added.
 */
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
#include "platform/dynamics/TransientShaperFXBlock.h"

namespace Block
{

tBlockTypes dynamicsBlockTypes()
{
    // Static storage keeps the rows in place after the function returns, so a result that merely
    // refers to them stays valid.
    static constexpr cBlockType kTypes[] = {
        {"cTransientShaperFX", &createTransientShaperFXBlock},
        {"cShaperFXAutomation", &createShaperFXAutomationBlock},
        {"cCrossover", &createCrossoverBlock},
        {"cLimiter", &createLimiterBlock},
        {"cGain", &createGainBlock},
        {"cTransientShaper", &createTransientShaperBlock},
        {"cSimpleComp", &createSimpleCompBlock},
        {"cClickFix", &createClickFixBlock},
        {"cStereoWidth", &createStereoWidthBlock},
        {"cPeakMeasure", &createPeakMeasureBlock},
        {"cAudioWaveViz", &createAudioWaveVizBlock},
        {"cMonoToStereo", &createMonoToStereoBlock},
        {"cMerge", &createMergeBlock},
        {"cSelector", &createSelectorBlock},
    };
    return kTypes;
}

} // namespace Block
