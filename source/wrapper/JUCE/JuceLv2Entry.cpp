// The LV2 binary's entry point: JUCE's own descriptor (its lv2_descriptor is
// renamed at build time, see CMakeLists.txt) with an instantiate in front that
// accepts the block-length options hosts actually send.
//
// JUCE's LV2 client reads the maximum block length only as a 32-bit atom:Int
// or a 64-bit atom:Long, and refuses to instantiate without it, without the
// options feature or without the bounded-block-length feature. Hosts send
// atom:Int values 8 bytes wide (a size_t), or nothing at all. Here every
// block-length option whose value is an integer of 4 or 8 bytes, whatever its
// declared integer type, is handed on as a 4-byte atom:Int; a missing or
// unusable maximum becomes kFallbackMaxBlockLength. A host that gave no maximum,
// or did not promise to keep to one, may still run longer blocks: such an
// instance's runs are cut into pieces no longer than the bound JUCE was prepared for, so JUCE never grows its buffers
// on the audio thread. JUCE's own handle stays the instance's handle (its state
// interface and its editor reach it directly); what the pieces need is kept in
// a lock-free table beside it.
//
// JUCE's UI hands every UI of an instance the one editor the processor keeps
// and lets each UI delete it: a host that opens two UIs of one instance would
// have the second delete an editor already gone. JUCE's UI descriptor is
// wrapped too: a UI made while another of the same instance is open gets an
// editor of its own (the processor lets go of the one it handed the first UI,
// which that UI keeps and deletes), and the instance's framework shows its
// window in the newest. A host that cleans an instance up before its UIs has
// them closed first, while the processor still lives; what the host does with
// such a UI later does nothing. The host holds our handle for each UI, and
// every call through it reaches JUCE's UI only while that UI is open.
//
// A host that shows patch parameters learns their values only from the patch
// messages the plug-in sends, and JUCE sends one only for a value announced
// changed. Every value is therefore announced once the instance is made and
// again after every state restore, defaults included: a host that rebuilds
// the instance (or restores defaults over other values) shows what it plays.

#include <lv2/atom/atom.h>
#include <lv2/atom/util.h>
#include <lv2/buf-size/buf-size.h>
#include <lv2/core/lv2.h>
#include <lv2/instance-access/instance-access.h>
#include <lv2/options/options.h>
#include <lv2/state/state.h>
#include <lv2/ui/ui.h>
#include <lv2/urid/urid.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "wrapper/JUCE/JuceLv2Turtle.h"
#include "wrapper/JUCE/JuceWrapFilter.h"

// JUCE's descriptors, renamed in its client's translation unit.
extern "C" const LV2_Descriptor* brindleJuceLv2Descriptor(uint32_t index);
extern "C" const LV2UI_Descriptor* brindleJuceLv2UiDescriptor(uint32_t index);

