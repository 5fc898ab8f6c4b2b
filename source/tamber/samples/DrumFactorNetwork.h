#pragma once
// The small fully connected network that turns a sound's leading drum-factor
// features into its druminess: nodes with their activations, weight layers,
// the forward pass, and the text form the application ships it in.
//
// The text form, one value per line (the rest of each line is ignored):
// the node count L, the L node sizes, L - 1 activation words ("sigmoid",
// "relu", "tanH", "softmax", anything else identity), the weights of every
// layer (layer 0 first, row by row) and then the biases of every layer, each
// as a hexadecimal floating-point literal ("%a"), stored as a 32-bit float.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

/** A row-major matrix of 32-bit floats. */
struct sDrumFactorMatrix
{
    uint64_t rows = 0;
    uint64_t columns = 0;
    std::vector<float> values; ///< rows x columns, row by row

    /** Resizes to rows x columns; the values are unspecified until written. */
    void resize(uint64_t newRows, uint64_t newColumns);
    /** The first value of row r. */
    float* row(uint64_t r) noexcept { return values.data() + r * columns; }
    /** The first value of row r. */
    const float* row(uint64_t r) const noexcept { return values.data() + r * columns; }
};

/** What a node does to its values after the weighted sum. */
enum class eDrumFactorActivation : uint8_t
{
    none, ///< the input node
    relu,
    sigmoid,
    tanH,
    softmax, ///< e^x over the row's sum of e^x, without subtracting the row's maximum
    identity
};

/**
 * A feed-forward network of L nodes joined by L - 1 weight layers. One thread
 * at a time; creating one draws from the process-wide random generator.
 */
class cDrumFactorNetwork
{
public:
    /** Largest input size a network may have: the values of one feature record. */
    static constexpr uint64_t kMaxInputSize = 7;

    enum class eNodeKind : uint8_t
    {
        input,
        hidden,
        output
    };

    /** One node: its size, its activation and its values of the last forward pass (one row per record). */
    struct sNode
    {
        eNodeKind kind = eNodeKind::input;
        uint64_t size = 0;
        eDrumFactorActivation activation = eDrumFactorActivation::none;
        sDrumFactorMatrix values;
    };

    /** The weights (size of node k x size of node k + 1; [r][c] from input r to output c) and biases of layer k. */
    struct sLayer
    {
        sDrumFactorMatrix weights;
        sDrumFactorMatrix biases; ///< one row
    };

    /**
     * A network of inputSize inputs, the hidden nodes of hiddenSizes with hiddenActivations,
     * and outputSize outputs: weights drawn as standard normal values over sqrt(fan-in),
     * biases 0. Throws std::invalid_argument for a size of 0, an input size above
     * kMaxInputSize or a different count of hidden sizes and activations.
     */
    cDrumFactorNetwork(uint64_t inputSize, const std::vector<uint64_t>& hiddenSizes,
                       const std::vector<eDrumFactorActivation>& hiddenActivations, uint64_t outputSize,
                       eDrumFactorActivation outputActivation);

    /** Reads a network from its text form; throws std::runtime_error naming what is missing or malformed. */
    static cDrumFactorNetwork loadFromText(std::string_view text);

    /** The network in its text form ("%a" values, C locale), as loadFromText reads it back bit for bit. */
    std::string toText() const;

    /** Runs the rows of input (rows x input size) through the network; the result is in output(). Throws std::invalid_argument for another column count. */
    void forward(const sDrumFactorMatrix& input);

    /** The output node's values of the last forward pass. */
    const sDrumFactorMatrix& output() const noexcept { return nodes.back().values; }
    /** The input size. */
    uint64_t getInputSize() const noexcept { return nodes.front().size; }
    /** The output size. */
    uint64_t getOutputSize() const noexcept { return nodes.back().size; }
    /** The nodes, input first. */
    const std::vector<sNode>& getNodes() const noexcept { return nodes; }
    /** The weight layers, layer 0 first. */
    const std::vector<sLayer>& getLayers() const noexcept { return layers; }
    /** The weight layers, to train or set by hand. */
    std::vector<sLayer>& getLayers() noexcept { return layers; }

    /** Applies activation in place to every row of values. */
    static void activate(eDrumFactorActivation activation, sDrumFactorMatrix& values) noexcept;
    /** The activation's derivative, taken from its output y (1 for any activation but sigmoid, relu and tanH). */
    static float derivativeFromOutput(eDrumFactorActivation activation, float y) noexcept;
    /** The activation an activation word of the text form names (identity for any other word). */
    static eDrumFactorActivation activationFromWord(std::string_view word) noexcept;

    /** One standard normal draw of the process-wide Box-Muller generator over rand(); thread-safe. */
    static float drawStandardNormal();

private:
    std::vector<sNode> nodes;
    std::vector<sLayer> layers;
};
