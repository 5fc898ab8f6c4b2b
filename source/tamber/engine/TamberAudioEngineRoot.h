#pragma once
// The root of a block graph: a container "Root" of type "cContainer" whose
// new ports are as wide as the widest bus layout the product offers
// ("in,<largest input channels>,out,<largest output channels>"). The engine
// makes its root with it, and the window makes the roots it builds graphs in.

#include <cstdint>

#include "platform/PlugWrap/BusesLayout.h"
#include "platform/blocks/BlockSystemFactory.h"
#include "platform/model/Model.h"

/** The largest total input and output channel counts of any bus layout. */
struct cBusChannelCounts
{
    int32_t fInputs = 0;
    int32_t fOutputs = 0;
};

/** The largest channel counts of layouts; an empty list throws kBusLayoutsEmptyMessage. */
cBusChannelCounts getLargestBusChannels(const cBusLayoutList& layouts);

/** Makes the root container through factory, its ports sized by layouts. */
Block::pBlock createRootBlock(const Block::pBlockFactory& factory, const Model::pStore& store,
                              const cBusLayoutList& layouts);

/** Makes the root container through factory, its ports sized by the layouts readBusLayouts(reader) gives. */
Block::pBlock createRootBlock(const Block::pBlockFactory& factory, const Model::pStore& store,
                              const tBusLayoutReader& reader);
