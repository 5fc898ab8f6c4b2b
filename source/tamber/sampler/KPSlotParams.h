#pragma once
// One kit-piece slot of the drum sampler (kick, snare, …) as its voices see
// it: the live, converted copy of the slot's 127 store keys and of four keys
// per layer channel (pair) name, the routing of its nine layer players to
// the slot's output channels ("ChannelMixer"), the kit pieces selected for
// its four layer kinds with the stacks in use for each, and the walk over
// those stacks that measures how much of them is resident.
//
// Keys are the block prefix + slot name + "_" + key name; a key that does not
// exist is made with its default, one that exists keeps its value, and every
// key takes effect from construction on.
//
// Threads:
// - objectChanged runs on the thread that delivers the block's store
//   notifications (the audio thread, at the start of a batch, for blocks of
//   the engine's graph; another thread for blocks the window makes). Every
//   field the voices read is a relaxed word (cRelaxed) or a shape written
//   word by word, so the audio thread may read it at any time.
// - The selected and current kit-piece ids and the player flags are written
//   with single atomic stores. A change of "ChannelMixer" only publishes
//   routing and player flags; the stacks' use counts change on one thread
//   alone: the engine's idle tick (runKitPieceIdleTick), which re-takes the
//   stacks for a new player set and follows new selections, serialised per
//   engine by a mutex the audio thread never takes.
// - A refused "ChannelMixer" met on the audio thread is counted and reported
//   by the next idle tick.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tamber/sampler/KTSampler.h"
#include "platform/blocks/BlockSystemParams.h"
#include "platform/model/Model.h"
#include "tamber/globals/MultiSample.h"
#include "tamber/sampler/RelaxedValue.h"
#include "tamber/sampler/SamplerEnvelope.h"
#include "utilities/AudioThreadFailures.h"

class iTamberGlobals;

namespace Block
{

/** Per-slot keys before the channel keys. */
constexpr int32_t kKPSlotKeyCount = 127;
/** Channel-mix records of a slot: one per layer channel (pair) name 1..8. */
constexpr int32_t kKPSlotPairs = 8;
/** Layer players of a voice: 0 the mono layer, 1..8 the stereo layers' players. */
constexpr int32_t kKPSlotPlayers = 9;
/** Layer kinds: 0 main, 1 release, 2 pedal down, 3 noises. */
constexpr int32_t kKPSlotKinds = 4;
/** EQ bands of a slot. */
constexpr int32_t kKPSlotEqBands = 12;
/** Load items a slot counts and tests at most. */
constexpr int32_t kKPSlotMaxLoadItems = 1024;
/** Items one idle tick tests at most per slot. */
constexpr int32_t kKPSlotLoadTestsPerTick = 32;
/** Frames of a sample's head: resident before a voice may start it. */
constexpr int32_t kAESampleHeadFrames = 32768;

/** The slot gains' level curve: 0 below 0.005, else 10^((-1/v + 18 v - 7) / 20), 1.0 (0 dB) at 0.5. */
float slotGainDb18(float v) noexcept;

/** What a slot asks of the engine that owns it. */
class iOwnerCallbacks
{
public:
    /** Recomputes whether any slot is soloed, keeps it and returns it. */
    virtual bool UpdateAnySlotActive() = 0;
    /** The interval in samples at which voices step their filter envelopes. */
    virtual int32_t GetFilterEnvUpdateRate() = 0;
    /** A slot switched the stacks of a layer kind: the effects restart and loading is measured again. */
    virtual void OnStacksChanged() = 0;

protected:
    ~iOwnerCallbacks() = default;
};

/** The level, pan, width and polarity of one layer channel of a slot, as four stereo gains. */
struct cAEChannelMix
{
    /** Linear gain, signed by fSign. */
    cRelaxed<float> fLevel{1.0f};
    /** -1 (left) .. 1 (right). */
    cRelaxed<float> fPan{0.0f};
    /** -1 (swapped) .. 1 (full stereo). */
    cRelaxed<float> fWidth{1.0f};
    /** +1, or -1 when inverted. */
    cRelaxed<float> fSign{1.0f};
    /** Left source to left output, right source to left output, left to right, right to right. */
    cRelaxed<float> fLeftToLeft{1.0f};
    cRelaxed<float> fRightToLeft{0.0f};
    cRelaxed<float> fLeftToRight{0.0f};
    cRelaxed<float> fRightToRight{1.0f};
};

/**
 * Reads a "ChannelMixer" text into the lane of each of the 17 output columns:
 * integers each followed by one space (a number without its space is
 * ignored), at most 17, columns without one -1; the empty text (or one
 * starting with NUL) is the identity. False, with map unspecified, when an
 * entry lies outside -1..16. Reads at most length bytes, stops at a NUL.
 */
bool parseChannelMixer(const char* text, int32_t length, int32_t (&map)[kKPSlotChannels]) noexcept;

class cAEKPSlotParams final : public Model::iObserver
{
public:
    /**
     * Finds or creates the slot's keys in args.fStore, listens to them on args.fObserverHandle and applies their
     * values; pairNames are the configuration's layer channel names (the first eight have channel keys). A
     * "ChannelMixer" entry outside -1..16 throws xRZFormatException "Invalid Channel-Mixer"; nothing stays
     * registered then.
     */
    cAEKPSlotParams(cAEKPSlot& slot, const cCreateArguments& args, iOwnerCallbacks* owner,
                    const std::vector<std::string>& pairNames);
    /** Releases every kind's stacks and withdraws the listeners. The owner's idle tick must have stopped. */
    ~cAEKPSlotParams() override;

