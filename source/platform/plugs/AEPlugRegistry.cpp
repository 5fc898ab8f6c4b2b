#include "platform/plugs/AEPlugRegistry.h"

#include <unordered_map>

namespace
{

using tPlugMaker = pAEPlug (*)();

/** Name to maker; built by the first caller (thread-safe local static) and only read afterwards. */
const std::unordered_map<std::string, tPlugMaker>& plugTable()
{
    static const std::unordered_map<std::string, tPlugMaker> table{};
    return table;
}

} // namespace

pAEPlug createAEPlug(const std::string& name)
{
    const auto& table = plugTable();
    const auto found = table.find(name);
    return found == table.end() ? pAEPlug() : found->second();
}
