#include "tamber/midi/ScriptMidiBlocks.h"

#include "platform/blocks/BlockSystemFactory.h"
#include "tamber/midi/LuaMidiProcessor.h"

namespace Block
{

void registerScriptMidiBlocks(cBlockFactory& factory)
{
    factory.registerType("cLuaMidiProcessor", &createLuaMidiProcessorBlock);
}

} // namespace Block
