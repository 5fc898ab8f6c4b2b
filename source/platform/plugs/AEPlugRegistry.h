#pragma once
// The registry that turns a plug name of a plug-chain table into a new plug.

#include <string>

#include "platform/plugs/AEPlug.h"

/**
 * A new instance of the plug registered under exactly name (case-sensitive),
 * or an empty pointer when no plug has that name (nothing is thrown or
 * traced then). The table is built once, on first use from any thread, and
 * never changes afterwards.
 */
pAEPlug createAEPlug(const std::string& name);
