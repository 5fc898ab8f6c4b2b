// The engine's resting graph: while the graph's output is only its input
// delayed, the engine plays that delay from a ring of recent input instead of
// running the graph, and replays what the graph missed when something wakes it.

#include <algorithm>
#include <cmath>
#include <cstring>

#include "tamber/engine/TamberAudioEngine.h"
#include "utilities/Trace.h"

namespace
{

constexpr int32_t kBatch = Block::kBatchSize;

/** Whole batches covering seconds at rate. */
int32_t batchesFor(float seconds, float rate) noexcept
{
    return static_cast<int32_t>(std::ceil(seconds * rate / static_cast<float>(kBatch)));
}

} // namespace

void cTamberAudioEngine::prepareRest()
{
    fRest.resting = false;
    fRest.direct = false;
    fRest.matchedRun = 0;
    fRest.recorded = 0;
    fRest.position = 0;
    fRest.restedBatches = 0;
    fRest.silentRun = 0;
    fRest.silenceEntry = static_cast<int64_t>(batchesFor(kSilenceRestSeconds, fSampleRate)) * kBatch;
    fRest.replayBatches = batchesFor(kRestReplaySeconds, fSampleRate);
    fRest.entryBatches = batchesFor(kRestEntrySeconds, fSampleRate);
    // Room for the longest delay played, the replay and the current batch, each in whole batches.
    const int32_t batches = batchesFor(kRestMaxDelaySeconds, fSampleRate) + fRest.replayBatches + 2;
    fRest.channels = fInputBatch.fNumChannels;
    fRest.length = batches * kBatch;
    fRest.ring.assign(static_cast<size_t>(fRest.channels) * static_cast<size_t>(fRest.length), 0.0f);
}

void cTamberAudioEngine::recordInput() noexcept
{
    if (fRest.length == 0)
        return;
    // Recorded whether or not the switch is on: a silent input may let the graph rest without it.
    // Batches start at multiples of 64 and the ring is whole batches long: a batch never wraps.
    if (fRest.recorded == 0)
        fRest.position = 0;
    else if ((fRest.position += kBatch) == fRest.length)
        fRest.position = 0;
    for (int32_t c = 0; c < fRest.channels; ++c)
        std::memcpy(fRest.ring.data() + static_cast<size_t>(c) * static_cast<size_t>(fRest.length) + fRest.position,
                    fInputBatch.fChannels[c], sizeof(float) * kBatch);
    fRest.recorded += kBatch;
    noteInputSilence(fRest.position);
}

void cTamberAudioEngine::noteInputSilence(int32_t at) noexcept
{
    // Every sample of every channel recorded, bit for bit (-0 counts as sound).
    uint32_t bits = 0;
    for (int32_t c = 0; c < fRest.channels; ++c)
    {
        const float* samples = fRest.ring.data() + static_cast<size_t>(c) * static_cast<size_t>(fRest.length) + at;
        for (int32_t i = 0; i < kBatch; ++i)
        {
            uint32_t word;
            std::memcpy(&word, samples + i, sizeof word);
            bits |= word;
        }
    }
    fRest.silentRun = bits == 0 ? fRest.silentRun + kBatch : 0;
}

bool cTamberAudioEngine::restAllowed() noexcept
{
    return fSkipRestingGraph.get() != 0.0f || fRest.silentRun >= fRest.silenceEntry;
}

void cTamberAudioEngine::readRing(int32_t back, Block::cAudioBatchBuffer& into, int32_t channels) const noexcept
{
    // The 64 samples that start `back` samples before the current batch, in at most two runs.
    int32_t start = fRest.position - back;
    while (start < 0)
        start += fRest.length;
    const int32_t first = std::min(kBatch, fRest.length - start);
    for (int32_t c = 0; c < channels; ++c)
    {
        const float* ring = fRest.ring.data() + static_cast<size_t>(c) * static_cast<size_t>(fRest.length);
        std::memcpy(into.fChannels[c], ring + start, sizeof(float) * static_cast<size_t>(first));
        if (first < kBatch)
            std::memcpy(into.fChannels[c] + first, ring, sizeof(float) * static_cast<size_t>(kBatch - first));
    }
}

