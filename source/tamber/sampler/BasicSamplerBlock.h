#pragma once
// The basic multi-slot sampler ("cBasicSampler"): a fixed number of slots,
// each holding one sample that the window hands over through the store
// (`cSampleSourceConsumer`) and answering one MIDI note, all sharing one pool
// of voices (`cSamplerVoice`). It mixes every slot into "out", or with the
// argument "multiout" gives every slot an output of its own ("o00", "o01",
// …) and then renders once per time stamp, driven by the drive manager.
//
// MIDI arrives once per batch before rendering; per-slot delays may push an
// event into later batches through a queue of fixed capacity (events beyond
// it are dropped and counted, note-offs last). A slot's note-off takes the
// same road as its note-on; all-sound-off and all-notes-off also cut the
// notes still waiting there. Slots re-derive their values lazily when one
// of their objects changed; a change of a slot's list, start offset or end
// ends its voices at once, each over a 5 ms fade on the sample and region it
// played (rendered ahead, as below). A sounding voice that a new note takes
// over (retrigger or steal) fades out over 5 ms in a fading voice of its own
// while the new note starts. When notes come faster than the fades end and
// every fading voice is busy, the fade nearest its end is rendered ahead into
// a short tail that the next batches add in, so no fade is cut short (a batch
// renders ahead at most what a full pool of voices costs; past that the
// quietest fade is cut and counted).
//
// Construction and destruction on the graph's building thread; prepare,
// process, drive, wake and the change notifications (queued, flushed by the
// engine at the start of each batch) on the audio thread, allocation-free
// (prepare sizes the queue and the tails, allocating only the first time or
// when a higher rate needs longer tails).

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/blocks/BlockSystemBlock.h"
#include "platform/model/ModelFloatParam.h"
#include "tamber/sampler/SampleSourceHandOver.h"
#include "tamber/sampler/SamplerEnvelopeParams.h"
#include "tamber/sampler/SamplerVoice.h"
#include "platform/PlugWrap/MidiEvent.h"

namespace Block
{

class cBasicSamplerBlock;

/** One slot: its store objects, its parameters and the values its voices read. */
class cBasicSamplerSlot final : public cSamplerSlotValues
{
public:
    /** Makes the slot's objects under "<block prefix>Slot<index + 1>_" and listens with user id index + 3. */
    cBasicSamplerSlot(cBasicSamplerBlock& block, const cCreateArguments& blockArgs, int32_t index,
                      bool triggerFeedback);
    /** Stops listening. */
    ~cBasicSamplerSlot() override;

    cBasicSamplerSlot(const cBasicSamplerSlot&) = delete;
    cBasicSamplerSlot& operator=(const cBasicSamplerSlot&) = delete;

    /** Takes the engine's rate and becomes stale. */
    void prepare(float sampleRate) noexcept;
    /** Re-derives the values when stale; withPitch computes the pitch once per batch. */
    void refresh(bool withPitch) noexcept override;
    /** Writes the trigger counter and velocity into "TriggedFeedback". */
    void triggerFeedback(int32_t velocity) noexcept override;
    /** Moves the pitch flags on by one batch. */
    void shiftPitchFlags() noexcept;
    /** True when one of id's change stops the slot's voices at once (list, offset, end). */
    bool stopsVoices(int id) const noexcept;

    const std::string& getPrefix() const noexcept { return fPrefix; }
    const cSampleSourceConsumer& getSource() const noexcept { return fSource; }

    bool fStale = true;
    int32_t fNoteNumber = -1;
    bool fGate = false;
    bool fMonophonic = false;
    // Read raw when a note arrives (no notification).
    Model::cFloatParam fMidiDelay;
    Model::cFloatParam fBlockedBy;
    Model::cFloatParam fMuteGroup;
    Model::cFloatParam fMute;
    Model::cFloatParam fSolo;

private:
    void derive() noexcept;
    void readUnlistened() noexcept;

