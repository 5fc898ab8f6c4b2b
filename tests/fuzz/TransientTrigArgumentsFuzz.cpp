// Reads arbitrary text as the transient trigger's argument. Nothing may crash, and the
// channel count and window size must stay inside the bounds the block allocates for.

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/midi/TransientTrigBlock.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    const Block::cTransientTrigArguments parsed = Block::parseTransientTrigArgument(text);
    if (parsed.fChannels < 1 || parsed.fChannels > Block::cTransientTrigArguments::kMaxChannels)
        __builtin_trap();
    if (parsed.fWindowSize < 0 || parsed.fWindowSize > Block::cTransientTrigArguments::kMaxWindowPoints)
        __builtin_trap();
    return 0;
}
