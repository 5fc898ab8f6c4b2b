/*
 * Turns sound features into a druminess value with a small neural network, can train that network
 * from labelled records, and builds the windows and transforms that feature analysis reuses. An
 * estimate with labels trains first, which replaces the network, then sends the records through it
 * as one matrix and reads the second output column. Training shuffles the records, sums gradients
 * over a batch and applies them with momentum. Back-propagation reads the activations that the
 * last forward pass left in the network, so it must directly follow the pass of the same record.
 * The cached tables are handed out as raw pointers and hold only until a call with other frame
 * lengths rebuilds them.
 */
#include "tamber/samples/DrumFactorEstimator.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <stdexcept>
#include <string>

#include "utilities/StringUtils.h"

namespace
{

// Training uses salience, decay, pitch, attack and late transient, the first five values in the
// features' index order. Onset and transient time come after them and stay out.
constexpr int kTrainingInputs = 5;
constexpr int kClasses = 2;
constexpr float kMomentum = 0.9f;
constexpr float kBaseStep = 0.4f;

/** The first columns values of record into row. */
void copyRecord(const cDrumFactorFeatures& record, uint64_t columns, float* row) noexcept
{
    // An index beyond the last feature yields 0, so a network with more inputs than there are
    // features gets zeros in the extra columns.
    for (uint64_t c = 0; c < columns; ++c)
        row[c] = record.valueAt(static_cast<int>(c));
}

/** The training set: the records' first five values and their one-hot targets, shuffled together. */
struct sTrainingSet
{
    std::vector<float> inputs;  ///< count x 5
    std::vector<float> targets; ///< count x 2

    void swap(int32_t i, int32_t j) noexcept
    {
        // Inputs and targets must move together, or a record would be trained with another one's
        // label. Record 2 owns inputs 10 to 14 and targets 4 and 5.
        std::swap_ranges(inputs.begin() + i * kTrainingInputs, inputs.begin() + (i + 1) * kTrainingInputs,
                         inputs.begin() + j * kTrainingInputs);
        std::swap_ranges(targets.begin() + i * kClasses, targets.begin() + (i + 1) * kClasses,
                         targets.begin() + j * kClasses);
    }
};

/** Summed gradients or last updates, shaped like the network's layers. */
struct sLayerTerms
{
    std::vector<std::vector<float>> weights;
    std::vector<std::vector<float>> biases;

    explicit sLayerTerms(const cDrumFactorNetwork& network)
    {
        // Starts at zero, so that the first momentum update is a plain gradient step. Each vector
        // is as long as its layer's value array, which lets the update loop walk both with one
        // index.
        for (const cDrumFactorNetwork::sLayer& layer : network.getLayers())
        {
            weights.emplace_back(layer.weights.values.size(), 0.0f);
            biases.emplace_back(layer.biases.values.size(), 0.0f);
        }
    }

