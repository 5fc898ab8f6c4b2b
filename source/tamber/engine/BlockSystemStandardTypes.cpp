// The one list of block-type registrations: every subsystem that brings
// block types registers them here with one call, so a factory made anywhere
// holds the same table.

#include "tamber/engine/BlockSystemStandardTypes.h"

#include "platform/midi/MidiBlocks.h"
#include "platform/blocks/BlockSystemContainer.h"
#include "platform/dynamics/DynamicsBlocks.h"
#include "platform/dynamics/TransientShaperFXBlock.h"
#include "platform/effects/EffectBlocks.h"
#include "platform/plugs/PlugChainBlock.h"
#include "tamber/effects/TamberEffectBlocks.h"
#include "tamber/midi/ScriptMidiBlocks.h"
#include "tamber/sampler/SamplerBlocks.h"

namespace Block
{
void registerStandardBlockTypes(cBlockFactory& factory)
{
    registerContainerBlocks(factory);
    registerTransientShaperBlocks(factory);
    registerDynamicsBlocks(factory);
    registerEffectBlocks(factory);
    registerTamberEffectBlocks(factory);
    registerPlugChainBlocks(factory);
    registerMidiBlocks(factory);
    registerScriptMidiBlocks(factory);
    registerSamplerBlocks(factory);
}

pBlockFactory createStandardBlockFactory()
{
    auto factory = std::make_shared<cBlockFactory>();
    registerStandardBlockTypes(*factory);
    return factory;
}

} // namespace Block
