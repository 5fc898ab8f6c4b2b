#pragma once
// The base of objects whose four-float vector members need 16-byte alignment.

/**
 * An empty base: a class derived from it is aligned to 16 bytes, and C++17
 * aligned allocation makes new and std::make_shared place it at such an
 * address.
 */
struct alignas(16) cAligned
{
};
