#pragma once
// The product's transient shaper as a block of the graph: it pulls its own
// input, delays it by a fixed latency while enabled, runs the shaper's
// detector and gain law (platform/dynamics/TransientShaperDSP.h) on each batch,
// meters signal and gain into two store arrays for the window, and hands the
// processed batch to its consumer by exchanging buffers instead of copying.
//
// States: sleeping (the start; nothing runs), draining (the input fell silent
// and the delay tail still plays for ceil(latency / 64) batches) and running.
// Its output is flagged silent only while it sleeps, so the blocks after it
// rest only once its input has been digital silence for the whole delay.
// Driven every batch by the drive manager when it has one, so the tail drains
// whether or not anybody pulls; without one it runs when pulled and passes
// wake-ups on to its consumer.
//
// Construction and prepare allocate; process, drive and wake run on the audio
// thread without allocating or locking (lines are traced only in verbose mode,
// and once per new out-of-range latency request).

#include <array>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "platform/blocks/BlockSystemBlock.h"
#include "platform/dsp/FixedDelayLine.h"
#include "platform/dynamics/TransientShaperDSP.h"
#include "platform/model/ModelArray.h"
#include "platform/model/ModelWraps.h"

namespace Block
{

/** What the argument text of a transient shaper FX block asks for. */
struct cTransientShaperFXArguments
{
    /** Channel count given as a number (2 when not given). */
    int32_t fChannels = 2;
    /** "ch" was "in": the count follows "NumInChannels" at every prepare. */
    bool fChannelsFromInput = false;
    /** "wsize": meter points; above 0 turns the meters on. */
    int32_t fMeterPoints = 0;
    /** "driverprio": drive priority. */
    int32_t fDrivePriority = 0;
};

/** Reads the keywords "ch", "wsize" and "driverprio" from the first line of a comma-separated argument text. */
cTransientShaperFXArguments parseTransientShaperFXArgument(const std::string& argument);

/** Transient shaper with latency, plain and look-ahead ("Natural") algorithms, and meter traces. */
class cTransientShaperFXBlock final : public abcBlock
{
public:
    /** Reads the argument, makes the meter keys (when asked) and the parameters, the ports and the drive entry. */
    explicit cTransientShaperFXBlock(const cCreateArguments& args);
    /** Removes the drive entry first, so no tick reaches the members while they go. */
    ~cTransientShaperFXBlock() override;

    /** Sizes channels, delay lines and meters for the rate and resets the detector. */
    void prepare(float sampleRate) override;
    /** Runs the batch of the buffer's time stamp (once per stamp) and hands the result to the caller. */
    void process(int32_t port, cAudioBatchBuffer& batch) noexcept override;
    /** Does nothing: the block has no MIDI. */
    void processMidi(int32_t port, cMidiBatch& batch) noexcept override;
    /** Runs the batch of timeStamp and wakes the consumer when the output has signal. */
    void drive(int32_t timeStamp) noexcept override;
    /** Passes the wake-up on to the consumer when the block is not driven; nothing otherwise. */
    void wake(int32_t port, int32_t timeStamp) noexcept override;
    /** The input now carries another part of the signal: the detector forgets what it kept of it. */
    void sourceChanged(int32_t port, int32_t timeStamp) noexcept override;

    /** Channels processed (set by the argument, or by "NumInChannels" at prepare). */
    int32_t getNumChannels() const noexcept { return fNumChannels; }
    /** Channels the ports were registered with: the most the block ever processes. */
    int32_t getPortChannels() const noexcept { return fPortChannels; }
    /** The most latency (samples) the delay lines hold since prepare. */
    int32_t getLatencyCapacity() const noexcept { return fLatencyCapacity; }
    /** The current delay in samples (0 before the first enabled batch after prepare). */
    int32_t getDelayLength() const noexcept;
    /** True while the block sleeps. */
    bool isSleeping() const noexcept { return fSilence.isSleeping(); }
    /** Batches of delay tail left to drain. */
    int getDrainCountdown() const noexcept { return fSilence.getCountdown(); }
    /** Batches between two "NonSilenceTick" increments. */
    int32_t getTickPeriod() const noexcept { return fTickPeriod; }
    /** Samples of audio per meter point. */
    int32_t getSamplesPerPoint() const noexcept { return fSamplesPerPoint; }
    /** The detector, for inspection. */
    const cTransientShaperFXDetector& getDetector() const noexcept { return fDetector; }

private:
    /** The batch frame for one time stamp; nothing when that stamp has run already. */
    void runBatch(int32_t timeStamp) noexcept;
    /** The latency asked for by "Nat_Latency", limited to what the lines hold. */
    int32_t currentLatency() noexcept;
    /** Sets every line's length to latency when that changes the delay (checked inline: every batch asks). */
    void applyLatency(int32_t latency) noexcept
    {
        // A line holds at least one sample, so compare the length it would really get: an unchanged
        // delay must not clear the line.
        const int32_t length = latency > 1 ? latency : 1;
        if (!fLines.empty() && fLines.front().getSize() != length)
            resizeLines(latency, length);
    }
    /** Gives every line length samples (for a latency of latency). */
    void resizeLines(int32_t latency, int32_t length) noexcept;
    /** Meter work of a batch that is not processed because the block sleeps. */
    void meterSleepingBatch() noexcept;
    /** Folds the processed batch into the running maxima and pushes a point when due. */
    void meterProcessedBatch(float signalPeak) noexcept;
    /** Moves the point countdown on by one batch, pushing the maxima as a point when it runs out. */
    void advanceMeterPoint() noexcept;
    /** Samples per point from "AudioPeakBufMsPP" at the current rate. */
    int32_t samplesPerPointFromParam() noexcept;
    /** Keeps the batch as it came in (its lazy gain applied) in the rings of what passed. */
    void keepPassed(int32_t latency) noexcept;
    /** Gives the rings of what passed the input the lines hold (oldest first), when the lines took it last. */
    void catchUpPassed() noexcept;
    /** Keeps the batch as it came in (its lazy gain applied) in fPlain, for a switch's cross-fade. */
    void keepPlain() noexcept;
    /** Starts the lines, at latency, from the rings of what passed. */
    void startLinesFromPassed(int32_t latency) noexcept;
    /** Cross-fades the batch from the plain samples kept in fPlain (toShaped) or to them, over the batch. */
    void fadeWithPlain(bool toShaped) noexcept;
    /** Hands the processed batch to the caller: buffers change hands when they fit, else it is copied. */
    void handOver(cAudioBatchBuffer& batch) noexcept;
    /** The parameter values of this batch. */
    cTransientShaperFXSettings readSettings() noexcept;

