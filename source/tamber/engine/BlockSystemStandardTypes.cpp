// The one list of block-type families: every subsystem that brings block
// types lists them in a table of its own, and the standard set is the union
// of those tables, so a factory made anywhere holds the same types.

#include "tamber/engine/BlockSystemStandardTypes.h"

#include "platform/midi/MidiBlocks.h"
#include "platform/dynamics/DynamicsBlocks.h"
#include "platform/effects/EffectBlocks.h"
#include "platform/plugs/PlugChainBlock.h"
#include "tamber/effects/TamberEffectBlocks.h"
#include "tamber/midi/ScriptMidiBlocks.h"
#include "tamber/sampler/SamplerBlocks.h"

namespace Block
{

std::span<const tBlockTypes> standardBlockFamilies()
{
    static const tBlockTypes kFamilies[] = {
        dynamicsBlockTypes(),     effectBlockTypes(),     tamberEffectBlockTypes(), plugChainBlockTypes(),
        midiBlockTypes(),         scriptMidiBlockTypes(), samplerBlockTypes(),
    };
    return kFamilies;
}

void registerStandardBlockTypes(cBlockFactory& factory)
{
    for (const tBlockTypes family : standardBlockFamilies())
        factory.registerTypes(family);
}

pBlockFactory createStandardBlockFactory()
{
    auto factory = std::make_shared<cBlockFactory>();
    registerStandardBlockTypes(*factory);
    return factory;
}

} // namespace Block
