#include "tamber/lua/LuaWithModelDebugHooks.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <unordered_map>

#include "tamber/lua/LuaBindingState.h"
#include "tamber/lua/LuaWithModelConnection.h"
#include "utilities/StringUtils.h"
#include "utilities/Trace.h"

std::map<tLuaThreadKey, std::string> gLuaTraceIndents;
std::map<tLuaThreadKey, std::vector<cLuaCallstackEntry>> gLuaCallstacks;
std::map<tLuaThreadKey, std::map<std::string, cLuaProfileRecord>> gLuaProfiles;
std::map<tLuaThreadKey, int32_t> gLuaProfileTotals;
std::map<tLuaThreadKey, int32_t> gLuaProfileGlobalScopes;

namespace
{

// The hooks run between Lua's C frames, which unwind with longjmp: they raise
// no Lua error, and whatever C++ throws inside them (an allocation that
// fails) is caught before it could reach Lua. A record lost that way only
// makes the development view less complete.

// Thread -> profile record id -> the record in gLuaProfiles (whose nodes stay put).
std::map<tLuaThreadKey, std::unordered_map<uint64_t, cLuaProfileRecord*>> gLuaProfileIndex;
uint64_t gNextProfileRecordId = 1;
// Set once any call-stack entry was recorded: until then a dump needs no lock.
std::atomic<bool> gLuaCallstacksUsed{false};

// The coroutines of one state that have entries, in the order their entries began.
struct cCoroutineEntryAges
{
    std::map<uint64_t, const lua_State*> threads; // age -> coroutine, the oldest first
    std::map<const lua_State*, uint64_t> ages;
};
// State serial -> its coroutines with entries (the main thread is never among them).
std::map<uint64_t, cCoroutineEntryAges> gCoroutineEntryAges;
uint64_t gNextCoroutineEntryAge = 1;

constexpr const char* kNoName = "(null)";

tLuaThreadKey keyOf(lua_State* thread) noexcept
{
    return {LuaBind::stateSerialOf(thread), thread};
}

// Counters wrap instead of overflowing in very long profiles.
void bump(int32_t& counter) noexcept
{
    counter = static_cast<int32_t>(static_cast<uint32_t>(counter) + 1u);
}

cLuaProfileRecord* findRecord(const tLuaThreadKey& key, uint64_t id)
{
    if (id == 0)
        return nullptr;
    const auto thread = gLuaProfileIndex.find(key);
    if (thread == gLuaProfileIndex.end())
        return nullptr;
    const auto record = thread->second.find(id);
    return record == thread->second.end() ? nullptr : record->second;
}

bool isMainThread(lua_State* thread) noexcept
{
    return LuaBind::guardsOf(thread).mainThread == thread;
}

// Whether a call or return event of a coroutine has nothing of the thread
// below it: the call that starts the coroutine's body, or the return that
// ends it. The thread's entries are stale at the first (the coroutine may sit
// where a dead one was, whose frames no return took off) and of no use after
// the second.
bool isCoroutineBoundary(lua_State* thread, int event) noexcept
{
    if (event == LUA_HOOKCOUNT || event == LUA_HOOKLINE || isMainThread(thread))
        return false;
    lua_Debug below;
    // Level 1 is also found for a function that a tail call replaced, so the
    // body's end comes with the last of its tail returns.
    return lua_getstack(thread, 1, &below) == 0;
}

// The tables' lock is held for this and the functions below.
void eraseThreadEntries(const tLuaThreadKey& key) noexcept
{
    gLuaTraceIndents.erase(key);
    gLuaCallstacks.erase(key);
    gLuaProfiles.erase(key);
    gLuaProfileTotals.erase(key);
    gLuaProfileGlobalScopes.erase(key);
    gLuaProfileIndex.erase(key);
    const auto state = gCoroutineEntryAges.find(key.first);
    if (state == gCoroutineEntryAges.end())
        return;
    if (const auto age = state->second.ages.find(key.second); age != state->second.ages.end())
    {
        state->second.threads.erase(age->second);
        state->second.ages.erase(age);
    }
    if (state->second.ages.empty())
        gCoroutineEntryAges.erase(state);
}

// A coroutine that fails or is dropped while suspended gives no event at its
// end, so its entries would stay for the connection's life: a state keeps
// those of its newest kLuaCoroutineRecordLimit coroutines. A live coroutine
// whose entries went gets new ones, short of the frames it had then.
void noteCoroutineEntries(const tLuaThreadKey& key)
{
    cCoroutineEntryAges& state = gCoroutineEntryAges[key.first];
    if (!state.ages.try_emplace(key.second, gNextCoroutineEntryAge).second)
        return;
    state.threads.emplace(gNextCoroutineEntryAge++, key.second);
    if (state.ages.size() > kLuaCoroutineRecordLimit && !state.threads.empty())
        eraseThreadEntries({key.first, state.threads.begin()->second});
}

// The thread's entry in one of the tables, made (and for a coroutine counted) when missing.
template <typename Table>
typename Table::mapped_type& entryOf(Table& table, const tLuaThreadKey& key, bool coroutine)
{
    auto [entry, added] = table.try_emplace(key);
    if (added && coroutine)
        noteCoroutineEntries(key);
    return entry->second;
}

// An error takes frames off without return events, so a record (and an
// indentation) would keep an entry for every frame an error unwound: two or
// three more with each caught error or failed run, for good on the main
// thread. At each call and return the record is held to the frames the thread
// has. Before a call event is applied its function (level 0) has no entry
// yet; before a return event the returning function still has its own. Lua
// counts the functions a tail call replaced as levels, as the record keeps
// them. One probe of the stack tells whether the record is too long; only
// then is the depth searched for.
size_t lengthWithinFrames(lua_State* thread, int event, size_t length) noexcept
{
    if (length == 0 || (event != LUA_HOOKCALL && event != LUA_HOOKRET && event != LUA_HOOKTAILRET))
        return length;
    const size_t ownEntry = event == LUA_HOOKCALL ? 1 : 0;
    // The record fits when level length + ownEntry - 1 exists.
    const int probe = static_cast<int>(std::min<size_t>(length + ownEntry - 1, INT_MAX));
    lua_Debug frame;
    if (lua_getstack(thread, probe, &frame) != 0)
        return length;
    // Level 0 (the event's function) exists, level probe does not.
    int found = 0;
    int missing = probe;
    while (missing - found > 1)
    {
        const int middle = found + (missing - found) / 2;
        if (lua_getstack(thread, middle, &frame) != 0)
            found = middle;
        else
            missing = middle;
    }
    return static_cast<size_t>(found) + 1 - ownEntry;
}

// Drops the entries of frames the thread no longer has (see lengthWithinFrames); their profile records are no
// longer inside them. The tables' lock is held.
void trimToFrames(lua_State* thread, int event, const tLuaThreadKey& key, std::vector<cLuaCallstackEntry>& stack)
{
    const size_t length = lengthWithinFrames(thread, event, stack.size());
    while (stack.size() > length)
    {
        if (cLuaProfileRecord* record = findRecord(key, stack.back().fProfileRecord))
            --record->fInside;
        stack.pop_back();
    }
}

// The call-stack hook's work on the thread's list; the tables' lock is held.
void recordCallstackEvent(std::vector<cLuaCallstackEntry>& stack, int event, const char* name, int line)
{
    switch (event)
    {
    case LUA_HOOKCALL:
        stack.push_back({line, name != nullptr ? name : kNoName, line, 0});
        gLuaCallstacksUsed.store(true, std::memory_order_relaxed);
        break;
    case LUA_HOOKLINE:
        if (!stack.empty())
            stack.back().fCurrentLine = line;
        break;
    case LUA_HOOKRET:
    case LUA_HOOKTAILRET:
        if (!stack.empty())
            stack.pop_back();
        break;
    default:
        break;
    }
}

void callstackHookBody(lua_State* thread, lua_Debug* record)
{
    lua_getinfo(thread, "nl", record);
    const tLuaThreadKey key = keyOf(thread);
    const int event = record->event;
    const bool boundary = isCoroutineBoundary(thread, event);
    const std::lock_guard<std::mutex> lock(luaDebugTablesMutex());
    if (boundary && event == LUA_HOOKCALL)
        eraseThreadEntries(key);
    std::vector<cLuaCallstackEntry>& stack = entryOf(gLuaCallstacks, key, !isMainThread(thread));
    trimToFrames(thread, event, key, stack);
    recordCallstackEvent(stack, event, record->name, record->currentline);
    if (boundary && event != LUA_HOOKCALL)
        eraseThreadEntries(key);
}

void traceHookBody(lua_State* thread, lua_Debug* record)
{
    lua_getinfo(thread, "nl", record);
    const char* name = record->name != nullptr ? record->name : kNoName;
    const int line = record->currentline;
    const tLuaThreadKey key = keyOf(thread);
    const bool boundary = isCoroutineBoundary(thread, record->event);
    const std::lock_guard<std::mutex> lock(luaDebugTablesMutex());
    if (boundary && record->event == LUA_HOOKCALL)
        eraseThreadEntries(key);
    std::string& indent = entryOf(gLuaTraceIndents, key, !isMainThread(thread));
    indent.resize(lengthWithinFrames(thread, record->event, indent.size()));
    // The indentation follows the calls also while verbose tracing is off, so
    // lines written once it is on show the depth they are at.
    switch (record->event)
    {
    case LUA_HOOKCALL:
        if (gTraceFlag)
            trace("%sLuaDebugCall %d { %s", indent.c_str(), line, name);
        indent.push_back(' ');
        break;
    case LUA_HOOKRET:
        if (!indent.empty())
            indent.pop_back();
        if (gTraceFlag)
            trace("%sLuaDebugCalR %d } %s", indent.c_str(), line, name);
        break;
    case LUA_HOOKTAILRET:
        if (!indent.empty())
            indent.pop_back();
        if (gTraceFlag)
            trace("%sLuaDebugCalT %d } %s", indent.c_str(), line, name);
        break;
    case LUA_HOOKLINE:
        if (gTraceFlag)
            trace("%sLuaDebugLine %d", indent.c_str(), line);
        break;
    default:
        break;
    }
    if (boundary && record->event != LUA_HOOKCALL)
        eraseThreadEntries(key);
}

void profileHookBody(lua_State* thread, lua_Debug* record)
{
    const int event = record->event;
    const char* name = nullptr;
    int line = 0;
    // A count event needs neither the name nor the line; it comes with every instruction.
    if (event != LUA_HOOKCOUNT)
    {
        lua_getinfo(thread, "nl", record);
        name = record->name;
        line = record->currentline;
    }
    const tLuaThreadKey key = keyOf(thread);
    const bool boundary = isCoroutineBoundary(thread, event);
    const std::lock_guard<std::mutex> lock(luaDebugTablesMutex());
    if (boundary && event == LUA_HOOKCALL)
        eraseThreadEntries(key);
    // Every entry of a thread in the other tables comes after this one.
    std::vector<cLuaCallstackEntry>& stack = entryOf(gLuaCallstacks, key, !isMainThread(thread));
    trimToFrames(thread, event, key, stack);

    if ((event == LUA_HOOKRET || event == LUA_HOOKTAILRET) && !stack.empty())
        if (cLuaProfileRecord* top = findRecord(key, stack.back().fProfileRecord))
            --top->fInside;

    recordCallstackEvent(stack, event, name, line);
    if (boundary && event != LUA_HOOKCALL)
    {
        eraseThreadEntries(key);
        return;
    }

    if (event == LUA_HOOKCOUNT)
    {
        bump(gLuaProfileTotals[key]);
        if (stack.empty())
        {
            bump(gLuaProfileGlobalScopes[key]);
            return;
        }
        if (cLuaProfileRecord* top = findRecord(key, stack.back().fProfileRecord))
            bump(top->fMyClocks);
        // A function active more than once gets no inclusive count for the instruction.
        for (const cLuaCallstackEntry& entry : stack)
            if (cLuaProfileRecord* active = findRecord(key, entry.fProfileRecord); active && active->fInside == 1)
                bump(active->fAllClocks);
        return;
    }

    if (event == LUA_HOOKCALL)
    {
        std::string functionKey = name != nullptr ? name : "<unnamed>";
        functionKey += '_';
        functionKey += std::to_string(line);
        auto [entry, added] = gLuaProfiles[key].try_emplace(std::move(functionKey));
        cLuaProfileRecord& counters = entry->second;
        if (added)
        {
            counters.fId = gNextProfileRecordId++;
            gLuaProfileIndex[key][counters.fId] = &counters;
        }
        bump(counters.fCalls);
        bump(counters.fInside);
        stack.back().fProfileRecord = counters.fId;
    }
}

// Runs a hook body, keeping every C++ exception away from Lua.
template <void (*Body)(lua_State*, lua_Debug*)>
void guarded(lua_State* thread, lua_Debug* record) noexcept
{
    try
    {
        Body(thread, record);
    }
    catch (...)
    {
    }
}

std::string reportRow(const char* name, int32_t calls, int32_t myClocks, int32_t allClocks, int32_t total)
{
    // Single precision, as the counters are: 0 / 0 gives not-a-number, printed as "%f" prints it.
    const float hundred = 100.0f;
    const float myShare = static_cast<float>(myClocks) * hundred / static_cast<float>(total);
    const float allShare = static_cast<float>(allClocks) * hundred / static_cast<float>(total);
    std::string row = "\n";
    row.append(name).append("\t").append(std::to_string(calls)).append("\t");
    row.append(formatDoubleC("%f", static_cast<double>(myShare))).append("\t").append(std::to_string(myClocks));
    row.append("\t").append(formatDoubleC("%f", static_cast<double>(allShare))).append("\t");
    row.append(std::to_string(allClocks));
    return row;
}

} // namespace

