#pragma once
// The noise FX block ("cNoiseFX"): plays a looping noise recording (one of
// the noise types) shaped by a click-free level, a tilt tone around 800 Hz
// and an envelope follower that makes the noise follow the loudness of the
// input. Its output is the noise alone; the input is only listened to. It is
// driven every batch, so it sounds while the host plays even when nothing
// feeds it, and it wakes its consumer when it has sound. Switched off it
// passes its input; "Enable" cross-fades between the two over 10 ms.
//
// Argument (key/value pairs; an unknown key skips its value, an empty value
// reads 0): "ch" ("in": the count of "NumInChannels" at prepare, limited to
// the registered channels; a number: the channels, 1 to 32), "wsize" (the
// peak meter's ring size; 1 or more enables the meter and "NonSilenceTick"),
// "types" (noise types, default 7), "driverprio" (drive priority).
//
// Audio thread: drive, process and the queued objectChanged; none of them
// allocates.

#include <cstdint>
#include <string>

#include "platform/blocks/BlockSystemBlock.h"
#include "platform/dsp/FilterDesign.h"
#include "platform/effects/EnableFade.h"
#include "platform/effects/ModOscillator.h"
#include "platform/model/ModelArray.h"
#include "platform/model/ModelFloatParam.h"
#include "platform/model/ModelWraps.h"
#include "tamber/effects/NoiseFXFollower.h"
#include "tamber/effects/NoiseShared.h"
#include "tamber/sampler/AESamplePlayer.h"

namespace Block
{

/** The parsed argument of the noise FX block. */
struct cNoiseFXArguments
{
    bool channelsFromInput = false;
    int32_t channels = 2;
    int32_t meterPoints = 0;
    int32_t types = kDefaultNoiseTypes;
    int32_t drivePriority = 0;
};

/** Reads the argument text (pair rule). */
cNoiseFXArguments parseNoiseFXArguments(const std::string& text);

class cNoiseFXBlock final : public abcBlock, public Model::iObserver
{
public:
    /** Most channels a numeric "ch" gives. */
    static constexpr int32_t kMaxChannels = 32;

    /** Makes the keys, loads the noise types (once the sample sets are scanned), registers the ports and the drive entry. */
    explicit cNoiseFXBlock(const cCreateArguments& args);
    /** Leaves the drive list first, then removes the listeners. */
    ~cNoiseFXBlock() override;

    /** Rates, ramp, tone limiter and filter, player (looping, rewound), channels, meter and tick period. */
    void prepare(float sampleRate) override;
    /** Renders the batch of the stamp once and hands out the noise. */
    void process(int32_t port, cAudioBatchBuffer& batch) noexcept override;
    /** Does nothing. */
    void processMidi(int32_t port, cMidiBatch& batch) noexcept override;
    /** Renders the batch of the stamp once; wakes the consumer of "out" when it has sound. */
    void drive(int32_t timeStamp) noexcept override;
    /** Does nothing: the drive tick decides. */
    void wake(int32_t port, int32_t timeStamp) noexcept override;
    /** "FX_ResetCounter": rewinds the noise (a random start again) and restarts the level ramp. */
    void objectChanged(int id, int userId) override;

