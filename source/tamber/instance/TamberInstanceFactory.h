#pragma once
// How the plug-in shell gets a booted instance without seeing its class.

#include "platform/PlugWrap/PlugInterfaces.h"

/** Builds and boots one instance that talks to host (the reboot proxy); the caller owns the result. */
PlugWrap::iPlug* createTamberInstance(PlugWrap::iHost* host);
