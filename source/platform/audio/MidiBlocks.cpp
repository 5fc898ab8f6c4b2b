/*
 * Enters the MIDI block types, and a transient trigger with them, into the factory passed in, each
 * as a type name paired with the address of its create function; no create function is called
 * here.
 */
#include "platform/audio/MidiBlocks.h"

#include "platform/audio/MidiChordTransformBlock.h"
#include "platform/audio/MidiFilterMapBlock.h"
#include "platform/audio/MidiNoteCountBlock.h"
#include "platform/audio/MidiNoteTriggedFeedbackBlock.h"
#include "platform/audio/MidiPlayerBlock.h"
#include "platform/audio/MidiRecorderBlock.h"
#include "platform/audio/MidiSustainBlock.h"
#include "platform/audio/MidiToParamBlock.h"
#include "platform/audio/MidiToolBlock.h"
#include "platform/audio/MidiTrigBlock.h"
#include "platform/audio/MidiXModBlock.h"
#include "platform/audio/TransientTrigBlock.h"
#include "platform/blocks/BlockSystemFactory.h"

namespace Block
{

void registerMidiBlocks(cBlockFactory& factory)
{
    factory.registerType("cMidiPlayer", &createMidiPlayerBlock);
    factory.registerType("cMidiRecorder", &createMidiRecorderBlock);
    factory.registerType("cMidiSustain", &createMidiSustainBlock);
    // The type name does not follow the function's name here: the factory is given
    // cMidiNoteToFeedback, so changing the string to match createMidiTriggedFeedbackBlock would
    // register the block under a different name.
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
