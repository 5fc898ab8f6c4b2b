#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "LV2PeerRunner.h"

#include "platform/blocks/BlockSystemBlock.h"
#include "platform/blocks/BlockSystemPorts.h"
#include "platform/dynamics/ClickFixBlock.h"
#include "platform/dynamics/CrossoverBlock.h"
#include "platform/dynamics/GainBlock.h"
#include "platform/dynamics/LimiterBlock.h"
#include "platform/dynamics/SimpleCompBlock.h"
#include "platform/dynamics/StereoWidthBlock.h"
#include "platform/dynamics/TransientShaperBlock.h"
#include "platform/model/Model.h"

namespace
{

// A stereo source of a low and a high partial scaled by level, always with signal.
class cBenchWave : public Block::abcBlock
{
public:
    cBenchWave(const Block::cCreateArguments& args, float level) : abcBlock(args), level(level)
    {
        fPortManager->registerPort(&fOutput, "out", Block::kFirstOutputPort, 2);
    }
    void process(int32_t, Block::cAudioBatchBuffer& batch) noexcept override
    {
        for (int32_t c = 0; c < batch.fNumChannels; ++c)
            for (int32_t i = 0; i < Block::kBatchSize; ++i)
            {
                const float t = static_cast<float>((batch.fTimeStamp + i) & 0xffff);
                batch.fChannels[c][i] = level * (0.6f * std::sin(0.031f * t + c) + 0.4f * std::sin(0.7f * t));
            }
        batch.fGain = 1.0f;
    }
    void processMidi(int32_t, Block::cMidiBatch&) noexcept override {}
    void drive(int32_t) noexcept override {}
    void wake(int32_t, int32_t) noexcept override {}

private:
    float level;
    Block::cConnection* fOutput = nullptr;
};

// A store with one queued handle and a block of one type fed by a cBenchWave.
struct cBenchRig
{
    Model::pStore store = Model::createStore(64);
    Model::ObserverHandle handle = store->createObserverHandle(nullptr, false, -1);
    std::shared_ptr<cBenchWave> source;
    Block::pBlock block;

    cBenchRig(Block::pBlock (*create)(const Block::cCreateArguments&), const char* prefix, float level)
    {
        source = std::make_shared<cBenchWave>(args("Root/Source", ""), level);
        block = create(args("Root/Block", prefix));
        block->getPortManager()->addConnection(Block::cConnection(source, "out", block, "in", true));
    }
    ~cBenchRig() { handle.reset(); }

    Block::cCreateArguments args(const char* path, const char* prefix) const
    {
        return Block::cCreateArguments{.fPath = path, .fTypeName = "cBench", .fStore = store,
                                       .fObserverHandle = handle, .fParamObserverHandle = handle, .fPrefix = prefix};
    }
    void set(const char* name, float value) const { store->setFloat(store->find(name), value); }
    Block::iProcessor* port(const char* name) const
    {
        const Block::pPortManager ports = block->getPortManager();
        return ports->getPortData(ports->findPort(name));
    }
};

constexpr int kBatchesPerSecond = 44100 / Block::kBatchSize + 1;

} // namespace

// The crossover block over one second of stereo 44.1 kHz audio: both bands pulled through
// their ports every batch. Argument: "Steepness" times 100 (0 one stage, 75 four, 100 the section).
static void BM_CrossoverBlockStereoSecond(benchmark::State& state)
{
    cBenchRig rig(&Block::createCrossoverBlock, "Crossover_", 1.0f);
    rig.set("Crossover_Enable", 1.0f);
    rig.set("Crossover_Steepness", static_cast<float>(state.range(0)) / 100.0f);
    rig.store->deliverQueued(rig.handle);
    rig.block->prepare(44100.0f);
    Block::iProcessor* lo = rig.port("lo");
    Block::iProcessor* hi = rig.port("hi");
    Block::cAudioBatchBuffer loBatch(2), hiBatch(2);
    int32_t stamp = 0;
    for (auto _ : state)
    {
        for (int b = 0; b < kBatchesPerSecond; ++b)
        {
            stamp = Block::nextTimeStamp(stamp);
            loBatch.fTimeStamp = hiBatch.fTimeStamp = stamp;
            lo->process(Block::kFirstOutputPort, loBatch);
            hi->process(Block::kFirstOutputPort, hiBatch);
            benchmark::DoNotOptimize(loBatch.fChannels[0][0]);
            benchmark::DoNotOptimize(hiBatch.fChannels[1][0]);
        }
    }
    state.SetItemsProcessed(state.iterations() * kBatchesPerSecond * Block::kBatchSize);
}
BENCHMARK(BM_CrossoverBlockStereoSecond)->Arg(0)->Arg(75)->Arg(100)->Unit(benchmark::kMicrosecond);

