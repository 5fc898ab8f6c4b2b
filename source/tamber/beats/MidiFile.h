#pragma once
// A standard MIDI file in memory. Only channel messages are kept as events;
// the tempo, the time signature, the track name and the end of track are
// folded into fields, and system-exclusive and other system messages are
// skipped on reading. Events are PlugWrap::cMidiEvent records whose time field
// holds the delta in ticks since the track's previous event (read it as
// uint32 through midiEventDelta), so a track's event vector can go straight to
// the MIDI filters.

#include <cstdint>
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

/** One track: its name, the ticks after its last event, and its channel messages in file order. */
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

    /** Ticks per quarter note (the header's division word; its SMPTE form is not interpreted). */
    uint16_t deltaTicksPerQuarterNote = 960;
    /** Microseconds per quarter note. */
    uint32_t tempo = 500000;
    /** Numerator, denominator as a power of two, MIDI clocks per metronome click, 32nd notes per quarter note. */
    uint32_t timeSignature[4] = {4, 2, 24, 8};
    /** The tracks in file order; a new file has none. */
    std::vector<cMidiTrack> tracks;

    /** Reads a whole file into this fresh object: kReadOk, or kReadMalformed for any fault (the header fields,
        the earlier tracks and the failing track's events so far are kept; the track list has the declared
        count, or, when the data is too short to hold that many, as many as it could begin). Never reads at or
        beyond the source's size, whatever lengths the bytes declare. */
    int32_t read(iMidiParserReadStream* source);
    /** Writes the file (format word 0, the name, tempo and time signature at the start of every track unless
        flags say otherwise, running status): kWriteOk, kWriteNoSink, or kWriteTooManyTracks. */
    int32_t write(iMidiParserWriteStream* sink, uint32_t flags, const char* firstTrackName) const;
    /** Replaces two or more tracks by one time-ordered track (the first track's name, endPadding 0) holding
        the events whose channel bit is set in channelMask; with dropDuplicates an event equal in status and
        data to the last one kept at the same tick is dropped. Ties keep track order, then stored order. */
    void mergeTracks(uint32_t channelMask, bool dropDuplicates);
    /** Appends copies of other's tracks that hold at least one event; the header fields stay. */
    void appendTracks(const cMidiFile& other);
    /** True when any track holds a note-on (status 0x9n). */
    bool hasNoteOns() const;
    /** The number of note-ons (status 0x9n) over all tracks. */
    int32_t countNoteOns() const;
};
