// Fuzz target for the stack file parser: any text (with a key offset from the
// first byte) must either be refused with an exception or give a stack whose
// choices stay inside its layers and slots, over a manager that knows a few
// sample names.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <string>

#include "../tamber/samples/AEStackTestHooks.h"
#include "../tamber/samples/StackTestSupport.h"
#include "tamber/samples/AEStack.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1 || size > 65536)
        return 0;
    const int32_t keyOffset = static_cast<int8_t>(data[0]) / 2;
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    StackTest::cFakeStackManager manager({"000123_hit_CL_v01_rr1", "000123_hit_OH_v01_rr1", "000123_hit_05_v02_rr1",
                                          "000123_hit_CL_v01_rr2"});
    try
    {
        scAEStack stack("fuzz.stackv3", text, 1, keyOffset, &manager, 16.0f);
        if (stack.layers.empty() || stack.layers.size() > 128 || stack.GetChannelGains().size() != 9)
            std::abort();
        if (manager.nullSources)
            std::abort();
        for (int32_t velocity = 0; velocity <= 127; velocity += 9)
        {
            iSampleDataLayer* layer = nullptr;
            float gain = 0.0f;
            if (stack.SelectLayerByVelocity(velocity, false, &gain, &layer))
            {
                const tAESampleSlot* slot = layer->GetCurrentSlot();
                if (slot == nullptr || slot->size() != 9)
                    std::abort();
                layer->CommitRoundRobin();
            }
            if (stack.SelectLayerByVelocityPair(velocity, 127 - velocity, false, &gain, &layer, 0.5f) &&
                layer->GetCurrentSlot() == nullptr)
                std::abort();
            stack.SelectLayerByLevel(static_cast<float>(velocity) / 127.0f, &layer, nullptr, nullptr);
        }
        for (cAEStackLayer& layer : stack.layers)
            for (float t = -0.1f; t < 3.0f; t += 0.37f)
                layer.GetAmpEnvLevel(t);
        int32_t head = 0, whole = 0, examined = 0;
        stack.GetLoadState(&head, &whole, &examined, nullptr, false);
    }
    catch (const std::exception&)
    {
    }
    resetStackAlertsForTesting();
    return 0;
}