// The limiter block over one second of stereo 44.1 kHz audio driven into the clipper, pulled
// through its "out" port, the meter written every 16th batch (window open).
static void BM_LimiterBlockStereoSecond(benchmark::State& state)
{
    cBenchRig rig(&Block::createLimiterBlock, "Limiter_", 1.6f);
    rig.set("GuiWindowIsOpen", 1.0f);
    rig.store->deliverQueued(rig.handle);
    rig.block->prepare(44100.0f);
    Block::iProcessor* out = rig.port("out");
    Block::cAudioBatchBuffer batch(2);
    int32_t stamp = 0;
    for (auto _ : state)
    {
        for (int b = 0; b < kBatchesPerSecond; ++b)
        {
            stamp = Block::nextTimeStamp(stamp);
            batch.fTimeStamp = stamp;
            out->process(Block::kFirstOutputPort, batch);
            benchmark::DoNotOptimize(batch.fChannels[0][0]);
        }
        rig.store->deliverQueued(rig.handle); // the meter's own notifications
    }
    state.SetItemsProcessed(state.iterations() * kBatchesPerSecond * Block::kBatchSize);
}
BENCHMARK(BM_LimiterBlockStereoSecond)->Unit(benchmark::kMicrosecond);

// The gain block over one second of stereo 44.1 kHz audio at a steady gain other than 1 (the
// product's low-band gain), pulled through its "out" port. Argument 1: the gain moves every batch.
// (As in the benchmarks above, the source's sines are part of the figure.)
static void BM_GainBlockStereoSecond(benchmark::State& state)
{
    // The rig's blocks get no argument: this one names its key.
    cBenchRig gain(
        +[](const Block::cCreateArguments& args) {
            Block::cCreateArguments named = args;
            named.fArgument = "LoShaperGain";
            return Block::createGainBlock(named);
        },
        "", 1.0f);
    gain.store->setFloat(gain.store->find("LoShaperGain"), 0.85f);
    gain.store->deliverQueued(gain.handle);
    gain.block->prepare(44100.0f);
    Block::iProcessor* out = gain.port("out");
    Block::cAudioBatchBuffer batch(2);
    int32_t stamp = 0;
    float value = 0.85f;
    for (auto _ : state)
    {
        for (int b = 0; b < kBatchesPerSecond; ++b)
        {
            if (state.range(0) != 0)
            {
                value = value == 0.85f ? 0.9f : 0.85f;
                gain.store->setFloat(gain.store->find("LoShaperGain"), value);
                gain.store->deliverQueued(gain.handle);
            }
            stamp = Block::nextTimeStamp(stamp);
            batch.fTimeStamp = stamp;
            out->process(Block::kFirstOutputPort, batch);
            benchmark::DoNotOptimize(batch.fChannels[0][0]);
        }
    }
    state.SetItemsProcessed(state.iterations() * kBatchesPerSecond * Block::kBatchSize);
}
BENCHMARK(BM_GainBlockStereoSecond)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

namespace
{

// Pulls one second of batches through the rig's "out", calling between(batch index) before each.
template <typename Between>
void runSecond(cBenchRig& rig, int32_t& stamp, Block::cAudioBatchBuffer& batch, Between between)
{
    Block::iProcessor* out = rig.port("out");
    for (int b = 0; b < kBatchesPerSecond; ++b)
    {
        between(b);
        stamp = Block::nextTimeStamp(stamp);
        batch.fTimeStamp = stamp;
        out->process(Block::kFirstOutputPort, batch);
        benchmark::DoNotOptimize(batch.fChannels[0][0]);
    }
}

} // namespace

// The zero-latency transient shaper over one second of stereo 44.1 kHz audio, shaping (Attack 0.8,
// Decay 0.3), the indication computed every 16th batch with the window open.
static void BM_TransientShaperBlockStereoSecond(benchmark::State& state)
{
    cBenchRig rig(&Block::createTransientShaperBlock, "TS_", 0.8f);
    rig.set("TS_Enable", 1.0f);
    rig.set("TS_Attack", 0.8f);
    rig.set("TS_Decay", 0.3f);
    rig.set("GuiWindowIsOpen", 1.0f);
    rig.store->deliverQueued(rig.handle);
    rig.block->prepare(44100.0f);
    Block::cAudioBatchBuffer batch(2);
    int32_t stamp = 0;
    for (auto _ : state)
    {
        runSecond(rig, stamp, batch, [](int) {});
        rig.store->deliverQueued(rig.handle);
    }
    state.SetItemsProcessed(state.iterations() * kBatchesPerSecond * Block::kBatchSize);
}
BENCHMARK(BM_TransientShaperBlockStereoSecond)->Unit(benchmark::kMicrosecond);

