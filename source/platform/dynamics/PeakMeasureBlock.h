#pragma once
// A level meter for the window: passes audio through untouched and, while the
// window is open ("GuiWindowIsOpen" not 0), publishes the largest sample
// magnitude of each channel, scaled by the size of the batch's signal flag, about every
// 27 ms into prefix + "MeasuredPeakL" / "MeasuredPeakR". The argument
// "chaverage" publishes 0.67 × (left + right) on both keys.
//
// Audio thread: processAudio (store writes only, no allocation, no lock).

#include <cstdint>

#include "platform/blocks/BlockSystemBlock.h"
#include "platform/model/ModelWraps.h"

namespace Block
{

class cPeakMeasureBlock final : public abcFilter
{
public:
    /** Makes the two meter keys (with twins) and binds "GuiWindowIsOpen"; reads the argument. */
    explicit cPeakMeasureBlock(const cCreateArguments& args);

    /** Sets the publication period in samples for the rate. */
    void prepare(float sampleRate) override;

    /** Samples between publications (-1 before prepare). */
    int32_t getPeriodSamples() const noexcept { return fPeriodSamples; }
    /** True when the argument asked for the channel average. */
    bool isChannelAverage() const noexcept { return fChannelAverage; }

protected:
    /** Holds the batch's peaks and publishes them once per period; leaves the audio alone. */
    void processAudio(cAudioBatchBuffer& batch) noexcept override;

private:
    float fLastLeft = 0.0f;
    float fLastRight = 0.0f;
    int fLeftId = -1;
    int fRightId = -1;
    bool fChannelAverage = false;
    float fHeld[2] = {0.0f, 0.0f};
    int32_t fCounter = 0;
    float fPeriodMs = 27.0f;
    int32_t fPeriodSamples = -1;
    Model::cFloatWrap fWindowOpen;
};

/** Makes a peak meter block (type "cPeakMeasure"). */
pBlock createPeakMeasureBlock(const cCreateArguments& args);

} // namespace Block
