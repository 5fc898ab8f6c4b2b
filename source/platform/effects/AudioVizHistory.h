#pragma once
// A slowly moving ring of points that summarise an effect block's batches for
// the window: each point covers a fixed time (ms per point) and keeps the
// largest magnitude (mode 0), the smallest magnitude (mode 1) or the signed
// extreme (mode 2) of the samples in it. Published in the store as a model
// array P + "AudioVizHistory_" + N (with "Conf"), plus the batch counter
// P + "AudioVizNonSilenceTick_" + N.
//
// A plain member of its owner. init and setSampleRate run while the owner is
// built and prepared; process runs on the audio thread without allocating.
// The public fields let an owner that feeds points from outside the audio
// (the audio recorder) mark a history as set up, stop scanning samples and
// hand in the next point's value.

#include <cstdint>

#include "platform/blocks/BlockSystemBuffers.h"
#include "platform/blocks/BlockSystemParams.h"
#include "platform/model/ModelArray.h"
#include "platform/model/ModelWraps.h"

class cAudioVizHistory
{
public:
    /** Peak magnitude per point. */
    static constexpr int32_t kModePeak = 0;
    /** Smallest magnitude per point. */
    static constexpr int32_t kModeSmallest = 1;
    /** Signed extreme per point. */
    static constexpr int32_t kModeSignedExtreme = 2;

    /**
     * Binds the history named name with pointCount points: makes its tick key
     * and its model array under the block prefix of args. A point count below
     * 1 binds nothing and makes no keys; such a history is never fed.
     */
    void init(const Block::cCreateArguments& args, int32_t pointCount, const char* name, int32_t mode,
              float msPerPoint);
    /** Samples per point at sampleRate: ms per point × rate × 0.001 in single precision, truncated. */
    void setSampleRate(float sampleRate) noexcept;
    /** Counts the batch, folds its samples into the current point and writes the point when it is complete. */
    void process(const Block::cAudioBatchBuffer& batch) noexcept;

    /** Sets every point to 0 (each write moves the position on, as a push does) and counts one more tick. */
    void clearPoints() noexcept;

    /** True once init bound a ring. */
    bool isBound() const noexcept { return pointCount >= 1; }
    /** Samples one point covers. */
    int32_t getSamplesPerPoint() const noexcept { return samplesPerPoint; }
    /** Batches processed so far. */
    int32_t getTickCount() const noexcept { return tickCount; }
    /** The ring's record. */
    const cModelArray& getPoints() const noexcept { return points; }

    /** The owner's set-up flag: set by init. */
    bool enabled = false;
    /** The owner's marker flag: when set, batches are not scanned. */
    bool scanOff = false;
    /** The owner's marker position: when not 0, the next point's value (then cleared). */
    float pendingValue = 0.0f;

private:
    /** The summary of an empty point: 1 for the smallest magnitude, else 0. */
    float resetValue() const noexcept { return mode == kModeSmallest ? 1.0f : 0.0f; }

    Model::cFloatWrap tick;
    Model::pStore store;
    cModelArray points;
    float runningValue = 0.0f;
    int32_t gathered = 0;
    int32_t samplesPerPoint = 0;
    int32_t tickCount = 0;
    int32_t pointCount = -1;
    float msPerPoint = 0.0f;
    int32_t mode = kModePeak;
};
