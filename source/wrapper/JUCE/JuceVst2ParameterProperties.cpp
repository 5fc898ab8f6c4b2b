/*
 * Answers a host's question about how a parameter moves, from a map of effect pointer to processor
 * that a single mutex guards. The entry point adds an effect right after JUCE makes it and removes
 * it before JUCE closes it. In between, each query looks up the processor, builds the record
 * locally and copies it out whole.
 */
#include "wrapper/JUCE/JuceVst2ParameterProperties.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <cstring>
#include <map>
#include <mutex>

#include "wrapper/JUCE/JuceWrapFilter.h"

namespace
{

// The VST 2 record (as hosts declare it: 64-byte label, 8-byte short label, 24-byte category label).
struct cVst2ParameterProperties
{
    float stepFloat;
    float smallStepFloat;
    float largeStepFloat;
    char label[64];
    int32_t flags;
    int32_t minInteger;
    int32_t maxInteger;
    int32_t stepInteger;
    int32_t largeStepInteger;
    char shortLabel[8];
    int16_t displayIndex;
    int16_t category;
    int16_t numParametersInCategory;
    int16_t reserved;
    char categoryLabel[24];
    char future[16];
};
// 12 bytes of floats, 64 of label, 20 of integers, 8 of short label, 8 of 16-bit fields, 24 and 16
// make 152 without padding.
static_assert(sizeof(cVst2ParameterProperties) == 152, "the host's layout");

constexpr int32_t kIsSwitch = 1 << 0;
constexpr int32_t kUsesFloatStep = 1 << 2;

std::mutex gProcessorsLock;
std::map<const void*, juce::AudioProcessor*> gProcessors;

void copyText(const juce::String& text, char* out, size_t size)
{
    text.copyToUTF8(out, size);
}

void rememberVst2Processor(const void* effect, juce::AudioProcessor* processor)
{
    if (effect == nullptr || processor == nullptr)
        return;
    const std::lock_guard<std::mutex> lock(gProcessorsLock);
    gProcessors[effect] = processor;
}

} // namespace

void rememberLastMadeVst2Processor(const void* effect)
{
    // Taken before the null checks, so a filter whose effect failed is not left for the next one.
    JuceWrapFilter* const made = takeLastMadeFilter();
    rememberVst2Processor(effect, made);
}

void forgetVst2Processor(const void* effect)
{
    const std::lock_guard<std::mutex> lock(gProcessorsLock);
    gProcessors.erase(effect);
}

bool answerVst2ParameterProperties(const void* effect, int32_t index, void* ptr)
{
    if (ptr == nullptr)
        return false;
    // Held until the record is filled: forgetVst2Processor waits for it, so the processor outlives
    // the query.
    const std::lock_guard<std::mutex> lock(gProcessorsLock);
    const auto found = gProcessors.find(effect);
    if (found == gProcessors.end())
        return false;
    const auto& parameters = found->second->getParameters();
    if (index < 0 || index >= parameters.size())
        return false;
    const juce::AudioProcessorParameter& parameter = *parameters[index];

    cVst2ParameterProperties properties{};
    // The 63 counts characters but the size counts bytes with the terminator, so non-ASCII names
    // may be cut shorter.
    copyText(parameter.getName(63), properties.label, sizeof properties.label);
    copyText(parameter.getName(7), properties.shortLabel, sizeof properties.shortLabel);
    const int steps = parameter.getNumSteps();
    // At least two steps keeps the division below from being by zero; other parameters leave flags
    // at 0.
    if (parameter.isDiscrete() && steps >= 2 && steps < juce::AudioProcessor::getDefaultNumParameterSteps())
    {
        // One step is the distance between two neighbouring choices on the normalised scale.
        const float step = 1.0f / static_cast<float>(steps - 1);
        // Five choices give a step of 0.25; two give 1.0 and the switch flag as well.
        properties.flags = kUsesFloatStep | (steps == 2 ? kIsSwitch : 0);
        properties.stepFloat = step;
        properties.smallStepFloat = step;
        properties.largeStepFloat = step;
    }
    std::memcpy(ptr, &properties, sizeof properties);
    return true;
}
