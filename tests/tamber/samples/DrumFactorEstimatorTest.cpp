/*
 * Feeds hand-built feature records to a drum estimator loaded from small network texts, so that
 * expected outputs can be worked out from the weights. The same estimate call either runs the
 * network as it stands or, when labels are passed, trains first and then writes its results for
 * the same records. A separate test holds powerSpectrum against a transform summed term by term.
 */
#include "tamber/samples/DrumFactorEstimator.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace
{

/** A 5-2 identity network: output 1 = 0.5 salience - 2 decay + 0.25 lateTransient + 0.125. */
const char* const kLinearModel = "2\n5\n2\nidentity\n"
                                 "0x0p+0\n0x1p-1\n"  // salience
                                 "0x0p+0\n-0x1p+1\n" // decay
                                 "0x0p+0\n0x0p+0\n"  // pitch
                                 "0x0p+0\n0x0p+0\n"  // attack
                                 "0x0p+0\n0x1p-2\n"  // lateTransient
                                 "0x0p+0\n0x1p-3\n";

// Only the three arguments can move kLinearModel's result: pitch has zero weights there, so its
// fixed 0.3 drops out, as does attack, which is left unset here.
cDrumFactorFeatures record(float salience, float decay, float lateTransient)
{
    cDrumFactorFeatures f;
    f.salience = salience;
    f.decay = decay;
    f.pitch = 0.3f;
    f.lateTransient = lateTransient;
    f.onsetTime = 1e6f; // beyond the fifth value: never read
    return f;
}

} // namespace

// The second output of each record, computed here from the weights.
TEST(DrumFactorEstimatorTest, EstimatesTheSecondOutputOfEachRecord)
{
    cDrumFactorEstimator estimator(kLinearModel);
    EXPECT_EQ(15.0f, estimator.envelopeThresholdDb);
    EXPECT_EQ(30.0f, estimator.peakThresholdDb);
    EXPECT_EQ(0.07f, estimator.silenceLength);

    const std::vector<cDrumFactorFeatures> records = {record(1, 0, 0), record(-2, 0.5f, 4), record(0, 0, 0)};
    // One slot more than there are records: the last must keep its -7, which shows that writing
    // stops at the count.
    std::vector<float> druminess(4, -7.0f);
    estimator.estimate(records.data(), 3, false, druminess.data(), nullptr);
    EXPECT_FLOAT_EQ(0.625f, druminess[0]);
    // Salience -2, decay 0.5 and lateTransient 4 give -1 - 1 + 1, plus the bias 0.125: -0.875. The
    // all-zero record after it leaves the bias alone.
    EXPECT_FLOAT_EQ(-1.0f - 1.0f + 1.0f + 0.125f, druminess[1]);
    EXPECT_FLOAT_EQ(0.125f, druminess[2]);
    EXPECT_EQ(-7.0f, druminess[3]);

    // No records, or a negative count: nothing is written, nothing is read.
    std::vector<float> untouched(2, -7.0f);
    estimator.estimate(nullptr, 0, false, untouched.data(), nullptr);
    estimator.estimate(records.data(), -3, false, untouched.data(), nullptr);
    EXPECT_EQ((std::vector<float>{-7.0f, -7.0f}), untouched);
    estimator.estimate(records.data(), 3, false, nullptr, nullptr); // no output asked for

    // Null records are accepted with a count of 0 above, but not once there is a record to read.
    EXPECT_THROW(estimator.estimate(nullptr, 1, false, untouched.data(), nullptr), std::invalid_argument);
    // This text loads, since five weights and one bias fit its 5-1 shape; estimate refuses it
    // because there is no second output to report.
    cDrumFactorEstimator oneOutput("2\n5\n1\nsoftmax\n0x0p+0\n0x0p+0\n0x0p+0\n0x0p+0\n0x0p+0\n0x0p+0\n");
    EXPECT_THROW(oneOutput.estimate(records.data(), 1, false, untouched.data(), nullptr), std::invalid_argument);
    EXPECT_THROW(cDrumFactorEstimator("2\n5\n"), std::runtime_error);
}