    cAEKPSlotParams(const cAEKPSlotParams&) = delete;
    cAEKPSlotParams& operator=(const cAEKPSlotParams&) = delete;

    /** A change of one of the slot's keys or of "SampleRate". */
    void objectChanged(int id, int userId) override;

    /** Re-reads the "ChannelMixer" text of store object id and publishes the new routing and player flags. */
    void UpdateChannelMixer(int32_t id);
    /**
     * Switches kind's stacks from the current to the selected kit-piece id: the new stacks are taken (+1) and
     * requested, then the old ones released with the players they were taken with. Without players the switch
     * happens only when the ids differ, with the players in use; with players (9 flags) the stacks are re-taken
     * with them even when the ids are equal. Idle tick (or destructor) only.
     */
    void UpdateStacksPointer(int32_t kind, const int32_t* players = nullptr);
    /** The idle tick's part for this slot: re-takes the stacks for a new player set, follows new selections. */
    void FollowSelections();

    /** Number of load items: one per existing stack of each selected kind and stroke. Idle tick only. */
    int32_t GetLoadItemCount();
    /** True when the stack of load item has its heads (or, without headsOnly, all) resident. Idle tick only. */
    bool IsLoadItemReady(int32_t item, bool headsOnly);

    /** Kit-piece id selected for kind. */
    int32_t selectedId(int32_t kind) const noexcept;
    /** Kit-piece id whose stacks are in use for kind. */
    int32_t currentId(int32_t kind) const noexcept;
    /** Whether player p has at least one lane in use. */
    bool playerEnabled(int32_t player) const noexcept;
    /** The players' flags, as one snapshot. */
    void copyPlayerFlags(int32_t (&flags)[kKPSlotPlayers]) const noexcept;
    /** Number of registered keys: 127 and four per channel name with a record. */
    int32_t keyCount() const noexcept { return fKeyCount; }
    /** The configured slot. */
    const cAEKPSlot& slot() const noexcept { return *fSlot; }
    /** For the idle: the next refused "ChannelMixer" the audio thread noted, not reported before. */
    std::optional<cAudioThreadFailure> takeAudioThreadFailure() { return fFailures.takeNew(); }

