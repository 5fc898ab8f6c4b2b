/*
 * Turns incoming audio batches into trigger notes, and passes the audio on delayed so that notes
 * and sound can line up. process, processMidi and drive all lead to processBatch, which does its
 * work once per time stamp and leaves the results in fBatch and fEvents for the other callers.
 * Each working batch goes through the detector, the fingerprint analysers, the decision window,
 * the peak display, the audio delay line and at last the note output, and this order matters
 * because later steps read what earlier ones left in fWindow and fLastPrint. prepare sizes the
 * delay line, the window and the event list, so it has to run before the first batch. Store
 * changes arrive through objectChanged, which updates gains, the high-pass and the target
 * fingerprints.
 */
#include "platform/midi/TransientTrigBlock.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>

#include "platform/blocks/BlockSystemParams.h"
#include "platform/blocks/EffectArguments.h"
#include "platform/dsp/Latency.h"
#include "platform/model/ModelSets.h"
#include "utilities/SaturatingCast.h"
#include "utilities/Trace.h"

namespace Block
{

namespace
{

constexpr int32_t kFingerprintBands = cSpectralFingerprint::kBands;

// (int)(x + 0.5) for a count of samples; NaN, infinities and values below 1 give 1, huge finite ones stop at 2^30.
int32_t samplesAtLeastOne(double x) noexcept
{
    // The cap of 2^30 also leaves headroom: peakPoint adds a batch length to this result in 32
    // bits.
    const double rounded = x + 0.5;
    if (!std::isfinite(rounded) || !(rounded >= 1.0))
        return 1;
    return static_cast<int32_t>(std::min(rounded, 1073741824.0));
}

// Drops the last character whatever it is, so "a.b." becomes "a.b"; an empty prefix stays empty.
std::string prefixSetName(const std::string& prefix)
{
    return prefix.empty() ? prefix : prefix.substr(0, prefix.size() - 1);
}

// The format has to hold exactly one %d. snprintf cuts the text at 95 characters and still
// terminates it.
std::string numbered(const char* format, int32_t n)
{
    char text[96];
    std::snprintf(text, sizeof(text), format, static_cast<int>(n));
    return text;
}

} // namespace

cTransientTrigArguments parseTransientTrigArgument(const std::string& text)
{
    // With "ch" set to "in", fChannels keeps its default, and prepare later reads the count from
    // the store. The final else takes whatever is not "ch" as the window size, so a keyword added
    // to the list needs its own branch.
    cTransientTrigArguments parsed;
    const std::vector<std::string> cells = readEffectArgumentCells(text);
    scanEffectKeywordCells(cells, {"ch", "wsize"}, [&](std::string_view keyword, std::string_view value) {
        if (keyword == "ch")
        {
            parsed.fChannelsFromInput = value == "in";
            if (!parsed.fChannelsFromInput)
                parsed.fChannels = std::clamp(effectArgumentInt(value), 1, cTransientTrigArguments::kMaxChannels);
        }
        else
            parsed.fWindowSize = std::clamp(effectArgumentInt(value), 0, cTransientTrigArguments::kMaxWindowPoints);
    });
    return parsed;
}

// The division drops a partial batch: 4410 samples give 68 batches and lose 58 samples. delayAudio
// divides the same way, so audio and events are delayed on the same grid.
int32_t transientLookAheadBatches(float latency, float sampleRate) noexcept
{
    return getLatencySamples(latency, sampleRate) / kBatchSize;
}

// ---------------------------------------------------------------------------
// Construction

int cTransientTrigBlock::meta(Model::cFloatWrap& wrap, const char* name, float value)
{
    return createParamWithMeta(wrap, fArguments, name, value);
}

// The value is written only when the key is new. A key that already exists in the store keeps its
// value, so building the block does not undo a setting.
int cTransientTrigBlock::foundOrCreated(const std::string& name, float value)
{
    const std::string key = makePrefixedName(fArguments.fPrefix, name);
    int id = fStore->find(key.c_str());
    if (id < 0)
    {
        id = fStore->create(key.c_str(), Model::kTypeFloat);
        fStore->setFloat(id, value);
    }
    return id;
}

// Remembers each id it subscribes, because the destructor walks fListened to remove the same
// listeners again. Without an observer handle nothing is subscribed or remembered.
void cTransientTrigBlock::listen(int id)
{
    if (!fArguments.fObserverHandle || id < 0)
        return;
    fStore->addListener(fArguments.fObserverHandle, id, 0, this, false);
    fListened.push_back(id);
}

cTransientTrigBlock::cTransientTrigBlock(const cCreateArguments& args)
    : abcBlock(args), fStore(args.fStore), fArgs(parseTransientTrigArgument(args.fArgument)),
      fTargets(std::make_unique<cTargetKeys[]>(kTargets))
{
    // The ports are registered with this count, so it is the upper limit for good; prepare may
    // lower fNumChannels but does not raise it above fPortChannels.
    fPortChannels = fArgs.fChannels;
    fNumChannels = fPortChannels;
    fBatch.setNumChannels(fPortChannels);
    fBatch.clear();

    const std::string& prefix = args.fPrefix;
    // The default of 11.609977 ms is 512 samples, or 8 batches, at 44100 Hz.
    meta(fMsPerPoint, "AudioPeakBufMsPP", 11.609977f);
    // Without a window (fewer than one point) there is nothing to publish: no arrays are made.
    if (fArgs.fWindowSize >= 1)
    {
        createModelArray(fPeakL, fStore, makePrefixedName(prefix, "AudioPeakBufL"), fArgs.fWindowSize, true, 0.0f);
        createModelArray(fPeakR, fStore, makePrefixedName(prefix, "AudioPeakBufR"), fArgs.fWindowSize, true, 0.0f);
        createModelArray(fPeakTrig, fStore, makePrefixedName(prefix, "AudioPeakBufTrig"), fArgs.fWindowSize, true,
                         0.0f);
    }
    // Runs in step with the peak arrays, one time stamp per point. With a window of 0 the list is
    // empty, and peakPoint indexes it without a test, which is why processBatch asks hasPeakWindow
    // first.
    fStampList.assign(static_cast<size_t>(fArgs.fWindowSize), 0);
    fFingerprintHistory.setMaxSize(fArgs.fWindowSize);
    fFingerprintHistory.setSize(fArgs.fWindowSize);

    fPortManager->registerPort(&fInputSlot, "in", kInPort, fPortChannels);
    fPortManager->registerPort(&fOutput, "out", kOutPort, fPortChannels);
    fPortManager->registerPort(&fMidiOutput, "outMidi", kOutMidiPort, 0);

    meta(fEnable, "Enable", 1.0f);
    meta(fNewTrigAlgo, "NewTrigAlgo", 0.0f);
    meta(fSense, "Sense", 0.5f);
    meta(fHold, "Hold", 0.2222f);
    meta(fFloor, "Floor", 0.6f);
    meta(fNoiseFloor, "NoiseFloor", -50.0f);
    meta(fPeakVizDbScaling, "AudioPeakVizdBScaling", 1.0f);
    meta(fCurveResponse, "AudioPeakCurveResponse", 0.23f);
    meta(fLatency, "Latency", -0.1f);
    meta(fTimeOffset, "TimeOffset", 0.0f);
    meta(fShowTransientEnv, "ShowTransientEnv", 1.0f);
    meta(fInternalInputGain, "InternalInputGain", 1.0f);
    meta(fShowTransDecayCurve, "ShowTransDecayCurve", 0.0f);
    meta(fRetrigInhibitDecayTime, "RetrigInhibitDecayTime", 0.03f);
    listen(meta(fAutoLearn, "AutoLearnFingerprintAndGain", 0.0f));
    createParam(fAutoLearnQuote, args, "AutoLearnFingerprintGainNormQuote", false, 0.0f);
    createParam(fAutoLearnProgress, args, "AutoLearnProgress", true, 0.0f);
    meta(fNoteVelHi, "NoteVelHi", 1.0f);
    meta(fNoteVelLo, "NoteVelLo", 0.0f);
    meta(fNoteVelResponse, "NoteVelResponse", 0.5f);
    meta(fFingerprintEnableNoteMapping, "FingerprintEnableNoteMapping", 1.0f);
    meta(fFingerprintReject, "FingerprintReject", 0.6f);
    meta(fHPFilterInputEnable, "HPFilterInputEnable", 1.0f);
    meta(fHPFilterPostBoostEnable, "HPFilterPostBoostEnable", 0.0f);
    fHPFilterFreqId = foundOrCreated("HPFilterinputFreq", 0.11111111f);
    listen(fHPFilterFreqId);
    fSteerSigLevelId = foundOrCreated("SteerSigLevel", 0.5f);
    listen(fSteerSigLevelId);
    fBalanceId = foundOrCreated("midiVsAudioBalance", 0.5f);
    listen(fBalanceId);
    createParam(fOutAudioGain, args, "outAudioGain", false, 1.0f);
    createParam(fSrcOutGain, args, "SrcOutGain", false, 1.0f);
    meta(fStoreTrigCurvesInOutput, "storeTrigCurvesInOutput", 0.0f);
    meta(fDbScaleEnvCurve, "dbScaleEnvCurve", 0.0f);
    meta(fTrigSampleOffset, "TrigSampleOffset", 0.0f);
    meta(fAllowCollapseNotes, "AllowCollapseNotes", 0.0f);
    meta(fDisableSampleOffsetCorrection, "DisableSampleOffsetCorrection", 0.0f);
    meta(fDisableEnvCurveDecaying, "DisableEnvCurveDecaying", 0.0f);

    const std::string setName = prefixSetName(prefix);
    // Targets are numbered from 1 in the store keys and from 0 in fTargets and fTargetPrints.
    for (int32_t n = 1; n <= kTargets; ++n)
    {
        cTargetKeys& target = fTargets[static_cast<size_t>(n - 1)];
        listen(createParam(target.set, args, numbered("FingerprintSetTarget%d", n).c_str(), false, 0.0f));
        listen(createParam(target.clear, args, numbered("FingerprintClearTarget%d", n).c_str(), false, 0.0f));
        meta(target.reject, numbered("FingerprintRejectTarget%d", n).c_str(), 0.0f);
        meta(target.enable, numbered("FingerprintEnableTarget%d", n).c_str(), 0.0f);
        meta(target.isValid, numbered("FingerprintIsValid%d", n).c_str(), 0.0f);
        createParam(target.triggered, args, numbered("FingerprintTriggered%d", n).c_str(), true, -1.0f);
        createFixedModelArray(target.viz, fStore, makePrefixedName(prefix, numbered("FingerprintVizTarget%d", n)),
                              kFingerprintBands,
                              {.twin = true, .descriptor = true, .inSets = true, .setName = setName, .elementDefault = 0.0f});
        // One count stands for the whole band array. Listening to it and not to the single bands
        // means that restoreTarget runs once, after publish has written the bands.
        listen(target.viz.changeCountId);
        meta(target.trigNote, numbered("fp%d_FingerprintTrigNote", n).c_str(), -1.0f);
    }

    meta(fFingerprintMatchTooLow, "FingerprintMatchTooLow", 0.0f);
    meta(fDefaultTrigNote, "DefaultTrigNote", 38.0f);
    meta(fSplitVelocityTrigEnable, "SplitVelocityTrigEnable", 0.0f);
    meta(fSecondaryTrigNote, "SecondaryTrigNote", 0.0f);
    meta(fSplitVelocityTrigCrossing, "SplitVelocityTrigCrossing", 0.5f);
    listen(createParam(fSetLastFingerprintFromHistory, args, "SetLastFingerprintFromHistory", false, -1.0f));
    fTimeDivideId = foundOrCreated("AudioPeakVizTimeDivide", 0.0f);
    listen(fTimeDivideId);
    createFixedModelArray(fVizLast, fStore, makePrefixedName(prefix, "FingerprintVizLast"), kFingerprintBands,
                          {.twin = true, .descriptor = true, .inSets = false, .setName = {}, .elementDefault = 0.0f});
    createParam(fFingerprintLastValue, args, "FingerprintLastValue", true, 0.0f);
    createParam(fNonSilenceTick, args, "NonSilenceTick", true, 1.0f);
    fGuiFeedbackId = findOrCreateParam(fStore, makePrefixedName(prefix, "GuiFeedback").c_str(), 0.0f, true);

    // Comes last so that a drive meets a block whose parameters, arrays and ports all exist.
    registerDrive(80001);
}

cTransientTrigBlock::~cTransientTrigBlock()
{
    // No drive may reach the members while they go.
    unregisterDrive();
    if (fArguments.fObserverHandle)
        for (const int id : fListened)
            fStore->removeListener(fArguments.fObserverHandle, id, 0, this);
}

// ---------------------------------------------------------------------------
// Prepare

int32_t cTransientTrigBlock::samplesPerPointFromParam() noexcept
{
    // Remembered so that peakPoint can tell when the parameter has moved and work out the point
    // length again.
    fLastMsPerPoint = fMsPerPoint.get();
    // 11.609977 ms at 44100 Hz is 511.99999 samples; rounding makes it 512, where plain truncation
    // would give 511.
    return samplesAtLeastOne(static_cast<double>(fLastMsPerPoint) * 0.001 * static_cast<double>(fSampleRate));
}

// The steps depend on each other: the analysers give fFingerprintLatency, which bounds the latency
// parameter and fMaxDelay, and fMaxDelay sizes both the audio line and the event window. All
// storage is made here so that the batches need none.
void cTransientTrigBlock::prepare(float sampleRate)
{
    abcBlock::prepare(sampleRate);
    fInvSampleRate = 1.0f / sampleRate;
    // 0.015625 is 1/64, so 44100 Hz gives 689.0625 batches per second.
    fBatchesPerSecond = static_cast<double>(sampleRate) * 0.015625;

    // Below one idle call per second (or unknown) counts as one.
    const int idleId = fStore->find("TamberIdleRate");
    double idleRate = idleId >= 0 ? static_cast<double>(fStore->getFloat(idleId)) : 1.0;
    if (!(idleRate >= 1.0))
        idleRate = 1.0;
    // Gives about three ticks per idle call. At 44100 Hz and 60 idle calls per second, 689.0625 /
    // 60 is 11.48, cut to 11, and 11 / 3 gives a tick every 3 batches. The limit 2147483520 is the
    // largest float below 2^31, so the cast stays in range.
    fTickDivider = std::max(1, static_cast<int32_t>(std::min(fBatchesPerSecond / idleRate, 2147483520.0)) / 3);
    fBatchCounter = 0;

    fDetector.prepare(sampleRate, fHPFilterFreqId >= 0 ? fStore->getFloat(fHPFilterFreqId) : 0.11111111f);

    if (fArgs.fChannelsFromInput)
    {
        const int id = fStore->find("NumInChannels");
        if (id >= 0)
        {
            // The ports were registered for the constructed count: no more can be delivered or taken.
            const float requested = fStore->getFloat(id);
            // A value that is not a number fails the comparison and counts as one channel. A
            // request for 6 on a block built with 2 gives 2.
            const int32_t count = requested >= 1.0f ? static_cast<int32_t>(std::min(requested, 2147483520.0f)) : 1;
            fNumChannels = std::min(count, fPortChannels);
        }
    }
    fBatch.setNumChannels(fNumChannels);
    fBatch.clear();
    // A gain of 0 is the mark for silence here: process then sends no samples at all.
    fBatch.fGain = 0.0f;

    for (cSpectralFingerprintAnalyzer& analyser : fAnalysers)
        analyser.prepare(fNumChannels, sampleRate);
    // Counted in batches. The analysers are all prepared alike, so the first one speaks for the
    // rest.
    fFingerprintLatency = 16 * fAnalysers[0].getDecimationFactor();
    // Raises the look-ahead when it is too short for a fingerprint to be ready before its hit is
    // read out. The value written is minus the time in seconds: 32 batches at 44100 Hz give about
    // -0.0464.
    if (transientLookAheadBatches(fLatency.get(), sampleRate) < fFingerprintLatency)
        fLatency = -static_cast<float>(static_cast<double>(fFingerprintLatency) / fBatchesPerSecond);

    // 0 means idle; startAnalyser takes the first analyser it finds in that state.
    for (int32_t& countdown : fAnalyserCountdown)
        countdown = 0;
    fSamplesPerPoint = samplesPerPointFromParam();
    fPointCountdown = fSamplesPerPoint;

    fLearningGains.assign(static_cast<size_t>(fArgs.fWindowSize), 0.0f);
    fLearningHistory.setMaxSize(kLearningHistory);
    fLearningHistory.setSize(kLearningHistory);
    fFingerprintHistory.setSize(fArgs.fWindowSize);
    // Rounds up to whole batches: 512 samples make 8, 513 make 9. The product with the window size
    // is formed in 64 bits and then saturated, because both factors can be large.
    const int64_t pointBatches = (static_cast<int64_t>(fSamplesPerPoint) + 63) / 64;
    fLearningWindowBatches = saturatedInt32(pointBatches * fArgs.fWindowSize);

    // A tenth of a second rounded up to a full batch: 44100 Hz gives 4410 samples, then 4416,
    // which is 69 batches. The mask works because 64 is a power of two.
    const int32_t tenthSamples = (static_cast<int32_t>(0.1 * static_cast<double>(sampleRate) + 0.5) + 63) & ~63;
    fMaxDelay = std::max(tenthSamples / kBatchSize, fFingerprintLatency);
    const int32_t capacity = std::max(1, fMaxDelay);
    fAudioLine.setMaxSize(capacity);
    fAudioLine.setSize(capacity);
    for (int32_t i = 0; i < capacity; ++i)
    {
        // Every slot gets its channels here, so delayAudio can swap storage with it later without
        // having to allocate.
        cAudioBatchBuffer& slot = fAudioLine.data()[i];
        slot.setNumChannels(fNumChannels);
        slot.clear();
        slot.fGain = 0.0f;
    }
    fWindow.setMaxDelay(capacity);

    // -1 equals no usable delay, so the first updateEventDelay after this hands its result to the
    // window even when it matches the delay used before.
    fEventDelay = -1;
    fStampListIndex = 0;
    fLastStampShown = 0;
    fCandidate = cTransientCandidate{};
    // Each push_back into fEvents on the audio thread first checks the capacity, so this reserve
    // decides how many events fit and the vector does not grow there.
    fEvents.reserve(kEventReserve);
    fLastTimeStamp = -1;

    // The lines above start empty, so the next sound meets the block as a new block meets it: asleep until
    // signal comes, and no note sounding that would swallow its first hit. A note already sent keeps its
    // note-off: it goes out in the first batch after the prepare, and the block stays awake until it has.
    fSleepCountdown = 0;
    fSleptThroughBatch = false;
    if (fNoteOffCountdown > 0)
    {
        // A countdown of 1 reaches 0 at the next noteOutput, which sends the note-off; offset 0
        // puts it at the start of that batch.
        fNoteOffCountdown = 1;
        fHeldOffset = 0;
        fAsleep = false;
    }
    else
        fAsleep = true;
}

// ---------------------------------------------------------------------------
// Entry points

void cTransientTrigBlock::process(int32_t, cAudioBatchBuffer& out) noexcept
{
    // Whichever entry point comes first in a time stamp does the work, and the later ones find
    // fBatch and fEvents ready.
    processBatch(out.fTimeStamp);
    if (fBatch.fGain == 0.0f)
    {
        out.fGain = 0.0f;
        return;
    }
    out.copyFrom(fBatch);
}

// The batch is given a pointer into fEvents, not a copy. It holds until the next processBatch with
// a new stamp clears the list.
void cTransientTrigBlock::processMidi(int32_t, cMidiBatch& batch) noexcept
{
    processBatch(batch.fTimeStamp);
    batch.fEvents = fEvents.empty() ? nullptr : fEvents.data();
    batch.fCount = static_cast<int32_t>(fEvents.size());
}

// Only the MIDI consumer is woken here, and only when there are events; processBatch wakes the
// audio consumer itself.
void cTransientTrigBlock::drive(int32_t timeStamp) noexcept
{
    processBatch(timeStamp);
    if (!fEvents.empty() && fMidiOutput)
        fMidiOutput->wakeConsumer(timeStamp);
}

void cTransientTrigBlock::wake(int32_t port, int32_t timeStamp) noexcept
{
    // The source woke the input after this stamp's drive had found it asleep (the source ticks later in
    // the drive order): the batch runs again when pulled, so the input it was woken for is not lost.
    if (port != kInPort || timeStamp != fLastTimeStamp || !fSleptThroughBatch)
        return;
    // Forgetting the stamp lets processBatch run a second time for it. The sleeping pass returned
    // before the detector, the window and the delay line moved, so the batch is still counted once
    // in them.
    fLastTimeStamp = -1;
    if (fOutput)
        fOutput->wakeConsumer(timeStamp);
}

void cTransientTrigBlock::objectChanged(int id, int)
{
    if (id == fSteerSigLevelId)
    {
        // Maps 0 … 1 to -18 … +18 dB: 0.5 gives a gain of 1, 1 gives about 7.94 and 0 about 0.126.
        const double v = fStore->getFloat(id);
        fInternalInputGain = static_cast<float>(std::pow(10.0, ((v - 0.5) * 36.0) / 20.0));
        fNonSilenceTick = fNonSilenceTick.get() + 1.0f;
    }
    else if (id == fAutoLearn.getId())
    {
        // Setting the key to 0 abandons a running session; the next start begins again with an
        // emptied learning history.
        if (fStore->getFloat(id) == 0.0f)
            fLearningRunning = false;
    }
    else if (id == fBalanceId)
    {
        const float v = fStore->getFloat(id);
        // Both gains are 1 in the middle, and each half of the range turns only one of them down:
        // 0.25 gives 0.5 and 1, 0.75 gives 1 and 0.5.
        fOutAudioGain = v >= 0.5f ? 1.0f : 2.0f * v;
        fSrcOutGain = v <= 0.5f ? 1.0f : 2.0f * (1.0f - v);
    }
    else if (id == fHPFilterFreqId)
        fDetector.setHighPass(fStore->getFloat(id));
    else if (id == fTimeDivideId)
        fMsPerPoint = (800.0f * fStore->getFloat(id) + 200.0f) / 60.0f;
    else if (id == fSetLastFingerprintFromHistory.getId())
        showFromHistory(fStore->getFloat(id));
    else
    {
        for (int32_t n = 0; n < kTargets; ++n)
            if (id == fTargets[static_cast<size_t>(n)].viz.changeCountId)
            {
                restoreTarget(n);
                return;
            }
        for (int32_t n = 0; n < kTargets; ++n)
        {
            const cTargetKeys& target = fTargets[static_cast<size_t>(n)];
            if (id == target.set.getId())
            {
                setTarget(n);
                return;
            }
            if (id == target.clear.getId())
            {
                clearTarget(n);
                return;
            }
        }
    }
}

// ---------------------------------------------------------------------------
// Fingerprints

void cTransientTrigBlock::publish(const cFixedModelArray& array, const cSpectralFingerprint& print) noexcept
{
    // The bands go out first and the change count last, so whoever reacts to the count reads a
    // complete fingerprint.
    for (int32_t b = 0; b < array.size && b < kFingerprintBands; ++b)
        fStore->setFloat(array.elementIds[static_cast<size_t>(b)], print.values[b]);
    fStore->setFloat(array.changeCountId, fStore->getFloat(array.changeCountId) + 1.0f);
}

void cTransientTrigBlock::runAnalysers() noexcept
{
    // A single channel is passed with a null right channel.
    const float* left = fBatch.fChannels[0];
    const float* right = fNumChannels >= 2 ? fBatch.fChannels[1] : nullptr;
    for (int32_t i = 0; i < kAnalysers; ++i)
    {
        if (fAnalyserCountdown[i] == 0)
            continue;
        fAnalysers[i].push(left, right, kBatchSize);
        // startAnalyser runs before this in the same batch, so with a latency of 32 the analyser
        // takes the batch of the hit and the 31 after it, and the fingerprint is ready in the last
        // of them.
        if (--fAnalyserCountdown[i] != 0)
            continue;
        fAnalysers[i].analyze(fLastPrint);
        // Recorded even when the print is not valid, so that showFromHistory can still find the
        // hit by its tag.
        fFingerprintHistory.current() = fLastPrint;
        fFingerprintHistory.advance();
        if (fLearningRunning && fLearningCollecting)
        {
            fLearningHistory.current() = fLastPrint;
            fLearningHistory.advance();
        }
        if (!fLastPrint.valid)
            continue;
        publish(fVizLast, fLastPrint);
        // At 0 or below no verdict is given, and hits keep the status they were detected with.
        if (fFingerprintReject.get() > 0.0f)
            verdict();
    }
}

bool cTransientTrigBlock::allTargetsReject() noexcept
{
    // Looks for one enabled, valid target that does not reject. With no enabled, valid target at
    // all the answer is false, not true.
    bool any = false;
    for (int32_t n = 0; n < kTargets; ++n)
    {
        cTargetKeys& target = fTargets[static_cast<size_t>(n)];
        if (!fTargetPrints[n].valid || target.enable.get() != 1.0f)
            continue;
        any = true;
        if (target.reject.get() != 1.0f)
            return false;
    }
    return any;
}

void cTransientTrigBlock::verdict() noexcept
{
    // When no target takes part this start value is what FingerprintLastValue shows.
    float best = -100.0f;
    int32_t winner = -1;
    bool any = false;
    for (int32_t n = 0; n < kTargets; ++n)
    {
        if (!fTargetPrints[n].valid || fTargets[static_cast<size_t>(n)].enable.get() == 0.0f)
            continue;
        const float s = fTargetPrints[n].similarity(fLastPrint);
        // Target 0 is taken without a comparison, so that a later target has a real similarity to
        // beat. On a tie the lower number stays.
        if (n == 0 || s > best)
        {
            winner = n;
            best = s;
        }
        any = true;
    }
    uint8_t code = TransientStatus::kHit;
    if (any)
    {
        // A similarity exactly at the threshold counts as no match. If every target that counts is
        // a rejecting one, failing to match them speaks for the hit, hence the separate code
        // kUnmatched, which peakPoint turns back into a hit.
        if (best <= fFingerprintReject.get())
            code = allTargetsReject() ? TransientStatus::kUnmatched : TransientStatus::kNoMatch;
        else
        {
            cTargetKeys& target = fTargets[static_cast<size_t>(winner)];
            // A running number and not a flag, so two wins in a row by the same target still
            // change the value.
            target.triggered = static_cast<float>(++fRunningCount);
            code = target.reject.get() == 1.0f ? TransientStatus::kRejected : TransientStatus::kMatched;
        }
    }
    fFingerprintLastValue = best;

    // The hit's slot is found by its stamp (the analyser's tag): the onset move may have carried the
    // hit out of the slot it was detected in before its fingerprint was ready.
    const int32_t d = fWindow.getDelay();
    for (int32_t k = 1; k <= d; ++k)
    {
        PlugWrap::cMidiEvent& event = fWindow.event(k);
        if (static_cast<uint32_t>(fWindow.stamp(k)) != fLastPrint.tag || !TransientStatus::plays(event.fStatus))
            continue;
        // The winner is set even when it stayed below the threshold, so a kUnmatched hit also gets
        // the note of the nearest target. A trigNote of -1 leaves the hit its own note.
        if (fFingerprintEnableNoteMapping.get() != 0.0f && winner >= 0)
        {
            const float note = fTargets[static_cast<size_t>(winner)].trigNote.get();
            if (note != -1.0f)
            {
                // The clamp to a million either way keeps the conversion to an integer defined; a
                // value that is not finite becomes note 0.
                event.fData1 = static_cast<uint8_t>(std::isfinite(note) ? static_cast<int32_t>(std::clamp(note, -1e6f, 1e6f)) : 0);
                event.fReserved |= TransientFlags::kNoteFromTarget;
            }
        }
        event.fStatus = code;
        return;
    }
}

void cTransientTrigBlock::setTarget(int32_t n)
{
    cTargetKeys& target = fTargets[static_cast<size_t>(n)];
    // The key works as a button: above 0 it acts and is then set back to 0. The change made by
    // that reset ends at this test. Without a valid last fingerprint the key is reset and the
    // target stays as it was.
    if (!(target.set.get() > 0.0f))
        return;
    if (fLastPrint.valid)
    {
        fTargetPrints[n] = fLastPrint;
        publish(target.viz, fTargetPrints[n]);
        target.isValid = 1.0f;
    }
    target.set = 0.0f;
}

void cTransientTrigBlock::clearTarget(int32_t n)
{
    cTargetKeys& target = fTargets[static_cast<size_t>(n)];
    if (!(target.clear.get() > 0.0f))
        return;
    cSpectralFingerprint& print = fTargetPrints[n];
    // The bands are zeroed before they are published. Should the changed count lead back to
    // restoreTarget, it finds only zeros there and does not make the target valid again.
    for (float& value : print.values)
        value = 0.0f;
    print.valid = false;
    publish(target.viz, print);
    target.isValid = 0.0f;
    target.clear = 0.0f;
}

void cTransientTrigBlock::restoreTarget(int32_t n)
{
    cTargetKeys& target = fTargets[static_cast<size_t>(n)];
    cSpectralFingerprint& print = fTargetPrints[n];
    bool any = false;
    for (int32_t b = 0; b < kFingerprintBands && b < target.viz.size; ++b)
    {
        print.values[b] = fStore->getFloat(target.viz.elementIds[static_cast<size_t>(b)]);
        any = any || print.values[b] != 0.0f;
    }
    // An array of zeros stands for an empty target, so it does not mark one as valid.
    if (!any)
        return;
    print.valid = true;
    target.isValid = 1.0f;
}

void cTransientTrigBlock::showFromHistory(float value)
{
    // Not a number names no point (the key is still set back).
    const int32_t n = std::isfinite(value) ? static_cast<int32_t>(std::clamp(value, -1e9f, 1e9f)) : INT32_MIN;
    // -1 is the resting value that the end of this method writes, so that write does nothing when
    // it comes back as a change.
    if (n == -1)
        return;
    const auto size = static_cast<int64_t>(fStampList.size());
    // 2 names the first entry of the list and values below 2 count back from its end: with 100
    // entries, 2 gives 0, 1 gives 99 and 0 gives 98.
    int64_t index = static_cast<int64_t>(n) - 2;
    if (n < 2)
        index += size;
    // An index outside the list names no point.
    if (index >= 0 && index < size)
    {
        const auto tag = static_cast<uint32_t>(fStampList[static_cast<size_t>(index)]);
        const int32_t records = fFingerprintHistory.getSize();
        for (int32_t k = 1; k <= records; ++k)
        {
            // current() is the slot to be written next, so k = 1 is the newest record. Positions
            // below 0 wrap round: with 8 records and the write slot at 2, k = 3 gives -1 and so
            // slot 7.
            const int32_t position = static_cast<int32_t>(&fFingerprintHistory.current() - fFingerprintHistory.data()) - k;
            const cSpectralFingerprint& record = fFingerprintHistory.data()[position >= 0 ? position : position + records];
            if (record.tag != tag)
                continue;
            fLastPrint = record;
            // Forced, since the history also holds prints that were not valid; after this the
            // print can be stored with setTarget.
            fLastPrint.valid = true;
            publish(fVizLast, fLastPrint);
            // Starts at 0, unlike in verdict, so only a target with a positive similarity can win.
            float best = 0.0f;
            int32_t winner = -1;
            bool any = false;
            for (int32_t t = 0; t < kTargets; ++t)
            {
                if (!fTargetPrints[t].valid || fTargets[static_cast<size_t>(t)].enable.get() == 0.0f)
                    continue;
                const float s = fTargetPrints[t].similarity(fLastPrint);
                if (s > best)
                {
                    winner = t;
                    best = s;
                }
                any = true;
            }
            fFingerprintLastValue = best;
            if (winner >= 0 && best >= fFingerprintReject.get())
                fTargets[static_cast<size_t>(winner)].triggered = static_cast<float>(++fRunningCount);
            else if (any && !allTargetsReject())
                fFingerprintMatchTooLow = static_cast<float>(++fRunningCount);
        }
    }
    fSetLastFingerprintFromHistory = -1.0f;
}

void cTransientTrigBlock::learn() noexcept
{
    // Learning moves one step per batch through three phases: a start that empties the history, a
    // wait of one whole peak window that ends with measuring the gain, and the collecting of
    // fingerprints until the history is full.
    if (fAutoLearn.get() != 1.0f)
        return;
    // Learning takes its gain from the peak window; without one it does not start.
    if (!hasPeakWindow() || fLearningWindowBatches <= 0)
        return;
    if (!fLearningRunning)
    {
        // Emptied so that the count of valid records further down covers this session only.
        for (int32_t k = 0; k < fLearningHistory.getSize(); ++k)
        {
            cSpectralFingerprint& record = fLearningHistory.data()[k];
            for (float& value : record.values)
                value = 0.0f;
            record.valid = false;
        }
        fLearningRunning = true;
        fLearningCollecting = false;
        fLearningCountdown = fLearningWindowBatches;
        return;
    }
    if (!fLearningCollecting)
    {
        // The old value is tested, so the measurement comes in the batch after the countdown has
        // reached 0, when the peak arrays have had a full window to fill.
        const int32_t c = fLearningCountdown;
        fLearningCountdown = c - 1;
        if (c <= 0)
        {
            fLearningCollecting = true;
            const int32_t size = fPeakL.size;
            const float sizeValue = fStore->getFloat(fPeakL.sizeId);
            const int32_t n = std::clamp(std::isfinite(sizeValue) ? static_cast<int32_t>(std::clamp(sizeValue, -1e9f, 1e9f)) : 0, 0,
                                         static_cast<int32_t>(fLearningGains.size()));
            const float positionValue = fStore->getFloat(fPeakL.baseId);
            const int64_t w = std::isfinite(positionValue) ? static_cast<int64_t>(std::clamp(positionValue, -1e9f, 1e9f)) : 0;
            float loudest = 0.0f;
            for (int32_t b = 0; b < n; ++b)
            {
                // Reads the last n points of the ring, oldest first, ending at w. With 100
                // entries, n = 4 and w = 1 the indices are 98, 99, 0 and 1; the remainder keeps
                // the sign, so negative ones need the size added.
                int64_t index = (w - n + 1 + b) % size;
                if (index < 0)
                    index += size;
                const float gain = fStore->getFloat(fPeakL.elementIds[static_cast<size_t>(index)]);
                fLearningGains[static_cast<size_t>(b)] = gain;
                loudest = std::max(loudest, gain);
            }
            // A silent window has no gain to normalise by: the quote stays as it was.
            if (loudest > 0.0f)
                fAutoLearnQuote = 1.0f / loudest;
        }
        // The wait covers the first fifth of the progress: halfway through, 0.5 × 0.2 shows 0.1.
        // It is written only when the countdown is a multiple of 10.
        if (fLearningCountdown % 10 == 0)
            fAutoLearnProgress = static_cast<float>(fLearningWindowBatches - fLearningCountdown) /
                                 static_cast<float>(fLearningWindowBatches) * 0.2f;
        return;
    }
    int32_t valid = 0;
    int32_t loudest = -1;
    const int32_t records = fLearningHistory.getSize();
    for (int32_t k = 1; k <= records; ++k)
    {
        const int32_t position = static_cast<int32_t>(&fLearningHistory.current() - fLearningHistory.data()) - k;
        const int32_t index = position >= 0 ? position : position + records;
        const cSpectralFingerprint& record = fLearningHistory.data()[index];
        if (!record.valid)
            continue;
        ++valid;
        // The walk goes from newest to oldest and needs a greater energy to switch, so of equally
        // loud records the newest is kept.
        if (loudest < 0 || record.energy > fLearningHistory.data()[loudest].energy)
            loudest = index;
    }
    const float share = static_cast<float>(valid) / static_cast<float>(kLearningHistory);
    // 0.20008 is 0.2 + 0.8 × 0.0001, the lowest value the collecting phase shows.
    fAutoLearnProgress = share < 0.0001f ? 0.20008f : 0.2f + 0.8f * share;
    if (valid < kLearningHistory)
        return;
    // The loudest print of the session becomes the first target and replaces what was there.
    fTargetPrints[0] = fLearningHistory.data()[loudest];
    publish(fTargets[0].viz, fTargetPrints[0]);
    fAutoLearn = 0.0f;
    fLearningRunning = false;
    fAutoLearnProgress = 1.0f;
}

// ---------------------------------------------------------------------------
// The batch

bool cTransientTrigBlock::intake() noexcept
{
    fBatch.fNumChannels = fNumChannels;
    fInput.pull(fBatch);
    if (fBatch.fGain != 0.0f)
    {
        // The detector and the delay want the samples as they sound.
        fBatch.applyLazyGain();
        fAsleep = false;
        fSleepCountdown = 0;
        return true;
    }
    fBatch.fGain = 0.0f;
    // Asleep and still silent: the batch is skipped until a non-zero gain wakes the block above.
    if (fAsleep)
        return false;
    // Silent input: run on with zeros until the delayed audio and the last note-off are out, then sleep. Notes set
    // later than the audio (a negative time offset) leave after the event delay, which may outlast the look-ahead.
    if (fSleepCountdown == 0)
    {
        const int64_t delay = std::max<int64_t>(transientLookAheadBatches(fLatency.get(), fSampleRate), fEventDelay);
        // At 44100 Hz a note length of 11 and a look-ahead of 68 batches give 79. The first silent
        // batch sets the countdown, so 79 batches of zeros run and the 80th puts the block to
        // sleep.
        const int64_t span = static_cast<int64_t>(fDetector.getNoteLength()) + delay;
        fSleepCountdown = clampedInt32(span, 1, INT32_MAX);
    }
    else
        --fSleepCountdown;
    if (fSleepCountdown == 0)
    {
        fAsleep = true;
        return false;
    }
    // Zeros with a gain of 1 pass as a real batch, where a gain of 0 would mean that there is
    // nothing to process or send.
    fBatch.clear();
    fBatch.fGain = 1.0f;
    return true;
}

cTransientDetectorSettings cTransientTrigBlock::readSettings() noexcept
{
    // Taken once per batch, so the detector sees one consistent set even if a key changes
    // meanwhile. Most switches count as on only at exactly 1, so 0.9 is off; NewTrigAlgo switches
    // above 0.5.
    cTransientDetectorSettings s;
    s.inputGain = fInternalInputGain.get();
    s.highPass = fHPFilterInputEnable.get() == 1.0f;
    s.postBoost = fHPFilterPostBoostEnable.get() == 1.0f;
    s.floor = fFloor.get();
    s.noiseFloor = fNoiseFloor.get();
    s.secondAlgorithm = fNewTrigAlgo.get() > 0.5f;
    s.dbScaleCurve = fDbScaleEnvCurve.get() == 1.0f;
    s.curvesIntoAudio = fStoreTrigCurvesInOutput.get() == 1.0f;
    s.sense = fSense.get();
    s.hold = fHold.get();
    s.collapse = fAllowCollapseNotes.get() == 1.0f;
    s.retrigDecayTime = fRetrigInhibitDecayTime.get();
    s.dbVelocity = fPeakVizDbScaling.get() == 1.0f;
    s.curveResponse = fCurveResponse.get();
    s.sampleOffsetMs = fTrigSampleOffset.get();
    s.noOffsetCorrection = fDisableSampleOffsetCorrection.get() == 1.0f;
    s.note = fDefaultTrigNote.get();
    return s;
}

void cTransientTrigBlock::startAnalyser(int32_t timeStamp) noexcept
{
    for (int32_t i = 0; i < kAnalysers; ++i)
    {
        if (fAnalyserCountdown[i] != 0)
            continue;
        fAnalyserCountdown[i] = fFingerprintLatency;
        // The time stamp becomes the tag of the fingerprint, by which verdict finds the hit in the
        // window and showFromHistory finds the point.
        fAnalysers[i].reset(static_cast<uint32_t>(timeStamp));
        return;
    }
    // All three busy: this hit gets no fingerprint.
}

void cTransientTrigBlock::delayAudio(int32_t timeStamp) noexcept
{
    const int32_t samples = getLatencySamples(fLatency.get(), fSampleRate);
    // The delay is never shorter than one batch and never longer than the line made in prepare,
    // even if the latency parameter asks for more.
    const int32_t length = samples < kBatchSize ? 1 : std::min(samples / kBatchSize, fAudioLine.getCapacity());
    if (length != fAudioLine.getSize())
        fAudioLine.setSize(length); // restarts the order; the batches keep their contents

    cAudioBatchBuffer& slot = fAudioLine.current();
    // The current slot holds the oldest batch. Swapping stores the new input and brings the old
    // audio into fBatch without copying samples; after a full round of the ring this input comes
    // out the same way.
    slot.exchangeStorage(fBatch);
    slot.fTimeStamp = timeStamp;
    fAudioLine.advance();
}

void cTransientTrigBlock::processBatch(int32_t timeStamp) noexcept
{
    if (timeStamp == fLastTimeStamp)
        return;
    fLastTimeStamp = timeStamp;
    // Cleared before the early returns, so a sleeping batch does not send the events of the
    // previous one again.
    fEvents.clear();
    fBatch.fTimeStamp = timeStamp;
    fSleptThroughBatch = !intake();
    if (fSleptThroughBatch)
        return;

    if (++fBatchCounter >= fTickDivider)
    {
        fBatchCounter = 0;
        fNonSilenceTick = fNonSilenceTick.get() + 1.0f;
    }

    // Returns before the window and the delay line move, so both keep their contents while the
    // block is bypassed.
    if (fEnable.get() < 0.5f)
    {
        // Bypassed: the input goes out as it came, undelayed, and nothing else moves; a sounding note ends now,
        // so switching the block off never leaves it hanging.
        fDetector.markDisabled();
        releaseHeldNote();
        if (fBatch.fGain != 0.0f && fOutput)
            fOutput->wakeConsumer(timeStamp);
        return;
    }

    const cTransientDetectorSettings settings = readSettings();
    // With curvesIntoAudio the detector writes its curves over the samples in fBatch, and from
    // here on the analysers and the delay line get those curves.
    fCandidate = fDetector.process(settings, fBatch.fChannels, fNumChannels);
    ++fDetectedBatches;
    fWindow.pushPeaks(fCandidate.rawPeak, fCandidate.curvePeak);
    // Has to come before runAnalysers, or the fingerprint would miss the batch that holds the
    // onset.
    if (fCandidate.hit)
        startAnalyser(timeStamp);
    runAnalysers();

    updateEventDelay();
    fWindow.decide(readDecisionSettings());
    // Runs after the analysers, so a fingerprint finished in this batch already counts.
    learn();
    if (hasPeakWindow())
        peakPoint();

    // After this call fBatch holds the delayed audio and no longer the input, so whatever needs
    // the input has to stand above.
    delayAudio(timeStamp);
    fBatch.fTimeStamp = timeStamp;
    if (fBatch.fGain != 0.0f && fOutput)
        fOutput->wakeConsumer(timeStamp);

    // Stores the new candidate and takes out the event that is now due. It follows decide and
    // peakPoint, which can still change the status of waiting events.
    const PlugWrap::cMidiEvent read = fWindow.exchange(fCandidate.event, timeStamp, fCandidate.hitPeak);
    noteOutput(read);
}

void cTransientTrigBlock::updateEventDelay() noexcept
{
    const int64_t lookAhead = transientLookAheadBatches(fLatency.get(), fSampleRate);
    // A positive offset makes notes earlier: 1 is 24 ms, at 44100 Hz 16.54 batches, rounded to 17,
    // so a look-ahead of 68 becomes a delay of 51. A result that is not finite shifts nothing.
    const double shift = static_cast<double>(fTimeOffset.get()) * 0.024 * fBatchesPerSecond + 0.5;
    const int64_t shiftBatches = std::isfinite(shift) ? static_cast<int64_t>(std::clamp(shift, -1e12, 1e12)) : 0;
    // The lower limit keeps a hit waiting until its fingerprint verdict has been reached; the
    // upper one is the size prepare gave the window.
    const int32_t delay =
        clampedInt32(lookAhead - shiftBatches, fFingerprintLatency, std::max(fMaxDelay, fFingerprintLatency));
    if (delay == fEventDelay)
        return;
    fEventDelay = delay;
    fWindow.setDelay(delay);
}

cTransientDecisionSettings cTransientTrigBlock::readDecisionSettings() noexcept
{
    cTransientDecisionSettings s;
    s.batchesPerSecond = fBatchesPerSecond;
    s.hold = fHold.get();
    s.collapse = fAllowCollapseNotes.get() == 1.0f;
    s.decaySuppression = fDisableEnvCurveDecaying.get() == 0.0f;
    s.retrigDecayTime = fRetrigInhibitDecayTime.get();
    // The detector sets this coefficient at a hit, so the settings are read after its process call
    // of the same batch.
    s.retrigDecay = fDetector.getRetrigDecay();
    s.showDecayCurve = fShowTransDecayCurve.get() == 1.0f;
    s.split = fSplitVelocityTrigEnable.get() == 1.0f;
    s.splitCrossing = fSplitVelocityTrigCrossing.get();
    s.secondaryNote = fSecondaryTrigNote.get();
    return s;
}

float transientTriggerMark(float k, float hitPeak) noexcept
{
    // Packs two facts into one number: the whole part is the kind k and the fraction the peak.
    // Kind 2 with a peak of 0.4 gives 2.4. A peak above 1 turns the sign and keeps the excess: 1.5
    // gives -2.5, and 3 stops at -2.9999.
    return hitPeak <= 1.0f ? k + hitPeak : -k - std::min(hitPeak - 1.0f, 0.9999f);
}

void cTransientTrigBlock::peakPoint() noexcept
{
    const int32_t before = fPointCountdown;
    fPointCountdown -= kBatchSize;
    // A point is due when this batch uses up the countdown: with 512 samples that is each 8th
    // batch. The overshoot stays in the countdown, so other lengths keep their average.
    if (before > kBatchSize)
        return;

    const int32_t d = fWindow.getDelay();
    // Rounded up, so a point of 500 samples looks at 8 batches although only 7 or 8 have passed
    // since the last one; the test on fLastStampShown leaves out the one already shown.
    const int32_t nb = std::min(std::max(1, (fSamplesPerPoint + kBatchSize - 1) / kBatchSize), d);
    float pointInput = 0.0f;
    float pointCurve = 0.0f;
    float mark = 0.0f;
    bool marked = false;
    int32_t pointStamp = 0;
    for (int32_t i = 0; i < nb; ++i)
    {
        const int32_t k = d - i;
        const int32_t stamp = fWindow.stamp(k);
        if (stamp == fLastStampShown)
            continue; // shared with the previous point
        fLastStampShown = stamp;
        pointInput = std::max(pointInput, fWindow.inputPeak(k));
        // Compares magnitudes but keeps the sign of the larger value.
        if (std::fabs(fWindow.curvePeak(k)) > std::fabs(pointCurve))
            pointCurve = fWindow.curvePeak(k);
        PlugWrap::cMidiEvent& event = fWindow.event(k);
        event.fReserved = 0;
        const float h = fWindow.hitPeak(k);
        // Turns each verdict into what the note output shall see, a hit or nothing, and picks the
        // mark to draw. Rejected and unmatched-to-any hits draw theirs only if the point has no
        // mark yet, while a hit that plays replaces an earlier one.
        switch (event.fStatus)
        {
        case TransientStatus::kHit:
            mark = transientTriggerMark(1.0f, h);
            break;
        case TransientStatus::kMatched:
            mark = transientTriggerMark(2.0f, h);
            event.fStatus = TransientStatus::kHit;
            break;
        case TransientStatus::kRejected:
            if (!marked)
                mark = transientTriggerMark(3.0f, h);
            event.fStatus = TransientStatus::kNone;
            break;
        case TransientStatus::kUnmatched:
            mark = transientTriggerMark(4.0f, h);
            event.fStatus = TransientStatus::kHit;
            break;
        case TransientStatus::kNoMatch:
            if (!marked)
                mark = transientTriggerMark(5.0f, h);
            event.fStatus = TransientStatus::kNone;
            break;
        case TransientStatus::kDecayTail:
            event.fStatus = TransientStatus::kNone;
            continue;
        default:
            continue;
        }
        marked = true;
        // The stamp of the last marked hit goes into fStampList, and showFromHistory matches it
        // with the tag of a fingerprint. A point without a mark stores 0.
        pointStamp = stamp;
    }

    fPeakL.push(std::clamp(pointInput, -2.0f, 2.0f));
    // A quarter brings a curve value of 4, the threshold at "Sense" 0, to full scale.
    fPeakR.push(std::clamp(pointCurve * 0.25f, -1.0f, 1.0f));
    // No marks are drawn while learning, just as noteOutput then starts no notes.
    fPeakTrig.push(fAutoLearn.get() == 1.0f ? 0.0f : mark);
    fStampList[fStampListIndex] = pointStamp;
    fStampListIndex = fStampListIndex + 1 < fStampList.size() ? fStampListIndex + 1 : 0;
    if (fMsPerPoint.get() != fLastMsPerPoint)
        fSamplesPerPoint = samplesPerPointFromParam();
    // Points shorter than a batch come once per batch; the countdown must not run away below 0.
    fPointCountdown = std::max(fPointCountdown + fSamplesPerPoint, 0);
}

void cTransientTrigBlock::releaseHeldNote() noexcept
{
    // Zero means that no note sounds, so calling this for every bypassed batch sends at most one
    // note-off.
    if (fNoteOffCountdown <= 0)
        return;
    fNoteOffCountdown = 0;
    if (fEvents.size() < fEvents.capacity())
        fEvents.push_back(PlugWrap::cMidiEvent{0, 0x80, fHeldNote, 1, 0});
}

void cTransientTrigBlock::noteOutput(const PlugWrap::cMidiEvent& read) noexcept
{
    if (fNoteOffCountdown > 0)
    {
        // A hit read out while a note sounds is dropped.
        if (--fNoteOffCountdown == 0 && fEvents.size() < fEvents.capacity())
            fEvents.push_back(PlugWrap::cMidiEvent{fHeldOffset, 0x80, fHeldNote, 1, 0});
        return;
    }
    if (!TransientStatus::plays(read.fStatus) || fAutoLearn.get() == 1.0f)
        return;
    const auto velocity = static_cast<uint8_t>(
        transientNoteVelocity(read.fData2, fNoteVelLo.get(), fNoteVelHi.get(), fNoteVelResponse.get()));
    if (fGuiFeedbackId >= 0)
        fStore->setFloat(fGuiFeedbackId, static_cast<float>(velocity) / 127.0f);
    fNoteOffCountdown = fDetector.getNoteLength();
    // Note and offset are kept from the event itself, so the note-off fits its note-on even if
    // DefaultTrigNote or a target note changes in between.
    fHeldNote = read.fData1;
    fHeldOffset = read.fSampleOffset;
    if (fEvents.size() < fEvents.capacity())
        fEvents.push_back(PlugWrap::cMidiEvent{read.fSampleOffset, 0x90, read.fData1, velocity, read.fReserved});
}

pBlock createTransientTrigBlock(const cCreateArguments& args)
{
    cTraceScope scope(gTraceFlag);
    scope.enter("Block::pBlock Block::createTransientTrigBlock(const Block::cCreateArguments &)");
    return std::make_shared<cTransientTrigBlock>(args);
}

} // namespace Block
