#pragma once
// The drum sampler's engine: it turns MIDI events into voices that play the
// multi-channel, multi-layer samples of kit pieces. It keeps the per-channel
// MIDI state (controllers, keys down, sustain and sostenuto), one parameter
// object per kit-piece slot of its configuration, a pool of 200 voices made
// up front and the store keys through which scripts and the window steer it.
//
// Threads:
// - Construction and destruction on the thread that makes and drops the block.
// - HandleMidiEvent, HandleNote, triggering, Render and the voice queries on
//   the audio thread: no allocation, no lock, no trace except verbose lines.
// - objectChanged (any change of "IdleTimerTick", a direct listener) on the
//   thread that changes it: the slots follow their selections and the
//   loading progress is measured, serialised by a mutex the audio thread
//   never takes.

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/PlugWrap/MidiEvent.h"
#include "tamber/sampler/KTSampler.h"
#include "platform/blocks/BlockSystemParams.h"
#include "platform/dsp/LinearBatchRamp.h"
#include "platform/model/Model.h"
#include "tamber/sampler/AEVoice.h"
#include "tamber/sampler/KPSlotParams.h"
#include "tamber/sampler/TestSampleDataSupplier.h"

class iTamberGlobals;

namespace Block
{

/** Voices an engine plays at most ("TotalVoiceCount" is clamped to it). */
constexpr int32_t kAEVoiceCount = 200;
/** Voices beyond kAEVoiceCount that only finish the fades of voices a new note takes over. */
constexpr int32_t kAEReleaseVoiceCount = 16;
/** Choke group of the voices started while the sustain pedal is down. */
constexpr int32_t kAESustainChokeGroup = -10;

/**
 * The kinds of a slot's samples, numbered as its selections (KPSelection, ReleaseKPSelection,
 * PedalDownKPSelection, NoisesKPSelection). A note is handled as kPlayed, kPedalDown or kPedalNoise, and a voice
 * keeps that number as its trigger kind.
 */
enum class eAENoteKind : int32_t
{
    kPlayed = 0,
    kRelease = 1,
    kPedalDown = 2,
    kPedalNoise = 3,
};

/** One row of the cubic (Catmull-Rom) interpolation table: the weights of frames n-1, n, n+1, n+2. */
struct alignas(16) cCubicRow
{
    float fWeights[4];
};

/** The process-wide table of 256 rows for the fractions r / 256, filled once on first use. */
const cCubicRow* cubicInterpolationTable();

/** A voice count from the store: truncated and limited to 1..200 (not a number gives 1). */
int32_t voiceCountOf(float value) noexcept;

/** The filter update interval for a store value: the largest power of two from 2 to 64 not above it (1..64). */
int32_t filterUpdateInterval(float value) noexcept;

/**
 * Whether voice belongs to group as a keymap entry means it: a choke group takes every voice started in it; 0 is no
 * group, so it takes only the ungrouped voices of the entry's own slot and stroke, never another note's sound.
 */
bool voiceInEntryGroup(const cAEVoice& voice, const cAEKeymapRecord& entry, int32_t group) noexcept;

/** The 200 voices and the counts that limit how many take part. */
class cAEVoicePool
{
public:
    cAEVoicePool(cRZAudioEngine* engine, const scAEGlobals& configuration);
    /** Destroys the voices from the last to the first. */
    ~cAEVoicePool();

    cAEVoicePool(const cAEVoicePool&) = delete;
    cAEVoicePool& operator=(const cAEVoicePool&) = delete;

    /**
     * Renders one batch: every silent flag set and every channel cleared, then each active voice adds itself (those
     * beyond the first fVoiceCount only finish fades). silentFlags: one bit per channel (bit c % 32 of word c / 32); channels: channelCount
     * buffers of 64 floats.
     */
    void Render(uint32_t* silentFlags, int32_t channelCount, float* const* channels) noexcept;
    /**
     * Takes the store's voice counts (audio thread): a change of any of them resets every voice. Called before a
     * batch's MIDI is handed over, so that notes of the batch that changes a count start in the new pool; Render
     * calls it again, which does nothing when the counts are unchanged.
     */
    void applyVoiceCounts() noexcept;

