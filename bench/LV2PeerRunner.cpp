/*
 * Hosts one stereo LV2 plug-in for the benchmarks, with all host-side memory kept in a private
 * implementation object. Loading finds the plug-in, instantiates it, gives its ports lasting
 * buffers and activates it; only the first two audio ports each way stay open, and each run
 * connects those to the caller's buffers. Control values are plain floats that the plug-in reads
 * through its connected ports, so setting one needs no call into it. Load must have succeeded
 * before anything is run. Built without lilv, loading fails with a reason and the other calls do
 * nothing.
 */
#include "LV2PeerRunner.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#ifdef TAMBER_HAVE_LILV
#include <lilv/lilv.h>
#include <lv2/atom/atom.h>
#include <lv2/buf-size/buf-size.h>
#include <lv2/core/lv2.h>
#include <lv2/options/options.h>
#include <lv2/urid/urid.h>
#endif

namespace BenchPeers
{

#ifdef TAMBER_HAVE_LILV

namespace
{

// Size of each atom buffer, header included. load allocates by it and resetAtomPorts derives the
// writable room from it, so the two must agree.
constexpr size_t kAtomBytes = 8192;

// URIDs handed out in order of first request; the peers map at instantiation, not while running.
struct cUridMap
{
    std::vector<std::string> uris;

    // An id is the position in uris plus one, which keeps 0 free as LV2's "no URID". The first URI
    // gets 1, the second 2, and asking for the first again gives 1. Entries must never be removed
    // or reordered, or ids already handed out would change meaning.
    static LV2_URID map(LV2_URID_Map_Handle handle, const char* uri)
    {
        auto& self = *static_cast<cUridMap*>(handle);
        const auto found = std::find(self.uris.begin(), self.uris.end(), uri);
        if (found != self.uris.end())
            return static_cast<LV2_URID>(found - self.uris.begin() + 1);
        self.uris.emplace_back(uri);
        return static_cast<LV2_URID>(self.uris.size());
    }
    static const char* unmap(LV2_URID_Unmap_Handle handle, LV2_URID urid)
    {
        auto& self = *static_cast<cUridMap*>(handle);
        return urid >= 1 && urid <= self.uris.size() ? self.uris[urid - 1].c_str() : nullptr;
    }
};

} // namespace

// Must stay at one address: the features point at uridMap and at each other, the options point at
// minBlock, maxBlock and rate, and the ports point into the buffers. That is why it lives on the
// heap and is never copied or moved.
struct cLV2PeerRunner::cImpl
{
    LilvWorld* world = nullptr;
    const LilvPlugin* plugin = nullptr;
    LilvInstance* instance = nullptr;
    cUridMap uridMap;
    LV2_URID_Map mapFeature{&uridMap, &cUridMap::map};
    LV2_URID_Unmap unmapFeature{&uridMap, &cUridMap::unmap};
    int32_t minBlock = 1;
    int32_t maxBlock = 0;
    float rate = 0.0f;
    std::vector<LV2_Options_Option> options;
    LV2_Feature mapF{LV2_URID__map, &mapFeature};
    LV2_Feature unmapF{LV2_URID__unmap, &unmapFeature};
    LV2_Feature optionsF{LV2_OPTIONS__options, nullptr};
    LV2_Feature boundedF{LV2_BUF_SIZE__boundedBlockLength, nullptr};

    std::vector<float> controls;
    std::vector<std::vector<float>> scratch;      // extra audio and CV ports
    std::vector<std::vector<uint8_t>> atomInputs;  // kept as empty sequences
    std::vector<std::vector<uint8_t>> atomOutputs; // room handed back before every run
    std::vector<uint32_t> audioIn, audioOut;        // the first two of each are the caller's
    LV2_URID sequenceType = 0, chunkType = 0;

    // The instance goes before the world it came from. The port buffers are members, destroyed
    // only after this body, so they outlive the plug-in connected to them.
    ~cImpl()
    {
        if (instance)
        {
            lilv_instance_deactivate(instance);
            lilv_instance_free(instance);
        }
        if (world)
            lilv_world_free(world);
    }

