/*
 * Turns a byte blob into a chain of fully connected layers and runs one feature vector through it.
 * Loading walks a table of layer records and the float data behind it in step, and each layer's
 * input count is the output count of the layer before. Prediction fills the member input vector,
 * then hands each layer's outputValues to the next layer as its input. Both steps write members,
 * so a prediction must not overlap a load or another prediction on the same object.
 */
#include "tamber/samples/NetworkModel.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>

namespace
{

// Builds the value from single bytes, so the address needs no alignment and the host's byte order
// does not matter. The casts come before the shifts because a byte promoted to int would shift
// into the sign bit at 24.
uint32_t readWord(const uint8_t* at) noexcept
{
    return static_cast<uint32_t>(at[0]) | static_cast<uint32_t>(at[1]) << 8 | static_cast<uint32_t>(at[2]) << 16 |
           static_cast<uint32_t>(at[3]) << 24;
}

/** count little-endian 32-bit floats from at into out. */
void readFloats(const uint8_t* at, size_t count, float* out) noexcept
{
    for (size_t i = 0; i < count; ++i)
    {
        const uint32_t bits = readWord(at + 4 * i);
        std::memcpy(&out[i], &bits, sizeof bits);
    }
}

} // namespace

cNetworkModel::cLayer::cLayer(uint32_t type, int32_t inputs, int32_t outputs) : type(type), inputs(inputs), outputs(outputs)
{
    // The product is taken in 64 bits so it cannot overflow before the check. Both counts are
    // tested for sign as well, since two negative counts give a positive product.
    const int64_t weightCount = static_cast<int64_t>(inputs) * outputs;
    if (inputs < 0 || outputs < 0 || weightCount > std::numeric_limits<int32_t>::max())
        throw std::length_error("Network model layer: negative or too large a weight count");
    weights.assign(static_cast<size_t>(weightCount), 0.0f);
    biases.assign(static_cast<size_t>(outputs), 0.0f);
    outputValues.assign(static_cast<size_t>(outputs), 0.0f);
}

void cNetworkModel::cLayer::forward(const float* input) noexcept
{
    for (int32_t j = 0; j < outputs; ++j)
    {
        float acc = biases[static_cast<size_t>(j)];
        const float* w = weights.data() + static_cast<size_t>(j) * static_cast<size_t>(inputs);
        for (int32_t i = 0; i < inputs; ++i)
            acc += input[i] * w[i];
        if (type == 1)
            acc = acc > 0.0f ? acc : 0.0f;
        else if (type == 2)
            acc = 1.0f / (1.0f + std::exp(-acc));
        outputValues[static_cast<size_t>(j)] = acc;
    }
}

bool cNetworkModel::load(const uint8_t* blob, size_t length)
{
    if (blob == nullptr || length < 8)
        return false;
    const int32_t inputSize = static_cast<int32_t>(readWord(blob));
    const int32_t layerCount = static_cast<int32_t>(readWord(blob + 4));
    // Layers without weights bound no input size by the bytes present: a stated limit does.
    if (inputSize < 0 || inputSize > kMaxInputSize || layerCount < 0)
        return false;
    // Two leading words plus two per layer, four bytes each: 3 layers need 32 bytes.
    const uint64_t headerBytes = (2 * static_cast<uint64_t>(layerCount) + 2) * 4;
    if (length < headerBytes)
        return false;

    uint64_t position = headerBytes;
    int32_t inputs = inputSize;
    for (int32_t k = 0; k < layerCount; ++k)
    {
        const int32_t outputs = static_cast<int32_t>(readWord(blob + 8 + 8 * static_cast<size_t>(k)));
        const uint32_t type = readWord(blob + 12 + 8 * static_cast<size_t>(k));
        if (outputs < 0)
            return false;
        // The whole layer must be present before any of it is allocated.
        const uint64_t weightCount = static_cast<uint64_t>(inputs) * static_cast<uint64_t>(outputs);
        const uint64_t layerBytes = (weightCount + static_cast<uint64_t>(outputs)) * 4;
        // position never exceeds length here, so the subtraction cannot wrap.
        if (layerBytes > length - position)
            return false;
        cLayer& layer = layers.emplace_back(type, inputs, outputs);
        readFloats(blob + position, layer.weights.size(), layer.weights.data());
        readFloats(blob + position + 4 * weightCount, layer.biases.size(), layer.biases.data());
        position += layerBytes;
        inputs = outputs;
    }
    input.resize(static_cast<size_t>(inputSize), 0.0f);
    return position == length;
}

std::vector<float> cNetworkModel::predict(const std::vector<float>& features, float druminess)
{
    if (layers.empty() || input.empty())
        throw std::invalid_argument("Network model: no layers or no input to predict with");
    const size_t P = input.size();
    if (features.size() < P - 1)
        throw std::invalid_argument("Network model: fewer features than the model's inputs");
    size_t available = P;
    // forward reads as many floats as the layer declares, without a bound. A second load appends
    // layers behind the first set, and this check catches a join whose sizes differ.
    for (const cLayer& layer : layers)
    {
        if (static_cast<size_t>(layer.inputs) != available)
            throw std::invalid_argument("Network model: the layers do not chain");
        available = static_cast<size_t>(layer.outputs);
    }

    float sum = 0.0f;
    for (size_t i = 0; i + 1 < P; ++i)
    {
        sum += features[i];
        input[i] = std::sqrt(features[i]);
    }
    // Features 1 and 3 sum to 4, so their roots 1 and 1.732 are scaled by 0.5 to 0.5 and 0.866,
    // whose squares add up to 1.
    const float scale = 1.0f / std::sqrt(sum);
    for (size_t i = 0; i + 1 < P; ++i)
        input[i] *= scale;
    const double d = druminess;
    // The term is 0 at d = 0.5 and antisymmetric around it: d = 1 gives about 0.417 and d = 0
    // about -0.417. It grows without bound towards d = 1.2 and d = -0.2.
    input[P - 1] = static_cast<float>((1.0 / (1.2 - d) - 1.0 / (d + 0.2)) * 0.10000000149011612);

    const float* in = input.data();
    for (cLayer& layer : layers)
    {
        layer.forward(in);
        in = layer.outputValues.data();
    }
    return layers.back().outputValues;
}
