/*
 * Builds a small fully connected network, either from given sizes with random weights or from a
 * line-based text, runs batches of rows through it and writes it back as text. A line reader hands
 * out views into the text. The small read helpers turn one line each into a count, a word or a
 * float, and throw with the line number when they cannot. Loading first checks the sizes against
 * the lines present, then constructs a network and overwrites its values. Layer k holds the
 * weights and biases between nodes k and k + 1, and a forward pass leaves each node's values in
 * place, the result being in the last node.
 */
#include "tamber/samples/DrumFactorNetwork.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <optional>
#include <stdexcept>

#include "utilities/StringUtils.h"

namespace
{

/** Longest activation word the text form may hold. */
constexpr size_t kMaxWordLength = 63;

// Holds "\r" so that lines ending in "\r\n" read the same as plain ones; "\n" is absent because
// the reader has already split on it.
bool isSpace(char c) noexcept
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
}

/** The lines of a text, one at a time, never past its end. */
class cLineReader
{
public:
    explicit cLineReader(std::string_view text) : text(text) {}

    /** The next line without its "\n"; none at the end of the text. */
    std::optional<std::string_view> next() noexcept
    {
        if (position >= text.size())
            return std::nullopt;
        const size_t end = text.find('\n', position);
        const size_t stop = end == std::string_view::npos ? text.size() : end;
        const std::string_view line = text.substr(position, stop - position);
        // Steps over the "\n" itself. With "a\nb" the position goes 0, 2, 3; a text ending in "\n"
        // yields no extra empty line after it.
        position = end == std::string_view::npos ? text.size() : end + 1;
        ++lineNumber;
        return line;
    }

    /** How many lines are left (a last line without "\n" counts). */
    uint64_t linesLeft() const noexcept
    {
        // Counts without moving the reader, so it can be used as a limit before reading on: "a\nb"
        // gives 1 newline plus 1 open last line, 2 in all.
        uint64_t count = 0;
        for (size_t i = position; i < text.size(); ++i)
            count += text[i] == '\n' ? 1 : 0;
        if (position < text.size() && text.back() != '\n')
            ++count;
        return count;
    }

    /** The number of the line next() gave last, from 1. */
    uint64_t getLineNumber() const noexcept { return lineNumber; }

private:
    std::string_view text;
    size_t position = 0;
    uint64_t lineNumber = 0;
};

// Ends each failed read with an exception, which is why the helpers can use their value straight
// after the check.
[[noreturn]] void refuse(const std::string& what, uint64_t line)
{
    throw std::runtime_error("Drum-factor model text: " + what + " (line " + std::to_string(line) + ")");
}

std::string_view skipSpaces(std::string_view line) noexcept
{
    size_t i = 0;
    while (i < line.size() && isSpace(line[i]))
        ++i;
    return line.substr(i);
}

std::string_view nextLine(cLineReader& reader, const char* what)
{
    const std::optional<std::string_view> line = reader.next();
    if (!line)
        refuse(std::string("missing ") + what, reader.getLineNumber() + 1);
    return *line;
}

// Takes the digits at the start of the line and ignores what follows them, so "12 nodes" reads as
// 12. A sign, a blank line or a number beyond 64 bits is refused.
uint64_t readCount(cLineReader& reader, const char* what)
{
    const std::string_view line = skipSpaces(nextLine(reader, what));
    uint64_t value = 0;
    const auto [end, error] = std::from_chars(line.data(), line.data() + line.size(), value);
    if (error != std::errc() || end == line.data())
        refuse(std::string("no unsigned number for ") + what, reader.getLineNumber());
    return value;
}

// Returns a view into the loaded text, cut at the first space, so "relu  x" gives "relu". It is
// valid only as long as that text is.
std::string_view readWord(cLineReader& reader)
{
    const std::string_view line = skipSpaces(nextLine(reader, "activation word"));
    size_t length = 0;
    while (length < line.size() && !isSpace(line[length]))
        ++length;
    if (length == 0)
        refuse("empty activation word", reader.getLineNumber());
    if (length > kMaxWordLength)
        refuse("activation word longer than " + std::to_string(kMaxWordLength) + " characters",
               reader.getLineNumber());
    return line.substr(0, length);
}

