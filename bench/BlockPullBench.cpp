#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "platform/blocks/BlockSystemBlock.h"
#include "platform/blocks/BlockSystemPorts.h"

namespace
{

// A stereo source that always has signal.
class cBenchSource : public Block::abcBlock
{
public:
    explicit cBenchSource(const Block::cCreateArguments& args) : abcBlock(args)
    {
        fPortManager->registerPort(&fOutput, "out", Block::kFirstOutputPort, 2);
    }
    void process(int32_t, Block::cAudioBatchBuffer& batch) noexcept override
    {
        for (int32_t c = 0; c < batch.fNumChannels; ++c)
            batch.fChannels[c][0] = 1.0f;
        batch.fGain = 1.0f;
    }
    void processMidi(int32_t, Block::cMidiBatch&) noexcept override {}
    void drive(int32_t) noexcept override {}
    void wake(int32_t, int32_t) noexcept override {}

private:
    Block::cConnection* fOutput = nullptr;
};

// A filter that hands its batch on untouched.
class cBenchPass : public Block::abcFilter
{
public:
    using abcFilter::abcFilter;

protected:
    void processAudio(Block::cAudioBatchBuffer&) noexcept override {}
};

} // namespace

// Pulls the end of a chain of N pass-through filters fed by one source, one
// 64-sample stereo batch per iteration, through every port data on the way.
static void BM_BlockPullChain(benchmark::State& state)
{
    const auto store = Model::createStore(16);
    auto makeArgs = [&](const std::string& path) {
        return Block::cCreateArguments{.fPath = path, .fTypeName = "cBench", .fStore = store};
    };
    std::vector<Block::pBlock> blocks;
    blocks.push_back(std::make_shared<cBenchSource>(makeArgs("Root/source")));
    for (int64_t i = 0; i < state.range(0); ++i)
    {
        auto filter = std::make_shared<cBenchPass>(makeArgs("Root/pass"));
        filter->getPortManager()->addConnection(Block::cConnection(blocks.back(), "out", filter, "in", true));
        blocks.push_back(filter);
    }
    for (const Block::pBlock& block : blocks)
    {
        block->prepare(48000.0f);
        const Block::pPortManager ports = block->getPortManager();
        for (int32_t port : ports->getPorts())
            ports->getPortData(port)->prepare(48000.0f);
    }
    const Block::pPortManager lastPorts = blocks.back()->getPortManager();
    Block::iProcessor* output = lastPorts->getPortData(lastPorts->findPort("out"));

    Block::cAudioBatchBuffer batch(2);
    int32_t timeStamp = 0;
    for (auto _ : state)
    {
        batch.fTimeStamp = timeStamp;
        output->process(Block::kFirstOutputPort, batch);
        benchmark::DoNotOptimize(batch.fGain);
        timeStamp = Block::nextTimeStamp(timeStamp);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_BlockPullChain)->Arg(1)->Arg(8)->Arg(64);
