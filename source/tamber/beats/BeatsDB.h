#pragma once
// The beat library in memory: one record per MIDI beat (its descriptive
// columns and its whole MIDI file) and the database that holds them, with the
// outcome of the last query (hits best first, one in-result byte per record)
// and an index from group name to the records of that group. The variants of
// a beat are the records sharing its Group and its ProductId; one of them
// stands for the group when results are shown one per group.
//
// The database takes no lock: one thread at a time uses it.

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "tamber/beats/MidiFile.h"

/** One beat: a plain value (copies copy the MIDI file with all its tracks). */
struct cBeatsDBEntry
{
    std::string FileName;
    std::string Group;
    /** May be empty. */
    std::string Variant;
    bool IsMainVariant = false;
    /** "Recording" with an empty ProductId marks the user's recordings, which the CSV writer leaves out. */
    std::string Library;
    /** Empty for the user's own beats. */
    std::string ProductId;
    std::string Category;
    /** Numerator, "/", denominator. */
    std::string TimeSign;
    /** Beats per minute. */
    float Tempo = 0.0f;
    bool IsBeat = false;
    bool IsFill = false;
    /** 0.5 for off-beats exactly on the grid, more when they come late. */
    float Swing = 0.0f;
    /** 0 to 1. */
    float Complexity = 0.0f;
    /** 0 to 1. */
    float Intensity = 0.0f;
    /** 0 "HH", 1 "OpenHH", 2 "Ride", 3 "NoData". */
    int32_t HH_Type = 0;
    /** 0 "Snare", 1 "SideStick", 2 "NoData". */
    int32_t SN_Type = 0;
    /** Step patterns of the hi-hat (or ride), snare and kick lines (cBeatGrid::getPattern16). */
    int32_t HH_Vel = 0;
    int32_t SN_Vel = 0;
    int32_t KK_Vel = 0;
    /** Held in memory only. */
    bool IsFavorite = false;
    cMidiFile MidiData;
    /** MD5 (lower-case hex) of the MIDI file's upper-case hex text as its producer loaded it. */
    std::string MidiMD5;
};

/** A query run over every record: which records are hits and how hits rank. */
class iDBQuery
{
public:
    virtual ~iDBQuery() = default;
    /** True when entry is a hit. */
    virtual bool matches(const cBeatsDBEntry& entry) = 0;
    /** True when a ranks before b (a strict weak ordering over the hits). */
    virtual bool isBetter(const cBeatsDBEntry& a, const cBeatsDBEntry& b) = 0;
};

/** The records, the last query's outcome and the group index. */
class cBeatsDB
{
public:
    /** The records in storage order; a record's index is its position (erasing moves later ones down). */
    std::vector<cBeatsDBEntry> entries;
    /** Indices of the last query's hits, best first. */
    std::vector<int32_t> results;
    /** 1 for each record among the last query's hits; sized by runQuery only (a missing byte counts as 0). */
    std::vector<uint8_t> inResult;
    /** When set, groupIndex is kept. */
    bool indexGroups = false;
    /** Group name (compared byte by byte) to the indices of its records, ascending. */
    std::map<std::string, std::vector<int32_t>> groupIndex;

    /** The record at index, unchecked: the caller keeps 0 <= index < entries.size(). */
    cBeatsDBEntry& getEntry(int32_t index) { return entries[static_cast<size_t>(index)]; }
    /** Appends a copy of entry (and its index to its group's list when indexing); returns the new index. */
    int32_t addEntry(const cBeatsDBEntry& entry);
    /** With indexGroups set, rebuilds groupIndex from the records in storage order. */
    void rebuildGroupIndex();
    /** Erases every record whose index drop holds for (asked of each index once, before anything moves), keeping
        the later records in order. The last query's outcome stays with the records it was about: inResult loses
        the erased records' bytes, results drops their indices and renumbers the rest; the group index is rebuilt. */
    void eraseEntries(const std::function<bool(int32_t index)>& drop);
    /** Appends the indices of the variants of record index (same Group and ProductId, itself included). */
    void getGroupMembers(int32_t index, std::vector<int32_t>& members) const;
    /** Appends (index, in the last result) for every variant of record index, in getGroupMembers order. */
    void getVariants(int32_t index, std::vector<std::pair<int32_t, bool>>& variants) const;
    /** The record standing for the group of record index, or -1 (index out of range, or no members). */
    int32_t getMainVariant(int32_t index) const;
    /** Runs query over every record: results sorted best first, inResult one byte per record. */
    void runQuery(iDBQuery& query);

    /** True when index has an in-result byte that is 1. */
    bool isInResult(int32_t index) const noexcept;
};
