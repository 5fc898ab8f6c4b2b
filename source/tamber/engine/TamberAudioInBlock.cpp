/*
 * Feeds a buffer that the caller fills into a block graph. Each process call reads that buffer
 * through a reference, and wake passes a time stamp on to the consumer of the output.
 */
#include "tamber/engine/TamberAudioInBlock.h"

#include <memory>

#include "utilities/Trace.h"

namespace Block
{

cAudioInBlock::cAudioInBlock(const cCreateArguments& args, cAudioBatchBuffer& input) : abcBlock(args), fInput(input)
{
    fPortManager->registerPort(&fOutput, "out", kFirstOutputPort, 2);
}

void cAudioInBlock::process(int32_t, cAudioBatchBuffer& batch) noexcept
{
    // No trace here: this runs once per batch on the audio thread.
    if (fInput.fGain == 0.0f)
    {
        // Whoever reads batch has to check fGain first, since the samples still hold older
        // content.
        batch.fGain = 0.0f;
        return;
    }
    batch.copyFrom(fInput);
}

void cAudioInBlock::processMidi(int32_t, cMidiBatch&) noexcept {}

void cAudioInBlock::drive(int32_t) noexcept {}

void cAudioInBlock::wake(int32_t, int32_t timeStamp) noexcept
{
    // The pointer starts null and the port manager got its address at construction.
    if (fOutput)
        fOutput->wakeConsumer(timeStamp);
}

pBlock createAudioInBlock(const cCreateArguments& args, cAudioBatchBuffer& input)
{
    cTraceScope scope(gTraceFlag);
    scope.enter("Block::pBlock Block::createAudioInBlock(const Block::cCreateArguments &, Block::cAudioBatchBuffer &)");
    return std::make_shared<cAudioInBlock>(args, input);
}

} // namespace Block