namespace
{

// The maximum block length assumed when the host gives none.
constexpr int32_t kFallbackMaxBlockLength = 8192;

const LV2_Descriptor* gJuceDescriptor = nullptr;

// The host's features and options with the block lengths in the form JUCE reads.
class cLv2BlockLengthOptions
{
public:
    explicit cLv2BlockLengthOptions(const LV2_Feature* const* hostFeatures)
    {
        const LV2_URID_Map* map = nullptr;
        const LV2_Options_Option* hostOptions = nullptr;
        bool bounded = false;
        // Every host feature but the options, which are replaced by ours below.
        for (auto f = hostFeatures; f != nullptr && *f != nullptr; ++f)
        {
            const LV2_Feature* feature = *f;
            if (std::strcmp(feature->URI, LV2_OPTIONS__options) == 0)
            {
                hostOptions = static_cast<const LV2_Options_Option*>(feature->data);
                continue;
            }
            if (std::strcmp(feature->URI, LV2_URID__map) == 0)
                map = static_cast<const LV2_URID_Map*>(feature->data);
            else if (std::strcmp(feature->URI, LV2_BUF_SIZE__boundedBlockLength) == 0)
                bounded = true;
            features.push_back(feature);
        }
        // Without a URID map nothing can be named: JUCE refuses such a host itself.
        if (map == nullptr)
        {
            passThrough(hostFeatures);
            return;
        }
        mapUsed = map;

        const LV2_URID intType = map->map(map->handle, LV2_ATOM__Int);
        const LV2_URID longType = map->map(map->handle, LV2_ATOM__Long);
        const LV2_URID maxKey = map->map(map->handle, LV2_BUF_SIZE__maxBlockLength);
        const LV2_URID minKey = map->map(map->handle, LV2_BUF_SIZE__minBlockLength);
        const LV2_URID nominalKey = map->map(map->handle, LV2_BUF_SIZE__nominalBlockLength);

        size_t hostCount = 0;
        for (auto o = hostOptions; o != nullptr && (o->key != 0 || o->value != nullptr); ++o)
            ++hostCount;
        // Reserved up front: options point into values, which must not move.
        values.reserve(hostCount + 1);
        options.reserve(hostCount + 2);
        bool haveMax = false;
        for (size_t i = 0; i < hostCount; ++i)
        {
            LV2_Options_Option option = hostOptions[i];
            const bool blockLength = option.key == maxKey || option.key == minKey || option.key == nominalKey;
            if (blockLength && (option.type == intType || option.type == longType))
            {
                int32_t length = 0;
                if (!readLength(option, length))
                    continue; // an unreadable length is left out (a missing maximum falls back)
                values.push_back(length);
                if (option.key == maxKey)
                    maxHanded = length;
                option.size = sizeof(int32_t);
                option.type = intType;
                option.value = &values.back();
            }
            if (option.key == maxKey && option.value != nullptr)
                haveMax = true;
            options.push_back(option);
        }
        if (!haveMax)
        {
            maxHanded = kFallbackMaxBlockLength;
            values.push_back(kFallbackMaxBlockLength);
            options.push_back({LV2_OPTIONS_INSTANCE, 0, maxKey, sizeof(int32_t), intType, &values.back()});
        }
        options.push_back({LV2_OPTIONS_INSTANCE, 0, 0, 0, 0, nullptr});

        optionsFeature = {LV2_OPTIONS__options, options.data()};
        features.push_back(&optionsFeature);
        // Without the host's promise of a bound, longer blocks are cut into pieces here.
        unbounded = !bounded || !haveMax;
        if (!bounded)
            features.push_back(&boundedFeature);
        features.push_back(nullptr);
    }

    const LV2_Feature* const* get() const noexcept { return features.data(); }
    /** Whether the host may run blocks longer than the maximum JUCE was given (it gave no maximum, or
        did not promise to keep to it). */
    bool mayRunLonger() const noexcept { return unbounded; }
    /** The maximum block length handed to JUCE as an integer; 0 when the host's was of another type. */
    int32_t handedMaximum() const noexcept { return maxHanded; }
    /** The host's URID map (null when it gave none). */
    const LV2_URID_Map* urids() const noexcept { return mapUsed; }

private:
    void passThrough(const LV2_Feature* const* hostFeatures)
    {
        features.clear();
        for (auto f = hostFeatures; f != nullptr && *f != nullptr; ++f)
            features.push_back(*f);
        features.push_back(nullptr);
    }

    // A block length of 4 or 8 bytes, in 1 .. INT32_MAX.
    static bool readLength(const LV2_Options_Option& option, int32_t& length) noexcept
    {
        int64_t value = 0;
        if (option.value == nullptr)
            return false;
        if (option.size == sizeof(int32_t))
        {
            int32_t narrow = 0;
            std::memcpy(&narrow, option.value, sizeof narrow);
            value = narrow;
        }
        else if (option.size == sizeof(int64_t))
            std::memcpy(&value, option.value, sizeof value);
        else
            return false;
        if (value < 1 || value > std::numeric_limits<int32_t>::max())
            return false;
        length = static_cast<int32_t>(value);
        return true;
    }

