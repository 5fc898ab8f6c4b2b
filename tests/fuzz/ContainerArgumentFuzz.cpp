// Reads arbitrary text as a container's argument. Every input must give two
// channel counts that are not negative; nothing may crash or throw.

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/blocks/BlockSystemContainer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const Block::cContainerChannels channels =
        Block::parseContainerArgument(std::string(reinterpret_cast<const char*>(data), size));
    if (channels.fInputs < 0 || channels.fOutputs < 0)
        __builtin_trap();
    return 0;
}