// The compressor over one second of stereo 44.1 kHz audio 24 dB into a -24 dB threshold (RMS detector).
static void BM_SimpleCompBlockStereoSecond(benchmark::State& state)
{
    cBenchRig rig(&Block::createSimpleCompBlock, "SC_", 0.8f);
    rig.set("SC_Threshold", 0.5f);
    rig.set("GuiWindowIsOpen", 1.0f);
    rig.store->deliverQueued(rig.handle);
    rig.block->prepare(44100.0f);
    Block::cAudioBatchBuffer batch(2);
    int32_t stamp = 0;
    for (auto _ : state)
    {
        runSecond(rig, stamp, batch, [](int) {});
        rig.store->deliverQueued(rig.handle);
    }
    state.SetItemsProcessed(state.iterations() * kBatchesPerSecond * Block::kBatchSize);
}
BENCHMARK(BM_SimpleCompBlockStereoSecond)->Unit(benchmark::kMicrosecond);

// The click fix over one second of stereo 44.1 kHz audio with a request every 100 ms, so most of the
// second is fade-out batches and fade-ins.
static void BM_ClickFixBlockStereoSecond(benchmark::State& state)
{
    cBenchRig rig(&Block::createClickFixBlock, "CF_", 0.8f);
    rig.block->prepare(44100.0f);
    Block::cAudioBatchBuffer batch(2);
    int32_t stamp = 0;
    float request = 0.0f;
    for (auto _ : state)
    {
        runSecond(rig, stamp, batch, [&](int b) {
            if (b % 69 == 68) // 69 batches: 100 ms
            {
                rig.set("GlobalClickFix", request += 1.0f);
                rig.store->deliverQueued(rig.handle);
            }
        });
    }
    state.SetItemsProcessed(state.iterations() * kBatchesPerSecond * Block::kBatchSize);
}
BENCHMARK(BM_ClickFixBlockStereoSecond)->Unit(benchmark::kMicrosecond);

// The stereo width over one second of stereo 44.1 kHz audio, the width swept between 0 and 1 (a new
// target every 8 batches), so the matrix ramps in every batch.
static void BM_StereoWidthBlockStereoSecond(benchmark::State& state)
{
    cBenchRig rig(&Block::createStereoWidthBlock, "SW_", 0.8f);
    rig.block->prepare(44100.0f);
    Block::cAudioBatchBuffer batch(2);
    int32_t stamp = 0;
    for (auto _ : state)
    {
        runSecond(rig, stamp, batch, [&](int b) {
            if (b % 8 == 0)
            {
                const float phase = static_cast<float>(b % 128) / 128.0f;
                rig.set("SW_Width", phase < 0.5f ? 2.0f * phase : 2.0f - 2.0f * phase);
                rig.store->deliverQueued(rig.handle);
            }
        });
    }
    state.SetItemsProcessed(state.iterations() * kBatchesPerSecond * Block::kBatchSize);
}
BENCHMARK(BM_StereoWidthBlockStereoSecond)->Unit(benchmark::kMicrosecond);

// ---------------------------------------------------------------------------
// Peers: the two dynamics blocks beside open plug-ins of other makers at their default settings,
// all over the same synthetic stereo drum loop in host blocks of 256 samples.

