// The blocks that play recordings, over a resident in-memory sample: the
// audio player at the sample's rate (direct road) and at 48 kHz
// (resampling), the noise FX block with follower and tone on, and the noise
// block. Cost per second of stereo audio.

#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <vector>

#include "platform/blocks/BlockSystemBlock.h"
#include "platform/blocks/BlockSystemPorts.h"
#include "platform/model/Model.h"
#include "tamber/effects/NoiseBlock.h"
#include "tamber/effects/NoiseFXBlock.h"
#include "tamber/globals/MultiSample.h"
#include "tamber/sampler/AudioPlayerBlock.h"
#include "tamber/samples/AERawSample.h"

#include "BenchStereoWave.h"

using BenchSignals::cStereoWave;

namespace
{

// Makes a stereo sample of repeatable noise at 44.1 kHz. The fixed seed gives every run the same
// data, so timings from different runs compare like with like.
std::unique_ptr<cAERawSample> benchSample(int32_t length)
{
    auto left = std::make_shared<std::vector<float>>();
    auto right = std::make_shared<std::vector<float>>();
    uint32_t state = 12345;
    for (int32_t k = 0; k < length; ++k)
    {
        state = state * 1664525u + 1013904223u;
        // The upper 24 bits fit a float exactly, and dividing by 2^24 and subtracting 0.5 gives a
        // range from -0.5 up to but not including 0.5. The first state is 87,628,868, which shifts
        // to 342,300 and yields about -0.48.
        left->push_back(float(state >> 8) / float(1 << 24) - 0.5f);
        // The right channel reuses the state times 7, wrapped to 32 bits, so it differs from the
        // left without a second generator; its first value is about -0.36.
        right->push_back(float((state * 7u) >> 8) / float(1 << 24) - 0.5f);
    }
    return std::make_unique<cAERawSample>(left, right, 44100.0f);
}

// One layer with one slot holding the sample in its first place.
class cBenchLayer : public iSampleDataLayer
{
public:
    // The slot has nine places and the other eight stay null. The supplier is a plain pointer that
    // is not owned, so it must outlive the layer.
    explicit cBenchLayer(iAESampleDataSupplier* supplier) : slot(9, nullptr) { slot[0] = supplier; }
    const tAESampleSlot* GetCurrentSlot() override { return &slot; }
    // The index is ignored, so whichever slot is asked for, the caller gets the same sample.
    const tAESampleSlot* GetSlot(uint32_t) override { return &slot; }
    int32_t CommitRoundRobin() override { return 0; }
    float GetAmpEnvLevel(float) override { return 0.0f; }
    float GetPeakAmpEnvLevel() override { return 0.0f; }
    ~cBenchLayer() override = default;

    tAESampleSlot slot;
};

// A minimal multi-sample whose selection methods succeed with the same layer whatever level or
// velocity comes in. The blocks under test thus always find a sample to play, and choosing a layer
// costs next to nothing in the measurement.
class cBenchStack : public iMultiSample
{
public:
    explicit cBenchStack(iAESampleDataSupplier* supplier) : layer(supplier) {}
    // The two trailing float outputs are left unwritten, so a caller has to rely on its own
    // initial values for them.
    bool SelectLayerByLevel(float, iSampleDataLayer** out, float*, float*) override
    {
        *out = &layer;
        return true;
    }
    bool SelectLayerByVelocity(int32_t, bool, float* gain, iSampleDataLayer** out) override
    {
        *gain = 1.0f;
        *out = &layer;
        return true;
    }
    // Both velocities lead to the one layer at unity gain, so there is no second layer to blend
    // with.
    bool SelectLayerByVelocityPair(int32_t, int32_t, bool, float* gain, iSampleDataLayer** out, float) override
    {
        *gain = 1.0f;
        *out = &layer;
        return true;
    }
    // The sample is already resident in memory, so use counts, load state and range requests have
    // nothing to do.
    void ChangeUseCount(int32_t, const int32_t*) override {}
    void GetLoadState(int32_t*, int32_t*, int32_t*, const int32_t*, bool) override {}
    void RequestRange(int32_t, int32_t, int32_t, const int32_t*) override {}
    const std::vector<float>& GetChannelGains() override { return gains; }
    double GetPitch() override { return 1.0; }
    void SetPitch(double) override {}
    bool HasAmpEnv() override { return false; }
    float GetFirstLayerEnvLevel() override { return 0.0f; }
    float GetLastLayerEnvLevel() override { return 0.0f; }

    // Callers receive the address of this member, so the stack must live as long as a block may
    // use the layer.
    cBenchLayer layer;
    // Nine unity gains, one for each place in the layer's slot.
    std::vector<float> gains = std::vector<float>(9, 1.0f);
};

// The shared setup for these benchmarks: a store, an observer handle, the arguments for creating
// blocks, and the timed loop. Blocks are declared after the graph in each benchmark, so those
// local references are dropped before the graph goes.
struct cBenchGraph
{
    Model::pStore store = Model::createStore(1024);
    // The initialiser uses the store, so this member has to stay declared after it.
    Model::ObserverHandle handle = store->createObserverHandle(nullptr, false, -1);