    std::vector<int32_t> fSlotCounts;
    std::vector<int32_t> fGroupCounts;
    std::vector<std::unique_ptr<cAEVoice>> fVoices;
    cRZAudioEngine* fEngine;
    std::vector<std::vector<int32_t>> fStrokeCounts;
    int32_t fSlotCount = 0;
    int32_t fVoiceCount = 20;
    int32_t fMinActive = 4;
    int32_t fMaxActive = 16;
    /** What a render's voices write for lanes that go nowhere, and their buffers for lanes with further outputs. */
    alignas(16) float fDiscard[64] = {};
    alignas(16) float fScratch[4][64] = {};
};

/**
 * The lowest-scoring voice among the first fVoiceCount that are active and whose kill flag equals killed, or -1.
 * Score: loudness in dB - 3 x voices of its stealing group - 3 x voices of its slot - 6 x voices of its slot and
 * stroke, the new note (slot, stroke) counted too. lowest and highest get the extreme scores.
 */
int32_t ChooseVoiceToSteal(cAEVoicePool& pool, bool killed, int32_t slot, int32_t stroke, float& lowest,
                           float& highest) noexcept;

class cRZAudioEngine final : public iOwnerCallbacks, public Model::iObserver
{
public:
    /**
     * Reads the configuration of args into configuration, makes a slot parameter object per slot, the voice pool
     * and the keys. A configuration or mixer error throws xRZFormatException; nothing of the engine remains.
     */
    cRZAudioEngine(const std::shared_ptr<scAEGlobals>& configuration, const cCreateArguments& args);
    /** Stops the idle tick, then releases the slots (their stacks), the voices and the rest. */
    ~cRZAudioEngine() override;

    cRZAudioEngine(const cRZAudioEngine&) = delete;
    cRZAudioEngine& operator=(const cRZAudioEngine&) = delete;

    // iOwnerCallbacks
    bool UpdateAnySlotActive() override;
    int32_t GetFilterEnvUpdateRate() override { return fFilterEnvUpdateRate; }
    void OnStacksChanged() override;
    /** The idle tick ("IdleTimerTick"). */
    void objectChanged(int id, int userId) override;

    /**
     * Renders one 64-sample batch into channelCount buffers of 64 floats (audio thread, at most once per batch
     * time stamp): reads the engine-wide controls, renders the voices and publishes "VoiceCounter". silentFlags
     * holds one bit per channel (bit c % 32 of word c / 32), set when the channel carries nothing; channelCount is
     * at most the configured channel count.
     */
    void Render(uint32_t* silentFlags, int32_t channelCount, float* const* channels) noexcept;
    /**
     * Takes the store's voice counts (audio thread): a change of any of them resets every voice. Called before a
     * batch's MIDI is handed over, so that notes of the batch that changes a count start in the new pool; Render
     * calls it again, which does nothing when the counts are unchanged.
     */
    void applyVoiceCounts() noexcept;

    /** One MIDI event of the current batch (audio thread). */
    void HandleMidiEvent(const PlugWrap::cMidiEvent& event) noexcept;
    /** Walks the keymap entries of a note-on or note-off played as mode (kPlayed, kPedalDown or kPedalNoise). */
    void HandleNote(const PlugWrap::cMidiEvent& event, eAENoteKind mode) noexcept;
    /**
     * Starts a voice for a chosen layer unless one of its enabled channels lacks its head (those are requested at
     * priority 2); true when a voice started.
     */
    bool TriggerLayer(float velocity, float gain, double rate, const cAEKeymapRecord& entry, cAEKPSlotParams& slot,
                      const tAESampleSlot& samples, const std::vector<float>& channelGains, int32_t timeStamp,
                      cAEVoice* reference, int32_t mode, const cAELayerRef& layer) noexcept;

    // Voice queries.
    /** Whether the voice still plays or rings; clears its fActive when not. */
    bool IsVoiceActive(cAEVoice& voice) noexcept;
    /** The voice's loudness in dB (-1000 when silent). */
    float GetVoiceLoudnessDb(cAEVoice& voice) noexcept;
    /** The voice's play position in seconds, or -1. */
    float GetVoicePositionSeconds(cAEVoice& voice) noexcept;
    /**
     * The loudest active, not killed voice of group with its level as a velocity, or null. With entry, the group is
     * taken as the entry means it (voiceInEntryGroup).
     */
    cAEVoice* FindLoudestVoiceInGroup(cAEVoicePool& pool, int32_t group, uint8_t& velocity,
                                      const cAEKeymapRecord* entry = nullptr) noexcept;

