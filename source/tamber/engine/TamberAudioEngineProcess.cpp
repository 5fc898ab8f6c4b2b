// The engine's audio road: host blocks cut into 64-sample batches, the batch
// itself, and the host transport kept in the store.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdint>
#include <exception>

#include "platform/blocks/BlockDriveManager.h"
#include "tamber/engine/TamberAudioEngine.h"
#include "utilities/AudioThreadMark.h"
#include "utilities/OrboThreads.h"
#include "utilities/Trace.h"

namespace
{

/** The samples a host block of numSamples runs through the graph under drive multiplier mul; state is the
    engine's own generator of the stress mode's counts. */
int32_t driveSampleCount(int32_t mul, int32_t numSamples, uint32_t& state) noexcept
{
    if (mul > 0)
        return mul * numSamples;
    if (mul < 0)
        return -mul;
    // A random count per block (1 to 1024), for stress tests of the batch cutting. The engine's own generator
    // (xorshift): the C library's takes a lock, and its sequence is shared with whatever else calls it, so a
    // stress run could not be repeated.
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return 1 + static_cast<int32_t>(state >> 22);
}

/** Fastest tempo the clock follows, in beats a minute: far above any a host plays. */
constexpr double kMaxClockTempo = 10000.0;

/** "HostTempo" as the clock runs it: a script or a restored state may hold any float there. A non-finite tempo
    stops the clock (a NaN position would stay NaN after the tempo is put back), a huge one is held at the limit
    (the tick count would overflow). */
double clockTempo(double tempo) noexcept
{
    return std::isfinite(tempo) ? std::clamp(tempo, -kMaxClockTempo, kMaxClockTempo) : 0.0;
}

/** "ProcessDriveMul" as a multiplier: truncated, NaN as 1, limited to the supported range. */
int32_t driveMultiplier(float value) noexcept
{
    if (std::isnan(value))
        return 1;
    const float limited = std::clamp(value, static_cast<float>(-cTamberAudioEngine::kMaxDriveSamples),
                                     static_cast<float>(cTamberAudioEngine::kMaxDriveMul));
    return static_cast<int32_t>(limited);
}

/** Raises the stored maximum to count. Writing the value it holds changes nothing unless the monitor
    watches the object (it counts and logs every write), so only then is such a write made; while the
    monitor is off no object is watched and the question is not asked (it runs every batch). */
void raiseStoredMax(Model::cFloatWrap& maximum, Model::iStore& store, int32_t count, bool monitorOn)
{
    if (maximum.getId() < 0)
        return;
    const float stored = maximum.get();
    const float raised = static_cast<float>(std::max(static_cast<int32_t>(stored), count));
    if (!(raised == stored) || (monitorOn && store.isMonitored(maximum.getId())))
        maximum = raised;
}

/** Whether any of the batch's samples is not 0: a batch is silence only when it is digital silence,
    however quiet its sound (a tail below any threshold is still played). Every sample is looked at
    (a single-sample click is signal); runs of 16 are tested without a branch, so the compiler
    vectorises them, and the test stops at the first run holding signal. */
bool holdsSignal(const float* samples) noexcept
{
    constexpr int32_t kRun = 16;
    static_assert(Block::kBatchSize % kRun == 0);
    for (int32_t i = 0; i < Block::kBatchSize; i += kRun)
    {
        int32_t above = 0;
        for (int32_t j = 0; j < kRun; ++j)
            above += std::fabs(samples[i + j]) > 0.0f ? 1 : 0;
        if (above != 0)
            return true;
    }
    return false;
}

} // namespace

void cTamberAudioEngine::deliverQueuedNotifications()
{
    // Most batches find nothing queued: each handle answers that without the store's call.
    const auto deliver = [this](const Model::ObserverHandle& handle) {
        if (handle && handle->countQueued() != 0)
            fStore->deliverQueued(handle);
    };
    deliver(fParamObserverHandle);
    if (fAdoptedRoot)
        deliver(fAdoptedRoot->fParamObserverHandle);
    deliver(fObserverHandle);
    if (fAdoptedRoot)
        deliver(fAdoptedRoot->fObserverHandle);
}

