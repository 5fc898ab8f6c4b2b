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

void registerEffectBlocks(cBlockFactory& factory)
{
    factory.registerType("cFlutter", &createFlutterBlock);
    factory.registerType("cSimpleReverb", &createSimpleReverbBlock);
    factory.registerType("cReso1", &createReso1Block);
    factory.registerType("cReso12", &createReso12Block);
    factory.registerType("cResoX", &createResoXBlock);
    factory.registerType("cChorus", &createChorusBlock);
    factory.registerType("cWobbler", &createWobblerBlock);
    factory.registerType("cPhaser", &createPhaserBlock);
    factory.registerType("cTremolo", &createTremoloBlock);
    factory.registerType("cSampleDegrader", &createSampleDegraderBlock);
    factory.registerType("cBitColor", &createBitColorBlock);
    factory.registerType("cDelay", &createDelayBlock);
    factory.registerType("cSmoothDelay", &createSmoothDelayBlock);
    factory.registerType("cPitchShifter", &createPitchShifterBlock);
}

} // namespace Block
