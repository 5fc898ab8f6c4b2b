#include "tamber/samples/NetworkModel.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <vector>

#include "../../utilities/AllocationCounter.h"

namespace
{

/** A blob written word by word, little-endian. */
struct sBlob
{
    std::vector<uint8_t> bytes;

    sBlob& word(uint32_t value)
    {
        for (int i = 0; i < 4; ++i)
            bytes.push_back(static_cast<uint8_t>(value >> (8 * i)));
        return *this;
    }
    sBlob& number(float value)
    {
        uint32_t bits = 0;
        std::memcpy(&bits, &value, sizeof bits);
        return word(bits);
    }
};

/** One rectifier layer, P = 3, 2 outputs: the 48-byte example. */
sBlob exampleBlob()
{
    sBlob blob;
    blob.word(3).word(1).word(2).word(1);
    for (const float w : {0.5f, -1.0f, 2.0f, 1.5f, 0.25f, -0.75f}) // output 0's three weights, then output 1's
        blob.number(w);
    blob.number(0.1f).number(-0.2f);
    return blob;
}

double druminessTerm(double d)
{
    return (1.0 / (1.2 - d) - 1.0 / (d + 0.2)) / 10.0;
}

} // namespace

// What load accepts and refuses, what it keeps of a refused blob.
TEST(NetworkModelTest, LoadFollowsTheBlobRules)
{
    {
        cNetworkModel model;
        const sBlob blob = sBlob().word(5).word(0);
        EXPECT_FALSE(model.load(blob.bytes.data(), 7));
        EXPECT_TRUE(model.load(blob.bytes.data(), 8));
        EXPECT_TRUE(model.getLayers().empty());
        EXPECT_EQ(5u, model.getInput().size());
    }
    {
        cNetworkModel model;
        const sBlob blob = sBlob().word(3).word(2).word(4).word(1); // the header needs 24 bytes
        EXPECT_FALSE(model.load(blob.bytes.data(), blob.bytes.size()));
        EXPECT_TRUE(model.getLayers().empty());
        EXPECT_TRUE(model.getInput().empty());
    }
    {
        cNetworkModel model;
        sBlob blob = exampleBlob();
        ASSERT_EQ(48u, blob.bytes.size());
        blob.bytes.push_back(0);
        EXPECT_FALSE(model.load(blob.bytes.data(), blob.bytes.size()));
        ASSERT_EQ(1u, model.getLayers().size());
        EXPECT_EQ(3u, model.getInput().size());
        EXPECT_EQ(-0.2f, model.getLayers()[0].biases[1]);
    }
    {
        // The second layer lacks its last bias: the first stays, the second is not added.
        cNetworkModel model;
        sBlob blob;
        blob.word(1).word(2).word(1).word(0).word(1).word(0);
        blob.number(2.0f).number(1.0f).number(3.0f);
        EXPECT_FALSE(model.load(blob.bytes.data(), blob.bytes.size()));
        ASSERT_EQ(1u, model.getLayers().size());
        EXPECT_EQ(2.0f, model.getLayers()[0].weights[0]);
        EXPECT_TRUE(model.getInput().empty());
    }
    for (const uint32_t bad : {0xFFFFFFFFu, 0x80000000u})
    {
        cNetworkModel model;
        const sBlob negativeInput = sBlob().word(bad).word(0);
        EXPECT_FALSE(model.load(negativeInput.bytes.data(), negativeInput.bytes.size()));
        const sBlob negativeLayers = sBlob().word(1).word(bad);
        EXPECT_FALSE(model.load(negativeLayers.bytes.data(), negativeLayers.bytes.size()));
        const sBlob negativeOutputs = sBlob().word(1).word(1).word(bad).word(1).word(0);
        EXPECT_FALSE(model.load(negativeOutputs.bytes.data(), negativeOutputs.bytes.size()));
        EXPECT_TRUE(model.getLayers().empty());
    }
    EXPECT_FALSE(cNetworkModel().load(nullptr, 8));

    // An input size no layer's weights bound is held to the stated limit.
    const sBlob largest = sBlob().word(cNetworkModel::kMaxInputSize).word(0);
    const sBlob beyond = sBlob().word(cNetworkModel::kMaxInputSize + 1).word(0);
    EXPECT_TRUE(cNetworkModel().load(largest.bytes.data(), largest.bytes.size()));
    EXPECT_FALSE(cNetworkModel().load(beyond.bytes.data(), beyond.bytes.size()));
}

