// The model sync's methods of `cpp`.

#include "tamber/lua/LuaWithModelConnection.h"
#include "utilities/SaturatingCast.h"

using LuaBind::LuaValueList;

// Hands queued spec and operand changes to their handlers now. Since no quiet counter is passed, a
// pass that gives up is logged.
LuaValueList cLuaWithModelConnection::flushModelSync(const LuaValueList&)
{
    fModelSync->doSync(true, 0.0f);
    return {};
}

LuaValueList cLuaWithModelConnection::createRelationSpecParam(const LuaValueList& args)
{
    if (args.size() != 1 || args[0].type() != LUA_TNUMBER)
        scriptError("createRelationSpecParam() Bad parameters!");
    // A repeated id or a full slot table raises no script error.
    fModelSync->hookRelationSpecParam(truncatedInt32(args[0].asNumber()));
    return {};
}
