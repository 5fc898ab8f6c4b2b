#pragma once
// Turns the host's MIDI messages for one block into the plug's fixed array of
// short events: offsets clamped into the block, running status carried from
// block to block, note-on with velocity 0 sent as note-off, system messages
// dropped. Takes raw message bytes, so it runs without any plug-in framework.

#include <array>
#include <cstdint>
#include <span>

#include "platform/PlugWrap/MidiEvent.h"

namespace PlugWrap
{

class cHostMidiConverter
{
public:
    /** Most events one host block can carry. Once full, a later note-off or all-notes-off (all-sound-off)
        controller takes the place of the newest other event (a controller or the like, else the newest
        note-on still sounding), so every note kept is also ended; other later messages are dropped. */
    static constexpr int32_t kMaxEvents = 8000;

    /** Forgets the running status (the host re-prepared). */
    void resetRunningStatus() noexcept { runningStatus = 0; }
    /** Starts a block of numSamples samples with no events. */
    void beginBlock(int32_t numSamples) noexcept;
    /** Converts one host message at samplePosition; stores at most one event. */
    void add(std::span<const uint8_t> bytes, int32_t samplePosition) noexcept;

    /** Events of the current block. */
    const cMidiEvent* getEvents() const noexcept { return events.data(); }
    /** Number of events of the current block. */
    int32_t getCount() const noexcept { return count; }
    /** For a block played in pieces: the events of [start, start + length), offsets made relative to start.
        Pieces are taken in order, each once; events must come in time order, as hosts give them. */
    std::span<const cMidiEvent> takePiece(int32_t start, int32_t length) noexcept;
    /** The last channel-message status seen (0 for none). */
    uint8_t getRunningStatus() const noexcept { return runningStatus; }
    /** Channel messages left out of full blocks since construction (dropped or given up for a note-off). */
    int64_t getDroppedCount() const noexcept { return droppedCount; }

private:
    // A full block: makes room for the note-off or all-off controller (or finds it needless) and stores it.
    void addNoteOffToFullBlock(const cMidiEvent& noteOff) noexcept;
    // Removes the event at index, keeping the later ones in time order.
    void removeAt(int32_t index) noexcept;

    std::array<cMidiEvent, kMaxEvents> events{};
    int64_t droppedCount = 0;
    int32_t count = 0;
    int32_t blockLength = 0;
    // The first event not yet handed out by takePiece.
    int32_t pieceCursor = 0;
    uint8_t runningStatus = 0;
};

} // namespace PlugWrap