// A header claiming a 30000 x 30000 layer in a few bytes allocates nothing of it.
TEST(NetworkModelTest, AnOverClaimingLayerIsRefusedBeforeAllocation)
{
    cNetworkModel model;
    sBlob blob;
    blob.word(30000).word(1).word(30000).word(1);
    for (int i = 0; i < 64; ++i)
        blob.number(1.0f);
    cAllocationCountScope scope;
    EXPECT_FALSE(model.load(blob.bytes.data(), blob.bytes.size()));
    EXPECT_TRUE(model.getLayers().empty());
    if (cAllocationCountScope::available())
    {
        EXPECT_LT(scope.peakBytes(), 1 << 20);
    }
    EXPECT_THROW(cNetworkModel::cLayer(1, 30000, -1), std::length_error);
    EXPECT_THROW(cNetworkModel::cLayer(1, -1, 3), std::length_error);
    EXPECT_THROW(cNetworkModel::cLayer(1, 70000, 70000), std::length_error);
}

// The 48-byte example predicts what its weights give by hand.
TEST(NetworkModelTest, PredictsHandComputedValues)
{
    cNetworkModel model;
    const sBlob blob = exampleBlob();
    ASSERT_TRUE(model.load(blob.bytes.data(), blob.bytes.size()));

    const std::vector<float> features = {1.0f, 3.0f, 123.0f}; // the third is beyond P - 1: unused
    const std::vector<float> out = model.predict(features, 0.8f);
    const double in[3] = {std::sqrt(0.25), std::sqrt(0.75), druminessTerm(0.8)};
    const double z0 = 0.1 + 0.5 * in[0] - 1.0 * in[1] + 2.0 * in[2];
    const double z1 = -0.2 + 1.5 * in[0] + 0.25 * in[1] - 0.75 * in[2];
    ASSERT_EQ(2u, out.size());
    EXPECT_NEAR(std::max(0.0, z0), out[0], 1e-6);
    EXPECT_NEAR(std::max(0.0, z1), out[1], 1e-6);
    EXPECT_NEAR(in[0], model.getInput()[0], 1e-7);
    EXPECT_NEAR(in[2], model.getInput()[2], 1e-7);
}

// A single input is the druminess term alone.
TEST(NetworkModelTest, DruminessTermIsTheLastInput)
{
    cNetworkModel model;
    const sBlob blob = sBlob().word(1).word(1).word(1).word(0).number(1.0f).number(0.0f);
    ASSERT_TRUE(model.load(blob.bytes.data(), blob.bytes.size()));
    const struct
    {
        float d;
        float expected;
    } cases[] = {{0.0f, -0.4166667f}, {0.5f, 0.0f}, {1.0f, 0.4166667f}};
    for (const auto& c : cases)
    {
        const std::vector<float> out = model.predict({}, c.d);
        EXPECT_FLOAT_EQ(c.expected, model.getInput()[0]) << c.d;
        EXPECT_FLOAT_EQ(c.expected, out[0]) << c.d;
    }
}

// The three activations of a layer, at the points where a wrong one shows.
TEST(NetworkModelTest, LayerActivations)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const struct
    {
        uint32_t type;
        float sum;
        float expected;
    } cases[] = {{1, -2.5f, 0.0f}, {1, 1.5f, 1.5f}, {1, nan, 0.0f}, {2, 0.0f, 0.5f},
                 {2, 2.0f, static_cast<float>(1.0 / (1.0 + std::exp(-2.0)))}, {0, -2.5f, -2.5f}, {7, -2.5f, -2.5f}};
    for (const auto& c : cases)
    {
        cNetworkModel::cLayer layer(c.type, 1, 1);
        layer.weights[0] = 1.0f;
        layer.forward(&c.sum);
        EXPECT_FLOAT_EQ(c.expected, layer.outputValues[0]) << c.type << " " << c.sum;
    }
    cNetworkModel::cLayer biasOnly(2, 0, 1);
    biasOnly.biases[0] = 0.0f;
    biasOnly.forward(nullptr);
    EXPECT_EQ(0.5f, biasOnly.outputValues[0]);
}

// Predict refuses what it cannot compute, reading nothing outside its vectors.
TEST(NetworkModelTest, PredictRefusesUnusableModelsAndShortFeatures)
{
    EXPECT_THROW(cNetworkModel().predict({1.0f}, 0.5f), std::invalid_argument);

    cNetworkModel noInput;
    const sBlob zeroP = sBlob().word(0).word(1).word(1).word(0).number(0.5f);
    ASSERT_TRUE(noInput.load(zeroP.bytes.data(), zeroP.bytes.size()));
    EXPECT_THROW(noInput.predict({1.0f}, 0.5f), std::invalid_argument);

    cNetworkModel model;
    const sBlob blob = exampleBlob();
    ASSERT_TRUE(model.load(blob.bytes.data(), blob.bytes.size()));
    EXPECT_THROW(model.predict({1.0f}, 0.5f), std::invalid_argument);

    // A second blob appended with another input size leaves layers that do not chain.
    const sBlob other = sBlob().word(5).word(1).word(1).word(0).number(1).number(1).number(1).number(1).number(1).number(0);
    EXPECT_TRUE(model.load(other.bytes.data(), other.bytes.size()));
    EXPECT_THROW(model.predict({1, 1, 1, 1, 1}, 0.5f), std::invalid_argument);
}
