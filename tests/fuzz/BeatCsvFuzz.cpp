// Feeds arbitrary text to the beat CSV reader, the hex MIDI column included.
// Whatever it reads must write and read back as as many records, with the
// same texts, when no record's unquoted MD5 column holds a separator, a quote
// or a line end.

#include <cstddef>
#include <cstdint>
#include <string>

#include "tamber/beats/BeatsDBCsv.h"

namespace
{

bool writtenPlain(const cBeatsDBEntry& e)
{
    return e.MidiMD5.find_first_of(",\"\r\n") == std::string::npos;
}

bool kept(const cBeatsDBEntry& e) { return !(e.ProductId.empty() && e.Library == "Recording"); }

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    cBeatsDB db;
    db.indexGroups = true;
    parseBeatCsvText(db, std::string(reinterpret_cast<const char*>(data), size));
    cBeatsDB expected;
    for (const cBeatsDBEntry& e : db.entries)
    {
        if (!writtenPlain(e))
            return 0;
        if (kept(e))
            expected.addEntry(e);
    }
    cBeatsDB back;
    parseBeatCsvText(back, formatBeatCsv(db, true));
    if (back.entries.size() != expected.entries.size())
        __builtin_trap();
    for (size_t i = 0; i < back.entries.size(); ++i)
    {
        const cBeatsDBEntry& a = back.entries[i];
        const cBeatsDBEntry& b = expected.entries[i];
        if (a.FileName != b.FileName || a.Group != b.Group || a.Variant != b.Variant || a.Category != b.Category ||
            a.TimeSign != b.TimeSign || a.MidiMD5 != b.MidiMD5 || a.HH_Vel != b.HH_Vel)
            __builtin_trap();
    }
    return 0;
}
