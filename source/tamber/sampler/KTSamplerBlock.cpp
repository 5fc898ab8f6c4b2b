// The drum sampler block: the engine in a graph, rendered once per time stamp.

#include "tamber/sampler/KTSamplerBlock.h"

#include <algorithm>
#include <cmath>

#include "platform/blocks/BlockDriveManager.h"
#include "platform/blocks/BlockSystemPorts.h"
#include "utilities/SaturatingCast.h"

namespace Block
{

namespace
{

} // namespace

cKTSamplerBlock::cKTSamplerBlock(const cCreateArguments& args)
    : abcBlock(args), fEngine(std::make_shared<scAEGlobals>(), args)
{
    const scAEGlobals& configuration = fEngine.configuration();

    const size_t channels = configuration.fChannelIndexByName.size();
    fSilentFlags.assign((channels + 31) / 32, 0u);
    const int32_t size = static_cast<int32_t>(channels * kBatchSize);
    if (size != fMixBufferSize)
    {
        fMixBuffer.assign(static_cast<size_t>(size), 0.0f);
        fMixBufferSize = size;
    }
    fChannelPointers.resize(channels);
    for (size_t c = 0; c < channels; ++c)
        fChannelPointers[c] = fMixBuffer.data() + c * kBatchSize;

    fPortManager->registerPort(&fMidiInputSlot, "inMidi", 0, 0);
    fOutputSlots.assign(configuration.fOutPorts.size(), nullptr);
    for (size_t i = 0; i < configuration.fOutPorts.size(); ++i)
    {
        const cAEOutPortSpec& port = configuration.fOutPorts[i];
        fPortManager->registerPort(&fOutputSlots[i], port.fName, kFirstOutputPort + static_cast<int32_t>(i),
                                   port.fNumChannels);
    }

    registerDrive(kKTSamplerDriveBase, true);

    const Model::pStore& store = args.fStore;
    fTimeStampId = store->find("TimeStamp");
    if (fTimeStampId < 0)
    {
        fTimeStampId = store->create("TimeStamp", Model::kTypeFloat);
        store->setFloat(fTimeStampId, 0.0f);
    }
}

cKTSamplerBlock::~cKTSamplerBlock()
{
    // The graph may still be ticked on the audio thread: no drive may reach the engine from here on.
    unregisterDrive();
}

void cKTSamplerBlock::prepare(float sampleRate)
{
    abcBlock::prepare(sampleRate);
    fEngine.fSampleRate = sampleRate;
    for (const std::unique_ptr<cAEVoice>& voice : fEngine.voicePool().fVoices)
        voice->Prepare(sampleRate);
    // The cross-modulation glide takes 20 ms of batches and moves at most 0.1 per batch at 44.1 kHz.
    fEngine.fXModRamp.setLength(static_cast<int32_t>(sampleRate * 0.02f / static_cast<float>(kBatchSize)));
    fEngine.fXModRamp.setLargestStep(4410.0f / sampleRate);
}

int32_t cKTSamplerBlock::renderBatch(int32_t timeStamp) noexcept
{
    // A skipped batch: the smoothers take their targets at once instead of gliding from stale values. A wrap
    // of the 24-bit stamp to a small value does not count as skipped. Compared wide: a stored stamp may sit at the
    // integer limit.
    if (int64_t{timeStamp} > int64_t{fLastStamp} + kBatchSize)
    {
        fEngine.fPitchBendRamp.restart();
        fEngine.fXModRamp.restart();
    }
    fLastStamp = timeStamp;

    // A voice-count change resets every voice: applied before the batch's notes start, or it would silence them.
    fEngine.applyVoiceCounts();
    int32_t handled = 0;
    if (fMidiInput.fActive && fMidiInput.fFrom != nullptr)
    {
        cMidiBatch batch;
        batch.fTimeStamp = timeStamp;
        fMidiInput.fFrom->processMidi(fMidiInput.fFromPort, batch);
        fMidiInput.fActive = false;
        // Every event of the batch is handed over before the render, whatever its sample offset.
        for (const PlugWrap::cMidiEvent& event : batch.events())
            fEngine.HandleMidiEvent(event);
        handled = batch.fCount;
    }

    fEngine.Render(fSilentFlags.data(), static_cast<int32_t>(fChannelPointers.size()), fChannelPointers.data());
    ++fRenderCount;
    return handled;
}

void cKTSamplerBlock::process(int32_t port, cAudioBatchBuffer& batch) noexcept
{
    batch.fGain = 0.0f;
    const int32_t position = port - kFirstOutputPort;
    if (position < 0 || position >= static_cast<int32_t>(fOutputSlots.size()))
        return;
    if (batch.fTimeStamp != fLastStamp)
        renderBatch(batch.fTimeStamp);

    const cAEOutPortSpec& spec = fEngine.configuration().fOutPorts[static_cast<size_t>(position)];
    const int32_t channels = std::min(batch.fNumChannels, static_cast<int32_t>(spec.fChannelIndices.size()));
    for (int32_t c = 0; c < channels; ++c)
    {
        const int32_t g = spec.fChannelIndices[static_cast<size_t>(c)];
        if (!isChannelSilent(g))
            batch.fGain = 1.0f;
        // Copied whether or not the channel is silent.
        const float* source = fChannelPointers[static_cast<size_t>(g)];
        std::copy(source, source + kBatchSize, batch.channel(c).begin());
    }
}

void cKTSamplerBlock::processMidi(int32_t, cMidiBatch&) noexcept {}

void cKTSamplerBlock::drive(int32_t timeStamp) noexcept
{
    if (timeStamp != fLastStamp && renderBatch(timeStamp) > 0)
    {
        const std::vector<cAEOutPortSpec>& ports = fEngine.configuration().fOutPorts;
        for (size_t k = 0; k < fOutputSlots.size(); ++k)
        {
            cConnection* output = fOutputSlots[k];
            if (output == nullptr)
                continue;
            const std::vector<int32_t>& indices = ports[k].fChannelIndices;
            if (std::any_of(indices.begin(), indices.end(), [this](int32_t g) { return !isChannelSilent(g); }))
                output->wakeConsumer(timeStamp);
        }
    }
    // Driven once per wake-up.
    setDriveEnabled(false);
}

void cKTSamplerBlock::wake(int32_t, int32_t) noexcept
{
    setDriveEnabled(true);
}

void cKTSamplerBlock::objectChanged(int id, int)
{
    if (id == fTimeStampId)
        drive(truncatedInt32(fArguments.fStore->getFloat(id)));
}

pBlock createKTSamplerBlock(const cCreateArguments& args)
{
    return std::make_shared<cKTSamplerBlock>(args);
}

} // namespace Block
