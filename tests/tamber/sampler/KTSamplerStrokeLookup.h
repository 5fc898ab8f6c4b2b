#pragma once
// The drum sampler configuration reader resolves stroke types through the
// services; tests that parse configurations without a scanned sample set give
// it stroke types of their own through this lookup. Null restores the services'.

#include <cstdint>
#include <string>

class iTamberGlobals;

namespace Block
{
/** Finds the sample sets' global id of a stroke-type text (-1 when unknown); globals may be null. */
using tStrokeTypeIdLookup = int32_t (*)(iTamberGlobals* globals, const std::string& strokeType);

/** Replaces the reader's lookup; null restores the one that asks the services. */
void setStrokeTypeIdLookup(tStrokeTypeIdLookup lookup);
/** The lookup in use. */
tStrokeTypeIdLookup getStrokeTypeIdLookup();
} // namespace Block
