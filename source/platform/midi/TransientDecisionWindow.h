#pragma once
// The transient trigger's look-ahead: the candidate events of the last D
// batches with their time stamps and peaks, and the decision made at their
// midpoint before an event leaves the window: a hit whose onset lay in an
// earlier batch moves there, later detections of the same onset go, the hit
// takes the loudest velocity around it, hits in one hold window may collapse
// into one, and the decaying tails of a stronger hit are marked so they do
// not play.
//
// Slot k batches back: k = 1 is the newest, k = 0 and k = D the oldest (read
// out at the end of the batch). Storage is allocated by `setMaxDelay`; every
// other operation runs on the audio thread without allocating.

#include <cstdint>

#include "platform/PlugWrap/MidiEvent.h"
#include "platform/dsp/FixedDelayLine.h"

/** Event status values in the window. */
namespace TransientStatus
{
constexpr uint8_t kNone = 0;
constexpr uint8_t kHit = 0x90;      ///< hit, not classified
constexpr uint8_t kMatched = 8;     ///< matched a normal fingerprint target
constexpr uint8_t kRejected = 4;    ///< matched a reject target
constexpr uint8_t kNoMatch = 2;     ///< matched no target while a normal one takes part
constexpr uint8_t kUnmatched = 1;   ///< matched no target, every enabled one rejects
constexpr uint8_t kDecayTail = 0x10; ///< the decaying tail of a stronger hit

/** True for the statuses that play: 0x90, 8 and 1. */
constexpr bool plays(uint8_t status) noexcept
{
    return status == kHit || status == kMatched || status == kUnmatched;
}
} // namespace TransientStatus

/** Flag bits of an event slot. */
namespace TransientFlags
{
constexpr uint8_t kDecaySeen = 1;
constexpr uint8_t kNoteFromTarget = 4;
} // namespace TransientFlags

/** What the decision reads of the trigger's keys, once per batch. */
struct cTransientDecisionSettings
{
    double batchesPerSecond = 44100.0 / 64.0;
    float hold = 0.2222f;             ///< "Hold"
    bool collapse = false;            ///< "AllowCollapseNotes" exactly 1
    bool decaySuppression = true;     ///< "DisableEnvCurveDecaying" exactly 0
    float retrigDecayTime = 0.03f;    ///< "RetrigInhibitDecayTime"
    float retrigDecay = 0.874f;       ///< the detector's decay coefficient per batch
    bool showDecayCurve = false;      ///< "ShowTransDecayCurve" exactly 1
    bool split = false;               ///< "SplitVelocityTrigEnable" exactly 1
    float splitCrossing = 0.5f;       ///< "SplitVelocityTrigCrossing"
    float secondaryNote = 0.0f;       ///< "SecondaryTrigNote"
};

class cTransientDecisionWindow
{
public:
    /** Allocates every line for max(1, maxDelay) slots; the delay is unset until `setDelay`. */
    void setMaxDelay(int32_t maxDelay);
    /** Sets the delay D (limited to 1 … capacity) when it differs: restarts and clears the lines. */
    void setDelay(int32_t delay) noexcept;
    /** The current delay D. */
    int32_t getDelay() const noexcept { return fEvents.getSize(); }

    /** Writes the batch's raw input peak and curve peak into their lines (detection does it first). */
    void pushPeaks(float inputPeak, float curvePeak) noexcept;
    /** The decision at the midpoint D / 2. */
    void decide(const cTransientDecisionSettings& settings) noexcept;
    /** Reads the oldest event and puts the batch's candidate, stamp and hit peak in its place. */
    PlugWrap::cMidiEvent exchange(const PlugWrap::cMidiEvent& candidate, int32_t timeStamp, float hitPeak) noexcept;

    // Slot access, k batches back (0 and D: the oldest).
    PlugWrap::cMidiEvent& event(int32_t k) noexcept { return slot(fEvents, k); }
    int32_t& stamp(int32_t k) noexcept { return slot(fStamps, k); }
    float& inputPeak(int32_t k) noexcept { return slot(fInputPeaks, k); }
    float& curvePeak(int32_t k) noexcept { return slot(fCurvePeaks, k); }
    float& hitPeak(int32_t k) noexcept { return slot(fHitPeaks, k); }

private:
    template <typename T>
    static T& slot(cFixedDelayLineBase<T>& line, int32_t k) noexcept
    {
        T* position = &line.current();
        const int32_t index = static_cast<int32_t>(position - line.data()) - k;
        return line.data()[index >= 0 ? index : index + line.getSize()];
    }
    /** Zeroes the event at k (status, offset, note, velocity, flags). */
    void clearEvent(int32_t k) noexcept;
    /** Runs the decay of the hit at q towards one side (step -1: newer, +1: older). */
    void decaySide(int32_t q, int32_t step, int32_t n, const cTransientDecisionSettings& settings) noexcept;

    cFixedDelayLineBase<PlugWrap::cMidiEvent> fEvents;
    cFixedDelayLineBase<int32_t> fStamps;
    cFixedDelayLineBase<float> fInputPeaks, fCurvePeaks, fHitPeaks;
};

/** The output velocity of v through the "NoteVelLo" / "NoteVelHi" / "NoteVelResponse" curve (the defaults leave it). */
int32_t transientNoteVelocity(int32_t velocity, float low, float high, float response) noexcept;
