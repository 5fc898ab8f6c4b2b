#pragma once
// The hit detection of the transient trigger: one 64-sample input batch in,
// one candidate event out. The detector shapes a detector signal (optionally
// high-passed, gained, the louder of two channels), follows it with one of
// two envelope-ratio algorithms into a trigger curve, and starts a hit on a
// rising edge of the curve peak over the "Sense" threshold, outside the hold
// and above the floor. Every batch gets a candidate with its sample offset
// (where the onset crossed, relative to the batch; negative points into an
// earlier batch), note and velocity, whether it is a hit or not.
//
// Everything after `prepare` runs on the audio thread: noexcept, no
// allocation, no lock.

#include <array>
#include <cstdint>

#include "platform/PlugWrap/MidiEvent.h"

/** The trigger's store values the detection reads, taken once per batch. */
struct cTransientDetectorSettings
{
    float inputGain = 1.0f;         ///< "InternalInputGain": detector gain
    bool highPass = true;           ///< "HPFilterInputEnable" exactly 1
    bool postBoost = false;         ///< "HPFilterPostBoostEnable" exactly 1: +2 dB after the high-pass
    float floor = 0.6f;             ///< "Floor": 0 … 1 over the "NoiseFloor" range
    float noiseFloor = -50.0f;      ///< "NoiseFloor" in dB
    bool secondAlgorithm = false;   ///< "NewTrigAlgo" above 0.5
    bool dbScaleCurve = false;      ///< "dbScaleEnvCurve" exactly 1 (first algorithm)
    bool curvesIntoAudio = false;   ///< "storeTrigCurvesInOutput" exactly 1 (first algorithm)
    float sense = 0.5f;             ///< "Sense": the threshold
    float hold = 0.2222f;           ///< "Hold": 0.01 … 0.1 s
    bool collapse = false;          ///< "AllowCollapseNotes" exactly 1: shortest hold
    float retrigDecayTime = 0.03f;  ///< "RetrigInhibitDecayTime"
    bool dbVelocity = true;         ///< "AudioPeakVizdBScaling" exactly 1
    float curveResponse = 0.23f;    ///< "AudioPeakCurveResponse"
    float sampleOffsetMs = 0.0f;    ///< "TrigSampleOffset": the offset moves earlier by this many ms
    bool noOffsetCorrection = false; ///< "DisableSampleOffsetCorrection" exactly 1: offset = curve maximum
    float note = 38.0f;             ///< "DefaultTrigNote"
};

/** What one batch gave: the candidate event and the peaks the decision window keeps. */
struct cTransientCandidate
{
    PlugWrap::cMidiEvent event{0, 0, 0, 0, 0}; ///< offset, status (0x90 hit, else 0), note, velocity, flags 0
    float hitPeak = 0.0f;   ///< the raw peak for a hit, else 0
    float rawPeak = 0.0f;   ///< largest input magnitude after the high-pass, before the gain
    float curvePeak = 0.0f; ///< the trigger-curve value of largest magnitude, with its sign
    bool hit = false;
};

class cTransientDetector
{
public:
    static constexpr int32_t kBatchSize = 64;
    static constexpr int32_t kMaxChannels = 2; ///< high-pass states kept; other channels are not read
    static constexpr float kHighPassMax = 0.45f;
    static constexpr float kCrossingLevel = 0.005623f; ///< -45 dB
    static constexpr float kEnvelopeStart = 1e-5f;

    /**
     * Computes the envelope coefficients for sampleRate and the high-pass for highPassValue, and starts the
     * detection from rest: the envelopes and filters are reset at the next batch, the trigger state, hold, peak
     * follower, crossing and retrigger decay at once.
     */
    void prepare(float sampleRate, float highPassValue) noexcept;
    /** Recomputes the high-pass from "HPFilterinputFreq" (cutoff 100 + 900 × value Hz) when its limited frequency changed. */
    void setHighPass(float value) noexcept;
    /** A disabled batch: the envelopes are reset at the next batch processed, and the trigger state is cleared. */
    void markDisabled() noexcept;

    /**
     * Detects on one enabled batch. channels[0] (and channels[1] when numChannels is exactly 2) hold 64
     * samples each; with curvesIntoAudio the first algorithm writes its curves into them.
     */
    cTransientCandidate process(const cTransientDetectorSettings& settings, float* const* channels,
                                int32_t numChannels) noexcept;

    /** Hold batches H of a hit under settings (at the prepared rate). */
    int32_t holdBatches(const cTransientDetectorSettings& settings) const noexcept;
    /** The curve threshold for "Sense" s: 4 at 0, 0.8 at 0.5, about 0 at 1. */
    static float threshold(float sense) noexcept;
    /** Velocity 1 … 127 of a gained peak under settings. */
    static int32_t velocity(const cTransientDetectorSettings& settings, float gainedPeak) noexcept;
    /** The linear floor level of "Floor" and "NoiseFloor". */
    static double floorLevel(float floor, float noiseFloor) noexcept;

    /** Batches between a note-on and its note-off: (int)(B × 0.016) after prepare, set at each hit. */
    int32_t getNoteLength() const noexcept { return noteLength; }
    /** The retrigger decay coefficient per batch, set at each hit. */
    float getRetrigDecay() const noexcept { return retrigDecay; }
    /** Batches during which no new hit may start. */
    int32_t getHoldCounter() const noexcept { return holdCounter; }
    /** True after the last rising edge until the curve falls (or the floor or the hold clear it). */
    bool getTriggerState() const noexcept { return triggerState; }
    /** True while the envelopes are to be reset at the next batch. */
    bool isResetPending() const noexcept { return resetPending; }
    /** The crossing position relative to the next batch. */
    int32_t getCrossingPosition() const noexcept { return crossing; }
    /** The high-pass frequency coefficient 2 sin(pi f) (for tests). */
    float getHighPassF() const noexcept { return hpF; }
    /** The high-pass damping min(1, 2 - F) (for tests). */
    float getHighPassQ() const noexcept { return hpQ; }

private:
    struct cHighPassState
    {
        float low = 0.0f;
        float band = 0.0f;
        float high = 0.0f;
        float notch = 0.0f;
    };

    void applyHighPass(float normalised) noexcept;
    float highPass(cHighPassState& s, float x, bool boost) const noexcept;
    void firstAlgorithm(const cTransientDetectorSettings& settings, float* const* channels, int32_t numChannels) noexcept;
    void secondAlgorithm() noexcept;

    // Rate-dependent coefficients.
    float sampleRate = 44100.0f;
    double batchesPerSecond = 44100.0 / 64.0;
    float a = 0.0f, oneMinusA = 0.0f, b = 0.0f, oneMinusB = 0.0f;
    float slowUp = 0.0f, fastUp = 0.0f, down = 0.0f;
    float hpFrequency = -1.0f; // limited normalised cutoff; -1 until first set
    float hpF = 0.0f;
    float hpQ = 1.0f;
    float hpValue = 0.11111111f;

    // Running state.
    bool resetPending = true;
    bool triggerState = false;
    bool holdActive = false;
    int32_t holdCounter = 0;
    int32_t noteLength = 1;
    float fast = 0.0f, slow = 0.0f;
    float slow2 = kEnvelopeStart, slowHeld = kEnvelopeStart, fast2 = kEnvelopeStart, fastHeld = kEnvelopeStart;
    cHighPassState hp[kMaxChannels];
    float peakFollower = 0.0f;
    float previousCrossingValue = 0.0f;
    int32_t crossing = 0;
    float retrigDecay = 0.0f;
    std::array<float, kBatchSize> scratch{};
};
