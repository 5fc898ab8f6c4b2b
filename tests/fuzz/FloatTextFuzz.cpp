// Reads arbitrary text as a parameter value and prints values back with any number of
// decimals into a small buffer. Nothing may read or write outside the given memory.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "platform/dsp/FloatText.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    const double value = parseFloat(text.c_str());
    char buffer[24];
    int decimals = 0;
    if (size >= 1)
        decimals = static_cast<int8_t>(data[0]);
    formatFloat(decimals, buffer, static_cast<float>(value));
    if (std::memchr(buffer, '\0', sizeof buffer) == nullptr)
        __builtin_trap();
    return 0;
}
