/*
 * Copies frames of the held sample list into output batches and wraps at the loop end. A wake is
 * only passed on to the consumer of the output; the work happens in process, which takes over a
 * changed list, pulls the MIDI input and then copies. The play position survives between batches,
 * so the seam can fall anywhere inside one.
 */
#include "tamber/sampler/LooperBlock.h"

#include <algorithm>

#include "utilities/Trace.h"

namespace Block
{

cLooperBlock::cLooperBlock(const cCreateArguments& args) : abcBlock(args), fStore(args.fStore)
{
    fPortManager->registerPort(&fMidiInRecord, "inMidi", 0, 0);
    fPortManager->registerPort(&fOut, "out", kFirstOutputPort, 2);
    int tempoId = fStore->find("HostTempo");
    if (tempoId < 0)
    {
        tempoId = fStore->create("HostTempo", Model::kTypeFloat);
        fStore->setFloat(tempoId, 120.0f);
    }
    fHostTempo.init(fStore, tempoId, args.fParamObserverHandle);
    fSource.init(fStore, args.fPrefix);
}

void cLooperBlock::prepare(float sampleRate)
{
    abcBlock::prepare(sampleRate);
}

void cLooperBlock::process(int32_t, cAudioBatchBuffer& batch) noexcept
{
    // The loop bounds and the position change together, because the old position could lie beyond
    // the end of a shorter list.
    if (fSource.read() && fSource.takeOver())
    {
        const cSampleSourceList& list = fSource.getHeld();
        fPlayPos = 0;
        fLoopLength = list.isEmpty() ? 0 : std::max(list.fFrames, 0);
        fLoopStart = 0;
        fLoopEnd = fLoopLength;
    }
    // Clearing the flag after the pull makes later batches skip it until the record is set active
    // again.
    if (fMidiIn.fActive)
    {
        cMidiBatch ignored;
        ignored.fTimeStamp = batch.fTimeStamp;
        if (fMidiIn.fFrom)
            fMidiIn.fFrom->processMidi(fMidiIn.fFromPort, ignored);
        fMidiIn.fActive = false;
    }
    if (fLoopLength <= 0)
    {
        batch.fGain = 0.0f;
        return;
    }
    const cSampleSourceList& list = fSource.getHeld();
    const float* left = list.fEntries[0];
    const float* right = list.fChannels >= 2 ? list.fEntries[2] : list.fEntries[0];
    float* outLeft = batch.channel(0).data();
    float* outRight = batch.channel(batch.fNumChannels > 1 ? 1 : 0).data();
    int32_t filled = 0;
    while (filled < kBatchSize)
    {
        // Wrapping before the copy keeps n at 1 or more, so the loop ends. With 100 frames and
        // batches of 64, the second batch copies frames 64 to 99, then 0 to 27.
        if (fPlayPos >= fLoopEnd)
            fPlayPos = fLoopStart;
        const int32_t n = std::min(kBatchSize - filled, fLoopEnd - fPlayPos);
        std::copy_n(left + fPlayPos, n, outLeft + filled);
        std::copy_n(right + fPlayPos, n, outRight + filled);
        fPlayPos += n;
        filled += n;
    }
    batch.fGain = 1.0f;
}

void cLooperBlock::processMidi(int32_t, cMidiBatch&) noexcept {}

void cLooperBlock::drive(int32_t) noexcept {}

void cLooperBlock::wake(int32_t, int32_t timeStamp) noexcept
{
    if (fOut != nullptr)
        fOut->wakeConsumer(timeStamp);
}

pBlock createLooperBlock(const cCreateArguments& args)
{
    cTraceScope scope(gTraceFlag);
    scope.enter("Block::pBlock Block::createLooperBlock(const Block::cCreateArguments &)");
    return std::make_shared<cLooperBlock>(args);
}

} // namespace Block
