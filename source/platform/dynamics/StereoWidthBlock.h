#pragma once
// Narrows or widens a stereo signal by scaling its mid and side parts.
// "Width" runs from mono (0) through unchanged (0.5) to wide (1); its changes
// are slew-limited per batch and the resulting gains are ramped across each
// batch, so moving the control never steps the signal. "Enable" 0 bypasses,
// after one batch that ramps the gains to those of the unchanged signal.
// A one-channel block passes its input unchanged.
//
// Audio thread: process and processAudio; nothing there allocates or locks.

#include <cstdint>

#include "platform/blocks/BlockSystemBlock.h"
#include "platform/model/ModelFloatParam.h"
#include "platform/model/ModelWraps.h"

namespace Block
{

class cStereoWidthBlock final : public abcFilter
{
public:
    /** Makes "Width" (linear 0..1 metadata, default 0.5) and "Enable" (1). */
    explicit cStereoWidthBlock(const cCreateArguments& args);

    /** Stores the rate and sets the slew limits for it; the width and gains are kept. */
    void prepare(float sampleRate) override;

    /** The smoothed width, 0..1. */
    float getWidth() const noexcept { return fSmoothedWidth * 6.1035156e-05f; }
    /** The mid and side gains reached at the end of the last processed batch. */
    float getMidGain() const noexcept { return fPrevMid; }
    float getSideGain() const noexcept { return fPrevSide; }
    /** Largest change of the width per batch, in units of 1/16384. */
    float getMaxStep() const noexcept { return fMaxStep; }

protected:
    /** Applies the width to the pulled batch in place. */
    void processAudio(cAudioBatchBuffer& batch) noexcept override;

private:
    /** Applies the mid and side gains to the batch, ramped from those the last batch reached. */
    void rampGains(cAudioBatchBuffer& batch, float mid, float side) const noexcept;

    Model::cFloatParam fWidth;
    Model::cFloatWrap fEnable;
    float fMinStep = 0.016384f;
    float fSmoothedWidth = 0.0f;
    float fSlew = 1.0f;
    float fMaxStep = 1.0f;
    bool fFirstBatch = true;
    float fPrevSide = 0.5f;
    float fPrevMid = 0.5f;
    float fRampStep = 0.015625f;
    float fLastWidth = 0.5f;
};

/** Makes a stereo width block (type "cStereoWidth"). */
pBlock createStereoWidthBlock(const cCreateArguments& args);

} // namespace Block