    int32_t getNumChannels() const noexcept { return fNumChannels; }
    const cNoiseTypeSet& getNoiseTypes() const noexcept { return fTypes; }
    /** The noise types, for a bench that supplies its own recordings. */
    cNoiseTypeSet& noiseTypes() noexcept { return fTypes; }
    int32_t getCurrentType() const noexcept { return fCurrentType; }
    const cAESamplePlayer& getPlayer() const noexcept { return fPlayer; }
    const cNoiseFXFollower& getFollower() const noexcept { return fFollower; }
    const cLinearBatchRamp& getLevelRamp() const noexcept { return fRamp; }
    const cBiquadCoeffs& getToneFilter() const noexcept { return fToneCoeffs; }
    bool isToneFilterActive() const noexcept { return fToneActive; }
    float getToneCompensation() const noexcept { return fToneGain; }
    /** The output frame of the last random start, -1 before one. */
    int32_t getStartFrame() const noexcept { return fStartFrame; }
    /** True while a random start waits. */
    bool isSeekPending() const noexcept { return fSeekPending; }
    /** The meter's samples per point. */
    int32_t getSamplesPerPoint() const noexcept { return fSamplesPerPoint; }
    /** Batches between "NonSilenceTick" writes. */
    int32_t getTickPeriod() const noexcept { return fTickPeriod; }

private:
    void renderBatch(int32_t timeStamp) noexcept;
    /** The noise of the batch in place of its pulled input (the block enabled, or fading). */
    void renderEnabled() noexcept;
    void selectType(int32_t type) noexcept;
    void updateLevelTarget() noexcept;
    void randomStart() noexcept;
    void updateTone() noexcept;
    void accumulatePeak(bool silentInput) noexcept;
    bool renderNoise() noexcept;
    void filterTone() noexcept;
    void writeMeter() noexcept;
    int32_t samplesPerPoint(float ms) const noexcept;

    Model::cFloatWrap fEnable;
    Model::cFloatWrap fNoiseType;
    Model::cFloatParam fNoiseLevel;
    Model::cFloatWrap fGateLevel;
    Model::cFloatWrap fDecayTime;
    Model::cFloatWrap fTone;
    Model::cFloatWrap fRandomSeekEnable;
    Model::cFloatParam fFollow;
    Model::cFloatParam fFollowThreshold;
    Model::cFloatParam fFollowGainComp;
    Model::cFloatParam fFollowAttack;
    Model::cFloatParam fFollowDecay0;
    Model::cFloatParam fFollowDecay1;
    Model::cFloatParam fFollowDecayCurve;
    Model::cFloatParam fFollowPreFilter;

    cNoiseTypeSet fTypes;
    Model::pStore fStore;
    cLinearBatchRamp fRamp;
    cStepLimiter fToneLimiter;
    float fLastTone = 0.5f;
    int32_t fCurrentType = -1;
    float fLevelTarget = 0.0f;
    float fLastNoiseLevel = -1.0f;
    bool fNoiseLevelChanged = true;
    cAESamplePlayer fPlayer;
    float fLevelFactor = 1.0f;

    float fToneX1[2] = {}, fToneX2[2] = {}, fToneY1[2] = {}, fToneY2[2] = {};
    cBiquadCoeffs fToneCoeffs;
    float fToneGain = 1.0f;
    float fToneGainPrevious = 1.0f;
    bool fToneActive = false;

    int fResetCounterId = -1;
    int fInstanceIdId = -1;

    int32_t fMeterPoints = 0;
    Model::cFloatWrap fMsPerPoint;
    float fLastMsPerPoint = 0.0f;
    float fPeak = 0.0f;
    int32_t fSamplesPerPoint = 1;
    int32_t fCountdown = 0;
    cModelArray fPeakArray;
    bool fMeterOn = false;
    Model::cFloatWrap fNonSilenceTick;
    int32_t fTickPeriod = 1;
    int32_t fTickCounter = 0;

    bool fSeekPending = true;
    int32_t fStartFrame = -1;
    cNoiseFXFollower fFollower;
    int fHostIsPlayingId = -1;

    /** Enable, cross-faded with the pulled input. */
    cEnableFade fSwitch;
    int32_t fLastTimeStamp = -1;
    cAudioBatchBuffer fBatch;
    bool fBusy = false;

    cConnection fInput;
    cConnection* fInputSlot = &fInput;
    cConnection* fOutput = nullptr;
    int fNumInChannelsId = -1;
    int32_t fPortChannels = 2;
    int32_t fNumChannels = 2;
};

/** The drive base of a priority: 80001 + 1000 × priority, or 80001 when that key would be negative or leave int32. */
int32_t noiseFXDriveBase(int32_t priority) noexcept;

/** Makes a noise FX block (type "cNoiseFX"). */
pBlock createNoiseFXBlock(const cCreateArguments& args);

} // namespace Block
