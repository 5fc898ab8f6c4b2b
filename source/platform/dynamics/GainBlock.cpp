#include "platform/dynamics/GainBlock.h"

#include <algorithm>
#include <cmath>
#include <span>
#include <string>

#include "platform/model/ModelParamMeta.h"
#include "platform/model/ModelSets.h"
#include "utilities/Trace.h"

namespace Block
{

namespace
{

// Drive numbers of gain stages start here.
constexpr int32_t kGainDriveBase = 40001;


} // namespace

cGainBlock::cGainBlock(const cCreateArguments& args) : abcBlock(args)
{
    const cGainArguments parsed = parseGainArguments(args.fArgument);
    const std::string metaText = Model::makeFloatMeta(Model::kScaleIdentity, "%f", 1.0f, 0.0f, 1.0f, 0.5f);
    fTerms.reserve(parsed.terms.size() + 1);

    if (parsed.empty)
    {
        // The block's own parameter: prefix + "Gain", made with 1 and registered like every block parameter.
        cTerm term;
        term.fParam = std::make_unique<Model::cFloatParam>();
        createStringParam(*term.fParam, args, "Gain", metaText);
        const int id = term.fParam->getId();
        fTerms.push_back(std::move(term));
        if (args.fParamObserverHandle)
            args.fStore->addListener(args.fParamObserverHandle, id, 0, this, false);
    }
    else
    {
        fNumChannels = parsed.channelsFromInput ? 2 : parsed.channelCount;
        if (parsed.channelsFromInput)
            fNumInChannelsId = args.fStore->find("NumInChannels");
        fTimeStampId = args.fStore->find("TimeStamp");
        registerDrive(kGainDriveBase, true);
        for (const cGainTermSpec& spec : parsed.terms)
            addTerm(spec.kind, findOrCreateParam(args.fStore, spec.key.c_str(), 1.0f, false), metaText);
    }

    fPortManager->registerPort(&fInputSlot, "in", 0, fNumChannels);
    fPortManager->registerPort(&fOutput, "out", kFirstOutputPort, fNumChannels);
    fOwn.setNumChannels(fNumChannels);
}

cGainBlock::~cGainBlock()
{
    // The drive list may be ticked on the audio thread until the entry is gone.
    unregisterDrive();
    if (fArguments.fStore && fArguments.fParamObserverHandle)
        for (const cTerm& term : fTerms)
            fArguments.fStore->removeListener(fArguments.fParamObserverHandle, term.fParam->getId(), 0, this);
}

void cGainBlock::addTerm(const cGainTermKind& kind, int id, const std::string& metaText)
{
    cTerm term;
    term.fKind = kind;
    term.fParam = std::make_unique<Model::cFloatParam>();
    term.fParam->init(fArguments.fStore, nullptr, id, fArguments.fParamObserverHandle, metaText, false, false);
    fTerms.push_back(std::move(term));
    if (fArguments.fParamObserverHandle)
        fArguments.fStore->addListener(fArguments.fParamObserverHandle, id, 0, this, false);
}

void cGainBlock::prepare(float sampleRate)
{
    abcBlock::prepare(sampleRate);
    fRamp.prepare(sampleRate);
    if (fNumInChannelsId >= 0)
    {
        fNumChannels = gainChannelsFromInputCount(fArguments.fStore->getFloat(fNumInChannelsId));
        fOwn.setNumChannels(fNumChannels);
    }
    fOwn.fGain = 0.0f;
}

float cGainBlock::computeProduct() noexcept
{
    // Read from the store, not a cache: this block may hear of a change before the parameter does.
    float product = 1.0f;
    for (const cTerm& term : fTerms)
    {
        // A value that is no finite number stands for the parameter's last real one.
        const float stored = fArguments.fStore->getFloat(term.fParam->getId());
        const float raw = std::isfinite(stored) ? stored : term.fParam->get();
        product = applyGainTerm(product, term.fParam->getMetaData().scale.to(raw), term.fKind);
    }
    fProduct = product;
    fProductValid = true;
    return fProduct;
}

void cGainBlock::pullInput(cAudioBatchBuffer& batch) noexcept
{
    fInsidePull = true;
    fInput.pull(batch);
    fInsidePull = false;
}

void cGainBlock::setDrive(bool enabled) noexcept
{
    if (fDriveKey < 0 || enabled == fDriveEnabled)
        return;
    setDriveEnabled(enabled);
    fDriveEnabled = enabled;
}

int32_t cGainBlock::currentTimeStamp() const noexcept
{
    return fTimeStampId >= 0 ? timeStampFromFloat(fArguments.fStore->getFloat(fTimeStampId)) : 0;
}

void cGainBlock::drive(int32_t timeStamp) noexcept
{
    if (timeStamp == fLastPulled)
        return;
    fLastPulled = timeStamp;
    fOwn.fTimeStamp = timeStamp;
    pullInput(fOwn);
    setDrive(fOwn.fGain != 0.0f);
}

void cGainBlock::process(int32_t, cAudioBatchBuffer& batch) noexcept
{
    if (batch.fTimeStamp == fLastPulled)
    {
        if (fInsidePull)
        {
            // The graph loops back into this block while it pulls its own input: keep the loop running.
            batch.clear();
            batch.fGain = 1.0f;
        }
        else if (batch.fNumChannels == fOwn.fNumChannels &&
                 batch.getAllocatedChannels() == fOwn.getAllocatedChannels() &&
                 batch.fChannels == batch.getOwnChannelTable() && batch.fChannels != nullptr)
        {
            // The drive step pulled this batch already: hand its storage over instead of copying.
            // A narrowed caller keeps its own storage, since it restores its channel table later.
            batch.exchangeStorage(fOwn);
        }
        else if (fOwn.fGain != 0.0f)
            batch.copyFrom(fOwn);
        else
            batch.fGain = 0.0f;
    }
    else
    {
        fLastPulled = batch.fTimeStamp;
        pullInput(batch);
    }

    const float product = getProduct();
    if (fRamp.isSteadyAtUnity(product, batch.fGain))
    {
        // At exactly unity the batch passes as it came.
        setDrive(false);
        return;
    }
    const std::span<float* const> channels(batch.fChannels, static_cast<size_t>(std::max(batch.fNumChannels, 0)));
    const size_t rampCount = static_cast<size_t>(std::clamp(fNumChannels, 0, std::max(batch.fNumChannels, 0)));
    batch.fGain = fRamp.process(product, batch.fGain, channels, channels.first(rampCount), fDriveKey >= 0);
    setDrive(batch.fGain == 0.0f);
}

void cGainBlock::processMidi(int32_t, cMidiBatch&) noexcept {}

void cGainBlock::wake(int32_t, int32_t timeStamp) noexcept
{
    const float product = getProduct();
    if (!(fDriveKey >= 0 && product == 0.0f && fRamp.getGain() == 0.0f) && fOutput)
        fOutput->wakeConsumer(timeStamp);
    setDrive(true);
}

void cGainBlock::objectChanged(int id, int)
{
    const int32_t timeStamp = currentTimeStamp();
    if (id != fTimeStampId)
    {
        fProductValid = false;
        wake(0, timeStamp);
    }
    else
        drive(timeStamp);
}

pBlock createGainBlock(const cCreateArguments& args)
{
    cTraceScope scope(gTraceFlag);
    scope.enter("Block::pBlock Block::createGainBlock(const Block::cCreateArguments &)");
    return std::make_shared<cGainBlock>(args);
}

} // namespace Block
