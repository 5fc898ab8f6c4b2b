#pragma once
// A player of short MIDI patterns ("slots") in ticks of 1/1920 quarter note.
// It emits the events of the current slot with their sample offsets inside
// the batch it is driven for, loops or stops at the pattern length and,
// synced, follows the host's play state and position. It owns no store
// object: the owner gives it the patterns and the transport through
// iModelTransfer and receives the events and the new transport back through
// it, synchronously, on the audio thread. Nothing here allocates or throws
// once the slot records exist.

#include <cstdint>
#include <vector>

#include "platform/PlugWrap/MidiEvent.h"

namespace Block
{

/** Musical time inside the MIDI blocks: ticks per quarter note. */
constexpr int32_t kTicksPerQuarterNote = 1920;

/** The transport as the model keeps it. */
struct cSequencerTransport
{
    /** Playing. */
    bool fPlay = false;
    /** Follow the host: its play state and, on a jump, its position. */
    bool fSynced = false;
    /** Advance at the host tempo instead of the pattern tempo. */
    bool fUseHostTempo = false;
    /** Wrap at the pattern length instead of stopping. */
    bool fLooped = false;
    /** fPosition is to be taken over. */
    bool fPositionValid = false;
    /** Pattern position in ticks. */
    int32_t fPosition = 0;
};

/** One pattern event as patterns are stored: 8 bytes, sorted by time within a slot. */
struct cSequencerEvent
{
    /** Ticks from the pattern start. */
    int32_t fTime = 0;
    uint8_t fStatus = 0;
    uint8_t fData1 = 0;
    uint8_t fData2 = 0;
    /** Not used by the sequencer. */
    uint8_t fSpare = 0;
};

static_assert(sizeof(cSequencerEvent) == 8, "patterns are stored as 8-byte records");

/** One slot as the owner describes it; the events stay the owner's until its next GetSlot of that slot. */
struct cSequencerSlot
{
    /** Pattern tempo in beats per minute. */
    float fTempo = 0.0f;
    /** Pattern length in ticks. */
    int32_t fLength = 0;
    /** Number of events. */
    int32_t fEventCount = 0;
    /** The events, null when there are none. */
    const cSequencerEvent* fEvents = nullptr;
};

/** What the sequencer asks of its owner. */
class iModelTransfer
{
public:
    /** Fills out from the model. */
    virtual void GetTransport(cSequencerTransport* out) = 0;
    /** Fills out with zero-based slot. */
    virtual void GetSlot(int32_t slot, cSequencerSlot* out) = 0;
    /** Writes the transport back to the model. */
    virtual void SetTransport(const cSequencerTransport* in) = 0;
    /** Appends one event to the current batch. */
    virtual void PushMidiEvent(const PlugWrap::cMidiEvent* event) = 0;

protected:
    ~iModelTransfer() = default;
};

class cAESequencer
{
public:
    cAESequencer() = default;
    virtual ~cAESequencer() = default;

    cAESequencer(const cAESequencer&) = delete;
    cAESequencer& operator=(const cAESequencer&) = delete;

    /** Attaches model, reads the transport, makes numSlots slot records (at least none), fills them and picks currentSlot. */
    void SetModelTransfer(iModelTransfer* model, int32_t numSlots, int32_t currentSlot);
    /** Takes the host's transport (positions in ticks); synced, a start or a jump relocates the pattern. */
    void UpdateHostTransport(bool hostPlaying, int32_t hostPosition, int32_t firstBeatOffset, float hostTempo);
    /** Advances by ticks over numSamples samples from position, emitting the events passed, and writes back. The
        note endings on the length are emitted too: looped at the wrap (a note-on there never, nor past it; an ending
        past it when it ends a note begun within the length), else before the stop. */
    void InternalDriveSequencer(int32_t startSample, int32_t numSamples, int32_t position, int32_t ticks);

    /** Reads the transport from the model into this sequencer (position taken over when valid). */
    void ReadTransport();
    /** Refills every slot record from the model and picks currentSlot (zero-based). */
    void ReloadSlots(int32_t currentSlot);

    /** The slot records. */
    const std::vector<cSequencerSlot>& getSlots() const noexcept { return fSlots; }
    /** The zero-based slot played; outside the records the pattern is empty. */
    int32_t getCurrentSlot() const noexcept { return fCurrentSlot; }
    /** The transport last read from the model. */
    const cSequencerTransport& getTransport() const noexcept { return fTransport; }
    /** The pattern length: that of slot 0 (0 without slots). */
    int32_t getLength() const noexcept { return fSlots.empty() ? 0 : fSlots[0].fLength; }

    // The owner reads and writes these directly.
    /** Tempo of the last host update (bpm). */
    float fHostTempo = 120.0f;
    /** Play state of the last host update. */
    bool fHostPlaying = false;
    /** Set when playing began while the host played; the next drive restarts the fraction. */
    bool fStarted = false;
    /** The running position in ticks. */
    int32_t fPosition = 0;
    /** Carried part of a tick, 0 ≤ fraction < 1. */
    double fFraction = 0.0;

private:
    /** At a wrap: the note endings of events[first ... count) (all past length) that end notes the events before
        first left sounding, at offset. */
    void sendEndingsPastLength(const cSequencerEvent* events, int32_t first, int32_t count, int64_t length,
                               int32_t offset);

    std::vector<cSequencerSlot> fSlots;
    int32_t fCurrentSlot = 0;
    cSequencerTransport fTransport;
    iModelTransfer* fModel = nullptr;
    int32_t fLastHostPosition = 0;
};

} // namespace Block
