#include "platform/midi/MidiBlocks.h"

#include "platform/midi/MidiChordTransformBlock.h"
#include "platform/midi/MidiFilterMapBlock.h"
#include "platform/midi/MidiNoteCountBlock.h"
#include "platform/midi/MidiNoteTriggedFeedbackBlock.h"
#include "platform/midi/MidiPlayerBlock.h"
#include "platform/midi/MidiRecorderBlock.h"
#include "platform/midi/MidiSustainBlock.h"
#include "platform/midi/MidiToParamBlock.h"
#include "platform/midi/MidiToolBlock.h"
#include "platform/midi/MidiTrigBlock.h"
#include "platform/midi/MidiXModBlock.h"
#include "platform/midi/TransientTrigBlock.h"
#include "platform/blocks/BlockSystemFactory.h"

namespace Block
{

void registerMidiBlocks(cBlockFactory& factory)
{
    factory.registerType("cMidiPlayer", &createMidiPlayerBlock);
    factory.registerType("cMidiRecorder", &createMidiRecorderBlock);
    factory.registerType("cMidiSustain", &createMidiSustainBlock);
    factory.registerType("cMidiNoteToFeedback", &createMidiTriggedFeedbackBlock);
    factory.registerType("cMidiNoteCount", &createMidiNoteCountBlock);
    factory.registerType("cMidiTrig", &createMidiTrigBlock);
    factory.registerType("cMidiChordTransform", &createMidiChordTransformBlock);
    factory.registerType("cMidiXMod", &createMidiXModBlock);
    factory.registerType("cTransientTrig", &createTransientTrigBlock);
    factory.registerType("cMidiFilterMap", &createMidiFilterMapBlock);
    factory.registerType("cMidiTool", &createMidiToolBlock);
    factory.registerType("cMidiToParam", &createMidiToParamBlock);
}

} // namespace Block