int32_t cTamberAudioEngine::restDelay() noexcept
{
    const float reported = fLatencySamples.get() - static_cast<float>(kBatch);
    // What is read must not have been overwritten by the current batch.
    if (!(reported >= 0.0f) || reported > static_cast<float>(fRest.length - kBatch))
        return -1;
    const auto delay = static_cast<int32_t>(reported);
    return static_cast<float>(delay) == reported ? delay : -1;
}

bool cTamberAudioEngine::notificationsQueued() const noexcept
{
    const auto queued = [](const Model::ObserverHandle& handle) { return handle && handle->countQueued() != 0; };
    return queued(fParamObserverHandle) || queued(fObserverHandle) ||
           (fAdoptedRoot && (queued(fAdoptedRoot->fParamObserverHandle) || queued(fAdoptedRoot->fObserverHandle)));
}

bool cTamberAudioEngine::mayRest(int32_t numIn) noexcept
{
    if (fRest.length == 0 || fRest.recorded == 0 || !restAllowed() || fHasProcess || fMonitorConnection.fFrom)
        return false;
    // Everything that changes the graph reaches it through the engine's queues: while they are empty,
    // a graph at rest stays at rest.
    if (notificationsQueued())
        return false;
    const int32_t outputs = std::min(fRootOutChannels, fOutputBatch.fNumChannels);
    if (outputs > fRest.channels)
        return false;
    const int32_t delay = restDelay();
    if (delay < 0)
        return false;
    // A graph the scripts built on or rewired while it rested (a change hook on the audio thread) is another
    // graph: it plays from the next batch, whatever the queues hold.
    if (fRest.resting)
        return delay == fRest.delay && numIn == fRest.numIn && fGraphEdits == fRest.graphEdits;
    return fRest.recorded >= static_cast<int64_t>(delay) + kBatch;
}

void cTamberAudioEngine::playRestBatch() noexcept
{
    // Kept in the ring, the next batch's output is read from there by the host road itself.
    fRest.direct = mayKeepInRing();
    if (!fRest.direct)
        readRing(fRest.delay, fOutputBatch, std::min(fRootOutChannels, fOutputBatch.fNumChannels));
    fOutputBatch.fGain = 1.0f;
    fOutputBatch.fTimeStamp = fTimeStamp;
    fTimeStamp = Block::nextTimeStamp(fTimeStamp);
    ++fRest.restedBatches;
}

bool cTamberAudioEngine::mayKeepInRing() const noexcept
{
    // The batch written (the one after the current) and the delayed samples read must not meet, and
    // every channel recorded must come from the host road (none is left as the input batch holds it).
    return fRest.delay <= fRest.length - 2 * kBatch &&
           std::min(fRootInChannels, fInputBatch.fNumChannels) == fRest.channels;
}

int32_t cTamberAudioEngine::nextRingPosition() const noexcept
{
    // Resting means something is recorded: the next batch follows the current one.
    return fRest.position + kBatch == fRest.length ? 0 : fRest.position + kBatch;
}

void cTamberAudioEngine::runRingBatch(int32_t numIn) noexcept
{
    // The batch is in the ring already, where runBatch's recording would have put it.
    if (fRest.resting && fOutputConnection.fFrom)
    {
        fRest.position = nextRingPosition();
        fRest.recorded += kBatch;
        noteInputSilence(fRest.position);
        if (mayRest(numIn))
        {
            fRest.stampUnpublished = true;
            noteMonitorCounts();
            playRestBatch();
            return;
        }
        // The wake-up reads the missed batches and the current one from the ring.
        fRest.direct = false;
        wakeFromRest(numIn);
        noteMonitorCounts();
        noteGraphOutput(numIn, runGraph(numIn, true));
        return;
    }
    leaveRing();
    runBatch(numIn);
}

