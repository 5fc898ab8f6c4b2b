#pragma once
// The echo delay block ("cDelay"): free or tempo-synchronised echoes whose odd
// echoes can swing and whose even and odd echoes can be spread across the two
// channels (ping-pong), with a two-stage low-pass and high-pass inside each
// feedback path. It outputs the wet signal only; disabled, it leaves the batch
// untouched so the dry signal passes (a switch cross-fades over 10 ms). After
// the input falls silent it rings on until the echoes have fallen by 120 dB. A new spacing (Time, Swing,
// TempoSync) cross-fades to the new read points of the running lines over
// 10 ms, so the echoes go on while the knob turns. The lines hold the signal as
// it is; Level, PingPong and Swing act on the feedback and output gains, which
// ramp over a batch, so no move multiplies stored audio. The feedback filters
// always run and are cross-faded in and out over 10 ms when switched.
//
// Construction makes the keys and listens to "FX_ResetCounter"; prepare
// allocates the lines; the batch work and objectChanged (delivered by the
// engine between batches) run on the audio thread without allocating.

#include <cstdint>
#include <initializer_list>
#include <iterator>

#include "platform/blocks/BlockSystemBlock.h"
#include "platform/dsp/ControlRamp.h"
#include "platform/dsp/FixedDelayLine.h"
#include "platform/dsp/OnePoleFilter.h"
#include "platform/dsp/ScalarDsp.h"
#include "platform/effects/EnableFade.h"
#include "platform/model/Model.h"
#include "platform/model/ModelWraps.h"

namespace Block
{

/** The parameter values of one echo batch, held to their ranges. */
struct cDelaySettings
{
    float time = 0.43f;     ///< echo spacing T in seconds (Time², or Time bars at the tempo), at least 50 µs
    float swing = 0.5f;     ///< 0 … 1
    float level = 0.67f;    ///< 0 … 1
    float pingPong = 0.5f;  ///< share of the even echoes on the first channel
    float filterHi = 1.0f;  ///< low-pass cut-off position; 1 and above: off
    float filterLo = 0.0f;  ///< high-pass cut-off position; 0 and below: off
};

/** Four seconds of audio at sampleRate in samples, ceil(4 × rate) clamped to 1 … 524288. */
int32_t delayLineCapacity(float sampleRate) noexcept;

/** Stereo echo delay with swing, ping-pong and feedback filters. */
class cDelayBlock final : public abcFilter, public Model::iObserver
{
public:
    /** Line lengths in samples: the first echo's line (its delay is one less) and the even and odd lines. */
    struct cLineLengths
    {
        int32_t first = 1;
        int32_t echo = 1;
        bool operator==(const cLineLengths&) const = default;
    };

    /**
     * The lines, filter states and gains of one channel. Each line is a ring over its whole capacity,
     * written once per sample and read at the length in use, so a new length reads on from the running
     * history; what was written before the last emptying reads as silence.
     */
    struct cChannel
    {
        cFixedDelayLine evenLine;
        cFixedDelayLine firstLine;
        cFixedDelayLine oddLine;
        /** Slot the next sample goes into, in the first line and in the even and odd lines. */
        int32_t firstAt = 0;
        int32_t echoAt = 0;
        /** Samples written since the lines were emptied (saturating). */
        int32_t written = 0;
        // Two low-pass states, then two high-pass (previous input, state) pairs.
        float evenLow[2] = {};
        float evenHighIn[2] = {};
        float evenHigh[2] = {};
        float firstLow = 0.0f;
        float firstHighIn = 0.0f;
        float firstHigh = 0.0f;
        float oddLow[2] = {};
        float oddHighIn[2] = {};
        float oddHigh[2] = {};
        /** Output gain of the even path's filtered read (2·A·L^(2 − 2s): the even echoes, a Level step apart
            from the odd ones). */
        float a = 0.0f;
        /** Output gain of the first and odd echoes (2·B). */
        float b = 0.0f;
        /** The gains the last batch ended on (a new batch ramps from them). */
        float appliedA = 0.0f;
        float appliedB = 0.0f;

        /** Empties the lines (what they hold reads as silence from here) and the feedback filters. */
        /** Whether the feedback filters' memory holds only finite numbers. */
        bool filtersFinite() const noexcept
        {
            const float states[] = {evenLow[0],  evenLow[1],  evenHighIn[0], evenHighIn[1], evenHigh[0], evenHigh[1],
                                    oddLow[0],   oddLow[1],   oddHighIn[0],  oddHighIn[1],  oddHigh[0],  oddHigh[1],
                                    firstLow,    firstHighIn, firstHigh};
            return allFinite(states, std::size(states));
        }
        void forget() noexcept
        {
            written = 0;
            for (float* states : {evenLow, evenHighIn, evenHigh, oddLow, oddHighIn, oddHigh})
                states[0] = states[1] = 0.0f;
            firstLow = firstHighIn = firstHigh = 0.0f;
        }
    };

    /** Makes the eight parameters in order and the global keys; listens to "FX_ResetCounter". */
    explicit cDelayBlock(const cCreateArguments& args);
    /** Stops listening to "FX_ResetCounter". */
    ~cDelayBlock() override;

    /** Gives the lines their capacity; the next batch applies Time, Swing and both filters again. */
    void prepare(float sampleRate) override;
    /** A change of "FX_ResetCounter" empties the lines and the feedback filters at the next enabled batch. */
    void objectChanged(int id, int userId) override;

