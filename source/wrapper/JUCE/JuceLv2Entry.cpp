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
// unusable maximum becomes kFallbackMaxBlockLength. A host that promised no
// bound may still run longer blocks: JuceWrapFilter cuts those into pieces no
// longer than what it was prepared for.

#include <lv2/atom/atom.h>
#include <lv2/buf-size/buf-size.h>
#include <lv2/core/lv2.h>
#include <lv2/options/options.h>
#include <lv2/urid/urid.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

// JUCE's descriptor, renamed in its client's translation unit.
extern "C" const LV2_Descriptor* brindleJuceLv2Descriptor(uint32_t index);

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
            values.push_back(kFallbackMaxBlockLength);
            options.push_back({LV2_OPTIONS_INSTANCE, 0, maxKey, sizeof(int32_t), intType, &values.back()});
        }
        options.push_back({LV2_OPTIONS_INSTANCE, 0, 0, 0, 0, nullptr});

        optionsFeature = {LV2_OPTIONS__options, options.data()};
        features.push_back(&optionsFeature);
        // Without the host's promise of a bound the processor splits longer blocks itself.
        if (!bounded)
            features.push_back(&boundedFeature);
        features.push_back(nullptr);
    }

    const LV2_Feature* const* get() const noexcept { return features.data(); }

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

    std::vector<const LV2_Feature*> features;
    std::vector<LV2_Options_Option> options;
    std::vector<int32_t> values;
    LV2_Feature optionsFeature{LV2_OPTIONS__options, nullptr};
    LV2_Feature boundedFeature{LV2_BUF_SIZE__boundedBlockLength, nullptr};
};

LV2_Handle instantiate(const LV2_Descriptor*, double sampleRate, const char* bundlePath,
                       const LV2_Feature* const* features)
{
    try
    {
        const cLv2BlockLengthOptions normalised(features);
        return gJuceDescriptor->instantiate(gJuceDescriptor, sampleRate, bundlePath, normalised.get());
    }
    catch (...)
    {
        return nullptr;
    }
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
        return made;
    }();
    return &descriptor;
}
