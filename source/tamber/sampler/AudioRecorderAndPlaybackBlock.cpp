#include "tamber/sampler/AudioRecorderAndPlaybackBlock.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <string_view>

#include "platform/blocks/EffectArguments.h"
#include "utilities/SaturatingCast.h"
#include "utilities/StringUtils.h"
#include "utilities/Trace.h"

namespace Block
{

namespace
{

/** Id of float object name, made with 0 when absent (an existing value stays). */
int findOrCreatePlaybackFloat(const Model::pStore& store, const std::string& name)
{
    const int id = store->find(name.c_str());
    return id >= 0 ? id : store->create(name.c_str(), Model::kTypeFloat);
}

} // namespace

cAudioRecorderAndPlaybackArguments parseAudioRecorderAndPlaybackArguments(const std::string& text)
{
    using tArgs = cAudioRecorderAndPlaybackArguments;
    tArgs parsed;
    const std::vector<std::string> cells = readEffectArgumentCells(text);
    const size_t n = cells.size();
    size_t i = 0;
    while (i < n)
    {
        const std::string& key = cells[i];
        if (key == "size" || key == "delay" || key == "enablewaveexport")
        {
            if (i + 1 >= n)
                break; // a key without its value ends the reading
            const std::string& value = cells[i + 1];
            if (key == "size")
            {
                const double ms = parseLeadingDoubleC(value.c_str());
                parsed.sizeMs = std::isnan(ms) ? 0.0f
                                               : static_cast<float>(std::clamp(
                                                     ms, 0.0, static_cast<double>(cAudioRecorderAndPlaybackBlock::kMaxMilliseconds)));
                parsed.hasSize = true;
            }
            else if (key == "delay")
            {
                parsed.delayMs = std::clamp(effectArgumentInt(value), -cAudioRecorderAndPlaybackBlock::kMaxMilliseconds,
                                            cAudioRecorderAndPlaybackBlock::kMaxMilliseconds);
                parsed.hasDelay = true;
            }
            else
                parsed.waveExport = effectArgumentInt(value) != 0;
            i += 2;
        }
        else if (key == "audiovizconf" || key == "audiomarkerconf")
        {
            if (i + 2 >= n)
                break;
            tArgs::cHistory history;
            history.entries = std::clamp(effectArgumentInt(cells[i + 1]), 0,
                                         cAudioRecorderAndPlaybackBlock::kMaxHistoryEntries);
            history.spanMs = std::clamp(effectArgumentInt(cells[i + 2]), 0,
                                        cAudioRecorderAndPlaybackBlock::kMaxMilliseconds);
            history.marker = key == "audiomarkerconf";
            if (parsed.histories.size() < cAudioRecorderAndPlaybackBlock::kMaxHistories)
                parsed.histories.push_back(history);
            i += 3;
        }
        else
            ++i;
    }
    return parsed;
}

cAudioRecorderAndPlaybackBlock::cAudioRecorderAndPlaybackBlock(const cCreateArguments& args)
    : abcBlock(args), RecordWaveFileHelper(args.fStore), fStore(args.fStore)
{
    fParsed = parseAudioRecorderAndPlaybackArguments(args.fArgument);
    // Without a length the ring would be undefined: a second of it, played back where it is written.
    if (gTraceFlag && !fParsed.hasSize)
        trace("%s: no \"size\" in the argument text, the ring holds 1000 ms", fName.c_str());
    if (gTraceFlag && !fParsed.hasDelay)
        trace("%s: no \"delay\" in the argument text, playback reaches back 0 ms", fName.c_str());
    for (const auto& wanted : fParsed.histories)
    {
        auto history = std::make_unique<cAudioVizHistory>();
        const std::string name = std::to_string(fHistories.size() + 1);
        const float msPerEntry =
            wanted.entries > 0 ? static_cast<float>(wanted.spanMs) / static_cast<float>(wanted.entries) : 0.0f;
        history->init(args, wanted.entries, name.c_str(), cAudioVizHistory::kModePeak, msPerEntry);
        history->scanOff = wanted.marker;
        fHistories.push_back(std::move(history));
    }

    createParamWithMeta(fPlayOffset, args, "PlayOffset", 0.5f);
    fPlayLengthMsId = createParamWithMeta(fPlayLengthMs, args, "PlayLengthMs", 300.0f);
    createParam(fPlayCurrPos, args, "PlayCurrPos", true, 0.0f);
    createParam(fSyncRecToHostPlay, args, "SyncRecToHostPlay", true, 0.0f);
    createParam(fManualRecMode, args, "ManualRecMode", false, 0.0f);
    createParam(fManualRecActive, args, "ManualRecActive", false, 0.0f);
    fHostIsPlayingId = findOrCreatePlaybackFloat(fStore, "HostIsPlaying");

    // A store that runs full part way leaves no listener behind that names this half-built block.
    try
    {
        fPlayTrigId = findOrCreatePlaybackFloat(fStore, makePrefixedName(args.fPrefix, "PlayTrig"));
        fStore->addListener(args.fObserverHandle, fPlayTrigId, 0, this, false);
        fClearRecTrigId = findOrCreatePlaybackFloat(fStore, makePrefixedName(args.fPrefix, "ClearRecTrig"));
        fStore->addListener(args.fObserverHandle, fClearRecTrigId, 0, this, false);
        fPlayingId = findOrCreatePlaybackFloat(fStore, makePrefixedName(args.fPrefix, "Playing"));
        fStore->addListener(args.fObserverHandle, fPlayingId, 0, this, false);
    }
    catch (...)
    {
        for (int id : {fPlayTrigId, fClearRecTrigId, fPlayingId})
            if (id >= 0)
                fStore->removeListener(args.fObserverHandle, id, 0, this);
        throw;
    }

    setSilentRun(&fStaleRun);
    registerDrive(80001);
    fPortManager->registerPort(&fInputSlot, "in", 0, 2);
    fPortManager->registerPort(&fOutput, "out", kFirstOutputPort, 2);
}

cAudioRecorderAndPlaybackBlock::~cAudioRecorderAndPlaybackBlock()
{
    // No tick reaches the members while they go, and no reader finds the ring once this returns.
    unregisterDrive();
    withdraw();
    for (int id : {fPlayTrigId, fClearRecTrigId, fPlayingId})
        fStore->removeListener(fArguments.fObserverHandle, id, 0, this);
}

int32_t cAudioRecorderAndPlaybackBlock::playLengthInBatches() const noexcept
{
    const float ms = fStore->getFloat(fPlayLengthMsId);
    return truncatedInt32Within(ms / 1000.0f * static_cast<float>(fSampleRateInt / 64), 0, 1 << 26);
}

void cAudioRecorderAndPlaybackBlock::prepare(float sampleRate)
{
    // No reader is inside a use while the ring and the image change.
    Model::cAudioScratchPadGuard guard;
    abcBlock::prepare(sampleRate);
    fSampleRateInt = truncatedInt32Within(sampleRate, 0, 1 << 24);
    // Outside the batch loop a clear still spreading over batches may finish here, before the ring changes length.
    zeroStaleTail(fStaleCount);
    const int32_t frames = truncatedInt32Within(fParsed.sizeMs * 0.001f * sampleRate, 0, 1 << 30);
    // Playback reads modulo ringFrames − 64: the ring keeps two batches at least.
    int32_t ringBatches = std::max((frames + 63) / 64, 2);
    const size_t wanted = static_cast<size_t>(ringBatches) * kBatchSize;
    if (fRingLeft.size() < wanted || fRingRight.size() < wanted)
    {
        try
        {
            // Both channels grow or neither: one grown alone would keep its memory for a ring no longer.
            std::vector<float> left(wanted, 0.0f);
            std::vector<float> right(wanted, 0.0f);
            std::copy_n(fRingLeft.begin(), std::min(fRingLeft.size(), wanted), left.begin());
            std::copy_n(fRingRight.begin(), std::min(fRingRight.size(), wanted), right.begin());
            fRingLeft.swap(left);
            fRingRight.swap(right);
        }
        catch (const std::bad_alloc&)
        {
            // Ten minutes at a high rate ask for about a gigabyte: without it the ring keeps the whole batches
            // both arrays hold (the length counters never pass them), and the graph's prepare goes on past this
            // block.
            const size_t held = std::min(fRingLeft.size(), fRingRight.size());
            ringBatches = std::max(static_cast<int32_t>(held / kBatchSize), 2);
            if (gTraceFlag)
                trace("cAudioRecorderAndPlaybackBlock::prepare: no memory for %d frames; the ring keeps %d", frames,
                      ringBatches * kBatchSize);
        }
    }
    fRingLeft.resize(static_cast<size_t>(ringBatches) * kBatchSize, 0.0f);
    fRingRight.resize(static_cast<size_t>(ringBatches) * kBatchSize, 0.0f);
    fRingBatches = ringBatches;
    fRingFrames = fRingBatches * kBatchSize;
    fDelayFrames = truncatedInt32Within(static_cast<float>(fParsed.delayMs) / 1000.0f * sampleRate, -(1 << 30), 1 << 30);
    if (fWritePos.load() >= fRingFrames)
        fWritePos.store(0);

    fPlayLengthBatches = playLengthInBatches();
    // A playback under way ends over a fade-out from the level it has reached (cut, it would step to silence).
    float playLevel = 0.0f;
    if (fPlayBatch != -1)
    {
        const float fadeIn = fFadeInLeft > 0 ? fFadeInGain : 1.0f;
        const float fadeOut = fFadeOutLeft > 0 ? fFadeOutGain : 1.0f;
        playLevel = std::clamp(fadeIn * fadeOut, 0.0f, 1.0f);
    }
    fPlayBatchesLeft = 0;

    fFadeInFrames = truncatedInt32Within((0.005f * sampleRate + 64.0f) * 0.015625f, 0, 1 << 20) * kBatchSize;
    fFadeInStep = fFadeInFrames > 0 ? 1.0f / static_cast<float>(fFadeInFrames) : 0.0f;
    fFadeOutFrames = truncatedInt32Within((0.035f * sampleRate + 64.0f) * 0.015625f, 0, 1 << 20) * kBatchSize;
    fFadeOutStep = fFadeOutFrames > 0 ? 1.0f / static_cast<float>(fFadeOutFrames) : 0.0f;
    fFadeInLeft = 0;
    fFadeOutLeft = 0;
    fRestartPending = false;
    if (fPlayBatch != -1)
    {
        fPlayBatch %= fRingBatches; // the ring may have become shorter
        fOldBatch %= fRingBatches;
        // Whole batches down from playLevel at the new rate's step; the playback ends with the fade (at least
        // one batch, so the store hears of the end from the batch as usual). A replaced playback still fading
        // under this one goes on fading at its own pace, and this one lasts until that fade is done.
        const float frames = fFadeOutStep > 0.0f ? playLevel / fFadeOutStep : 0.0f;
        const int32_t fadeBatches = std::clamp(static_cast<int32_t>(std::ceil(frames / static_cast<float>(kBatchSize))),
                                               1, fFadeOutFrames / kBatchSize + 1);
        fPlayBatchesLeft = std::max(fadeBatches, (std::max(fOldLeft, 0) + kBatchSize - 1) / kBatchSize);
        fFadeOutLeft = fPlayBatchesLeft * kBatchSize;
        fFadeOutGain = playLevel;
    }
    else
        fOldLeft = 0;
    fOutBatch.fGain = 0.0f;

    if (fParsed.waveExport)
        init(2, fSampleRateInt, fRingFrames, fRingLeft.data(), fRingRight.data(), &fWritePos, fName);
    for (const auto& history : fHistories)
        if (history->enabled)
            history->setSampleRate(sampleRate);
}

void cAudioRecorderAndPlaybackBlock::process(int32_t, cAudioBatchBuffer& batch) noexcept
{
    runBatch(batch.fTimeStamp);
    if (fOutBatch.fGain != 0.0f)
    {
        const int32_t copied = std::min(batch.fNumChannels, 2);
        for (int32_t c = 0; c < copied; ++c)
            std::memcpy(batch.fChannels[c], fOutBatch.fChannels[c], sizeof(float) * kBatchSize);
        batch.clearChannelsFrom(copied);
    }
    batch.fGain = fOutBatch.fGain;
}

void cAudioRecorderAndPlaybackBlock::processMidi(int32_t, cMidiBatch&) noexcept {}

void cAudioRecorderAndPlaybackBlock::drive(int32_t timeStamp) noexcept
{
    runBatch(timeStamp);
}

void cAudioRecorderAndPlaybackBlock::wake(int32_t, int32_t) noexcept {}

void cAudioRecorderAndPlaybackBlock::runBatch(int32_t timeStamp) noexcept
{
    if (timeStamp == fLastTimeStamp)
        return;
    fLastTimeStamp = timeStamp;
    if (fRingFrames < 2 * kBatchSize)
    {
        fOutBatch.fGain = 0.0f; // not prepared
        return;
    }
    if (fStaleCount > 0)
        zeroStaleTail(kClearFramesPerBatch);
    if (fRestartPending && fOldLeft <= 0)
    {
        fRestartPending = false;
        startPlayback();
    }
    if (fPlayBatch == -1)
        recordOrPass(timeStamp);
    else
        playBatch(timeStamp);
}

void cAudioRecorderAndPlaybackBlock::recordOrPass(int32_t timeStamp) noexcept
{
    fOutBatch.fTimeStamp = timeStamp;
    fInput.pull(fOutBatch);
    // The ring and the histories keep the samples as heard, so the lazy gain is applied here.
    fOutBatch.applyLazyGain();

    const float mode = fManualRecMode.get();
    bool record = false;
    if (mode == 1.0f)
        record = fManualRecActive.get() == 1.0f;
    else if (mode == 0.0f)
    {
        if (fSyncRecToHostPlay.get() != 0.0f)
            record = fStore->getFloat(fHostIsPlayingId) != 0.0f;
        else
            record = fOutBatch.fGain != 0.0f;
    }

    if (record)
    {
        if (fOutBatch.fGain == 0.0f)
            fOutBatch.clear(); // a sleeping input records silence
        const int32_t at = fWritePos.load(std::memory_order_relaxed);
        const float* left = fOutBatch.fChannels[0];
        const float* right = fOutBatch.fChannels[1];
        for (int32_t i = 0; i < kBatchSize; ++i)
        {
            storeShared(fRingLeft[static_cast<size_t>(at + i)], left[i]);
            storeShared(fRingRight[static_cast<size_t>(at + i)], right[i]);
        }
        const int32_t next = at + kBatchSize;
        if (fStaleCount > 0 && fStaleFirst == at)
        {
            // Recorded over: this batch is no longer stale.
            fStaleFirst = next >= fRingFrames ? 0 : next;
            fStaleCount = std::max(fStaleCount - kBatchSize, 0);
            publishStaleRun();
        }
        fWritePos.store(next >= fRingFrames ? 0 : next, std::memory_order_release);
        for (const auto& history : fHistories)
            if (history->enabled)
                history->process(fOutBatch);
        // Silent while recording: the input heard before fades out over the fade-in's length (the ring and the
        // histories above keep it as it came).
        if (!fInputHeard)
            fInputGain = 0.0f;
        fInputHeard = fInputGain > 0.0f && fOutBatch.fGain != 0.0f;
        if (fInputHeard)
            for (int32_t c = 0; c < 2; ++c)
                for (int32_t i = 0; i < kBatchSize; ++i)
                    fOutBatch.fChannels[c][i] *= std::max(fInputGain - static_cast<float>(i) * fFadeInStep, 0.0f);
        else
            fOutBatch.fGain = 0.0f;
        fInputGain = std::max(fInputGain - static_cast<float>(kBatchSize) * fFadeInStep, 0.0f);
        fRecording = true;
    }
    else
    {
        fRecording = false;
        if (fWasRecording)
            for (const auto& history : fHistories)
                if (history->enabled && history->scanOff)
                    history->pendingValue = static_cast<float>(fWritePos.load(std::memory_order_relaxed));
        if (fInputGain < 1.0f)
        {
            // Back from a playback: the input fades in from where the playback left it.
            if (fOutBatch.fGain != 0.0f)
                for (int32_t c = 0; c < 2; ++c)
                    for (int32_t i = 0; i < kBatchSize; ++i)
                        fOutBatch.fChannels[c][i] *= std::min(fInputGain + static_cast<float>(i) * fFadeInStep, 1.0f);
            fInputGain = std::min(fInputGain + static_cast<float>(kBatchSize) * fFadeInStep, 1.0f);
        }
        fInputHeard = fOutBatch.fGain != 0.0f;
        // The input passes on: a consumer that slept through the recording hears it again.
        if (fOutBatch.fGain != 0.0f && fOutput)
            fOutput->wakeConsumer(timeStamp);
    }
    fWasRecording = fRecording;
}

void cAudioRecorderAndPlaybackBlock::readRing(int32_t batch, float* left, float* right) const noexcept
{
    const int64_t span = fRingFrames - kBatchSize;
    int64_t r = (static_cast<int64_t>(batch) * kBatchSize + fWritePos.load(std::memory_order_relaxed) - fDelayFrames) %
                span;
    if (r < 0)
        r += span;
    std::memcpy(left, fRingLeft.data() + r, sizeof(float) * kBatchSize);
    std::memcpy(right, fRingRight.data() + r, sizeof(float) * kBatchSize);
    if (fStaleCount > 0)
    {
        // What was recorded before the clear and is not zeroed yet sounds as the silence it stands for.
        const cSilentRun stale{fStaleFirst, fStaleCount};
        for (int32_t i = 0; i < kBatchSize; ++i)
            if (stale.contains(r + i, fRingFrames))
            {
                left[i] = 0.0f;
                right[i] = 0.0f;
            }
    }
}

void cAudioRecorderAndPlaybackBlock::playBatch(int32_t timeStamp) noexcept
{
    float* left = fOutBatch.fChannels[0];
    float* right = fOutBatch.fChannels[1];
    readRing(fPlayBatch, left, right);

    if (fFadeInLeft > 0)
    {
        for (int32_t i = 0; i < kBatchSize; ++i)
        {
            const float g = fFadeInGain + static_cast<float>(i) * fFadeInStep;
            left[i] *= g;
            right[i] *= g;
        }
        fFadeInLeft -= kBatchSize;
        fFadeInGain += static_cast<float>(kBatchSize) * fFadeInStep;
    }
    if (fFadeOutLeft == 0 && static_cast<int64_t>(fPlayBatchesLeft) * kBatchSize <= fFadeOutFrames)
    {
        fFadeOutLeft = fFadeOutFrames;
        fFadeOutGain = 1.0f;
    }
    if (fFadeOutLeft > 0)
    {
        for (int32_t i = 0; i < kBatchSize; ++i)
        {
            const float g = std::max(fFadeOutGain - static_cast<float>(i) * fFadeOutStep, 0.0f);
            left[i] *= g;
            right[i] *= g;
        }
        fFadeOutLeft -= kBatchSize;
        fFadeOutGain = std::max(fFadeOutGain - static_cast<float>(kBatchSize) * fFadeOutStep, 0.0f);
    }

    if (fOldLeft > 0)
    {
        // The replaced playback goes on under the new one, fading out as the new one fades in.
        float* oldLeft = fMixBatch.fChannels[0];
        float* oldRight = fMixBatch.fChannels[1];
        readRing(fOldBatch, oldLeft, oldRight);
        for (int32_t i = 0; i < kBatchSize; ++i)
        {
            const float g = std::max(fOldGain - static_cast<float>(i) * fOldStep, 0.0f);
            left[i] += oldLeft[i] * g;
            right[i] += oldRight[i] * g;
        }
        fOldGain = std::max(fOldGain - static_cast<float>(kBatchSize) * fOldStep, 0.0f);
        fOldLeft -= kBatchSize;
        fOldBatch = (fOldBatch + 1) % fRingBatches;
    }
    if (fInputGain > 0.0f)
    {
        // The input heard before the playback fades out under it.
        fMixBatch.fTimeStamp = timeStamp;
        fInput.pull(fMixBatch);
        fMixBatch.applyLazyGain();
        if (fMixBatch.fGain != 0.0f)
            for (int32_t i = 0; i < kBatchSize; ++i)
            {
                const float g = std::max(fInputGain - static_cast<float>(i) * fFadeInStep, 0.0f);
                left[i] += fMixBatch.fChannels[0][i] * g;
                right[i] += fMixBatch.fChannels[1][i] * g;
            }
        fInputGain = std::max(fInputGain - static_cast<float>(kBatchSize) * fFadeInStep, 0.0f);
        fInputHeard = fMixBatch.fGain != 0.0f && fInputGain > 0.0f;
    }
    else
        fInputHeard = false;

    fPlayBatch = (fPlayBatch + 1) % fRingBatches;
    // At or below 0, so a playback of no length (or one that prepare cut) ends too.
    if (--fPlayBatchesLeft <= 0)
    {
        fPlayBatch = -1;
        fStore->setFloat(fPlayingId, 0.0f);
    }
    else
        fPlayCurrPos = static_cast<float>(fPlayBatch) / static_cast<float>(fRingBatches);
    if (fOutput)
        fOutput->wakeConsumer(timeStamp);
    fOutBatch.fTimeStamp = timeStamp;
    fOutBatch.fGain = 1.0f;
}

void cAudioRecorderAndPlaybackBlock::zeroStaleTail(int32_t frames) noexcept
{
    int32_t left = std::min(frames, fStaleCount);
    if (left <= 0 || fRingFrames <= 0)
        return;
    // Zero before the run shrinks: a reader inside the run reads its frames as silence meanwhile.
    const int64_t end = static_cast<int64_t>(fStaleFirst) + fStaleCount; // one past the run, unwrapped
    const int32_t zeroed = left;
    int64_t from = end - left;
    while (left > 0)
    {
        const int64_t at = from % fRingFrames;
        const int32_t run = static_cast<int32_t>(std::min<int64_t>(left, fRingFrames - at));
        for (int32_t i = 0; i < run; ++i)
        {
            storeShared(fRingLeft[static_cast<size_t>(at + i)], 0.0f);
            storeShared(fRingRight[static_cast<size_t>(at + i)], 0.0f);
        }
        from += run;
        left -= run;
    }
    fStaleCount -= zeroed;
    publishStaleRun();
}

void cAudioRecorderAndPlaybackBlock::publishStaleRun() noexcept
{
    fStaleRun.store(cSilentRun::pack(fStaleFirst, fStaleCount), std::memory_order_release);
}

void cAudioRecorderAndPlaybackBlock::startPlayback() noexcept
{
    if (fRingBatches <= 0)
        return;
    const float offset = fStore->getFloat(fPlayOffset.getId());
    // Any offset lands inside the ring: -1 stays the mark of "not playing".
    int64_t batch = truncatedInt32Within(static_cast<float>(fRingBatches) * offset, -(1 << 30), 1 << 30);
    batch %= fRingBatches;
    if (batch < 0)
        batch += fRingBatches;
    if (fPlayBatch != -1 && fFadeInFrames > 0)
    {
        // The running playback at the level it has reached fades out over the new one's fade-in.
        const float fadeIn = fFadeInLeft > 0 ? fFadeInGain : 1.0f;
        const float fadeOut = fFadeOutLeft > 0 ? fFadeOutGain : 1.0f;
        const float level = std::clamp(fadeIn * fadeOut, 0.0f, 1.0f);
        if (level > 0.0f)
        {
            fOldBatch = fPlayBatch;
            fOldGain = level;
            fOldStep = level / static_cast<float>(fFadeInFrames);
            fOldLeft = fFadeInFrames;
        }
    }
    else if (fPlayBatch == -1 && !fInputHeard)
        fInputGain = 0.0f; // nothing of the input was heard: nothing to fade out
    fPlayBatch = static_cast<int32_t>(batch);
    fPlayBatchesLeft = playLengthInBatches();
    // Each playback fades in from silence, whatever length it was given since prepare.
    fFadeInLeft = fFadeInFrames;
    fFadeInGain = 0.0f;
    fFadeOutLeft = 0;
}

void cAudioRecorderAndPlaybackBlock::objectChanged(int id, int)
{
    // A restart while the last one still cross-fades waits for that fade to end.
    const auto start = [this]() noexcept {
        if (fOldLeft > 0 && fPlayBatch != -1)
            fRestartPending = true;
        else
            startPlayback();
    };
    if (id == fPlayTrigId)
        start();
    else if (id == fPlayingId)
    {
        if (fStore->getFloat(fPlayingId) == 1.0f)
            start();
        else if (fPlayBatch != -1)
        {
            fRestartPending = false;
            // A stop ends the playback as its end does, over the fade-out (one already running goes on).
            fPlayBatchesLeft = std::min(fPlayBatchesLeft, fFadeOutFrames / kBatchSize);
        }
    }
    else if (id == fClearRecTrigId && fStore->getFloat(fClearRecTrigId) != 0.0f)
    {
        // The whole ring is silent from now on; its arrays are zeroed over the next batches (see runBatch).
        fStaleFirst = fWritePos.load(std::memory_order_relaxed);
        fStaleCount = fRingFrames;
        publishStaleRun();
        fStore->setFloat(fClearRecTrigId, 0.0f);
        for (const auto& history : fHistories)
            if (history->enabled)
                history->clearPoints();
    }
}

pBlock createAudioRecorderAndPlaybackBlock(const cCreateArguments& args)
{
    cTraceScope scope(gTraceFlag);
    scope.enter("Block::pBlock Block::createAudioRecorderAndPlaybackBlock(const Block::cCreateArguments &)");
    return std::make_shared<cAudioRecorderAndPlaybackBlock>(args);
}

} // namespace Block
