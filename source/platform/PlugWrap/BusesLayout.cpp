/*
 * Runs a Lua script that returns a table of bus layouts, turns that table into typed lists and
 * answers questions about them. A script passes through a sandboxed Lua state into a value tree,
 * which is then checked field by field and copied into layouts. A cache shared by the process
 * keeps the first list that was read successfully, so the script need not run again. From a list,
 * one function derives the default buses and another decides whether a proposed channel
 * arrangement is supported. Malformed scripts and tables are reported by exceptions that name the
 * place.
 */
#include "platform/PlugWrap/BusesLayout.h"

#include <algorithm>
#include <cstdlib>
#include <stdexcept>

#include <lua.hpp>

#include "utilities/Exceptions.h"
#include "utilities/Trace.h"

// The layout script runs in a bare Lua 5.1 state. Lua reports errors by
// longjmp, so every call that can raise one runs inside lua_cpcall, in C-style
// functions that hold no objects with destructors; C++ code is reached from
// there only through noexcept calls. The script's result is copied into a
// plain value tree first and judged afterwards in ordinary C++.

namespace
{

// A layout file is a handful of table literals; this is ample for any real one and stops a loop within a fraction of a second.
constexpr long kInstructionLimit = 10'000'000;
// Instructions are counted in steps of this size, so the limit is noticed at the 10,001st hook
// call, when the count reaches 10,001,000.
constexpr int kHookInterval = 1000;
// This covers only what Lua itself allocates. The copied value tree lies outside it and is bounded
// by kMaxValueCount.
constexpr size_t kMemoryLimitBytes = 64u * 1024u * 1024u;
// Tables deeper than this are never read; shared sub-tables could otherwise expand without bound.
constexpr int kMaxTableDepth = 8;
// Counts the sink's steps rather than table entries: an entry with a plain value costs three, for
// key, value and joining them. A flat table can therefore hold 333,333 entries.
constexpr size_t kMaxValueCount = 1'000'000;

// The two types contain each other through a vector, so both names must be known before either is
// defined.
struct cScriptValue;

struct cScriptEntry;

/** A Lua value copied out of the state. */
struct cScriptValue
{
    // One of the LUA_T constants, which tells which of the other members holds the value.
    // Functions and userdata keep nothing but this type.
    int type = LUA_TNIL;
    bool boolean = false;
    double number = 0.0;
    std::string text;
    /** Table entries, sorted by key once the table is complete. */
    std::vector<cScriptEntry> entries;
};

struct cScriptEntry
{
    cScriptValue key;
    cScriptValue value;
};

// Keys compare by type first (boolean < number < string < the rest), then by value; the rest keep Lua's order.
bool keyLess(const cScriptValue& a, const cScriptValue& b)
{
    if (a.type != b.type)
        return a.type < b.type;
    switch (a.type)
    {
    case LUA_TBOOLEAN: return a.boolean < b.boolean;
    // Lua refuses NaN as a table key, so comparing doubles gives a proper order here.
    case LUA_TNUMBER: return a.number < b.number;
    case LUA_TSTRING: return a.text < b.text;
    default: return false;
    }
}

/** Budgets of one script run; the allocator's user data, so the hook can reach it too. */
struct cSandbox
{
    size_t memoryUsed = 0;
    long instructions = 0;
    bool instructionLimitHit = false;
};

// Follows Lua's allocator contract: size 0 frees, anything else allocates or resizes, and null
// means failure, which Lua turns into a memory error.
void* limitedAlloc(void* userData, void* block, size_t oldSize, size_t newSize)
{
    auto* sandbox = static_cast<cSandbox*>(userData);
    // Without a block there is no earlier size to take off the count.
    if (block == nullptr)
        oldSize = 0;
    if (newSize == 0)
    {
        std::free(block);
        sandbox->memoryUsed -= oldSize;
        return nullptr;
    }
    // Only growth can be refused, because Lua relies on shrinking a block to succeed. The old size
    // is subtracted first: with 100 bytes in use, growing a block from 40 to 60 is judged as 120.
    if (newSize > oldSize && sandbox->memoryUsed - oldSize + newSize > kMemoryLimitBytes)
        return nullptr;
    void* resized = std::realloc(block, newSize);
    // When realloc fails, the old block still exists, so its size stays in the count.
    if (resized != nullptr)
        sandbox->memoryUsed = sandbox->memoryUsed - oldSize + newSize;
    return resized;
}

void countHook(lua_State* L, lua_Debug*)
{
    void* userData = nullptr;
    // A hook receives no user pointer, so the sandbox is fetched from the allocator's data.
    lua_getallocf(L, &userData);
    auto* sandbox = static_cast<cSandbox*>(userData);
    sandbox->instructions += kHookInterval;
    if (sandbox->instructions > kInstructionLimit)
    {
        // The flag must be set first, since luaL_error does not return. runScript needs it to tell
        // this stop from an ordinary script error.
        sandbox->instructionLimitHit = true;
        luaL_error(L, "instruction limit exceeded");
    }
}

/** Builds the value tree; every method is noexcept and reports failure with a static text. */
class cValueSink
{
public:
    // Points to a string literal, so it stays valid after a jump out of the copying functions.
    const char* error = nullptr;