namespace
{

constexpr uint32_t kHostBlock = 256;
constexpr size_t kLoopSamples = 44032; // one second, a whole number of host blocks

// Kick on the beat, snare on the off-beat, hi-hat every eighth, at 120 bpm; different noise per channel.
const std::vector<std::vector<float>>& drumLoop()
{
    static const std::vector<std::vector<float>> loop = [] {
        std::vector<std::vector<float>> channels(2, std::vector<float>(kLoopSamples));
        std::mt19937 generator(11);
        std::uniform_real_distribution<float> noise(-1.0f, 1.0f);
        for (size_t i = 0; i < kLoopSamples; ++i)
        {
            const double t = double(i) / 44100.0;
            const double tk = std::fmod(t, 0.5), ts = std::fmod(t + 0.25, 0.5), th = std::fmod(t, 0.125);
            const double kick = 0.6 * std::exp(-tk * 12) * std::sin(2 * M_PI * (50 * tk + 2 * (1 - std::exp(-tk * 30))));
            for (auto& channel : channels)
            {
                const double snare = 0.3 * std::exp(-ts * 25) * (0.5 * std::sin(2 * M_PI * 180 * ts) + noise(generator));
                const double hat = 0.08 * std::exp(-th * 60) * noise(generator);
                channel[i] = static_cast<float>(kick + snare + hat);
            }
        }
        return channels;
    }();
    return loop;
}

// A source block playing the drum loop, batch by batch.
class cLoopSource : public Block::abcBlock
{
public:
    explicit cLoopSource(const Block::cCreateArguments& args) : abcBlock(args)
    {
        fPortManager->registerPort(&fOutput, "out", Block::kFirstOutputPort, 2);
    }
    void process(int32_t, Block::cAudioBatchBuffer& batch) noexcept override
    {
        const auto& loop = drumLoop();
        for (int32_t c = 0; c < batch.fNumChannels; ++c)
            std::copy_n(loop[static_cast<size_t>(c)].data() + position, Block::kBatchSize, batch.fChannels[c]);
        position = (position + Block::kBatchSize) % kLoopSamples;
        batch.fGain = 1.0f;
    }
    void processMidi(int32_t, Block::cMidiBatch&) noexcept override {}
    void drive(int32_t) noexcept override {}
    void wake(int32_t, int32_t) noexcept override {}

private:
    size_t position = 0;
    Block::cConnection* fOutput = nullptr;
};

// Our block over one second of the loop, in host blocks of 256 (four batches each).
void runBlockOnLoop(benchmark::State& state, Block::pBlock (*create)(const Block::cCreateArguments&),
                    const char* prefix, std::initializer_list<std::pair<const char*, float>> settings)
{
    cBenchRig rig(create, prefix, 1.0f);
    const auto source = std::make_shared<cLoopSource>(rig.args("Root/Loop", ""));
    rig.block->getPortManager()->removeConnection(Block::cConnection(rig.source, "out", rig.block, "in", true));
    rig.block->getPortManager()->addConnection(Block::cConnection(source, "out", rig.block, "in", true));
    for (const auto& [name, value] : settings)
        rig.set(name, value);
    rig.store->deliverQueued(rig.handle);
    rig.block->prepare(44100.0f);
    Block::iProcessor* out = rig.port("out");
    Block::cAudioBatchBuffer batch(2);
    int32_t stamp = 0;
    for (auto _ : state)
    {
        for (size_t block = 0; block < kLoopSamples / kHostBlock; ++block)
            for (uint32_t b = 0; b < kHostBlock / Block::kBatchSize; ++b)
            {
                stamp = Block::nextTimeStamp(stamp);
                batch.fTimeStamp = stamp;
                out->process(Block::kFirstOutputPort, batch);
                benchmark::DoNotOptimize(batch.fChannels[0][0]);
            }
        rig.store->deliverQueued(rig.handle);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kLoopSamples));
}

// A peer over one second of the loop in host blocks of 256; skipped with a message when not installed.
void runPeerOnLoop(benchmark::State& state, const char* uri)
{
    BenchPeers::cLV2PeerRunner peer;
    std::string why;
    if (!peer.load(uri, 44100.0, kHostBlock, why))
    {
        state.SkipWithError(("peer skipped, " + why).c_str());
        return;
    }
    const auto& loop = drumLoop();
    std::vector<float> outLeft(kHostBlock), outRight(kHostBlock);
    for (auto _ : state)
    {
        for (size_t start = 0; start < kLoopSamples; start += kHostBlock)
        {
            peer.run(loop[0].data() + start, loop[1].data() + start, outLeft.data(), outRight.data(), kHostBlock);
            benchmark::DoNotOptimize(outLeft[0]);
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kLoopSamples));
}

} // namespace

static void BM_TransientShaperBlockDrumLoop(benchmark::State& state)
{
    runBlockOnLoop(state, &Block::createTransientShaperBlock, "TS_",
                   {{"TS_Enable", 1.0f}, {"TS_Attack", 0.8f}, {"TS_Decay", 0.3f}});
}
BENCHMARK(BM_TransientShaperBlockDrumLoop)->Unit(benchmark::kMicrosecond);

static void BM_PeerTransientDesignerDrumLoop(benchmark::State& state)
{
    runPeerOnLoop(state, "http://calf.sourceforge.net/plugins/TransientDesigner");
}
BENCHMARK(BM_PeerTransientDesignerDrumLoop)->Unit(benchmark::kMicrosecond);

static void BM_SimpleCompBlockDrumLoop(benchmark::State& state)
{
    runBlockOnLoop(state, &Block::createSimpleCompBlock, "SC_", {});
}
BENCHMARK(BM_SimpleCompBlockDrumLoop)->Unit(benchmark::kMicrosecond);

static void BM_PeerCompressorDrumLoop(benchmark::State& state)
{
    runPeerOnLoop(state, "http://calf.sourceforge.net/plugins/Compressor");
}
BENCHMARK(BM_PeerCompressorDrumLoop)->Unit(benchmark::kMicrosecond);
