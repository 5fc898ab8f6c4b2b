// Parses arbitrary text as the argument of a merge, a selector and a mono-to-stereo block.
// Counts must stay within the routing limits and the mono-to-stereo input within one or two
// channels; the only failure allowed is the out-of-range error of a text that is "#" alone.

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "platform/dynamics/MergeBlock.h"
#include "platform/dynamics/MonoToStereoBlock.h"
#include "platform/dynamics/RoutingLimits.h"
#include "platform/dynamics/SelectorBlock.h"
#include "platform/model/Model.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);

    const std::vector<int32_t> counts = Block::parseMergeArgument(text);
    if (counts.size() > static_cast<size_t>(Block::kMaxRoutingInputs))
        __builtin_trap();
    int64_t total = 0;
    for (const int32_t n : counts)
    {
        if (n < 0 || n > Block::kMaxRoutingPortChannels)
            __builtin_trap();
        total += n;
    }
    if (total > Block::kMaxMergedChannels)
        __builtin_trap();

    const Block::cSelectorArguments selector = Block::parseSelectorArgument(text);
    if (selector.inputs < 0 || selector.inputs > Block::kMaxRoutingInputs || selector.channels < 0 ||
        selector.channels > Block::kMaxRoutingPortChannels)
        __builtin_trap();

    static const Model::pStore store = Model::createStore(64);
    try
    {
        const Block::pBlock block = Block::createMonoToStereoBlock(Block::cCreateArguments{
            .fPath = "Root/M2S", .fTypeName = "cMonoToStereo", .fStore = store, .fArgument = text});
        const int32_t channels = block->getPortManager()->getPortChannels(0);
        if (channels < 1 || channels > 2)
            __builtin_trap();
    }
    catch (const std::out_of_range&)
    {
        if (text != "#")
            __builtin_trap();
    }
    return 0;
}
