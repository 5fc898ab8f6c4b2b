#pragma once
// Registration of the MIDI block types that need the tamber layers (the Lua
// bridge) with a block factory; the others register through registerMidiBlocks.

namespace Block
{

class cBlockFactory;

/** Registers "cLuaMidiProcessor" with factory. */
void registerScriptMidiBlocks(cBlockFactory& factory);

} // namespace Block
