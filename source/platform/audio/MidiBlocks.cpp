#include "platform/audio/MidiBlocks.h"

#include "platform/audio/MidiPlayerBlock.h"
#include "platform/audio/MidiRecorderBlock.h"
#include "platform/blocks/BlockSystemFactory.h"

namespace Block
{

void registerMidiBlocks(cBlockFactory& factory)
{
    factory.registerType("cMidiPlayer", &createMidiPlayerBlock);
    factory.registerType("cMidiRecorder", &createMidiRecorderBlock);
}

} // namespace Block
