#pragma once
// The one list of block types a graph can name: the block framework's own
// containers and every block family of the layers below the engine. It lives
// above all of them, so the block framework itself knows no block family.

#include <span>

#include "platform/blocks/BlockSystemFactory.h"

namespace Block
{

/**
 * The block families every factory of the engine holds besides the
 * containers a factory holds from its construction (containerBlockTypes):
 * one table per subsystem. A subsystem adds its table here when its block
 * types land.
 */
std::span<const tBlockTypes> standardBlockFamilies();

/** Registers every type of the standard families with factory. */
void registerStandardBlockTypes(cBlockFactory& factory);

/** A factory holding every standard block type: the one an engine builds its graphs with. */
pBlockFactory createStandardBlockFactory();

} // namespace Block