// The caller's buffer is reused from call to call, which saves an allocation per weight in a large
// model.
float readValue(cLineReader& reader, std::string& buffer, const char* what)
{
    buffer.assign(nextLine(reader, what)); // terminated copy: the number reader stops inside the line
    const char* end = nullptr;
    const double value = parseLeadingDoubleC(buffer.c_str(), &end);
    if (end == buffer.c_str())
        refuse(std::string("no number for ") + what, reader.getLineNumber());
    const float stored = static_cast<float>(value);
    // Checked after narrowing to float, because the float is what the network stores; infinity and
    // NaN are refused here.
    if (!std::isfinite(stored))
        refuse(std::string("not a finite 32-bit value for ") + what, reader.getLineNumber());
    return stored;
}

// Inverse of activationFromWord() for the four named functions; any other value is written as
// "identity", which reads back as identity.
const char* wordOf(eDrumFactorActivation activation) noexcept
{
    switch (activation)
    {
    case eDrumFactorActivation::relu: return "relu";
    case eDrumFactorActivation::sigmoid: return "sigmoid";
    case eDrumFactorActivation::tanH: return "tanH";
    case eDrumFactorActivation::softmax: return "softmax";
    default: return "identity";
    }
}

// The generator's state is process-wide: several instances may create networks at once.
std::mutex boxMullerMutex;
// True while boxMullerKept holds the unused second number of a pair. Both are read and written
// only under boxMullerMutex.
bool boxMullerHasKept = false;
float boxMullerKept = 0.0f;

} // namespace

// Does not clear elements that were already there, so callers must write the contents after a
// change of shape, as forward() and the constructor's layer setup do.
void sDrumFactorMatrix::resize(uint64_t newRows, uint64_t newColumns)
{
    rows = newRows;
    columns = newColumns;
    values.resize(static_cast<size_t>(newRows * newColumns));
}

// Box-Muller method: two uniform numbers give two independent normal ones, the cosine part
// returned now and the sine part kept for the next call. For u1 = 0.5 and u2 = 0.25 the radius is
// sqrt(1.386) = 1.177 and the angle a quarter turn, so about 0 is returned and 1.177 kept.
float cDrumFactorNetwork::drawStandardNormal()
{
    const std::lock_guard<std::mutex> lock(boxMullerMutex);
    if (boxMullerHasKept)
    {
        boxMullerHasKept = false;
        return boxMullerKept;
    }
    constexpr float kScale = 4.656612873077393e-10f; // 2^-31
    float u1 = 0.0f;
    float u2 = 0.0f;
    // Draws again while u1 is 0, whose logarithm would be minus infinity and make the radius
    // infinite.
    do
    {
        u1 = static_cast<float>(std::rand()) * kScale;
        u2 = static_cast<float>(std::rand()) * kScale;
    } while (!(u1 > 1.1754944e-38f));
    const float radius = std::sqrt(-2.0f * std::log(u1));
    const float angle = u2 * 6.2831855f;
    boxMullerKept = radius * std::sin(angle);
    boxMullerHasKept = true;
    return radius * std::cos(angle);
}

cDrumFactorNetwork::cDrumFactorNetwork(uint64_t inputSize, const std::vector<uint64_t>& hiddenSizes,
                                       const std::vector<eDrumFactorActivation>& hiddenActivations,
                                       uint64_t outputSize, eDrumFactorActivation outputActivation)
{
    if (hiddenSizes.size() != hiddenActivations.size())
        throw std::invalid_argument("Drum-factor network: one activation per hidden node is needed");
    if (inputSize == 0 || inputSize > kMaxInputSize)
        throw std::invalid_argument("Drum-factor network: the input size must be 1 to 7");
    // One node per hidden size plus input and output: hidden sizes {8, 4} give 4 nodes and, below,
    // 3 layers.
    nodes.resize(hiddenSizes.size() + 2);
    nodes.front() = sNode{eNodeKind::input, inputSize, eDrumFactorActivation::none, {}};
    for (size_t i = 0; i < hiddenSizes.size(); ++i)
        nodes[i + 1] = sNode{eNodeKind::hidden, hiddenSizes[i], hiddenActivations[i], {}};
    nodes.back() = sNode{eNodeKind::output, outputSize, outputActivation, {}};
    for (sNode& node : nodes)
    {
        if (node.size == 0)
            throw std::invalid_argument("Drum-factor network: a node size of 0");
        node.values.resize(1, node.size);
    }

    layers.resize(nodes.size() - 1);
    for (size_t k = 0; k < layers.size(); ++k)
    {
        const uint64_t fanIn = nodes[k].size;
        layers[k].weights.resize(fanIn, nodes[k + 1].size);
        // Dividing by the root of the number of inputs keeps the spread of a node's weighted sum
        // from growing with the fan-in; 7 inputs scale each weight by 1 / 2.646.
        const float scale = std::sqrt(static_cast<float>(fanIn));
        for (float& w : layers[k].weights.values)
            w = drawStandardNormal() / scale;
        layers[k].biases.resize(1, nodes[k + 1].size);
        std::fill(layers[k].biases.values.begin(), layers[k].biases.values.end(), 0.0f);
    }
}

