#pragma once
// The editable form of a drum pattern: its events in time order with their
// length, and the three edits scripts make to it - add an event, delete one
// (a sounding note-on takes its note-off with it), merge duplicates of one tick.

#include <cstdint>
#include <vector>

#include "platform/PlugWrap/MidiEvent.h"

/** A pattern being edited: events with times in player ticks (the time field), normally in ascending time order. */
struct cRZGUISequencerData
{
    /** Pattern length in player ticks. */
    int32_t length = 0;
    /** The events; an insertion keeps a sorted list sorted. */
    std::vector<PlugWrap::cMidiEvent> events;

    /** Number of events. */
    int32_t eventCount() const noexcept { return static_cast<int32_t>(events.size()); }

    /** Adds an event (spare byte 0) after the leading run of events not later than time (at 0 before a later first);
        returns its position. */
    int32_t InsertEvent(int32_t time, uint8_t status, uint8_t data1, uint8_t data2);
    /** Removes the event at index (nothing outside the list); a note-on with a value also removes the first
        following note-off of its channel and note. */
    void DeleteEvent(int32_t index);
    /** Merges controllers and note-ons repeated at one tick with the same status and data1 into the first,
        keeping the larger value; a removed note-on takes its note-off. */
    void DeleteDoubles();
};

/** True for a note-off: status 0x8n, or 0x9n with value 0. */
bool isNoteOffEvent(const PlugWrap::cMidiEvent& event) noexcept;