    // Needed before every run, because a plug-in overwrites the header of an atom output with what
    // it wrote. An input is marked as a sequence holding just its body header, thus no events. An
    // output is marked as a chunk whose size is the free room: 8192 bytes less the 8-byte atom
    // header gives 8184.
    void resetAtomPorts() noexcept
    {
        for (auto& buffer : atomInputs)
        {
            auto* seq = reinterpret_cast<LV2_Atom_Sequence*>(buffer.data());
            seq->atom.size = sizeof(LV2_Atom_Sequence_Body);
            seq->atom.type = sequenceType;
            seq->body.unit = 0;
            seq->body.pad = 0;
        }
        for (auto& buffer : atomOutputs)
        {
            auto* atom = reinterpret_cast<LV2_Atom*>(buffer.data());
            atom->size = static_cast<uint32_t>(kAtomBytes - sizeof(LV2_Atom));
            atom->type = chunkType;
        }
    }
};

cLV2PeerRunner::cLV2PeerRunner() = default;
cLV2PeerRunner::~cLV2PeerRunner() = default;

// Each call starts from a fresh cImpl, dropping a plug-in loaded earlier. Every failure resets
// impl, so a failed load leaves the runner as if nothing had been loaded.
bool cLV2PeerRunner::load(const char* uri, double sampleRate, uint32_t maxBlock, std::string& why)
{
    impl = std::make_unique<cImpl>();
    cImpl& p = *impl;
    p.world = lilv_world_new();
    lilv_world_load_all(p.world);
    LilvNode* uriNode = lilv_new_uri(p.world, uri);
    const LilvPlugin* plugin = lilv_plugins_get_by_uri(lilv_world_get_all_plugins(p.world), uriNode);
    lilv_node_free(uriNode);
    if (!plugin)
    {
        why = std::string("not installed: ") + uri;
        impl.reset();
        return false;
    }

    // Owned by the world, so it is not freed here and stays valid as long as the world does.
    p.plugin = plugin;
    p.maxBlock = static_cast<int32_t>(maxBlock);
    p.rate = static_cast<float>(sampleRate);
    const LV2_URID intType = cUridMap::map(&p.uridMap, LV2_ATOM__Int);
    const LV2_URID floatType = cUridMap::map(&p.uridMap, LV2_ATOM__Float);
    p.sequenceType = cUridMap::map(&p.uridMap, LV2_ATOM__Sequence);
    p.chunkType = cUridMap::map(&p.uridMap, LV2_ATOM__Chunk);
    // The entry with key 0 and a null value ends the list. The vector must not change once
    // optionsF points at its data.
    p.options = {
        {LV2_OPTIONS_INSTANCE, 0, cUridMap::map(&p.uridMap, LV2_BUF_SIZE__minBlockLength), sizeof(int32_t), intType,
         &p.minBlock},
        {LV2_OPTIONS_INSTANCE, 0, cUridMap::map(&p.uridMap, LV2_BUF_SIZE__maxBlockLength), sizeof(int32_t), intType,
         &p.maxBlock},
        {LV2_OPTIONS_INSTANCE, 0, cUridMap::map(&p.uridMap, "http://lv2plug.in/ns/ext/parameters#sampleRate"),
         sizeof(float), floatType, &p.rate},
        {LV2_OPTIONS_INSTANCE, 0, 0, 0, 0, nullptr},
    };
    p.optionsF.data = p.options.data();
    const LV2_Feature* features[] = {&p.mapF, &p.unmapF, &p.optionsF, &p.boundedF, nullptr};
    p.instance = lilv_plugin_instantiate(plugin, sampleRate, features);
    if (!p.instance)
    {
        why = std::string("could not be instantiated: ") + uri;
        impl.reset();
        return false;
    }

    const uint32_t ports = lilv_plugin_get_num_ports(plugin);
    std::vector<float> mins(ports), maxs(ports), defaults(ports);
    lilv_plugin_get_port_ranges_float(plugin, mins.data(), maxs.data(), defaults.data());
    LilvNode* input = lilv_new_uri(p.world, LV2_CORE__InputPort);
    LilvNode* audio = lilv_new_uri(p.world, LV2_CORE__AudioPort);
    LilvNode* control = lilv_new_uri(p.world, LV2_CORE__ControlPort);
    LilvNode* cv = lilv_new_uri(p.world, LV2_CORE__CVPort);
    LilvNode* atom = lilv_new_uri(p.world, LV2_ATOM__AtomPort);
    // One slot per port, indexed by port number, so setControl needs no lookup table. It is sized
    // before the loop because ports are connected to the addresses of its elements.
    p.controls.assign(ports, 0.0f);
    p.scratch.reserve(ports);
    p.atomInputs.reserve(ports);
    p.atomOutputs.reserve(ports);
    for (uint32_t i = 0; i < ports; ++i)
    {
        const LilvPort* port = lilv_plugin_get_port_by_index(plugin, i);
        const bool isInput = lilv_port_is_a(plugin, port, input);
        if (lilv_port_is_a(plugin, port, control))
        {
            // lilv reports NaN for a range value the plug-in does not state. The default wins,
            // then the minimum, then 0: with no default and a minimum of 0.25 the control starts
            // at 0.25.
            const float value = std::isnan(defaults[i]) ? (std::isnan(mins[i]) ? 0.0f : mins[i]) : defaults[i];
            p.controls[i] = value;
            lilv_instance_connect_port(p.instance, i, &p.controls[i]);
        }
        else if (lilv_port_is_a(plugin, port, audio))
        {
            (isInput ? p.audioIn : p.audioOut).push_back(i);
        }
        else if (lilv_port_is_a(plugin, port, atom))
        {
            auto& list = isInput ? p.atomInputs : p.atomOutputs;
            list.emplace_back(kAtomBytes, uint8_t{0});
            lilv_instance_connect_port(p.instance, i, list.back().data());
        }
        else if (lilv_port_is_a(plugin, port, cv))
        {
            // A full maxBlock of samples, which is why run must not be given more frames than
            // that.
            p.scratch.emplace_back(maxBlock, 0.0f);
            lilv_instance_connect_port(p.instance, i, p.scratch.back().data());
        }
        else
        {
            lilv_instance_connect_port(p.instance, i, nullptr);
        }
    }
    // Audio ports past the first two each way (side chains, extra outputs) get silence or scratch.
    for (auto* list : {&p.audioIn, &p.audioOut})
        for (size_t k = 2; k < list->size(); ++k)
        {
            p.scratch.emplace_back(maxBlock, 0.0f);
            lilv_instance_connect_port(p.instance, (*list)[k], p.scratch.back().data());
        }
    for (LilvNode* node : {input, audio, control, cv, atom})
        lilv_node_free(node);
    // run uses entries 0 and 1 of both lists unchecked, so fewer than two either way is refused
    // here: two inputs and one output fail, four inputs and two outputs pass.
    if (p.audioIn.size() < 2 || p.audioOut.size() < 2)
    {
        why = std::string("not a stereo effect: ") + uri;
        impl.reset();
        return false;
    }
    lilv_instance_activate(p.instance);
    return true;
}

// Writes the float that load connected to the port, so the plug-in sees it at its next run. The
// value is not clamped to the port's range. Returns false before a successful load.
bool cLV2PeerRunner::setControl(const char* symbol, float value)
{
    if (!impl || !impl->plugin)
        return false;
    cImpl& p = *impl;
    LilvNode* name = lilv_new_string(p.world, symbol);
    const LilvPort* port = lilv_plugin_get_port_by_symbol(p.plugin, name);
    lilv_node_free(name);
    if (!port)
        return false;
    const uint32_t index = lilv_port_get_index(p.plugin, port);
    if (index >= p.controls.size())
        return false;
    p.controls[index] = value;
    return true;
}

// Reconnects the stereo ports on each call, so the caller may pass different buffers every time.
// The casts are there because LV2 connects inputs and outputs alike through a non-const pointer.
void cLV2PeerRunner::run(const float* inLeft, const float* inRight, float* outLeft, float* outRight,
                         uint32_t frames) noexcept
{
    cImpl& p = *impl;
    lilv_instance_connect_port(p.instance, p.audioIn[0], const_cast<float*>(inLeft));
    lilv_instance_connect_port(p.instance, p.audioIn[1], const_cast<float*>(inRight));
    lilv_instance_connect_port(p.instance, p.audioOut[0], outLeft);
    lilv_instance_connect_port(p.instance, p.audioOut[1], outRight);
    p.resetAtomPorts();
    lilv_instance_run(p.instance, frames);
}

#else

// Empty, but it has to be complete here for the unique_ptr in the defaulted destructor to compile.
struct cLV2PeerRunner::cImpl
{
};

cLV2PeerRunner::cLV2PeerRunner() = default;
cLV2PeerRunner::~cLV2PeerRunner() = default;

bool cLV2PeerRunner::load(const char* uri, double, uint32_t, std::string& why)
{
    why = std::string("built without lilv: ") + uri;
    return false;
}

bool cLV2PeerRunner::setControl(const char*, float)
{
    return false;
}

void cLV2PeerRunner::run(const float*, const float*, float*, float*, uint32_t) noexcept {}

#endif

} // namespace BenchPeers
