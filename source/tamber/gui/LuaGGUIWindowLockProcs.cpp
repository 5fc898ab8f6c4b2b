// The window's named mutexes and resource locks as scripts take and release
// them: process-wide mutexes by name (recursive per thread) and inter-process
// locks on a (domain, resource name) pair. The window keeps what it holds in
// its own tables, so a lock taken in one call is released in a later one, at
// the end of the entry point that marked it, or with the window.
// None of these may run as a background job: a mutex must be left on the
// thread that entered it, and the tables belong to the message thread.

#include <cstdint>
#include <stdexcept>
#include <string>

#include "tamber/globals/TamberGlobals.h"
#include "tamber/gui/LuaGGUIWindow.h"
#include "tamber/gui/LuaGGUIWindowState.h"
#include "utilities/Exceptions.h"

namespace
{
using LuaBind::LuaValueList;


/** Argument 2, the auto-release flag: false when left out; an explicit nil or another type is a type mismatch. */
bool autoReleaseFlag(const LuaValueList& args)
{
    return args.size() > 2 && args[2].asBoolean();
}
} // namespace

void cLuaGGUIWindow::registerLockProcs()
{
    registerMemberProc("lockMutex", &cLuaGGUIWindow::procLockMutex, false);
    registerMemberProc("tryLockMutex", &cLuaGGUIWindow::procTryLockMutex, false);
    registerMemberProc("unlockMutex", &cLuaGGUIWindow::procUnlockMutex, false);
    registerMemberProc("lockResource", &cLuaGGUIWindow::procLockResource, false);
    registerMemberProc("unlockResource", &cLuaGGUIWindow::procUnlockResource, false);
}

void cLuaGGUIWindow::procLockMutex(const LuaValueList& args, LuaValueList&)
{
    requireArgument("lockMutex", args, 1);
    const std::string& name = args[1].asString();
    // The mutex is recursive: a name this window holds is entered again at once, and storing the new holder before
    // the old one goes keeps it held throughout, once.
    holdGlobalLock(name, requireTamberGlobals("lockMutex")->lockMutex(name, false));
    if (autoReleaseFlag(args))
        releaseGlobalLockAtEntryEnd(name);
}

void cLuaGGUIWindow::procTryLockMutex(const LuaValueList& args, LuaValueList& results)
{
    requireArgument("tryLockMutex", args, 1);
    const std::string& name = args[1].asString();
    // A mutex the window already holds counts as taken.
    if (isGlobalLockHeld(name))
    {
        results.emplace_back(false);
        return;
    }
    std::shared_ptr<OrboThreads::MutexLock> lock = requireTamberGlobals("tryLockMutex")->lockMutex(name, true);
    if (!lock)
    {
        results.emplace_back(false);
        return;
    }
    holdGlobalLock(name, std::move(lock));
    if (autoReleaseFlag(args))
        releaseGlobalLockAtEntryEnd(name);
    results.emplace_back(true);
}

void cLuaGGUIWindow::procUnlockMutex(const LuaValueList& args, LuaValueList&)
{
    requireArgument("unlockMutex", args, 1);
    const std::string& name = args[1].asString();
    fState->fHeldMutexes.erase(name);
    fState->fAutoReleaseLocks.erase(name);
}

void cLuaGGUIWindow::procLockResource(const LuaValueList& args, LuaValueList& results)
{
    requireArgument("lockResource", args, 2);
    const std::string& domain = args[1].asString();
    const std::string& name = args[2].asString();
    // The time-out's low 32 bits as a signed value: negative waits without limit, 0 tries once.
    const int32_t timeoutMs =
        args.size() > 3 ? static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(args[3].asInteger()))) : 0;
    const std::string key = resourceLockKey(domain, name);
    // A lock of one name excludes every other holder, this process's too: a key the window holds already (or that a
    // shared memory procedure of this window holds right now) is answered from that hold, where a second lock would
    // wait on the first, forever with a negative time-out.
    if (pResourceLock held = findHeldResourceLock(key))
    {
        fState->fHeldResourceLocks[key] = std::move(held);
        results.emplace_back(true);
        return;
    }
    pResourceLock lock = requireTamberGlobals("lockResource")->lockResource(domain.c_str(), name.c_str(), false, timeoutMs);
    if (!lock)
    {
        results.emplace_back(false);
        return;
    }
    fState->fHeldResourceLocks[key] = std::move(lock);
    results.emplace_back(true);
}

void cLuaGGUIWindow::procUnlockResource(const LuaValueList& args, LuaValueList&)
{
    requireArgument("unlockResource", args, 2);
    const std::string& domain = args[1].asString();
    const std::string& name = args[2].asString();
    fState->fHeldResourceLocks.erase(resourceLockKey(domain, name));
}

std::string cLuaGGUIWindow::resourceLockKey(const std::string& domain, const std::string& name)
{
    return domain + "__" + name;
}

pResourceLock cLuaGGUIWindow::findHeldResourceLock(const std::string& key) const
{
    const auto held = fState->fHeldResourceLocks.find(key);
    if (held != fState->fHeldResourceLocks.end())
        return held->second;
    const auto working = fState->fSharedMemoryLocks.find(key);
    return working != fState->fSharedMemoryLocks.end() ? working->second : pResourceLock();
}
