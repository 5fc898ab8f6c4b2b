#pragma once
// The beat database CSV files: the factory beats in the "app" domain, the
// user's own in "user". A file is self-contained: row 1 names the 22 columns,
// row 2 gives their types, and every further row is one beat whose last
// column holds its whole MIDI file as hex text. Rows end with LF; texts are
// quoted with doubled quotes inside, numbers written in the C locale.
// Only files whose names contain "MidiDb.csv" are read.

#include <string>

#include "tamber/beats/BeatsDB.h"

/** The header row (without its LF). */
extern const char* const kBeatCsvHeader;
/** The column-type row (without its LF). */
extern const char* const kBeatCsvTypes;

/** The MIDI file as the MidiData column holds it: written with flags 0, two upper-case hex digits per byte. */
std::string midiFileHexText(const cMidiFile& file);
/** The file text of db's records: rows 1 and 2 first when withHeader; the user's recordings (empty ProductId and
    Library "Recording") are left out. */
std::string formatBeatCsv(const cBeatsDB& db, bool withHeader);
/** Adds a record to db for every row from row 3 on of one file's text (read up to its first NUL). */
void parseBeatCsvText(cBeatsDB& db, const std::string& text);

/** Writes db's records to the resource path of domain (flat lookup); with append, adds them to the end of an
    existing file (the header only when the file is missing). A failed save throws the services' error. */
void writeCsv(const cBeatsDB& db, const std::string& domain, const std::string& path, bool append);
/** Adds the records of every "csv" resource of domain whose name contains "MidiDb.csv", in listing order. Each
    listed file is read once: a file in a folder by the path the listing gave, a pack entry through the handle the
    listing gave, so files sharing a name are each read. A file that cannot be loaded is skipped (and traced) and
    the files after it are still read; then the first such failure is thrown (the services' error), with the
    records of every file that could be read added. */
void parseCsvFolder(cBeatsDB& db, const std::string& domain);