    void clear() noexcept
    {
        for (std::vector<float>& w : weights)
            std::fill(w.begin(), w.end(), 0.0f);
        for (std::vector<float>& b : biases)
            std::fill(b.begin(), b.end(), 0.0f);
    }
};

/** Adds one record's weight and bias gradients (after its forward pass) to gradients. */
void backPropagate(const cDrumFactorNetwork& network, const float* target, sLayerTerms& gradients,
                   std::vector<std::vector<float>>& deltas)
{
    const std::vector<cDrumFactorNetwork::sNode>& nodes = network.getNodes();
    const std::vector<cDrumFactorNetwork::sLayer>& layers = network.getLayers();
    const size_t last = nodes.size() - 1;
    deltas.resize(nodes.size());
    deltas[last].resize(nodes[last].size);
    // With softmax outputs and cross-entropy loss, the derivative at the output layer's input
    // reduces to output minus target, so no activation derivative appears. Outputs 0.3 and 0.7
    // with target class 1 give 0.3 and -0.3.
    for (uint64_t c = 0; c < nodes[last].size; ++c)
        deltas[last][c] = nodes[last].values.values[c] - target[c];
    // Runs backwards because each layer's deltas need those of the layer after it. It stops at
    // node 1: node 0 holds the inputs, which have nothing to adjust.
    for (size_t k = last - 1; k >= 1; --k)
    {
        const sDrumFactorMatrix& w = layers[k].weights;
        deltas[k].resize(nodes[k].size);
        for (uint64_t r = 0; r < w.rows; ++r)
        {
            float sum = 0.0f;
            for (uint64_t c = 0; c < w.columns; ++c)
                sum += w.row(r)[c] * deltas[k + 1][c];
            const float y = nodes[k].values.values[r];
            // The derivative is taken from the stored output of the node, so the sum that went
            // into the activation need not be kept.
            deltas[k][r] = sum * cDrumFactorNetwork::derivativeFromOutput(nodes[k].activation, y);
        }
    }
    // Weights are stored with one row per source node and one column per target node, so entry (r,
    // c) receives input r times delta c. The values are added, not assigned, to collect the whole
    // batch.
    for (size_t k = 0; k < layers.size(); ++k)
    {
        const std::vector<float>& in = nodes[k].values.values;
        const std::vector<float>& delta = deltas[k + 1];
        const uint64_t columns = layers[k].weights.columns;
        for (uint64_t r = 0; r < layers[k].weights.rows; ++r)
            for (uint64_t c = 0; c < columns; ++c)
                gradients.weights[k][r * columns + c] += in[r] * delta[c];
        for (uint64_t c = 0; c < columns; ++c)
            gradients.biases[k][c] += delta[c];
    }
}

/** Classical momentum: each update is 0.9 times the last one minus the scaled gradient. */
void applyUpdates(cDrumFactorNetwork& network, const sLayerTerms& gradients, sLayerTerms& updates, float scale) noexcept
{
    std::vector<cDrumFactorNetwork::sLayer>& layers = network.getLayers();
    for (size_t k = 0; k < layers.size(); ++k)
    {
        for (size_t i = 0; i < layers[k].weights.values.size(); ++i)
        {
            // A last update of 0.1, a gradient of 2 and a scale of 0.05 give 0.09 - 0.1 = -0.01.
            // The stored update must survive until the next batch, unlike the gradients.
            updates.weights[k][i] = kMomentum * updates.weights[k][i] - scale * gradients.weights[k][i];
            layers[k].weights.values[i] += updates.weights[k][i];
        }
        for (size_t i = 0; i < layers[k].biases.values.size(); ++i)
        {
            updates.biases[k][i] = kMomentum * updates.biases[k][i] - scale * gradients.biases[k][i];
            layers[k].biases.values[i] += updates.biases[k][i];
        }
    }
}

/** Mean cross-entropy of the network over the whole training set. */
double meanLoss(cDrumFactorNetwork& network, const sTrainingSet& set, int32_t count)
{
    sDrumFactorMatrix all;
    all.resize(static_cast<uint64_t>(count), kTrainingInputs);
    std::copy(set.inputs.begin(), set.inputs.end(), all.values.begin());
    // This pass overwrites the activations held in the network, so the loss may be taken only
    // between batches, not between a record's forward pass and its back-propagation.
    network.forward(all);
    const sDrumFactorMatrix& y = network.output();
    float sum = 0.0f;
    // The targets are one-hot, so only the labelled class of a record adds to the sum. The floor
    // under the output is the smallest normal float; it keeps the logarithm of a zero output
    // finite, at about -87.
    for (int32_t i = 0; i < count; ++i)
        for (int c = 0; c < kClasses; ++c)
            sum += set.targets[static_cast<size_t>(i * kClasses + c)] *
                   std::log(std::max(y.row(static_cast<uint64_t>(i))[c], 1.1754944e-38f));
    return -sum / static_cast<float>(count);
}

} // namespace

int32_t powerSpectrum(cRealFFT& fft, const float* input, float* output) noexcept
{
    const int32_t n = fft.getLength();
    const int32_t half = n / 2;
    // The transform packs real parts into 0 to n/2 and the imaginary parts of the inner bins
    // behind them. For n = 8, bins 1 to 3 have their imaginary parts at 5 to 7. Input and output
    // may be the same buffer, as the callers here use it.
    fft.forward(input, output);
    // The first and the middle bin of a real signal's transform have no imaginary part, so they
    // are squared on their own, outside the loop.
    output[0] = output[0] * output[0];
    for (int32_t k = 1; k < half; ++k)
        output[k] = output[k] * output[k] + output[half + k] * output[half + k];
    output[half] = output[half] * output[half];
    return half + 1;
}

