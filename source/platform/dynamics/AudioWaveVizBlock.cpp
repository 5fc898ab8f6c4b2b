/*
 * Turns audio into a slow series of peak values without altering the samples. The constructor sets
 * up the store's keys and the ring, and prepare and objectChanged keep the samples per point
 * current. processAudio gathers a running peak across batches and, once enough samples are
 * counted, pushes one value and starts over. Both it and the reset path raise the same tick
 * counter.
 */
#include "platform/dynamics/AudioWaveVizBlock.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <string>

#include "platform/model/ModelSets.h"
#include "utilities/Trace.h"

namespace Block
{

namespace
{

constexpr int32_t kDefaultHistoryLength = 300;

// The ring length the argument asks for: its leading decimal number, or the
// default when the text is empty or gives less than one element (a text such
// as "mono" that does not start with digits among them).
int32_t historyLengthOf(const std::string& argument)
{
    if (argument.empty())
        return kDefaultHistoryLength;
    char* end = nullptr;
    const long long value = std::strtoll(argument.c_str(), &end, 10);
    if (end == argument.c_str() || value < 1)
        return kDefaultHistoryLength;
    // On overflow strtoll returns its largest value, and the cap keeps the narrowing cast in
    // range, so an oversized number becomes INT32_MAX.
    return static_cast<int32_t>(std::min<long long>(value, INT32_MAX));
}

} // namespace

cAudioWaveVizBlock::cAudioWaveVizBlock(const cCreateArguments& args) : abcFilter(args), fStore(args.fStore)
{
    createParamWithMeta(fEnable, args, "Enable", 1.0f);
    createParamWithMeta(fLimitEnable, args, "LimitEnable", 0.0f);
    createParamWithMeta(fGainOutput, args, "GainOutput", 1.0f);
    createParam(fNonSilenceTick, args, "NonSilenceTick", true, 1.0f);

    fMsPerPointId =
        findOrCreateParam(fStore, makePrefixedName(args.fPrefix, "AudioVizHistoryMsPP").c_str(), 11.609977f, false);
    if (args.fObserverHandle)
        fStore->addListener(args.fObserverHandle, fMsPerPointId, 0, this, false);
    fResetId = findOrCreateParam(fStore, makePrefixedName(args.fPrefix, "ResetVizVectorTrig").c_str(), 0.0f, false);
    if (args.fObserverHandle)
        fStore->addListener(args.fObserverHandle, fResetId, 0, this, false);

    fHistoryLength = historyLengthOf(args.fArgument);
    createModelArray(fHistory, fStore, makePrefixedName(args.fPrefix, "AudioVizHistory"), fHistoryLength, false,
                     0.0f);
}

cAudioWaveVizBlock::~cAudioWaveVizBlock()
{
    // The store was handed a bare pointer to this block, so both registrations must end before it
    // is gone. Without a handle none were made.
    if (fStore && fArguments.fObserverHandle)
    {
        fStore->removeListener(fArguments.fObserverHandle, fMsPerPointId, 0, this);
        fStore->removeListener(fArguments.fObserverHandle, fResetId, 0, this);
    }
}

int32_t cAudioWaveVizBlock::samplesPerPoint() noexcept
{
    // Each product rounded to single precision, as the window's scripts compute the same figure.
    const float perMs = fStore->getFloat(fMsPerPointId) * fSampleRate;
    const float samples = perMs * 0.001f;
    // The negated test also catches NaN. A result of 0 makes processAudio write a point on each
    // batch it measures.
    if (!(samples >= 0.0f))
        return 0;
    // The cap keeps the float-to-int cast defined and leaves room for fAccumulated to pass the
    // period without overflowing.
    return static_cast<int32_t>(std::min(samples, 1.0e9f));
}

void cAudioWaveVizBlock::prepare(float sampleRate)
{
    abcFilter::prepare(sampleRate);
    fSamplesPerPoint = samplesPerPoint();
}

void cAudioWaveVizBlock::objectChanged(int id, int)
{
    if (id == fMsPerPointId)
    {
        fSamplesPerPoint = samplesPerPoint();
        fAccumulated = 0;
    }
    else if (id == fResetId && fStore->getFloat(fResetId) != 0.0f)
    {
        // One full turn of zeros leaves the position where it was.
        for (int32_t k = 0; k < fHistoryLength; ++k)
            fHistory.push(0.0f);
        // Rearms the trigger. If this write is itself notified, the value is 0 by then and the
        // test above ignores it.
        fStore->setFloat(fResetId, 0.0f);
        ++fTick;
        fNonSilenceTick = static_cast<float>(fTick);
    }
}

void cAudioWaveVizBlock::processAudio(cAudioBatchBuffer& batch) noexcept
{
    // Disabled or silent batches do not count towards the period: a partly gathered point waits
    // and resumes with the next batch that is measured.
    if (fEnable.get() < 0.5f || batch.fGain == 0.0f)
        return;
    ++fTick;
    fNonSilenceTick = static_cast<float>(fTick);

    const int32_t channels = std::min(fNumChannels, batch.fNumChannels);
    for (int32_t c = 0; c < channels; ++c)
        for (const float sample : batch.channel(c))
            fPeak = std::max(fPeak, std::fabs(sample));

    fAccumulated += kBatchSize;
    // Points fall only on batch ends, and the excess is discarded below. With 64-sample batches a
    // period of 500 is still open at 448 and closes at 512.
    if (fAccumulated < fSamplesPerPoint)
        return;
    float value = fGainOutput.get() * fPeak;
    // The lower bound matters too, since a negative GainOutput makes the value negative.
    if (fLimitEnable.get() > 0.0f)
        value = std::clamp(value, 0.0f, 1.0f);
    fHistory.push(value);
    fPeak = 0.0f;
    fAccumulated = 0;
}

pBlock createAudioWaveVizBlock(const cCreateArguments& args)
{
    cTraceScope scope(gTraceFlag);
    scope.enter("Block::pBlock Block::createAudioWaveVizBlock(const Block::cCreateArguments &)");
    return std::make_shared<cAudioWaveVizBlock>(args);
}

} // namespace Block
