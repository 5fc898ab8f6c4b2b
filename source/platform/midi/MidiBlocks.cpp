/*
 * Pairs the name of each MIDI block type with the function that makes it, in one constant table
 * that a block factory can take over whole. A new block needs its header included above and a row
 * in the table.
 */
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

tBlockTypes midiBlockTypes()
{
    // Static storage keeps the rows valid after the return, should the result merely refer to
    // them. The string and the function name may differ, as with cMidiNoteToFeedback, so neither
    // can be derived from the other.
    static constexpr cBlockType kTypes[] = {
        {"cMidiPlayer", &createMidiPlayerBlock},
        {"cMidiRecorder", &createMidiRecorderBlock},
        {"cMidiSustain", &createMidiSustainBlock},
        {"cMidiNoteToFeedback", &createMidiTriggedFeedbackBlock},
        {"cMidiNoteCount", &createMidiNoteCountBlock},
        {"cMidiTrig", &createMidiTrigBlock},
        {"cMidiChordTransform", &createMidiChordTransformBlock},
        {"cMidiXMod", &createMidiXModBlock},
        {"cTransientTrig", &createTransientTrigBlock},
        {"cMidiFilterMap", &createMidiFilterMapBlock},
        {"cMidiTool", &createMidiToolBlock},
        {"cMidiToParam", &createMidiToParamBlock},
    };
    return kTypes;
}

} // namespace Block
