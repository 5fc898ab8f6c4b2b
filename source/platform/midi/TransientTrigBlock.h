#pragma once
// The transient trigger ("cTransientTrig"): turns drum hits in its audio input
// into notes on "outMidi" and passes the input, delayed by its look-ahead, to
// "out", so notes and audio stay aligned. Each batch it takes in the input
// (sleeping through silence once the look-ahead is flushed), detects hits
// (cTransientDetector), starts a spectral fingerprint at each hit, and delays
// the audio by the look-ahead coded in "Latency".
//
// It is driven every batch by the drive manager and also runs when pulled
// ("out", "outMidi"); whichever comes first for a time stamp does the work,
// later calls only hand out the results. Store notifications reach it between
// batches through the first queued handle. Storage is allocated in the
// constructor and `prepare`; a batch allocates nothing and takes no lock.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/midi/FixedModelArray.h"
#include "platform/midi/TransientDecisionWindow.h"
#include "platform/midi/TransientDetector.h"
#include "platform/blocks/BlockSystemBlock.h"
#include "platform/dsp/FixedDelayLine.h"
#include "platform/dsp/SpectralFingerprint.h"
#include "platform/model/ModelArray.h"

namespace Block
{

/** What the argument text asks for. */
struct cTransientTrigArguments
{
    /** At most this many channels: the block allocates a delay line of batches of them. */
    static constexpr int32_t kMaxChannels = 64;
    /** At most this many peak-window points: the window costs three store objects a point. */
    static constexpr int32_t kMaxWindowPoints = 1 << 16;

    int32_t fChannels = 2;           ///< 1 … kMaxChannels ("ch" below 1 counts as 1)
    bool fChannelsFromInput = false; ///< "ch,in": the count comes from "NumInChannels" at prepare
    int32_t fWindowSize = 0;         ///< peak-window points; 0 (below 1) makes no window
};

/** Reads "ch" and "wsize" from the first row of text, keyword cell by keyword cell. */
cTransientTrigArguments parseTransientTrigArgument(const std::string& text);

/**
 * The look-ahead in batches that a "Latency" value codes: positive values are seconds
 * (truncated to whole batches), -1 … 0 seconds rounded up to whole batches, -1 or less
 * counts batches.
 */
int32_t transientLookAheadBatches(float latency, float sampleRate) noexcept;

/**
 * The trigger mark a peak-window point shows for a hit of kind k (1 plain, 2 matched, 3 rejected,
 * 4 unmatched, 5 no match): k + hit peak up to full scale, else -k - (hit peak - 1), the fraction
 * kept below 1, so the window can tell a clipped hit.
 */
float transientTriggerMark(float k, float hitPeak) noexcept;

class cTransientTrigBlock final : public abcBlock, public Model::iObserver
{
public:
    static constexpr int32_t kInPort = 0;
    static constexpr int32_t kOutMidiPort = kFirstOutputPort;
    static constexpr int32_t kOutPort = kFirstOutputPort + 1;
    static constexpr int32_t kAnalysers = 3;
    static constexpr int32_t kTargets = 4;
    static constexpr int32_t kLearningHistory = 8;
    static constexpr size_t kEventReserve = 127;

    explicit cTransientTrigBlock(const cCreateArguments& args);
    ~cTransientTrigBlock() override;

    /**
     * Coefficients, channel count, fingerprint latency, max delay and the lines' storage for sampleRate. The
     * detection and the note window start from rest, as in a new block; a note still sounding gets its note-off
     * in the next batch.
     */
    void prepare(float sampleRate) override;
    /** Runs the batch of out's time stamp and copies the block's current batch into out. */
    void process(int32_t port, cAudioBatchBuffer& out) noexcept override;
    /** Runs the batch of the time stamp and hands out the events. */
    void processMidi(int32_t port, cMidiBatch& batch) noexcept override;
    /** Runs the batch and wakes the MIDI consumer when there are events. */
    void drive(int32_t timeStamp) noexcept override;
    /** An input woken after this stamp's drive found it asleep: the batch runs again when pulled. */
    void wake(int32_t port, int32_t timeStamp) noexcept override;
    /** Reactions to the listened keys (between batches). */
    void objectChanged(int id, int userId) override;

