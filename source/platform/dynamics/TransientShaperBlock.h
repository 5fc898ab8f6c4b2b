#pragma once
// The zero-latency transient shaper block: the plain envelope-ratio shaper
// run in place on each batch, with fixed detector times, "Attack" and
// "Decay" as its two amounts (0.5 neutral) and a make-up factor that glides
// to each new value. Every 16th batch, while the window is open, it publishes
// a gain indication in "GuiFeedback" (0.5 = unity). Any change of the
// instance-wide "FX_ResetCounter" resets its detector.
//
// Audio thread: process, processAudio, resetState and objectChanged (the
// engine delivers the queued notifications before a batch); nothing there
// allocates, locks or traces.

#include <array>
#include <cstdint>

#include "platform/blocks/BlockSystemBlock.h"
#include "platform/dsp/FilterDesign.h"
#include "platform/dsp/LinearBatchRamp.h"
#include "platform/dynamics/TransientShaperDSP.h"
#include "platform/model/ModelWraps.h"

namespace Block
{

/** Turns the gains of batches into the window's indication: 0.2 * ln(gain) + 0.5, limited to 0..1. */
class cShaperGainIndication
{
public:
    /** Notes the smallest and largest gain of one batch (both above 0). */
    void addBatch(float smallest, float largest) noexcept;
    /**
     * Counts one batch; every 16th, when the window is open, returns true and sets value to the
     * indication of the strongest gain since the last one, and starts over.
     */
    bool tick(bool windowOpen, float& value) noexcept;
    /** Forgets the gains seen and restarts the count. */
    void reset() noexcept;
    /** The log gain of largest magnitude kept so far. */
    float getKept() const noexcept { return kept; }

private:
    float kept = 0.0f;
    int counter = 0;
};

class cTransientShaperBlock final : public abcFilter, public Model::iObserver
{
public:
    /** Makes the keys in order and listens to "FX_ResetCounter" on the first handle. */
    explicit cTransientShaperBlock(const cCreateArguments& args);
    /** Removes the "FX_ResetCounter" listener. */
    ~cTransientShaperBlock() override;

    /** Designs the side chain for the rate, sets the make-up ramp and a pending reset, and sends 0.5. */
    void prepare(float sampleRate) override;
    /** A change of "FX_ResetCounter": clears the side chain and envelopes and restarts the make-up ramp. */
    void objectChanged(int id, int userId) override;

    /** The current plain-shaper coefficients (for inspection). */
    const cTransientShaperPlainCoeffs& getCoeffs() const noexcept { return fCoeffs; }
    /** A1, A2, B1, B2, S1, S2, T1, T2 (for inspection). */
    std::array<float, 8> getEnvelopes() const noexcept { return {fA1, fA2, fB1, fB2, fS1, fS2, fT1, fT2}; }
    /** The gains applied to the last processed batch. */
    const std::array<float, kBatchSize>& getGains() const noexcept { return fGains; }

protected:
    /** Restarts the make-up ramp after skipped batches (unless a reset is pending anyway). */
    void resetState() noexcept override;
    /** Shapes the pulled batch in place and updates the indication. */
    void processAudio(cAudioBatchBuffer& batch) noexcept override;

private:
    void resetDetector() noexcept;
    void sendIndication(float value) noexcept;

    Model::cFloatWrap fEnable;
    int fResetCounterId = -1;
    Model::ObserverHandle fListenerHandle;
    Model::cFloatWrap fAttack;
    Model::cFloatWrap fAttackDecayEnvTime;
    Model::cFloatWrap fDecay;
    Model::cFloatWrap fGuiFeedback;
    Model::cFloatWrap fGuiWindowIsOpen;

    cOnePoleCoefficients fHighPass;
    cBiquadCoeffs fPeak;
    cShaperSideChainMemory fSideChain;
    float fA1 = 0.00001f, fA2 = 0.00001f, fB1 = 0.00001f, fB2 = 0.00001f;
    float fS1 = 0.00001f, fS2 = 0.00001f, fT1 = 0.00001f, fT2 = 0.00001f;
    cTransientShaperPlainCoeffs fCoeffs;
    cLinearBatchRamp fMakeUpRamp;
    float fHeldGain = 1.0f;
    bool fResetPending = true;
    bool fCoeffsStale = true;
    float fLastAttack = 0.0f, fLastDecay = 0.0f, fLastEnvTime = 0.0f;
    cShaperGainIndication fIndication;
    float fLastIndication = 0.5f;
    float fNeutralIndication = 0.5f;
    std::array<float, kBatchSize> fGains{};
};

/** Makes a zero-latency transient shaper block (type "cTransientShaper"). */
pBlock createTransientShaperBlock(const cCreateArguments& args);

} // namespace Block