    // The text is copied with its length, so embedded zero bytes survive and the value no longer
    // depends on Lua's garbage collector.
    bool pushScalar(int type, bool boolean, double number, const char* text, size_t length) noexcept
    {
        return guarded([&] {
            cScriptValue value;
            value.type = type;
            value.boolean = boolean;
            value.number = number;
            if (text != nullptr)
                value.text.assign(text, length);
            stack.push_back(std::move(value));
        });
    }

    // Leaves an empty table on the stack, where it stays under its keys and values until endTable.
    bool beginTable() noexcept
    {
        return guarded([&] {
            cScriptValue value;
            value.type = LUA_TTABLE;
            stack.push_back(std::move(value));
        });
    }

    // Key and value are the two top values; the table under them takes them.
    bool addEntry() noexcept
    {
        return guarded([&] {
            // With the stack at table, key, value, the upper two are moved into an entry and
            // dropped, which leaves the table on top again for the next entry.
            cScriptEntry entry{std::move(stack[stack.size() - 2]), std::move(stack.back())};
            stack.resize(stack.size() - 2);
            stack.back().entries.push_back(std::move(entry));
        });
    }

    // lua_next delivers entries in no particular order. Sorting puts keys 3, 1, 2 back to 1, 2, 3,
    // so layouts and buses are later read in the order of their indices.
    void endTable() noexcept
    {
        auto& entries = stack.back().entries;
        std::stable_sort(entries.begin(), entries.end(),
                         [](const cScriptEntry& a, const cScriptEntry& b) { return keyLess(a.key, b.key); });
    }

    // Needs a completed copy: copyValue leaves exactly one value on the stack. It may be taken
    // only once.
    cScriptValue takeResult() { return std::move(stack.back()); }

private:
    template <typename F>
    bool guarded(F&& work) noexcept
    {
        // The budget is charged before any work is done, so an oversized table stops before it
        // allocates more.
        if (++valueCount > kMaxValueCount)
        {
            error = "bus-layout table is too large";
            return false;
        }
        try
        {
            work();
            return true;
        }
        catch (...)
        {
            error = "not enough memory";
            return false;
        }
    }

