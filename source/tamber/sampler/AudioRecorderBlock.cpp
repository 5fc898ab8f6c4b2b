#include "tamber/sampler/AudioRecorderBlock.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <string_view>
#include <thread>

#include "platform/blocks/EffectArguments.h"
#include "platform/model/ModelSets.h"
#include "tamber/sampler/RecordWaveFileHelper.h"
#include "utilities/PcmWav.h"
#include "utilities/SaturatingCast.h"
#include "utilities/Trace.h"

namespace Block
{

namespace
{

/** Id of float object name, made with 0 when absent (an existing value stays). */
int findOrCreateRecorderFloat(const Model::pStore& store, const std::string& name)
{
    const int id = store->find(name.c_str());
    return id >= 0 ? id : store->create(name.c_str(), Model::kTypeFloat);
}

/** Sets flag back to false when the batch's writing is over. */
struct cWritingScope
{
    std::atomic<bool>& flag;
    ~cWritingScope() { flag.store(false, std::memory_order_release); }
};

} // namespace

cAudioRecorderArguments parseAudioRecorderArguments(const std::string& text)
{
    cAudioRecorderArguments parsed;
    const std::vector<std::string> cells = readEffectArgumentCells(text);
    static const std::vector<std::string_view> keys{"GlobalPlayState", "msBufferLength", "msGateOffSilence"};
    scanEffectKeywordCells(cells, keys, [&](std::string_view key, std::string_view value) {
        if (key == "GlobalPlayState")
            parsed.playStateName = std::string(value);
        else if (key == "msBufferLength")
            parsed.msBufferLength = effectArgumentInt(value);
        else
            parsed.msGateOffSilence = effectArgumentInt(value);
    });
    parsed.msBufferLength = std::clamp(parsed.msBufferLength, 0, cAudioRecorderBlock::kMaxMilliseconds);
    parsed.msGateOffSilence = std::clamp(parsed.msGateOffSilence, 0, cAudioRecorderBlock::kMaxMilliseconds);
    return parsed;
}

cAudioRecorderBlock::cAudioRecorderBlock(const cCreateArguments& args) : abcBlock(args), fStore(args.fStore)
{
    const auto name = [&](const char* key) { return makePrefixedName(args.fPrefix, key); };
    // A store that runs full part way leaves no listener behind that names this half-built block.
    try
    {
        fRecordingId = createParam(fRecording, args, "Recording", true, 0.0f);
        fStore->addListener(args.fObserverHandle, fRecordingId, 0, this, false);
        createParam(fBufferOverflow, args, "BufferOverflow", true, 0.0f);
        fAutoRecordId = findOrCreateRecorderFloat(fStore, name("AutoRecord"));
        fAutoRecordModeId = findOrCreateRecorderFloat(fStore, name("AutoRecordMode"));
        fStoppedCountId = findOrCreateRecorderFloat(fStore, name("RecordingStoppedCount"));
        fParsed = parseAudioRecorderArguments(args.fArgument);
        fPlayStateId = findOrCreateRecorderFloat(fStore, fParsed.playStateName.empty() ? name("GlobalPlayState")
                                                                               : fParsed.playStateName);
        fStore->addListener(args.fObserverHandle, fPlayStateId, 0, this, false);
        fNoteOnCountId = findOrCreateRecorderFloat(fStore, "NoteOnCount");
        fTimeStampId = findOrCreateRecorderFloat(fStore, "TimeStamp");

        fPortManager->registerPort(&fInputSlot, "in", 0, 2);
        fPortManager->registerPort(&fMidiInputSlot, "inMidi", 1, 0);
        fPortManager->registerPort(&fOutput, "out", kFirstOutputPort, 2);
        fPortManager->registerPort(&fMidiOutput, "outMidi", kFirstOutputPort + 1, 0);
    }
    catch (...)
    {
        if (fRecordingId >= 0)
            fStore->removeListener(args.fObserverHandle, fRecordingId, 0, this);
        if (fPlayStateId >= 0)
            fStore->removeListener(args.fObserverHandle, fPlayStateId, 0, this);
        throw;
    }
    Model::publishAudioScratchPad(*fStore, fName, this);
}

cAudioRecorderBlock::~cAudioRecorderBlock()
{
    // Waits for a reader inside a use; afterwards no reader finds this block.
    Model::withdrawAudioScratchPad(*fStore, fName, this);
    fStore->removeListener(fArguments.fObserverHandle, fRecordingId, 0, this);
    fStore->removeListener(fArguments.fObserverHandle, fPlayStateId, 0, this);
}

void cAudioRecorderBlock::prepare(float sampleRate)
{
    // No reader is inside a use while the buffer and the rate change.
    Model::cAudioScratchPadGuard guard;
    abcBlock::prepare(sampleRate);
    const float frames = static_cast<float>(fParsed.msBufferLength) * 0.001f * sampleRate;
    const int32_t wantedFrames = frames >= 1.0f && frames < 2147483520.0f ? static_cast<int32_t>(frames) : 0;
    // A prepare at the rate of the last one (a host's new buffer size, processing restarted) keeps the buffer
    // and the user's take in it; at another rate the frames would play at the wrong speed and the take goes.
    bool keepTake = fSamples != nullptr && sampleRate == fPreparedRate;
    fPreparedRate = sampleRate;
    if (!fSamples || fAllocatedFrames < wantedFrames)
    {
        keepTake = false;
        // 64-bit: ten minutes at a high rate pass 2^31 bytes.
        const auto frames64 = static_cast<uint64_t>(wantedFrames);
        std::unique_ptr<float[]> samples(new (std::nothrow) float[2 * frames64]);
        std::unique_ptr<uint8_t[]> image(samples ? new (std::nothrow) uint8_t[frames64 * 6u + PcmWav::kHeaderBytes]
                                                 : nullptr);
        if (samples && image)
        {
            // A reader that kept its image past its use may still read it: that image stays until the next
            // prepare.
            const bool held = fBusy.load();
            if (held && fHeldImage == fImage.get())
                fRetiredImage = std::move(fImage);
            else if (!held || fHeldImage != fRetiredImage.get())
                fRetiredImage.reset();
            fSamples = std::move(samples);
            fImage = std::move(image);
            fAllocatedFrames = wantedFrames;
            fBufferBytes = frames64 * 8u + frames64 * 6u + PcmWav::kHeaderBytes;
        }
        else if (gTraceFlag)
            trace("cAudioRecorderBlock::prepare: no memory for %d frames; takes stop at %lld", wantedFrames,
                  static_cast<long long>(fAllocatedFrames));
    }
    else if (!fBusy.load())
        fRetiredImage.reset();
    // Ten minutes at a high rate ask for gigabytes: a buffer that cannot be had leaves the one held (or none), and
    // takes end where it does, as a full buffer ends them, instead of the block failing the graph's prepare or
    // writing past what it holds.
    fCapacityFrames = static_cast<int32_t>(std::min<int64_t>(wantedFrames, fAllocatedFrames));
    if (!keepTake)
        fRecordedFrames.store(0, std::memory_order_release);
    fSilenceThreshold = kSilenceThreshold;
    const float gate = static_cast<float>(fParsed.msGateOffSilence) * (sampleRate * 0.001f);
    fGateOffSamples = gate >= 1.0f && gate < 2147483520.0f ? static_cast<int32_t>(gate) : 0;
    if (fImage)
        PcmWav::writeHeader(fImage.get(), 2, static_cast<int32_t>(std::clamp(sampleRate, 0.0f, 2147483520.0f)), 24, 0);
}

void cAudioRecorderBlock::process(int32_t, cAudioBatchBuffer& batch) noexcept
{
    const int32_t timeStamp = batch.fTimeStamp;
    int32_t noteOns = 0;
    if (timeStamp != fLastTimeStamp)
    {
        fLastTimeStamp = timeStamp;
        if (fMidiInput.fActive && fMidiInput.fFrom)
        {
            cMidiBatch midi;
            midi.fTimeStamp = timeStamp;
            fMidiInput.fFrom->processMidi(fMidiInput.fFromPort, midi);
            fMidiInput.fActive = false; // its source wakes it again for each batch that has events
            for (const PlugWrap::cMidiEvent& event : midi.events())
                if ((event.fStatus & 0xF0) == 0x90)
                    ++noteOns;
        }
    }
    if (readFloat(fAutoRecordModeId) == 0.0f)
        noteOns = truncatedInt32(readFloat(fNoteOnCountId));
    // A fall of the figure never starts a take, so it is followed in every batch, armed or not, recording or
    // saving: keys let go while auto-recording is off would otherwise leave the old figure as the base, and a hit
    // in the batch that arms again would not rise above it (the take would miss its first hit).
    if (noteOns < fLastNoteOns)
        fLastNoteOns = noteOns;

    fInput.pull(batch);

    // A reader that takes the image after this sees the flag and waits for the batch to finish.
    fAudioWriting.store(true, std::memory_order_seq_cst);
    cWritingScope writing{fAudioWriting};
    if (fBusy.load(std::memory_order_seq_cst))
        return;
    recordBatch(batch, noteOns);
}

void cAudioRecorderBlock::recordBatch(cAudioBatchBuffer& batch, int32_t noteOns) noexcept
{
    // A save ends the take by writing 0 to the store; a batch that runs before that write reaches the wrapper
    // still reads 1 from it. After a save the store says what holds: 0, the save's stop (no automatic stop), or
    // 1 written since (a request for the next take).
    const bool saved = fConverted.load(std::memory_order_acquire);
    const float rec = saved ? readFloat(fRecordingId) : fRecording.get();
    const float autoRecord = readFloat(fAutoRecordId);
    const float mode = readFloat(fAutoRecordModeId);
    const float playState = readFloat(fPlayStateId);
    const bool armed = autoRecord > 0.5f;

    if (batch.fGain == 0.0f && rec > 0.5f && armed && mode == 2.0f && playState > 0.5f)
    {
        // The consumer keeps pulling and the take gets explicit silence while the product plays.
        batch.fGain = 1.0f;
        batch.clear();
    }

    bool wanted = false;
    bool autoStarted = false;
    if (rec > 0.5f)
        wanted = true;
    else if (armed && noteOns > fLastNoteOns)
    {
        fRecording = 1.0f;
        // A saved take is over: a note after the save starts the next take instead of growing the saved one.
        if (!fRecordingActive || saved)
        {
            fRecordingActive = true;
            startTake();
        }
        autoStarted = true;
    }
    // Mode 0's figure counts the keys held, not the notes of this batch: only a rise may start a take, so the
    // figure is kept in every armed batch. Else a held key would start the take again in each batch, and
    // neither the user's stop nor a save could end it.
    if (armed && mode == 0.0f)
        fLastNoteOns = noteOns;

    if (!autoStarted)
    {
        if (!wanted && !fRecordingActive)
            return;
        // A saved take is over: a request after the save starts the next take instead of growing the saved one.
        if (wanted && (!fRecordingActive || saved))
        {
            fRecordingActive = true;
            startTake();
        }
        else if (!wanted && fRecordingActive)
        {
            fRecordingActive = false;
            fLastNoteOns = noteOns;
            return;
        }
    }

    if (armed)
    {
        if (noteOns != 0)
            fGateCounter = fGateOffSamples;
        else if (mode != 3.0f && playState > 0.5f)
            fGateCounter = fGateOffSamples;
        else if (batch.fGain == 0.0f)
        {
            if (rec > 0.5f)
                countAutomaticStop();
            fRecording = 0.0f;
            fRecordingActive = false;
        }
        else
        {
            bool audible = false;
            const float* left = batch.fChannels[0];
            for (int32_t i = 0; i < kBatchSize; ++i)
                audible |= std::fabs(left[i] * batch.fGain) > fSilenceThreshold;
            if (audible)
                fGateCounter = fGateOffSamples;
            else if (fGateCounter >= 65)
                fGateCounter -= 64;
            else
            {
                if (rec > 0.5f)
                    countAutomaticStop();
                fRecording = 0.0f;
                return;
            }
        }
    }
    append(batch);
}

void cAudioRecorderBlock::append(const cAudioBatchBuffer& batch) noexcept
{
    const int32_t recorded = fRecordedFrames.load(std::memory_order_relaxed);
    int32_t n = kBatchSize;
    if (static_cast<int64_t>(recorded) + kBatchSize >= fCapacityFrames)
    {
        fBufferOverflow = 1.0f;
        n = std::max(fCapacityFrames - recorded, 0);
        if (n == 0)
            return;
    }
    float* out = fSamples.get() + 2 * static_cast<int64_t>(recorded);
    if (batch.fGain == 0.0f)
        for (int32_t i = 0; i < 2 * n; ++i)
            storeShared(out[i], 0.0f);
    else
    {
        const float* left = batch.fChannels[0];
        const float* right = batch.fChannels[batch.fNumChannels > 1 ? 1 : 0];
        for (int32_t i = 0; i < n; ++i)
        {
            storeShared(out[2 * i], left[i] * batch.fGain);
            storeShared(out[2 * i + 1], right[i] * batch.fGain);
        }
    }
    fRecordedFrames.store(recorded + n, std::memory_order_release);
}

void cAudioRecorderBlock::startTake() noexcept
{
    fRecordedFrames.store(0, std::memory_order_release);
    fConverted.store(false, std::memory_order_release);
    fBufferOverflow = 0.0f;
}

void cAudioRecorderBlock::countAutomaticStop() noexcept
{
    ++fStoppedCount;
    fStore->setFloat(fStoppedCountId, static_cast<float>(fStoppedCount));
}

void cAudioRecorderBlock::processMidi(int32_t, cMidiBatch&) noexcept {}

void cAudioRecorderBlock::drive(int32_t) noexcept {}

void cAudioRecorderBlock::wake(int32_t port, int32_t timeStamp) noexcept
{
    if (port == 0 && fOutput)
        fOutput->wakeConsumer(timeStamp);
    else if (port == 1 && fMidiOutput)
        fMidiOutput->wakeConsumer(timeStamp);
}

void cAudioRecorderBlock::objectChanged(int id, int)
{
    const int32_t timeStamp = timeStampFromFloat(readFloat(fTimeStampId));
    if (readFloat(fRecordingId) > 0.5f)
        wake(0, timeStamp);
    if (id == fPlayStateId && readFloat(fAutoRecordId) > 0.5f && readFloat(fAutoRecordModeId) == 2.0f)
    {
        if (readFloat(fPlayStateId) > 0.5f)
            fRecording = 1.0f;
        else
        {
            fRecording = 0.0f;
            fStore->setFloat(fAutoRecordId, 0.0f); // auto-recording is disarmed
        }
        wake(0, timeStamp);
    }
}

// ---- the scratch-pad face, on reader threads ----

bool cAudioRecorderBlock::hasData()
{
    return fRecordedFrames.load(std::memory_order_acquire) > 0;
}

int32_t cAudioRecorderBlock::getNumFrames()
{
    return fRecordedFrames.load(std::memory_order_acquire);
}

const uint8_t* cAudioRecorderBlock::lockWavData(uint32_t& byteSize, int32_t startFrame, int32_t endFrame,
                                                float fadeOutSeconds, float gain, bool)
{
    byteSize = 0;
    bool expected = false;
    if (!fImage || fRecordedFrames.load(std::memory_order_acquire) == 0 ||
        !fBusy.compare_exchange_strong(expected, true, std::memory_order_seq_cst))
        return nullptr;
    // A batch that began before busy was set finishes first (it may start a new take over the frames read
    // here); later ones write nothing.
    while (fAudioWriting.load(std::memory_order_seq_cst))
        std::this_thread::yield();
    const int32_t recorded = fRecordedFrames.load(std::memory_order_acquire);
    if (recorded == 0)
    {
        fBusy.store(false); // that batch started a new take
        return nullptr;
    }
    fStore->setFloat(fRecordingId, 0.0f); // the take is to end
    uint8_t* header = fImage.get();
    fHeldImage = header;

    // Every call converts its own range, fade and gain into the image; the take's floats stay as they are.
    // The window derives its ranges from the frame count; anything else is brought inside the take.
    const int32_t end = endFrame == 0 ? recorded : std::clamp(endFrame, 0, recorded);
    const int32_t start = std::clamp(startFrame, 0, end);
    const int32_t first = start & ~1;
    const int64_t frames = end - first;
    const uint32_t dataBytes = static_cast<uint32_t>(6 * frames);
    PcmWav::setDataSize(header, dataBytes);
    const int32_t fadeFrames = fadeFramesFor(fadeOutSeconds, getSampleRate());
    const float* in = fSamples.get() + 2 * static_cast<int64_t>(first);
    writeWav24Frames(header + PcmWav::kHeaderBytes, frames, 2, fadeFrames, gain, [in](int64_t i, float* frame) {
        frame[0] = loadShared(in[2 * i]);
        frame[1] = loadShared(in[2 * i + 1]);
    });
    fConverted.store(true, std::memory_order_release);
    byteSize = dataBytes + static_cast<uint32_t>(PcmWav::kHeaderBytes);
    return header;
}

void cAudioRecorderBlock::unlockWavData(const uint8_t* image)
{
    if (image != nullptr && image == fHeldImage)
        fBusy.store(false, std::memory_order_release);
}

void cAudioRecorderBlock::getWavePoints(int32_t startFrame, int32_t endFrame, bool, int32_t numPoints,
                                        std::vector<float>& points)
{
    if (numPoints < 1)
        return;
    const int32_t recorded = fRecordedFrames.load(std::memory_order_acquire);
    const int32_t end = endFrame == 0 ? recorded : std::clamp(endFrame, 0, recorded);
    const int32_t start = std::clamp(startFrame, 0, end);
    const size_t before = points.size();
    const float* area = fSamples.get();
    const float step = static_cast<float>(end - start) / static_cast<float>(numPoints);
    float peak = 0.0f;
    float acc = 0.0f;
    for (int32_t f = start; f < end; ++f)
    {
        const int64_t at = 2 * static_cast<int64_t>(f);
        float m = area ? (loadShared(area[at]) + loadShared(area[at + 1])) * 0.5f : 0.0f;
        if (std::isnan(m))
            m = 0.0f;
        if (!(std::fabs(m) < std::fabs(peak)))
            peak = m;
        acc += 1.0f;
        if (acc >= step)
        {
            points.push_back(peak);
            acc -= step;
            peak = 0.0f;
        }
    }
    if (points.size() - before < static_cast<size_t>(numPoints))
        points.push_back(peak);
}

pBlock createAudioRecorderBlock(const cCreateArguments& args)
{
    cTraceScope scope(gTraceFlag);
    scope.enter("Block::pBlock Block::createAudioRecorderBlock(const Block::cCreateArguments &)");
    return std::make_shared<cAudioRecorderBlock>(args);
}

} // namespace Block
