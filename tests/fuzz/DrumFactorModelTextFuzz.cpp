// Reads arbitrary bytes as a drum-factor model text, exactly as long as the input (no
// terminating zero), and runs an accepted network once. A refusal is a runtime error;
// nothing may read outside the input, crash or allocate beyond what the text holds.

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string_view>

#include "tamber/samples/DrumFactorNetwork.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    try
    {
        cDrumFactorNetwork network =
            cDrumFactorNetwork::loadFromText(std::string_view(reinterpret_cast<const char*>(data), size));
        sDrumFactorMatrix input;
        input.resize(2, network.getInputSize());
        for (float& v : input.values)
            v = 0.5f;
        network.forward(input);
        if (network.output().rows != 2 || network.output().columns != network.getOutputSize())
            __builtin_trap();
    }
    catch (const std::runtime_error&)
    {
    }
    return 0;
}