// Matching is case-sensitive, and a word it does not know becomes identity instead of an error.
eDrumFactorActivation cDrumFactorNetwork::activationFromWord(std::string_view word) noexcept
{
    if (word == "sigmoid")
        return eDrumFactorActivation::sigmoid;
    if (word == "relu")
        return eDrumFactorActivation::relu;
    if (word == "tanH")
        return eDrumFactorActivation::tanH;
    if (word == "softmax")
        return eDrumFactorActivation::softmax;
    return eDrumFactorActivation::identity;
}

// Expects the node count, the sizes, one word per node after the input, all weights, then all
// biases. Sizes 3 and 1 with "sigmoid" take 1 + 2 + 1 + 3 + 1 = 8 lines; lines after the last bias
// are not read.
cDrumFactorNetwork cDrumFactorNetwork::loadFromText(std::string_view text)
{
    cLineReader reader(text);
    const uint64_t nodeCount = readCount(reader, "node count");
    if (nodeCount < 2)
        refuse("at least 2 node sizes are needed", reader.getLineNumber());
    // Every size and word takes a line: a count beyond the lines present cannot be met.
    if (nodeCount > reader.linesLeft())
        refuse("fewer lines than node sizes", reader.getLineNumber());

    std::vector<uint64_t> sizes;
    for (uint64_t i = 0; i < nodeCount; ++i)
    {
        sizes.push_back(readCount(reader, "node size"));
        // Refusing 0 here also keeps the division by b in the line check below valid.
        if (sizes.back() == 0)
            refuse("a node size of 0", reader.getLineNumber());
    }
    if (sizes.front() > kMaxInputSize)
        refuse("an input size above " + std::to_string(kMaxInputSize), 2);

    std::vector<eDrumFactorActivation> activations;
    for (uint64_t i = 1; i < nodeCount; ++i)
        activations.push_back(activationFromWord(readWord(reader)));

    // The weights and biases each take a line: check their count against the lines left
    // before anything is allocated, so a short text cannot claim a huge network.
    const uint64_t linesLeft = reader.linesLeft();
    uint64_t needed = 0;
    for (uint64_t k = 0; k + 1 < nodeCount; ++k)
    {
        const uint64_t a = sizes[k];
        const uint64_t b = sizes[k + 1];
        // Comparing a with linesLeft / b before multiplying keeps a * b from overflowing. Sizes 7,
        // 8, 1 need 7 * 8 + 8 = 64 lines, then 8 * 1 + 1 = 9 more, 73 in all.
        if (a > linesLeft || b > linesLeft || a > linesLeft / b || needed + a * b + b > linesLeft)
            refuse("the weights and biases of the node sizes need more lines than the text holds",
                   reader.getLineNumber());
        needed += a * b + b;
    }

    const std::vector<uint64_t> hiddenSizes(sizes.begin() + 1, sizes.end() - 1);
    const std::vector<eDrumFactorActivation> hiddenActivations(activations.begin(), activations.end() - 1);
    // The constructor draws random weights, which the loops below replace; loading therefore still
    // advances the shared random generator.
    cDrumFactorNetwork network(sizes.front(), hiddenSizes, hiddenActivations, sizes.back(), activations.back());

    std::string buffer;
    // All layers' weights come before the first bias, so these two loops must stay separate and in
    // the order toText() writes.
    for (sLayer& layer : network.layers)
        for (float& w : layer.weights.values)
            w = readValue(reader, buffer, "weight");
    for (sLayer& layer : network.layers)
        for (float& b : layer.biases.values)
            b = readValue(reader, buffer, "bias");
    return network;
}

