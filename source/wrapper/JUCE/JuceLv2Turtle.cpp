#include "wrapper/JUCE/JuceLv2Turtle.h"

#include <juce_core/juce_core.h>

#include <algorithm>
#include <cmath>
#include <sstream>
#include <vector>

#include "utilities/StringUtils.h"

namespace
{

// JUCE's lines for a choice: its property type, its range and default, and what marks it a choice.
const std::string kFloatRange = "\trdfs:range atom:Float ;";
const std::string kEnumeration = "\tlv2:portProperty lv2:enumeration";
const std::string kDefault = "\tlv2:default ";
const std::string kScalePointLabel = "\t\trdfs:label ";

bool startsWith(const std::string& text, const std::string& prefix)
{
    return text.compare(0, prefix.size(), prefix) == 0;
}

std::vector<std::string> splitLines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// One parameter's block: its first line names the property ("plug:..."), the next says it is a parameter.
bool isParameterBlockStart(const std::vector<std::string>& lines, size_t at)
{
    return startsWith(lines[at], "plug:") && at + 1 < lines.size() && lines[at + 1] == "\ta lv2:Parameter ;";
}

// The block of a choice written again as an integer property; the lines of any other block as they are.
std::vector<std::string> integerChoice(const std::vector<std::string>& block)
{
    bool choice = false;
    std::vector<std::string> kept; // the IRI, the type, the label and a group, as JUCE wrote them
    std::vector<std::string> labels;
    double defaultValue = 0.0;
    for (const std::string& line : block)
    {
        if (startsWith(line, kEnumeration))
            choice = true;
        else if (startsWith(line, kScalePointLabel))
            labels.push_back(line);
        else if (startsWith(line, kDefault))
            defaultValue = parseLeadingDoubleC(line.c_str() + kDefault.size());
        else if (startsWith(line, "plug:") || startsWith(line, "\ta lv2:Parameter") ||
                 startsWith(line, "\trdfs:label ") || startsWith(line, "\tpg:group "))
            kept.push_back(line);
    }
    if (!choice || labels.size() < 2)
        return block;
    const long last = static_cast<long>(labels.size()) - 1;
    long defaultIndex = std::isfinite(defaultValue) ? std::lround(defaultValue) : 0;
    defaultIndex = std::max(0L, std::min(last, defaultIndex));

    std::vector<std::string> out = kept;
    out.push_back("\trdfs:range atom:Int ;");
    out.push_back("\tlv2:default " + std::to_string(defaultIndex) + " ;");
    out.push_back("\tlv2:minimum 0 ;");
    out.push_back("\tlv2:maximum " + std::to_string(last) + " ;");
    out.push_back(std::string("\tlv2:portProperty lv2:integer , lv2:enumeration") +
                  (labels.size() == 2 ? " , lv2:toggled ;" : " ;"));
    for (size_t i = 0; i < labels.size(); ++i)
    {
        out.push_back(i == 0 ? "\tlv2:scalePoint [" : "\t] , [");
        out.push_back(labels[i]);
        out.push_back("\t\trdf:value " + std::to_string(i) + " ;");
    }
    out.push_back("\t] .");
    return out;
}

} // namespace

std::string describeChoicesAsIntegers(const std::string& turtle)
{
    const std::vector<std::string> lines = splitLines(turtle);
    std::string out;
    out.reserve(turtle.size() + 1024);
    for (size_t at = 0; at < lines.size();)
    {
        if (!isParameterBlockStart(lines, at))
        {
            out += lines[at++] + "\n";
            continue;
        }
        // The block ends with its first line that closes a statement.
        std::vector<std::string> block;
        while (at < lines.size())
        {
            block.push_back(lines[at++]);
            const std::string& last = block.back();
            if (last.size() >= 2 && last.compare(last.size() - 2, 2, " .") == 0)
                break;
        }
        for (const std::string& line : integerChoice(block))
            out += line + "\n";
    }
    return out;
}

bool rewriteChoicesInDspTurtle(const std::string& libraryPath)
{
    const juce::File file = juce::File(juce::String::fromUTF8(libraryPath.c_str())).getSiblingFile("dsp.ttl");
    juce::MemoryBlock read;
    if (!file.existsAsFile() || !file.loadFileAsData(read))
        return false;
    const std::string turtle(static_cast<const char*>(read.getData()), read.getSize());
    const std::string rewritten = describeChoicesAsIntegers(turtle);
    // Written beside the file and moved into place: a failed write leaves JUCE's file whole.
    return file.replaceWithData(rewritten.data(), rewritten.size());
}
