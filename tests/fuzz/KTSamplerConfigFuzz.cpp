// Reads arbitrary text as a drum sampler configuration on a small store. Every
// text must either give a configuration whose note table points only at
// existing slots and stroke types, or be refused with a format error (or the
// store's own error when the keymap's gain parameters fill it).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "tamber/sampler/KTSampler.h"
#include "platform/model/Model.h"
#include "utilities/Exceptions.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Model::pStore store = Model::createStore(64);
    auto configuration = std::make_shared<Block::scAEGlobals>();
    std::vector<std::string> pairNames;
    try
    {
        Block::parseSamplerConfiguration(
            *configuration,
            Block::cCreateArguments{.fStore = store,
                                    .fArgument = std::string(reinterpret_cast<const char*>(data), size)},
            pairNames);
    }
    catch (const xRZFormatException&)
    {
        return 0;
    }
    catch (const std::runtime_error&)
    {
        return 0; // the store is full
    }
    for (const auto& note : configuration->fKeymapTable)
        for (const Block::cAEKeymapRecord& record : note)
        {
            if (record.fStrokeTypeIndex == -1)
                continue;
            if (record.fSlotIndex < 0 || static_cast<size_t>(record.fSlotIndex) >= configuration->fKPSlots.size())
                __builtin_trap();
            const Block::cAEKPSlot& slot = *configuration->fKPSlots[static_cast<size_t>(record.fSlotIndex)];
            if (record.fStrokeTypeIndex < 0 || record.fStrokeTypeIndex >= slot.fNumStrokeTypes ||
                slot.fNumStrokeTypes != static_cast<int32_t>(slot.fStrokeTypeIds.size()))
                __builtin_trap();
            if (record.fVoiceStealingGroup < 0 ||
                static_cast<size_t>(record.fVoiceStealingGroup) >= configuration->fVoiceStealingGroupNames.size())
                __builtin_trap();
            if (!(record.fCCGamma >= 0.0f) || record.fCCNumber > 127)
                __builtin_trap();
        }
    return 0;
}
