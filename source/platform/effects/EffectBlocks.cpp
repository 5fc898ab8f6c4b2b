#include "platform/effects/EffectBlocks.h"

#include "platform/blocks/BlockSystemFactory.h"
#include "platform/effects/FlutterBlock.h"
#include "platform/effects/SimpleReverbBlock.h"

namespace Block
{

void registerEffectBlocks(cBlockFactory& factory)
{
    factory.registerType("cFlutter", &createFlutterBlock);
    factory.registerType("cSimpleReverb", &createSimpleReverbBlock);
}

} // namespace Block
