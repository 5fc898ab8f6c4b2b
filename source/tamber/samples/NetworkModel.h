#pragma once
// The small feed-forward network that places a sound on the sample map: its
// normalised spectrogram and a druminess term in, raw map coordinates out.
//
// The model blob, all numbers little-endian, no magic: input size P and layer
// count L (32-bit each), then per layer its output count and type (32-bit
// each), then per layer its weights (output by output: the weight from input i
// to output j is element j * inputs + i) followed by its biases, as 32-bit
// floats. The inputs of layer 0 are P, those of a later layer the outputs of
// the one before.

#include <cstddef>
#include <cstdint>
#include <vector>

/** The map network; one prediction at a time (predict writes the model's buffers). */
class cNetworkModel
{
public:
    /** One fully connected layer with its activation. */
    class cLayer
    {
    public:
        /** Zero weights, biases and outputs; throws std::length_error for a negative count or more than 2^31 - 1 weights. */
        cLayer(uint32_t type, int32_t inputs, int32_t outputs);

        /** Computes the output values from inputs floats of input: type 1 rectifier (NaN gives 0), 2 logistic, else identity. */
        void forward(const float* input) noexcept;

        uint32_t type;                   ///< 1 rectifier, 2 logistic, any other identity
        int32_t inputs;
        int32_t outputs;
        std::vector<float> weights;      ///< inputs x outputs, output by output
        std::vector<float> biases;       ///< outputs
        std::vector<float> outputValues; ///< outputs, written by forward
    };

    /** Largest input size a blob may declare (a spectrogram of about a million values). */
    static constexpr int32_t kMaxInputSize = 1 << 20;

    /** No layers and an empty input. */
    cNetworkModel() = default;

    /**
     * Appends the layers of a model blob and sizes the input; true only when the blob was read to
     * its last byte. A short blob, a negative count, an input size above kMaxInputSize or a layer
     * that does not fit in the bytes left
     * gives false; the layers read before stay, the input is sized only when every layer was read.
     */
    bool load(const uint8_t* blob, size_t length);

    /**
     * The last layer's outputs for the first P - 1 features, normalised as sqrt(feature / sum),
     * and the druminess term (1 / (1.2 - d) - 1 / (d + 0.2)) / 10 as input P - 1. Throws
     * std::invalid_argument for a model without layers or input, layers that do not chain, or
     * fewer than P - 1 features.
     */
    std::vector<float> predict(const std::vector<float>& features, float druminess);

    /** The layers in order. */
    const std::vector<cLayer>& getLayers() const noexcept { return layers; }
    /** The input vector (P floats) as the last prediction wrote it. */
    const std::vector<float>& getInput() const noexcept { return input; }

private:
    std::vector<cLayer> layers;
    std::vector<float> input;
};
