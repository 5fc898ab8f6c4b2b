#include "tamber/beats/BeatsDBCsv.h"

#include <algorithm>
#include <cfloat>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "platform/common/OSUtils.h"
#include "tamber/beats/MidiParserStreams.h"
#include "tamber/globals/TamberGlobals.h"
#include "tamber/resources/TamberResourceCatalog.h"
#include "tamber/resources/TamberResourceScanner.h"
#include "tamber/resources/TamberResourceStream.h"
#include "utilities/CSVReader.h"
#include "utilities/StringUtils.h"
#include "utilities/Trace.h"

const char* const kBeatCsvHeader = "FileName,Group,Variant,IsMainVariant,Library,ProductId,Category,TimeSign,Tempo,"
                                   "IsBeat,IsFill,Swing,Complexity,Intensity,HH_Type,SN_Type,HH_Vel,SN_Vel,KK_Vel,"
                                   "Reserved,MidiMD5,MidiData";
const char* const kBeatCsvTypes = "string,string,string,bool,string,string,string,string,float,bool,bool,float,"
                                  "float,float,int,int,int,int,int,bool,string,string";

namespace
{

void appendQuoted(std::string& out, const std::string& text)
{
    out += '"';
    for (const char c : text)
    {
        if (c == '"')
            out += '"';
        out += c;
    }
    out += "\",";
}

void appendBool(std::string& out, bool value) { out += value ? "\"true\"," : "\"false\","; }

void appendFloat(std::string& out, float value)
{
    out += formatDoubleC("%f", static_cast<double>(value));
    out += ',';
}

void appendInt(std::string& out, int32_t value)
{
    out += intToString(value);
    out += ',';
}

void appendRow(std::string& out, const cBeatsDBEntry& e)
{
    appendQuoted(out, e.FileName);
    appendQuoted(out, e.Group);
    appendQuoted(out, e.Variant);
    appendBool(out, e.IsMainVariant);
    appendQuoted(out, e.Library);
    appendQuoted(out, e.ProductId);
    appendQuoted(out, e.Category);
    appendQuoted(out, e.TimeSign);
    appendFloat(out, e.Tempo);
    appendBool(out, e.IsBeat);
    appendBool(out, e.IsFill);
    appendFloat(out, e.Swing);
    appendFloat(out, e.Complexity);
    appendFloat(out, e.Intensity);
    appendInt(out, e.HH_Type);
    appendInt(out, e.SN_Type);
    appendInt(out, e.HH_Vel);
    appendInt(out, e.SN_Vel);
    appendInt(out, e.KK_Vel);
    out += "\"true\",";
    out += e.MidiMD5;
    out += ',';
    out += midiFileHexText(e.MidiData);
    out += '\n';
}

bool readBool(const char* text) { return std::strcmp(text, "true") == 0; }

/** The longest leading decimal number, narrowed to float (beyond its range: an infinity of that sign). */
float readFloat(const char* text)
{
    const double value = parseLeadingDoubleC(text);
    if (value > FLT_MAX)
        return std::numeric_limits<float>::infinity();
    if (value < -FLT_MAX)
        return -std::numeric_limits<float>::infinity();
    return static_cast<float>(value);
}

/** The longest leading decimal integer, held in the int32 range; 0 when there is none. */
int32_t readInt(const char* text)
{
    const long long value = std::strtoll(text, nullptr, 10);
    return static_cast<int32_t>(std::clamp<long long>(value, INT32_MIN, INT32_MAX));
}

cBeatsDBEntry recordOf(const std::vector<std::vector<char>>& row)
{
    static const char kEmpty[] = "";
    const auto field = [&row](size_t column) { return column < row.size() ? row[column].data() : kEmpty; };
    cBeatsDBEntry e;
    e.FileName = field(0);
    e.Group = field(1);
    e.Variant = field(2);
    e.IsMainVariant = readBool(field(3));
    e.Library = field(4);
    e.ProductId = field(5);
    e.Category = field(6);
    e.TimeSign = field(7);
    e.Tempo = readFloat(field(8));
    e.IsBeat = readBool(field(9));
    e.IsFill = readBool(field(10));
    e.Swing = readFloat(field(11));
    e.Complexity = readFloat(field(12));
    e.Intensity = readFloat(field(13));
    e.HH_Type = readInt(field(14));
    e.SN_Type = readInt(field(15));
    e.HH_Vel = readInt(field(16));
    e.SN_Vel = readInt(field(17));
    e.KK_Vel = readInt(field(18));
    // Column 20 is layout only.
    e.MidiMD5 = field(20);
    const char* midi = field(21);
    if (*midi != '\0')
    {
        // A damaged hex text leaves the file as the reader left it; the beat's other columns still count.
        cMidiParserReadTextMem source(midi);
        e.MidiData.read(&source);
    }
    return e;
}

/** True when a folder on the listed path (folder + name, '/'-separated) is a pack. */
bool liesInPack(const std::string& path)
{
    size_t start = 0;
    for (size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', start))
    {
        if (hasFileExtension(path.substr(start, slash - start), "brik"))
            return true;
        start = slash + 1;
    }
    return false;
}

/** The files of a scan in delivery order, each by its path in the domain and its handle. */
class cListedCsvFiles final : public iScanForResourcesAction
{
public:
    struct cFile
    {
        std::string path;
        cResourceFileHandle handle;
    };
    std::vector<cFile> files;

    void onResourceFound(const std::string& folder, const std::string& name,
                         const cResourceFileHandle& handle) override
    {
        if (!name.empty())
            files.push_back({folder + name, handle});
    }
};

} // namespace

std::string midiFileHexText(const cMidiFile& file)
{
    std::vector<char> hex;
    cMidiParserWriteTextMem sink(hex);
    file.write(&sink, 0, nullptr);
    return std::string(hex.data(), hex.size());
}

std::string formatBeatCsv(const cBeatsDB& db, bool withHeader)
{
    std::string out;
    if (withHeader)
        out.append(kBeatCsvHeader).append("\n").append(kBeatCsvTypes).append("\n");
    for (const cBeatsDBEntry& e : db.entries)
        if (!(e.ProductId.empty() && e.Library == "Recording"))
            appendRow(out, e);
    return out;
}

void parseBeatCsvText(cBeatsDB& db, const std::string& text)
{
    const size_t end = std::min(text.find('\0'), text.size());
    const auto length = static_cast<int32_t>(std::min<size_t>(end, INT32_MAX));
    // Rows are read one at a time: a missing field reads empty whatever the other rows hold, so no row needs the
    // padding of a whole table.
    cCSVTable table;
    int32_t position = 0;
    int32_t row = 0;
    while (position < length)
    {
        table.rows.clear();
        const int32_t used = readCSVRow(table, text.data() + position, length - position, ',', '"', '\r', '\n');
        if (used <= 0)
            break;
        position += used;
        if (++row >= 3 && !table.rows.empty())
            db.addEntry(recordOf(table.rows.back()));
    }
}

void writeCsv(const cBeatsDB& db, const std::string& domain, const std::string& path, bool append)
{
    const pTamberGlobals globals = getTamberGlobals();
    const bool withHeader = !(append && globals->resourceExists(domain.c_str(), path.c_str(), true));
    if (withHeader && gTraceFlag)
        trace("%s in %s does not exist, creating header...", path.c_str(), domain.c_str());
    globals->saveTextResource(domain.c_str(), path.c_str(), true, formatBeatCsv(db, withHeader), append);
    if (gTraceFlag)
        trace("Done updating Midi db.");
}

void parseCsvFolder(cBeatsDB& db, const std::string& domain)
{
    const pTamberGlobals globals = getTamberGlobals();
    // Listed by their paths: a bare name may be shared by files in different folders, and by bare name one of
    // them would be read once per copy and the others never. The listing is the one getFlatFileList gives, with
    // each entry's handle kept: inside a pack no path finds an entry, and its bare name finds only the entry
    // registered last under that name, so a pack entry is read through its own handle.
    cListedCsvFiles listed;
    const std::shared_ptr<iScanForResources> scanner = createScanForResources();
    scanner->addAction(&listed, "csv");
    scanner->scan(globals->getIOResourceInstance(), domain.c_str(), false, false);
    std::exception_ptr failure;
    for (const cListedCsvFiles::cFile& file : listed.files)
    {
        const std::string& path = file.path;
        const size_t slash = path.rfind('/');
        const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
        if (name.find("MidiDb.csv") == std::string::npos)
            continue;
        if (gTraceFlag)
            trace("Starting midi db parsing in %s...", domain.c_str());
        std::string text;
        try
        {
            if (liesInPack(path))
            {
                const std::unique_ptr<iRZResourceInputStream> stream(file.handle.openStream());
                text = readStreamToString(*stream);
            }
            else
                globals->getTextResource(domain.c_str(), path.c_str(), false, text, false);
        }
        catch (const std::exception& e)
        {
            // A file gone since the domain was listed (or unreadable) costs its own beats, not those of the files
            // listed after it; the caller still hears of it once the rest is read.
            trace("parseCsvFolder: skipped %s in %s: %s", path.c_str(), domain.c_str(), e.what());
            if (!failure)
                failure = std::current_exception();
            continue;
        }
        parseBeatCsvText(db, text);
    }
    if (gTraceFlag)
        trace("Finished parsing midi db!");
    if (failure)
        std::rethrow_exception(failure);
}
