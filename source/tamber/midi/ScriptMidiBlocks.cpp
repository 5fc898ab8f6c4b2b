/*
 * Hands a block factory a static table that pairs one type name with its creation function.
 */
#include "tamber/midi/ScriptMidiBlocks.h"

#include "platform/blocks/BlockSystemFactory.h"
#include "tamber/midi/LuaMidiProcessor.h"

namespace Block
{

tBlockTypes scriptMidiBlockTypes()
{
    static constexpr cBlockType kTypes[] = {
        {"cLuaMidiProcessor", &createLuaMidiProcessorBlock},
    };
    return kTypes;
}

} // namespace Block