// powerSpectrum against a direct transform: squared magnitudes up to n/2, imaginary parts above.
TEST(DrumFactorEstimatorTest, PowerSpectrumMatchesADirectTransform)
{
    const int n = 32;
    std::mt19937 random(5);
    std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
    std::vector<float> x(n);
    for (float& v : x)
        v = uniform(random);

    cRealFFT fft(n);
    // For n = 32 the 17 powers fill out[0] to out[16], and the 15 imaginary parts fill out[17] to
    // out[31].
    std::vector<float> out(n);
    EXPECT_EQ(n / 2 + 1, powerSpectrum(fft, x.data(), out.data()));
    for (int k = 0; k <= n / 2; ++k)
    {
        std::complex<double> X = 0.0;
        for (int t = 0; t < n; ++t)
            X += static_cast<double>(x[t]) * std::polar(1.0, -2.0 * M_PI * k * t / n);
        EXPECT_NEAR(std::norm(X), out[k], 1e-4 * (1.0 + std::norm(X))) << k;
        // Bins 0 and n/2 of a real signal have no imaginary part, and no slot either: k = 16 would
        // index out[32], past the end.
        if (k > 0 && k < n / 2)
        {
            EXPECT_NEAR(X.imag(), out[n / 2 + k], 1e-4) << k;
        }
    }
}

// Training on labelled records: the batch and iteration counts, and a network that separates
// the classes afterwards.
TEST(DrumFactorEstimatorTest, TrainingLearnsSeparableClasses)
{
    cDrumFactorEstimator estimator(kLinearModel);
    const std::vector<cDrumFactorFeatures> three = {record(1, 0, 0), record(-1, 1, 0), record(0, 0, 1)};
    const std::vector<int32_t> threeLabels = {0, 1, 0};
    std::vector<float> druminess(3);
    testing::internal::CaptureStdout();
    estimator.estimate(three.data(), 3, true, druminess.data(), threeLabels.data());
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_EQ(0u, log.find("Training model with 3 datapoints, batchSize=3, numIterations=150:\nEPOCH 1: loss is "))
        << log;
    EXPECT_NE(std::string::npos, log.find("DrumFactor estimation: 3 sounds in ")) << log;
    // The loaded model had two nodes and an identity output, so four nodes ending in softmax show
    // that training replaced the network.
    EXPECT_EQ(5u, estimator.getNetwork().getInputSize());
    EXPECT_EQ(4u, estimator.getNetwork().getNodes().size());
    EXPECT_EQ(eDrumFactorActivation::softmax, estimator.getNetwork().getNodes().back().activation);

    // One record: one mini-batch of one per pass, 50 iterations.
    testing::internal::CaptureStdout();
    estimator.estimate(three.data(), 1, true, druminess.data(), threeLabels.data());
    EXPECT_EQ(0u, testing::internal::GetCapturedStdout().find(
                      "Training model with 1 datapoints, batchSize=1, numIterations=50:\n"));
    EXPECT_GT(druminess[0], 0.0f);
    EXPECT_LT(druminess[0], 0.5f); // label 0: the drum probability falls

    // 100 records: drums (label 1) have a low salience and a short decay.
    std::mt19937 random(11);
    std::uniform_real_distribution<float> jitter(-0.3f, 0.3f);
    std::vector<cDrumFactorFeatures> records;
    std::vector<int32_t> labels;
    for (int i = 0; i < 100; ++i)
    {
        const bool drum = i % 2 == 0;
        // The jitter cannot make the classes overlap: salience stays within -6.3 to -5.7 against
        // 3.7 to 4.3, decay within 0.125 to 0.275 against 0.525 to 0.675. The order in which the
        // arguments draw from the generator is unspecified, so exact records may differ between
        // compilers.
        records.push_back(record((drum ? -6.0f : 4.0f) + jitter(random), (drum ? 0.2f : 0.6f) + jitter(random) / 4,
                                 jitter(random)));
        labels.push_back(drum ? 1 : 0);
    }
    std::vector<float> trained(100);
    // The flag is false here and training still happens: the labels start it, not the flag.
    estimator.estimate(records.data(), 100, false, trained.data(), labels.data());
    for (int i = 0; i < 100; ++i)
        EXPECT_EQ(labels[i] == 1, trained[i] > 0.5f) << i << ": " << trained[i];

    // Labels other than 0 and 1 are refused. The temporary vector lives until the call returns, so
    // its pointer stays valid throughout.
    EXPECT_THROW(estimator.estimate(three.data(), 3, false, druminess.data(), std::vector<int32_t>{0, 2, 1}.data()),
                 std::invalid_argument);
}