void cTamberAudioEngine::sendLuaNotifications(bool tick, float tickRate) noexcept
{
    fLua->sendNotificationsQuietly(tick, tickRate, fScriptFailures);
}

void cTamberAudioEngine::process(int32_t numSamples, float* const* channels, int32_t numIn, int32_t numOut,
                                 int32_t, const PlugWrap::cMidiEvent*) noexcept
{
    // 1. Flush-to-zero for the whole call.
    cScopedDenormalsOff denormalsOff;
    const cAudioThreadMark audioThread; // scripts and blocks reached from here must not block (alerts)
    if (!fStore || !fRoot || numSamples <= 0 || (!channels && (numIn > 0 || numOut > 0)))
        return;
    numIn = std::max(numIn, 0);
    numOut = std::max(numOut, 0);
    if (fSampleRate == 0.0f)
    {
        // Not prepared yet: there are no batches to play from.
        for (int32_t c = 0; c < numOut; ++c)
            std::fill_n(channels[c], numSamples, 0.0f);
        return;
    }

    // 2, 3. The sync switch and how many samples this block runs through the graph.
    const bool tick = fModelSyncDriveEnable.get() == 1.0f;
    const int32_t mul = driveMultiplier(fProcessDriveMul.get());
    const int32_t count = driveSampleCount(mul, numSamples, fStressCountState);
    if (gTraceFlag)
        trace("process numSamples %d", count);

    // A monitor counting reads must see each of them: while it is on the keys are read from the store.
    const bool readFresh = fStore->isMonitorOn();
    publishChannelCounts(numIn, numOut, readFresh); // 4.
    const cTransportStep transport = followTransport(count, readFresh); // 5.

    // 6. The scripts' notifications, once per host block unless every batch asks for its own. The noise
    // relations step once per call: they are told the rate they really step at, so their smoothing and decay
    // times hold in seconds whatever size of block the host plays.
    if (!fSyncEveryBatch && fLua)
        sendLuaNotifications(tick, fSampleRate / static_cast<float>(count));

    // 7, 8. The block cut into the batches.
    const cHostBlock block = describeHostBlock(numSamples, channels, numIn, numOut, mul, count, tick, transport);
    exchangeWithBatches(block);

    if (fRest.stampUnpublished)
    {
        fRest.stampUnpublished = false;
        setKey(fTimeStampId, static_cast<float>((fTimeStamp - Block::kBatchSize) & (Block::kTimeStampWrap - 1)));
    }
}

void cTamberAudioEngine::publishChannelCounts(int32_t numIn, int32_t numOut, bool readFresh) noexcept
{
    // Compared as floats: a script may have written a value no integer holds (NaN, 1e30), which then
    // differs and is written over with the counts that play.
    if (fWatchedNumIn.get(readFresh) == static_cast<float>(numIn) &&
        fWatchedNumOut.get(readFresh) == static_cast<float>(numOut))
        return;
    setKey(fNumInChannelsId, static_cast<float>(numIn));
    setKey(fNumOutChannelsId, static_cast<float>(numOut));
    trace("Channel config changed during process: %d In -> %d Out", numIn, numOut);
}

