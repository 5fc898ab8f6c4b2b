#include "tamber/sampler/AudioPlayerBlock.h"

#include <algorithm>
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

void cAudioPlayerBlock::process(int32_t, cAudioBatchBuffer& batch) noexcept
{
    const bool stopping = fPlay.get() < 0.5f;
    if (stopping)
    {
        if (!fPlaying)
        {
            batch.fGain = 0.0f;
            return;
        }
        fPlaying = false; // the stop batch
    }
    else
        fPlaying = true;

    const int32_t channels = std::min(fOutputChannels, batch.fNumChannels);
    if (!fPlayer.isReady() || channels < 1)
    {
        for (int32_t c = 0; c < channels; ++c)
            std::ranges::fill(batch.channel(c), 0.0f);
        batch.fGain = 1.0f;
        return;
    }

    const float gain = fGain.get();
    if (!(gain > 0.0f))
    {
        batch.fGain = 0.0f;
        return;
    }
    batch.fGain = gain;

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

    if (fPlayer.isAtEnd())
    {
        fPlayer.rewind();
        fPlay = 0.0f;
        fPlaying = false;
        return;
    }

    if (stopping)
    {
        for (int32_t c = 0; c < channels; ++c)
        {
            float* samples = batch.channel(c).data();
            for (int32_t k = 0; k < kBatchSize; ++k)
                samples[k] *= static_cast<float>(kBatchSize - k) / static_cast<float>(kBatchSize + 1);
        }
        if (fPlayer.isReady())
            fPlayer.rewind();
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
        selectFile();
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
