#include "platform/dynamics/LimiterBlock.h"

#include <algorithm>
#include <bit>
#include <memory>
#include <span>

#include "platform/model/ModelSets.h"
#include "utilities/Trace.h"

namespace Block
{

cLimiterBlock::cLimiterBlock(const cCreateArguments& args) : abcFilter(args)
{
    createParamWithMeta(fEnable, args, "Enable", 1.0f);
    createParamWithMeta(fThreshold, args, "Threshold", 0.5f);
    createParam(fSaturation, args, "Saturation", true, 0.0f);
    fGuiWindowIsOpen.init(args.fStore, findOrCreateParam(args.fStore, "GuiWindowIsOpen", 0.0f, false),
                          args.fParamObserverHandle);
}

void cLimiterBlock::prepare(float sampleRate)
{
    abcFilter::prepare(sampleRate);
    fLimiter.prepare(sampleRate);
}

void cLimiterBlock::processAudio(cAudioBatchBuffer& batch) noexcept
{
    fLimiter.setEnabled(fEnable.get() != 0.0f);
    if (fLimiter.isOff())
        return;

    // Held to its range 0 … 1: far beyond it the gains become 0 and infinity, whose product is no number.
    const float threshold = std::clamp(fThreshold.get(), 0.0f, 1.0f);
    // Compared bit for bit, so an unordered value does not recompute the powers every batch.
    if (fGainsStale || std::bit_cast<uint32_t>(threshold) != std::bit_cast<uint32_t>(fLastThreshold))
    {
        fLastThreshold = threshold;
        fGainsStale = false;
        fLimiter.setThreshold(threshold);
    }

    const bool signal = batch.fGain != 0.0f;
    // The clipper is not linear: the batch's lazy gain belongs before the curve, not after it.
    batch.applyLazyGain();
    const std::span<float* const> channels(batch.fChannels, static_cast<size_t>(signal ? batch.fNumChannels : 0));
    if (fLimiter.process(channels, signal) && fGuiWindowIsOpen.get() != 0.0f)
        fSaturation = fLimiter.getSaturation();
}

pBlock createLimiterBlock(const cCreateArguments& args)
{
    cTraceScope scope(gTraceFlag);
    scope.enter("Block::pBlock Block::createLimiterBlock(const Block::cCreateArguments &)");
    return std::make_shared<cLimiterBlock>(args);
}

} // namespace Block