cTamberAudioEngine::cTransportStep cTamberAudioEngine::followTransport(int32_t count, bool readFresh) noexcept
{
    // Somebody else (a script, the window) may have moved the position since it was last written.
    const float storedPosition = fWatchedHostPosition.get(readFresh);
    if (storedPosition != fPublishedHostPosition)
    {
        fHostPosition = storedPosition;
        fPublishedHostPosition = storedPosition;
    }

    // 5.1, 5.2: the override switched on starts the own clock from the position, switched off asks a resync.
    bool playing = fWatchedHostIsPlaying.get(readFresh) != 0.0f;
    const float override = fWatchedOverride.get(readFresh);
    if (override != fLastOverride)
    {
        if (override != 0.0f)
        {
            fFreeRunTicks = 0;
            fFreeRunFraction = std::isfinite(fHostPosition) ? fHostPosition : 0.0;
            playing = true;
            setKey(fHostIsPlayingId, 1.0f);
        }
        else
            setKey(fForceResyncId, 1.0f);
        fLastOverride = override;
    }
    const double tempo = clockTempo(fWatchedHostTempo.get(readFresh));
    // 5.3: the own clock runs the whole block at once.
    if (override != 0.0f && playing && fSampleRate > 0.0f)
    {
        const double x = fFreeRunFraction + count * tempo * 32.0 / fSampleRate;
        const double whole = std::floor(x);
        fFreeRunFraction = x - whole;
        fFreeRunTicks += static_cast<int32_t>(whole);
        fHostPosition = fFreeRunTicks + fFreeRunFraction;
        fPublishedHostPosition = static_cast<float>(fHostPosition);
        setKey(fHostPositionId, fPublishedHostPosition);
    }
    // 5.4.
    if (fWatchedForceResync.get(readFresh) != 0.0f)
    {
        setKey(fHostResyncPositionId, getKey(fHostPositionId));
        setKey(fForceResyncId, 0.0f);
    }
    return {playing, tempo};
}

cTamberAudioEngine::cHostBlock cTamberAudioEngine::describeHostBlock(int32_t numSamples, float* const* channels,
                                                                     int32_t numIn, int32_t numOut, int32_t mul,
                                                                     int32_t count, bool tick,
                                                                     const cTransportStep& transport) const noexcept
{
    cHostBlock block;
    block.channels = channels;
    block.numSamples = numSamples;
    block.numIn = numIn;
    block.numOut = numOut;
    block.count = count;
    block.tick = tick;
    block.playing = transport.playing;
    block.ticksPerSample = transport.playing && fSampleRate > 0.0f ? transport.tempo * 32.0 / fSampleRate : 0.0;
    block.rootIn = std::min(fRootInChannels, fInputBatch.fNumChannels);
    block.rootOut = std::min(fRootOutChannels, fOutputBatch.fNumChannels);
    block.inCh = std::min(numIn, block.rootIn);
    block.outCh = std::min(numOut, block.rootOut);
    if (mul != 1)
        block.road = eHostRoad::kStretched;
    else if (numOut == 1 && block.rootOut >= 2)
        block.road = eHostRoad::kMixDown;
    else
        block.road = eHostRoad::kChannelForChannel;
    return block;
}

void cTamberAudioEngine::exchangeWithBatches(const cHostBlock& block) noexcept
{
    // A resting graph's batches may go through the ring alone unless this block needs the batches' own road.
    const bool ringRoad = block.road == eHostRoad::kChannelForChannel;

    int32_t done = 0;
    if (fRest.direct && ringRoad && !block.playing && !fSyncEveryBatch &&
        restBlockInRing(block.channels, block.count, block.numIn, block.inCh, block.outCh, block.numOut))
        done = block.count;
    // The fill is 0 only while no batch has run since prepare. When the host plays from then on, a batch (of
    // the silent input before its first sample) runs at the host's first sample and sees the position the host
    // started at; otherwise the position would move on before any batch ran, and a synced player would lose
    // what lies there (the downbeat of a start at 0).
    bool firstBatchAtHostStart = block.playing && fInputFill == 0 && block.count > 0;
    while (done < block.count)
    {
        // 8.1: a full batch is computed before the next sample is exchanged.
        if (fInputFill == Block::kBatchSize || firstBatchAtHostStart)
        {
            firstBatchAtHostStart = false;
            if (fSyncEveryBatch && fLua)
                sendLuaNotifications(block.tick, fSampleRate / Block::kBatchSize);
            if (fRest.direct)
                runRingBatch(block.numIn);
            else
                runBatch(block.numIn);
            fInputFill = 0;
        }
        // 8.2 - 8.4.
        const int32_t n = std::min(block.count - done, Block::kBatchSize - fInputFill);
        if (fRest.direct && !ringRoad)
            leaveRing();
        if (fRest.direct)
            copyThroughRing(block.channels, done, n, block.numIn, block.inCh, block.outCh, block.numOut);
        else if (block.road == eHostRoad::kStretched)
            exchangeStretchedChunk(block, done, n);
        else
        {
            copyChunkIn(block, done, n);
            copyChunkOut(block, done, n);
        }
        // 8.5.
        fInputFill += n;
        if (block.playing)
        {
            fHostPosition += n * block.ticksPerSample;
            fPublishedHostPosition = static_cast<float>(fHostPosition);
            setKey(fHostPositionId, fPublishedHostPosition);
        }
        done += n;
    }
}

