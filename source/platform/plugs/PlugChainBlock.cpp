/*
 * Runs an audio plug chain as a block of the framework. The constructor turns the argument into a
 * chain and finds or creates two shared store keys. Each processAudio call then settles the
 * batch's gain, runs the chain in place and reports silence back through the gain. A store change
 * only raises a flag in objectChanged, which the next processAudio turns into a chain reset before
 * any sample is processed.
 */
#include "platform/plugs/PlugChainBlock.h"

#include <memory>
#include <string>

#include "platform/blocks/BlockSystemFactory.h"
#include "utilities/Trace.h"

namespace Block
{

namespace
{

/** The table part of the argument: without a leading "mono," or else "stereo,". */
std::string chainText(const std::string& argument)
{
    // Searching from position 0 can match only at the very front, so "mono,x" gives "x" and a
    // later "mono," stays in the table.
    if (argument.rfind("mono,", 0) == 0)
        return argument.substr(5);
    if (argument.rfind("stereo,", 0) == 0)
        return argument.substr(7);
    return argument;
}

} // namespace

cPlugChainBlock::cPlugChainBlock(const cCreateArguments& args) : cPlugChainBlock(args, &createAEPlug) {}

cPlugChainBlock::cPlugChainBlock(const cCreateArguments& args, const tAEPlugCreator& createPlug) : abcFilter(args)
{
    fChain = createAEPlugChain(L"proc", chainText(args.fArgument), fNumChannels > 1, args.fPrefix, args.fStore,
                               args.fParamObserverHandle, args.fAddToPrefixSet, args.fAddToStateSet, createPlug);

    // The key is created only when the lookup fails, so an existing counter is shared.
    fResetCounterId = args.fStore->find("FX_ResetCounter");
    if (fResetCounterId < 0)
        fResetCounterId = args.fStore->create("FX_ResetCounter", Model::kTypeFloat);
    args.fStore->addListener(args.fObserverHandle, fResetCounterId, 0, this, false);

    int windowId = args.fStore->find("GuiWindowIsOpen");
    if (windowId < 0)
        windowId = args.fStore->create("GuiWindowIsOpen", Model::kTypeFloat);
    fGuiWindowIsOpen.init(args.fStore, windowId, args.fParamObserverHandle);
}

cPlugChainBlock::~cPlugChainBlock()
{
    if (fArguments.fStore && fArguments.fObserverHandle && fResetCounterId >= 0)
    {
        try
        {
            fArguments.fStore->removeListener(fArguments.fObserverHandle, fResetCounterId, 0, this);
        }
        catch (...)
        {
            // Nothing can be delivered to a listener the store no longer knows.
        }
    }
}

void cPlugChainBlock::prepare(float sampleRate)
{
    abcBlock::prepare(sampleRate);
    fChain->prepare(kBatchSize, fNumChannels == 2, sampleRate);
}

void cPlugChainBlock::objectChanged(int id, int)
{
    if (id == fResetCounterId)
        fResetPending = true;
}

void cPlugChainBlock::processAudio(cAudioBatchBuffer& batch) noexcept
{
    if (fResetPending)
    {
        fChain->reset();
        fResetPending = false;
    }

    // A gain of 0 means silence whatever the samples hold, so they are cleared. Any other gain is
    // applied first, because the chain receives only the samples.
    bool silent = batch.fGain == 0.0f;
    if (silent)
        batch.clear();
    else
        batch.applyLazyGain();

    // One channel gives last = 0, so both pointers name the same buffer.
    const int32_t last = batch.fNumChannels > 0 ? batch.fNumChannels - 1 : 0;
    fChain->process(kBatchSize, false, silent, batch.fChannels[0], batch.fChannels[last]);
    // The gain is already in the samples; anything but 1 here would scale them twice.
    batch.fGain = silent ? 0.0f : 1.0f;

    // Counting from 0, the first write falls in the 16th call.
    fFeedbackCounter = (fFeedbackCounter + 1) % 16;
    if (fFeedbackCounter == 0 && fGuiWindowIsOpen.get() != 0.0f)
    {
        const int32_t count = fChain->getNumFeedbacks();
        for (int32_t i = 0; i < count; ++i)
        {
            int32_t id = -1;
            float value = 0.0f;
            fChain->getFeedback(i, id, value);
            fArguments.fStore->setFloat(id, value);
        }
    }
}

pBlock createPlugChainBlock(const cCreateArguments& args)
{
    cTraceScope scope(gTraceFlag);
    scope.enter("Block::pBlock Block::createPlugChainBlock(const Block::cCreateArguments &)");
    return std::make_shared<cPlugChainBlock>(args);
}

tBlockTypes plugChainBlockTypes()
{
    static constexpr cBlockType kTypes[] = {
        {"cPlugChain", &createPlugChainBlock},
    };
    return kTypes;
}

} // namespace Block