    // What tests and the window's figures look at.
    int32_t getNumChannels() const noexcept { return fNumChannels; }
    int32_t getWindowSize() const noexcept { return fArgs.fWindowSize; }
    /** Fingerprint latency F in batches. */
    int32_t getFingerprintLatency() const noexcept { return fFingerprintLatency; }
    /** Max delay M in batches. */
    int32_t getMaxDelay() const noexcept { return fMaxDelay; }
    /** The event delay D (-1 until the first enabled batch after prepare). */
    int32_t getEventDelay() const noexcept { return fEventDelay; }
    /** The decision window (the tests write and read its slots). */
    cTransientDecisionWindow& getWindow() noexcept { return fWindow; }
    /** The stamp of each peak-window point (0 without a marked slot). */
    const std::vector<int32_t>& getStampList() const noexcept { return fStampList; }
    /** Current length of the audio line. */
    int32_t getAudioDelay() const noexcept { return fAudioLine.getSize(); }
    /** Samples per peak point. */
    int32_t getSamplesPerPoint() const noexcept { return fSamplesPerPoint; }
    /** Batches per learning window W. */
    int32_t getLearningWindowBatches() const noexcept { return fLearningWindowBatches; }
    /** The GUI tick divider. */
    int32_t getTickDivider() const noexcept { return fTickDivider; }
    bool isAsleep() const noexcept { return fAsleep; }
    int32_t getSleepCountdown() const noexcept { return fSleepCountdown; }
    /** The candidate of the last batch that ran the detection. */
    const cTransientCandidate& getLastCandidate() const noexcept { return fCandidate; }
    /** How many batches ran the detection. */
    int64_t getDetectedBatches() const noexcept { return fDetectedBatches; }
    const cTransientDetector& getDetector() const noexcept { return fDetector; }
    /** Countdown of analyser i (0 = idle). */
    int32_t getAnalyserCountdown(int32_t i) const noexcept { return fAnalyserCountdown[static_cast<size_t>(i)]; }
    /** Target n (0-based) as the block holds it. */
    const cSpectralFingerprint& getTarget(int32_t n) const noexcept { return fTargetPrints[n]; }
    /** The last fingerprint taken or looked up. */
    const cSpectralFingerprint& getLastFingerprint() const noexcept { return fLastPrint; }
    /** Whether the peak arrays exist (a window of at least one point). */
    bool hasPeakWindow() const noexcept { return fArgs.fWindowSize >= 1; }

private:
    /** The batch of timeStamp, once per stamp. */
    void processBatch(int32_t timeStamp) noexcept;
    /** Takes in the input; false when the batch ends here (asleep). */
    bool intake() noexcept;
    cTransientDetectorSettings readSettings() noexcept;
    /** Starts the first idle analyser for a hit of timeStamp. */
    void startAnalyser(int32_t timeStamp) noexcept;
    /** Sets the audio line's length from "Latency" and exchanges the input with the batch it delays. */
    void delayAudio(int32_t timeStamp) noexcept;
    /** The event delay D from the look-ahead and "TimeOffset", limited to F … M; resizes the window on a change. */
    void updateEventDelay() noexcept;
    cTransientDecisionSettings readDecisionSettings() noexcept;
    /** Makes a point of the peak window from the oldest slots when its countdown runs out. */
    void peakPoint() noexcept;
    /** Sends the note-off of the sounding note at once (the block was switched off). */
    void releaseHeldNote() noexcept;
    /** At most one note event: the pending note-off, or a note-on for a playing event read out. */
    void noteOutput(const PlugWrap::cMidiEvent& read) noexcept;
    /** Feeds the running analysers; a finished one gives the last fingerprint and its verdict. */
    void runAnalysers() noexcept;
    /** Classifies the last fingerprint against the targets and writes the verdict into its hit's slot. */
    void verdict() noexcept;
    /** True when at least one valid target is enabled exactly and every such target rejects. */
    bool allTargetsReject() noexcept;
    /** Runs the learning of target 1 while "AutoLearnFingerprintAndGain" is exactly 1. */
    void learn() noexcept;
    /** Writes a fingerprint's bands into an array's elements and bumps its change count. */
    void publish(const cFixedModelArray& array, const cSpectralFingerprint& print) noexcept;
    /** Target commands, restores and the history lookup (objectChanged). */
    void setTarget(int32_t n);
    void clearTarget(int32_t n);
    void restoreTarget(int32_t n);
    void showFromHistory(float value);
    /** Samples per peak point from "AudioPeakBufMsPP" (at least 1). */
    int32_t samplesPerPointFromParam() noexcept;
    /** A meta key bound to wrap. */
    int meta(Model::cFloatWrap& wrap, const char* name, float value);
    /** A key found or created by prefixed name, remembered by id. */
    int foundOrCreated(const std::string& name, float value);
    /** Registers the block on id through the first handle. */
    void listen(int id);

