// The VST 2 binary's entry point: JUCE's own entry (renamed at build time, see
// CMakeLists.txt) with a dispatcher in front that makes the processor follow
// the sample rate and block size the host gives, whenever it gives them, that
// closes an open editor before the effect, and that calls the host only from
// the threads the host calls in on.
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
// On Linux JUCE runs a message thread of its own while no editor is open; an
// open editor, and each host call, hand the message thread to the host's
// thread. A host that closes the effect with the editor still open has JUCE
// delete the editor in the effect's destructor, where the editor's holder hands
// the message thread back to JUCE's own thread before the editor's window is
// gone, and that thread paints the window being deleted. The editor is closed
// first here, as effEditClose closes it, which keeps JUCE's thread stopped
// until the editor is gone. A host expects its callback only on the threads it
// calls the plug-in on (its user-interface and audio threads), so the notices
// JUCE sends from its own thread (audioMasterUpdateDisplay, audioMasterIOChanged,
// audioMasterBeginEdit, audioMasterAutomate, audioMasterEndEdit) wait, in their
// order, until the host's next dispatcher call and are sent on its thread as
// that call ends; every other callback passes straight through.
//
// The VST 2 declarations are read inside namespace Vst2, as JUCE's client and
// hosting read them, so the functions here have the exact types JUCE's code
// calls through; JUCE's dispatcher is called through the type it is defined
// with (its pointer-sized integer is a long long). Only the call into the
// host's callback crosses to code whose declared type this binary cannot know.
//
// Only opcodes that hosts send from their control threads pass the lock; every
// other call goes straight to JUCE's dispatcher.

namespace Vst2
{
#include <pluginterfaces/vst2.x/aeffectx.h>
}

#include <array>
#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "utilities/Trace.h"
#include "wrapper/JUCE/JuceVst2ParameterProperties.h"

// JUCE's entry, renamed in its client's translation unit.
extern "C" Vst2::AEffect* brindleJuceVSTPluginMain(Vst2::audioMasterCallback host);