    cAEVoicePool& voicePool() noexcept { return *fVoicePool; }
    const tKPSlotList& slotParams() const noexcept { return fSlotParams; }
    const scAEGlobals& configuration() const noexcept { return *fGlobals; }

    // ---- Data (read by the block and the render) ----
    Model::ObserverHandle fObserverHandle;
    cTestSampleDataSupplier fTestSupplier{"test"};
    std::unique_ptr<cAEVoicePool> fVoicePool;
    float fSampleRate = -1.0f;
    bool fAnySlotActive = false;
    std::shared_ptr<scAEGlobals> fGlobals;
    tKPSlotList fSlotParams;
    Model::pStore fStore;
    int8_t fControllers[16][128] = {};
    uint8_t fNoteDownCount[16][128] = {};
    uint8_t fNoteSustained[16][128] = {};
    uint8_t fNoteSostenuto[16][128] = {};
    bool fPitchDirty = false;
    /** Written by the render, read by slot notifications on other threads: one relaxed word. */
    cRelaxed<int32_t> fFilterEnvUpdateRate{2};
    cLinearBatchRamp fPitchBendRamp;
    /** The smoothed bend in semitones of the last rendered batch. */
    float fSmoothedBend = 0.0f;
    cLinearBatchRamp fXModRamp;
    float fVibratoRate = 0.0f;
    float fVibratoDepth = 0.0f;
    float fXModValue = 0.0f;
    std::shared_ptr<iTamberGlobals> fServices;

    // Store ids, -1 when absent.
    int32_t fVoiceCounterId = -1;
    int32_t fTotalVoiceCountId = -1;
    int32_t fMinActiveVoiceCountId = -1;
    int32_t fMaxActiveVoiceCountId = -1;
    int32_t fTraceFilenamesId = -1;
    int32_t fLoadingProgressId = -1;
    int32_t fLoadingDataId = -1;
    int32_t fFilterEnvUpdateRateId = -1;
    int32_t fPitchBendId = -1;
    int32_t fPitchBendRangeUpId = -1;
    int32_t fPitchBendRangeDownId = -1;
    std::array<int32_t, 128> fNoteTuningIds{};
    int32_t fVibratoRateId = -1;
    int32_t fVibratoDepthId = -1;
    int32_t fVibratoXModId = -1;
    int32_t fXModId = -1;
    int32_t fFXResetCounterId = -1;
    int32_t fHostTempoId = -1;
    int32_t fHostPositionId = -1;

private:
    /** Kills every active voice (of the pool's first fVoiceCount) that is not killed yet and passes test. */
    template <typename Test>
    void killVoices(Test test) noexcept;
    void handleController(const PlugWrap::cMidiEvent& event) noexcept;
    void pseudoNotes(int32_t channel, int32_t onNote, int32_t offNote, int32_t time) noexcept;