    cBasicSamplerBlock& fBlock;
    Model::pStore fStore;
    Model::ObserverHandle fHandle;
    std::string fPrefix;
    cSampleSourceConsumer fSource;
    int fOffsetId = -1;
    int fEndPosId = -1;
    int fLoopPosId = -1;
    int fFadeInId = -1;
    int fFadeOutId = -1;
    int fSampleRateId = -1;
    Model::cFloatParam fLevelLLParam;
    Model::cFloatParam fLevelRRParam;
    Model::cFloatParam fLevelLRParam;
    Model::cFloatParam fLevelRLParam;
    Model::cFloatParam fPitch;
    Model::cFloatParam fNoteNumberParam;
    Model::cFloatParam fMonoPhonicParam;
    Model::cFloatParam fVelToSampleStart;
    Model::cFloatParam fVelToVolDynamic;
    Model::cFloatParam fPlayModeParam;
    Model::cFloatParam fGateOnNoteOff;
    Model::cFloatParam fSampleHalfAmpPos;
    Model::cFloatParam fSampleExtendFactor;
    Model::cFloatParam fSampleFadeLoopMs;
    Model::cFloatParam fSpreadAmount;
    Model::cFloatParam fSpreadModeParam;
    Model::cFloatParam fTriggedFeedback;
    bool fHasTriggedFeedback = false;
    cSamplerEnvelopeParams fEnvelope;
    std::vector<int> fListened;
    int32_t fCachedOffset = -999;
    int32_t fCachedEnd = -999;
    int32_t fCachedFadeIn = -1;
    int32_t fCachedFadeOut = -1;
    float fRateRatio = 1.0f;
    bool fPitchThisBatch = false;
    bool fPitchPreviousBatch = false;
};

class cBasicSamplerBlock final : public abcBlock, public Model::iObserver
{
public:
    /** Delayed events the queue holds at most. */
    static constexpr size_t kQueueCapacity = 12700;
    /** Slots and voices a block makes at most ("NumSlots" and "NumVoices" are clamped). */
    static constexpr int32_t kMaxSlots = 128;
    static constexpr int32_t kMaxVoices = 256;

    explicit cBasicSamplerBlock(const cCreateArguments& args);
    /** Leaves the drive manager and stops listening before the members go. */
    ~cBasicSamplerBlock() override;

    /** Reserves the event queue and the fade tails, takes the rate into every slot and recomputes the block values. */
    void prepare(float sampleRate) override;
    /** Renders the batch and fills the requested output's batch. */
    void process(int32_t port, cAudioBatchBuffer& batch) noexcept override;
    /** Does nothing (no MIDI output). */
    void processMidi(int32_t port, cMidiBatch& batch) noexcept override;
    /** With "multiout": renders, wakes the outputs of slots that sounded and disables its drive entry. */
    void drive(int32_t timeStamp) noexcept override;
    /** Wakes the consumers of "out", or with "multiout" enables the drive entry. */
    void wake(int32_t port, int32_t timeStamp) noexcept override;
    /** 1: block values; 2: solo; slot index + 3: that slot is stale (list, offset, end: its voices fade out). */
    void objectChanged(int id, int userId) override;

