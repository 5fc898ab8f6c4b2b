#pragma once
// A standard MIDI file in memory. Only channel messages are kept as events;
// the time signature, the track name and the end of track are folded into
// fields, every tempo change is kept in its track's tempo list (a track's
// first also as the file's single tempo), and system-exclusive (F0 and F7
// packets) and other system messages are skipped on reading (the running
// status goes on after sysex and meta events). An event no
// file can hold (an undefined status, data with no status) fails the read. Events are PlugWrap::cMidiEvent records whose time field
// holds the delta in ticks since the track's previous event (read it as
// uint32 through midiEventDelta), so a track's event vector can go straight to
// the MIDI filters.

#include <cstdint>
#include <string>
#include <vector>

#include "platform/PlugWrap/MidiEvent.h"

class iMidiParserReadStream;
class iMidiParserWriteStream;

/** The delta (ticks since the track's previous event) a file event carries in its time field. */
inline uint32_t midiEventDelta(const PlugWrap::cMidiEvent& event)
{
    return static_cast<uint32_t>(event.fSampleOffset);
}

/** Stores delta in a file event's time field. */
inline void setMidiEventDelta(PlugWrap::cMidiEvent& event, uint32_t delta)
{
    event.fSampleOffset = static_cast<int32_t>(delta);
}

/** A file event: delta, status, data bytes and a zero spare byte. */
inline PlugWrap::cMidiEvent makeMidiFileEvent(uint32_t delta, uint8_t status, uint8_t data1, uint8_t data2)
{
    PlugWrap::cMidiEvent event;
    setMidiEventDelta(event, delta);
    event.fStatus = status;
    event.fData1 = data1;
    event.fData2 = data2;
    event.fReserved = 0;
    return event;
}

/** One tempo change: its tick from the track start and the microseconds per quarter note from there on. */
struct cMidiTempoChange
{
    uint32_t tick = 0;
    uint32_t microsecondsPerQuarterNote = 500000;
};

/** One track: its name, the ticks after its last event, its channel messages in file order and its tempo changes. */
struct cMidiTrack
{
    /** Longest name kept, in bytes (the field holds one more for the terminating NUL). */
    static constexpr int kMaxNameLength = 127;

    /** NUL-terminated track name. */
    char name[kMaxNameLength + 1] = {};
    /** Ticks from the last event to the end of track (from the track start when there are no events). */
    uint32_t endPadding = 0;
    /** Channel messages; the time field holds the delta. */
    std::vector<PlugWrap::cMidiEvent> events;
    /** The track's tempo changes in tick order (read from the file, or set by the caller). */
    std::vector<cMidiTempoChange> tempoChanges;

    /** Sets the name from text (null: empty), cut to kMaxNameLength bytes. */
    void setName(const char* text);
};

/** A standard MIDI file in memory. */
class cMidiFile
{
public:
    /** read: the whole file was read. */
    static constexpr int32_t kReadOk = 0;
    /** read: the bytes are no well-formed file; what was read so far is kept. */
    static constexpr int32_t kReadMalformed = 2;
    /** write: the file was written. */
    static constexpr int32_t kWriteOk = 0;
    /** write: there is no sink; nothing was written. */
    static constexpr int32_t kWriteNoSink = 1;
    /** write: more tracks than the header's 16-bit count can name; nothing was written. */
    static constexpr int32_t kWriteTooManyTracks = 2;

    /** write flag: no track-name events. */
    static constexpr uint32_t kWriteNoNames = 1;
    /** write flag: no tempo events. */
    static constexpr uint32_t kWriteNoTempo = 2;
    /** write flag: no time-signature events. */
    static constexpr uint32_t kWriteNoTimeSignature = 4;
    /** write flag: the first track's name event carries firstTrackName (when not null). */
    static constexpr uint32_t kWriteFirstTrackName = 8;

    /** Ticks per quarter note. A file read with an SMPTE division (frames per second and ticks per frame) is
        retimed in ticks per quarter note through its tempo map; a division of 0 or an SMPTE word naming no
        timecode rate fails the read. */
    uint16_t deltaTicksPerQuarterNote = 960;
    /** Microseconds per quarter note: the first tempo of the last track that has one. */
    uint32_t tempo = 500000;
    /** Numerator, denominator as a power of two, MIDI clocks per metronome click, 32nd notes per quarter note. */
    uint32_t timeSignature[4] = {4, 2, 24, 8};
    /** The tracks in file order; a new file has none. */
    std::vector<cMidiTrack> tracks;
    /** Why the last read failed (the track and what was wrong); empty after a read that succeeded. */
    std::string readError;

    /** Reads a whole file into this fresh object: kReadOk, or kReadMalformed for any fault (the header fields,
        the earlier tracks and the failing track's events so far are kept; the track list has the declared
        count, or, when the data is too short to hold that many, as many as it could begin). Never reads at or
        beyond the source's size, whatever lengths the bytes declare. */
    int32_t read(iMidiParserReadStream* source);
    /** Writes the file (format 0 for one track, 1 for several; the name and time signature at the start of every
        track unless flags say otherwise; each track's tempo changes at their ticks when any track has some, else
        tempo at the start of every track; running status): kWriteOk, kWriteNoSink, or kWriteTooManyTracks. */
    int32_t write(iMidiParserWriteStream* sink, uint32_t flags, const char* firstTrackName) const;
    /** Replaces two or more tracks by one time-ordered track (the first track's name, endPadding 0, every
        track's tempo changes) holding the events whose channel bit is set in channelMask; with dropDuplicates an event equal in status and
        data to the last one kept at the same tick is dropped, except a note-off; a dropped note-on takes the next
        note-off of its channel and key in its own track with it, so notes stay in pairs. Ties keep track order,
        then stored order. */
    void mergeTracks(uint32_t channelMask, bool dropDuplicates);
    /** Appends copies of other's tracks that hold at least one event; the header fields stay. */
    void appendTracks(const cMidiFile& other);
    /** True when any track holds a note-on (status 0x9n). */
    bool hasNoteOns() const;
    /** The number of note-ons (status 0x9n) over all tracks. */
    int32_t countNoteOns() const;
    /** Every tempo change of every track, in tick order (ties in track order). */
    std::vector<cMidiTempoChange> tempoMap() const;
};
