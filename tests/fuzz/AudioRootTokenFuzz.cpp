// Reads arbitrary bytes as the text of "AudioRootPtr", which scripts and
// restored states can overwrite. A text is either refused or names a token
// that formats back to exactly the same text; anything else is a fault.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "tamber/engine/TamberAudioEngineHandOver.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    const std::optional<uint64_t> token = Block::cAudioRootHandOver::parseToken(text);
    if (token && (*token == 0 || Block::cAudioRootHandOver::formatToken(*token) != text))
        std::abort();
    return 0;
}