namespace
{

using Vst2::AEffect;
using Vst2::VstIntPtr;

// JUCE defines its callbacks with its own integer types (juce::pointer_sized_int is a long long) and stores
// them in the effect converted to the VST 2 pointer types; they are called back through these.
using tJucePointerSizedInt = long long;
static_assert(sizeof(tJucePointerSizedInt) == sizeof(VstIntPtr), "JUCE's pointer-sized integer");
using tJuceDispatcher = tJucePointerSizedInt (*)(AEffect*, int, int, tJucePointerSizedInt, void*, float);
using tJuceProcess = void (*)(AEffect*, float**, float**, int);
using tJuceProcessDouble = void (*)(AEffect*, double**, double**, int);
using tJuceSetParameter = void (*)(AEffect*, int, float);
using tJuceGetParameter = float (*)(AEffect*, int);

// One host notice held back from a thread of the plug-in's own.
struct cHeldHostCall
{
    int opcode = 0;
    int index = 0;
    VstIntPtr value = 0;
    float opt = 0.0f;
};

// The most notices held for one effect between two host calls (an editor drag sends a few per frame); later
// ones are dropped and counted.
constexpr size_t kMaxHeldHostCalls = 1024;

// What one effect was last resumed with, what the host asked for since, and what waits for the host's thread.
struct cVst2Effect
{
    AEffect* effect = nullptr;
    Vst2::audioMasterCallback host = nullptr;
    // Rate following (under gEffectsMutex).
    bool resumed = false;
    bool rateGiven = false;
    float requestedRate = 0.0f;
    VstIntPtr requestedBlockSize = 0;
    float resumedRate = 0.0f;
    VstIntPtr resumedBlockSize = 0;
    // Whether the host opened the editor and has not closed it (under gEffectsMutex).
    bool editorOpen = false;
    // Notices from the plug-in's own threads (under gHeldMutex).
    std::vector<cHeldHostCall> held;
    size_t droppedHostCalls = 0;
};

// Every effect of the binary has the same JUCE callbacks.
std::atomic<tJuceDispatcher> gJuceDispatcher{nullptr};
std::atomic<tJuceProcess> gJuceProcess{nullptr};
std::atomic<tJuceProcessDouble> gJuceProcessDouble{nullptr};
std::atomic<tJuceSetParameter> gJuceSetParameter{nullptr};
std::atomic<tJuceGetParameter> gJuceGetParameter{nullptr};

// Held across JUCE's resume, whose host callbacks may call back into the dispatcher.
std::recursive_mutex gEffectsMutex;
// The live effects. A slot is filled when JUCE made the effect and emptied (under both mutexes) once JUCE has
// closed it; the host's threads read it without a lock (a host never calls an effect it is closing), the
// plug-in's own threads only under gHeldMutex.
constexpr size_t kMaxEffects = 256;
std::array<std::atomic<cVst2Effect*>, kMaxEffects> gEffects{};
std::mutex gHeldMutex;

// The host of the effect JUCE is making on this thread: its first callbacks come before the effect exists.
thread_local Vst2::audioMasterCallback tCreatingHost = nullptr;
// How deep this thread is inside calls from the host (dispatcher, processing, parameters).
thread_local int tHostCallDepth = 0;

struct cHostCallScope
{
    cHostCallScope() noexcept { ++tHostCallDepth; }
    ~cHostCallScope() { --tHostCallDepth; }
    cHostCallScope(const cHostCallScope&) = delete;
    cHostCallScope& operator=(const cHostCallScope&) = delete;
};

cVst2Effect* findEffect(const AEffect* effect) noexcept
{
    for (auto& slot : gEffects)
    {
        cVst2Effect* entry = slot.load(std::memory_order_acquire);
        if (entry != nullptr && entry->effect == effect)
            return entry;
    }
    return nullptr;
}

// The host's callback is the host's code, of a type this binary cannot know (C hosts have none): the call is
// made through the VST 2 declaration and not checked against the callee's own type.
#if defined(__clang__)
__attribute__((no_sanitize("function")))
#endif
VstIntPtr callHost(Vst2::audioMasterCallback host, AEffect* effect, int opcode, int index, VstIntPtr value, void* ptr,
                   float opt)
{
    return host(effect, opcode, index, value, ptr, opt);
}

// Notices a host takes only on its own threads, which carry nothing that must outlive the call.
bool waitsForHostThread(int opcode) noexcept
{
    switch (opcode)
    {
    case Vst2::audioMasterUpdateDisplay:
    case Vst2::audioMasterIOChanged:
    case Vst2::audioMasterBeginEdit:
    case Vst2::audioMasterAutomate:
    case Vst2::audioMasterEndEdit:
        return true;
    default:
        return false;
    }
}

// Holds a notice for the host's thread; coalesces a repeated display or latency notice.
void holdHostCall(cVst2Effect& entry, const cHeldHostCall& call)
{
    const bool flag = call.opcode == Vst2::audioMasterUpdateDisplay || call.opcode == Vst2::audioMasterIOChanged;
    if (flag)
        for (const cHeldHostCall& waiting : entry.held)
            if (waiting.opcode == call.opcode)
                return;
    if (entry.held.size() >= kMaxHeldHostCalls)
    {
        if (entry.droppedHostCalls++ == 0)
            trace("VST2: more than %d host notices waiting for the host's thread; later ones are dropped",
                  static_cast<int>(kMaxHeldHostCalls));
        return;
    }
    entry.held.push_back(call);
}

// The callback JUCE is given: the host's own, except that notices from the plug-in's threads wait.
VstIntPtr hostCallback(AEffect* effect, int opcode, int index, VstIntPtr value, void* ptr, float opt)
{
    if (tHostCallDepth > 0)
    {
        // While JUCE makes the effect it is not yet listed: its host is the one being answered.
        cVst2Effect* entry = effect != nullptr ? findEffect(effect) : nullptr;
        const Vst2::audioMasterCallback host = entry != nullptr ? entry->host : tCreatingHost;
        return host != nullptr ? callHost(host, effect, opcode, index, value, ptr, opt) : 0;
    }
    Vst2::audioMasterCallback host = nullptr;
    {
        const std::lock_guard<std::mutex> lock(gHeldMutex);
        cVst2Effect* entry = effect != nullptr ? findEffect(effect) : nullptr;
        if (entry == nullptr || entry->host == nullptr)
            return 0; // closed: nothing more reaches its host
        if (waitsForHostThread(opcode))
        {
            holdHostCall(*entry, {opcode, index, value, opt});
            return 0;
        }
        host = entry->host;
    }
    // Asked outside the lock: the host may call the plug-in back.
    return callHost(host, effect, opcode, index, value, ptr, opt);
}

// Sends what waited for the host's thread, in order. Called on the host's thread as its dispatcher call ends.
void sendHeldHostCalls(AEffect* effect)
{
    std::vector<cHeldHostCall> calls;
    Vst2::audioMasterCallback host = nullptr;
    {
        const std::lock_guard<std::mutex> lock(gHeldMutex);
        cVst2Effect* entry = findEffect(effect);
        if (entry == nullptr || entry->held.empty())
            return;
        calls.swap(entry->held);
        host = entry->host;
    }
    const cHostCallScope scope;
    for (const cHeldHostCall& call : calls)
        callHost(host, effect, call.opcode, call.index, call.value, nullptr, call.opt);
}

VstIntPtr forward(AEffect* effect, int opcode, int index, VstIntPtr value, void* ptr, float opt)
{
    return static_cast<VstIntPtr>(gJuceDispatcher.load()(effect, opcode, index, value, ptr, opt));
}

void resume(AEffect* effect, cVst2Effect& state)
{
    forward(effect, Vst2::effMainsChanged, 0, 1, nullptr, 0.0f);
    state.resumed = true;
    state.resumedRate = state.requestedRate;
    state.resumedBlockSize = state.requestedBlockSize;
}

// A value that differs from the resumed one prepares the processor again.
void followWhileResumed(AEffect* effect, cVst2Effect& state)
{
    if (!state.resumed)
        return;
    const bool rateChanged = state.requestedRate > 0.0f && state.requestedRate != state.resumedRate;
    const bool blockChanged = state.requestedBlockSize > 0 && state.requestedBlockSize != state.resumedBlockSize;
    if (!rateChanged && !blockChanged)
        return;
    forward(effect, Vst2::effMainsChanged, 0, 0, nullptr, 0.0f);
    resume(effect, state);
}

// Closes the effect: its editor first, then JUCE's effect, then what is kept of it here.
VstIntPtr closeEffect(AEffect* effect, int index, VstIntPtr value, void* ptr, float opt)
{
    forgetVst2Processor(effect);
    cVst2Effect* entry = findEffect(effect);
    if (entry != nullptr && entry->editorOpen)
    {
        forward(effect, Vst2::effEditClose, 0, 0, nullptr, 0.0f);
        entry->editorOpen = false;
    }
    const VstIntPtr result = forward(effect, Vst2::effClose, index, value, ptr, opt);
    if (entry != nullptr)
    {
        const std::lock_guard<std::mutex> lock(gHeldMutex);
        for (auto& slot : gEffects)
            if (slot.load(std::memory_order_acquire) == entry)
                slot.store(nullptr, std::memory_order_release);
        delete entry;
    }
    return result;
}

VstIntPtr controlDispatcher(AEffect* effect, int opcode, int index, VstIntPtr value, void* ptr, float opt)
{
    std::lock_guard<std::recursive_mutex> lock(gEffectsMutex);
    cVst2Effect* const found = findEffect(effect);
    if (found == nullptr)
        return forward(effect, opcode, index, value, ptr, opt);
    cVst2Effect& state = *found;
    switch (opcode)
    {
    case Vst2::effClose:
        return closeEffect(effect, index, value, ptr, opt);
    case Vst2::effEditOpen:
    {
        const VstIntPtr result = forward(effect, opcode, index, value, ptr, opt);
        state.editorOpen = result != 0;
        return result;
    }
    case Vst2::effEditClose:
        state.editorOpen = false;
        return forward(effect, opcode, index, value, ptr, opt);
    case Vst2::effSetSampleRate:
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
    case Vst2::effSetBlockSize:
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
            const VstIntPtr hostRate = callHost(state.host, effect, Vst2::audioMasterGetSampleRate, 0, 0, nullptr, 0.0f);
            if (hostRate > 0)
            {
                forward(effect, Vst2::effSetSampleRate, 0, 0, nullptr, static_cast<float>(hostRate));
                state.requestedRate = static_cast<float>(hostRate);
            }
        }
        resume(effect, state);
        return 0;
    }
}

