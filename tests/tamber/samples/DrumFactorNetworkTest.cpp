#include "tamber/samples/DrumFactorNetwork.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "../../utilities/CommaLocale.h"

namespace
{

using eAct = eDrumFactorActivation;

cDrumFactorNetwork makeTrainingShape()
{
    return cDrumFactorNetwork(5, {16, 16}, {eAct::relu, eAct::sigmoid}, 2, eAct::softmax);
}

std::vector<std::string> linesOf(const std::string& text)
{
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t end = text.find('\n'); end != std::string::npos; end = text.find('\n', start))
    {
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    EXPECT_EQ(start, text.size()) << "the text ends with a line break";
    return lines;
}

uint32_t bitsOf(float value)
{
    uint32_t bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

void expectSameParameters(const cDrumFactorNetwork& a, const cDrumFactorNetwork& b)
{
    ASSERT_EQ(a.getLayers().size(), b.getLayers().size());
    for (size_t k = 0; k < a.getLayers().size(); ++k)
    {
        const auto& la = a.getLayers()[k];
        const auto& lb = b.getLayers()[k];
        ASSERT_EQ(la.weights.values.size(), lb.weights.values.size());
        for (size_t i = 0; i < la.weights.values.size(); ++i)
            ASSERT_EQ(bitsOf(la.weights.values[i]), bitsOf(lb.weights.values[i])) << "layer " << k << " weight " << i;
        for (size_t i = 0; i < la.biases.values.size(); ++i)
            ASSERT_EQ(bitsOf(la.biases.values[i]), bitsOf(lb.biases.values[i])) << "layer " << k << " bias " << i;
    }
    for (size_t i = 0; i < a.getNodes().size(); ++i)
    {
        EXPECT_EQ(a.getNodes()[i].size, b.getNodes()[i].size);
        EXPECT_EQ(a.getNodes()[i].activation, b.getNodes()[i].activation);
    }
}

/** A 1-1 network text with the given activation word and weight and bias lines. */
std::string oneByOne(const std::string& word, const std::string& weight = "0x1p+0", const std::string& bias = "0x0p+0")
{
    return "2\n1\n1\n" + word + "\n" + weight + "\n" + bias + "\n";
}

} // namespace

// The text form of a 5-16-16-2 network: its line counts, and every value back bit for bit,
// also when the host runs under a comma-decimal locale.
TEST(DrumFactorNetworkTest, TextFormRoundTripsBitForBit)
{
    cDrumFactorNetwork network = makeTrainingShape();
    network.getLayers()[0].weights.values[0] = 0.1f;
    network.getLayers()[2].biases.values[1] = -3.5e-30f;
    network.getLayers()[1].biases.values[3] = 0.1f;

    const std::string text = network.toText();
    const std::vector<std::string> lines = linesOf(text);
    ASSERT_EQ(8u + 368u + 34u, lines.size());
    EXPECT_EQ((std::vector<std::string>{"4", "5", "16", "16", "2", "relu", "sigmoid", "softmax"}),
              std::vector<std::string>(lines.begin(), lines.begin() + 8));
    EXPECT_EQ("0x1.99999ap-4", lines[8]);         // the float nearest 0.1, first weight
    EXPECT_EQ("0x1.99999ap-4", lines[8 + 368 + 16 + 3]); // second layer's fourth bias

    expectSameParameters(network, cDrumFactorNetwork::loadFromText(text));
    {
        cCommaLocale comma;
        ASSERT_COMMA_LOCALE(comma);
        EXPECT_EQ(text, network.toText());
        expectSameParameters(network, cDrumFactorNetwork::loadFromText(text));
    }
}

// Words are compared exactly; anything but the four words is identity; the rest of a line is ignored.
TEST(DrumFactorNetworkTest, ActivationWordsAreExact)
{
    const struct
    {
        const char* word;
        eAct expected;
    } cases[] = {{"sigmoid", eAct::sigmoid}, {"relu", eAct::relu},         {"tanH", eAct::tanH},
                 {"softmax", eAct::softmax}, {"Sigmoid", eAct::identity},   {"tanh", eAct::identity},
                 {"RELU", eAct::identity},   {"identity", eAct::identity},  {"linear", eAct::identity},
                 {"relu  trailing", eAct::relu}, {"  softmax\r", eAct::softmax}};
    for (const auto& c : cases)
    {
        const cDrumFactorNetwork network = cDrumFactorNetwork::loadFromText(oneByOne(c.word));
        EXPECT_EQ(c.expected, network.getNodes()[1].activation) << c.word;
    }
}

// The activations on rows, against values computed here; softmax keeps no guard against overflow.
TEST(DrumFactorNetworkTest, ActivationsActOnEachRow)
{
    sDrumFactorMatrix m;
    m.resize(2, 3);
    m.values = {-1.0f, 0.0f, 2.0f, 89.0f, 0.0f, 1.0f};

    sDrumFactorMatrix relu = m;
    cDrumFactorNetwork::activate(eAct::relu, relu);
    EXPECT_EQ((std::vector<float>{0, 0, 2, 89, 0, 1}), relu.values);

    sDrumFactorMatrix sigmoid = m;
    cDrumFactorNetwork::activate(eAct::sigmoid, sigmoid);
    EXPECT_NEAR(1.0 / (1.0 + std::exp(1.0)), sigmoid.values[0], 1e-7);
    EXPECT_FLOAT_EQ(0.5f, sigmoid.values[1]);

    sDrumFactorMatrix tanH = m;
    cDrumFactorNetwork::activate(eAct::tanH, tanH);
    EXPECT_NEAR(std::tanh(2.0), tanH.values[2], 1e-7);

    sDrumFactorMatrix softmax = m;
    cDrumFactorNetwork::activate(eAct::softmax, softmax);
    const double sum = std::exp(-1.0) + 1.0 + std::exp(2.0);
    EXPECT_NEAR(std::exp(-1.0) / sum, softmax.values[0], 1e-7);
    EXPECT_NEAR(1.0 / sum, softmax.values[1], 1e-7);
    EXPECT_NEAR(std::exp(2.0) / sum, softmax.values[2], 1e-6);
    // e^89 overflows a float: that element is not a number, the row's others are 0.
    EXPECT_TRUE(std::isnan(softmax.values[3]));
    EXPECT_EQ(0.0f, softmax.values[4]);
    EXPECT_EQ(0.0f, softmax.values[5]);

    sDrumFactorMatrix identity = m;
    cDrumFactorNetwork::activate(eAct::identity, identity);
    EXPECT_EQ(m.values, identity.values);

    // Derivatives from the outputs: relu's is 0 at exactly 0.
    EXPECT_EQ(0.0f, cDrumFactorNetwork::derivativeFromOutput(eAct::relu, 0.0f));
    EXPECT_EQ(1.0f, cDrumFactorNetwork::derivativeFromOutput(eAct::relu, 1e-30f));
    EXPECT_FLOAT_EQ(0.1875f, cDrumFactorNetwork::derivativeFromOutput(eAct::sigmoid, 0.25f));
    EXPECT_FLOAT_EQ(0.75f, cDrumFactorNetwork::derivativeFromOutput(eAct::tanH, 0.5f));
    EXPECT_EQ(1.0f, cDrumFactorNetwork::derivativeFromOutput(eAct::softmax, 0.3f));
}

// A 2-2-2 network set by hand, two records, against values worked out on paper.
TEST(DrumFactorNetworkTest, ForwardPassMatchesHandComputedValues)
{
    const std::string text = "3\n2\n2\n2\nrelu\nsoftmax\n"
                             // layer 0, row by row: w[0][0], w[0][1], w[1][0], w[1][1]
                             "0x1p+0\n-0x1p+1\n0x1.8p+0\n0x1p-1\n"
                             // layer 1
                             "0x1p-1\n-0x1p+0\n0x1p+0\n0x1p-2\n"
                             // biases: layer 0 then layer 1
                             "0x1p-2\n0x0p+0\n-0x1p-1\n0x1p-1\n";
    cDrumFactorNetwork network = cDrumFactorNetwork::loadFromText(text);
    sDrumFactorMatrix input;
    input.resize(2, 2);
    input.values = {1.0f, 2.0f, -1.0f, 0.5f};
    network.forward(input);

    // Record 1: hidden = relu(1*1 + 2*1.5 + 0.25, 1*-2 + 2*0.5 + 0) = (4.25, 0)
    //           z = (4.25*0.5 + 0*1 - 0.5, 4.25*-1 + 0*0.25 + 0.5) = (1.625, -3.75)
    // Record 2: hidden = relu(-1 + 0.75 + 0.25, 2 + 0.25) = (0, 2.25)
    //           z = (2.25 - 0.5, 0.5625 + 0.5) = (1.75, 1.0625)
    const double z[2][2] = {{1.625, -3.75}, {1.75, 1.0625}};
    const sDrumFactorMatrix& out = network.output();
    ASSERT_EQ(2u, out.rows);
    ASSERT_EQ(2u, out.columns);
    for (int r = 0; r < 2; ++r)
    {
        const double sum = std::exp(z[r][0]) + std::exp(z[r][1]);
        EXPECT_NEAR(std::exp(z[r][0]) / sum, out.row(r)[0], 1e-6) << r;
        EXPECT_NEAR(std::exp(z[r][1]) / sum, out.row(r)[1], 1e-6) << r;
    }
    EXPECT_THROW(network.forward(sDrumFactorMatrix{1, 3, {0, 0, 0}}), std::invalid_argument);
}

// Damaged texts: each refusal says what is wrong, none reads past the text or allocates what
// the text cannot hold.
TEST(DrumFactorNetworkTest, RefusesMalformedTexts)
{
    const std::string longWord(64, 'r');
    const struct
    {
        std::string text;
        const char* message;
    } cases[] = {
        {"", "missing node count"},
        {"x\n", "no unsigned number for node count"},
        {"-2\n", "no unsigned number for node count"},
        {"0\n", "at least 2 node sizes"},
        {"1\n5\nrelu\n", "at least 2 node sizes"},
        {"3\n5\n2\n", "fewer lines than node sizes"},
        {"2\n5\nseven\nrelu\n", "no unsigned number for node size"},
        {"2\n0\n1\nrelu\n0x0p+0\n", "a node size of 0"},
        {"2\n8\n1\nrelu\n", "an input size above 7"},
        {"2\n1\n1\n", "missing activation word"},
        {"2\n1\n1\n\n0x1p+0\n0x0p+0\n", "empty activation word"},
        {"2\n1\n1\n" + longWord + "\n0x1p+0\n0x0p+0\n", "activation word longer than 63"},
        {oneByOne("relu", "abc"), "no number for weight (line 5)"},
        {oneByOne("relu", "0x1p+0", "  "), "no number for bias (line 6)"},
        {oneByOne("relu", "inf"), "not a finite 32-bit value for weight"},
        {oneByOne("relu", "1e300"), "not a finite 32-bit value for weight"},
        {"2\n1\n1\nrelu\n0x1p+0\n", "need more lines"},
        {"3\n7\n4000000000\n1\nrelu\nrelu\n0x1p0\n", "need more lines"},
        {"2\n7\n18446744073709551615\nrelu\n0x1p0\n", "need more lines"},
    };
    for (const auto& c : cases)
    {
        try
        {
            cDrumFactorNetwork::loadFromText(c.text);
            ADD_FAILURE() << "accepted: " << c.text;
        }
        catch (const std::runtime_error& error)
        {
            EXPECT_NE(std::string::npos, std::string(error.what()).find(c.message))
                << c.text << " gave: " << error.what();
        }
    }
}

// The reader stops at the end of the text it is given, even when memory beyond it holds digits,
// and a last line without a line break still counts.
TEST(DrumFactorNetworkTest, ReadsNothingPastTheText)
{
    const std::string memory = "2\n1\n1\nrelu\n0x1p+0\n0x1p-1" "99";
    const std::string_view text(memory.data(), memory.size() - 2);
    const cDrumFactorNetwork network = cDrumFactorNetwork::loadFromText(text);
    EXPECT_EQ(0.5f, network.getLayers()[0].biases.values[0]);
}

// Creation: biases 0, weights standard normal over sqrt(fan-in), drawn from the shared generator.
TEST(DrumFactorNetworkTest, CreationDrawsScaledNormalWeights)
{
    const cDrumFactorNetwork network(4, {400}, {eAct::tanH}, 300, eAct::identity);
    for (size_t k = 0; k < 2; ++k)
    {
        const auto& layer = network.getLayers()[k];
        for (const float b : layer.biases.values)
            ASSERT_EQ(0.0f, b);
        double sum = 0.0;
        double squares = 0.0;
        for (const float w : layer.weights.values)
        {
            sum += w;
            squares += static_cast<double>(w) * w;
        }
        const double count = static_cast<double>(layer.weights.values.size());
        const double fanIn = static_cast<double>(layer.weights.rows);
        const double mean = sum / count;
        const double variance = squares / count - mean * mean;
        // 1600 and 120000 draws: the sample variance is within a few percent of 1 / fan-in.
        EXPECT_NEAR(0.0, mean * std::sqrt(fanIn), 0.1) << k;
        EXPECT_NEAR(1.0, variance * fanIn, 0.1) << k;
    }
    EXPECT_THROW(cDrumFactorNetwork(8, {}, {}, 2, eAct::softmax), std::invalid_argument);
    EXPECT_THROW(cDrumFactorNetwork(5, {0}, {eAct::relu}, 2, eAct::softmax), std::invalid_argument);
    EXPECT_THROW(cDrumFactorNetwork(5, {3}, {}, 2, eAct::softmax), std::invalid_argument);
}