void cTamberAudioEngine::leaveRing() noexcept
{
    fRest.direct = false;
    const int32_t at = nextRingPosition();
    for (int32_t c = 0; c < fRest.channels; ++c)
        std::memcpy(fInputBatch.fChannels[c],
                    fRest.ring.data() + static_cast<size_t>(c) * static_cast<size_t>(fRest.length) + at,
                    sizeof(float) * static_cast<size_t>(fInputFill));
    readRing(fRest.delay, fOutputBatch, std::min(fRootOutChannels, fOutputBatch.fNumChannels));
}

void cTamberAudioEngine::copyThroughRing(float* const* channels, int32_t done, int32_t n, int32_t numIn, int32_t inCh,
                                         int32_t outCh, int32_t numOut) noexcept
{
    const int32_t length = fRest.length;
    float* const ring = fRest.ring.data();
    // Sample t on from here is written where the batches would record it: one batch after the current
    // one, fInputFill on (the positions move on by a batch at every boundary, so the run is linear).
    int32_t write = fRest.position + kBatch + fInputFill;
    while (write >= length)
        write -= length;
    const int32_t writeFirst = std::min(n, length - write);
    auto intoRing = [&](int32_t c, const float* source) {
        float* line = ring + static_cast<size_t>(c) * static_cast<size_t>(length);
        if (source == nullptr)
        {
            std::fill_n(line + write, writeFirst, 0.0f);
            std::fill_n(line, n - writeFirst, 0.0f);
            return;
        }
        std::copy_n(source, writeFirst, line + write);
        std::copy_n(source + writeFirst, n - writeFirst, line);
    };
    for (int32_t c = 0; c < inCh; ++c)
        intoRing(c, channels[c] + done);
    for (int32_t c = inCh; c < fRest.channels; ++c)
        intoRing(c, c == 1 && numIn == 1 ? channels[0] + done : nullptr); // a mono input feeds both sides
    // The output: the input `delay` samples before the current batch's, from where the batch has got to.
    int32_t read = fRest.position - fRest.delay + fInputFill;
    while (read < 0)
        read += length;
    while (read >= length)
        read -= length;
    const int32_t readFirst = std::min(n, length - read);
    for (int32_t c = 0; c < outCh; ++c)
    {
        const float* line = ring + static_cast<size_t>(c) * static_cast<size_t>(length);
        std::copy_n(line + read, readFirst, channels[c] + done);
        std::copy_n(line, n - readFirst, channels[c] + done + readFirst);
    }
    for (int32_t c = outCh; c < numOut; ++c)
        std::fill_n(channels[c] + done, n, 0.0f);
}

bool cTamberAudioEngine::restBlockInRing(float* const* channels, int32_t count, int32_t numIn, int32_t inCh,
                                         int32_t outCh, int32_t numOut) noexcept
{
    // Input written ahead of the output must not come round to where this block still reads: the
    // whole block is written before any of it is read.
    if (count > fRest.length - fRest.delay - kBatch)
        return false;
    // Every batch boundary in the block rests when the first one does: nothing the checks read changes
    // on the audio thread while the graph rests, and what other threads queue counts from the next block.
    if (!(fRest.resting && fOutputConnection.fFrom && mayRest(numIn)))
        return false;
    // A graph resting for silence wakes at the first batch with sound: the block goes batch by batch
    // unless all of it is silent.
    if (fSkipRestingGraph.get() == 0.0f)
    {
        uint32_t bits = 0;
        for (int32_t c = 0; c < inCh; ++c)
            for (int32_t i = 0; i < count; ++i)
            {
                uint32_t word;
                std::memcpy(&word, channels[c] + i, sizeof word);
                bits |= word;
            }
        if (bits != 0)
            return false;
    }
    copyThroughRing(channels, 0, count, numIn, inCh, outCh, numOut);
    // The boundaries the batches would have met: wherever the fill reaches a batch with samples still to
    // come (one pending at the block's start included; one reached at its very end waits for the next
    // block, as it would). Each moves the ring and the time stamp on by a batch and plays a rest batch.
    const int32_t firstBatch = std::max(1, (fInputFill + kBatch - 1) / kBatch);
    const int32_t boundaries = std::max(0, (fInputFill + count - 1) / kBatch - firstBatch + 1);
    fInputFill += count - boundaries * kBatch;
    if (boundaries == 0)
        return true;
    fRest.position += boundaries * kBatch;
    while (fRest.position >= fRest.length)
        fRest.position -= fRest.length;
    fRest.recorded += static_cast<int64_t>(boundaries) * kBatch;
    // Resting for silence, the block was all silence; with the switch on nobody looked: a rest for
    // silence after the switch goes off waits for silence of its own.
    fRest.silentRun = fSkipRestingGraph.get() == 0.0f ? fRest.silentRun + static_cast<int64_t>(boundaries) * kBatch : 0;
    fRest.stampUnpublished = true;
    // With nothing touching the store on this thread between them, the monitor's counts are taken once:
    // the boundaries after the first would find nothing new to count.
    noteMonitorCounts();
    fTimeStamp = (fTimeStamp + (boundaries - 1) * kBatch) & (Block::kTimeStampWrap - 1);
    fRest.restedBatches += boundaries - 1;
    playRestBatch();
    return true;
}

