/*
 * Edits a pattern's event list in place. InsertEvent keeps the list in time order, which
 * DeleteDoubles relies on to find events of one tick side by side. DeleteDoubles removes each
 * repeat through DeleteEvent, so a dropped note-on loses its note-off by the same rule as a single
 * deletion.
 */
#include "tamber/beats/GUISequencerData.h"

#include <algorithm>

#include "utilities/Trace.h"

bool isNoteOffEvent(const PlugWrap::cMidiEvent& event) noexcept
{
    const int kind = event.fStatus & 0xF0;
    return kind == 0x80 || (kind == 0x90 && event.fData2 == 0);
}

int32_t cRZGUISequencerData::InsertEvent(int32_t time, uint8_t status, uint8_t data1, uint8_t data2)
{
    cTraceScope scope(gTraceFlag);
    scope.enter("int32_t cRZGUISequencerData::InsertEvent(int, uint8_t, uint8_t, uint8_t)");
    // The first event later than time ends the leading run; a list whose first event is later gets it at 0.
    size_t position = 0;
    // Events at the same time are passed over, so a new one lands after them: adding time 10 to 0,
    // 10, 10, 20 returns 3.
    while (position < events.size() && events[position].fSampleOffset <= time)
        ++position;
    PlugWrap::cMidiEvent event;
    event.fSampleOffset = time;
    event.fStatus = status;
    event.fData1 = data1;
    event.fData2 = data2;
    event.fReserved = 0;
    events.insert(events.begin() + static_cast<std::ptrdiff_t>(position), event);
    return static_cast<int32_t>(position);
}

void cRZGUISequencerData::DeleteEvent(int32_t index)
{
    cTraceScope scope(gTraceFlag);
    scope.enter("void cRZGUISequencerData::DeleteEvent(int)");
    if (index < 0 || index >= eventCount())
        return;
    // Copied before the erase, which shifts later events down into this slot; the search below
    // therefore starts at index itself.
    const PlugWrap::cMidiEvent removed = events[static_cast<size_t>(index)];
    events.erase(events.begin() + index);
    if ((removed.fStatus & 0xF0) != 0x90 || removed.fData2 == 0)
        return;
    // The note's own note-off is the first one after it; an earlier one belongs to an earlier note.
    for (size_t j = static_cast<size_t>(index); j < events.size(); ++j)
    {
        const PlugWrap::cMidiEvent& e = events[j];
        // Channel and note are compared apart from the message kind, since 0x93 may be ended by
        // 0x83 or by 0x93 with value 0.
        if ((e.fStatus & 0x0F) == (removed.fStatus & 0x0F) && e.fData1 == removed.fData1 && isNoteOffEvent(e))
        {
            events.erase(events.begin() + static_cast<std::ptrdiff_t>(j));
            return;
        }
    }
}

void cRZGUISequencerData::DeleteDoubles()
{
    cTraceScope scope(gTraceFlag);
    scope.enter("void cRZGUISequencerData::DeleteDoubles()");
    for (size_t i = 0; i < events.size(); ++i)
    {
        const int kind = events[i].fStatus & 0xF0;
        if (kind != 0xB0 && !(kind == 0x90 && events[i].fData2 > 0))
            continue;
        size_t j = i + 1;
        // The size is read again each pass because one deletion can remove two events. After a
        // deletion j stays, as the next event has moved into its place.
        while (j < events.size() && events[j].fSampleOffset == events[i].fSampleOffset)
        {
            if (events[j].fStatus == events[i].fStatus && events[j].fData1 == events[i].fData1)
            {
                events[i].fData2 = std::max(events[i].fData2, events[j].fData2);
                DeleteEvent(static_cast<int32_t>(j)); // j is the later event's position, so i stays put
            }
            else
                ++j;
        }
    }
}
