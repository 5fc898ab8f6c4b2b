#pragma once
// The noise block ("cNoise"): adds a noise recording to the signal passing
// through, gated by that signal. While the input is louder than the gate (or,
// with "MidiTrigger", while notes are held) the noise rises within 10 ms and
// stays; 125 ms after the last trigger it decays over "DecayTime" toward
// -48 dB and stops. The recording plays once from its start (no loop).
// Switching "Enable" fades the noise out or in over 10 ms; a new "NoiseType"
// fades the old noise out over a batch before the new one rises.
//
// Argument: the filter base's "mono" / "sidechain" prefixes, and the pair
// "types,<n>" (noise types, default 7).
//
// Audio thread: processAudio and the queued objectChanged; neither allocates.

#include <cstdint>

#include "platform/blocks/BlockSystemBlock.h"
#include "platform/effects/EnableFade.h"
#include "platform/model/ModelWraps.h"
#include "tamber/effects/NoiseShared.h"
#include "tamber/sampler/AESamplePlayer.h"

namespace Block
{

/** The noise types a "cNoise" argument asks for (pair rule, default 7). */
int32_t parseNoiseTypesArgument(const std::string& text);

class cNoiseBlock final : public abcFilter, public Model::iObserver
{
public:
    /** Makes the keys, loads the noise types (once the sample sets are scanned) and listens to "Enable" and "FX_ResetCounter". */
    explicit cNoiseBlock(const cCreateArguments& args);
    /** Removes the listeners. */
    ~cNoiseBlock() override;

    /** Hold length, attack step, player rate (rewound), ramp; loads the noise types when the scan has completed since. */
    void prepare(float sampleRate) override;
    /** "FX_ResetCounter": rewinds, envelope 0, ramp restart. "Enable" on: wakes the consumers. */
    void objectChanged(int id, int userId) override;

    const cNoiseTypeSet& getNoiseTypes() const noexcept { return fTypes; }
    /** The noise types, for a bench that supplies its own recordings. */
    cNoiseTypeSet& noiseTypes() noexcept { return fTypes; }
    int32_t getCurrentType() const noexcept { return fCurrentType; }
    const cAESamplePlayer& getPlayer() const noexcept { return fPlayer; }
    float getEnvelope() const noexcept { return fEnvelope; }
    int32_t getHoldLength() const noexcept { return fHoldLength; }
    int32_t getHoldCounter() const noexcept { return fHoldCounter; }
    float getDecayStep() const noexcept { return fDecayStep; }
    float getGateThreshold() const noexcept { return fGateThreshold; }
    float getLevelTarget() const noexcept { return fLevelTarget; }

protected:
    void resetState() noexcept override;
    void processAudio(cAudioBatchBuffer& batch) noexcept override;

private:
    /** Adds the gated noise to the batch (the block enabled, or fading out). */
    void addNoise(cAudioBatchBuffer& batch) noexcept;

    Model::cFloatWrap fEnable;
    Model::cFloatWrap fNoiseType;
    Model::cFloatWrap fNoiseLevel;
    Model::cFloatWrap fGateLevel;
    Model::cFloatWrap fDecayTime;
    Model::cFloatWrap fMidiTrigger;
    int fNoteOnCountId = -1;
    int fTimeStampId = -1;
    cNoiseTypeSet fTypes;
    Model::pStore fStore;
    cLinearBatchRamp fRamp;
    float fLastNoiseLevel = -1.0f;
    float fLastGateLevel = -1.0f;
    float fLastDecayTime = -1.0f;
    int32_t fCurrentType = -1;
    float fLevelTarget = 0.0f;
    float fAttackStep = 0.0f;
    float fDecayStep = 1.0f;
    float fGateThreshold = 0.0f;
    float fEnvelope = 0.0f;
    cAESamplePlayer fPlayer;
    float fLevelFactor = 1.0f;
    int32_t fHoldLength = 0;
    int32_t fHoldCounter = 0;
    int fResetCounterId = -1;
    /** Enable, cross-faded with the plain input. */
    cEnableFade fSwitch;
    float fLeft[kBatchSize] = {};
    float fRight[kBatchSize] = {};
};

/** The decay time in seconds of a "DecayTime" value: 2000 × 0.0024·v / (0.9976 − 0.9952·v). */
float noiseDecaySeconds(float value) noexcept;

/** Makes a noise block (type "cNoise"). */
pBlock createNoiseBlock(const cCreateArguments& args);

} // namespace Block
