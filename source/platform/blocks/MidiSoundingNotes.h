#pragma once
// The notes a MIDI block's output left sounding, counted per channel and key
// as a receiver hears them: a note-on adds one, a note-off (or a note-on of
// velocity 0) ends one, an all-sound-off or all-notes-off controller ends its
// channel. A block that can lose the way to a note's own note-off (a jump of
// its pattern, a script that failed) ends what still sounds with endAll.
//
// Fixed size, no allocation: audio thread safe.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>

#include "platform/PlugWrap/MidiEvent.h"

namespace Block
{

class cMidiSoundingNotes
{
public:
    /** Follows one event that left the block. */
    void follow(const PlugWrap::cMidiEvent& event) noexcept
    {
        const int kind = event.fStatus & 0xF0;
        const size_t channel = event.fStatus & 0x0F;
        if (kind == 0xB0 && (event.fData1 == 120 || event.fData1 == 123))
        {
            std::fill_n(fCounts.begin() + static_cast<std::ptrdiff_t>(channel * 128), 128, uint8_t{0});
            return;
        }
        if (kind != 0x80 && kind != 0x90)
            return;
        uint8_t& count = fCounts[channel * 128 + (event.fData1 & 0x7F)];
        if (kind == 0x90 && event.fData2 > 0)
            count = static_cast<uint8_t>(std::min(count + 1, 255));
        else if (count > 0)
            --count;
    }
    /** Notes sounding on the channel (0 … 15) and key of event's status and first data byte. */
    uint8_t sounding(const PlugWrap::cMidiEvent& event) const noexcept
    {
        return fCounts[static_cast<size_t>(event.fStatus & 0x0F) * 128 + (event.fData1 & 0x7F)];
    }
    /** Hands emit a note-off at time for each note sounding, channel by channel and key by key, and forgets them. */
    template <typename Emit>
    void endAll(int32_t time, Emit&& emit) noexcept
    {
        for (size_t slot = 0; slot < fCounts.size(); ++slot)
            for (; fCounts[slot] > 0; --fCounts[slot])
                emit(PlugWrap::cMidiEvent{time, static_cast<uint8_t>(0x80 | (slot / 128)),
                                          static_cast<uint8_t>(slot % 128), 0, 0});
    }
    /** Forgets every note (they were ended another way). */
    void clear() noexcept { fCounts.fill(0); }

private:
    std::array<uint8_t, 16 * 128> fCounts{};
};

} // namespace Block