std::mutex& luaDebugTablesMutex()
{
    static std::mutex mutex;
    return mutex;
}

void luaDebugHook(lua_State* thread, lua_Debug* record)
{
    guarded<traceHookBody>(thread, record);
}

void luaCallstackHook(lua_State* thread, lua_Debug* record)
{
    guarded<callstackHookBody>(thread, record);
}

void luaCallstackTraceHook(lua_State* thread, lua_Debug* record)
{
    luaCallstackHook(thread, record);
}

void luaProfileHook(lua_State* thread, lua_Debug* record)
{
    guarded<profileHookBody>(thread, record);
}

void updateLuaDebugHook(cLuaWithModelConnection& connection)
{
    LuaBind::LuaState* state = connection.getLuaState();
    if (state == nullptr)
        return;
    constexpr int kCallsReturnsLines = LUA_MASKCALL | LUA_MASKRET | LUA_MASKLINE;
    if (connection.isLuaProfileEnabled())
        state->setDebugHook(luaProfileHook, LUA_MASKCALL | LUA_MASKRET | LUA_MASKCOUNT, 1);
    else if (connection.isLuaTraceEnabled() && connection.isLuaCallstackEnabled())
        state->setDebugHook(luaCallstackTraceHook, kCallsReturnsLines, 0);
    else if (connection.isLuaTraceEnabled())
        state->setDebugHook(luaDebugHook, kCallsReturnsLines, 0);
    else if (connection.isLuaCallstackEnabled())
        state->setDebugHook(luaCallstackHook, kCallsReturnsLines, 0);
    else
        state->setDebugHook(nullptr, 0, 0);
}

