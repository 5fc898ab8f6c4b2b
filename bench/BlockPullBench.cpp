#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/blocks/BlockSystemBlock.h"
#include "platform/blocks/BlockSystemPorts.h"

namespace
{

// A stereo source that always has signal: only the first sample of each channel is written, or
// (kFill) every sample, as an audio input does.
template <bool kFill>
class cBenchSourceOf : public Block::abcBlock
{
public:
    explicit cBenchSourceOf(const Block::cCreateArguments& args) : abcBlock(args)
    {
        fPortManager->registerPort(&fOutput, "out", Block::kFirstOutputPort, 2);
    }
    void process(int32_t, Block::cAudioBatchBuffer& batch) noexcept override
    {
        for (int32_t c = 0; c < batch.fNumChannels; ++c)
        {
            if constexpr (kFill)
                for (int32_t i = 0; i < Block::kBatchSize; ++i)
                    batch.fChannels[c][i] = static_cast<float>(batch.fTimeStamp + i) * (c ? -1e-6f : 1e-6f);
            else
                batch.fChannels[c][0] = 1.0f;
        }
        batch.fGain = 1.0f;
    }
    void processMidi(int32_t, Block::cMidiBatch&) noexcept override {}
    void drive(int32_t) noexcept override {}
    void wake(int32_t, int32_t) noexcept override {}

private:
    Block::cConnection* fOutput = nullptr;
};
using cBenchSource = cBenchSourceOf<false>;
using cBenchFullSource = cBenchSourceOf<true>;

// One input split into two outputs, made once per time stamp and copied out to each, as a band split is.
class cBenchSplit : public Block::abcBlock
{
public:
    explicit cBenchSplit(const Block::cCreateArguments& args) : abcBlock(args), fLow(2), fHigh(2)
    {
        fPortManager->registerPort(&fInputSlot, "in", 0, 2);
        fPortManager->registerPort(&fLoOutput, "lo", Block::kFirstOutputPort, 2);
        fPortManager->registerPort(&fHiOutput, "hi", Block::kFirstOutputPort + 1, 2);
    }
    void process(int32_t port, Block::cAudioBatchBuffer& batch) noexcept override
    {
        if (batch.fTimeStamp != fLastTimeStamp)
        {
            fLastTimeStamp = batch.fTimeStamp;
            fInput.pull(batch);
            for (int32_t c = 0; c < 2; ++c)
                for (int32_t i = 0; i < Block::kBatchSize; ++i)
                {
                    fLow.fChannels[c][i] = 0.5f * batch.fChannels[c][i];
                    fHigh.fChannels[c][i] = batch.fChannels[c][i] - fLow.fChannels[c][i];
                }
            fLow.fGain = fHigh.fGain = batch.fGain;
        }
        batch.copyFrom(port == Block::kFirstOutputPort ? fLow : fHigh);
    }
    void processMidi(int32_t, Block::cMidiBatch&) noexcept override {}
    void drive(int32_t) noexcept override {}
    void wake(int32_t, int32_t) noexcept override {}

private:
    Block::cConnection fInput;
    Block::cConnection* fInputSlot = &fInput;
    Block::cConnection* fLoOutput = nullptr;
    Block::cConnection* fHiOutput = nullptr;
    Block::cAudioBatchBuffer fLow;
    Block::cAudioBatchBuffer fHigh;
    int32_t fLastTimeStamp = -1;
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

// The framework's plumbing for one stereo batch in a three-block graph shaped like a band split
// and its sum: a source filling every sample, a split into two outputs, and a block whose input
// sums both (source -> split -lo/hi-> one input of the pass filter). Besides the blocks' own
// work it measures the port hops, the split's copies out and the two-source sum at the input.
static void BM_BlockPullSplitAndSum(benchmark::State& state)
{
    const auto store = Model::createStore(16);
    auto makeArgs = [&](const std::string& path) {
        return Block::cCreateArguments{.fPath = path, .fTypeName = "cBench", .fStore = store};
    };
    const auto source = std::make_shared<cBenchFullSource>(makeArgs("Root/source"));
    const auto split = std::make_shared<cBenchSplit>(makeArgs("Root/split"));
    const auto sum = std::make_shared<cBenchPass>(makeArgs("Root/sum"));
    split->getPortManager()->addConnection(Block::cConnection(source, "out", split, "in", true));
    sum->getPortManager()->addConnection(Block::cConnection(split, "lo", sum, "in", true));
    sum->getPortManager()->addConnection(Block::cConnection(split, "hi", sum, "in", true));
    for (const Block::pBlock& block : std::vector<Block::pBlock>{source, split, sum})
    {
        block->prepare(48000.0f);
        const Block::pPortManager ports = block->getPortManager();
        for (int32_t port : ports->getPorts())
            ports->getPortData(port)->prepare(48000.0f);
    }
    const Block::pPortManager sumPorts = sum->getPortManager();
    Block::iProcessor* output = sumPorts->getPortData(sumPorts->findPort("out"));

    Block::cAudioBatchBuffer batch(2);
    int32_t timeStamp = 0;
    for (auto _ : state)
    {
        batch.fTimeStamp = timeStamp;
        output->process(Block::kFirstOutputPort, batch);
        benchmark::DoNotOptimize(batch.fChannels[1][63]);
        timeStamp = Block::nextTimeStamp(timeStamp);
    }
    if (batch.fGain != 1.0f)
        state.SkipWithError("the sum lost its signal");
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BlockPullSplitAndSum);
