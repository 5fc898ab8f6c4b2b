#pragma once
// Bounds of the routing blocks' argument texts (merge, selector): a text from
// a boot script never makes more ports, or wider ones, than these.

#include <cstdint>

namespace Block
{

/** Inputs a routing block registers at most: input port numbers stay below the first output port. */
constexpr int32_t kMaxRoutingInputs = 1000;
/** Channels one routing port carries at most (far more than any bus layout of the product). */
constexpr int32_t kMaxRoutingPortChannels = 64;
/** Channels of a merged output at most; inputs beyond it get no channels. */
constexpr int32_t kMaxMergedChannels = 1024;

/** The leading integer of a cell as atoi reads it (0 without digits), clamped into [low, high]. */
int32_t routingCount(const char* cell, int32_t low, int32_t high) noexcept;

} // namespace Block