    // ---- Parameter fields (read by the voices) ----
    cRelaxed<float> fReleaseGain, fPedalDownGain, fNoisesGain;
    cRelaxed<bool> fSolo, fMute;
    cRelaxed<float> fLevel, fMicBalance;
    cRelaxed<bool> fEnvFiltersEnable, fResponseEnable, fPitchEnable;
    cRelaxed<float> fPitchSemitones, fPitchCoarse, fPitchRoomOffset;
    cRelaxed<bool> fPitchEnvEnable;
    cRelaxed<float> fPitchEnvOffset, fPitchEnvHold, fPitchEnvRelease, fPitchEnvVelSens;
    cRelaxed<bool> fAmpEnvEnable;
    cRelaxed<float> fAmpAttack, fAmpDecay, fAmpSustainHold, fAmpRelease;
    cRelaxed<float> fAmpVelToAttack, fKeyToVolume;
    cRelaxed<bool> fFilterEnable;
    cRelaxed<float> fFilterType, fFilterCutoff, fFilterXModToCutoff, fFilterKeyToCutoff, fFilterVelToCutoff,
        fFilterResonance, fFilterDrive;
    cRelaxed<bool> fFilterEnvEnable;
    cRelaxed<float> fFilterEnvDepth;
    cRelaxed<float> fFilterEnvAttack, fFilterEnvDecay, fFilterEnvSustainHold, fFilterEnvRelease;
    cRelaxed<float> fFilterEnvVelToAmount, fFilterEnvVelToAttack;
    cRelaxed<bool> fHiLoEnable;
    cRelaxed<float> fLoFreq{20.0f}, fHiFreq{20000.0f};
    cRelaxed<bool> fNoteOffMode;
    cRelaxed<float> fMuteTime{0.06f}, fHalfMuteTime{0.24f};
    cRelaxed<float> fLongerCrossFade;
    cRelaxed<float> fAmpByVelMin, fAmpByVelMax{1.0f}, fAmpByVelCurve{0.5f};
    cRelaxed<float> fLayerByVelMin, fLayerByVelMax{1.0f}, fLayerByVelCurve{0.5f};
    cRelaxed<int32_t> fRateShift;
    cRelaxed<float> fRateFactor{1.0f};
    cRelaxed<int32_t> fNoteTranspose, fDisableReleaseFromKey{128}, fNoteRangeLow, fNoteRangeHigh{127};
    cRelaxed<float> fSoftPedalAmount{0.5f};
    cRelaxed<int32_t> fTrigStyle;
    cRelaxed<bool> fUseAlts{true};
    cRelaxed<bool> fEqEnable;
    cRelaxed<float> fEqBandFreq[kKPSlotEqBands], fEqBandGain[kKPSlotEqBands], fEqBandQ[kKPSlotEqBands];
    cRelaxed<float> fEqEnvEnable, fEqEnvReleaseTime;

    // ---- Derived values ----
    /** 40 Hz smoothing coefficient at the sample rate. */
    cRelaxed<float> fGainRamp;
    /** One-pole coefficients of the tone stage (1 and 0 pass the signal through). */
    cRelaxed<float> fToneLowPass{1.0f}, fToneHighPass{0.0f};
    /** Per-sample fade steps of a killed voice and of a released one. */
    cRelaxed<float> fKillStep, fReleaseStep;
    /** Rate factors of the mono layer and of the stereo layers. */
    cRelaxed<float> fMonoPitchFactor{1.0f}, fStereoPitchFactor{1.0f};
    /** Last "SampleRate" value (44100 until one is known). */
    cRelaxed<float> fSampleRate{44100.0f};
    /** The amplitude envelope's cached decay-start stage; -1 = recompute. */
    cRelaxed<int32_t> fAmpDecayStartStage{-1};

    /** Per pair name 1..8 (index 0 is pair 1). */
    cAEChannelMix fChannelMix[kKPSlotPairs];

    // ---- Routing (published together by UpdateChannelMixer) ----
    /** For each output column, the voice output lane feeding it, or -1. */
    cRelaxed<int32_t> fMixerMap[kKPSlotChannels];
    /** For each lane, the first output channel it goes to, or -1. */
    cRelaxed<int32_t> fOutputChannel[kKPSlotChannels];
    /** For each lane, up to 17 more output channels, ended by -1. */
    cRelaxed<int32_t> fExtraOutputs[kKPSlotChannels][kKPSlotChannels + 1];
    /** Any player has a lane. */
    cRelaxed<bool> fRouted;

    // ---- Envelope shapes (pitch, modulation (EQ), amplitude, filter) ----
    cAEEnvelopeShape fPitchEnvShape, fModEnvShape, fAmpEnvShape, fFilterEnvShape;