    // Holds the tables still being filled, each with its current key and value above it.
    std::vector<cScriptValue> stack;
    size_t valueCount = 0;
};

/** What the protected run needs and gives back. */
struct cScriptRun
{
    const char* text;
    size_t length;
    const char* chunkName;
    cValueSink* sink;
    // Distinguishes a script that returns nothing, which gives 0, from one that returns nil, which
    // gives 1.
    int resultCount;
};

// Turns a failure of the sink into a Lua error, which ends the copying and makes lua_cpcall return
// a status. Lua copies the message.
[[noreturn]] void raiseSinkError(lua_State* L, const cValueSink* sink)
{
    lua_pushstring(L, sink->error);
    lua_error(L);
    std::abort(); // lua_error does not return
}

void copyScalar(lua_State* L, int index, cValueSink* sink)
{
    bool ok = true;
    // The type decides which accessor is used. lua_tolstring would convert a number in place, and
    // doing that to a key would confuse lua_next, so it is called only for real strings.
    const int type = lua_type(L, index);
    switch (type)
    {
    case LUA_TBOOLEAN: ok = sink->pushScalar(type, lua_toboolean(L, index) != 0, 0.0, nullptr, 0); break;
    case LUA_TNUMBER: ok = sink->pushScalar(type, false, lua_tonumber(L, index), nullptr, 0); break;
    case LUA_TSTRING:
    {
        size_t length = 0;
        const char* text = lua_tolstring(L, index, &length);
        ok = sink->pushScalar(type, false, 0.0, text, length);
        break;
    }
    // A table that arrives here, as a key or beyond the depth limit, keeps its type but has no
    // entries.
    default: ok = sink->pushScalar(type, false, 0.0, nullptr, 0); break;
    }
    if (!ok)
        raiseSinkError(L, sink);
}

// Copies the value at index and pushes exactly one value onto the sink. The index must be
// absolute, because the pushes below would shift a negative one.
void copyValue(lua_State* L, int index, cValueSink* sink, int depth)
{
    // The outermost table has depth 0, so depths 0 to 7 are read. A layout file needs four levels:
    // the list, a layout, a direction and a bus.
    if (lua_type(L, index) != LUA_TTABLE || depth >= kMaxTableDepth)
    {
        copyScalar(L, index, sink);
        return;
    }
    if (!sink->beginTable())
        raiseSinkError(L, sink);
    // Each level of recursion leaves its key and value on the Lua stack, so room is requested anew
    // per table, with a slot left for an error message.
    if (!lua_checkstack(L, 3))
        luaL_error(L, "bus-layout table is nested too deeply");
    lua_pushnil(L);
    while (lua_next(L, index) != 0)
    {
        const int valueIndex = lua_gettop(L);
        copyScalar(L, valueIndex - 1, sink); // keys are never read as tables
        copyValue(L, valueIndex, sink, depth + 1);
        if (!sink->addEntry())
            raiseSinkError(L, sink);
        // Only the value is popped, since lua_next needs the key to find the following entry.
        lua_pop(L, 1);
    }
    sink->endTable();
}

int runProtected(lua_State* L)
{
    auto* run = static_cast<cScriptRun*>(lua_touserdata(L, 1));
    // The argument is removed so that the stack later holds the script's results and nothing else.
    lua_settop(L, 0);
    if (luaL_loadbuffer(L, run->text, run->length, run->chunkName) != 0)
        lua_error(L);
    // The hook is set after loading, so the instruction budget applies to running the script and
    // not to compiling it.
    lua_sethook(L, countHook, LUA_MASKCOUNT, kHookInterval);
    lua_call(L, 0, LUA_MULTRET);
    lua_sethook(L, nullptr, 0, 0);
    run->resultCount = lua_gettop(L);
    if (run->resultCount > 0)
    {
        // Further results are dropped, and the first one then has the absolute index 1 that
        // copyValue needs.
        lua_settop(L, 1);
        copyValue(L, 1, run->sink, 0);
    }
    return 0;
}

// Closes the Lua state on every way out of runScript, including the ones that throw.
class cLuaStateOwner
{
public:
    explicit cLuaStateOwner(cSandbox& sandbox) : L(lua_newstate(limitedAlloc, &sandbox)) {}
    ~cLuaStateOwner()
    {
        if (L != nullptr)
            lua_close(L);
    }
    lua_State* const L;
};

/** Runs the chunk and returns its first result; nullopt when it returned nothing. */
std::optional<cScriptValue> runScript(std::string_view text, const std::string& chunkName)
{
    // Precompiled chunks bypass the compiler's checks and can corrupt memory when malformed; only source is run.
    if (!text.empty() && text.front() == LUA_SIGNATURE[0])
        TRACED_THROW(std::runtime_error(chunkName + ": bus-layout table must be Lua source text"));

    // Must be declared before the state: closing the state still calls limitedAlloc, which updates
    // this object.
    cSandbox sandbox;
    cLuaStateOwner state(sandbox);
    if (state.L == nullptr)
        TRACED_THROW(std::runtime_error("BusLayouts: cannot create a Lua state"));

    cValueSink sink;
    cScriptRun run{text.data(), text.size(), chunkName.c_str(), &sink, 0};
    const int status = lua_cpcall(state.L, runProtected, &run);
    if (status != 0)
    {
        // The message is copied into a C++ string while the state is alive, since the state is
        // closed when the exception leaves.
        std::string message = lua_type(state.L, -1) == LUA_TSTRING ? lua_tostring(state.L, -1) : "unknown Lua error";
        // Lua sees the instruction limit as an ordinary runtime error, so the flag has to be asked
        // before the status.
        if (sandbox.instructionLimitHit)
            message = chunkName + ": bus-layout table ran too long (" + message + ")";
        else if (status == LUA_ERRMEM)
            message = chunkName + ": bus-layout table needs too much memory";
        TRACED_THROW(std::runtime_error(message));
    }
    if (run.resultCount == 0)
        return std::nullopt;
    // The result belongs to the sink and not to Lua, so it outlives the state.
    return sink.takeResult();
}

const char* typeName(int type)
{
    switch (type)
    {
    case LUA_TNIL: return "nil";
    case LUA_TBOOLEAN: return "boolean";
    case LUA_TLIGHTUSERDATA: return "light userdata";
    case LUA_TNUMBER: return "number";
    case LUA_TSTRING: return "string";
    case LUA_TTABLE: return "table";
    case LUA_TFUNCTION: return "function";
    case LUA_TUSERDATA: return "userdata";
    case LUA_TTHREAD: return "thread";
    default: return "unknown";
    }
}

// Returns the same value it was given, so checks can be nested around lookups. The result lives no
// longer than the tree it belongs to.
const cScriptValue& expectType(const cScriptValue& value, int type, const std::string& where)
{
    if (value.type != type)
        TRACED_THROW(std::runtime_error("bus-layout table: " + where + " must be a " + typeName(type) +
                                        ", found " + typeName(value.type)));
    return value;
}

const cScriptValue& fieldAt(const cScriptValue& table, const cScriptValue& key, const std::string& where)
{
    // Two keys are equal when neither is less than the other, so the type counts too: the number 1
    // does not match the string "1".
    for (const cScriptEntry& entry : table.entries)
        if (!keyLess(entry.key, key) && !keyLess(key, entry.key))
            return entry.value;
    // Lua does not store nil in a table, so a field set to nil ends up here as missing.
    TRACED_THROW(std::out_of_range("bus-layout table: " + where + " is missing"));
}

const cScriptValue& namedField(const cScriptValue& table, const char* name, const std::string& where)
{
    cScriptValue key;
    key.type = LUA_TSTRING;
    key.text = name;
    return fieldAt(table, key, where);
}

const cScriptValue& indexedField(const cScriptValue& table, int index, const std::string& where)
{
    cScriptValue key;
    key.type = LUA_TNUMBER;
    key.number = index;
    return fieldAt(table, key, where);
}

// Reads one bus from four positional fields, for example {"Main", "stereo", true, false}. The
// first one that is missing or of the wrong type ends the reading with an exception.
cBusEntry readBus(const cScriptValue& bus, const std::string& where)
{
    expectType(bus, LUA_TTABLE, where);
    cBusEntry entry;
    entry.name = expectType(indexedField(bus, 1, where + " [1]"), LUA_TSTRING, where + " name [1]").text;
    const std::string& channelType =
        expectType(indexedField(bus, 2, where + " [2]"), LUA_TSTRING, where + " channel type [2]").text;
    // "any" sets both flags, while "stereo" and "mono" set one each.
    entry.allowsStereo = channelType == "stereo" || channelType == "any";
    entry.allowsMono = channelType == "mono" || channelType == "any";
    entry.activeByDefault =
        expectType(indexedField(bus, 3, where + " [3]"), LUA_TBOOLEAN, where + " active flag [3]").boolean;
    entry.mayBeDisabled =
        expectType(indexedField(bus, 4, where + " [4]"), LUA_TBOOLEAN, where + " may-be-disabled flag [4]").boolean;
    return entry;
}

void readBuses(const cScriptValue& layout, const char* direction, const std::string& where,
               std::vector<cBusEntry>& buses, int32_t& channels)
{
    const std::string busesWhere = where + " \"" + direction + "\"";
    // Both directions must be present in a layout. One without buses is written as an empty table.
    const cScriptValue& list = expectType(namedField(layout, direction, busesWhere), LUA_TTABLE, busesWhere);
    int position = 0;
    // Goes by sorted entries rather than by index, so the positions in messages count entries and
    // a gap in the indices is closed.
    for (const cScriptEntry& bus : list.entries)
    {
        buses.push_back(readBus(bus.value, busesWhere + " bus " + std::to_string(++position)));
        // A bus counts with its widest form: one stereo and one mono bus add 3 channels.
        channels += buses.back().allowsStereo ? 2 : 1;
    }
}

} // namespace