    const cSamplerBlockValues& getValues() const noexcept { return fValues; }
    /** Mute groups spare voices younger than this many samples. */
    int32_t getMuteBlockSamples() const noexcept { return fMuteBlockSamples; }
    double getEngineRate() const noexcept { return fRate; }
    int32_t getSlotCount() const noexcept { return static_cast<int32_t>(fSlots.size()); }
    cBasicSamplerSlot& getSlot(int32_t index) noexcept { return *fSlots[static_cast<size_t>(index)]; }
    int32_t getVoiceCount() const noexcept { return static_cast<int32_t>(fVoices.size()); }
    const cSamplerVoice& getVoice(int32_t index) const noexcept { return fVoices[static_cast<size_t>(index)]; }
    size_t getQueuedCount() const noexcept { return fQueue.size(); }
    size_t getQueueCapacity() const noexcept { return fQueue.capacity(); }
    /** Delayed events dropped because the queue was full. */
    int64_t getDroppedEvents() const noexcept { return fDroppedEvents; }
    /** Fades cut short because every fading voice was busy and the batch had rendered ahead its share. */
    int64_t getCutFades() const noexcept { return fCutFades; }
    bool isMultiOut() const noexcept { return fMultiOut; }
    bool isAnySoloed() const noexcept { return fAnySoloed; }

private:
    void computeBlockValues() noexcept;
    void midiIntake() noexcept;
    void handleEvent(const PlugWrap::cMidiEvent& event, bool delayed) noexcept;
    void noteOn(const PlugWrap::cMidiEvent& event, bool delayed) noexcept;
    void noteOff(const PlugWrap::cMidiEvent& event, bool delayed) noexcept;
    /** Queues event for slot alone, delay samples later. */
    void queueEvent(const PlugWrap::cMidiEvent& event, int32_t delay, size_t slot) noexcept;
    int32_t slotDelay(cBasicSamplerSlot& slot) noexcept;
    void shiftPitchFlags() noexcept;
    void renderAll(int32_t timeStamp) noexcept;
    /** Moves a sounding voice's note to a fading voice that fades it out over a few milliseconds. */
    void takeOver(cSamplerVoice& voice) noexcept;
    /** Ends every voice of slot over the short fade, rendered ahead on the values the slot holds now. */
    void fadeOutSlotVoices(cBasicSamplerSlot& slot) noexcept;
    /** Renders the rest of fading's fade into the tail of its output and stops it. */
    void renderAhead(cSamplerVoice& fading) noexcept;
    /** Adds the tail's batch of output (0, or the slot with "multiout") to left and right; false when it has none. */
    bool addTail(size_t output, float* left, float* right) noexcept;

    Model::pStore fStore;
    bool fMultiOut = false;
    bool fTriggerFeedback = false;
    Model::cFloatParam fNumSlots;
    Model::cFloatParam fNumVoices;
    Model::cFloatParam fVelToVolDynamic;
    Model::cFloatParam fVelToSampleStartMaxOffset;
    Model::cFloatParam fVelToSampleStartVelocityLimit;
    Model::cFloatParam fMuteSlotsBlockTime;
    Model::cFloatParam fIgnoreCCAllOff;
    Model::cFloatParam fGlobalPitch;
    std::vector<int> fListened;
    cSamplerBlockValues fValues;
    double fRate = 44100.0;
    int32_t fMuteBlockSamples = 0;
    bool fAnySoloed = false;
    std::vector<std::unique_ptr<cBasicSamplerSlot>> fSlots;
    std::vector<cSamplerVoice> fVoices;
    /** One per voice: notes taken over by a new note fade out here, out of reach of note-offs and stealing. */
    std::vector<cSamplerVoice> fFadingVoices;
    /** One per voice: when its note was struck, counted in notes started (a voice to steal is the oldest). */
    std::vector<uint64_t> fVoiceStarts;
    uint64_t fStartCount = 0;
    // Fades rendered ahead: per output (one, or one per slot with "multiout") a ring of fTailBatches batches of two
    // channels from fTailAt (the current batch) on, and how many of them hold audio.
    std::vector<float> fTails;
    std::vector<int32_t> fTailLeft;
    int32_t fTailBatches = 0;
    int32_t fTailAt = 0;
    int32_t fRenderedAhead = 0; // voice batches rendered ahead for this batch (changes flushed before it included)
    int64_t fCutFades = 0;
    std::vector<PlugWrap::cMidiEvent> fQueue;
    int64_t fDroppedEvents = 0;
    cConnection fMidiIn;
    cConnection* fMidiInSlot = &fMidiIn;
    cConnection* fOut = nullptr;
    // With "multiout": two 64-sample buffers per slot, the slots' outputs and what sounded.
    std::vector<float> fSlotBuffers;
    std::vector<cConnection*> fSlotOutputs;
    std::vector<uint8_t> fSlotSounded;
    int32_t fLastRenderStamp = -1;
};

/** Makes a basic sampler block (type "cBasicSampler"). */
pBlock createBasicSamplerBlock(const cCreateArguments& args);

} // namespace Block
