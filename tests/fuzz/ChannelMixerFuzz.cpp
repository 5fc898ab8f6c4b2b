// Reads arbitrary bytes as a kit-piece slot's "ChannelMixer" text. Every text
// is either refused or gives 17 lanes within -1..16; the empty text gives the
// identity.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "tamber/sampler/KPSlotParams.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The slot reads at most 255 bytes of the store's text.
    char text[255];
    const int32_t length = static_cast<int32_t>(size < sizeof(text) ? size : sizeof(text));
    std::memcpy(text, data, static_cast<size_t>(length));
    int32_t map[Block::kKPSlotChannels];
    if (!Block::parseChannelMixer(text, length, map))
        return 0;
    for (int32_t k = 0; k < Block::kKPSlotChannels; ++k)
    {
        if (map[k] < -1 || map[k] >= Block::kKPSlotChannels)
            std::abort();
        if ((length == 0 || text[0] == '\0') && map[k] != k)
            std::abort();
    }
    return 0;
}
