/*
 * Keeps a per-thread pointer to the context in force; scopes nest by saving and restoring it, so a
 * context must outlive its scope.
 */
#include "platform/blocks/BlockPrepareContext.h"

#include <algorithm>

namespace Block
{

namespace
{

const cPrepareContext kDefaultContext;
thread_local const cPrepareContext* tContext = nullptr;

} // namespace

size_t midiEventRoomFor(int32_t maxBlockSize) noexcept
{
    // Negative sizes become 0 before the unsigned cast would make them huge: -5 gives 256, 1000
    // stays 1000.
    return std::clamp(static_cast<size_t>(std::max(maxBlockSize, 0)), kMidiEventCapacity, kMaxMidiEventRoom);
}

cScopedPrepareContext::cScopedPrepareContext(const cPrepareContext& context) noexcept : fPrevious(tContext)
{
    tContext = &context;
}

cScopedPrepareContext::~cScopedPrepareContext()
{
    tContext = fPrevious;
}

const cPrepareContext& getPrepareContext() noexcept
{
    return tContext != nullptr ? *tContext : kDefaultContext;
}

} // namespace Block
