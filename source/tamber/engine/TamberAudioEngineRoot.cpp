/*
 * Turns the bus layouts into the width argument of a container block and has the factory build it.
 * The reader overload fetches the list and forwards to the list overload, which checks the factory
 * first and then lets getLargestBusChannels scan the layouts.
 */
#include "tamber/engine/TamberAudioEngineRoot.h"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "utilities/Exceptions.h"

cBusChannelCounts getLargestBusChannels(const cBusLayoutList& layouts)
{
    if (layouts.empty())
        TRACED_THROW(std::runtime_error(kBusLayoutsEmptyMessage));
    cBusChannelCounts largest;
    for (const cBusLayout& layout : layouts)
    {
        // Inputs and outputs are maximised separately, so the pair may match no single layout: 2
        // in with 8 out and 6 in with 2 out give 6 and 8, and the argument becomes "in,6,out,8".
        largest.fInputs = std::max(largest.fInputs, layout.inputChannels);
        largest.fOutputs = std::max(largest.fOutputs, layout.outputChannels);
    }
    return largest;
}

Block::pBlock createRootBlock(const Block::pBlockFactory& factory, const Model::pStore& store,
                              const cBusLayoutList& layouts)
{
    if (!factory)
        TRACED_THROW(std::invalid_argument("createRootBlock: no block factory"));
    const cBusChannelCounts largest = getLargestBusChannels(layouts);
    const Block::cCreateArguments args{.fPath = "Root",
                                       .fTypeName = "cContainer",
                                       .fStore = store,
                                       .fArgument = "in," + std::to_string(largest.fInputs) + ",out," +
                                                    std::to_string(largest.fOutputs),
                                       .fAddToStateSet = true,
                                       .fAddToPrefixSet = true};
    return factory->createBlock(args);
}

Block::pBlock createRootBlock(const Block::pBlockFactory& factory, const Model::pStore& store,
                              const tBusLayoutReader& reader)
{
    const pBusLayoutList layouts = readBusLayouts(reader);
    return createRootBlock(factory, store, *layouts);
}
