// The record and batch text the analyser hands to the scripts: one Lua table
// constructor per batch, which a script evaluates as it stands. Every text goes
// in as a Lua string literal, so a file name holding a quote, a backslash or a
// line feed can neither break the batch nor put code into it; a number that
// Lua could not read back ("nan", "inf") is written as the expression that
// gives it.

#include <cmath>
#include <string>

#include "tamber/samples/SampleDomainAnalyzer.h"
#include "utilities/StringUtils.h"
#include "utilities/Trace.h"
#include "utilities/Unicode.h"

namespace
{
/** A float as Lua number text: "%g" in the C locale, or an expression for NaN and the infinities. */
std::string luaNumber(float value)
{
    if (std::isnan(value))
        return "(0/0)";
    if (std::isinf(value))
        return value > 0.0f ? "(1/0)" : "(-1/0)";
    return formatDoubleC("%g", static_cast<double>(value));
}

/** Appends key, value and the ", " that follows every field. */
void field(std::string& out, const char* key, const std::string& value)
{
    out += key;
    out += value;
    out += ", ";
}
} // namespace

std::string cSampleDomainAnalyzer::batchStatusText(const std::string& status)
{
    return "},\n[\"batchStatus\"] = { endOfDomain = " + quoteLuaString(status) + " }\n}";
}

std::string cSampleDomainAnalyzer::writeRecord(cSampleRecord& record)
{
    if (!record.unsupported.empty())
    {
        if (gTraceFlag)
            trace("Unsupported sample: %s : %s", record.filename.c_str(), record.unsupported.c_str());
        // What the header check read stays; everything the analysis would have measured is marked as absent.
        record.loudness = 0.0f;
        record.peak = -1.0f;
        record.lengthMs = -1.0f;
        record.centroid = -1.0f;
        record.druminess = -1.0f;
        record.lateTransient = -1.0f;
        record.coords.assign(4, -1.0f);
    }

    std::string out = "[" + quoteLuaString(record.normalizedPath) + "]={";
    field(out, "normalizedPath=", quoteLuaString(unicodeNormalized(record.normalizedPath)));
    field(out, "filename=", quoteLuaString(record.filename));
    field(out, "fileModifiedTime=", std::to_string(record.fileModifiedTime));
    field(out, "fileAddedTime=", std::to_string(record.fileAddedTime));
    field(out, "fileSize=", std::to_string(record.fileSize));
    field(out, "fileHash=", quoteLuaString(record.fileHash));
    field(out, "sampleRate=", std::to_string(record.sampleRate));
    field(out, "nChannels=", std::to_string(record.nChannels));
    field(out, "domain=", quoteLuaString(record.domain));
    field(out, "offset=", std::to_string(record.offset));
    field(out, "length=", std::to_string(record.length));
    field(out, "lengthMs=", luaNumber(record.lengthMs));
    field(out, "centroid=", luaNumber(record.centroid));
    field(out, "loudness=", luaNumber(record.loudness));
    field(out, "peak=", luaNumber(record.peak));
    field(out, "druminess=", luaNumber(record.druminess));
    field(out, "lateTransient=", luaNumber(record.lateTransient));
    out += "coords = { ";
    for (float c : record.coords)
    {
        out += luaNumber(c);
        out += ", ";
    }
    out += "}, ";
    field(out, "category=", quoteLuaString(record.category));
    field(out, "unsupported=", quoteLuaString(record.unsupported));
    field(out, "format=", quoteLuaString(record.format));
    out += "},\n";
    return out;
}