cBusLayoutList parseBusLayouts(std::string_view scriptText, const std::string& chunkName)
{
    std::optional<cScriptValue> result = runScript(scriptText, chunkName);
    if (!result)
        TRACED_THROW(std::runtime_error(kBusLayoutsEmptyMessage));

    // A script that returned nil passes the check above and fails here, with a message that says
    // nil was found.
    const cScriptValue& list = expectType(*result, LUA_TTABLE, "the layout list");
    cBusLayoutList layouts;
    int position = 0;
    for (const cScriptEntry& entry : list.entries)
    {
        const std::string where = "layout " + std::to_string(++position);
        const cScriptValue& layoutTable = expectType(entry.value, LUA_TTABLE, where);
        cBusLayout layout;
        readBuses(layoutTable, "in", where, layout.inputs, layout.inputChannels);
        readBuses(layoutTable, "out", where, layout.outputs, layout.outputChannels);
        layouts.push_back(std::move(layout));
    }
    return layouts;
}

pBusLayoutList cBusLayoutCache::get(const tBusLayoutReader& reader)
{
    // The lock is held while the script is read and run, so threads that ask at the same time wait
    // for one result instead of each running it.
    OrboThreads::MutexLock lock(mutex);
    if (list)
        return list;
    std::optional<cBusLayoutScript> script = reader ? reader() : std::nullopt;
    if (!script)
        TRACED_THROW(std::runtime_error(kBusLayoutsMissingMessage));
    // The list is assigned only after parsing succeeded. When reading or parsing throws, it stays
    // empty and the next call tries again.
    list = std::make_shared<const cBusLayoutList>(parseBusLayouts(script->text, script->chunkName));
    return list;
}

