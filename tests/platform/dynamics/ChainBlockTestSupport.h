#pragma once
// What the tests of the product chain's blocks share: a store with the
// engine's two queued observer handles and a drive manager, create arguments
// for a block type at a path, a stereo source whose samples come from a
// function of the sample index and channel, and a one-batch pull through a
// consumer port.

#include <cstdint>
#include <functional>
#include <limits>
#include <string>

#include "../blocks/BlockTestBlocks.h"
#include "platform/blocks/BlockDriveManager.h"
#include "platform/blocks/BlockSystemBlock.h"
#include "platform/model/Model.h"

namespace ChainTest
{

/** A store with the engine's two queued handles and a drive manager. */
struct cChainEnvironment
{
    Model::pStore store = Model::createStore(512);
    Model::ObserverHandle first = store->createObserverHandle(nullptr, false, -1);
    Model::ObserverHandle second = store->createObserverHandle(nullptr, false, -1);
    Block::pDriveManager drive = std::make_shared<Block::cDriveManager>();

    /** Create arguments for type at path with prefix and argument; withDrive false leaves the manager out. */
    Block::cCreateArguments args(const std::string& type, const std::string& path, const std::string& prefix = "",
                                 const std::string& argument = "", bool withDrive = true) const
    {
        return Block::cCreateArguments{.fPath = path,
                                       .fTypeName = type,
                                       .fStore = store,
                                       .fObserverHandle = first,
                                       .fParamObserverHandle = second,
                                       .fPrefix = prefix,
                                       .fArgument = argument,
                                       .fDriveManager = withDrive ? drive : nullptr};
    }

    /** Writes a float by name (made when absent). */
    void set(const char* name, float value) const { store->setFloat(store->create(name, Model::kTypeFloat), value); }
    /** Reads a float by name; NaN when absent. */
    float get(const char* name) const
    {
        const int id = store->find(name);
        return id < 0 ? std::numeric_limits<float>::quiet_NaN() : store->getFloat(id);
    }
    /** Delivers the queued notifications as the engine does at the start of a batch: second handle, then first. */
    int deliver() const { return store->deliverQueued(second) + store->deliverQueued(first); }

    ~cChainEnvironment()
    {
        // Handles go before the store they belong to.
        first.reset();
        second.reset();
    }
};

/** A source whose sample n of channel c (n counted from time stamp 0) is wave(n, c); counts its pulls. */
class cFunctionSource : public Block::abcBlock
{
public:
    cFunctionSource(const Block::cCreateArguments& args, std::function<float(int64_t, int32_t)> wave,
                    int32_t channels = 2)
        : abcBlock(args), wave(std::move(wave))
    {
        fPortManager->registerPort(&fOutput, "out", Block::kFirstOutputPort, channels);
    }

    void process(int32_t, Block::cAudioBatchBuffer& batch) noexcept override
    {
        ++pulls;
        if (silent)
        {
            batch.fGain = 0.0f;
            return;
        }
        for (int32_t c = 0; c < batch.fNumChannels; ++c)
            for (int32_t i = 0; i < Block::kBatchSize; ++i)
                batch.fChannels[c][i] = wave(int64_t(batch.fTimeStamp) + i, c);
        batch.fGain = gain;
    }
    void processMidi(int32_t, Block::cMidiBatch&) noexcept override {}
    void drive(int32_t) noexcept override {}
    void wake(int32_t, int32_t timeStamp) noexcept override
    {
        if (fOutput)
            fOutput->wakeConsumer(timeStamp);
    }

    /** The input sample the source gives at n on channel c. */
    float at(int64_t n, int32_t c) const { return wave(n, c); }

    std::function<float(int64_t, int32_t)> wave;
    float gain = 1.0f;
    bool silent = false;
    int pulls = 0;

private:
    Block::cConnection* fOutput = nullptr;
};

/** Pulls output port of block for timeStamp into a fresh stereo batch, as a consumer port does. */
inline void pullBatch(const Block::pBlock& block, const std::string& port, Block::cAudioBatchBuffer& batch,
                      int32_t timeStamp)
{
    batch.fGain = 0.0f;
    BlockTest::pull(block, port, batch, timeStamp);
}

} // namespace ChainTest
