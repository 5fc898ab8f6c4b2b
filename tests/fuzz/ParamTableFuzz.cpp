// Reads arbitrary bytes as a parameter table into a fresh store. The only
// accepted failure is the store's capacity limit; anything else, or a set
// whose size is no multiple of four bytes, is a fault.

#include <cstddef>
#include <cstdint>
#include <stdexcept>

#include "platform/common/Model.h"
#include "tamber/TamberGlobalsParams.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Model::pStore store = Model::createStore(256);
    try
    {
        fillStoreFromParamTable(store, reinterpret_cast<const char*>(data), size);
    }
    catch (const std::runtime_error&)
    {
        return 0; // more objects than the store holds
    }
    for (int id = 0; id < store->getObjectCount(); ++id)
    {
        const std::string name = store->getName(id);
        if (name.rfind("Set_", 0) == 0 && store->getType(id) == Model::kTypeString && store->getStringSize(id) % 4 != 0)
            __builtin_trap();
    }
    return 0;
}