cDrumFactorEstimator::cDrumFactorEstimator(std::string_view modelText)
    : network(std::make_unique<cDrumFactorNetwork>(cDrumFactorNetwork::loadFromText(modelText)))
{
}

cDrumFactorEstimator::~cDrumFactorEstimator() = default;

cDrumFactorEstimator::sCaches cDrumFactorEstimator::prepareCaches(int32_t N, int32_t M)
{
    constexpr float kTwoPi = 6.2831855f;
    // The long and the short tables are checked separately, so a change of one length leaves the
    // other set in place.
    if (!longFFT || longFFT->getLength() != 2 * N)
    {
        // Twice the window length leaves room for N zeros behind the window. Without them the
        // autocorrelation would wrap round and mix long lags with short ones.
        longFFT = std::make_unique<cRealFFT>(2 * N);
        longWindow.resize(static_cast<size_t>(N));
        // The half-sample shift makes the window symmetric. It runs from about 0.08 at the ends to
        // about 0.92 in the middle and does not reach zero.
        for (int32_t i = 0; i < N; ++i)
            longWindow[static_cast<size_t>(i)] =
                0.5f - 0.42f * std::cos(kTwoPi * (static_cast<float>(i) + 0.5f) / static_cast<float>(N));
        // The window's own autocorrelation, from its power spectrum as the transform leaves it.
        std::vector<float> buffer(static_cast<size_t>(2 * N), 0.0f);
        std::copy(longWindow.begin(), longWindow.end(), buffer.begin());
        powerSpectrum(*longFFT, buffer.data(), buffer.data());
        longFFT->inverse(buffer.data(), buffer.data());
        autocorrelationCorrection.resize(static_cast<size_t>(N));
        // A windowed signal correlates less at long lags simply because less of the window
        // overlaps; this factor makes up for that. It is 1 at lag 0, about 1.83 where the overlap
        // is half, and 11 where it is zero, since the added tenth limits the division.
        for (int32_t k = 0; k < N; ++k)
            autocorrelationCorrection[static_cast<size_t>(k)] =
                1.1f * buffer[0] / (0.1f * buffer[0] + buffer[static_cast<size_t>(k)]);
    }
    if (!shortFFT || shortFFT->getLength() != M)
    {
        shortFFT = std::make_unique<cRealFFT>(M);
        shortWindow.resize(static_cast<size_t>(M));
        for (int32_t i = 0; i < M; ++i)
            shortWindow[static_cast<size_t>(i)] =
                0.5f - 0.5f * std::cos(kTwoPi * (static_cast<float>(i) + 0.5f) / static_cast<float>(M));
    }
    return {longFFT.get(), longWindow.data(), autocorrelationCorrection.data(), shortFFT.get(), shortWindow.data()};
}

void cDrumFactorEstimator::estimate(const cDrumFactorFeatures* records, int32_t count, bool verbose, float* druminess,
                                    const int32_t* labels)
{
    // An empty request returns before the pointer check, so null records are accepted with a count
    // of 0.
    if (count <= 0)
        return;
    if (records == nullptr)
        throw std::invalid_argument("DrumFactor estimation: no records");
    // Training has to come before the input width is read, because it puts a network of five
    // inputs in place of the current one.
    if (labels != nullptr)
        train(records, count, verbose, labels);
    if (druminess != nullptr && network->getOutputSize() < 2)
        throw std::invalid_argument("DrumFactor estimation: the network has fewer than 2 outputs");

    const std::clock_t started = std::clock();
    const uint64_t n = network->getInputSize();
    sDrumFactorMatrix input;
    input.resize(static_cast<uint64_t>(count), n);
    for (int32_t i = 0; i < count; ++i)
        copyRecord(records[i], n, input.row(static_cast<uint64_t>(i)));
    network->forward(input);
    if (druminess != nullptr)
        for (int32_t i = 0; i < count; ++i)
            druminess[i] = network->output().row(static_cast<uint64_t>(i))[1];
    if (verbose)
    {
        const double seconds = static_cast<double>(std::clock() - started) / 1000000.0;
        std::printf("DrumFactor estimation: %d sounds in %s seconds (%s/sec)\n", count,
                    formatDoubleC("%g", seconds).c_str(), formatDoubleC("%g", count / seconds).c_str());
    }
}

