#pragma once
// The room rule every holder of one batch's MIDI events follows (ports that
// merge, MIDI blocks that emit): ordinary events fill the room the graph's
// prepare gave; note endings (note-offs, all-sound-off and all-notes-off) also
// fit once the room is full, in a reserve above it that always has a place for
// one ending per channel and key and one of each controller per channel, and
// takes repeated endings while that place stays free. A full batch thus drops
// note-ons and other events, never the end of a note it let through, and it
// never allocates: the reserve is made with the room.

#include <array>
#include <bitset>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/PlugWrap/MidiEvent.h"

namespace Block
{

/** True for a note-off (0x8n, or 0x9n with value 0) and the all-sound-off (120) and all-notes-off (123)
    controllers: the events a full batch keeps. */
bool endsNotes(const PlugWrap::cMidiEvent& event) noexcept;

/** The room of one batch's event list; the list itself is the holder's. */
class cMidiEventRoom
{
public:
    /** Endings a full batch is sure to take: every channel and key, and both all-off controllers of every
        channel (the reserve holds twice as many, for repeats). */
    static constexpr size_t kEndingReserve = 16 * 128 + 2 * 16;

    /** Ordinary room of room events plus the ending reserve in events (allocates: not on the audio thread). */
    void reserve(std::vector<PlugWrap::cMidiEvent>& events, size_t room);
    /** The room for ordinary events. */
    size_t room() const noexcept { return fRoom; }

    /** Appends event to events under the rule: false when it was dropped (an event past the room that ends
        nothing). An ending that repeats one kept beyond the room in this batch, once the reserve has no place to
        spare, is folded into it, which then takes the later of the two offsets. */
    bool add(std::vector<PlugWrap::cMidiEvent>& events, const PlugWrap::cMidiEvent& event) noexcept;

private:
    static constexpr size_t kKeySlots = 16 * 128;

    size_t fRoom = 0;
    // Endings kept beyond the room in the current batch (a list at exactly its room holds none yet): which
    // channel and key (then which channel's all-off controller) has one, and where in the list it is.
    std::bitset<kEndingReserve> fEnded;
    std::array<uint32_t, kEndingReserve> fEndedAt{};
    size_t fEndedCount = 0;
};

} // namespace Block
