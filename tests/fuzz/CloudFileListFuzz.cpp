// Arbitrary answers of the cloud endpoint's list request: read as rows, then
// turned into the Lua table text the GUI script loads. Every text must load
// in Lua 5.1 and give back exactly the names and revisions of the rows.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "tamber/gui/CloudFileList.h"
#include "tamber/lua/LuaBindingState.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string answer(reinterpret_cast<const char*>(data), size);
    const std::vector<cCloudFileEntry> rows = parseCloudFileList(answer);
    const std::string text = cloudFileListLuaText(rows);

    LuaBind::LuaState state(false);
    LuaBind::LuaValueList results;
    try
    {
        results = state.doString("return " + text, "list");
    }
    catch (const LuaBind::LuaError&)
    {
        std::abort(); // a list text that does not load
    }
    const LuaBind::LuaValueMap& table = results.at(0).asTable();
    if (table.size() != rows.size())
        std::abort();
    for (size_t i = 0; i < rows.size(); ++i)
    {
        const LuaBind::LuaValue& entry = results[0][LuaBind::LuaValue(double(i + 1))];
        if (entry[LuaBind::LuaValue(1.0)].asString() != rows[i].name ||
            entry[LuaBind::LuaValue(2.0)].asNumber() != double(rows[i].revision))
            std::abort();
    }
    return 0;
}