VstIntPtr followingDispatcher(AEffect* effect, int opcode, int index, VstIntPtr value, void* ptr, float opt)
{
    VstIntPtr result = 0;
    {
        const cHostCallScope scope;
        if (opcode == kVst2GetParameterProperties)
            return answerVst2ParameterProperties(effect, index, ptr) ? 1 : 0;
        const bool control = opcode == Vst2::effSetSampleRate || opcode == Vst2::effSetBlockSize ||
                             opcode == Vst2::effMainsChanged || opcode == Vst2::effClose ||
                             opcode == Vst2::effEditOpen || opcode == Vst2::effEditClose;
        result = control ? controlDispatcher(effect, opcode, index, value, ptr, opt)
                         : forward(effect, opcode, index, value, ptr, opt);
    }
    // The host's thread is known here (its audio thread sends events only); a closed effect has none left.
    if (tHostCallDepth == 0 && opcode != Vst2::effProcessEvents && opcode != Vst2::effClose)
        sendHeldHostCalls(effect);
    return result;
}

void processReplacing(AEffect* effect, float** inputs, float** outputs, int frames)
{
    const cHostCallScope scope;
    gJuceProcess.load()(effect, inputs, outputs, frames);
}

void processDoubleReplacing(AEffect* effect, double** inputs, double** outputs, int frames)
{
    const cHostCallScope scope;
    gJuceProcessDouble.load()(effect, inputs, outputs, frames);
}

