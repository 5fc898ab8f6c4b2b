// Parses arbitrary text as a gain stage's argument. Every outcome must be an argument
// set or a format error; nothing may crash, and no name may keep a marker character.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/dynamics/GainDSP.h"
#include "utilities/Exceptions.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    try
    {
        const cGainArguments args = parseGainArguments(std::string_view(reinterpret_cast<const char*>(data), size));
        if (args.channelCount < 0)
            __builtin_trap();
        for (const cGainTermSpec& term : args.terms)
            if (term.key.find_first_of("!$*") != std::string::npos)
                __builtin_trap();
    }
    catch (const xRZFormatException&)
    {
    }
    return 0;
}