    bool unbounded = false;
    int32_t maxHanded = 0;
    const LV2_URID_Map* mapUsed = nullptr;
    std::vector<const LV2_Feature*> features;
    std::vector<LV2_Options_Option> options;
    std::vector<int32_t> values;
    LV2_Feature optionsFeature{LV2_OPTIONS__options, nullptr};
    LV2_Feature boundedFeature{LV2_BUF_SIZE__boundedBlockLength, nullptr};
};

// An instance whose host gave no maximum block length: the ports JUCE was connected to, and
// what a run cut into pieces hands JUCE in place of them. JUCE numbers its audio ports first,
// then its event input and event output.
class cLv2PiecewiseInstance
{
public:
    static constexpr uint32_t kMaxAudioPorts = 64;
    static constexpr size_t kScratchEventBytes = 65536;

    cLv2PiecewiseInstance(LV2_Handle juce, uint32_t bound, uint32_t audioPorts, const LV2_URID_Map& map)
        : juce(juce), bound(bound), audioPorts(std::min(audioPorts, kMaxAudioPorts)),
          sequenceType(map.map(map.handle, LV2_ATOM__Sequence)), chunkType(map.map(map.handle, LV2_ATOM__Chunk)),
          scratch(kScratchEventBytes / sizeof(uint64_t))
    {
        emptyIn.atom.size = sizeof(LV2_Atom_Sequence_Body);
        emptyIn.atom.type = sequenceType;
    }

    LV2_Handle handle() const noexcept { return juce; }
    /** The longest run JUCE was prepared for. */
    uint32_t maxBlockLength() const noexcept { return bound; }

    void connect(uint32_t port, void* data) noexcept
    {
        if (port < audioPorts)
            audio[port] = static_cast<float*>(data);
        else if (port == audioPorts)
            eventsIn = static_cast<const LV2_Atom_Sequence*>(data);
        else if (port == audioPorts + 1)
            eventsOut = static_cast<LV2_Atom_Sequence*>(data);
    }

    // Runs sampleCount frames in pieces of at most the bound; the host's events go with the first
    // piece, the events JUCE writes in later pieces are appended to the host's output where they fit.
    void run(uint32_t sampleCount) noexcept
    {
        const uint32_t capacity = eventsOut != nullptr ? eventsOut->atom.size : 0;
        for (uint32_t start = 0; start < sampleCount; start += bound)
        {
            const uint32_t length = std::min(bound, sampleCount - start);
            for (uint32_t p = 0; p < audioPorts; ++p)
                gJuceDescriptor->connect_port(juce, p, audio[p] != nullptr ? audio[p] + start : nullptr);
            if (start > 0)
            {
                gJuceDescriptor->connect_port(juce, audioPorts, &emptyIn);
                auto* out = reinterpret_cast<LV2_Atom_Sequence*>(scratch.data());
                out->atom.size = static_cast<uint32_t>(kScratchEventBytes - sizeof(LV2_Atom));
                out->atom.type = chunkType;
                gJuceDescriptor->connect_port(juce, audioPorts + 1, out);
            }
            gJuceDescriptor->run(juce, length);
            if (start > 0)
                appendEvents(*reinterpret_cast<const LV2_Atom_Sequence*>(scratch.data()), start, capacity);
        }
        // The host's own buffers again, for the next run.
        for (uint32_t p = 0; p < audioPorts; ++p)
            gJuceDescriptor->connect_port(juce, p, audio[p]);
        gJuceDescriptor->connect_port(juce, audioPorts, const_cast<LV2_Atom_Sequence*>(eventsIn));
        gJuceDescriptor->connect_port(juce, audioPorts + 1, eventsOut);
    }

private:
    void appendEvents(const LV2_Atom_Sequence& piece, uint32_t offset, uint32_t capacity) noexcept
    {
        if (eventsOut == nullptr || piece.atom.type != sequenceType)
            return;
        LV2_ATOM_SEQUENCE_FOREACH (&piece, event)
        {
            const uint32_t eventBytes = lv2_atom_pad_size(static_cast<uint32_t>(sizeof(LV2_Atom_Event)) + event->body.size);
            const uint32_t used = lv2_atom_pad_size(eventsOut->atom.size);
            if (eventsOut->atom.type != sequenceType || sizeof(LV2_Atom) + used + eventBytes > capacity)
                return;
            auto* at = reinterpret_cast<uint8_t*>(LV2_ATOM_BODY(&eventsOut->atom)) + used;
            std::memcpy(at, event, sizeof(LV2_Atom_Event) + event->body.size);
            reinterpret_cast<LV2_Atom_Event*>(at)->time.frames += offset;
            eventsOut->atom.size = used + eventBytes;
        }
    }

