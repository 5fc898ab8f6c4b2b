// Reads arbitrary bytes as a parameter table into a fresh store. The only
// accepted failure is the store's capacity limit. In a table with a
// "SymbolName" title, every set named by a column must end up a whole number
// of four-byte ids; any other object
// whose name merely begins like a set (a row or an attribute of one) must still
// be readable as a set without harm.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>

#include "platform/model/Model.h"
#include "platform/model/ModelSets.h"
#include "tamber/globals/TamberGlobalsParams.h"
#include "utilities/CSVParser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Model::pStore store = Model::createStore(256);
    const char* text = reinterpret_cast<const char*>(data);
    try
    {
        fillStoreFromParamTable(store, text, size);
    }
    catch (const std::runtime_error&)
    {
        return 0; // more objects than the store holds
    }
    for (int id = 0; id < store->getObjectCount(); ++id)
        if (std::strncmp(store->getName(id), "Set_", 4) == 0 && store->getType(id) == Model::kTypeString)
            (void)Model::readSetMembers(store, id);

    const void* zero = std::memchr(text, 0, size);
    size_t length = zero != nullptr ? static_cast<size_t>(static_cast<const char*>(zero) - text) : size;
    if (length >= 3 && std::memcmp(text, "\xEF\xBB\xBF", 3) == 0)
    {
        text += 3;
        length -= 3;
    }
    const cCSVParser table(text, static_cast<int>(length), ',', '"', '\r', '\n');
    if (table.rows.empty())
        return 0;
    // A header without a "SymbolName" title defines nothing, sets included.
    bool named = false;
    for (const auto& title : table.rows[0])
        named = named || std::strcmp(title.data(), "SymbolName") == 0;
    if (!named)
        return 0;
    for (size_t column = 3; column < table.rows[0].size(); ++column)
    {
        const char* title = table.getCell(0, column);
        if (std::strncmp(title, "Set_", 4) != 0)
            continue;
        const int setId = store->find(title);
        if (setId < 0)
            __builtin_trap();
        // A row of the same name may have made it a number first; a string set must hold whole ids.
        if (store->getType(setId) == Model::kTypeString && store->getStringSize(setId) % 4 != 0)
            __builtin_trap();
    }
    return 0;
}
