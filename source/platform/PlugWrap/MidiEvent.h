#pragma once
// The one short MIDI message the plug-in passes around: from the host wrapper
// into the instance, through MIDI batches of the block graph, in MIDI delay
// lines and tracks. Eight bytes, trivially copyable, so arrays of it can be
// zero-filled, copied with memcpy and kept in lock-free rings.

#include <cstdint>
#include <type_traits>

namespace PlugWrap
{

/** One short MIDI message positioned within a block. */
struct cMidiEvent
{
    /** Position within the host block (or batch), 0 to length - 1. */
    int32_t fSampleOffset = 0;
    /** Status byte 0x80..0xEF, or 0 for data that came without any status. */
    uint8_t fStatus = 0x80;
    /** First data byte (the note number for notes). */
    uint8_t fData1 = 0;
    /** Second data byte (the velocity for notes); 0 for one-data-byte messages. */
    uint8_t fData2 = 0;
    /** 0 from the host wrapper; other producers' values are carried through unchanged. */
    uint8_t fReserved = 0;
};

/** Where an event goes among the events of one time: program changes (0), then controllers, pitch bend and
    pressure (1), then note-offs, velocity-0 note-ons included (2), then note-ons (3), other bytes last (4). So a
    note starts with its program and controllers set, and a key struck again is released before it sounds. */
constexpr int midiRankAtOneTime(const cMidiEvent& event) noexcept
{
    switch (event.fStatus & 0xF0)
    {
    case 0xC0: return 0;
    case 0xA0:
    case 0xB0:
    case 0xD0:
    case 0xE0: return 1;
    case 0x80: return 2;
    case 0x90: return event.fData2 == 0 ? 2 : 3;
    default: return 4;
    }
}

/** A note-on with a velocity (a note-on with velocity 0 ends its note). */
constexpr bool startsNote(const cMidiEvent& event) noexcept
{
    return (event.fStatus & 0xF0) == 0x90 && event.fData2 > 0;
}

/** A note-off, or a note-on with velocity 0. */
constexpr bool endsNote(const cMidiEvent& event) noexcept
{
    const int kind = event.fStatus & 0xF0;
    return kind == 0x80 || (kind == 0x90 && event.fData2 == 0);
}

/** All-sound-off (120) or all-notes-off (123): they end every note of their channel. */
constexpr bool endsChannelNotes(const cMidiEvent& event) noexcept
{
    return (event.fStatus & 0xF0) == 0xB0 && (event.fData1 == 120 || event.fData1 == 123);
}

static_assert(sizeof(cMidiEvent) == 8, "cMidiEvent is stored and copied as 8-byte records");
static_assert(std::is_trivially_copyable_v<cMidiEvent>);
static_assert(std::is_standard_layout_v<cMidiEvent>);

} // namespace PlugWrap
