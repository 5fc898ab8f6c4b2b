/*
 * Pairs each effect's type string with the function that makes its block, so that code holding the
 * table can create an effect by name without knowing its class.
 */
#include "platform/effects/EffectBlocks.h"

#include "platform/blocks/BlockSystemFactory.h"
#include "platform/effects/BitColorBlock.h"
#include "platform/effects/ChorusBlock.h"
#include "platform/effects/DelayBlock.h"
#include "platform/effects/FlutterBlock.h"
#include "platform/effects/PhaserBlock.h"
#include "platform/effects/PitchShifterBlock.h"
#include "platform/effects/Reso12Block.h"
#include "platform/effects/Reso1Block.h"
#include "platform/effects/ResoXBlock.h"
#include "platform/effects/SampleDegraderBlock.h"
#include "platform/effects/SimpleReverbBlock.h"
#include "platform/effects/SmoothDelayBlock.h"
#include "platform/effects/TremoloBlock.h"
#include "platform/effects/WobblerBlock.h"

namespace Block
{

// Runs no creator itself: it hands out the addresses of the create functions from one constant
// table.
tBlockTypes effectBlockTypes()
{
    // A new effect needs a row here and its header included above; the type "cDelay", for example,
    // leads to createDelayBlock.
    static constexpr cBlockType kTypes[] = {
        {"cFlutter", &createFlutterBlock},
        {"cSimpleReverb", &createSimpleReverbBlock},
        {"cReso1", &createReso1Block},
        {"cReso12", &createReso12Block},
        {"cResoX", &createResoXBlock},
        {"cChorus", &createChorusBlock},
        {"cWobbler", &createWobblerBlock},
        {"cPhaser", &createPhaserBlock},
        {"cTremolo", &createTremoloBlock},
        {"cSampleDegrader", &createSampleDegraderBlock},
        {"cBitColor", &createBitColorBlock},
        {"cDelay", &createDelayBlock},
        {"cSmoothDelay", &createSmoothDelayBlock},
        {"cPitchShifter", &createPitchShifterBlock},
    };
    // The array is static, so a result that refers to its rows stays valid after the return.
    return kTypes;
}

} // namespace Block
