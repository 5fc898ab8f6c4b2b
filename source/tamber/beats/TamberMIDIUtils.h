#pragma once
// The MIDI utilities: one sequence moved between its four shapes - a MIDI file
// in memory (cMidiFile, file ticks in the file's division), player data (one
// time-sorted event list at 1920 ticks per quarter note, what the sequencer
// and the MIDI player work on), four store objects of a player slot, and a Lua
// table (what GUI scripts read and build). Also the note-to-drum-class map of
// the beat grid. Free functions without state of their own.
//
// Values a file or script can make meaningless are held in range, so no
// conversion divides by zero or overflows: a division of 0 counts as 960 and a
// tempo of 0 as 1 microsecond; a time signature whose bar quarter is below one
// tick leaves the length unrounded; player times and lengths saturate to the
// int32 range, and numbers from scripts saturate to their field (NaN gives 0).

#include <cstdint>
#include <string>
#include <vector>

#include "platform/PlugWrap/MidiEvent.h"
#include "platform/model/Model.h"
#include "tamber/beats/MidiFile.h"
#include "tamber/lua/LuaBindingValue.h"

/** Player ticks per quarter note, whatever the file's division. */
inline constexpr int32_t kPlayerTicksPerQuarterNote = 1920;

/** The header of a sequence: tempo, length and time signature, and how many of its events are valid. */
struct cRZSequencerData
{
    /** Beats per minute. */
    float tempo = 0.0f;
    /** Length in player ticks. */
    int32_t length = 0;
    /** As in the file: numerator, denominator exponent, clocks per click, 32nd notes per quarter note. */
    uint32_t timeSignature[4] = {0, 0, 0, 0};
    /** Valid events at the start of the event list. */
    int32_t eventCount = 0;
};

/** A sequence for the sequencer and the MIDI player; owns its events. A player event's time field holds its
    time in player ticks from the start of the sequence. */
struct cMidiPlayerData : cRZSequencerData
{
    /** The events, sorted by compareMidiPlayerEvents (a note-off ending a note of zero length after the note-ons
        of its tick); only the first eventCount are valid. */
    std::vector<PlugWrap::cMidiEvent> events;
};

/** The drum class 0..5 of a note (0: none): 36 kick 5; 26..44 4; 45 and 60..63 1; 48..59 3; 65..72 2. */
int32_t getDrumTypeFromNote(int32_t note);

/** Reads a MIDI file resource through the global services (their error for a missing resource passes on).
    An empty resource gives a new file; a file that reads completely and has several tracks is merged into one
    (all channels, duplicates kept); a failed read gives the file as the reader left it. */
cMidiFile loadMidiFileResource(const char* domain, const char* path, bool flat);

/** Empty for a file of one tempo; for a file whose tempo changes, the message a road that keeps one tempo (player
    data, a player slot) gives: how many changes, where the first is, which tempo the slot keeps. */
std::string singleTempoLoss(const cMidiFile& file);

/** Fills player data that holds no events yet: tempo in BPM, every track's events at 1920 ticks per quarter note
    sorted into one list (a zero-length note keeps its note-off after its note-on), the length rounded to a quarter
    of a bar and the events beyond it left out of the count; a note begun within the length that ends beyond it
    ends on it. */
void MidiFileToMidiPlayerData(const cMidiFile& file, cMidiPlayerData& data);

/** True when a comes before b: earlier time; at one time program changes, controllers (pitch bend and pressure
    with them), note-offs, note-ons (midiRankAtOneTime); note-ons of equal time by velocity, then note number. */
bool compareMidiPlayerEvents(const PlugWrap::cMidiEvent& a, const PlugWrap::cMidiEvent& b);

/** Writes player data into the slot's store objects: prefix + "_Events_" + index (the valid events, 8 bytes each),
    and with writeHeader prefix + "_LengthPPQ", "_TempoBPM" and "_TimeSign" (four uint32). All four must exist;
    otherwise it throws "MidiPlayerDataToModel: missing model parameter(s): " + prefix and writes nothing. */
void MidiPlayerDataToModel(const cMidiPlayerData& data, const Model::pStore& store, const char* iModelPlayerName,
                           int32_t index, bool writeHeader);

/** Adds the file's keys to table: "tempo" (BPM), "timeSignature" {numerator, divisor as a note value, clocks,
    32nds}, "deltaTicksPerQuarterNote", "tempoMap" [1..k] {"tick", "microsecondsPerQuarterNote", "tempo" (BPM)}
    (every track's changes in tick order), "tracks" [1..n] {"name", "endPadding", "events" [1..m] {"delta",
    "status" (high nibble), "channel", "data1", "data2"}}. */
void MidiFileToLuaTable(const cMidiFile& file, LuaBind::LuaValueMap& table);

/** Overwrites file from a table of MidiFileToLuaTable's form, field by field ("tempoMap", when present, becomes
    the first track's tempo changes). A divisor that is no power of two
    from 1 to 256 throws "LuaTableToMidiFile() Invalid Timesign Divisor" (tempo and numerator already written);
    a missing key or a value of another type throws LuaBind::TypeMismatchError (what was written stays). */
void LuaTableToMidiFile(const LuaBind::LuaValueMap& table, cMidiFile& file);

/** Writes player events (sorted, times in player ticks) up to length into one new track of file, converted to
    the file's division; from the first event beyond the length on, only the note-offs of notes still sounding
    are written, on the length, and every note still sounding after them ends there too (one note-off per strike).
    A timeSign of four values replaces the file's time signature. */
void MidiEventsToMidiFile(const std::vector<PlugWrap::cMidiEvent>& events, cMidiFile& file,
                          const std::vector<uint32_t>& timeSign, float tempoBpm, float length);
