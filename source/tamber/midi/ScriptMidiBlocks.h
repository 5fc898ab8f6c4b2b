#pragma once
// The MIDI block types that need the tamber layers (the Lua bridge), listed
// once for a block factory; the others are in midiBlockTypes.

#include "platform/blocks/BlockSystemFactory.h"

namespace Block
{

/** The MIDI block types that run scripts. */
tBlockTypes scriptMidiBlockTypes();

} // namespace Block
