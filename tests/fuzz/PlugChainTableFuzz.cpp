// Builds a plug chain from arbitrary table text on a small store. Every text
// must either give a chain that processes a silent and a loud batch without
// crashing, or be refused with a format error.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/model/Model.h"
#include "platform/plugs/AEPlugChain.h"
#include "utilities/Exceptions.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Room for every key, twin and set entry the longest input can ask for.
    Model::pStore store = Model::createStore(16384);
    Model::ObserverHandle handle = store->createObserverHandle(nullptr, false, -1);
    const std::string text(reinterpret_cast<const char*>(data), size);
    for (const bool stereo : {false, true})
    {
        try
        {
            pAEPlugChain chain =
                createAEPlugChain(L"proc", text, stereo, "Fz_", store, handle, true, true);
            chain->prepare(64, stereo, 44100.0f);
            std::vector<float> left(64, 0.0f), right(64, 0.0f);
            float* const r = stereo ? right.data() : left.data();
            bool silent = true;
            chain->process(64, false, silent, left.data(), r);
            for (size_t i = 0; i < 64; ++i)
                left[i] = right[i] = (i % 2 ? 0.9f : -0.9f);
            silent = false;
            chain->process(64, false, silent, left.data(), r);
            store->deliverQueued(handle);
            for (int32_t i = 0; i < chain->getNumFeedbacks(); ++i)
            {
                int32_t id = -1;
                float value = 0.0f;
                chain->getFeedback(i, id, value);
                if (!(value >= 0.0f && value <= 1.0f))
                    __builtin_trap();
            }
        }
        catch (const xRZFormatException&)
        {
        }
    }
    handle.reset();
    return 0;
}
