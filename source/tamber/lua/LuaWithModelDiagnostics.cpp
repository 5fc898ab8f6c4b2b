// The diagnostics methods of `cpp`: set members, trace lines, the verbose
// switch, single-precision rounding, the debug-hook modes, the breakpoint
// mark, alerts and the custom observer's delivery.

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "tamber/globals/TamberGlobals.h"
#include "tamber/lua/LuaWithModelConnection.h"
#include "utilities/Alerts.h"
#include "utilities/AudioThreadMark.h"
#include "utilities/Exceptions.h"
#include "utilities/Trace.h"

using LuaBind::LuaValue;
using LuaBind::LuaValueList;
using LuaBind::LuaValueMap;

namespace
{

constexpr const char* kProfileReportFile = "Settings/lua_profile_report.txt";

bool hasTypes(const LuaValueList& args, std::initializer_list<int> types)
{
    if (args.size() != types.size())
        return false;
    size_t index = 0;
    for (const int type : types)
        if (args[index++].type() != type)
            return false;
    return true;
}

// The member ids of a set: its value is a byte string of 4-byte ids. The set
// may change size on another thread between the size query and the copy.
std::vector<int32_t> readMemberIds(Model::iStore& store, int id)
{
    std::vector<int32_t> ids;
    int size = store.getStringSize(id);
    for (;;)
    {
        ids.resize(static_cast<size_t>(std::max(size, 0)) / 4);
        size = store.getStringSize(id);
        if (static_cast<size_t>(std::max(size, 0)) / 4 == ids.size())
            break;
    }
    if (!ids.empty())
    {
        const int copied = store.copyString(id, reinterpret_cast<char*>(ids.data()), static_cast<int>(ids.size() * 4));
        // A set that shrank after the size was read fills only part of the buffer.
        ids.resize(static_cast<size_t>(std::max(copied, 0)) / 4);
    }
    return ids;
}

// x rounded to the nearest single-precision value; beyond the largest one,
// from half a unit above it on, an infinity of the same sign.
double roundToFloat(double x)
{
    // 2^128 - 2^103: the midpoint between FLT_MAX and 2^128, which ties to even, that is upwards.
    const double overflow = std::ldexp(1.0, 128) - std::ldexp(1.0, 103);
    if (std::isnan(x))
        return x;
    if (std::fabs(x) >= overflow)
        return std::copysign(HUGE_VAL, x);
    return static_cast<double>(static_cast<float>(x));
}

} // namespace

LuaValueList cLuaWithModelConnection::getParamSet(const LuaValueList& args)
{
    if (!hasTypes(args, {LUA_TSTRING}) && !hasTypes(args, {LUA_TSTRING, LUA_TBOOLEAN}))
        scriptError("getParamSet() Bad parameters!");
    const std::string& name = args[0].asString();
    const bool asList = args.size() == 2 && args[1].asBoolean();
    if (gTraceFlag)
        ::trace("lua getParamSet(%s)", name.c_str());
    const int setId = fStore->find(name.c_str());
    if (setId == -1)
        TRACED_THROW(std::runtime_error("getParamSet() No such param set: " + name));

    // A value that is no list of member ids (a float, another text) may hold
    // any numbers: only ids of existing objects are looked up.
    const int objectCount = fStore->getObjectCount();
    LuaValueMap table;
    double index = 0;
    for (const int32_t id : readMemberIds(*fStore, setId))
    {
        if (id < 0 || id >= objectCount)
            continue;
        std::string member;
        fStore->getName(id, member);
        if (asList)
            table[LuaValue(++index)] = LuaValue(member);
        else
            table[LuaValue(member)] = LuaValue(true);
    }
    fLuaState->setGlobal("_getParamSetReturn", LuaValue(std::move(table)));
    return {};
}

LuaValueList cLuaWithModelConnection::scriptTrace(const LuaValueList& args)
{
    if (!hasTypes(args, {LUA_TSTRING}))
        scriptError("trace() Bad parameters!");
    if (gTraceFlag)
        ::trace("LUA_TRACE: %s", args[0].asString().c_str());
    return {};
}

LuaValueList cLuaWithModelConnection::traceEnable(const LuaValueList& args)
{
    if (!hasTypes(args, {LUA_TBOOLEAN}))
        scriptError("traceEnable() Bad parameters!");
    const bool on = args[0].asBoolean();
    if (gTraceFlag)
        ::trace("lua traceEnable(%d) pre", on ? 1 : 0);
    setTraceFlag(on, 0);
    if (gTraceFlag)
        ::trace("lua traceEnable(%d) post", on ? 1 : 0);
    return {};
}

LuaValueList cLuaWithModelConnection::truncToFloat(const LuaValueList& args)
{
    if (!hasTypes(args, {LUA_TNUMBER}))
        scriptError("truncToFloat() Bad parameters!");
    return {LuaValue(roundToFloat(args[0].asNumber()))};
}

LuaValueList cLuaWithModelConnection::luaDebugHookEnable(const LuaValueList& args)
{
    if (!hasTypes(args, {LUA_TNUMBER, LUA_TBOOLEAN}))
        scriptError("luaDebugHookEnable() Bad parameters!");
    const double mode = std::trunc(args[0].asNumber());
    const bool on = args[1].asBoolean();
    bool saveReport = false;
    if (mode == 1.0)
        fLuaTraceEnabled = on;
    else if (mode == 2.0)
        fLuaCallstackEnabled = on;
    else if (mode == 3.0)
    {
        fLuaProfileEnabled = on;
        // Switching profiling off always saves a report, also when it was not on.
        saveReport = !on;
    }
    const std::string report = saveReport ? luaProfileReport(*this) : std::string();
    // The hook follows the flags before the save, which may fail.
    updateLuaDebugHook(*this);
    if (saveReport)
        getTamberGlobals()->saveTextResource("user", kProfileReportFile, false, report, false);
    return {};
}

LuaValueList cLuaWithModelConnection::debug(const LuaValueList&)
{
    // A place for a debugger's breakpoint: scripts call it through the prelude's breakpoint().
    return {};
}

LuaValueList cLuaWithModelConnection::alert(const LuaValueList& args)
{
    if (!hasTypes(args, {LUA_TSTRING}))
        scriptError("alert() Bad parameters!");
    // A modal alert would hold the host's audio until somebody answers it; the engine's `process`, the
    // instance's change hooks and Lua MIDI processors run there.
    if (isAudioThread())
    {
        ::trace("lua alert() on the audio thread, not shown: %s", args[0].asString().c_str());
        return {LuaValue(false)};
    }
    return {LuaValue(showAlert(args[0].asString()))};
}

LuaValueList cLuaWithModelConnection::flushCustomObserver(const LuaValueList&)
{
    // The instance's own connection has no custom handle: then there is nothing to deliver.
    if (fCustomObserverHandle)
        fStore->deliverQueued(fCustomObserverHandle);
    return {};
}
