#include "tamber/sampler/AudioPlayerBlock.h"

#include <algorithm>
#include <cmath>
#include <memory>

#include "tamber/globals/AESampleManagerInterface.h"
#include "tamber/globals/TamberGlobals.h"
#include "utilities/Trace.h"

namespace Block
{

namespace
{
std::shared_ptr<iAESampleManager> managerOf(const cCreateArguments& args)
{
    return args.fGlobals ? args.fGlobals->getSampleManager() : nullptr;
}
} // namespace

cAudioPlayerBlock::cAudioPlayerBlock(const cCreateArguments& args) : abcBlock(args), fPlayer(managerOf(args))
{
    fFileName.reserve(kNameReserve);
    const Model::pStore& store = args.fStore;

    fOutputChannels = 2;
    fPortManager->registerPort(&fOutput, "out", kFirstOutputPort, fOutputChannels);

    fPlayId = createParamWithMeta(fPlay, args, "Play", 0.0f);
    if (args.fObserverHandle)
        store->addListener(args.fObserverHandle, fPlayId, 0, this, false);

    const std::string fileKey = makePrefixedName(args.fPrefix, "File");
    fFileId = store->find(fileKey.c_str());
    if (fFileId < 0)
    {
        fFileId = store->create(fileKey.c_str(), Model::kTypeString);
        store->setString(fFileId, "", 0);
    }
    if (args.fObserverHandle)
        store->addListener(args.fObserverHandle, fFileId, 0, this, false);

    fGainId = createParamWithMeta(fGain, args, "Gain", 1.0f);
    // A batch of gain 0 puts the output connection to sleep; raising the gain must wake it.
    if (args.fObserverHandle)
        store->addListener(args.fObserverHandle, fGainId, 0, this, false);
    createParamWithMeta(fLoop, args, "Loop", 0.0f);

    fTimeStampId = store->find("TimeStamp");
    if (fTimeStampId < 0)
    {
        fTimeStampId = store->create("TimeStamp", Model::kTypeFloat);
        store->setFloat(fTimeStampId, 0.0f);
    }

    selectFile();
}

cAudioPlayerBlock::~cAudioPlayerBlock()
{
    if (fArguments.fObserverHandle)
    {
        fArguments.fStore->removeListener(fArguments.fObserverHandle, fPlayId, 0, this);
        fArguments.fStore->removeListener(fArguments.fObserverHandle, fFileId, 0, this);
        fArguments.fStore->removeListener(fArguments.fObserverHandle, fGainId, 0, this);
    }
}

void cAudioPlayerBlock::selectFile()
{
    // The sample sets may be scanned after the graph was built: a player made
    // before the manager existed takes it when a file is chosen.
    if (!fPlayer.hasManager() && fArguments.fGlobals)
        fPlayer.setManager(fArguments.fGlobals->getSampleManager());
    fArguments.fStore->getString(fFileId, fFileName);
    fPlayer.setSampleName(fFileName);
    fPlayer.setLoop(fLoop.get() >= 0.5f);
}

void cAudioPlayerBlock::prepare(float sampleRate)
{
    abcBlock::prepare(sampleRate);
    fPlayer.setOutputSampleRate(sampleRate);
}

void cAudioPlayerBlock::selectPendingFile()
{
    if (fFilePending)
    {
        fFilePending = false;
        selectFile();
    }
}

void cAudioPlayerBlock::process(int32_t, cAudioBatchBuffer& batch) noexcept
{
    const bool stopping = fPlay.get() < 0.5f;
    const float gain = fGain.get();
    if (stopping)
    {
        if (!fPlaying)
        {
            selectPendingFile();
            fHeardGain = 0.0f;
            fSounding = false;
            batch.fGain = 0.0f;
            return;
        }
        fPlaying = false; // the stop batch
    }
    else if (!fPlaying)
    {
        fPlaying = true;
        fHeardGain = gain > 0.0f ? gain : 0.0f; // a start sets the level: nothing to ramp from
    }

    const int32_t channels = std::min(fOutputChannels, batch.fNumChannels);
    if (!fPlayer.isReady() || channels < 1)
    {
        for (int32_t c = 0; c < channels; ++c)
            std::ranges::fill(batch.channel(c), 0.0f);
        batch.fGain = 1.0f;
        fHeardGain = gain > 0.0f ? gain : 0.0f; // the sample starts from its first frame once it is there
        fSounding = false;
        selectPendingFile();
        return;
    }

    // A gain that moved since the last batch ramps inside this one: from the level heard to the new one, or
    // down to silence over one last batch when it went to 0 (then the player stands still).
    const bool audible = gain > 0.0f;
    const float from = fHeardGain;
    if (!audible && !(from > 0.0f))
    {
        fHeardGain = 0.0f;
        fSounding = false;
        batch.fGain = 0.0f;
        selectPendingFile();
        return;
    }
    const float to = audible ? gain : 0.0f;
    const float carried = audible ? gain : from;
    const bool ramp = from != to && std::isfinite(from) && std::isfinite(to);
    batch.fGain = carried;
    fHeardGain = to;
    fSounding = audible;

    float* left = batch.channel(0).data();
    float* right = channels > 1 ? batch.channel(1).data() : left;
    int32_t done = 0;
    while (done < kBatchSize)
    {
        const int32_t produced = fPlayer.render(kBatchSize - done, left + done, right == left ? left + done : right + done);
        if (produced <= 0)
            break;
        done += produced;
    }
    // What a read that gave nothing left unwritten is already zero (render clears it).

    if (ramp)
        for (int32_t c = 0; c < channels; ++c)
        {
            float* samples = batch.channel(c).data();
            for (int32_t k = 0; k < kBatchSize; ++k)
            {
                const float level = from + (to - from) * static_cast<float>(k + 1) / static_cast<float>(kBatchSize);
                samples[k] *= level / carried;
            }
        }

    if (fPlayer.isAtEnd())
    {
        fPlayer.rewind();
        fSounding = false;
        if (fFilePending && !stopping)
        {
            // The replaced sample ended by itself: the new one starts in the next batch, as chosen.
            fHeardGain = audible ? gain : 0.0f;
            selectPendingFile();
            return;
        }
        fPlay = 0.0f;
        fPlaying = false;
        fHeardGain = 0.0f;
        selectPendingFile();
        return;
    }

    if (!audible)
        return; // the ramp down: the player keeps its place (a stop now does not rewind)

    if (stopping || fFilePending)
    {
        // Over one batch to silence: the stop batch, or the last batch of the sample a new "File" replaces.
        for (int32_t c = 0; c < channels; ++c)
        {
            float* samples = batch.channel(c).data();
            for (int32_t k = 0; k < kBatchSize; ++k)
                samples[k] *= static_cast<float>(kBatchSize - k) / static_cast<float>(kBatchSize + 1);
        }
        if (stopping && fPlayer.isReady())
            fPlayer.rewind();
        // The new sample starts in the next batch at the level set, as a start does.
        fSounding = false;
        selectPendingFile();
    }
}

void cAudioPlayerBlock::processMidi(int32_t, cMidiBatch&) noexcept {}

void cAudioPlayerBlock::drive(int32_t) noexcept {}

void cAudioPlayerBlock::wake(int32_t, int32_t timeStamp) noexcept
{
    if (fOutput)
        fOutput->wakeConsumer(timeStamp);
}

void cAudioPlayerBlock::objectChanged(int id, int)
{
    if (id == fFileId)
    {
        // While the sample sounds the change waits one batch, in which the old sample fades out.
        if (fPlaying && fSounding)
            fFilePending = true;
        else
        {
            fFilePending = false;
            selectFile();
        }
    }
    if (fPlay.get() > 0.5f)
        wake(0, static_cast<int32_t>(fArguments.fStore->getFloat(fTimeStampId)));
}

pBlock createAudioPlayerBlock(const cCreateArguments& args)
{
    cTraceScope scope(gTraceFlag);
    scope.enter("%s", "Block::pBlock Block::createAudioPlayerBlock(const Block::cCreateArguments &)");
    return std::make_shared<cAudioPlayerBlock>(args);
}

} // namespace Block
