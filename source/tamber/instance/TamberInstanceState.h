#pragma once
// The instance's state save and restore around the store's plug-state map:
// the members of "Set_State" as name-to-text entries, a process-wide named
// lock "SetState<InstanceId>" while a state is applied (so two threads never
// apply states to one instance at once, while different instances never wait
// for each other), and the refill of the host parameters' automation backup.
// A save while a state is being applied (a host that saves on one thread while
// it restores on another, or asks for the state from inside the restore's own
// calls to it) gives the complete state from just before that apply began, not
// a mix of the two: the restore's named lock cannot be waited for there, since
// the restore may be calling a host that holds its own lock while it saves.

#include <memory>
#include <mutex>
#include <string>

#include "platform/PlugWrap/PlugInterfaces.h"
#include "platform/model/Model.h"
#include "platform/model/ModelPlugState.h"
#include "tamber/globals/TamberGlobals.h"

class cTamberHostParams;

/**
 * One instance's record of the applies that run on it, shared by its saves and applies. Its lock is held only while
 * the store is read or the record changed, never over a call that may reach the host or a script, so a save never
 * waits for an apply to end.
 */
class cInstanceStateGuard
{
public:
    cInstanceStateGuard() = default;
    cInstanceStateGuard(const cInstanceStateGuard&) = delete;
    cInstanceStateGuard& operator=(const cInstanceStateGuard&) = delete;

    /** Adds the members of set setName to out: as they were before the outermost apply that runs now, else as the
        store holds them. */
    void read(const Model::pStore& store, const std::string& setName, PlugWrap::tPlugState& out);
    /** An apply begins; the outermost one records the members of set setName as they are. */
    void beginApply(const Model::pStore& store, const std::string& setName);
    /** The apply that began last ended (also when it threw). */
    void endApply() noexcept;

private:
    std::mutex mutex;
    // How many applies run now (one thread's apply may start another from inside it).
    int applying = 0;
    // While one runs: the members as they were before the outermost began, when they could be read then.
    PlugWrap::tPlugState before;
    bool beforeRead = false;
};

/** Adds the members of "Set_State" to state (other entries stay); params (may be null) are traced in verbose mode.
    While an apply runs on guard's instance (on any thread), the members as they were before it began. */
void getInstanceState(const Model::pStore& store, cInstanceStateGuard& guard, cTamberHostParams* params,
                      PlugWrap::tPlugState& state);
/**
 * Applies state under the named lock "SetState%d" of services (null services: no lock), then refills the
 * automation backup of params (may be null), also after an incompatible state, which changes nothing and is logged
 * whatever the verbose switch. A host value written with a decimal comma (as builds writing in the host's locale
 * saved it) reads as the number it stands for. Exceptions pass to the caller with the lock released.
 */
void setInstanceState(const Model::pStore& store, cInstanceStateGuard& guard, const pTamberGlobals& services,
                      cTamberHostParams* params, const PlugWrap::tPlugState& state);
/**
 * What setInstanceState does, with the rule of setPlugState, and without its trace of a refused state: the
 * instance's own scripts apply presets this way, so that a preset and a host's restore never run at once and the
 * automation backup is the preset's. Under the whole rules a host value that is no finite number is left for
 * setPlugState to refuse the state whole. Answers what setPlugState did.
 */
cPlugStateResult applyInstanceState(const Model::pStore& store, cInstanceStateGuard& guard,
                                    const pTamberGlobals& services, cTamberHostParams* params,
                                    const PlugWrap::tPlugState& state, ePlugStateRule rule);
