#include "platform/blocks/MidiEventRoom.h"

#include <algorithm>

namespace Block
{

bool endsNotes(const PlugWrap::cMidiEvent& event) noexcept
{
    const int kind = event.fStatus & 0xF0;
    return kind == 0x80 || (kind == 0x90 && event.fData2 == 0) ||
           (kind == 0xB0 && (event.fData1 == 120 || event.fData1 == 123));
}

void cMidiEventRoom::reserve(std::vector<PlugWrap::cMidiEvent>& events, size_t room)
{
    fRoom = room;
    events.reserve(room + 2 * kEndingReserve);
}

bool cMidiEventRoom::add(std::vector<PlugWrap::cMidiEvent>& events, const PlugWrap::cMidiEvent& event) noexcept
{
    if (events.size() < fRoom)
    {
        events.push_back(event);
        return true;
    }
    // A lost note-off leaves a note sounding for ever; a lost note-on is one missed stroke.
    if (!endsNotes(event))
        return false;
    if (events.size() == fRoom)
    {
        // The first ending beyond the room in this batch.
        fEnded.reset();
        fEndedCount = 0;
    }
    const size_t channel = event.fStatus & 0x0F;
    const size_t slot = (event.fStatus & 0xF0) == 0xB0 ? kKeySlots + channel * 2 + (event.fData1 == 123 ? 1 : 0)
                                                        : channel * 128 + (event.fData1 & 0x7F);
    // A repeated ending is kept while the reserve still has a place for every key and controller not yet ended.
    const size_t spare = events.capacity() - events.size();
    if (fEnded.test(slot) && spare <= kEndingReserve - fEndedCount)
    {
        // No note-on passes beyond the room, so the kept ending ends the key; the later offset keeps it after
        // any note-on of the batch that an ending of either offset would have ended.
        PlugWrap::cMidiEvent* kept = fEndedAt[slot] < events.size() ? &events[fEndedAt[slot]] : nullptr;
        if (kept && endsNotes(*kept) && (kept->fStatus & 0x0F) == channel && kept->fData1 == event.fData1 &&
            ((kept->fStatus & 0xF0) == 0xB0) == ((event.fStatus & 0xF0) == 0xB0))
        {
            kept->fSampleOffset = std::max(kept->fSampleOffset, event.fSampleOffset);
            return true;
        }
    }
    if (events.size() >= events.capacity())
        return false; // only a list whose holder moved its events itself gets here
    if (!fEnded.test(slot))
        ++fEndedCount;
    fEnded.set(slot);
    fEndedAt[slot] = static_cast<uint32_t>(events.size());
    events.push_back(event);
    return true;
}

} // namespace Block