std::string cDrumFactorNetwork::toText() const
{
    std::string text = std::to_string(nodes.size()) + "\n";
    for (const sNode& node : nodes)
        text += std::to_string(node.size) + "\n";
    // Starts at 1 because the input node has no activation, matching the word loop in
    // loadFromText().
    for (size_t i = 1; i < nodes.size(); ++i)
        text += std::string(wordOf(nodes[i].activation)) + "\n";
    // "%a" writes hexadecimal floating-point, so no decimal rounding enters, and widening a float
    // to double is exact.
    for (const sLayer& layer : layers)
        for (const float w : layer.weights.values)
            text += formatDoubleC("%a", static_cast<double>(w)) + "\n";
    for (const sLayer& layer : layers)
        for (const float b : layer.biases.values)
            text += formatDoubleC("%a", static_cast<double>(b)) + "\n";
    return text;
}

// Works in place. All cases but softmax treat each value alone; softmax normalizes within a row,
// so the rows of a batch do not affect each other. A row {0, 0} becomes {0.5, 0.5}.
void cDrumFactorNetwork::activate(eDrumFactorActivation activation, sDrumFactorMatrix& values) noexcept
{
    switch (activation)
    {
    case eDrumFactorActivation::relu:
        for (float& x : values.values)
            x = x > 0.0f ? x : 0.0f;
        break;
    case eDrumFactorActivation::sigmoid:
        for (float& x : values.values)
            x = 1.0f / (1.0f + std::exp(-x));
        break;
    case eDrumFactorActivation::tanH:
        for (float& x : values.values)
            x = std::tanh(x);
        break;
    case eDrumFactorActivation::softmax:
        for (uint64_t r = 0; r < values.rows; ++r)
        {
            float* row = values.row(r);
            float sum = 0.0f;
            for (uint64_t c = 0; c < values.columns; ++c)
            {
                row[c] = std::exp(row[c]);
                sum += row[c];
            }
            for (uint64_t c = 0; c < values.columns; ++c)
                row[c] /= sum;
        }
        break;
    default:
        break;
    }
}

float cDrumFactorNetwork::derivativeFromOutput(eDrumFactorActivation activation, float y) noexcept
{
    switch (activation)
    {
    case eDrumFactorActivation::sigmoid: return y * (1.0f - y);
    case eDrumFactorActivation::relu: return y > 0.0f ? 1.0f : 0.0f;
    case eDrumFactorActivation::tanH: return 1.0f - y * y;
    default: return 1.0f;
    }
}

void cDrumFactorNetwork::forward(const sDrumFactorMatrix& input)
{
    // The second test ties the stored element count to the stated shape, so the row pointers used
    // below stay inside the data.
    if (input.columns != getInputSize() || input.values.size() != input.rows * input.columns)
        throw std::invalid_argument("Drum-factor network: the input needs one column per network input");
    nodes.front().values = input;
    for (size_t k = 0; k < layers.size(); ++k)
    {
        const sDrumFactorMatrix& in = nodes[k].values;
        const sLayer& layer = layers[k];
        sDrumFactorMatrix& out = nodes[k + 1].values;
        // Fits the node to the batch, since the constructor sized it for a single row and an
        // earlier call may have left another row count.
        out.resize(in.rows, layer.weights.columns);
        for (uint64_t r = 0; r < in.rows; ++r)
        {
            const float* v = in.row(r);
            float* y = out.row(r);
            for (uint64_t c = 0; c < out.columns; ++c)
            {
                // Weight row i belongs to input i and column c to output c. Inputs {1, 2} with
                // column weights {0.5, 0.25} and bias 0.1 give 0.5 + 0.5 + 0.1 = 1.1 before
                // activation.
                float sum = 0.0f;
                for (uint64_t i = 0; i < in.columns; ++i)
                    sum += v[i] * layer.weights.row(i)[c];
                y[c] = sum + layer.biases.values[c];
            }
        }
        activate(nodes[k + 1].activation, out);
    }
}
