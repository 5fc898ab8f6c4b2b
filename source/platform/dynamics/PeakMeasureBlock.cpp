/*
 * Follows the loudest sample of each channel and hands it to the store for a meter, reading the
 * audio without changing it. The constructor resolves the keys and prepare turns the period into
 * samples. Each audible batch then raises fHeld and advances fCounter until the period is passed,
 * when the held peaks are written and both start again from zero. A silent batch writes zeros at
 * once instead of waiting for the period.
 */
#include "platform/dynamics/PeakMeasureBlock.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>

#include "platform/model/ModelSets.h"
#include "utilities/Trace.h"

namespace Block
{

cPeakMeasureBlock::cPeakMeasureBlock(const cCreateArguments& args) : abcFilter(args)
{
    fLeftId = findOrCreateParam(args.fStore, makePrefixedName(args.fPrefix, "MeasuredPeakL").c_str(), 0.0f, true);
    fRightId = findOrCreateParam(args.fStore, makePrefixedName(args.fPrefix, "MeasuredPeakR").c_str(), 0.0f, true);
    fWindowOpen.init(args.fStore, findOrCreateParam(args.fStore, "GuiWindowIsOpen", 0.0f, false),
                     args.fParamObserverHandle);
    if (!args.fArgument.empty())
        fChannelAverage = args.fArgument == "chaverage";
}

void cPeakMeasureBlock::prepare(float sampleRate)
{
    abcFilter::prepare(sampleRate);
    const float period = sampleRate * fPeriodMs / 1000.0f;
    // At 48000 Hz the 27 ms give 1296 samples. The range test also fails for NaN, since converting
    // such a value to an integer is undefined; a period of 0 makes each measured batch publish.
    fPeriodSamples = period >= 0.0f && period < 1.0e9f ? static_cast<int32_t>(period) : 0;
}

void cPeakMeasureBlock::processAudio(cAudioBatchBuffer& batch) noexcept
{
    if (fWindowOpen.get() == 0.0f)
        return;
    Model::iStore& store = *fArguments.fStore;
    if (batch.fGain == 0.0f)
    {
        fLastLeft = 0.0f;
        fLastRight = 0.0f;
        store.setFloat(fLeftId, 0.0f);
        store.setFloat(fRightId, 0.0f);
        fCounter = 0;
        return;
    }

    const int32_t channels = std::min({fNumChannels, batch.fNumChannels, 2});
    for (int32_t c = 0; c < channels; ++c)
    {
        const auto samples = batch.channel(c);
        // Negating the lowest sample lets the negative half-wave count too: low -0.8, high 0.5 and
        // a flag of -0.5 give a peak of 0.4.
        const auto [low, high] = std::minmax_element(samples.begin(), samples.end());
        // The flag may carry a polarity flip: the meter shows the magnitude of what passes.
        const float peak = std::max({0.0f, *high, -*low}) * std::fabs(batch.fGain);
        if (peak > fHeld[c])
            fHeld[c] = peak;
    }

    fCounter += kBatchSize;
    if (fCounter <= fPeriodSamples)
        return;

    float left = fHeld[0];
    // With one channel fHeld[1] is never raised, so the right key has to take the left value.
    float right = fHeld[1];
    if (fNumChannels == 1)
        right = left;
    else if (fChannelAverage)
        left = right = (fHeld[0] + fHeld[1]) * 0.67f;
    fHeld[0] = fHeld[1] = 0.0f;
    fCounter = 0;
    fLastLeft = left;
    fLastRight = right;
    store.setFloat(fLeftId, left);
    store.setFloat(fRightId, right);
}

pBlock createPeakMeasureBlock(const cCreateArguments& args)
{
    cTraceScope scope(gTraceFlag);
    scope.enter("Block::pBlock Block::createPeakMeasureBlock(const Block::cCreateArguments &)");
    return std::make_shared<cPeakMeasureBlock>(args);
}

} // namespace Block
