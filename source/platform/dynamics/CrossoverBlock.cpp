#include "platform/dynamics/CrossoverBlock.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <span>

#include "platform/model/ModelSets.h"
#include "utilities/Trace.h"

namespace Block
{

namespace
{

constexpr int32_t kChannels = cCrossoverSplitter::kChannels;
constexpr int32_t kLoPort = kFirstOutputPort;
constexpr int32_t kHiPort = kFirstOutputPort + 1;


std::span<const float* const> inputChannels(const cAudioBatchBuffer& batch) noexcept
{
    return {batch.fChannels, static_cast<size_t>(std::max(batch.fNumChannels, 0))};
}

std::span<float* const> bandChannels(const cAudioBatchBuffer& band) noexcept
{
    return {band.fChannels, static_cast<size_t>(band.fNumChannels)};
}

} // namespace

cCrossoverBlock::cCrossoverBlock(const cCreateArguments& args)
    : abcBlock(args), fLow(kChannels), fHigh(kChannels)
{
    fPortManager->registerPort(&fInputSlot, "in", 0, kChannels);
    fPortManager->registerPort(&fLoOutput, "lo", kLoPort, kChannels);
    fPortManager->registerPort(&fHiOutput, "hi", kHiPort, kChannels);

    fEnableId = createParamWithMeta(fEnable, args, "Enable", 0.0f);
    if (args.fObserverHandle)
        args.fStore->addListener(args.fObserverHandle, fEnableId, 0, this, false);
    createParamWithMeta(fFreq, args, "Freq", 0.5f);
    createParamWithMeta(fSteepness, args, "Steepness", 0.0f);
    fTimeStampId = findOrCreateParam(args.fStore, "TimeStamp", 0.0f, false);
}

cCrossoverBlock::~cCrossoverBlock()
{
    // A block replaced in a graph that lives on must not be told of "Enable" any more.
    if (fArguments.fStore && fArguments.fObserverHandle)
        fArguments.fStore->removeListener(fArguments.fObserverHandle, fEnableId, 0, this);
}

void cCrossoverBlock::prepare(float sampleRate)
{
    abcBlock::prepare(sampleRate);
    fLow.clear();
    fHigh.clear();
    // Everything downstream starts over at prepare: a filter memory kept from before would play its tail
    // into the new stream (the bands no longer cancel once their paths have different gains).
    fSplitter = cCrossoverSplitter{};
    fSplitter.prepare(sampleRate);
    fFadeInStep = 1.0f / std::max(kSplitFadeInSeconds * sampleRate, 1.0f);
    fFadeOutStep = 1.0f / std::max(kSplitFadeOutSeconds * sampleRate, 1.0f);
    fLastTimeStamp = -1;
    fLastSignalStamp = -1; // time stamps start again; nothing kept downstream is continued
    fSplitOn = false;
    fHighShare = 0.0f;     // the first batch takes the state "Enable" asks for without a fade
}

void cCrossoverBlock::noteSplitState(bool on, bool signal, int32_t timeStamp) noexcept
{
    // Switching the split while the signal plays on changes what each band carries: its consumers
    // must not take what they kept of the earlier band for the new one. After a silence there is
    // nothing kept to mistake.
    if (!signal)
        return;
    if (on != fSplitOn && fLastSignalStamp >= 0 && nextTimeStamp(fLastSignalStamp) == timeStamp)
    {
        if (fLoOutput)
            fLoOutput->tellSourceChanged(timeStamp);
        if (fHiOutput)
            fHiOutput->tellSourceChanged(timeStamp);
    }
    fSplitOn = on;
    fLastSignalStamp = timeStamp;
}

void cCrossoverBlock::fadeSplit(const cAudioBatchBuffer& in, int32_t channels, float target) noexcept
{
    std::array<float, kBatchSize> share;
    float w = fHighShare;
    for (float& s : share)
    {
        w = target > w ? std::min(w + fFadeInStep, target) : std::max(w - fFadeOutStep, target);
        s = w;
    }
    fHighShare = w;
    // The low band gets back what the high band gives up: a cross-fade from the bands to the input on
    // "lo" and from the high band to nothing on "hi", so the sum moves no further than the split moves it.
    for (int32_t c = 0; c < channels; ++c)
    {
        const float* x = in.fChannels[c];
        float* lo = fLow.fChannels[c];
        float* hi = fHigh.fChannels[c];
        for (int32_t n = 0; n < kBatchSize; ++n)
        {
            lo[n] = x[n] + share[static_cast<size_t>(n)] * (lo[n] - x[n]);
            hi[n] = share[static_cast<size_t>(n)] * hi[n];
        }
    }
}

void cCrossoverBlock::computeBands(cAudioBatchBuffer& batch) noexcept
{
    const bool on = fEnable.get() > 0.0f;
    const float target = on ? 1.0f : 0.0f;
    // Only a switch while the signal plays on fades; after a silence or a prepare nothing is under way.
    const bool playsOn = fLastSignalStamp >= 0 && nextTimeStamp(fLastSignalStamp) == batch.fTimeStamp;
    if (!playsOn)
        fHighShare = target;
    if (!on && fHighShare == 0.0f)
    {
        // Disabled: no filter runs; the input goes to "lo" as it is.
        fInput.pull(fLow);
        fHigh.fGain = 0.0f;
        noteSplitState(false, fLow.fGain != 0.0f, batch.fTimeStamp);
        return;
    }
    fInput.pull(batch);
    fLow.fGain = batch.fGain;
    fHigh.fGain = batch.fGain;
    noteSplitState(on, batch.fGain != 0.0f, batch.fTimeStamp);
    if (batch.fGain == 0.0f)
    {
        fHighShare = target; // a fade ends in silence
        // The bands of this batch are dropped, so their filters must not carry the tail on into the
        // first sound after the silence, the one-pole stages no more than the steep section.
        fSplitter.clearMemory();
        return;
    }
    fSplitter.split(fFreq.get(), fSteepness.get(), inputChannels(batch), bandChannels(fLow),
                    bandChannels(fHigh));
    if (!fSplitter.memoryIsFinite())
    {
        // An input sample that is no number (or infinite) stays in the filters' feedback for good, and both
        // bands would carry NaN ever after. This batch's bands pass as zeros, flagged as signal so their
        // consumers stay awake, and the split starts again from rest.
        fSplitter.clearMemory();
        fLow.clear();
        fHigh.clear();
        fLow.fGain = 1.0f;
        fHigh.fGain = 1.0f;
        return;
    }
    // A caller with fewer channels than the bands leaves the rest of both bands without signal.
    const int32_t split = std::clamp(batch.fNumChannels, 0, kChannels);
    if (fHighShare != target)
        fadeSplit(batch, split, target);
    fLow.clearChannelsFrom(split);
    fHigh.clearChannelsFrom(split);
}

void cCrossoverBlock::process(int32_t port, cAudioBatchBuffer& batch) noexcept
{
    if (batch.fTimeStamp != fLastTimeStamp)
    {
        fLastTimeStamp = batch.fTimeStamp;
        fLow.fTimeStamp = batch.fTimeStamp;
        fHigh.fTimeStamp = batch.fTimeStamp;
        computeBands(batch);
    }
    const cAudioBatchBuffer& band = port == kLoPort ? fLow : fHigh;
    if (band.fGain == 0.0f)
    {
        batch.fGain = 0.0f;
        return;
    }
    batch.copyFrom(band);
}

void cCrossoverBlock::processMidi(int32_t, cMidiBatch&) noexcept {}

void cCrossoverBlock::drive(int32_t) noexcept {}

void cCrossoverBlock::wake(int32_t, int32_t timeStamp) noexcept
{
    if (fLoOutput)
        fLoOutput->wakeConsumer(timeStamp);
    if (fHiOutput)
        fHiOutput->wakeConsumer(timeStamp);
}

void cCrossoverBlock::objectChanged(int id, int)
{
    if (id != fEnableId)
        return;
    const Model::pStore& store = fArguments.fStore;
    if (!(store->getFloat(fEnableId) > 0.0f))
        return;
    wake(0, timeStampFromFloat(store->getFloat(fTimeStampId)));
    // Switched on again while the high band still fades out, the steep section is in use and runs on.
    if (fHighShare == 0.0f)
        fSplitter.clearSteepMemory();
}

pBlock createCrossoverBlock(const cCreateArguments& args)
{
    cTraceScope scope(gTraceFlag);
    scope.enter("Block::pBlock Block::createCrossoverBlock(const Block::cCreateArguments &)");
    return std::make_shared<cCrossoverBlock>(args);
}

} // namespace Block
