#pragma once
// The transport rules of the host wrapper: which play-head records are worth
// telling the plug about, and whether a block's position jumped. Kept apart
// from the plug-in framework so the rules can be tested without a host.

#include <cstdint>

namespace PlugWrap
{

/** The host's play-head record for one block; the defaults are "120 bpm, 4/4, stopped at 0". */
struct cHostPosition
{
    double bpm = 120.0;
    int32_t timeSigNumerator = 4;
    int32_t timeSigDenominator = 4;
    int64_t timeInSamples = 0;
    double timeInSeconds = 0.0;
    double editOriginTime = 0.0;
    double ppqPosition = 0.0;
    double ppqPositionOfLastBarStart = 0.0;
    /** Frames per second of the host's video frame rate; 0 when not given. */
    double frameRate = 0.0;
    bool frameRateDrop = false;
    bool isPlaying = false;
    bool isRecording = false;
    double ppqLoopStart = 0.0;
    double ppqLoopEnd = 0.0;
    bool isLooping = false;

    /** Field by field. */
    bool operator==(const cHostPosition&) const = default;
};

/** What the plug's updateTransport receives. */
struct cTransportUpdate
{
    float tempo = 120.0f;
    int32_t timeSigNumerator = 4;
    int32_t timeSigDenominator = 4;
    bool playing = false;
    double positionQuarterNotes = 0.0;
    bool jumped = false;

    /** Field by field. */
    bool operator==(const cTransportUpdate&) const = default;
};

/** Remembers the last play-head record (its position advanced to the prediction) between host blocks. */
class cHostTransport
{
public:
    /** Largest distance, in quarter notes, from the predicted position that still counts as continuous play. */
    static constexpr double kJumpTolerance = 1.0 / 64.0;

    /** Takes the record of a block of numSamples at sampleRate; true (with update filled) when the plug is to be told. */
    bool next(const cHostPosition& position, int32_t numSamples, double sampleRate,
              cTransportUpdate& update) noexcept;
    /** A block without a play-head record: forget everything (120 bpm, 4/4, stopped); nothing is sent. */
    void reset() noexcept
    {
        remembered = cHostPosition();
        predictionTempo = remembered.bpm;
    }
    /** The remembered record (its position is the one predicted for the next block while playing). */
    const cHostPosition& getRemembered() const noexcept { return remembered; }

private:
    cHostPosition remembered;
    // The last finite tempo the host reported: the one the next position is predicted with.
    double predictionTempo = cHostPosition().bpm;
};

} // namespace PlugWrap
