#include "wrapper/JUCE/JuceLv2Turtle.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <utility>

namespace
{

// The head JUCE 7.0.5's LV2 client writes before its parameters, and its block for a choice of the given
// scale points (at normalised values) and default.
const std::string kHead = "@prefix atom:  <http://lv2plug.in/ns/ext/atom#> .\n"
                          "@prefix plug:  <https://vantor.invalid/plugins/brindle:> .\n"
                          "\n";

std::string juceChoice(const std::string& iri, const std::string& label, const std::string& defaultText,
                       const std::string& points, const std::string& group = "")
{
    return "plug:" + iri + "\n\ta lv2:Parameter ;\n\trdfs:label \"" + label + "\" ;\n" + group +
           "\trdfs:range atom:Float ;\n\tlv2:default " + defaultText + " ;\n\tlv2:minimum 0 ;\n\tlv2:maximum 2\t ;\n"
           "\tlv2:portProperty lv2:enumeration ;\n\tlv2:scalePoint " + points + " .\n\n";
}

const std::string kFloat = "plug:sfx_Attack\n"
                           "\ta lv2:Parameter ;\n"
                           "\trdfs:label \"Attack\" ;\n"
                           "\trdfs:range atom:Float ;\n"
                           "\tlv2:default 0.5 ;\n"
                           "\tlv2:minimum 0 ;\n"
                           "\tlv2:maximum 1 .\n"
                           "\n";

const std::string kTail = "<https://vantor.invalid/plugins/brindle>\n"
                          "\ta lv2:Plugin ;\n"
                          "\tpatch:writable\n"
                          "\t\tplug:sfx_Mode ,\n"
                          "\t\tplug:sfx_Attack ;\n"
                          "\tlv2:port [\n"
                          "\t\tlv2:symbol \"in\" ;\n"
                          "\t] .\n";

std::string points(std::initializer_list<std::pair<const char*, const char*>> labelsAndValues)
{
    std::string text;
    for (const auto& [label, value] : labelsAndValues)
        text += std::string(text.empty() ? "" : ", ") + "[\n\t\trdfs:label \"" + label + "\" ;\n\t\trdf:value " + value +
                " ;\n\t]";
    return text;
}

std::string integerChoice(const std::string& iri, const std::string& label, int defaultIndex,
                          std::initializer_list<const char*> labels, bool toggled, const std::string& group = "")
{
    std::string text = "plug:" + iri + "\n\ta lv2:Parameter ;\n\trdfs:label \"" + label + "\" ;\n" + group +
                       "\trdfs:range atom:Int ;\n\tlv2:default " + std::to_string(defaultIndex) +
                       " ;\n\tlv2:minimum 0 ;\n\tlv2:maximum " + std::to_string(labels.size() - 1) +
                       " ;\n\tlv2:portProperty lv2:integer , lv2:enumeration" + (toggled ? " , lv2:toggled ;\n" : " ;\n");
    int i = 0;
    for (const char* l : labels)
    {
        text += std::string(i == 0 ? "\tlv2:scalePoint [\n" : "\t] , [\n") + "\t\trdfs:label \"" + l +
                "\" ;\n\t\trdf:value " + std::to_string(i) + " ;\n";
        ++i;
    }
    return text + "\t] .\n\n";
}

} // namespace

// Each choice JUCE wrote as a float property with scale points at normalised values becomes an integer property on
// its index range, its scale points at the indices in their order, its default the default index (JUCE writes the
// index, rounded here and kept within the range), toggled where there are two; its URI, its label and its group
// stay. Float parameters, the plug-in's own description and everything else are left byte for byte.
TEST(JuceLv2TurtleTest, ChoicesBecomeIntegerPropertiesAndTheRestStays)
{
    const std::string group = "\tpg:group plug:paramgroup_macros ;\n";
    const struct
    {
        const char* what;
        std::string juce;
        std::string expected;
    } cases[] = {
        {"three choices", juceChoice("sfx_Mode", "Mode", "2", points({{"Kick", "0"}, {"Snare", "0.5"}, {"Bus", "1"}})),
         integerChoice("sfx_Mode", "Mode", 2, {"Kick", "Snare", "Bus"}, false)},
        {"two choices, in a group",
         juceChoice("sfx_Limiter", "Limiter", "0", points({{"Off", "0"}, {"On", "1"}}), group),
         integerChoice("sfx_Limiter", "Limiter", 0, {"Off", "On"}, true, group)},
        {"a default between two indices", juceChoice("a", "A", "0.6", points({{"x", "0"}, {"y", "0.5"}, {"z", "1"}})),
         integerChoice("a", "A", 1, {"x", "y", "z"}, false)},
        {"a default past the last index", juceChoice("b", "B", "7", points({{"x", "0"}, {"y", "1"}})),
         integerChoice("b", "B", 1, {"x", "y"}, true)},
        {"a default that is no number", juceChoice("c", "C", "nan", points({{"x", "0"}, {"y", "1"}})),
         integerChoice("c", "C", 0, {"x", "y"}, true)},
        {"a choice of one point is left alone", juceChoice("d", "D", "0", points({{"x", "0"}})),
         juceChoice("d", "D", "0", points({{"x", "0"}}))},
        {"a float", kFloat, kFloat},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(describeChoicesAsIntegers(kHead + c.juce + kTail), kHead + c.expected + kTail);
    }
    const std::string whole = kHead + cases[0].juce + kFloat + cases[1].juce + kTail;
    EXPECT_EQ(describeChoicesAsIntegers(whole), kHead + cases[0].expected + kFloat + cases[1].expected + kTail);
    EXPECT_EQ(describeChoicesAsIntegers(describeChoicesAsIntegers(whole)), describeChoicesAsIntegers(whole))
        << "a second pass changes nothing";
}