    // ---- Loading walk (idle tick only) ----
    int32_t fLoadItemCount = 0;
    int32_t fLoadDoneCount = 0;
    uint8_t fLoadDone[kKPSlotMaxLoadItems] = {};
    int32_t fLoadCursor = 0;
    int32_t fLoadWalkItem = 0;
    int32_t fLoadWalkKind = 0;
    int32_t fLoadWalkStroke = 0;

private:
    /** Finds or creates a float key with its default (or "ChannelMixer" as a string), listens and applies it. */
    int32_t bindKey(const std::string& name, int32_t userId, float defaultValue, bool isString);
    /** Applies key userId (0..126, or a channel key from 127) with value v at sample rate sr. */
    void applyKey(int32_t userId, float v, float sr);
    void applyChannelKey(int32_t userId, float v);
    void applySelection(int32_t kind, float v);
    void applySampleRate(float sr);
    void updateFadeSteps(float sr);
    void updateToneCoefficients(float sr);
    void updatePitchFactors();
    void updateEnvelopeRates(float sr);
    void updateLoopStages();
    /** Withdraws every listener registered so far. */
    void removeListeners() noexcept;
    /** Stack of kit piece id for stroke position s of the slot, or empty. */
    std::shared_ptr<iMultiSample> stackOf(int32_t id, int32_t strokePosition) const;

    Model::pStore fStore;
    Model::ObserverHandle fHandle;
    std::string fPrefix;
    int32_t fKeyCount = kKPSlotKeyCount;
    int32_t fSampleRateId = -1;
    cAEKPSlot* fSlot;
    volatile int32_t fSelectedId[kKPSlotKinds] = {};
    volatile int32_t fCurrentId[kKPSlotKinds] = {};
    volatile int32_t fPlayerEnabled[kKPSlotPlayers] = {};
    std::shared_ptr<iTamberGlobals> fGlobals;
    iOwnerCallbacks* fOwner;
    /** Store id of every registered key, by user id. */
    std::vector<int32_t> fKeyIds;
    /** True until the constructor has applied every key: a bad "ChannelMixer" then throws. */
    bool fConstructing = true;
    // Per kind, whether the current id's stacks hold a use count and with which players they were taken (idle
    // tick and destructor only): a release always matches its take, whatever the players are meanwhile.
    bool fHolding[kKPSlotKinds] = {};
    int32_t fHeldPlayers[kKPSlotKinds][kKPSlotPlayers] = {};
    cAudioThreadFailures fFailures;
};

/** The slots of one engine, in configuration order. */
using tKPSlotList = std::vector<std::shared_ptr<cAEKPSlotParams>>;

/** Store ids of what an engine publishes about its stacks; -1 while not looked up. */
struct cAEStackStatusIds
{
    /** "FX_ResetCounter" (unprefixed). */
    int32_t fResetCounterId = -1;
    /** Prefixed "LoadingProgress" and "LoadingData". */
    int32_t fLoadingProgressId = -1;
    int32_t fLoadingDataId = -1;
};

/**
 * What an engine's OnStacksChanged does: nothing while the reset counter's id is -1; otherwise adds 1 to it,
 * sets "LoadingProgress" to 0 and "LoadingData" to 1.
 */
void publishStacksChanged(Model::iStore& store, const cAEStackStatusIds& ids);

/**
 * The engine's idle tick (any change of "IdleTimerTick", on the thread that made it): under tickMutex, reports
 * what the audio thread noted, lets every slot follow its selections and player set, then UpdateLoadingState.
 */
void runKitPieceIdleTick(std::mutex& tickMutex, const tKPSlotList& slots, Model::iStore& store,
                         const cAEStackStatusIds& ids, iTamberGlobals* globals);

/**
 * One step of the loading progress over the slots' load items: starts a pass when "LoadingProgress" is 0, tests
 * at most 32 items per slot, raises "LoadingProgress" to the share of items found ready, and drops
 * "LoadingData" once progress is complete and the sample manager is idle. Idle tick only.
 */
void UpdateLoadingState(const tKPSlotList& slots, Model::iStore& store, const cAEStackStatusIds& ids,
                        iTamberGlobals* globals);

} // namespace Block
