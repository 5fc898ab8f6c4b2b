#pragma once
// One effect of the built VST2 binary, loaded and driven through its own entry point and dispatcher, as hosts
// drive it (the end-to-end tests that need an order of calls JUCE's hosting never makes). The VST 2 declarations
// are read inside namespace Vst2, as JUCE's hosting reads them: the host's calls have the types JUCE-built hosts
// call through.

namespace Vst2
{
#include <pluginterfaces/vst2.x/aeffectx.h>
}

#include <dlfcn.h>

#include <algorithm>
#include <string>
#include <vector>

class cRawVst2Effect
{
public:
    /** Opens an effect of BRINDLE_VST2_BINARY with the host's callback; get() is null when it cannot. */
    explicit cRawVst2Effect(Vst2::audioMasterCallback host)
    {
        library = dlopen(BRINDLE_VST2_BINARY, RTLD_NOW | RTLD_LOCAL);
        if (library == nullptr)
            return;
        using tMain = Vst2::AEffect* (*)(Vst2::audioMasterCallback);
        auto* entry = reinterpret_cast<tMain>(dlsym(library, "VSTPluginMain"));
        if (entry != nullptr)
            effect = entry(host);
    }
    /** Suspends and closes the effect unless closed already. */
    ~cRawVst2Effect()
    {
        if (effect != nullptr)
        {
            dispatch(Vst2::effMainsChanged, 0, 0);
            close();
        }
        // The binary stays loaded (it is linked nodelete); the handle is only released.
        if (library != nullptr)
            dlclose(library);
    }
    cRawVst2Effect(const cRawVst2Effect&) = delete;
    cRawVst2Effect& operator=(const cRawVst2Effect&) = delete;

    Vst2::AEffect* get() const { return effect; }
    Vst2::VstIntPtr dispatch(int opcode, int index = 0, Vst2::VstIntPtr value = 0, void* ptr = nullptr,
                             float opt = 0.0f)
    {
        return effect->dispatcher(effect, opcode, index, value, ptr, opt);
    }
    /** effClose, whatever else is open; the effect is gone afterwards. */
    void close()
    {
        dispatch(Vst2::effClose);
        effect = nullptr;
    }
    int latency() const { return effect->initialDelay; }

    /** Sets the parameter of that name (normalised); false when there is none. */
    bool setParameter(const std::string& name, float value)
    {
        for (int i = 0; i < effect->numParams; ++i)
        {
            char text[256] = {};
            dispatch(Vst2::effGetParamName, i, 0, text);
            if (name == text)
            {
                effect->setParameter(effect, i, value);
                return true;
            }
        }
        return false;
    }

    /** Runs stereo input through processReplacing in blocks; the output (left) is as long as the input. */
    std::vector<float> process(const std::vector<float>& input, int blockSize)
    {
        std::vector<float> output(input.size());
        std::vector<float> inLeft(static_cast<size_t>(blockSize)), inRight(inLeft.size());
        std::vector<float> outLeft(inLeft.size()), outRight(inLeft.size());
        for (size_t start = 0; start < input.size(); start += static_cast<size_t>(blockSize))
        {
            const size_t length = std::min(static_cast<size_t>(blockSize), input.size() - start);
            std::copy_n(input.begin() + static_cast<long>(start), length, inLeft.begin());
            std::copy_n(input.begin() + static_cast<long>(start), length, inRight.begin());
            float* ins[] = {inLeft.data(), inRight.data()};
            float* outs[] = {outLeft.data(), outRight.data()};
            effect->processReplacing(effect, ins, outs, static_cast<int>(length));
            std::copy_n(outLeft.begin(), length, output.begin() + static_cast<long>(start));
        }
        return output;
    }

private:
    void* library = nullptr;
    Vst2::AEffect* effect = nullptr;
};