    const LV2_Handle juce;
    const uint32_t bound;
    const uint32_t audioPorts;
    const LV2_URID sequenceType;
    const LV2_URID chunkType;
    std::array<float*, kMaxAudioPorts> audio{};
    const LV2_Atom_Sequence* eventsIn = nullptr;
    LV2_Atom_Sequence* eventsOut = nullptr;
    LV2_Atom_Sequence emptyIn{};
    std::vector<uint64_t> scratch; // 8-byte aligned, as atoms are
};

// The piecewise instances, found by JUCE's handle without a lock: the audio thread only reads.
constexpr size_t kMaxPiecewiseInstances = 64;
std::array<std::atomic<cLv2PiecewiseInstance*>, kMaxPiecewiseInstances> gPiecewise{};
// How many slots are taken: while none is, runs go straight to JUCE.
std::atomic<int> gPiecewiseCount{0};

cLv2PiecewiseInstance* findPiecewise(LV2_Handle handle) noexcept
{
    for (auto& slot : gPiecewise)
    {
        cLv2PiecewiseInstance* instance = slot.load(std::memory_order_acquire);
        if (instance != nullptr && instance->handle() == handle)
            return instance;
    }
    return nullptr;
}

void cleanup(LV2_Handle handle);

// The processors of the live instances by JUCE's handle, for the announcements after a state restore.
// Instantiation, restore and cleanup run on the host's non-realtime threads, never the audio thread.
std::mutex gFiltersLock;
std::vector<std::pair<LV2_Handle, JuceWrapFilter*>> gFilters;

JuceWrapFilter* findFilter(LV2_Handle handle)
{
    const std::lock_guard<std::mutex> lock(gFiltersLock);
    for (const auto& [owner, filter] : gFilters)
        if (owner == handle)
            return filter;
    return nullptr;
}

// JUCE's state interface; its restore is wrapped to announce the restored values.
const LV2_State_Interface* gJuceState = nullptr;

LV2_State_Status restoreState(LV2_Handle handle, LV2_State_Retrieve_Function retrieve, LV2_State_Handle state,
                              uint32_t flags, const LV2_Feature* const* features)
{
    const LV2_State_Status status = gJuceState->restore(handle, retrieve, state, flags, features);
    try
    {
        if (JuceWrapFilter* filter = findFilter(handle))
            filter->announceValuesToHost();
    }
    catch (...)
    {
        // The state is applied; a host that missed the announcement still plays it.
    }
    return status;
}

// JUCE's writer of the bundle's Turtle files, which the build runs through the descriptor; the choices it
// describes are written again as integer properties after it ran (JuceLv2Turtle.h).
constexpr const char* kJuceTurtleRecall = "https://lv2-extensions.juce.com/turtle_recall";
struct cTurtleRecall
{
    int (*doRecall)(const char* libraryPath);
};
const cTurtleRecall* gJuceRecall = nullptr;

int recallTurtle(const char* libraryPath)
{
    const int juceResult = gJuceRecall->doRecall(libraryPath);
    if (juceResult != 0 || libraryPath == nullptr)
        return juceResult;
    return rewriteChoicesInDspTurtle(libraryPath) ? 0 : 1;
}

const void* extensionData(const char* uri)
{
    const void* juce = gJuceDescriptor->extension_data(uri);
    if (juce != nullptr && uri != nullptr && std::strcmp(uri, kJuceTurtleRecall) == 0)
    {
        static const cTurtleRecall wrappedRecall = [juce] {
            gJuceRecall = static_cast<const cTurtleRecall*>(juce);
            return cTurtleRecall{recallTurtle};
        }();
        return &wrappedRecall;
    }
    if (juce == nullptr || uri == nullptr || std::strcmp(uri, LV2_STATE__interface) != 0)
        return juce;
    static const LV2_State_Interface wrapped = [juce] {
        gJuceState = static_cast<const LV2_State_Interface*>(juce);
        LV2_State_Interface made = *gJuceState;
        made.restore = restoreState;
        return made;
    }();
    return &wrapped;
}

// Remembers the processor JUCE's instantiate just made for handle and announces its values. An instance
// that could not be remembered still plays; only its restores go unannounced.
void adoptFilter(LV2_Handle handle) noexcept
{
    JuceWrapFilter* filter = takeLastMadeFilter();
    if (handle == nullptr || filter == nullptr)
        return;
    try
    {
        {
            const std::lock_guard<std::mutex> lock(gFiltersLock);
            gFilters.emplace_back(handle, filter);
        }
        filter->announceValuesToHost();
    }
    catch (...)
    {
    }
}

LV2_Handle instantiate(const LV2_Descriptor*, double sampleRate, const char* bundlePath,
                       const LV2_Feature* const* features)
{
    try
    {
        const cLv2BlockLengthOptions normalised(features);
        takeLastMadeFilter(); // none from an earlier instantiation may be taken for this one's
        LV2_Handle made = gJuceDescriptor->instantiate(gJuceDescriptor, sampleRate, bundlePath, normalised.get());
        adoptFilter(made);
        const int audioPorts = lastMadeProcessorAudioChannels();
        const int32_t bound = normalised.handedMaximum();
        if (made == nullptr || !normalised.mayRunLonger() || normalised.urids() == nullptr || audioPorts <= 0 ||
            bound <= 0)
            return made;
        auto piecewise = std::make_unique<cLv2PiecewiseInstance>(made, static_cast<uint32_t>(bound),
                                                                 static_cast<uint32_t>(audioPorts), *normalised.urids());
        for (auto& slot : gPiecewise)
        {
            cLv2PiecewiseInstance* empty = nullptr;
            if (slot.compare_exchange_strong(empty, piecewise.get(), std::memory_order_acq_rel))
            {
                gPiecewiseCount.fetch_add(1, std::memory_order_acq_rel);
                piecewise.release();
                return made;
            }
        }
        // No room to track it: a host without a bound could run blocks longer than JUCE holds.
        cleanup(made);
        return nullptr;
    }
    catch (...)
    {
        return nullptr;
    }
}

void connectPort(LV2_Handle handle, uint32_t port, void* data)
{
    gJuceDescriptor->connect_port(handle, port, data);
    if (gPiecewiseCount.load(std::memory_order_acquire) > 0)
        if (cLv2PiecewiseInstance* piecewise = findPiecewise(handle))
            piecewise->connect(port, data);
}

void run(LV2_Handle handle, uint32_t sampleCount)
{
    if (gPiecewiseCount.load(std::memory_order_acquire) > 0)
        if (cLv2PiecewiseInstance* piecewise = findPiecewise(handle);
            piecewise != nullptr && sampleCount > piecewise->maxBlockLength())
        {
            piecewise->run(sampleCount);
            return;
        }
    gJuceDescriptor->run(handle, sampleCount);
}

// ---------------------------------------------------------------------------------------------------------------
// UIs

const LV2UI_Descriptor* gJuceUi = nullptr;

// One UI the host made: JUCE's UI while it is open, and the instance it shows.
struct cLv2Ui
{
    LV2UI_Handle juce = nullptr;
    LV2_Handle instance = nullptr;
};

// The UIs the host holds (open or closed early), on the host's UI thread and its instance cleanup.
std::mutex gUisLock;
std::vector<cLv2Ui*> gUis;

// JUCE's UI of handle while it is open; null once closed.
LV2UI_Handle openUi(LV2UI_Handle handle)
{
    const std::lock_guard<std::mutex> lock(gUisLock);
    return static_cast<cLv2Ui*>(handle)->juce;
}

LV2UI_Handle instantiateUi(const LV2UI_Descriptor*, const char* pluginUri, const char* bundlePath,
                           LV2UI_Write_Function write, LV2UI_Controller controller, LV2UI_Widget* widget,
                           const LV2_Feature* const* features)
{
    try
    {
        LV2_Handle instance = nullptr;
        for (auto f = features; f != nullptr && *f != nullptr; ++f)
            if (std::strcmp((*f)->URI, LV2_INSTANCE_ACCESS_URI) == 0)
                instance = (*f)->data;
        // A UI of an instance whose editor another UI shows gets an editor of its own.
        if (JuceWrapFilter* filter = findFilter(instance))
            if (juce::AudioProcessorEditor* shown = filter->getActiveEditor())
                filter->editorBeingDeleted(shown);
        auto ui = std::make_unique<cLv2Ui>();
        ui->instance = instance;
        {
            const std::lock_guard<std::mutex> lock(gUisLock);
            gUis.reserve(gUis.size() + 1);
        }
        ui->juce = gJuceUi->instantiate(gJuceUi, pluginUri, bundlePath, write, controller, widget, features);
        if (ui->juce == nullptr)
            return nullptr;
        const std::lock_guard<std::mutex> lock(gUisLock);
        gUis.push_back(ui.get());
        return ui.release();
    }
    catch (...)
    {
        return nullptr;
    }
}

// Closes JUCE's UI of ui, once.
void closeUi(cLv2Ui& ui)
{
    LV2UI_Handle juce = nullptr;
    {
        const std::lock_guard<std::mutex> lock(gUisLock);
        std::swap(juce, ui.juce);
    }
    if (juce != nullptr)
        gJuceUi->cleanup(juce);
}

void cleanupUi(LV2UI_Handle handle)
{
    auto* ui = static_cast<cLv2Ui*>(handle);
    closeUi(*ui);
    {
        const std::lock_guard<std::mutex> lock(gUisLock);
        gUis.erase(std::remove(gUis.begin(), gUis.end(), ui), gUis.end());
    }
    delete ui;
}

// Closes every UI of instance that is still open (the host cleans the instance up first). JUCE's UIs are taken from
// ours under the lock, so a UI the host deletes meanwhile on another thread is closed once, by one of the two.
void closeUisOf(LV2_Handle instance)
{
    std::vector<LV2UI_Handle> open;
    {
        const std::lock_guard<std::mutex> lock(gUisLock);
        for (cLv2Ui* ui : gUis)
            if (ui->instance == instance && ui->juce != nullptr)
                open.push_back(std::exchange(ui->juce, nullptr));
    }
    for (LV2UI_Handle juce : open)
        gJuceUi->cleanup(juce);
}

void portEventUi(LV2UI_Handle handle, uint32_t port, uint32_t size, uint32_t protocol, const void* buffer)
{
    if (LV2UI_Handle juce = openUi(handle))
        gJuceUi->port_event(juce, port, size, protocol, buffer);
}

// JUCE's UI interfaces, reached through a UI handle of ours.
const LV2UI_Resize* gJuceResize = nullptr;
const LV2UI_Idle_Interface* gJuceIdle = nullptr;
const LV2_Options_Interface* gJuceOptions = nullptr;

const void* uiExtensionData(const char* uri)
{
    if (uri == nullptr)
        return nullptr;
    const void* juce = gJuceUi->extension_data(uri);
    if (juce == nullptr)
        return nullptr;
    if (std::strcmp(uri, LV2_UI__resize) == 0)
    {
        gJuceResize = static_cast<const LV2UI_Resize*>(juce);
        static const LV2UI_Resize resize{nullptr, [](LV2UI_Feature_Handle handle, int width, int height) {
                                             LV2UI_Handle open = openUi(handle);
                                             return open != nullptr ? gJuceResize->ui_resize(open, width, height) : 1;
                                         }};
        return &resize;
    }
    if (std::strcmp(uri, LV2_UI__idleInterface) == 0)
    {
        gJuceIdle = static_cast<const LV2UI_Idle_Interface*>(juce);
        // A UI closed early tells the host it has been closed.
        static const LV2UI_Idle_Interface idle{[](LV2UI_Handle handle) {
            LV2UI_Handle open = openUi(handle);
            return open != nullptr ? gJuceIdle->idle(open) : 1;
        }};
        return &idle;
    }
    if (std::strcmp(uri, LV2_OPTIONS__interface) == 0)
    {
        gJuceOptions = static_cast<const LV2_Options_Interface*>(juce);
        static const LV2_Options_Interface options{
            [](LV2_Handle handle, LV2_Options_Option* wanted) -> uint32_t {
                LV2UI_Handle open = openUi(handle);
                return open != nullptr ? gJuceOptions->get(open, wanted) : uint32_t{LV2_OPTIONS_ERR_UNKNOWN};
            },
            [](LV2_Handle handle, const LV2_Options_Option* given) -> uint32_t {
                LV2UI_Handle open = openUi(handle);
                return open != nullptr ? gJuceOptions->set(open, given) : uint32_t{LV2_OPTIONS_ERR_UNKNOWN};
            }};
        return &options;
    }
    // Markers without a function (no user resize) pass as they are; an interface not wrapped here is not offered.
    return std::strcmp(uri, LV2_UI__noUserResize) == 0 ? juce : nullptr;
}

void cleanup(LV2_Handle handle)
{
    // The UIs the host left open go while the processor they show still lives.
    closeUisOf(handle);
    {
        const std::lock_guard<std::mutex> lock(gFiltersLock);
        gFilters.erase(std::remove_if(gFilters.begin(), gFilters.end(),
                                      [handle](const auto& entry) { return entry.first == handle; }),
                       gFilters.end());
    }
    for (auto& slot : gPiecewise)
    {
        cLv2PiecewiseInstance* instance = slot.load(std::memory_order_acquire);
        if (instance != nullptr && instance->handle() == handle)
        {
            slot.store(nullptr, std::memory_order_release);
            gPiecewiseCount.fetch_sub(1, std::memory_order_acq_rel);
            delete instance;
        }
    }
    gJuceDescriptor->cleanup(handle);
}

} // namespace

