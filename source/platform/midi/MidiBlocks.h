#pragma once
// The MIDI block types, listed once for a block factory.

#include "platform/blocks/BlockSystemFactory.h"

namespace Block
{

/** The MIDI block types (players, recorders, triggers, filters and transforms). */
tBlockTypes midiBlockTypes();

} // namespace Block
