// The built LV2 bundle instantiated through lilv, as LV2 hosts do, with the
// block-length options in the forms hosts send them (or none at all).

#include <lilv/lilv.h>
#include <lv2/atom/atom.h>
#include <lv2/atom/forge.h>
#include <lv2/atom/util.h>
#include <lv2/buf-size/buf-size.h>
#include <lv2/options/options.h>
#include <lv2/patch/patch.h>
#include <lv2/state/state.h>
#include <lv2/urid/urid.h>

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

// The host's URID table.
class cUridTable
{
public:
    cUridTable()
    {
        map.handle = this;
        map.map = [](LV2_URID_Map_Handle handle, const char* uri) { return static_cast<cUridTable*>(handle)->find(uri); };
    }
    LV2_URID find(const char* uri)
    {
        for (size_t i = 0; i < uris.size(); ++i)
            if (uris[i] == uri)
                return static_cast<LV2_URID>(i + 1);
        uris.emplace_back(uri);
        return static_cast<LV2_URID>(uris.size());
    }
    /** The URI of a URID handed out; empty for any other. */
    std::string uri(LV2_URID urid) const { return urid >= 1 && urid <= uris.size() ? uris[urid - 1] : std::string(); }
    LV2_URID_Map map{};

private:
    std::vector<std::string> uris;
};

// How a host hands over its block lengths.
enum class eBlockLengths
{
    Int8Bytes,     // atom:Int holding a size_t, as Audacity 3.2 sends them
    Int4Bytes,     // atom:Int as the options extension describes it
    Long8Bytes,    // atom:Long
    Long4Bytes,    // atom:Long holding a 32-bit value
    NoBlockLength, // the options feature, without any block length
    NoOptions,     // neither the options nor the bounded-block-length feature
    NoPromise,     // 4-byte lengths, but no promise to keep to them (no bounded-block-length feature)
};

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

// The features one host case offers, built once per instantiation.
class cHostFeatures
{
public:
    cHostFeatures(cUridTable& urids, eBlockLengths lengths, int64_t minBlock, int64_t maxBlock)
        : minLength(minBlock), maxLength(maxBlock), minLength32(static_cast<int32_t>(minBlock)),
          maxLength32(static_cast<int32_t>(maxBlock))
    {
        features.push_back(&mapFeature);
        mapFeature.data = &urids.map;
        const LV2_URID intType = urids.find(LV2_ATOM__Int);
        const LV2_URID longType = urids.find(LV2_ATOM__Long);
        const LV2_URID minKey = urids.find(LV2_BUF_SIZE__minBlockLength);
        const LV2_URID maxKey = urids.find(LV2_BUF_SIZE__maxBlockLength);
        auto add = [&](LV2_URID key, uint32_t size, LV2_URID type, const void* value) {
            options.push_back({LV2_OPTIONS_INSTANCE, 0, key, size, type, value});
        };
        switch (lengths)
        {
        case eBlockLengths::Int8Bytes:
            add(minKey, 8, intType, &minLength);
            add(maxKey, 8, intType, &maxLength);
            break;
        case eBlockLengths::Int4Bytes:
        case eBlockLengths::NoPromise:
            add(minKey, 4, intType, &minLength32);
            add(maxKey, 4, intType, &maxLength32);
            break;
        case eBlockLengths::Long8Bytes:
            add(minKey, 8, longType, &minLength);
            add(maxKey, 8, longType, &maxLength);
            break;
        case eBlockLengths::Long4Bytes:
            add(minKey, 4, longType, &minLength32);
            add(maxKey, 4, longType, &maxLength32);
            break;
        case eBlockLengths::NoBlockLength:
        case eBlockLengths::NoOptions:
            break;
        }
        // A host's own option that nothing here reads.
        add(urids.find(LV2_BUF_SIZE__sequenceSize), 4, intType, &sequenceSize);
        options.push_back({LV2_OPTIONS_INSTANCE, 0, 0, 0, 0, nullptr});
        optionsFeature.data = options.data();
        if (lengths != eBlockLengths::NoOptions)
            features.push_back(&optionsFeature);
        if (lengths != eBlockLengths::NoOptions && lengths != eBlockLengths::NoPromise)
            features.push_back(&boundedFeature);
        features.push_back(nullptr);
    }