    // The steps of HandleNote, entry by entry; a step that returns false drops the entry.
    struct cNote;
    struct cEntryLink;
    struct cLayerKind;
    struct cReference;
    /** The slot of entry when the entry answers channel and names a slot, else null. */
    cAEKPSlotParams* slotAnswering(const cAEKeymapRecord& entry, int32_t channel) const noexcept;
    /** Plays one keymap entry of note through the steps below. */
    void playEntry(const cNote& note, const cAEKeymapRecord& entry, cAEKPSlotParams& slot, cEntryLink& link) noexcept;
    /** The entry's sample kind and its gain; a note-off first lets the group's looping envelopes go. */
    bool chooseLayerKind(const cNote& note, const cAEKeymapRecord& entry, cAEKPSlotParams& slot,
                         cLayerKind& layerKind) noexcept;
    /** Moves the looping envelopes of the voices of the entry's group on to their release. */
    void releaseLoopingEnvelopes(const cNote& note, const cAEKeymapRecord& entry) noexcept;
    /** False for a linked entry after an unlinked one that started nothing; an unlinked entry opens a new link. */
    static bool followsLink(const cAEKeymapRecord& entry, cEntryLink& link) noexcept;
    /** Whether the slot is routed, not muted, soloed when any slot is, and has its selection of kind in use. */
    bool slotPlays(const cAEKPSlotParams& slot, eAENoteKind kind) const noexcept;
    /** The stack key of the entry's stroke, transposed and range-checked unless the note is a pedal noise. */
    static bool sampleKey(const cNote& note, const cAEKeymapRecord& entry, const cAEKPSlotParams& slot,
                          int32_t& key) noexcept;
    /** Multiplies the entry's gain object and controller gain into gainProduct; false when the gain is off. */
    bool applyEntryGains(const cNote& note, const cAEKeymapRecord& entry, float& gainProduct) noexcept;
    /** The voice a note-off or marked entry follows, with the layer and gains that come from it. */
    bool findReference(const cNote& note, const cAEKeymapRecord& entry, const cAEKPSlotParams& slot,
                       iMultiSample& ms, bool take, bool replacesGroup, int32_t key, cReference& reference) noexcept;
    /**
     * Ends the sounding voices of group as entry means it: kills them, or starts the release fade (scaled) of those
     * not fading.
     */
    void endGroup(const cNote& note, const cAEKeymapRecord& entry, int32_t group, bool kill,
                  float fadeScale) noexcept;
    /** The normalised velocity, lowered by the soft pedal for a note-on. */
    float softenedVelocity(const cNote& note, const cAEKPSlotParams& slot) const noexcept;
    /** The layer for the note's velocity by the slot's trigger style, with its gain times gainProduct. */
    static bool chooseVelocityLayer(const cNote& note, const cAEKPSlotParams& slot, iMultiSample& ms, bool take,
                                    float softVelocity, float gainProduct, cReference& reference,
                                    float& gain) noexcept;
    /** The voice gain: the reference's release gain, or the amplitude curve of the velocity. */
    static float noteGain(const cNote& note, const cAEKeymapRecord& entry, const cAEKPSlotParams& slot, bool take,
                          float softVelocity, float releaseGain, float gain) noexcept;
    /** The stack's pitch times the note's tuning. */
    double tunedRate(const cNote& note, iMultiSample& ms) noexcept;
    /** The layer's round-robin slot to play for the note. */
    static const tAESampleSlot* sampleSlotOf(const cNote& note, const cAEKPSlotParams& slot,
                                             iSampleDataLayer& layer) noexcept;
    bool AllocateAndStartVoice(float velocity, float gain, double rate, const cAEKeymapRecord& entry,
                               cAEKPSlotParams& slot, const tAESampleSlot& samples,
                               const std::vector<float>& channelGains, int32_t timeStamp, cAEVoice* reference,
                               eAENoteKind kind, const cAELayerRef& layer) noexcept;
    void StartVoice(cAEVoice& voice, float velocity, float gain, double rate, int32_t slotIndex, int32_t stroke,
                    int32_t stealGroup, int32_t chokeGroup, cAEKPSlotParams& slot, const tAESampleSlot& samples,
                    const std::vector<float>& channelGains, int32_t timeStamp, cAEVoice* reference, eAENoteKind kind,
                    const cAELayerRef& layer) noexcept;
    /** Starts the stereo layers whose channels the slot enables, at the stereo pitch times pe. */
    void StartStereoLayers(cAEVoice& voice, const cAEKPSlotParams& slot, double rate, float pe,
                           const tAESampleSlot& samples, const std::vector<float>& channelGains,
                           int32_t delay) noexcept;
    void StartStereoLayer(double rate, cAEStereoLayer& layer, iAESampleDataSupplier* left,
                          iAESampleDataSupplier* right, int32_t delay, const float (&leftGains)[4],
                          const float (&rightGains)[4]) noexcept;
    int32_t findOrCreate(const std::string& name, float defaultValue);
    float storeFloat(int32_t id) const noexcept { return id >= 0 ? fStore->getFloat(id) : 0.0f; }

    std::mutex fTickMutex;
    cAEStackStatusIds fStatusIds;
    int32_t fIdleTimerTickId = -1;
};

} // namespace Block
