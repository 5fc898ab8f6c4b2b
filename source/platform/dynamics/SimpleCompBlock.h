#pragma once
// A feed-forward compressor block working in decibels: a peak or RMS
// detector (fed from the "insidechain" input when the block has one, through
// an optional 80 Hz high-pass), threshold and ratio, attack and release
// smoothing of the overshoot and an automatic make-up gain; "Enable" other
// than 1 bypasses, cross-fading over 5 ms either way. Every 16th batch,
// while the window is open, it publishes its deepest gain reduction as a
// fraction of 36 dB in "GuiFeedback".
//
// Audio thread: process and processAudio; nothing there allocates or locks.

#include <array>
#include <cstdint>

#include "platform/blocks/BlockSystemBlock.h"
#include "platform/dsp/ControlRamp.h"
#include "platform/dsp/FilterDesign.h"
#include "platform/model/ModelWraps.h"

namespace Block
{

class cSimpleCompBlock final : public abcFilter, public Model::iObserver
{
public:
    /** Makes the parameters in order, "GuiFeedback" with its twin, and finds or makes "GuiWindowIsOpen". */
    explicit cSimpleCompBlock(const cCreateArguments& args);

    /** Forces the time coefficients, resets the detector and meter, sizes and clears the side chain (allocates). */
    void prepare(float sampleRate) override;
    /** Does nothing: the block listens to nothing itself. */
    void objectChanged(int id, int userId) override;

    /** The smoothed overshoot in dB (for inspection). */
    float getEnvelope() const noexcept { return fEnv; }
    /** The RMS detector's mean square (for inspection). */
    float getMeanSquare() const noexcept { return fMeanSquare; }
    /** The gain reduction of the last sample processed, in dB (0 or below). */
    float getLastReduction() const noexcept { return fLastReduction; }

    /** Seconds over which switching "Enable" cross-fades between the input and the compressed signal. */
    static constexpr float kSwitchSeconds = 0.005f;

protected:
    /** Clears the detector and the side chain's high-pass (after a skipped batch or a non-finite output). */
    void resetState() noexcept override;
    /** Compresses the pulled batch in place and updates the meter. */
    void processAudio(cAudioBatchBuffer& batch) noexcept override;

private:
    void pullSideChain(int32_t timeStamp) noexcept;
    void resetDetector() noexcept;
    void writeMeter(float value) noexcept;

    Model::cFloatWrap fEnable;
    Model::cFloatWrap fThreshold;
    Model::cFloatWrap fRatio;
    Model::cFloatWrap fAttack;
    Model::cFloatWrap fRelease;
    Model::cFloatWrap fAveraging;
    Model::cFloatWrap fGainComp;
    Model::cFloatWrap fHiPassSidechain;
    Model::cFloatWrap fGuiWindowIsOpen;
    int fGuiFeedbackId = -1;
    Model::pStore fStore;

    cAudioBatchBuffer fSideChainBuffer;
    float fLastMeter = 0.0f;
    float fLastAttack = -1.0f;
    float fLastRelease = -1.0f;
    int fMeterCounter = 0;
    float fAttackCoeff = 0.0f;
    float fReleaseCoeff = 0.0f;
    float fEnv = 1e-25f;
    float fRmsCoeff = 0.0f;
    float fMeanSquare = 1e-25f;
    float fLastReduction = 0.0f;
    /** The make-up gain in dB, ramped when the settings it comes from move. */
    cControlRamp fMakeUp;
    /** The reduction per dB of overshoot (1 / ratio − 1), ramped when "Ratio" moves. */
    cControlRamp fSlope;
    /** The compressed signal's share of the output: 1 on, 0 bypassed, in between while "Enable" fades. */
    cControlRamp fWet;
    struct cHighPassState
    {
        float x1 = 0.0f, x2 = 0.0f, y1 = 0.0f, y2 = 0.0f;
    };
    std::array<cHighPassState, 2> fHighPassState{};
    cBiquadCoeffs fHighPass;
    static constexpr std::array<float, kBatchSize> kSilence{};
};

/** Makes a compressor block (type "cSimpleComp"). */
pBlock createSimpleCompBlock(const cCreateArguments& args);

} // namespace Block
