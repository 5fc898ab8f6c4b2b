#pragma once
// The instance's state save and restore around the store's plug-state map:
// the members of "Set_State" as name-to-text entries, a process-wide named
// lock "SetState<InstanceId>" while a state is applied (so two threads never
// apply states to one instance at once, while different instances never wait
// for each other), and the refill of the host parameters' automation backup.

#include <memory>

#include "platform/PlugWrap/PlugInterfaces.h"
#include "platform/model/Model.h"
#include "platform/model/ModelPlugState.h"
#include "tamber/globals/TamberGlobals.h"

class cTamberHostParams;

/** Adds the members of "Set_State" to state (other entries stay); params (may be null) are traced in verbose mode. */
void getInstanceState(const Model::pStore& store, cTamberHostParams* params, PlugWrap::tPlugState& state);
/**
 * Applies state under the named lock "SetState%d" of services (null services: no lock), then refills the
 * automation backup of params (may be null), also after an incompatible state, which changes nothing and is logged
 * whatever the verbose switch. A host value written with a decimal comma (as builds writing in the host's locale
 * saved it) reads as the number it stands for. Exceptions pass to the caller with the lock released.
 */
void setInstanceState(const Model::pStore& store, const pTamberGlobals& services, cTamberHostParams* params,
                      const PlugWrap::tPlugState& state);
/**
 * What setInstanceState does, with the rule of setPlugState, and without its trace of a refused state: the
 * instance's own scripts apply presets this way, so that a preset and a host's restore never run at once and the
 * automation backup is the preset's. Under the whole rules a host value that is no finite number is left for
 * setPlugState to refuse the state whole. Answers what setPlugState did.
 */
cPlugStateResult applyInstanceState(const Model::pStore& store, const pTamberGlobals& services,
                                    cTamberHostParams* params, const PlugWrap::tPlugState& state, ePlugStateRule rule);
