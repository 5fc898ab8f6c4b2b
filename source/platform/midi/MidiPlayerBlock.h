#pragma once
// The MIDI player block ("cMidiPlayer"): plays the patterns that scripts keep
// in the store ("<prefix>Events_<n>", 8-byte records in ticks of 1/1920
// quarter note), optionally in step with the host, mixed with the MIDI it
// receives (when "HandlesMidiIn" was set at construction) and with single
// events injected through "<prefix>EventsInjected" (taken and emptied in one
// atomic exchange of the store; the window's "sendMidiEvent" appends with the
// same operation, so no event is lost or sent twice). Its transport and pattern
// settings are synced members; it embeds a cAESequencer and is its model.
//
// Injected events leave at most kInjectedEventReserve a batch; the rest of a
// text taken waits in the block for the next batches, in order. The window
// lets at most kInjectedWaitingCap events wait in the object, so a text it
// wrote always fits beside one still leaving.
//
// It is driven every batch by the drive manager, so it plays whether or not
// anything pulls it. Everything after construction runs on the audio thread
// without allocating: the slot copies and the injected events have room
// reserved at construction, and what does not fit is cut.

#include <array>
#include <cstdint>
#include <vector>

#include "platform/midi/AESequencer.h"
#include "platform/midi/ModelSyncedParameters.h"
#include "platform/blocks/BlockSystemBlock.h"
#include "platform/blocks/MidiSoundingNotes.h"

namespace Block
{

class cMidiPlayerBlock final : public abcMidiFilter, public iModelTransfer, public abcModelSyncedParameters
{
public:
    /** Events each slot has room for; a longer pattern is cut to this. */
    static constexpr int32_t kSlotEventReserve = 100000;
    /** Injected events one batch sends; more wait for the next batches. */
    static constexpr int32_t kInjectedEventReserve = 1024;
    /** Most events a writer lets wait in the injection object (it drops the least harmful beyond). */
    static constexpr int32_t kInjectedWaitingCap = 8192;
    /** Injected events the block holds: a full waiting text beside one as full still leaving. A longer text
        (written past the cap) is cut to this. */
    static constexpr int32_t kInjectedHoldReserve = 2 * kInjectedWaitingCap;
    /** At most this many slots ("NumSlots" beyond it gives this many). */
    static constexpr int32_t kMaxSlots = 128;
    /** At most this many ticks pass in one batch (bounds the work of absurd tempi). */
    static constexpr int32_t kMaxTicksPerBatch = 1 << 16;

    explicit cMidiPlayerBlock(const cCreateArguments& args);
    ~cMidiPlayerBlock() override;

    /** Base preparation, then room for what one batch can emit. */
    void prepare(float sampleRate) override;
    /** Makes this batch's events (pulling its own output) and wakes the consumers when there are any. */
    void drive(int32_t timeStamp) noexcept override;

    // iModelTransfer, on the store's members.
    void PushMidiEvent(const PlugWrap::cMidiEvent* event) override;
    void GetTransport(cSequencerTransport* out) override;
    void GetSlot(int32_t slot, cSequencerSlot* out) override;
    void SetTransport(const cSequencerTransport* in) override;

    /** Pattern, injection and host objects first; the synced members through the base. */
    void objectChanged(int id, int userId) override;

    /** The number of slots. */
    int32_t getNumSlots() const noexcept { return fNumSlots; }
    /** The embedded sequencer. */
    const cAESequencer& getSequencer() const noexcept { return fSequencer; }

protected:
    void processMidiEvents(const cMidiBatch& input) noexcept override;
    void onSyncedParamChanged(int32_t index, int32_t type, int32_t id) override;
    void accessSyncedParam(int32_t index, const char** name, void* valueOut, const void* valueIn, int32_t* type,
                           float* defaultValue) override;

private:
    /** Play changed: all notes off and controller resets per channel, and on a stop the remembered input state. */
    void emitPlayChange() noexcept;
    /** A note-off for every note the pattern started and did not end yet. */
    void endSoundingNotes() noexcept;
    /** For a step forward of the pattern from `from` to `to` (ticks, the shorter way round a loop): the note-offs
        stepped over of notes that sound leave now. False when the step is not forward (nothing sent). */
    bool passSkippedNoteOffs(int32_t from, int32_t to) noexcept;
    /** Copies and empties the injection object in one atomic step, adding its events to those pending (a text
        the block cannot take without waiting, or that does not fit beside them, is taken at the next batch). */
    void takeInjected() noexcept;
    /** Reads the host objects and hands them to the sequencer. */
    void readHostTransport() noexcept;
    /** The zero-based slot "CurrentSlot" names. */
    int32_t currentSlotIndex() const noexcept;
    /** A float object's value, 0 when the object does not exist. */
    float readFloat(int id) const noexcept;

    /** Controller values, pitch-bend LSB and MSB and channel pressure of one channel; 0xFF is none. */
    static constexpr int32_t kChannelStateSize = 131;

    // Synced members, index order.
    bool fPlay = false;
    bool fSynced = false;
    bool fUseHostTempo = false;
    bool fLooped = true;
    float fPositionParam = 0.0f;
    float fCurrentSlot = 1.0f;
    float fTempoBPM = 120.0f;
    float fLengthPPQ = 0.0f;
    bool fHandlesMidiIn = true;

    cAESequencer fSequencer;
    int32_t fNumSlots = 1;
    std::vector<int> fEventsIds;
    std::vector<char> fSlotLoaded;
    std::vector<std::vector<cSequencerEvent>> fSlotEvents;
    int fInjectedId = -1;
    /** Injected events taken and not sent yet, from fPendingSent on. */
    std::vector<PlugWrap::cMidiEvent> fPending;
    size_t fPendingSent = 0;
    /** Tries at one notification before the injected text is left for the next batch. */
    static constexpr int kTakeAttempts = 4;
    /** The injected text was in another writer's way, or did not fit: taken at the next batch. */
    bool fInjectionPending = false;
    int fHostTempoId = -1;
    int fHostIsPlayingId = -1;
    int fHostFirstBeatOffsetId = -1;
    int fFreeRunningModeId = -1;
    int fHostPositionId = -1;
    int32_t fBatchCounter = 0;
    bool fTransportInSync = false;
    bool fSlotsLoaded = false;
    /** The pattern's notes sounding now. */
    cMidiSoundingNotes fSounding;
    /** The host jumped since the last batch. */
    bool fHostJumped = false;
    int fHostResyncPositionId = -1;
    bool fHostValuesCurrent = false;
    std::array<std::array<uint8_t, kChannelStateSize>, 16> fChannelState{};
};

/** Makes a cMidiPlayerBlock. */
pBlock createMidiPlayerBlock(const cCreateArguments& args);

} // namespace Block