void setParameter(AEffect* effect, int index, float value)
{
    const cHostCallScope scope;
    gJuceSetParameter.load()(effect, index, value);
}

float getParameter(AEffect* effect, int index)
{
    const cHostCallScope scope;
    return gJuceGetParameter.load()(effect, index);
}

// Stores one of JUCE's callbacks (the same for every effect) and returns ours in its place.
template <typename tOurs, typename tJuce, typename tStored>
tOurs wrapCallback(tStored stored, std::atomic<tJuce>& juce, tOurs ours)
{
    if (stored == nullptr)
        return nullptr;
    juce.store(reinterpret_cast<tJuce>(stored));
    return ours;
}

} // namespace

extern "C" __attribute__((visibility("default"))) AEffect* VSTPluginMain(Vst2::audioMasterCallback host)
{
    AEffect* effect = nullptr;
    {
        const cHostCallScope scope;
        tCreatingHost = host;
        effect = brindleJuceVSTPluginMain(host != nullptr ? hostCallback : nullptr);
        tCreatingHost = nullptr;
    }
    // The processor JUCE made for this effect, taken at once so that no later effect is given it.
    rememberLastMadeVst2Processor(effect);
    if (effect == nullptr || effect->dispatcher == nullptr)
        return effect;
    std::lock_guard<std::recursive_mutex> lock(gEffectsMutex);
    auto entry = std::make_unique<cVst2Effect>();
    entry->effect = effect;
    entry->host = host;
    bool stored = false;
    for (auto& slot : gEffects)
    {
        cVst2Effect* empty = nullptr;
        if (slot.compare_exchange_strong(empty, entry.get(), std::memory_order_acq_rel))
        {
            stored = true;
            break;
        }
    }
    if (!stored)
    {
        // No room to follow it: the effect is closed again rather than run without its host's rules.
        forgetVst2Processor(effect);
        forward(effect, Vst2::effClose, 0, 0, nullptr, 0.0f);
        return nullptr;
    }
    entry.release();
    effect->dispatcher = wrapCallback(effect->dispatcher, gJuceDispatcher, &followingDispatcher);
    effect->processReplacing = wrapCallback(effect->processReplacing, gJuceProcess, &processReplacing);
    effect->processDoubleReplacing =
        wrapCallback(effect->processDoubleReplacing, gJuceProcessDouble, &processDoubleReplacing);
    effect->setParameter = wrapCallback(effect->setParameter, gJuceSetParameter, &setParameter);
    effect->getParameter = wrapCallback(effect->getParameter, gJuceGetParameter, &getParameter);
    return effect;
}