void cDrumFactorEstimator::train(const cDrumFactorFeatures* records, int32_t count, bool verbose,
                                 const int32_t* labels)
{
    sTrainingSet set;
    set.inputs.resize(static_cast<size_t>(count) * kTrainingInputs);
    set.targets.assign(static_cast<size_t>(count) * kClasses, 0.0f);
    for (int32_t i = 0; i < count; ++i)
    {
        // A label is used as a column index, so it is checked before the write. The network is
        // replaced only after this loop, so a bad label leaves the old one in use.
        if (labels[i] != 0 && labels[i] != 1)
            throw std::invalid_argument("DrumFactor training: labels must be 0 or 1");
        copyRecord(records[i], kTrainingInputs, &set.inputs[static_cast<size_t>(i) * kTrainingInputs]);
        // Record 3 with label 1 sets element 3 * 2 + 1 = 7.
        set.targets[static_cast<size_t>(i * kClasses + labels[i])] = 1.0f;
    }

    // Seeds the process-wide generator from the clock, so separate trainings on the same records
    // shuffle differently and need not end with equal weights.
    std::srand(static_cast<unsigned>(std::time(nullptr)));
    // The previous network is destroyed here, which ends the validity of references obtained
    // through getNetwork.
    network = std::make_unique<cDrumFactorNetwork>(
        kTrainingInputs, std::vector<uint64_t>{16, 16},
        std::vector<eDrumFactorActivation>{eDrumFactorActivation::relu, eDrumFactorActivation::sigmoid}, kClasses,
        eDrumFactorActivation::softmax);

    const int32_t batchSize = std::min(count, 64);
    // One iteration is one batch, not one pass over the records. 1000 records give 50000
    // iterations, and from 1300 records on the cap of 65000 holds. The product is formed in 64
    // bits because it could exceed 32.
    const int32_t iterations = static_cast<int32_t>(std::min<int64_t>(50 * static_cast<int64_t>(count), 65000));
    if (verbose)
        std::printf("Training model with %d datapoints, batchSize=%d, numIterations=%d:\n", count, batchSize,
                    iterations);

    // Spreads the records evenly instead of leaving a small last batch: 130 records make three
    // batches of 44, 43 and 43.
    const int32_t batches = (count + batchSize - 1) / batchSize;
    const int32_t perBatch = count / batches;
    const int32_t withOneMore = count % batches;
    const int32_t decaySteps = iterations / 10;
    sLayerTerms gradients(*network);
    sLayerTerms updates(*network);
    std::vector<std::vector<float>> deltas;
    sDrumFactorMatrix one;
    one.resize(1, kTrainingInputs);

    int32_t t = 1;
    while (t <= iterations)
    {
        // Swaps each position with a random one at or after it. Dividing by the bucket width,
        // rather than taking a remainder, keeps the offset between 0 and count - i - 1.
        if (count != 1)
            for (int32_t i = 0; i + 1 < count; ++i)
                set.swap(i, i + std::rand() / (RAND_MAX / (count - i) + 1));
        int32_t start = 0;
        for (int32_t b = 0; b < batches && t <= iterations; ++b, ++t)
        {
            const int32_t size = perBatch + (b < withOneMore ? 1 : 0);
            gradients.clear();
            for (int32_t i = start; i < start + size; ++i)
            {
                // Records pass through one at a time, because back-propagation reads the
                // activations of a single row.
                std::copy_n(&set.inputs[static_cast<size_t>(i) * kTrainingInputs], kTrainingInputs,
                            one.values.begin());
                network->forward(one);
                backPropagate(*network, &set.targets[static_cast<size_t>(i) * kClasses], gradients, deltas);
            }
            start += size;
            // The step shrinks with the number of updates made: 0.2 after a tenth of the
            // iterations and about 0.036 at the end.
            const float step = decaySteps == 0 ? kBaseStep
                                               : kBaseStep / (1.0f + static_cast<float>(t) /
                                                                         static_cast<float>(decaySteps));
            applyUpdates(*network, gradients, updates, step / static_cast<float>(count));
            // The counter advances per batch update, so progress appears after the first update
            // and then every 1000. Each line costs a pass over the whole training set.
            if (verbose && (t == 1 || t % 1000 == 0))
                std::printf("EPOCH %d: loss is %s\n", t, formatDoubleC("%f", meanLoss(*network, set, count)).c_str());
        }
    }
}