    const LV2_Feature* const* get() const { return features.data(); }

private:
    int64_t minLength, maxLength;
    int32_t minLength32, maxLength32;
    int32_t sequenceSize = 8192;
    std::vector<LV2_Options_Option> options;
    LV2_Feature mapFeature{LV2_URID__map, nullptr};
    LV2_Feature optionsFeature{LV2_OPTIONS__options, nullptr};
    LV2_Feature boundedFeature{LV2_BUF_SIZE__boundedBlockLength, nullptr};
    std::vector<const LV2_Feature*> features;
};

// The bundle's plug-in as lilv finds it.
class cLilvBundle
{
public:
    cLilvBundle() : world(lilv_world_new())
    {
        const std::string folder = std::string(BRINDLE_LV2_BUNDLE) + "/";
        LilvNode* bundle = lilv_new_file_uri(world, nullptr, folder.c_str());
        lilv_world_load_bundle(world, bundle);
        lilv_node_free(bundle);
        LilvNode* uri = lilv_new_uri(world, BRINDLE_LV2_URI);
        plugin = lilv_plugins_get_by_uri(lilv_world_get_all_plugins(world), uri);
        lilv_node_free(uri);
    }
    ~cLilvBundle() { lilv_world_free(world); }
    cLilvBundle(const cLilvBundle&) = delete;
    cLilvBundle& operator=(const cLilvBundle&) = delete;

    bool portIs(uint32_t index, const char* classUri) const
    {
        LilvNode* kind = lilv_new_uri(world, classUri);
        const bool is = lilv_port_is_a(plugin, lilv_plugin_get_port_by_index(plugin, index), kind);
        lilv_node_free(kind);
        return is;
    }
    std::string portSymbol(uint32_t index) const
    {
        return lilv_node_as_string(lilv_port_get_symbol(plugin, lilv_plugin_get_port_by_index(plugin, index)));
    }

    LilvWorld* world;
    const LilvPlugin* plugin = nullptr;
};

// The buffers of one instance's ports: audio in and out, the event sequences, control values.
class cConnectedInstance
{
public:
    cConnectedInstance(const cLilvBundle& bundle, LilvInstance* instance, cUridTable& urids, int maxBlock)
        : instance(instance)
    {
        const uint32_t ports = lilv_plugin_get_num_ports(bundle.plugin);
        controls.assign(ports, 0.0f);
        eventsIn.resize(256);
        eventsOut.resize(8192);
        auto* in = reinterpret_cast<LV2_Atom_Sequence*>(eventsIn.data());
        in->atom.size = sizeof(LV2_Atom_Sequence_Body);
        in->atom.type = urids.find(LV2_ATOM__Sequence);
        chunkType = urids.find(LV2_ATOM__Chunk);
        for (uint32_t p = 0; p < ports; ++p)
        {
            void* data = &controls[p];
            if (bundle.portIs(p, LV2_CORE__AudioPort))
            {
                audio.emplace_back(static_cast<size_t>(maxBlock), 0.0f);
                (bundle.portIs(p, LV2_CORE__InputPort) ? audioIns : audioOuts).push_back(audio.size() - 1);
                data = audio.back().data();
            }
            else if (bundle.portIs(p, LV2_ATOM__AtomPort))
                data = bundle.portIs(p, LV2_CORE__InputPort) ? eventsIn.data() : eventsOut.data();
            else
            {
                const std::string symbol = bundle.portSymbol(p);
                if (symbol.find("enabled") != std::string::npos)
                    enabledPort = p;
                if (symbol.find("latency") != std::string::npos)
                    latencyPort = p;
            }
            lilv_instance_connect_port(instance, p, data);
        }
        if (enabledPort < controls.size())
            controls[enabledPort] = 1.0f;
        lilv_instance_activate(instance);
    }
    ~cConnectedInstance()
    {
        lilv_instance_deactivate(instance);
        lilv_instance_free(instance);
    }
    cConnectedInstance(const cConnectedInstance&) = delete;
    cConnectedInstance& operator=(const cConnectedInstance&) = delete;

    LilvInstance* get() const { return instance; }
    void setEnabled(bool on) { controls.at(enabledPort) = on ? 1.0f : 0.0f; }