void cTamberAudioEngine::wakeFromRest(int32_t numIn) noexcept
{
    fRest.resting = false;
    fRest.matchedRun = 0;
    // The batches the graph missed, oldest first, with the time stamps they had; what was queued for the
    // graph arrived after them and is delivered with the current batch.
    const auto missed = static_cast<int32_t>(std::min<int64_t>(fRest.restedBatches, fRest.replayBatches));
    const int32_t current = fTimeStamp;
    for (int32_t k = missed; k >= 1; --k)
    {
        readRing(k * kBatch, fInputBatch, fRest.channels);
        fTimeStamp = (current - k * kBatch) & (Block::kTimeStampWrap - 1);
        setKey(fTimeStampId, static_cast<float>(fTimeStamp));
        runGraph(numIn, false);
    }
    fTimeStamp = current;
    setKey(fTimeStampId, static_cast<float>(fTimeStamp));
    readRing(0, fInputBatch, fRest.channels);
    fRest.restedBatches = 0;
}

void cTamberAudioEngine::noteGraphOutput(int32_t numIn, bool) noexcept
{
    if (fRest.recorded == 0)
    {
        fRest.matchedRun = 0;
        return;
    }
    const int32_t delay = restDelay();
    bool matched = delay >= 0;
    if (matched)
    {
        // The output of this batch against the input delay samples earlier, bit for bit (a batch that
        // is not audible is cleared: it matches where the delayed input was +0 throughout).
        const int32_t outputs = std::min(fRootOutChannels, fOutputBatch.fNumChannels);
        int32_t start = fRest.position - delay;
        while (start < 0)
            start += fRest.length;
        const int32_t first = std::min(kBatch, fRest.length - start);
        for (int32_t c = 0; c < outputs && matched; ++c)
        {
            const float* ring = fRest.ring.data() + static_cast<size_t>(c) * static_cast<size_t>(fRest.length);
            const float* out = fOutputBatch.fChannels[c];
            matched = std::memcmp(out, ring + start, sizeof(float) * static_cast<size_t>(first)) == 0 &&
                      (first == kBatch ||
                       std::memcmp(out + first, ring, sizeof(float) * static_cast<size_t>(kBatch - first)) == 0);
        }
    }
    fRest.matchedRun = matched ? fRest.matchedRun + 1 : 0;
    if (fRest.matchedRun < fRest.entryBatches || !mayRest(numIn))
        return;
    fRest.resting = true;
    fRest.delay = delay;
    fRest.numIn = numIn;
    fRest.graphEdits = fGraphEdits;
    fRest.restedBatches = 0;
    if (gTraceFlag)
        trace("graph at rest: playing its delay of %d samples", delay);
}