void luaCallstackDump(lua_State* thread)
{
    trace("%s", "Lua Callstack");
    if (thread == nullptr || !gLuaCallstacksUsed.load(std::memory_order_relaxed))
        return;
    try
    {
        std::vector<cLuaCallstackEntry> stack;
        {
            const std::lock_guard<std::mutex> lock(luaDebugTablesMutex());
            const auto found = gLuaCallstacks.find(keyOf(thread));
            if (found != gLuaCallstacks.end())
                stack = found->second;
        }
        for (auto entry = stack.rbegin(); entry != stack.rend(); ++entry)
            trace("  Lua Callstack %d: %s:%d", entry->fCurrentLine, entry->fName.c_str(), entry->fEntryLine);
    }
    catch (...)
    {
        // The dump comes before an error is raised; it must not replace that error.
    }
}

std::string luaProfileReport(cLuaWithModelConnection& connection)
{
    LuaBind::LuaState* state = connection.getLuaState();
    const tLuaThreadKey key{state->getSerial(), state->getState()};
    int32_t total = 0;
    int32_t globalScope = 0;
    std::map<std::string, cLuaProfileRecord> records;
    {
        const std::lock_guard<std::mutex> lock(luaDebugTablesMutex());
        total = gLuaProfileTotals[key];
        globalScope = gLuaProfileGlobalScopes[key];
        const auto found = gLuaProfiles.find(key);
        if (found != gLuaProfiles.end())
        {
            records.swap(found->second);
            gLuaProfiles.erase(found);
        }
        gLuaProfileIndex.erase(key);
    }
    std::string report = "NAME\tCALLS\tMYCLOCKS%\tMYCLOCKS\tALLCLOCKS%\tALLCLOCKS\tINSIDE\n";
    // The TOTAL row is 100 % by definition, also before anything was counted.
    const std::string hundred = formatDoubleC("%f", 100.0);
    const std::string totalText = std::to_string(total);
    report += "\nTOTAL\t0\t" + hundred + "\t" + totalText + "\t" + hundred + "\t" + totalText;
    report += reportRow("GlobalScope", 0, globalScope, globalScope, total);
    for (const auto& [functionKey, counters] : records)
    {
        report += reportRow(functionKey.c_str(), counters.fCalls, counters.fMyClocks, counters.fAllClocks, total);
        report.append("\t").append(std::to_string(counters.fInside));
    }
    return report;
}

void createLuaTraceIndent(uint64_t stateSerial, const lua_State* mainThread)
{
    const std::lock_guard<std::mutex> lock(luaDebugTablesMutex());
    gLuaTraceIndents[{stateSerial, mainThread}].clear();
}

void eraseLuaDebugEntries(uint64_t stateSerial)
{
    const auto ofState = [stateSerial](const auto& entry) { return entry.first.first == stateSerial; };
    const std::lock_guard<std::mutex> lock(luaDebugTablesMutex());
    std::erase_if(gLuaTraceIndents, ofState);
    std::erase_if(gLuaCallstacks, ofState);
    std::erase_if(gLuaProfiles, ofState);
    std::erase_if(gLuaProfileTotals, ofState);
    std::erase_if(gLuaProfileGlobalScopes, ofState);
    std::erase_if(gLuaProfileIndex, ofState);
    gCoroutineEntryAges.erase(stateSerial);
}