void cTamberAudioEngine::copyChunkIn(const cHostBlock& block, int32_t done, int32_t n) noexcept
{
    for (int32_t c = 0; c < block.inCh; ++c)
        std::copy_n(block.channels[c] + done, n, fInputBatch.fChannels[c] + fInputFill);
    for (int32_t c = block.inCh; c < block.rootIn; ++c)
    {
        float* destination = fInputBatch.fChannels[c] + fInputFill;
        if (c == 1 && block.numIn == 1)
            std::copy_n(block.channels[0] + done, n, destination); // a mono input feeds both sides
        else
            std::fill_n(destination, n, 0.0f);
    }
}

void cTamberAudioEngine::copyChunkOut(const cHostBlock& block, int32_t done, int32_t n) noexcept
{
    if (block.road == eHostRoad::kMixDown)
    {
        const float* left = fOutputBatch.fChannels[0] + fInputFill;
        const float* right = fOutputBatch.fChannels[1] + fInputFill;
        float* destination = block.channels[0] + done;
        for (int32_t i = 0; i < n; ++i)
            destination[i] = (left[i] + right[i]) * 0.5f;
        return;
    }
    for (int32_t c = 0; c < block.outCh; ++c)
        std::copy_n(fOutputBatch.fChannels[c] + fInputFill, n, block.channels[c] + done);
    for (int32_t c = block.outCh; c < block.numOut; ++c)
        std::fill_n(block.channels[c] + done, n, 0.0f);
}

void cTamberAudioEngine::exchangeStretchedChunk(const cHostBlock& block, int32_t done, int32_t n) noexcept
{
    for (int32_t i = 0; i < n; ++i)
    {
        const auto h = static_cast<int32_t>((static_cast<int64_t>(done + i) * block.numSamples) / block.count);
        for (int32_t c = 0; c < block.inCh; ++c)
            fInputBatch.fChannels[c][fInputFill + i] = block.channels[c][h];
        for (int32_t c = 0; c < block.outCh; ++c)
            block.channels[c][h] = fOutputBatch.fChannels[c][fInputFill + i];
    }
}

void cTamberAudioEngine::noteMonitorCounts() noexcept
{
    // The counts rise only while the monitor is on: with it off, a count read as 0 needs no reset.
    const bool monitorOn = fStore->isMonitorOn();
    const int32_t sets = fStore->getMonitorSetCount();
    raiseStoredMax(fMonitorSetCountMax, *fStore, sets, monitorOn);
    const int32_t gets = fStore->getMonitorGetCount();
    raiseStoredMax(fMonitorGetCountMax, *fStore, gets, monitorOn);
    if (monitorOn || sets != 0)
        fStore->resetMonitorSetCount();
    if (monitorOn || gets != 0)
        fStore->resetMonitorGetCount();
}

void cTamberAudioEngine::runBatch(int32_t numIn) noexcept
{
    if (fRest.resting && fOutputConnection.fFrom)
    {
        recordInput();
        if (mayRest(numIn))
        {
            // Nothing on the audio thread reads the time stamp while the graph rests: it is published
            // once, when the host block ends.
            fRest.stampUnpublished = true;
            noteMonitorCounts();
            playRestBatch();
            return;
        }
        wakeFromRest(numIn);
        noteMonitorCounts();
        noteGraphOutput(numIn, runGraph(numIn, true));
        return;
    }
    setKey(fTimeStampId, static_cast<float>(fTimeStamp));
    if (fHasProcess)
        fLua->callGlobalQuietly("process", fScriptFailures);
    noteMonitorCounts();

    fOutputBatch.fGain = 0.0f;
    if (!fOutputConnection.fFrom)
    {
        fOutputBatch.clear();
        return;
    }

    recordInput();
    const bool audible = runGraph(numIn, true);
    noteGraphOutput(numIn, audible);
}

