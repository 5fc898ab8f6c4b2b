#pragma once
// Registration of the sampler block types with a block factory.

namespace Block
{

class cBlockFactory;

/** Registers the sampler block types (players, samplers, recorders) with factory. */
void registerSamplerBlocks(cBlockFactory& factory);

} // namespace Block