    Model::pStore fStore;
    std::string fArgumentText;
    cTransientShaperFXArguments fParsed;
    bool fMetersOn = false;

    // Meter keys (only with "wsize" above 0).
    Model::cFloatWrap fMsPerPoint;
    cModelArray fSignalTrace;
    cModelArray fGainTrace;
    Model::cFloatWrap fNonSilenceTick;

    Model::cFloatWrap fEnable;
    Model::cFloatWrap fNatural;
    Model::cFloatWrap fAttack;
    Model::cFloatWrap fAttackDecayEnvTime;
    Model::cFloatWrap fSustain;
    Model::cFloatWrap fAttackTime;
    Model::cFloatWrap fSustainTime;
    Model::cFloatWrap fLatency;
    Model::cFloatWrap fNatF1;
    Model::cFloatWrap fNatF2;
    Model::cFloatWrap fNatF3;
    Model::cFloatWrap fNatD1;
    Model::cFloatWrap fNatSm;

    int32_t fNumInChannelsId = -1;
    int32_t fPortChannels = 2;
    int32_t fNumChannels = 2;
    cAudioBatchBuffer fBatch;
    std::vector<cFixedDelayLineBase<float>> fLines;
    int32_t fLatencyCapacity = 1;
    int32_t fLastLimitedRequest = -1; // the out-of-range request last logged
    // The latency in samples last worked out, and the key value and rate it came from (asked every batch).
    float fRequestedLatencyValue = std::numeric_limits<float>::quiet_NaN();
    float fRequestedLatencyRate = std::numeric_limits<float>::quiet_NaN();
    int32_t fRequestedLatency = 0;

    cConnection fInput;
    cConnection* fInputSlot = &fInput;
    cConnection* fOutput = nullptr;

    float fInvSampleRate = 1.0f / 44100.0f;
    int32_t fLastTimeStamp = -1;
    bool fHandedOut = false;
    bool fOutputHasSignal = false;
    bool fSleptThroughBatch = false; // the last batch run found the block asleep and did nothing
    // Enable as the last batch ran it (-1: no batch played just before, after prepare or a sleep). Switched
    // while the signal plays on, the block cross-fades over one batch between the plain input and the
    // delayed, shaped signal: switching moves the output by the latency, a step the fade hides. A ring of
    // the latency's length keeps the input of every disabled batch run awake, and the first enabled batch
    // after disabled ones starts the lines from it: they play what came just before (silence after a
    // sleep), not what was left in them when the block was last switched off. While enabled the lines
    // themselves hold that input, so the ring takes it from them once, at the first disabled batch.
    int32_t fLastEnabled = -1;
    int32_t fLastRunStamp = -1;
    bool fLinesStale = false; // disabled batches ran since the lines last took the input
    bool fPassedBehind = false; // the lines took input since the ring of what passed last did
    std::vector<std::array<float, kBatchSize>> fPlain;
    std::vector<cFixedDelayLineBase<float>> fPassed;

    cTransientShaperFXDetector fDetector;
    cTransientShaperFXSilenceState fSilence;

    // Meter state.
    bool fMetersDone = true;
    int32_t fMeterCountdown = 0;
    int32_t fSamplesPerPoint = 0;
    int32_t fPointCountdown = 0;
    float fLastMsPerPoint = 0.0f;
    float fSignalMax = 0.0f;
    float fGainMax = 0.0f;
    int32_t fTickPeriod = 1;
    int32_t fTickCounter = 0;
};

/** Makes a transient shaper FX block (factory type "cTransientShaperFX"). */
pBlock createTransientShaperFXBlock(const cCreateArguments& args);

} // namespace Block