    const cChannel& getChannel(int32_t index) const noexcept { return fChannels[index & 1]; }
    /** The line lengths last applied (those a cross-fade heads for). */
    const cLineLengths& getLineLengths() const noexcept { return fLengths; }
    /** Echo spacing in seconds last applied (−1 before the first). */
    float getEchoSpacing() const noexcept { return fAppliedTime; }
    /** s = Swing × 0.5 + 0.25. */
    float getSwingFactor() const noexcept { return fSwingFactor; }
    float getFeedbackGain() const noexcept { return fFeedbackGain; }
    bool isLowPassOn() const noexcept { return fLowPassOn; }
    bool isHighPassOn() const noexcept { return fHighPassOn; }
    const cOnePoleCoefficients& getLowPass() const noexcept { return fLowPass; }
    const cOnePoleCoefficients& getHighPass() const noexcept { return fHighPass; }
    /** Samples still to run after the input fell silent; −1 while input is present. */
    int32_t getTail() const noexcept { return fTail; }

protected:
    /** Empties a channel's lines whose feedback filters hold a value that is no number (after a non-finite
        output: whatever was read out of a line went through them); a skipped batch alone keeps the echoes. */
    void resetState() noexcept override;
    /** Runs one batch in place (wet output only). */
    void processAudio(cAudioBatchBuffer& batch) noexcept override;

private:
    /** Per-sample weights of this batch: the lengths in use (spacing cross-fade), the low-pass and the high-pass. */
    struct cBatchWeights
    {
        float lengths[kBatchSize];
        float lowPass[kBatchSize];
        float highPass[kBatchSize];
    };
    /** The tempo synchronised echoes follow: 120 bpm unless the selected key holds a positive finite tempo. */
    float readTempo() const noexcept;
    /** This batch's parameter values. */
    cDelaySettings readSettings() noexcept;
    /** Applies the settings that moved since the last batch: spacing, gains and the feedback filters. */
    void applySettings(const cDelaySettings& settings) noexcept;
    /** Switches the feedback low-pass (hi below 1) and high-pass (lo above 0) and sets their cut-offs. */
    void applyFilters(float hi, float lo) noexcept;
    /** The silence rule: false when a silent batch passes untouched (the tail is over); else the batch is ready. */
    bool admit(cAudioBatchBuffer& batch) noexcept;
    /** Fills the per-sample weights of the lengths in use (starting a pending cross-fade first) and of the filters. */
    void fadeWeights(cBatchWeights& weights) noexcept;
    /** Applies T and Swing to the line lengths, cross-fading from the lengths in use. */
    void applySpacing(float time, float swing) noexcept;
    /** Starts a cross-fade to lengths when none runs (else keeps them for the next one); the first lengths apply at once. */
    void fadeTo(const cLineLengths& lengths) noexcept;
    /** Runs one channel's samples: three lines, the feedback filters and the gains, reading with fade weights. */
    void runChannel(cChannel& ch, float* samples, const cBatchWeights& weights) noexcept;
    /** Applies Level and PingPong to the gains. */
    void applyLevel(float level, float pingPong) noexcept;

    Model::cFloatWrap fEnable;
    Model::cFloatWrap fTime;
    Model::cFloatWrap fLevel;
    Model::cFloatWrap fSwing;
    Model::cFloatWrap fPingPong;
    Model::cFloatWrap fTempoSync;
    Model::cFloatWrap fFilterHi;
    Model::cFloatWrap fFilterLo;

    Model::pStore fStore;
    int fHostTempoId = -1;
    int fMidiPlayerTempoId = -1;
    int fUseHostTempoId = -1;
    int fResetCounterId = -1;

    float fSecondsPerSample = 1.0f / 44100.0f;
    // Values last applied; −1 makes the next batch apply them again.
    float fAppliedTime = -1.0f;
    float fAppliedLevel = -1.0f;
    float fAppliedSwing = -1.0f;
    float fAppliedPingPong = -1.0f;
    float fAppliedFilterHi = -1.0f;
    float fAppliedFilterLo = -1.0f;
    bool fEmptied = false;
    bool fLowPassOn = false;
    bool fHighPassOn = false;
    float fSwingFactor = 0.0f;
    cOnePoleCoefficients fLowPass;
    cOnePoleCoefficients fHighPass;
    int32_t fTail = -1;
    /** Feedback gain L² and the one the last batch ended on (a new batch ramps from it). */
    float fFeedbackGain = 0.0f;
    float fAppliedFeedback = 0.0f;
    /** Weight of the filtered feedback paths, 0 (off) … 1 (on), moving over 10 ms when a filter is switched. */
    cControlRamp fLowPassFade;
    /** Enable, cross-faded with the plain input. */
    cEnableFade fSwitch;
    cControlRamp fHighPassFade;
    /** Lengths read, the ones a cross-fade leaves, and the next ones while a fade still runs. */
    cLineLengths fLengths;
    cLineLengths fFadeFrom;
    cLineLengths fPending;
    bool fHasPending = false;
    bool fFreshLengths = true;
    /** The gains take their values at once in the next batch (after the lines were emptied). */
    bool fGainsFresh = true;
    /** Samples left of the cross-fade, and its whole length. */
    int32_t fFadeLeft = 0;
    int32_t fFadeLength = 1;
    cChannel fChannels[2];
};

/** Makes an echo delay block (type "cDelay"). */
pBlock createDelayBlock(const cCreateArguments& args);

} // namespace Block