    Model::pStore fStore;
    cTransientTrigArguments fArgs;
    int32_t fPortChannels = 2;
    int32_t fNumChannels = 2;
    cAudioBatchBuffer fBatch;
    std::vector<PlugWrap::cMidiEvent> fEvents;

    cConnection fInput;
    cConnection* fInputSlot = &fInput;
    cConnection* fOutput = nullptr;
    cConnection* fMidiOutput = nullptr;

    // Keys.
    Model::cFloatWrap fMsPerPoint, fEnable, fNewTrigAlgo, fSense, fHold, fFloor, fNoiseFloor, fPeakVizDbScaling,
        fCurveResponse, fLatency, fTimeOffset, fShowTransientEnv, fInternalInputGain, fShowTransDecayCurve,
        fRetrigInhibitDecayTime, fAutoLearn, fAutoLearnQuote, fAutoLearnProgress, fNoteVelHi, fNoteVelLo,
        fNoteVelResponse, fFingerprintEnableNoteMapping, fFingerprintReject, fHPFilterInputEnable,
        fHPFilterPostBoostEnable, fOutAudioGain, fSrcOutGain, fStoreTrigCurvesInOutput, fDbScaleEnvCurve,
        fTrigSampleOffset, fAllowCollapseNotes, fDisableSampleOffsetCorrection, fDisableEnvCurveDecaying,
        fFingerprintMatchTooLow, fDefaultTrigNote, fSplitVelocityTrigEnable, fSecondaryTrigNote,
        fSplitVelocityTrigCrossing, fSetLastFingerprintFromHistory, fFingerprintLastValue, fNonSilenceTick;
    struct cTargetKeys
    {
        Model::cFloatWrap set, clear, reject, enable, isValid, triggered, trigNote;
        cFixedModelArray viz;
    };
    std::unique_ptr<cTargetKeys[]> fTargets;
    cModelArray fPeakL, fPeakR, fPeakTrig;
    cFixedModelArray fVizLast;
    int fHPFilterFreqId = -1;
    int fSteerSigLevelId = -1;
    int fBalanceId = -1;
    int fTimeDivideId = -1;
    int fGuiFeedbackId = -1;
    std::vector<int> fListened;

    // Shell.
    double fBatchesPerSecond = 44100.0 / 64.0;
    float fInvSampleRate = 1.0f / 44100.0f;
    int32_t fLastTimeStamp = -1;
    int32_t fTickDivider = 1;
    int32_t fBatchCounter = 0;
    bool fAsleep = true;
    bool fSleptThroughBatch = false;
    int32_t fSleepCountdown = 0;
    int64_t fDetectedBatches = 0;

    // Detection.
    cTransientDetector fDetector;
    cTransientCandidate fCandidate;

    // Decision and output (sized here, used by the decision window).
    int32_t fFingerprintLatency = 16;
    int32_t fMaxDelay = 1;
    int32_t fEventDelay = -1;
    int32_t fSamplesPerPoint = 1;
    int32_t fPointCountdown = 1;
    float fLastMsPerPoint = 0.0f;
    cConstructingFixedDelayLine<cAudioBatchBuffer> fAudioLine;
    cTransientDecisionWindow fWindow;
    std::vector<int32_t> fStampList;
    size_t fStampListIndex = 0;
    int32_t fLastStampShown = 0;
    int32_t fNoteOffCountdown = 0;
    uint8_t fHeldNote = 0;
    int32_t fHeldOffset = 0;

    // Fingerprints.
    cSpectralFingerprintAnalyzer fAnalysers[kAnalysers];
    int32_t fAnalyserCountdown[kAnalysers] = {};
    cFixedDelayLineBase<cSpectralFingerprint> fFingerprintHistory;
    cFixedDelayLineBase<cSpectralFingerprint> fLearningHistory;
    std::vector<float> fLearningGains;
    int32_t fLearningWindowBatches = 0;
    bool fLearningRunning = false;
    bool fLearningCollecting = false;
    int32_t fLearningCountdown = 0;
    cSpectralFingerprint fTargetPrints[kTargets];
    cSpectralFingerprint fLastPrint;
    int32_t fRunningCount = 0;
};

/** Makes a cTransientTrigBlock. */
pBlock createTransientTrigBlock(const cCreateArguments& args);

} // namespace Block
