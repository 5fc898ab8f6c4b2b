#pragma once
// Registration of the MIDI block types with a block factory.

namespace Block
{

class cBlockFactory;

/** Registers the MIDI block types ("cMidiPlayer", "cMidiRecorder", …) with factory. */
void registerMidiBlocks(cBlockFactory& factory);

} // namespace Block
