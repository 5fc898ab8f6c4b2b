#include "platform/PlugWrap/HostMidiConverter.h"

#include <algorithm>

namespace PlugWrap
{

namespace
{
// Note-offs, and the controllers that end every note of their channel: giving one up leaves a note hanging.
bool endsNotes(const cMidiEvent& event) noexcept
{
    return endsNote(event) || endsChannelNotes(event);
}

size_t keySlot(const cMidiEvent& event) noexcept
{
    return static_cast<size_t>(event.fStatus & 0x0F) * 128 + (event.fData1 & 0x7F);
}
} // namespace

void cHostMidiConverter::beginBlock(int32_t numSamples) noexcept
{
    count = 0;
    blockLength = numSamples;
    pieceCursor = 0;
}

std::span<const cMidiEvent> cHostMidiConverter::takePiece(int32_t start, int32_t length) noexcept
{
    const int32_t first = pieceCursor;
    int32_t end = first;
    while (end < count && events[static_cast<size_t>(end)].fSampleOffset < start + length)
    {
        cMidiEvent& event = events[static_cast<size_t>(end)];
        event.fSampleOffset = std::clamp(event.fSampleOffset - start, 0, length - 1);
        ++end;
    }
    pieceCursor = end;
    return {events.data() + first, static_cast<size_t>(end - first)};
}

void cHostMidiConverter::add(std::span<const uint8_t> bytes, int32_t samplePosition) noexcept
{
    if (bytes.empty())
        return;
    uint8_t status;
    std::span<const uint8_t> data;
    const uint8_t first = bytes[0];
    if (first < 0x80)
    {
        // Data without a status byte continues the last channel message.
        status = runningStatus;
        data = bytes;
    }
    else if (first < 0xF0)
    {
        runningStatus = first;
        status = first;
        data = bytes.subspan(1);
        if (data.empty())
            return;
    }
    else
    {
        // System exclusive and system common end any running status; real time leaves it.
        if (first < 0xF8)
            runningStatus = 0;
        return;
    }

    cMidiEvent event;
    int32_t offset = samplePosition;
    if (offset >= blockLength)
        offset = blockLength - 1;
    if (offset < 0)
        offset = 0;
    event.fSampleOffset = offset;
    event.fStatus = status;
    event.fData1 = data[0];
    event.fData2 = data.size() >= 2 ? data[1] : 0;
    event.fReserved = 0;
    if ((status & 0xF0) == 0x90 && event.fData2 == 0)
        event.fStatus = static_cast<uint8_t>((status & 0x0F) | 0x80);

    if (count < kMaxEvents)
        events[static_cast<size_t>(count++)] = event;
    else if (endsNotes(event))
        addNoteOffToFullBlock(event);
    else
        ++droppedCount;
}


void cHostMidiConverter::removeAt(int32_t index) noexcept
{
    std::copy(events.begin() + index + 1, events.begin() + count, events.begin() + index);
    --count;
}

void cHostMidiConverter::addNoteOffToFullBlock(const cMidiEvent& noteOff) noexcept
{
    // The newest event that neither starts nor ends a note goes first: losing it changes a
    // sound, losing the note-off leaves a note hanging.
    for (int32_t i = count - 1; i >= 0; --i)
    {
        const cMidiEvent& stored = events[static_cast<size_t>(i)];
        if (!startsNote(stored) && !endsNotes(stored))
        {
            removeAt(i);
            ++droppedCount;
            events[static_cast<size_t>(count++)] = noteOff;
            return;
        }
    }

    // Only notes are stored: give up the newest note-on whose key still sounds at the block's end,
    // so that note is left out whole. Dropping the newest one of a key keeps every earlier
    // note of that key ended by the note-offs after it.
    std::array<uint16_t, 16 * 128> sounding{};
    for (int32_t i = 0; i < count; ++i)
    {
        const cMidiEvent& stored = events[static_cast<size_t>(i)];
        uint16_t& notes = sounding[keySlot(stored)];
        if (startsNote(stored))
            ++notes;
        else if ((stored.fStatus & 0xF0) == 0xB0)
            for (size_t key = 0; key < 128; ++key) // an all-off controller
                sounding[static_cast<size_t>(stored.fStatus & 0x0F) * 128 + key] = 0;
        else if (notes > 0)
            --notes;
    }
    int32_t newestNoteOn = -1;
    for (int32_t i = count - 1; i >= 0; --i)
    {
        const cMidiEvent& stored = events[static_cast<size_t>(i)];
        if (!startsNote(stored))
            continue;
        if (newestNoteOn < 0)
            newestNoteOn = i;
        if (sounding[keySlot(stored)] == 0)
            continue;
        // An all-off controller ends no one key: it never goes with the note-on.
        const bool sameKey = (noteOff.fStatus & 0xF0) != 0xB0 && keySlot(stored) == keySlot(noteOff);
        removeAt(i);
        ++droppedCount;
        // This note-off now has one note fewer to end on its key: it goes too, so the key's
        // later note-off still finds the note it belongs to.
        if (sameKey)
            ++droppedCount;
        else
            events[static_cast<size_t>(count++)] = noteOff;
        return;
    }
    // Every stored note is ended, so this note-off ends one from an earlier block: it matters
    // more than the newest stored note, whose own note-off then ends nothing.
    if (newestNoteOn >= 0)
    {
        removeAt(newestNoteOn);
        events[static_cast<size_t>(count++)] = noteOff;
    }
    else if ((noteOff.fStatus & 0xF0) == 0xB0)
    {
        // Only endings are stored: an all-off controller takes the place of the newest note-off of its channel,
        // which it ends too, a moment later, along with every other note of the channel.
        for (int32_t i = count - 1; i >= 0; --i)
            if ((events[static_cast<size_t>(i)].fStatus & 0x0F) == (noteOff.fStatus & 0x0F))
            {
                removeAt(i);
                events[static_cast<size_t>(count++)] = noteOff;
                break;
            }
    }
    ++droppedCount;
}

} // namespace PlugWrap