bool cTamberAudioEngine::runGraph(int32_t numIn, bool deliver) noexcept
{
    fOutputBatch.fGain = 0.0f;
    fInputBatch.fGain = 0.0f;
    fInputBatch.fTimeStamp = fTimeStamp;
    const int32_t testChannels = std::min(numIn, fInputBatch.fNumChannels);
    bool signal = false;
    for (int32_t c = 0; c < testChannels && !signal; ++c)
        signal = holdsSignal(fInputBatch.fChannels[c]);
    if (signal)
    {
        fInputBatch.fGain = 1.0f;
        fAudioIn->wake(0, fTimeStamp);
    }

    if (deliver)
    {
        try
        {
            deliverQueuedNotifications();
        }
        catch (const std::exception& error)
        {
            fScriptFailures.note(error.what()); // the rest stays queued for the next batch
        }
        catch (...)
        {
            fScriptFailures.note("unknown exception");
        }
    }

    if (fDriveManager)
        fDriveManager->drive(fTimeStamp);
    if (fAdoptedRoot && fAdoptedRoot->fDriveManager)
        fAdoptedRoot->fDriveManager->drive(fTimeStamp);

    Block::cConnection& connection = fMonitorConnection.fFrom ? fMonitorConnection : fOutputConnection;
    connection.fActive = true;
    fOutputBatch.fTimeStamp = fTimeStamp;
    connection.fFrom->process(connection.fFromPort, fOutputBatch);
    fTimeStamp = Block::nextTimeStamp(fTimeStamp);

    if (fOutputBatch.fGain == 0.0f)
    {
        connection.fActive = false;
        fOutputBatch.clear();
        return false;
    }
    // The gain is the batch's lazy factor: the samples are only right once it is applied.
    fOutputBatch.applyLazyGain();
    return true;
}

void cTamberAudioEngine::setHostTransport(float tempo, int32_t numerator, int32_t denominator, bool isPlaying,
                                          double ppqPosition, bool jumped)
{
    if (getKey(fOverrideHostTransportId) != 0.0f)
        return;
    setKey(fHostTempoId, tempo);
    setKey(fHostIsPlayingId, isPlaying ? 1.0f : 0.0f);
    if (numerator < 1)
        numerator = 4;
    if (denominator < 1)
        denominator = 4;
    const float ratio = static_cast<float>(numerator) / static_cast<float>(denominator);
    if (ratio != getKey(fHostTimeSignRatioId))
    {
        char text[32];
        std::snprintf(text, sizeof text, "%d/%d", numerator, denominator);
        fStore->setString(fHostTimeSignId, text, -1);
        setKey(fHostTimeSignRatioId, ratio);
    }
    fHostPosition = ppqPosition * 1920.0;
    const auto pos = static_cast<float>(fHostPosition);
    if (gTraceFlag)
        trace("new ppqPosition: %f", pos);
    fPublishedHostPosition = pos;
    setKey(fHostPositionId, pos);
    if (jumped)
    {
        if (getKey(fHostResyncPositionId) == pos)
            setKey(fHostResyncPositionId, pos + 1.0f);
        setKey(fHostResyncPositionId, pos);
        setKey(fHostResyncBeatPositionId, static_cast<float>(ppqPosition));
        // The next sample's stamp: a full batch waiting to run puts it one batch on, which may cross the wrap.
        setKey(fHostResyncTimeStampId,
               static_cast<float>((fTimeStamp + fInputFill) & (Block::kTimeStampWrap - 1)));
        if (getKey(fHostMarkFirstBeatId) != 0.0f)
        {
            setKey(fHostFirstBeatOffsetId, pos);
            setKey(fHostMarkFirstBeatId, 0.0f);
        }
    }
    const double beat = std::floor(ppqPosition);
    setKey(fHostPositionBeatId, static_cast<float>(beat));
    setKey(fHostPositionFracId, static_cast<float>(ppqPosition - beat));
}

void cTamberAudioEngine::setHostIsPlaying()
{
    setKey(fHostIsPlayingId, 0.0f);
}
