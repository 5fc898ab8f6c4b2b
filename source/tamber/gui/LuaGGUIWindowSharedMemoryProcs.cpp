// The window's shared memory procedures: scripts of instances in this host and
// in others exchange small texts through named blocks. Each access holds the
// block's inter-process lock, the same one lockResource takes for the domain
// "CloudSync/app" and the block's name: readers try it once and give up,
// writers wait for it, and setSharedMemory holds it across reading the block,
// running the script's function and writing its answer.

#include <algorithm>
#include <cstring>
#include <span>
#include <stdexcept>
#include <string>

#include "tamber/globals/TamberGlobals.h"
#include "tamber/gui/LuaGGUIWindow.h"
#include "tamber/gui/LuaGGUIWindowState.h"
#include "tamber/gui/SharedMemoryData.h"
#include "tamber/lua/LuaWithModelConnection.h"
#include "utilities/Exceptions.h"
#include "utilities/Trace.h"

namespace
{
using LuaBind::LuaValue;
using LuaBind::LuaValueList;

/** The resource domain of the blocks' locks, shared with peers that lock a block through lockResource. */
constexpr const char* kBlockLockDomain = "CloudSync/app";

/** The bytes of a block a text may use, its terminating zero included: never past the mapping. */
size_t capacityOf(std::span<const char> block) noexcept
{
    return std::min(block.size(), cSharedMemoryData::kBlockBytes);
}

/** The block's text: up to its first zero byte, at most one byte short of a full block, never past the mapping. */
std::string textOf(std::span<const char> block)
{
    const size_t limit = std::min(block.size(), cSharedMemoryData::kBlockBytes - 1);
    const auto end = std::find(block.begin(), block.begin() + static_cast<std::ptrdiff_t>(limit), '\0');
    return std::string(block.begin(), end);
}
} // namespace

/** The lock of one block, held while this lives: the window's own hold when it has one, else a lock of its own,
    which a script's lockResource inside setSharedMemory's function shares instead of waiting on it. */
class cLuaGGUIWindow::cSharedMemoryLock
{
public:
    cSharedMemoryLock(cLuaGGUIWindow& window, const std::string& name, int32_t timeoutMs)
        : locks(window.fState->fSharedMemoryLocks), key(resourceLockKey(kBlockLockDomain, name))
    {
        lock = window.findHeldResourceLock(key);
        if (lock)
            return;
        const pTamberGlobals globals = getTamberGlobals();
        if (!globals)
            TRACED_THROW(std::runtime_error("shared memory " + name + ": no global services"));
        lock = globals->lockResource(kBlockLockDomain, name.c_str(), false, timeoutMs);
        if (lock)
            registered = locks.emplace(key, lock).second;
    }
    ~cSharedMemoryLock()
    {
        if (registered)
            locks.erase(key);
    }
    cSharedMemoryLock(const cSharedMemoryLock&) = delete;
    cSharedMemoryLock& operator=(const cSharedMemoryLock&) = delete;

    /** True when the block's lock is held. */
    explicit operator bool() const noexcept { return lock != nullptr; }

private:
    std::map<std::string, pResourceLock>& locks;
    std::string key;
    pResourceLock lock;
    bool registered = false;
};

void cLuaGGUIWindow::registerSharedMemoryProcs()
{
    registerMemberProc("getOrCreateSharedMemory", &cLuaGGUIWindow::procGetOrCreateSharedMemory, false);
    registerMemberProc("getSharedMemory", &cLuaGGUIWindow::procGetSharedMemory, false);
    registerMemberProc("setSharedMemory", &cLuaGGUIWindow::procSetSharedMemory, false);
    registerMemberProc("clearSharedMemory", &cLuaGGUIWindow::procClearSharedMemory, false);
}

void cLuaGGUIWindow::procGetOrCreateSharedMemory(const LuaValueList& args, LuaValueList& results)
{
    readSharedMemory("getOrCreateSharedMemory", args, results, cSharedMemoryData::kBlockBytes);
}

void cLuaGGUIWindow::procGetSharedMemory(const LuaValueList& args, LuaValueList& results)
{
    readSharedMemory("getSharedMemory", args, results, 0);
}

void cLuaGGUIWindow::readSharedMemory(const char* procedure, const LuaValueList& args, LuaValueList& results,
                                      size_t size)
{
    requireArgument(procedure, args, 1);
    const std::string& name = args[1].asString();
    const cSharedMemoryLock lock(*this, name, 0);
    if (!lock)
        return;
    const std::span<char> block = cSharedMemoryData::getOrCreate(fState->fSharedMemory, name, size);
    // Only a reader that makes nothing finds no block.
    if (size == 0 && block.empty())
        return;
    results.emplace_back(textOf(block));
}

void cLuaGGUIWindow::procSetSharedMemory(const LuaValueList& args, LuaValueList& results)
{
    requireArgument("setSharedMemory", args, 3);
    const std::string& name = args[2].asString();
    const std::string& function = args[3].asString();
    if (!fState->fLua)
        TRACED_THROW(std::runtime_error("setSharedMemory: the window has no Lua state"));
    const cSharedMemoryLock lock(*this, name, -1);
    if (!lock)
        TRACED_THROW(std::runtime_error("setSharedMemory: cannot lock shared memory " + name));
    const std::span<char> block =
        cSharedMemoryData::getOrCreate(fState->fSharedMemory, name, cSharedMemoryData::kBlockBytes);
    // The text goes to the function as a value: the block is writable by every process of the user, so its bytes
    // are never compiled.
    const LuaValueList answer =
        fState->fLua->getLuaState()->callPath(function, {LuaValue(textOf(block))}, "luaErrorFunc");
    if (answer.empty())
        return;
    const std::string& text = answer.front().asString();
    if (text.size() + 1 > capacityOf(block))
        return;
    std::memcpy(block.data(), text.data(), text.size());
    block[text.size()] = '\0';
    results.emplace_back(true);
}

void cLuaGGUIWindow::procClearSharedMemory(const LuaValueList& args, LuaValueList&)
{
    requireArgument("clearSharedMemory", args, 1);
    const std::string& name = args[1].asString();
    const cSharedMemoryLock lock(*this, name, -1);
    if (!lock)
        TRACED_THROW(std::runtime_error("clearSharedMemory: cannot lock shared memory " + name));
    const std::span<char> block =
        cSharedMemoryData::getOrCreate(fState->fSharedMemory, name, cSharedMemoryData::kBlockBytes);
    if (!block.empty())
        std::memset(block.data(), 0, capacityOf(block));
}

void cLuaGGUIWindow::removeSharedMemory()
{
    std::string identifier;
    if (fState->fStore)
    {
        const int id = fState->fStore->find("SessionUUID");
        if (id >= 0)
            fState->fStore->getString(id, identifier);
    }
    // Blocks named for this instance go with it; the others are shared with other instances and stay. Without an
    // identifier no block is known to be this instance's own: every one stays (an empty text is in every name).
    for (const auto& [name, record] : fState->fSharedMemory)
    {
        if (!identifier.empty() && name.find(identifier) != std::string::npos)
            cSharedMemoryData::remove(name);
        if (gTraceFlag)
            trace("removing shared memory: %s", name.c_str());
    }
}