    Block::cCreateArguments args(const char* path, const char* prefix, const char* argument = "")
    {
        return Block::cCreateArguments{.fPath = path, .fTypeName = "cBench", .fStore = store,
                                       .fObserverHandle = handle, .fParamObserverHandle = handle,
                                       .fPrefix = prefix, .fArgument = argument};
    }
    // Goes through create with the float type instead of find, so a benchmark can also set names
    // without a block's prefix, such as "HostIsPlaying".
    void set(const char* name, float value) { store->setFloat(store->create(name, Model::kTypeFloat), value); }

    /** Pulls "out" of block for one second of 44.1 kHz batches per iteration. */
    void run(benchmark::State& state, const Block::pBlock& block)
    {
        const Block::pPortManager ports = block->getPortManager();
        Block::iProcessor* out = ports->getPortData(ports->findPort("out"));
        Block::cAudioBatchBuffer batch(2);
        int32_t stamp = 0;
        for (auto _ : state)
        {
            for (int b = 0; b < BenchSignals::kBatchesPerSecond44k; ++b)
            {
                stamp = Block::nextTimeStamp(stamp);
                batch.fTimeStamp = stamp;
                // The block is driven with the new stamp before its output is pulled for that same
                // stamp.
                block->drive(stamp);
                out->process(Block::kFirstOutputPort, batch);
                benchmark::DoNotOptimize(batch.fChannels[0][0]);
            }
            // Changes queued during the pulls are delivered once per iteration, inside the timing,
            // so their cost counts and the queue is not left to grow over a long run.
            store->deliverQueued(handle);
        }
        state.SetItemsProcessed(state.iterations() * BenchSignals::kBatchesPerSecond44k * Block::kBatchSize);
    }
    ~cBenchGraph() { handle.reset(); }
};

} // namespace

// "cAudioPlayer" looping a 10 s sample of 44.1 kHz. Argument: the output rate (44100: direct road; 48000: resampling).
static void BM_AudioPlayerBlockStereoSecond(benchmark::State& state)
{
    // 441,000 frames at 44.1 kHz are 10 seconds. The player gets a plain pointer, so the sample is
    // declared first and destroyed last.
    const auto sample = benchSample(441000);
    cBenchGraph graph;
    // The cast reaches player(), which the general block type does not offer; it is unchecked, so
    // the factory must really return this class.
    auto block = std::static_pointer_cast<Block::cAudioPlayerBlock>(
        Block::createAudioPlayerBlock(graph.args("Root/Player", "AP_")));
    graph.set("AP_Loop", 1.0f);
    block->player().setSupplier(sample.get());
    block->player().setLoop(true);
    // Play is switched on after the supplier and the loop flag are in place, so playback has a
    // sample when the change is delivered.
    graph.set("AP_Play", 1.0f);
    graph.store->deliverQueued(graph.handle);
    block->prepare(static_cast<float>(state.range(0)));
    // The number of batches is the same for both output rates, so the two times compare the cost
    // of equal amounts of output.
    graph.run(state, block);
}
BENCHMARK(BM_AudioPlayerBlockStereoSecond)->Arg(44100)->Arg(48000)->Unit(benchmark::kMicrosecond);

// "cNoiseFX" with the follower (host stopped, "Follow" 0.6) and the tone (0.8) on, fed a stereo wave.
static void BM_NoiseFXBlockStereoSecond(benchmark::State& state)
{
    const auto sample = benchSample(441000);
    cBenchGraph graph;
    auto source = std::make_shared<cStereoWave>(graph.args("Root/Source", ""));
    auto block = std::static_pointer_cast<Block::cNoiseFXBlock>(
        Block::createNoiseFXBlock(graph.args("Root/NoiseFX", "N_", "types,1")));
    block->getPortManager()->addConnection(Block::cConnection(source, "out", block, "in", true));
    // Puts the stack in as type 0 before the values are delivered; the block shares ownership of
    // the stack, but the sample inside it still belongs to this function.
    block->noiseTypes().setType(0, std::make_shared<cBenchStack>(sample.get()));
    graph.set("N_Enable", 1.0f);
    graph.set("N_NoiseLevel", 0.8f);
    graph.set("N_Follow", 0.6f);
    graph.set("N_Tone", 0.8f);
    // The host is marked as stopped explicitly, so the follower's condition does not depend on a
    // default.
    graph.set("HostIsPlaying", 0.0f);
    graph.store->deliverQueued(graph.handle);
    block->prepare(44100.0f);
    graph.run(state, block);
}
BENCHMARK(BM_NoiseFXBlockStereoSecond)->Unit(benchmark::kMicrosecond);

// "cNoise" held open by notes over a stereo wave.
static void BM_NoiseBlockStereoSecond(benchmark::State& state)
{
    const auto sample = benchSample(441000);
    cBenchGraph graph;
    auto source = std::make_shared<cStereoWave>(graph.args("Root/Source", ""));
    auto block = std::static_pointer_cast<Block::cNoiseBlock>(
        Block::createNoiseBlock(graph.args("Root/Noise", "Z_", "types,1")));
    block->getPortManager()->addConnection(Block::cConnection(source, "out", block, "in", true));
    block->noiseTypes().setType(0, std::make_shared<cBenchStack>(sample.get()));
    graph.set("Z_Enable", 1.0f);
    // A note count of 1 with no release afterwards keeps the block sounding through all
    // iterations.
    graph.set("NoteOnCount", 1.0f);
    graph.store->deliverQueued(graph.handle);
    block->prepare(44100.0f);
    graph.run(state, block);
}
BENCHMARK(BM_NoiseBlockStereoSecond)->Unit(benchmark::kMicrosecond);
