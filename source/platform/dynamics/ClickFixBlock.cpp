/*
 * Replaces an abrupt jump in the output with a short fade-out followed by a fade-in. objectChanged
 * only raises a flag, and processAudio acts on it at the next batch, using the last samples it
 * kept for each channel. The same method meters the output, and that published peak decides
 * whether a later request is accepted.
 */
#include "platform/dynamics/ClickFixBlock.h"

#include <algorithm>
#include <cmath>
#include <memory>

#include "platform/model/ModelSets.h"
#include "utilities/Trace.h"

namespace Block
{

cClickFixBlock::cClickFixBlock(const cCreateArguments& args) : abcFilter(args)
{
    const char* key = args.fArgument.empty() ? "GlobalClickFix" : args.fArgument.c_str();
    fTriggerId = findOrCreateParam(args.fStore, key, 0.0f, false);
    if (args.fObserverHandle)
    {
        fListenerHandle = args.fObserverHandle;
        args.fStore->addListener(fListenerHandle, fTriggerId, 0, this, false);
    }
}

cClickFixBlock::~cClickFixBlock()
{
    if (fListenerHandle)
        fArguments.fStore->removeListener(fListenerHandle, fTriggerId, 0, this);
}

void cClickFixBlock::prepare(float sampleRate)
{
    abcFilter::prepare(sampleRate);
    fIncrement = 1.0f / (0.1f * sampleRate);
    fLastSamples.fill(0.0f);
    // At 44100 Hz this is 1190 samples. The meter publishes once the count exceeds it, after 19
    // batches of 64 (1216 samples).
    fPeriod = static_cast<int32_t>(sampleRate * 27.0f / 1000.0f);
}

void cClickFixBlock::objectChanged(int id, int)
{
    if (id == fTriggerId && !fFading && fPublishedPeak > 0.001f)
        fPending = true;
}

void cClickFixBlock::processAudio(cAudioBatchBuffer& batch) noexcept
{
    const int32_t channels = std::min(batch.fNumChannels, kMaxChannels);
    // Tested before the silence check, so a requested fade-out still plays when the incoming batch
    // is already silent.
    if (fPending)
    {
        // The batch's own input is dropped: the output falls from where it last stood.
        for (int32_t c = 0; c < channels; ++c)
        {
            const float last = fLastSamples[static_cast<size_t>(c)];
            float* const x = batch.fChannels[c];
            // The factor is 1/64: the ramp starts at the full last sample and ends at 1/64 of it.
            // That sample already includes its batch's gain, hence the gain of 1 below.
            for (int32_t i = 0; i < kBatchSize; ++i)
                x[i] = (static_cast<float>(kBatchSize - i) * last) * 0.015625f;
        }
        batch.fGain = 1.0f;
        fFadeGain = 0.0f;
        fPending = false;
        fFading = true;
        return;
    }

    if (batch.fGain == 0.0f)
    {
        fFading = false;
        fRunningPeak = 0.0f;
        // With the published peak at 0, new requests are refused until a full meter period of
        // sound has passed.
        fPublishedPeak = 0.0f;
        fCounter = 0;
        return;
    }

    if (fFading)
    {
        for (int32_t i = 0; i < kBatchSize && fFading; ++i)
        {
            for (int32_t c = 0; c < channels; ++c)
                batch.fChannels[c][i] *= fFadeGain;
            // Advances once per sample frame, so the channels share one gain. On reaching 1 the
            // loop ends and the rest of the batch stays as it is.
            fFadeGain += fIncrement;
            if (fFadeGain >= 1.0f)
                fFading = false;
        }
    }

    const float s = batch.fGain;
    float peak = 0.0f;
    for (int32_t c = 0; c < channels; ++c)
    {
        const float* const x = batch.fChannels[c];
        // Taken after the fade-in and with the batch gain applied, so a later fade-out starts from
        // the level that actually left the block.
        fLastSamples[static_cast<size_t>(c)] = x[kBatchSize - 1] * s;
        for (int32_t i = 0; i < kBatchSize; ++i)
            peak = std::max(peak, std::fabs(x[i]));
    }
    fRunningPeak = std::max(fRunningPeak, std::fabs(s) * peak);

    fCounter += kBatchSize;
    if (fCounter > fPeriod)
    {
        fPublishedPeak = fRunningPeak;
        fRunningPeak = 0.0f;
        fCounter = 0;
    }
}

pBlock createClickFixBlock(const cCreateArguments& args)
{
    cTraceScope scope(gTraceFlag);
    scope.enter("Block::pBlock Block::createClickFixBlock(const Block::cCreateArguments &)");
    return std::make_shared<cClickFixBlock>(args);
}

} // namespace Block
