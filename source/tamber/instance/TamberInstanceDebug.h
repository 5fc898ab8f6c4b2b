#pragma once
// The instance's debugging aids: the model monitor driven by the store string
// "model_trace_monitor", the big-debug trace sink and the debug-register
// switches of the boot and the message-thread idle. Debug registers cannot be
// read from user space here, so the register switches only log that.

#include "platform/model/Model.h"

class iTamberGlobals;

/** Applies the monitor text of "model_trace_monitor" (empty: off, "*": all, else "|"-separated fragments);
    with save, writes the text to the user resource "Settings/model_trace_monitor.txt". */
void applyModelTraceMonitor(const Model::pStore& store, iTamberGlobals& globals, bool save);

/** The trace callback of big-debug mode: hands each finished line to the window's text-slot pools. */
void bigDebugTraceSink(const char* line, void* context);

/** The boot's debug-register switches; returns whether "Settings/clear_hwb_idle.txt" exists. */
bool runBootDebugRegisterSwitches(iTamberGlobals& globals);
/** The idle's debug-register switches: log (verbose, unless "trace_hwb_no") and clear when asked at boot. */
void runIdleDebugRegisterSwitches(iTamberGlobals& globals, bool clearInIdle);
