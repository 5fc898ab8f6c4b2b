#pragma once
// The built LV2 bundle as LV2 hosts load it: found through lilv, instantiated with the host's features (the
// block-length options in the forms hosts send them), its ports connected and run, and its UI made through the
// bundle's UI descriptor with instance access, embedded in a window of the host's and driven by the UI's idle
// interface. Each step is a call of its own, so a test can take UIs and instances down in any order a host might.
// Needs BRINDLE_LV2_BUNDLE and BRINDLE_LV2_URI.

#include "HeardCalls.h"

#include <lilv/lilv.h>
#include <lv2/atom/atom.h>
#include <lv2/atom/forge.h>
#include <lv2/atom/util.h>
#include <lv2/buf-size/buf-size.h>
#include <lv2/instance-access/instance-access.h>
#include <lv2/options/options.h>
#include <lv2/patch/patch.h>
#include <lv2/ui/ui.h>
#include <lv2/urid/urid.h>

#include <dlfcn.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace RawLv2
{

// The host's URID table (any thread: a host's map is used from its UI and audio threads alike). What the plug-in
// maps through the map feature is heard with its thread; the host's own lookups (find, ownMap) are not.
class cUridTable
{
public:
    cUridTable()
    {
        map.handle = this;
        map.map = [](LV2_URID_Map_Handle handle, const char* uri) {
            auto* table = static_cast<cUridTable*>(handle);
            table->heard.add("map");
            return table->find(uri);
        };
        ownMap.handle = this;
        ownMap.map = [](LV2_URID_Map_Handle handle, const char* uri) {
            return static_cast<cUridTable*>(handle)->find(uri);
        };
    }
    LV2_URID find(const char* uri)
    {
        const std::lock_guard<std::mutex> lock(mutex);
        for (size_t i = 0; i < uris.size(); ++i)
            if (uris[i] == uri)
                return static_cast<LV2_URID>(i + 1);
        uris.emplace_back(uri);
        return static_cast<LV2_URID>(uris.size());
    }
    /** The URI of a URID handed out; empty for any other. */
    std::string uri(LV2_URID urid) const
    {
        const std::lock_guard<std::mutex> lock(mutex);
        return urid >= 1 && urid <= uris.size() ? uris[urid - 1] : std::string();
    }
    /** The map feature the plug-in and its UIs are given. */
    LV2_URID_Map map{};
    /** The same table for the host's own use (its forge). */
    LV2_URID_Map ownMap{};
    /** Every call the plug-in and its UIs made into the host's features (map, the UIs' resize and write). */
    HeardCalls::cHeardCalls heard;

private:
    mutable std::mutex mutex;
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
        lv2_atom_forge_init(&forge, &urids.ownMap);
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

/** One UI of an instance, made as a host makes it: the bundle's UI descriptor with instance access, its widget in
    the host's X window (parentWindow). The host's UI thread only (the thread that made it). */
class cUi
{
public:
    cUi(const cLilvBundle& bundle, cUridTable& urids, LilvInstance* instance, unsigned long parentWindow)
    {
        LilvUIs* uis = lilv_plugin_get_uis(bundle.plugin);
        const LilvUI* ui = uis != nullptr ? lilv_uis_get(uis, lilv_uis_begin(uis)) : nullptr;
        std::string uri;
        char* binary = nullptr;
        if (ui != nullptr)
        {
            uri = lilv_node_as_uri(lilv_ui_get_uri(ui));
            binary = lilv_file_uri_parse(lilv_node_as_uri(lilv_ui_get_binary_uri(ui)), nullptr);
        }
        lilv_uis_free(uis);
        library = binary != nullptr ? dlopen(binary, RTLD_NOW | RTLD_LOCAL) : nullptr;
        lilv_free(binary);
        auto* getDescriptor =
            library != nullptr ? reinterpret_cast<LV2UI_DescriptorFunction>(dlsym(library, "lv2ui_descriptor")) : nullptr;
        for (uint32_t i = 0; getDescriptor != nullptr && descriptor == nullptr; ++i)
        {
            const LV2UI_Descriptor* found = getDescriptor(i);
            if (found == nullptr)
                break;
            if (uri == found->URI)
                descriptor = found;
        }
        if (descriptor == nullptr)
            return;
        mapFeature.data = &urids.map;
        parentFeature.data = reinterpret_cast<void*>(parentWindow);
        instanceFeature.data = lilv_instance_get_handle(instance);
        options.push_back({LV2_OPTIONS_INSTANCE, 0, 0, 0, 0, nullptr});
        optionsFeature.data = options.data();
        heard = &urids.heard;
        resize.handle = this;
        resize.ui_resize = [](LV2UI_Feature_Handle handle, int width, int) {
            static_cast<cUi*>(handle)->heard->add("ui_resize", width);
            return 0;
        };
        resizeFeature.data = &resize;
        const LV2_Feature* features[] = {&mapFeature,     &parentFeature, &instanceFeature, &idleFeature,
                                         &optionsFeature, &resizeFeature, nullptr};
        handle = descriptor->instantiate(
            descriptor, BRINDLE_LV2_URI, BRINDLE_LV2_BUNDLE "/",
            [](LV2UI_Controller controller, uint32_t port, uint32_t, uint32_t, const void*) {
                static_cast<cUi*>(controller)->heard->add("write", port);
            },
            this, &widget, features);
        if (handle != nullptr && descriptor->extension_data != nullptr)
            idleInterface =
                static_cast<const LV2UI_Idle_Interface*>(descriptor->extension_data(LV2_UI__idleInterface));
    }
    /** Closes the UI unless closed already. */
    ~cUi()
    {
        close();
        // The binary stays loaded (it is linked nodelete); the handle is only released.
        if (library != nullptr)
            dlclose(library);
    }
    cUi(const cUi&) = delete;
    cUi& operator=(const cUi&) = delete;

    bool ok() const { return handle != nullptr; }
    /** Drives the UI as a host's UI loop does (idle every 10 ms) for about ms milliseconds; false once the UI says
        it was closed. */
    bool idle(int ms)
    {
        bool open = true;
        for (int waited = 0; waited <= ms && handle != nullptr; waited += 10)
        {
            if (idleInterface != nullptr && idleInterface->idle(handle) != 0)
                open = false;
            if (waited < ms)
                std::this_thread::sleep_for(std::chrono::milliseconds(std::min(10, ms - waited)));
        }
        return open;
    }
    /** Sets the UI's scale factor through its options interface, as a host does when its window moves to a display
        of another density; false when the UI offers no options. */
    bool setScale(cUridTable& urids, float factor)
    {
        const auto* interface =
            handle != nullptr && descriptor->extension_data != nullptr
                ? static_cast<const LV2_Options_Interface*>(descriptor->extension_data(LV2_OPTIONS__interface))
                : nullptr;
        if (interface == nullptr)
            return false;
        const LV2_Options_Option given[] = {
            {LV2_OPTIONS_INSTANCE, 0, urids.find(LV2_UI__scaleFactor), sizeof(float), urids.find(LV2_ATOM__Float),
             &factor},
            {LV2_OPTIONS_INSTANCE, 0, 0, 0, 0, nullptr}};
        return interface->set(handle, given) == LV2_OPTIONS_SUCCESS;
    }
    /** The host deletes the UI. */
    void close()
    {
        if (handle == nullptr)
            return;
        descriptor->cleanup(handle);
        handle = nullptr;
    }

private:
    HeardCalls::cHeardCalls* heard = nullptr;
    void* library = nullptr;
    const LV2UI_Descriptor* descriptor = nullptr;
    LV2UI_Handle handle = nullptr;
    LV2UI_Widget widget = nullptr;
    const LV2UI_Idle_Interface* idleInterface = nullptr;
    std::vector<LV2_Options_Option> options;
    LV2UI_Resize resize{};
    LV2_Feature mapFeature{LV2_URID__map, nullptr};
    LV2_Feature parentFeature{LV2_UI__parent, nullptr};
    LV2_Feature instanceFeature{LV2_INSTANCE_ACCESS_URI, nullptr};
    LV2_Feature idleFeature{LV2_UI__idleInterface, nullptr};
    LV2_Feature optionsFeature{LV2_OPTIONS__options, nullptr};
    LV2_Feature resizeFeature{LV2_UI__resize, nullptr};
};

} // namespace RawLv2
