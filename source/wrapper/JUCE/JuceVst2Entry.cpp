// The VST 2 binary's entry point: JUCE's own entry (renamed at build time, see
// CMakeLists.txt) with a dispatcher in front that makes the processor follow
// the sample rate and block size the host gives, whenever it gives them.
//
// JUCE's VST 2 client only stores a rate or block size set while the plug-in
// is resumed; the processor keeps running at the values of its last resume.
// Some hosts power a new instance on at a default rate right after opening it,
// and set the project's rate later without powering it off again: the instance
// then plays at the default rate. Here a rate or block size that differs from
// what the processor was resumed with suspends and resumes it, so it is
// prepared again (latency included) before the host's next block. A host that
// resumes the plug-in without ever setting a rate is asked for its own.
//
// Only opcodes that hosts send from their control threads pass the lock; every
// other call goes straight to JUCE's dispatcher.

#include <pluginterfaces/vst2.x/aeffectx.h>

#include "wrapper/JUCE/JuceVst2ParameterProperties.h"
#include "wrapper/JUCE/JuceWrapFilter.h"

#include <atomic>
#include <map>
#include <mutex>

// JUCE's entry, renamed in its client's translation unit.
extern "C" AEffect* brindleJuceVSTPluginMain(audioMasterCallback host);

namespace
{

// What one effect was last resumed with, and what the host asked for since.
struct cVst2EffectRate
{
    audioMasterCallback host = nullptr;
    bool resumed = false;
    bool rateGiven = false;
    float requestedRate = 0.0f;
    VstIntPtr requestedBlockSize = 0;
    float resumedRate = 0.0f;
    VstIntPtr resumedBlockSize = 0;
};

// Every effect of the binary has the same JUCE dispatcher.
std::atomic<AEffectDispatcherProc> gJuceDispatcher{nullptr};
// Held across JUCE's resume, whose host callbacks may call back into the dispatcher.
std::recursive_mutex gEffectsMutex;
std::map<AEffect*, cVst2EffectRate> gEffects;

VstIntPtr forward(AEffect* effect, int opcode, int index, VstIntPtr value, void* ptr, float opt)
{
    return gJuceDispatcher.load()(effect, opcode, index, value, ptr, opt);
}

void resume(AEffect* effect, cVst2EffectRate& state)
{
    forward(effect, effMainsChanged, 0, 1, nullptr, 0.0f);
    state.resumed = true;
    state.resumedRate = state.requestedRate;
    state.resumedBlockSize = state.requestedBlockSize;
}

// A value that differs from the resumed one prepares the processor again.
void followWhileResumed(AEffect* effect, cVst2EffectRate& state)
{
    if (!state.resumed)
        return;
    const bool rateChanged = state.requestedRate > 0.0f && state.requestedRate != state.resumedRate;
    const bool blockChanged = state.requestedBlockSize > 0 && state.requestedBlockSize != state.resumedBlockSize;
    if (!rateChanged && !blockChanged)
        return;
    forward(effect, effMainsChanged, 0, 0, nullptr, 0.0f);
    resume(effect, state);
}

VstIntPtr followingDispatcher(AEffect* effect, int opcode, int index, VstIntPtr value, void* ptr, float opt)
{
    if (opcode == kVst2GetParameterProperties)
        return answerVst2ParameterProperties(effect, index, ptr) ? 1 : 0;
    if (opcode != effSetSampleRate && opcode != effSetBlockSize && opcode != effMainsChanged && opcode != effClose)
        return forward(effect, opcode, index, value, ptr, opt);

    std::lock_guard<std::recursive_mutex> lock(gEffectsMutex);
    const auto found = gEffects.find(effect);
    if (found == gEffects.end())
        return forward(effect, opcode, index, value, ptr, opt);
    cVst2EffectRate& state = found->second;
    switch (opcode)
    {
    case effClose:
        forgetVst2Processor(effect);
        gEffects.erase(found);
        return forward(effect, opcode, index, value, ptr, opt);
    case effSetSampleRate:
    {
        const VstIntPtr result = forward(effect, opcode, index, value, ptr, opt);
        if (opt > 0.0f)
        {
            state.rateGiven = true;
            state.requestedRate = opt;
            followWhileResumed(effect, state);
        }
        return result;
    }
    case effSetBlockSize:
    {
        const VstIntPtr result = forward(effect, opcode, index, value, ptr, opt);
        if (value > 0)
        {
            state.requestedBlockSize = value;
            followWhileResumed(effect, state);
        }
        return result;
    }
    default: // effMainsChanged
        if (value == 0)
        {
            state.resumed = false;
            return forward(effect, opcode, index, value, ptr, opt);
        }
        if (!state.rateGiven && state.host != nullptr)
        {
            const VstIntPtr hostRate = state.host(effect, audioMasterGetSampleRate, 0, 0, nullptr, 0.0f);
            if (hostRate > 0)
            {
                forward(effect, effSetSampleRate, 0, 0, nullptr, static_cast<float>(hostRate));
                state.requestedRate = static_cast<float>(hostRate);
            }
        }
        resume(effect, state);
        return 0;
    }
}

} // namespace

extern "C" __attribute__((visibility("default"))) AEffect* VSTPluginMain(audioMasterCallback host)
{
    AEffect* const effect = brindleJuceVSTPluginMain(host);
    if (effect == nullptr || effect->dispatcher == nullptr)
        return effect;
    std::lock_guard<std::recursive_mutex> lock(gEffectsMutex);
    gJuceDispatcher.store(effect->dispatcher);
    cVst2EffectRate state;
    state.host = host;
    gEffects[effect] = state;
    effect->dispatcher = followingDispatcher;
    rememberVst2Processor(effect, takeLastMadeFilter());
    return effect;
}