// The reader matters only until one call has succeeded. After that the stored list is returned
// without calling it.
pBusLayoutList readBusLayouts(const tBusLayoutReader& reader)
{
    // Never destroyed: wrappers torn down late at process exit may still hold or ask for the list.
    static cBusLayoutCache* processCache = new cBusLayoutCache;
    return processCache->get(reader);
}

cBusesProperties buildBusesProperties(const cBusLayoutList& layouts)
{
    if (layouts.empty())
        TRACED_THROW(std::out_of_range("bus-layout table lists no layout"));
    // The first layout in the script is the default arrangement, so the order of the list matters.
    const cBusLayout& first = layouts.front();
    auto describe = [](const std::vector<cBusEntry>& buses) {
        std::vector<cBusProperties> described;
        // A bus that allows both forms is described as stereo.
        for (const cBusEntry& bus : buses)
            described.push_back({bus.name, bus.allowsStereo ? 2 : 1, bus.activeByDefault});
        return described;
    };
    return {describe(first.inputs), describe(first.outputs)};
}

namespace
{

// Compares only the first bus and only against its upper limit; everyBusFits checks the exact
// count. A proposal without buses counts as 0 channels, the only number that a layout without
// buses accepts.
bool mainBusFits(const std::vector<cBusEntry>& layoutBuses, const std::vector<int32_t>& proposed)
{
    const int32_t channels = proposed.empty() ? 0 : proposed.front();
    if (layoutBuses.empty())
        return channels == 0;
    return channels <= (layoutBuses.front().allowsStereo ? 2 : 1);
}

bool everyBusFits(const std::vector<cBusEntry>& layoutBuses, const std::vector<int32_t>& proposed)
{
    for (size_t i = 0; i < proposed.size(); ++i)
    {
        const int32_t channels = proposed[i];
        // A bus the layout does not list is acceptable only when it carries nothing.
        if (i >= layoutBuses.size())
        {
            if (channels != 0)
                return false;
            continue;
        }
        const cBusEntry& bus = layoutBuses[i];
        // Zero channels need a bus that may be disabled, one needs mono and two need stereo. Any
        // other count, such as 6, does not fit.
        const bool fits = (channels == 0 && bus.mayBeDisabled) || (channels == 1 && bus.allowsMono) ||
                          (channels == 2 && bus.allowsStereo);
        if (!fits)
            return false;
    }
    return true;
}

} // namespace

bool isBusesLayoutSupported(const cBusLayoutList& layouts, const cBusesLayoutProposal& proposal)
{
    // One layout has to satisfy inputs and outputs together. Inputs that fit only the first layout
    // and outputs that fit only the second are rejected, and an empty list supports nothing.
    for (const cBusLayout& layout : layouts)
        if (mainBusFits(layout.inputs, proposal.inputs) && mainBusFits(layout.outputs, proposal.outputs) &&
            everyBusFits(layout.inputs, proposal.inputs) && everyBusFits(layout.outputs, proposal.outputs))
            return true;
    return false;
}