    /** Queues a patch:Set of the parameter with this URI for the next run: a float, or an integer as hosts send an
        integer property's value. */
    void queuePatchSet(cUridTable& urids, const std::string& property, float value, bool asInteger = false)
    {
        LV2_Atom_Forge forge;
        lv2_atom_forge_init(&forge, &urids.map);
        lv2_atom_forge_set_buffer(&forge, eventsIn.data(), eventsIn.size());
        LV2_Atom_Forge_Frame sequence, object;
        lv2_atom_forge_sequence_head(&forge, &sequence, 0);
        lv2_atom_forge_frame_time(&forge, 0);
        lv2_atom_forge_object(&forge, &object, 0, urids.find(LV2_PATCH__Set));
        lv2_atom_forge_key(&forge, urids.find(LV2_PATCH__property));
        lv2_atom_forge_urid(&forge, urids.find(property.c_str()));
        lv2_atom_forge_key(&forge, urids.find(LV2_PATCH__value));
        if (asInteger)
            lv2_atom_forge_int(&forge, static_cast<int32_t>(value));
        else
            lv2_atom_forge_float(&forge, value);
        lv2_atom_forge_pop(&forge, &object);
        lv2_atom_forge_pop(&forge, &sequence);
    }

    /** The patch:Set messages of the last run: each parameter URI with the last value sent for it. Events
        of another kind are counted in others. */
    std::map<std::string, float> announced(const cUridTable& urids, int& others) const
    {
        std::map<std::string, float> values;
        others = 0;
        const auto* sequence = reinterpret_cast<const LV2_Atom_Sequence*>(eventsOut.data());
        if (sequence->atom.type != const_cast<cUridTable&>(urids).find(LV2_ATOM__Sequence))
            return values;
        LV2_ATOM_SEQUENCE_FOREACH (sequence, event)
        {
            const auto* object = reinterpret_cast<const LV2_Atom_Object*>(&event->body);
            if (urids.uri(object->atom.type) != LV2_ATOM__Object || urids.uri(object->body.otype) != LV2_PATCH__Set)
            {
                ++others;
                continue;
            }
            std::string property;
            float value = NAN;
            LV2_ATOM_OBJECT_FOREACH (object, entry)
            {
                if (urids.uri(entry->key) == LV2_PATCH__property && urids.uri(entry->value.type) == LV2_ATOM__URID)
                    property = urids.uri(reinterpret_cast<const LV2_Atom_URID*>(&entry->value)->body);
                else if (urids.uri(entry->key) == LV2_PATCH__value && urids.uri(entry->value.type) == LV2_ATOM__Float)
                    value = reinterpret_cast<const LV2_Atom_Float*>(&entry->value)->body;
            }
            values[property] = value;
        }
        return values;
    }
    int latency() const { return latencyPort < controls.size() ? static_cast<int>(controls[latencyPort]) : -1; }
    size_t inputCount() const { return audioIns.size(); }

    // Runs the mono input (on every input port) in blocks; channel 0 of the output comes back.
    std::vector<float> render(const std::vector<float>& input, int block)
    {
        std::vector<float> output(input.size());
        for (size_t start = 0; start < input.size(); start += static_cast<size_t>(block))
        {
            const size_t length = std::min(static_cast<size_t>(block), input.size() - start);
            for (size_t i : audioIns)
                std::copy_n(input.begin() + static_cast<long>(start), length, audio[i].begin());
            auto* out = reinterpret_cast<LV2_Atom_Sequence*>(eventsOut.data());
            out->atom.size = static_cast<uint32_t>(eventsOut.size() - sizeof(LV2_Atom));
            out->atom.type = chunkType;
            lilv_instance_run(instance, static_cast<uint32_t>(length));
            auto* in = reinterpret_cast<LV2_Atom_Sequence*>(eventsIn.data());
            in->atom.size = sizeof(LV2_Atom_Sequence_Body);
            std::copy_n(audio[audioOuts.at(0)].begin(), length, output.begin() + static_cast<long>(start));
        }
        return output;
    }

private:
    LilvInstance* instance;
    std::vector<std::vector<float>> audio;
    std::vector<size_t> audioIns, audioOuts;
    std::vector<float> controls;
    std::vector<uint8_t> eventsIn, eventsOut;
    LV2_URID chunkType = 0;
    uint32_t enabledPort = UINT32_MAX, latencyPort = UINT32_MAX;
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
