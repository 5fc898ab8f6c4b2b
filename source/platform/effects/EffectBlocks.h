#pragma once
// Registration of the effect block types with a block factory.

namespace Block
{

class cBlockFactory;

/** Registers "cFlutter", "cSimpleReverb", "cReso1", "cReso12", "cChorus", "cWobbler", "cPhaser", "cTremolo", "cSampleDegrader", "cBitColor", "cDelay", "cSmoothDelay" and "cPitchShifter" with factory. */
void registerEffectBlocks(cBlockFactory& factory);

} // namespace Block
