// Loads arbitrary bytes as a map network blob (length given, no terminator) and predicts
// with whatever loaded. A blob may be refused (false) and a model may be refused for a
// prediction (invalid_argument); nothing may read outside its buffers or allocate what the
// blob does not hold.

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "tamber/samples/NetworkModel.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    cNetworkModel model;
    model.load(data, size);
    const std::vector<float> features(model.getInput().size(), 0.25f);
    try
    {
        model.predict(features, 0.5f);
    }
    catch (const std::invalid_argument&)
    {
    }
    return 0;
}
