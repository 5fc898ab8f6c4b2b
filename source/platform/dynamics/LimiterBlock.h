#pragma once
// The output limiter block: a one-input filter around cLimiterDSP. "Enable"
// 0 lets batches pass untouched; otherwise every batch is soft-clipped under
// the ceiling "Threshold" sets, and every 16th batch the smoothed input peak
// is published as "Saturation" while the window is open ("GuiWindowIsOpen").
//
// Audio thread: process and processAudio; nothing there allocates or locks.

#include <cstdint>

#include "platform/blocks/BlockSystemBlock.h"
#include "platform/dynamics/LimiterDSP.h"
#include "platform/model/ModelWraps.h"

namespace Block
{

class cLimiterBlock final : public abcFilter
{
public:
    /** Makes "Enable", "Threshold", "Saturation" (with its ".AudioToGui" twin) and finds or makes "GuiWindowIsOpen". */
    explicit cLimiterBlock(const cCreateArguments& args);

    /** Stores the rate and restarts the peak follower and the meter phase. */
    void prepare(float sampleRate) override;

    /** The clipper and follower (for inspection). */
    const cLimiterDSP& getDSP() const noexcept { return fLimiter; }

protected:
    /** Clips the pulled batch in place and updates the meter. */
    void processAudio(cAudioBatchBuffer& batch) noexcept override;

private:
    Model::cFloatWrap fEnable;
    Model::cFloatWrap fThreshold;
    Model::cFloatWrap fSaturation;
    Model::cFloatWrap fGuiWindowIsOpen;
    cLimiterDSP fLimiter;
    float fLastThreshold = 0.0f;
    bool fGainsStale = true; // the first batch computes the clipper gains
};

/** Makes a limiter block (type "cLimiter"). */
pBlock createLimiterBlock(const cCreateArguments& args);

} // namespace Block
