// Runs arbitrary text as a bus-layout script. Every outcome must be a list or
// one of the documented exceptions; nothing may crash, hang or escape.

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string_view>

#include "platform/PlugWrap/BusesLayout.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    try
    {
        const cBusLayoutList layouts =
            parseBusLayouts(std::string_view(reinterpret_cast<const char*>(data), size), "fuzz");
        for (const cBusLayout& layout : layouts)
            if (layout.inputChannels < static_cast<int32_t>(layout.inputs.size()) ||
                layout.outputChannels < static_cast<int32_t>(layout.outputs.size()))
                __builtin_trap();
        if (!layouts.empty())
            buildBusesProperties(layouts);
        isBusesLayoutSupported(layouts, {{2}, {2}});
    }
    catch (const std::out_of_range&)
    {
    }
    catch (const std::runtime_error&)
    {
    }
    return 0;
}