LV2_SYMBOL_EXPORT const LV2_Descriptor* lv2_descriptor(uint32_t index)
{
    const LV2_Descriptor* const juce = brindleJuceLv2Descriptor(index);
    if (juce == nullptr || index != 0)
        return juce;
    static const LV2_Descriptor descriptor = [juce] {
        gJuceDescriptor = juce;
        LV2_Descriptor made = *juce;
        made.instantiate = instantiate;
        made.connect_port = connectPort;
        made.run = run;
        made.cleanup = cleanup;
        made.extension_data = extensionData;
        return made;
    }();
    return &descriptor;
}

// JUCE 7.0.5's LV2 hosting calls this entry through a type without the const of the one LV2 declares; under
// UndefinedBehaviorSanitizer a check of every such host's call against this type would stop it.
#if defined(__clang__)
__attribute__((no_sanitize("function")))
#endif
LV2_SYMBOL_EXPORT const LV2UI_Descriptor* lv2ui_descriptor(uint32_t index)
{
    const LV2UI_Descriptor* const juce = brindleJuceLv2UiDescriptor(index);
    if (juce == nullptr || index != 0)
        return juce;
    static const LV2UI_Descriptor descriptor = [juce] {
        gJuceUi = juce;
        LV2UI_Descriptor made = *juce;
        made.instantiate = instantiateUi;
        made.cleanup = cleanupUi;
        made.port_event = portEventUi;
        made.extension_data = uiExtensionData;
        return made;
    }();
    return &descriptor;
}
