#pragma once
// The one list of block types a graph can name: the block framework's own
// containers and every block family of the layers below the engine. It lives
// above all of them, so the block framework itself knows no block family.

#include "platform/blocks/BlockSystemFactory.h"

namespace Block
{

/**
 * Registers the block types of every subsystem that brings some: one
 * register call per subsystem. A subsystem adds its call here when its
 * block types land.
 */
void registerStandardBlockTypes(cBlockFactory& factory);

/** A factory holding every standard block type: the one an engine builds its graphs with. */
pBlockFactory createStandardBlockFactory();

} // namespace Block
