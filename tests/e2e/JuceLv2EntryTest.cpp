// The built LV2 bundle instantiated through lilv, as LV2 hosts do, with the
// block-length options in the forms hosts send them (or none at all).

#include "RawLv2Plugin.h"

#include <lv2/state/state.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace
{
using namespace RawLv2;

struct cHostCase
{
    const char* name;
    eBlockLengths lengths;
    int runLength; // the blocks the host runs (a host that promised no bound runs longer ones)
};

const cHostCase kCases[] = {
    {"Int8Bytes", eBlockLengths::Int8Bytes, 512},         {"Int4Bytes", eBlockLengths::Int4Bytes, 512},
    {"Long8Bytes", eBlockLengths::Long8Bytes, 512},       {"Long4Bytes", eBlockLengths::Long4Bytes, 512},
    {"NoBlockLength", eBlockLengths::NoBlockLength, 512}, {"NoOptions", eBlockLengths::NoOptions, 20000},
    {"NoPromise", eBlockLengths::NoPromise, 2000},
};

// Where a signal's magnitude passes one half.
std::vector<int> loudSamples(const std::vector<float>& signal)
{
    std::vector<int> found;
    for (size_t i = 0; i < signal.size(); ++i)
        if (std::abs(signal[i]) > 0.5f)
            found.push_back(static_cast<int>(i));
    return found;
}

// Every form of block lengths instantiates; the instance renders finite, audible audio, and
// disabled by the host it gives the input delayed by exactly the latency its port reports.
// A host that promised no bound runs blocks far longer than any it could have assumed: they
// are played in pieces, and every piece's audio lands where it belongs.
TEST(JuceLv2EntryTest, InstantiatesWithTheBlockLengthsHostsSendAndRenders)
{
    const cLilvBundle bundle;
    ASSERT_NE(bundle.plugin, nullptr) << "no plug-in " << BRINDLE_LV2_URI << " in " << BRINDLE_LV2_BUNDLE;
    for (const cHostCase& hostCase : kCases)
        for (const double rate : {44100.0, 48000.0})
        {
            SCOPED_TRACE(testing::Message() << hostCase.name << " at " << rate);
            cUridTable urids;
            const int block = hostCase.runLength;
            const cHostFeatures features(urids, hostCase.lengths, 1, 512);
            LilvInstance* made = lilv_plugin_instantiate(bundle.plugin, rate, features.get());
            ASSERT_NE(made, nullptr);
            cConnectedInstance instance(bundle, made, urids, block);
            ASSERT_EQ(instance.inputCount(), 2u);

            std::vector<float> impulses(static_cast<size_t>(rate / 2), 0.0f);
            for (size_t i = 100; i < impulses.size(); i += 4410)
                impulses[i] = 0.9f;
            const auto played = instance.render(impulses, block);
            int notFinite = 0;
            float peak = 0.0f;
            for (const float v : played)
            {
                notFinite += !std::isfinite(v);
                peak = std::max(peak, std::abs(v));
            }
            EXPECT_EQ(notFinite, 0);
            EXPECT_GT(peak, 0.1f);

            const int expectedLatency = 2 * static_cast<int>(std::lround(0.004 * rate)) + 64;
            EXPECT_EQ(instance.latency(), expectedLatency);
            // Clicks in every piece a long block is cut into come out exactly the latency late.
            instance.setEnabled(false);
            std::vector<float> clicks(static_cast<size_t>(rate / 2), 0.0f);
            const std::vector<int> at = {100, 9000, 17000};
            for (const int i : at)
                clicks[static_cast<size_t>(i)] = 1.0f;
            EXPECT_EQ(loudSamples(instance.render(clicks, block)),
                      (std::vector<int>{at[0] + expectedLatency, at[1] + expectedLatency, at[2] + expectedLatency}));
        }
}

// The ten macros by the keys their URIs end in, with the values a new instance plays (the product's defaults) in
// the property's own units: a stepped macro's value is its choice's index.
const std::vector<std::pair<std::string, float>> kMacroDefaults = {
    {"sfx_Algo", 1.0f},          {"sfx_Mode", 2.0f},      {"sfx_Attack", 0.5f},      {"sfx_Sustain", 0.5f},
    {"sfx_KickTightness", 0.5f}, {"sfx_SnareBody", 0.5f}, {"sfx_BusPresence", 0.5f}, {"sfx_OutLevel", 0.5f},
    {"sfx_Limiter", 0.0f},       {"sfx_Bypass", 0.0f}};

std::string macroUri(const std::string& name)
{
    return std::string(BRINDLE_LV2_URI) + ":" + name;
}

const void* noPortValue(const char*, void*, uint32_t*, uint32_t*)
{
    return nullptr;
}

// What an LV2 host reads of a property from the bundle: its label, its value type, range and default, its
// port properties and its scale points (label at value), in the order the bundle gives them.
struct cPropertyDescription
{
    std::string label;
    std::string range;
    float minimum = 0.0f, maximum = 0.0f, defaultValue = 0.0f;
    bool integer = false, enumeration = false, toggled = false;
    std::map<float, std::string> scalePoints;
};

cPropertyDescription describeProperty(const cLilvBundle& bundle, const std::string& uri)
{
    LilvWorld* w = bundle.world;
    // The plug-in's own file ("dsp.ttl") is read when a host first asks about the plug-in.
    lilv_world_load_resource(w, lilv_plugin_get_uri(bundle.plugin));
    auto node = [w](const char* u) { return lilv_new_uri(w, u); };
    LilvNode* subject = node(uri.c_str());
    auto text = [&](const char* predicateUri) {
        LilvNode* predicate = node(predicateUri);
        LilvNode* value = lilv_world_get(w, subject, predicate, nullptr);
        std::string result = value == nullptr               ? std::string()
                             : lilv_node_is_uri(value)       ? std::string(lilv_node_as_uri(value))
                                                             : std::string(lilv_node_as_string(value));
        const float number = value != nullptr && (lilv_node_is_float(value) || lilv_node_is_int(value))
                                 ? lilv_node_as_float(value)
                                 : 0.0f;
        lilv_node_free(value);
        lilv_node_free(predicate);
        return std::pair{result, number};
    };
    auto has = [&](const char* propertyUri) {
        LilvNode* predicate = node(LILV_NS_LV2 "portProperty");
        LilvNode* value = node(propertyUri);
        const bool yes = lilv_world_ask(w, subject, predicate, value);
        lilv_node_free(value);
        lilv_node_free(predicate);
        return yes;
    };
    cPropertyDescription d;
    d.label = text(LILV_NS_RDFS "label").first;
    d.range = text(LILV_NS_RDFS "range").first;
    d.minimum = text(LILV_NS_LV2 "minimum").second;
    d.maximum = text(LILV_NS_LV2 "maximum").second;
    d.defaultValue = text(LILV_NS_LV2 "default").second;
    d.integer = has(LILV_NS_LV2 "integer");
    d.enumeration = has(LILV_NS_LV2 "enumeration");
    d.toggled = has(LILV_NS_LV2 "toggled");
    LilvNode* scalePoint = node(LILV_NS_LV2 "scalePoint");
    LilvNode* label = node(LILV_NS_RDFS "label");
    LilvNode* value = node(LILV_NS_RDF "value");
    LilvNodes* points = lilv_world_find_nodes(w, subject, scalePoint, nullptr);
    LILV_FOREACH (nodes, i, points)
    {
        const LilvNode* point = lilv_nodes_get(points, i);
        LilvNode* pointLabel = lilv_world_get(w, point, label, nullptr);
        LilvNode* pointValue = lilv_world_get(w, point, value, nullptr);
        if (pointLabel != nullptr && pointValue != nullptr)
            d.scalePoints[lilv_node_as_float(pointValue)] = lilv_node_as_string(pointLabel);
        lilv_node_free(pointLabel);
        lilv_node_free(pointValue);
    }
    lilv_nodes_free(points);
    lilv_node_free(value);
    lilv_node_free(label);
    lilv_node_free(scalePoint);
    lilv_node_free(subject);
    return d;
}

// The bundle describes each macro as LV2 hosts read it: under the name the editor shows, at the URI sessions
// know it by (the store key), the continuous ones as floats from 0 to 1, the stepped ones as integer properties
// that hosts step through (jalv's and Ardour's generic controls do so only for integers): 0 to choices - 1, an
// enumeration whose scale points carry each choice's label at its index, toggled where there are two, the default
// the default choice.
TEST(JuceLv2EntryTest, TheBundleDescribesTheMacrosUnderTheEditorsNamesAndTheChoicesAsIntegers)
{
    const cLilvBundle bundle;
    ASSERT_NE(bundle.plugin, nullptr);
    const struct
    {
        const char* key;
        const char* label;
        std::vector<std::string> choices; // empty: continuous
        float defaultValue;
    } macros[] = {
        {"sfx_Algo", "Algorithm", {"Plain", "Natural", "Natural Slow"}, 1.0f},
        {"sfx_Mode", "Mode", {"Kick", "Snare", "Bus"}, 2.0f},
        {"sfx_Attack", "Attack", {}, 0.5f},
        {"sfx_Sustain", "Sustain", {}, 0.5f},
        {"sfx_KickTightness", "Kick Tightness", {}, 0.5f},
        {"sfx_SnareBody", "Snare Body", {}, 0.5f},
        {"sfx_BusPresence", "Bus Presence", {}, 0.5f},
        {"sfx_OutLevel", "Out Level", {}, 0.5f},
        {"sfx_Limiter", "Limiter", {"Off", "On"}, 0.0f},
        {"sfx_Bypass", "Bypass", {"Off", "On"}, 0.0f},
    };
    for (const auto& m : macros)
    {
        SCOPED_TRACE(m.key);
        const cPropertyDescription d = describeProperty(bundle, macroUri(m.key));
        EXPECT_EQ(d.label, m.label);
        EXPECT_FLOAT_EQ(d.defaultValue, m.defaultValue);
        EXPECT_FLOAT_EQ(d.minimum, 0.0f);
        if (m.choices.empty())
        {
            EXPECT_EQ(d.range, LV2_ATOM__Float);
            EXPECT_FLOAT_EQ(d.maximum, 1.0f);
            EXPECT_FALSE(d.integer || d.enumeration || d.toggled);
            EXPECT_TRUE(d.scalePoints.empty());
            continue;
        }
        EXPECT_EQ(d.range, LV2_ATOM__Int);
        EXPECT_FLOAT_EQ(d.maximum, float(m.choices.size() - 1));
        EXPECT_TRUE(d.integer);
        EXPECT_TRUE(d.enumeration);
        EXPECT_EQ(d.toggled, m.choices.size() == 2);
        std::map<float, std::string> expected;
        for (size_t i = 0; i < m.choices.size(); ++i)
            expected[float(i)] = m.choices[i];
        EXPECT_EQ(d.scalePoints, expected);
    }
}

// A host that shows patch parameters learns the values only from the plug-in's patch messages: a new
// instance announces all ten macros with its first run, and a state restored later announces every
// restored value, defaults included, with the next run (a restore that leaves a value unchanged too).
TEST(JuceLv2EntryTest, AnnouncesEveryMacroOnInstantiationAndAfterEveryRestore)
{
    const cLilvBundle bundle;
    ASSERT_NE(bundle.plugin, nullptr);
    cUridTable urids;
    const cHostFeatures features(urids, eBlockLengths::Int4Bytes, 1, 512);
    const std::vector<float> silence(512, 0.0f);
    auto expectAnnounced = [&](const cConnectedInstance& instance, const std::map<std::string, float>& changed) {
        int others = 0;
        const auto values = instance.announced(urids, others);
        EXPECT_EQ(values.size(), kMacroDefaults.size());
        for (const auto& [name, defaultValue] : kMacroDefaults)
        {
            const auto found = values.find(macroUri(name));
            ASSERT_NE(found, values.end()) << name << " not announced";
            const auto set = changed.find(name);
            EXPECT_NEAR(found->second, set != changed.end() ? set->second : defaultValue, 1e-6f) << name;
        }
    };

    LilvInstance* madeA = lilv_plugin_instantiate(bundle.plugin, 44100.0, features.get());
    ASSERT_NE(madeA, nullptr);
    cConnectedInstance a(bundle, madeA, urids, 512);
    a.render(silence, 512);
    {
        SCOPED_TRACE("instantiation");
        expectAnnounced(a, {});
    }
    a.render(silence, 512);
    int others = 0;
    EXPECT_TRUE(a.announced(urids, others).empty()) << "a value announced twice without a change";

    // A state of other values restored into an instance, then the defaults restored over them.
    LilvState* defaults = lilv_state_new_from_instance(bundle.plugin, a.get(), &urids.map, nullptr, nullptr, nullptr,
                                                       nullptr, noPortValue, nullptr, LV2_STATE_IS_POD, nullptr);
    ASSERT_NE(defaults, nullptr);
    a.queuePatchSet(urids, macroUri("sfx_Attack"), 0.8f);
    a.render(silence, 512);
    a.queuePatchSet(urids, macroUri("sfx_Limiter"), 1.0f, true); // as an integer host sends it
    a.render(silence, 512);
    LilvState* edited = lilv_state_new_from_instance(bundle.plugin, a.get(), &urids.map, nullptr, nullptr, nullptr,
                                                     nullptr, noPortValue, nullptr, LV2_STATE_IS_POD, nullptr);
    ASSERT_NE(edited, nullptr);

    LilvInstance* madeB = lilv_plugin_instantiate(bundle.plugin, 44100.0, features.get());
    ASSERT_NE(madeB, nullptr);
    cConnectedInstance b(bundle, madeB, urids, 512);
    b.render(silence, 512);
    for (const auto& [name, state, changed] :
         {std::tuple{"edited", edited, std::map<std::string, float>{{"sfx_Attack", 0.8f}, {"sfx_Limiter", 1.0f}}},
          std::tuple{"defaults over edited", defaults, std::map<std::string, float>{}},
          std::tuple{"defaults again", defaults, std::map<std::string, float>{}}})
    {
        SCOPED_TRACE(name);
        lilv_state_restore(state, b.get(), nullptr, nullptr, 0, nullptr);
        b.render(silence, 512);
        expectAnnounced(b, changed);
    }
    lilv_state_free(edited);
    lilv_state_free(defaults);
}

} // namespace
