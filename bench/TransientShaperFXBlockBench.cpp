/*
 * Times a stereo transient shaper block fed by a synthetic hit loop. The source fills its batches
 * from a precomputed table; the benchmark connects it to the shaper, sets the parameters in the
 * shared store, prepares the shaper and rebuilds the drive manager. Each step then drives the
 * graph and pulls one batch from the shaper's "out" port under the same time stamp.
 */
#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <vector>

#include "platform/blocks/BlockDriveManager.h"
#include "platform/blocks/BlockSystemBlock.h"
#include "platform/dynamics/TransientShaperFXBlock.h"

namespace
{

// Plays drum hits (one every quarter second) on both channels, a batch per pull.
class cHitSource : public Block::abcBlock
{
public:
    // At 44.1 kHz 11025 samples last a quarter second, so looping the table gives four hits a
    // second.
    explicit cHitSource(const Block::cCreateArguments& args) : abcBlock(args), hits(11025)
    {
        for (size_t t = 0; t < hits.size(); ++t)
            hits[t] = static_cast<float>(0.8 * std::exp(-double(t) / 4000.0) * std::sin(0.017 * double(t)));
        fPortManager->registerPort(&fOutput, "out", Block::kFirstOutputPort, 2);
    }
    void process(int32_t, Block::cAudioBatchBuffer& batch) noexcept override
    {
        // The position comes from the stamp alone, so no play position is kept between calls. With
        // 64-sample batches, stamp 11008 reads the table's last 17 samples and goes on at index 0.
        const size_t start = static_cast<size_t>(batch.fTimeStamp) % hits.size();
        for (int32_t c = 0; c < batch.fNumChannels; ++c)
            for (size_t i = 0; i < Block::kBatchSize; ++i)
                batch.fChannels[c][i] = hits[(start + i) % hits.size()];
        batch.fGain = 1.0f;
    }
    void processMidi(int32_t, Block::cMidiBatch&) noexcept override {}
    void drive(int32_t) noexcept override {}
    void wake(int32_t, int32_t) noexcept override {}

private:
    std::vector<float> hits;
    Block::cConnection* fOutput = nullptr;
};

} // namespace

// One stereo shaper block driven and pulled for one second of 44.1 kHz audio, as the engine
// runs it; argument 0 is the plain algorithm, 1 the natural one.
static void BM_TransientShaperFXBlockStereoSecond(benchmark::State& state)
{
    const Model::pStore store = Model::createStore(2048);
    const auto drive = std::make_shared<Block::cDriveManager>();
    const Block::pBlock shaper = Block::createTransientShaperFXBlock(Block::cCreateArguments{
        .fPath = "Root/shaper", .fTypeName = "cTransientShaperFX", .fStore = store, .fPrefix = "MaShaper_",
        .fArgument = "wsize,128", .fDriveManager = drive});
    const auto source = std::make_shared<cHitSource>(
        Block::cCreateArguments{.fPath = "Root/source", .fTypeName = "cHitSource", .fStore = store});
    shaper->getPortManager()->addConnection(Block::cConnection(source, "out", shaper, "in", true));
    // The names carry the prefix the shaper was created with; the two must change together.
    store->setFloat(store->find("MaShaper_Enable"), 1.0f);
    store->setFloat(store->find("MaShaper_Natural"), state.range(0) != 0 ? 1.0f : 0.0f);
    store->setFloat(store->find("MaShaper_Attack"), 0.8f);
    store->setFloat(store->find("MaShaper_Sustain"), 0.3f);
    shaper->prepare(44100.0f);
    drive->rebuild();

    const Block::pPortManager ports = shaper->getPortManager();
    Block::iProcessor* out = ports->getPortData(ports->findPort("out"));
    Block::cAudioBatchBuffer batch(2);
    // 689 + 1 = 690 batches, or 44160 samples: rounded up to cover a full second.
    const int batches = 44100 / 64 + 1;
    // Declared outside the benchmark loop, so iterations continue one stream instead of jumping
    // back to stamp 0.
    int32_t timeStamp = 0;
    for (auto _ : state)
    {
        for (int b = 0; b < batches; ++b)
        {
            drive->drive(timeStamp);
            batch.fTimeStamp = timeStamp;
            out->process(Block::kFirstOutputPort, batch);
            benchmark::DoNotOptimize(batch.fChannels[0][0]);
            timeStamp = Block::nextTimeStamp(timeStamp);
        }
    }
    state.SetItemsProcessed(state.iterations() * batches * 64);
}
BENCHMARK(BM_TransientShaperFXBlockStereoSecond)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
